// Helpers the built-in tools share: reading argument records, durations written with a unit,
// lossy UTF-8, capped output, and operating-system error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace corvane::tools {

using json = nlohmann::json;

// A call's arguments read as a fixed record: a JSON object (other keys ignored) or a JSON array
// read positionally in field order. A null member counts as absent. Errors are the reader's own
// descriptions, such as "missing field `code`" or "invalid type: floating point `2.5`, expected u64".
class ArgRecord {
public:
    // `fields` in record order; the first `required` of them must be present. `record` names the
    // record in the description of a value that is neither an object nor an array.
    static std::expected<ArgRecord, std::string> read(const json& args, std::initializer_list<const char*> fields,
                                                      std::size_t required, std::string_view record);
    // The member, or nullptr when absent or null.
    const json* get(std::size_t index) const noexcept { return index < values_.size() ? values_[index] : nullptr; }

    // Readers of one member with the reader's type error texts.
    std::expected<std::string, std::string> string(std::size_t index) const;
    std::expected<std::optional<std::uint64_t>, std::string> opt_u64(std::size_t index) const;
    std::expected<std::optional<std::string>, std::string> opt_string(std::size_t index) const;

private:
    std::vector<const char*> names_;
    std::vector<const json*> values_;
};

// "30s", "2.5s", "500ms", "1.5ms", "20µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

// `bytes` as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

// The first `max` bytes as text (lossy); a character cut at the boundary becomes U+FFFD.
inline std::string lossy_prefix(std::string_view bytes, std::size_t max) {
    return lossy_utf8(bytes.substr(0, std::min(max, bytes.size())));
}

// The longest prefix of valid UTF-8 `text` of at most `max` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max) noexcept;

// The length of `core::json_dump(v)` without writing it.
std::size_t compact_json_size(const json& v);

// "<system text> (os error N)".
std::string os_error(int err);

// A path a model chose is opened with O_NONBLOCK, so that a FIFO does not wait for its other end.
// This reads the metadata of what was opened and makes a regular file blocking again; the
// caller refuses what is neither a regular file nor a directory it can use. The errno on failure.
std::expected<struct stat, int> stat_opened(int fd);

// A JSON value's kind as the argument errors name it (`describe_json_value`).
std::string describe(const json& v);

// Milliseconds between two instants, 0 when the clock went backwards.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace corvane::tools

#include "rt/task.hpp"

namespace corvane::tools {

// Runs `fn()` or `fn(task token)` (returning core::Result<T>) on a blocking-pool thread and waits for it with `token`.
// A task that ends without a result is Other "join: {}"; a token that ends first is Cancelled
// (Timeout at a deadline).
template <class F>
auto on_blocking_thread(F&& fn, const rt::CancelToken& token) -> rt::detail::task_result_t<std::decay_t<F>> {
    auto task = rt::spawn_blocking(std::forward<F>(fn), token);
    auto r = task.join(token);
    if (r) return std::move(*r);
    if (r.error().kind == rt::JoinError::Kind::wait_cancelled) {
        return core::fail(token.status() == rt::Status::deadline ? core::Error::timeout() : core::Error::cancelled());
    }
    return core::fail(core::Error::other("join: " + r.error().text));
}

}  // namespace corvane::tools
