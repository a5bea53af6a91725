/*
 * Turns the bytes of a server-sent event stream, cut into chunks anywhere, into finished events.
 * feed splits a chunk at its line ends, keeps an unfinished tail for the next call, and passes
 * whole lines to line, which checks them as UTF-8 and gathers their fields until a blank line
 * emits the event. That state lives across calls, so the chunks of one stream must reach one
 * parser in order. The first error is stored and returned from then on; events appended before it
 * stay in the output.
 */
#include "net/sse.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "net/limits.hpp"

namespace corvane::net {

namespace {

// Index of the first byte of `s` that does not start a well-formed UTF-8 sequence, with the length
// of the bad sequence; nullopt when all of `s` is well formed.
struct Utf8Fault {
    std::size_t index;
    std::size_t length;  // 0: the text ends inside a sequence
};

std::optional<Utf8Fault> check_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // Below A0 the sequence would be an overlong form of a code point that fits in two
            // bytes; F0 has the same rule below 90.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // F4 90 would already lie past U+10FFFF.
            if (c == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte, C0 or C1 (always overlong), or F5 and above.
            return Utf8Fault{i, 1};
        }
        for (std::size_t k = 1; k < len; ++k) {
            // Bytes are tested in order, so a bad byte wins over a short text: E2 82 at the end
            // gives length 0, E2 82 41 gives length 2.
            if (i + k >= n) return Utf8Fault{i, 0};
            unsigned b = p[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return Utf8Fault{i, k};
        }
        i += len;
    }
    return std::nullopt;
}

// Index of the first CR or LF of `s`, or npos: one plain pass (a character-set search tests each
// byte against the set with a call of its own).
std::size_t find_line_end(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') return i;
    }
    return std::string_view::npos;
}

SseError line_too_long() {
    return SseError{SseError::Kind::Parse,
                    fmt::format("a line longer than the limit of {} MiB on a server-sent event line", kMaxSseLine / kMiB)};
}

}  // namespace

std::string SseError::to_string() const {
    switch (kind) {
        case Kind::Utf8: return "UTF8 error: " + message;
        case Kind::Parse: return "Parse error: " + message;
        case Kind::Transport: break;
    }
    return "Transport error: " + message;
}

std::expected<void, SseError> SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    if (failed_) return std::unexpected(*failed_);
    if (skip_lf_ && !bytes.empty()) {
        skip_lf_ = false;
        if (bytes.front() == '\n') bytes.remove_prefix(1);
    }
    while (!bytes.empty()) {
        // npos is the largest size_t, so the min below counts the whole chunk when no line end is
        // found.
        std::size_t end = find_line_end(bytes);
        // A line that never ends must not grow the buffer without bound.
        if (partial_.size() + std::min(end, bytes.size()) > kMaxSseLine) {
            failed_ = line_too_long();
            partial_.clear();
            partial_.shrink_to_fit();
            return std::unexpected(*failed_);
        }
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            break;
        }
        std::expected<void, SseError> r;
        if (partial_.empty()) {
            // A line wholly inside the chunk is parsed in place, without a copy.
            r = line(bytes.substr(0, end), out);
        } else {
            partial_.append(bytes.substr(0, end));
            r = line(partial_, out);
            // Cleared only after the call, since line reads a view of this buffer.
            partial_.clear();
        }
        if (!r) {
            failed_ = r.error();
            return r;
        }
        bool cr = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
        if (cr) {
            if (bytes.empty())
                skip_lf_ = true;
            else if (bytes.front() == '\n')
                bytes.remove_prefix(1);
        }
    }
    return {};
}

// Leaves the last id, the stored error and the first-line flag as they are.
void SseParser::finish() noexcept {
    partial_.clear();
    data_.clear();
    event_.clear();
    retry_.reset();
    skip_lf_ = false;
}

std::expected<void, SseError> SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
    if (first_line_) {
        first_line_ = false;
        if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    }
    // Runs on whole lines, so a character split between chunks is already joined. The index counts
    // from after a byte-order mark.
    if (auto fault = check_utf8(l)) {
        std::string msg = fault->length == 0
                              ? fmt::format("incomplete utf-8 byte sequence from index {}", fault->index)
                              : fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                                            fault->index);
        return std::unexpected(SseError{SseError::Kind::Utf8, std::move(msg)});
    }
    if (l.empty()) {
        // A lone "data:" line stores "\n", so it still emits an event, with empty data.
        if (data_.empty()) {
            event_.clear();
            retry_.reset();
            return {};
        }
        SseEvent ev;
        data_.pop_back();  // the "\n" after the last data line
        ev.data = std::move(data_);
        if (!event_.empty()) ev.event = std::move(event_);
        ev.id = last_id_;
        ev.retry = retry_;
        out.push_back(std::move(ev));
        // A moved-from string has no guaranteed content, so both are cleared for the next event.
        data_.clear();
        event_.clear();
        retry_.reset();
        return {};
    }
    if (l.front() == ':') return {};  // comment
    // Without a colon the whole line is the field name and the value is empty.
    std::string_view field = l, value;
    if (std::size_t colon = l.find(':'); colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        // The 1 is the newline appended below.
        if (data_.size() + value.size() + 1 > kMaxSseEventData) {
            data_.clear();
            data_.shrink_to_fit();
            return std::unexpected(SseError{
                SseError::Kind::Parse,
                fmt::format("event data longer than the limit of {} MiB on one server-sent event", kMaxSseEventData / kMiB)});
        }
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        // An empty id resets the stored one; an id holding a NUL is ignored.
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (field == "retry") {
        std::uint64_t ms = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // The whole value must be a number that fits: "10s" or an overflow leaves the earlier
        // retry in place.
        if (!value.empty() && ec == std::errc() && p == value.data() + value.size() && value.front() != '-'
            && value.front() != '+')
            retry_ = ms;
    }
    return {};
}

}  // namespace corvane::net
