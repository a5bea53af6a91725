/*
 * Extracts the plain text of a .docx archive as a single document. load_docx reads the file into
 * memory, opens it as a ZIP with libzip, decompresses word/document.xml under a size cap and hands
 * it to docx_text, which parses it with pugixml and lets walk collect the text. walk needs the
 * same bytes that were parsed, because self_closing looks up tags by their offset in them.
 */
#include "loaders/docx.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <zip.h>

#include "core/utf8.hpp"

namespace corvane::loaders {
namespace {

// The largest word/document.xml we decompress: past it the part is refused rather than filling
// memory (a small archive can hold a huge part).
constexpr zip_uint64_t kMaxPartBytes = zip_uint64_t(512) << 20;

// Character and entity references of one text node. Only the five predefined entities and
// numeric references to Unicode scalar values are valid.
std::expected<std::string, std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        const std::size_t semi = s.find(';', i);
        if (semi == std::string_view::npos) return std::unexpected(fmt::format("unterminated entity reference at {}", i));
        const std::string_view ref = s.substr(i + 1, semi - i - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            // Eight digits at most keep cp within 32 bits in either base, so it cannot wrap before
            // the range test. For #x41 the digits give 4 * 16 + 1 = 65, the letter A.
            bool ok = !digits.empty() && digits.size() <= 8;
            for (char c : digits) {
                int v = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (v < 0) ok = false;
                else cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            }
            // Surrogates, D800 to DFFF, are not scalar values and have no valid UTF-8 form.
            if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return std::unexpected(fmt::format("invalid character reference `&{};`", ref));
            core::utf8_append(out, static_cast<char32_t>(cp));
        } else {
            return std::unexpected(fmt::format("unknown entity `&{};`", ref));
        }
        i = semi + 1;
    }
    return out;
}

// The part is read as UTF-8 whatever its declaration names, so the text of a run may not be:
// the first bad sequence of `s`, worded as the UTF-8 decoder words it, or nothing when `s` is valid.
std::optional<std::string> utf8_fault(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = core::utf8_sequence_length(s, i)) {
            i += n;
            continue;
        }
        const std::size_t span = core::utf8_invalid_span(s, i);
        const auto lead = static_cast<unsigned char>(s[i]);
        // A bad sequence that begins with a possible lead byte and runs to the end of the text is
        // reported as cut short. 0xC0, 0xC1 and bytes past 0xF4 cannot start a sequence, so they
        // are invalid wherever they stand.
        if (lead >= 0xC2 && lead <= 0xF4 && i + span == s.size())
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", span, i);
    }
    return std::nullopt;
}

// True when the start tag of `node` (found from its name's offset in the source) ends in "/>".
bool self_closing(const pugi::xml_node& node, std::string_view source) {
    // The parsed tree does not tell an empty tag from a start and end tag with nothing between, so
    // the source has to be read. A negative offset means that pugixml has no position for the
    // node, which then counts as not self-closing.
    const std::ptrdiff_t at = node.offset_debug();
    if (at < 0) return false;
    char quote = 0;
    for (std::size_t i = static_cast<std::size_t>(at); i < source.size(); ++i) {
        const char c = source[i];
        // Quoted attribute values are skipped because they may hold a > that does not end the tag.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i > 0 && source[i - 1] == '/';
        }
    }
    return false;
}

// The text events of the document in order. The walk follows pugixml's parent links instead of
// recursing, so nesting depth costs no stack (a small archive can nest 100,000 elements deep).
std::expected<std::string, std::string> walk(const pugi::xml_document& doc, std::string_view source) {
    std::string out;
    bool in_text = false;
    // A w:p holding a w:t with the text Hi gives "Hi\n": the end of w:t stops the collecting, the
    // end of w:p adds the line feed.
    const auto end_element = [&](const pugi::xml_node& element) {
        const std::string_view name = element.name();
        if (name == "w:t") in_text = false;
        if (name == "w:p") out.push_back('\n');
    };
    pugi::xml_node node = doc.first_child();
    while (node) {
        bool entered = false;
        switch (node.type()) {
            case pugi::node_element: {
                const std::string_view name = node.name();
                // entered stays false here, so end_element is not run. An empty w:t must therefore
                // not set in_text, since nothing would clear it before the next text.
                if (self_closing(node, source)) {  // an empty element: no start or end event
                    if (name == "w:br") out.push_back('\n');
                    else if (name == "w:tab") out.push_back('\t');
                    break;
                }
                if (name == "w:t") in_text = true;
                entered = true;
                break;
            }
            case pugi::node_pcdata:
                if (in_text) {
                    // Checked before unescape, which copies plain bytes through untested, so the
                    // index in the message refers to the raw text of the node.
                    if (auto fault = utf8_fault(node.value())) return std::unexpected("docx xml unescape: " + *fault);
                    auto text = unescape(node.value());
                    if (!text) return std::unexpected("docx xml unescape: " + text.error());
                    out += *text;
                }
                break;
            case pugi::node_cdata:
                // References have no meaning inside CDATA, so the text goes in as it stands and an
                // & remains an &.
                if (in_text) {
                    if (auto fault = utf8_fault(node.value())) return std::unexpected("docx xml unescape: " + *fault);
                    out += node.value();
                }
                break;
            default: break;
        }
        if (entered) {
            if (pugi::xml_node child = node.first_child()) {
                node = child;
                continue;
            }
            end_element(node);
        }
        // With no sibling left, climb until an ancestor has one, ending each element on the way,
        // innermost first, as their end tags stand in the source. Reaching the document node means
        // that the root element has ended.
        while (!node.next_sibling()) {
            node = node.parent();
            if (!node || node.type() == pugi::node_document) return out;
            end_element(node);
        }
        node = node.next_sibling();
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> docx_text(std::string_view xml) {
    pugi::xml_document doc;
    // Entities stay unexpanded (our own unescape reads them); white space text is kept.
    const unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata;
    // load_buffer parses a copy, so xml stays unchanged for self_closing. Naming UTF-8 stops
    // pugixml from detecting and converting another encoding, which would shift the offsets.
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
    if (!parsed) return std::unexpected(fmt::format("docx xml parse: {} at offset {}", parsed.description(), parsed.offset));
    auto text = walk(doc, xml);
    if (!text) return text;
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

LoaderResult<Documents> load_docx(const std::string& path) {
    const std::string source = path_text(path);
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(LoaderError::other(fmt::format("docx open `{}`: {}", source, bytes.error().text)));

    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves ownership of the buffer with bytes, which must outlive the archive. It is
    // declared before guard and so destroyed after it.
    zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &err);
    if (!src) {
        // The message belongs to err, so it is copied before zip_error_fini releases it.
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return std::unexpected(LoaderError::other("docx zip: " + text));
    }
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!archive) {
        // A failed open leaves src with the caller, while a successful one hands it to the
        // archive, so it is freed on this path alone.
        zip_source_free(src);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return std::unexpected(LoaderError::other("docx zip: " + text));
    }
    zip_error_fini(&err);
    std::unique_ptr<zip_t, decltype(&zip_discard)> guard(archive, &zip_discard);

    const zip_int64_t index = zip_name_locate(archive, "word/document.xml", 0);
    if (index < 0)
        return std::unexpected(LoaderError::other(std::string("docx missing word/document.xml: ") +
                                                  zip_error_strerror(zip_get_error(archive))));
    zip_stat_t st;
    zip_stat_init(&st);
    // A declared size past the cap ends the load before any decompression. The size is what the
    // archive states and may be absent, so the read loop counts the real bytes as well.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > kMaxPartBytes)
        return std::unexpected(LoaderError::io(fmt::format("word/document.xml is larger than {} bytes", kMaxPartBytes)));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        return std::unexpected(LoaderError::other(std::string("docx missing word/document.xml: ") +
                                                  zip_error_strerror(zip_get_error(archive))));
    // Declared after the archive guard, so the entry is closed before its archive is discarded.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file_guard(file, &zip_fclose);
    std::string xml;
    char buf[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_fread(file, buf, sizeof buf);
        if (n < 0) return std::unexpected(LoaderError::io(zip_error_strerror(zip_file_get_error(file))));
        if (n == 0) break;
        // Tested before the append, so xml cannot grow past 536,870,912 bytes; exactly that many
        // are still accepted.
        if (xml.size() + static_cast<std::size_t>(n) > kMaxPartBytes)
            return std::unexpected(LoaderError::io(fmt::format("word/document.xml is larger than {} bytes", kMaxPartBytes)));
        xml.append(buf, static_cast<std::size_t>(n));
    }
    auto text = docx_text(xml);
    if (!text) return std::unexpected(LoaderError::other(text.error()));
    core::Document d;
    d.id = source;
    d.content = std::move(*text);
    nlohmann::json meta = nlohmann::json::object();
    meta["source"] = source;
    d.metadata = std::move(meta);
    Documents out;
    out.push_back(std::move(d));
    return out;
}

}  // namespace corvane::loaders
