#include "splitters/markdown.hpp"

#include "core/utf8.hpp"
#include "core/white_space.hpp"

namespace corvane::splitters {
namespace {

// Calls f(line) for every line: ends at "\n", a "\r" before it dropped, no empty line after a
// final line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

// Whether a buffer that only grows is blank, scanning each byte about once: a blank buffer of
// `split_text` is carried from heading to heading, and testing it whole at each one would make a
// run of such headings quadratic.
class BlankWatch {
public:
    bool blank(std::string_view buffer) noexcept {
        // Characters before `settled_` were decoded whole (bytes followed them) and were white
        // space; only the last one decoded may have been cut short by the end of the buffer.
        for (std::size_t p = settled_; p < buffer.size();) {
            std::size_t q = p;
            if (!core::is_white_space(core::utf8_next(buffer, q))) return false;
            settled_ = p;
            p = q;
        }
        return true;
    }
    void reset() noexcept { settled_ = 0; }

private:
    std::size_t settled_ = 0;
};

}  // namespace

std::optional<Heading> parse_markdown_heading(std::string_view line) {
    line = core::trim_white_space_start(line);
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6) return std::nullopt;
    if (hashes >= line.size() || line[hashes] != ' ') return std::nullopt;
    std::string_view rest = core::trim_white_space_start(line.substr(hashes));
    if (rest.empty()) return std::nullopt;
    return Heading{static_cast<int>(hashes), std::string(rest)};
}

std::vector<std::string> MarkdownHeaderSplitter::split_text(std::string_view text) const {
    std::vector<std::string> out;
    std::string buffer;
    BlankWatch watch;
    for_each_line(text, [&](std::string_view line) {
        auto heading = parse_markdown_heading(line);
        if (heading && heading->first <= max_depth_) {
            // A blank buffer is neither emitted nor emptied: its lines lead the next section.
            if (!watch.blank(buffer)) {
                out.push_back(std::exchange(buffer, {}));
                watch.reset();
            }
            if (strip_headers_) return;
        }
        buffer.append(line);
        buffer.push_back('\n');
    });
    if (!is_blank(buffer)) out.push_back(std::move(buffer));
    return out;
}

std::vector<core::Document> MarkdownHeaderSplitter::split_document(const core::Document& document) const {
    std::vector<core::Document> out;
    std::vector<Heading> stack;
    std::string buffer;
    auto emit = [&] {
        if (!is_blank(buffer)) out.push_back(chunk_document(document, out.size(), std::move(buffer), stack));
        buffer.clear();
    };
    for_each_line(document.content, [&](std::string_view line) {
        auto heading = parse_markdown_heading(line);
        if (heading && heading->first <= max_depth_) {
            emit();  // a blank buffer is dropped here
            while (!stack.empty() && stack.back().first >= heading->first) stack.pop_back();
            stack.push_back(std::move(*heading));
            if (strip_headers_) return;
        }
        buffer.append(line);
        buffer.push_back('\n');
    });
    emit();
    return out;
}

std::vector<core::Document> MarkdownHeaderSplitter::split_documents(std::span<const core::Document> documents) const {
    return split_documents_parallel(documents, [this](const core::Document& d) { return split_document(d); });
}

}  // namespace corvane::splitters
