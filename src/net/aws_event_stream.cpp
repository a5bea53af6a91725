/*
 * Decodes one length-prefixed binary message from the front of a byte buffer. The work goes from
 * the outside in: the 12-byte prelude and its checksum, the size limit, the presence of the whole
 * message, its trailing checksum, then the headers one after another and the payload. Too few
 * bytes gives an empty optional, so a caller can add more and call again from the same start,
 * while malformed data gives an error. Nothing is kept between calls, and the frame holds its own
 * copies of the bytes.
 */
#include "net/aws_event_stream.hpp"

#include <fmt/core.h>
#include <zlib.h>

#include "net/limits.hpp"

namespace corvane::net {
namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // lo and hi bound the second byte only, which is where overlong forms, surrogates and
        // values above U+10FFFF show. ED A0 80 would be U+D800: ED lowers hi to 9F, so A0 is
        // refused.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // This precedes every read after s[i], so a sequence cut off by n is invalid and is not
        // read beyond the end.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::uint32_t crc32_of(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

// Value bytes after the type byte, for the fixed-width types.
constexpr int kFixedWidth[10] = {0, 0, 1, 2, 4, 8, -1, -1, 8, 16};

}  // namespace

std::string_view EventStreamFrame::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

std::string EventStreamDecodeError::to_string() const {
    switch (kind) {
        case Kind::BadHeaderType: return fmt::format("BadHeaderType({})", unsigned(type_byte));
        case Kind::BadUtf8: return "BadUtf8";
        case Kind::BadPreludeCrc: return "BadPreludeCrc";
        case Kind::BadMessageCrc: return "BadMessageCrc";
        case Kind::TooLarge:
            return fmt::format("TooLarge({} bytes, over the limit of {} MiB on one message)", length,
                               kMaxEventStreamFrame / kMiB);
        case Kind::Truncated: break;
    }
    return "Truncated";
}

std::expected<std::optional<EventStreamFrame>, EventStreamDecodeError> decode_event_stream_frame(
    std::string_view buffer) {
    using Error = EventStreamDecodeError;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
    if (buffer.size() < 12) return std::nullopt;
    const std::uint64_t total = be32(b);
    // The lengths are trusted only once their checksum holds, and never past the limit.
    if (crc32_of(b, 8) != be32(b + 8)) return std::unexpected(Error{Error::Kind::BadPreludeCrc});
    if (total > kMaxEventStreamFrame)
        return std::unexpected(Error{Error::Kind::TooLarge, 0, static_cast<std::uint32_t>(total)});
    if (buffer.size() < total) return std::nullopt;
    const std::uint64_t hlen = be32(b + 4);
    // The 16 bytes are the 12-byte prelude and the 4-byte trailing checksum. The test also refuses
    // a total below 16, which keeps total - 4 and the payload length from wrapping; 64-bit
    // arithmetic keeps hlen + 16 from overflowing.
    if (hlen + 16 > total) return std::unexpected(Error{Error::Kind::Truncated});
    if (crc32_of(b, total - 4) != be32(b + total - 4)) return std::unexpected(Error{Error::Kind::BadMessageCrc});

    EventStreamFrame frame;
    const unsigned char* h = b + 12;
    std::uint64_t p = 0;
    while (p < hlen) {
        const std::uint64_t n = h[p];
        // With p 0 and a 3-byte name the type byte is at 4. For type 7 the value's length is then
        // at 5 and 6 and the value starts at 7, so a 5-byte value puts the next header at 12.
        const std::uint64_t type_pos = p + 1 + n;
        if (type_pos >= hlen) return std::unexpected(Error{Error::Kind::Truncated});
        if (!valid_utf8(h + p + 1, n)) return std::unexpected(Error{Error::Kind::BadUtf8});
        const unsigned char type = h[type_pos];
        if (type > 9) return std::unexpected(Error{Error::Kind::BadHeaderType, type});
        std::uint64_t value_start = type_pos + 1;
        std::uint64_t value_end;
        if (type == 6 || type == 7) {
            if (type_pos + 3 > hlen) return std::unexpected(Error{Error::Kind::Truncated});
            const std::uint64_t len = (std::uint64_t(h[type_pos + 1]) << 8) | h[type_pos + 2];
            value_start = type_pos + 3;
            value_end = value_start + len;
        } else {
            // Types 6 and 7 carry their own length and took the branch above, so the -1 entries
            // are not read here.
            value_end = value_start + std::uint64_t(kFixedWidth[type]);
        }
        if (value_end > hlen) return std::unexpected(Error{Error::Kind::Truncated});
        if (type == 7) {
            if (!valid_utf8(h + value_start, value_end - value_start)) return std::unexpected(Error{Error::Kind::BadUtf8});
            frame.headers.insert_or_assign(std::string(reinterpret_cast<const char*>(h + p + 1), n),
                                           std::string(reinterpret_cast<const char*>(h + value_start),
                                                       value_end - value_start));
        }
        p = value_end;
    }
    // With total 40 and hlen 12 the payload is the 12 bytes from 24 up to the checksum at 36.
    frame.payload.assign(buffer.data() + 12 + hlen, total - hlen - 16);
    frame.total_length = std::size_t(total);
    return std::optional<EventStreamFrame>(std::move(frame));
}

}  // namespace corvane::net
