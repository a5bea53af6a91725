// The system's error value and the error objects it can carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace corvane::core {

// Failure of the JSON reader or writer. `line`/`column` are 1-based; 0 means the
// failure has no position in a text (for instance when a JSON value was read).
struct JsonError {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;

  // "<message>" or "<message> at line L column C".
  std::string to_string() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Anything that can stand as the source of a tool failure: owned, movable
// between threads, and able to describe itself.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual void display(std::string& out) const = 0;
};

// Failure of the template renderer: its kind, then the detail and the template
// location when the renderer knows them.
class TemplateError final : public ErrorSource {
 public:
  std::string kind;
  std::string detail;           // empty: none
  std::string template_name;    // empty: unknown
  uint32_t line = 0;            // 0: unknown

  TemplateError() = default;
  TemplateError(std::string kind, std::string detail = {}, std::string template_name = {},
                uint32_t line = 0)
      : kind(std::move(kind)), detail(std::move(detail)),
        template_name(std::move(template_name)), line(line) {}
  void display(std::string& out) const override;
};

// The error of model, embedding, tool, prompt, retrieval, store and memory
// operations. Move-only: code that needs one failure in two places passes its
// text (`to_string`) instead.
class Error {
 public:
  enum class Kind : uint8_t {
    Provider,
    RateLimited,
    Timeout,
    InvalidInput,
    Template,
    Serialization,
    ToolNotFound,
    ToolFailed,
    Parse,
    Cancelled,
    Other,
  };

  static Error provider(std::string text);
  static Error rate_limited(std::optional<uint64_t> retry_after_ms = std::nullopt);
  static Error timeout();
  static Error invalid_input(std::string text);
  static Error template_error(TemplateError e);
  static Error serialization(JsonError e);
  static Error tool_not_found(std::string tool);
  static Error tool_failed(std::string tool, std::unique_ptr<ErrorSource> source);
  static Error tool_failed(std::string tool, Error source);
  static Error parse(std::string text);
  static Error cancelled();
  static Error other(std::string text);

  // The two library failures convert implicitly, as they pass through unchanged.
  Error(JsonError e);      // NOLINT(google-explicit-constructor)
  Error(TemplateError e);  // NOLINT(google-explicit-constructor)

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error();

  Kind kind() const noexcept { return kind_; }
  // Payload text: Provider/InvalidInput/Parse/Other text, ToolNotFound/ToolFailed
  // tool name, Serialization message; empty for the others.
  std::string_view text() const noexcept { return text_; }
  std::optional<uint64_t> retry_after_ms() const noexcept { return retry_after_ms_; }
  // Serialization payload (position included); nullopt for other kinds.
  std::optional<JsonError> json_error() const;
  const TemplateError* template_detail() const noexcept;
  const ErrorSource* tool_source() const noexcept;

  // The display text, e.g. "tool `calculator` failed: parse error: x".
  std::string to_string() const;
  void display(std::string& out) const;

 private:
  explicit Error(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
  std::optional<uint64_t> retry_after_ms_;
  std::string text_;
  std::unique_ptr<ErrorSource> boxed_;  // Template payload or ToolFailed source
};

template <class T>
using Result = std::expected<T, Error>;

// Short form for `return fail(Error::other("..."));`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvane::core

// "{}" writes the display text.
template <>
struct fmt::formatter<corvane::core::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const corvane::core::Error& e, Ctx& ctx) const {
    const std::string s = e.to_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
