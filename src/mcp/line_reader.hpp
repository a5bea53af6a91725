// Splitting a byte stream into lines as it arrives: a line ends at "\n", which is removed together
// with a "\r" just before it. Every byte is scanned once, however long the line, and a line never
// holds more than its limit: over it the stream fails, or (tail mode) keeps the line's last bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::mcp {

class LineReader {
public:
    enum class Overflow : std::uint8_t { Fail, KeepTail };
    enum class Status : std::uint8_t { Ok, Stopped, TooLong };

    struct Line {
        std::string_view text;
        std::uint64_t cut = 0;  // bytes dropped from the line's start (tail mode only)
    };

    LineReader(std::size_t max_line, Overflow overflow) noexcept : max_(max_line), overflow_(overflow) {}

    // Takes the next bytes and calls `on_line(Line)` for each line they complete; `on_line` returns
    // false to stop (the bytes after that line stay unread). TooLong (Fail mode) spends the reader.
    template <class F>
    Status feed(std::string_view bytes, F&& on_line) {
        if (spent_) return Status::TooLong;
        // A line already known to be too long is not grown first.
        if (overflow_ == Overflow::Fail && scanned_ == buf_.size() && buf_.size() + bytes.size() > max_ &&
            bytes.find('\n') == std::string_view::npos)
            return spend();
        buf_.append(bytes);
        std::size_t start = 0;
        for (std::size_t nl; (nl = buf_.find('\n', scanned_)) != std::string::npos;) {
            std::string_view text(buf_.data() + start, nl - start);
            start = nl + 1;
            scanned_ = start;
            std::uint64_t cut = cut_;
            cut_ = 0;
            if (text.size() > max_) {
                if (overflow_ == Overflow::Fail) return spend();
                cut += text.size() - max_;
                text.remove_prefix(text.size() - max_);
            }
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (!on_line(Line{text, cut})) {
                buf_.erase(0, start);
                scanned_ = 0;
                return Status::Stopped;
            }
        }
        buf_.erase(0, start);
        scanned_ = buf_.size();
        if (buf_.size() > max_) {
            if (overflow_ == Overflow::Fail) return spend();
            // Trimmed only at twice the bound, so a long line costs each byte a bounded number of moves.
            if (buf_.size() > 2 * max_) {
                cut_ += buf_.size() - max_;
                buf_.erase(0, buf_.size() - max_);
                scanned_ = buf_.size();
            }
        }
        return Status::Ok;
    }

    // The stream ended: the last line, when it has no "\n".
    template <class F>
    Status finish(F&& on_line) {
        if (spent_) return Status::TooLong;
        if (buf_.empty() && cut_ == 0) return Status::Ok;  // no line begun
        std::string_view text(buf_);
        std::uint64_t cut = cut_;
        if (text.size() > max_) {
            if (overflow_ == Overflow::Fail) return spend();
            cut += text.size() - max_;
            text.remove_prefix(text.size() - max_);
        }
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        const bool go_on = on_line(Line{text, cut});
        buf_.clear();
        scanned_ = 0;
        cut_ = 0;
        return go_on ? Status::Ok : Status::Stopped;
    }

    // Bytes held for the line in progress.
    std::size_t buffered() const noexcept { return buf_.size(); }

private:
    Status spend() {
        spent_ = true;
        std::string().swap(buf_);
        scanned_ = 0;
        return Status::TooLong;
    }

    std::string buf_;
    std::size_t scanned_ = 0;  // buf_[0, scanned_) holds no "\n"
    std::uint64_t cut_ = 0;
    std::size_t max_;
    Overflow overflow_;
    bool spent_ = false;
};

}  // namespace corvane::mcp
