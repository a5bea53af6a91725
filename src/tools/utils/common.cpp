/*
 * Turns a tool call's JSON arguments into checked, typed values, and supplies small helpers for
 * durations, UTF-8, JSON size, opened files and elapsed time. ArgRecord::read resolves every field
 * to a pointer once and checks the required ones; the typed readers then look a field up by index
 * and turn a wrong type into an error text. The JSON size is found by a recursive walk that adds
 * up the lengths of strings and numbers. The free functions share no state.
 */
#include "tools/utils/common.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "rt/process.hpp"

namespace corvane::tools {

// The record keeps pointers into `args` and to the field names and copies neither, so both must
// outlive it and `args` must not be changed while it is in use.
std::expected<ArgRecord, std::string> ArgRecord::read(const json& args, std::initializer_list<const char*> fields,
                                                      std::size_t required, std::string_view record) {
    ArgRecord r;
    r.names_.assign(fields.begin(), fields.end());
    r.values_.assign(r.names_.size(), nullptr);
    if (args.is_object()) {
        for (std::size_t i = 0; i < r.names_.size(); ++i) {
            auto it = args.find(r.names_[i]);
            // A null leaves the slot at nullptr, so later readers need no separate test for null.
            if (it != args.end() && !it->is_null()) r.values_[i] = &*it;
        }
    } else if (args.is_array()) {
        // With one required field out of five, arrays of 1 to 5 elements pass; a longer array is
        // refused, while unknown object keys are simply not looked up.
        if (args.size() < required || args.size() > r.names_.size()) {
            if (required == r.names_.size())
                return std::unexpected(fmt::format("invalid length {}, expected {} elements", args.size(), required));
            return std::unexpected(fmt::format("invalid length {}, expected {} to {} elements", args.size(), required,
                                               r.names_.size()));
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i].is_null()) r.values_[i] = &args[i];
        }
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(args), record));
    }
    // Arrays need this check too: `[null]` has an acceptable length for one required field but
    // leaves its slot empty.
    for (std::size_t i = 0; i < required; ++i) {
        if (!r.values_[i]) return std::unexpected(fmt::format("missing field `{}`", r.names_[i]));
    }
    return r;
}

std::expected<std::string, std::string> ArgRecord::string(std::size_t index) const {
    const json* v = get(index);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", names_[index]));
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*v)));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ArgRecord::opt_string(std::size_t index) const {
    const json* v = get(index);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*v)));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::uint64_t>, std::string> ArgRecord::opt_u64(std::size_t index) const {
    const json* v = get(index);
    if (!v) return std::optional<std::uint64_t>();
    if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    // is_number_integer also holds for unsigned values, so the unsigned test must come first. What
    // arrives here is stored as signed, such as -3, and is reported as a bad value and not a bad
    // type.
    if (v->is_number_integer()) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v->get<std::int64_t>()));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u64", describe(*v)));
}

std::string format_duration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // A negative duration is clamped to zero before the unsigned conversion, which would otherwise
    // wrap to a huge count.
    const std::uint64_t ns = d.count() < 0 ? 0 : std::uint64_t(d.count());
    // Whole units and a fraction with trailing zeros removed.
    const auto with_unit = [](std::uint64_t value, std::uint64_t unit, int digits, const char* suffix) {
        std::string s = std::to_string(value / unit);
        std::uint64_t frac = value % unit;
        if (frac) {
            std::string f = std::to_string(frac);
            // Leading zeros lost by to_string are put back: 1,050,000 ns leaves 50000, padded to
            // "050000" and trimmed to "05", which gives "1.05ms".
            f.insert(0, std::size_t(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + suffix;
    };
    if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_unit(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_unit(ns, 1'000, 3, "\u00b5s");
    return std::to_string(ns) + "ns";
}

std::string lossy_utf8(std::string_view bytes) { return core::utf8_lossy(bytes); }

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // ASCII bytes have the top bit clear. If one of the eight has it set, a single
            // sequence is checked below and the fast path is tried again after it.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        std::size_t n = core::utf8_sequence_length(bytes, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max) noexcept {
    if (text.size() <= max) return text;
    // `text[end]` is the first byte left out, in range because the text is longer than `max`. If
    // it is a continuation byte, the cut falls inside a character: a two-byte character with `max`
    // 1 yields an empty view.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

namespace {

// Starts at 2 for the quotes. The escape lengths here must match what core::json_dump writes, or
// the computed size drifts from the real one.
std::size_t json_string_size(std::string_view s) {
    std::size_t n = 2;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t len = core::utf8_sequence_length(s, i);
            n += len ? len : 3;  // an invalid byte is written as U+FFFD
            i += len ? len : 1;
            continue;
        }
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            n += 2;
        } else if (c < 0x20) {
            n += 6;
        } else {
            n += 1;
        }
        ++i;
    }
    return n;
}

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

}  // namespace

std::size_t compact_json_size(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return 4;
        case json::value_t::boolean: return v.get<bool>() ? 4 : 5;
        case json::value_t::number_unsigned: return decimal_digits(v.get<std::uint64_t>());
        case json::value_t::number_integer: {
            const std::int64_t i = v.get<std::int64_t>();
            // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, where signed
            // negation would overflow. -42 counts 1 + 2 = 3.
            return i < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(i)) : decimal_digits(std::uint64_t(i));
        }
        case json::value_t::number_float: return core::format_json_f64(v.get<double>()).size();
        case json::value_t::string: return json_string_size(v.get_ref<const std::string&>());
        case json::value_t::array: {
            // Two brackets plus a comma between elements: [1,22] is 2 + 1 + 1 + 2 = 6.
            std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
            for (const json& e : v) n += compact_json_size(e);
            return n;
        }
        case json::value_t::object: {
            std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
            // The extra 1 is the colon, so {"a":1} is 2 + 3 + 1 + 1 = 7.
            for (auto it = v.begin(); it != v.end(); ++it) n += json_string_size(it.key()) + 1 + compact_json_size(*it);
            return n;
        }
        default: return core::json_dump(v).size();
    }
}

std::string os_error(int err) { return rt::os_error_text(err); }

// The descriptor stays the caller's to close, on failure as well.
std::expected<struct stat, int> stat_opened(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISREG(st.st_mode)) {
        const int fl = ::fcntl(fd, F_GETFL);
        // Only the O_NONBLOCK bit is cleared; the other status flags are read first and written
        // back.
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno);
    }
    return st;
}

std::string describe(const json& v) { return core::describe_json_value(v); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0;
    // The cast truncates, so 1.9 ms counts as 1.
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace corvane::tools
