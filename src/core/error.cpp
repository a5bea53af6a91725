/*
 * Builds the error values and turns them into text. Each factory sets a kind and fills only the
 * fields that kind uses: a string, a position, a delay, or a boxed ErrorSource. The accessors and
 * the display switch read those fields back by kind, so a new kind needs its factory and its
 * display case to agree. Nested errors append to one shared output string, each adding its own
 * prefix.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace corvane::core {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

void TemplateError::display(std::string& out) const {
  out += kind;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  // The location is written only when both name and line are known; either one alone is dropped.
  if (!template_name.empty() && line > 0) fmt::format_to(std::back_inserter(out), " (in {}:{})", template_name, line);
}

namespace {

// Keeps a core Error as the source of a tool failure.
class NestedError final : public ErrorSource {
 public:
  // Takes the move-only Error over, so the tool failure owns its cause and prints the cause's full
  // text after its own.
  explicit NestedError(Error e) : error_(std::move(e)) {}
  void display(std::string& out) const override { error_.display(out); }

 private:
  Error error_;
};

}  // namespace

Error::~Error() = default;

Error Error::provider(std::string text) {
  Error e(Kind::Provider);
  e.text_ = std::move(text);
  return e;
}

Error Error::rate_limited(std::optional<uint64_t> retry_after_ms) {
  Error e(Kind::RateLimited);
  e.retry_after_ms_ = retry_after_ms;
  return e;
}

Error Error::timeout() { return Error(Kind::Timeout); }

Error Error::invalid_input(std::string text) {
  Error e(Kind::InvalidInput);
  e.text_ = std::move(text);
  return e;
}

// Boxes exactly a TemplateError under Kind::Template; the cast in template_detail depends on this
// pairing.
Error Error::template_error(TemplateError t) {
  Error e(Kind::Template);
  e.boxed_ = std::make_unique<TemplateError>(std::move(t));
  return e;
}

// The position stays in its own fields and out of the text, so json_error can rebuild the same
// JsonError and display adds the position just once.
Error Error::serialization(JsonError j) {
  Error e(Kind::Serialization);
  e.text_ = std::move(j.message);
  e.line_ = j.line;
  e.column_ = j.column;
  return e;
}

Error::Error(JsonError j) : Error(serialization(std::move(j))) {}
Error::Error(TemplateError t) : Error(template_error(std::move(t))) {}

Error Error::tool_not_found(std::string tool) {
  Error e(Kind::ToolNotFound);
  e.text_ = std::move(tool);
  return e;
}

Error Error::tool_failed(std::string tool, std::unique_ptr<ErrorSource> source) {
  Error e(Kind::ToolFailed);
  e.text_ = std::move(tool);
  e.boxed_ = std::move(source);
  return e;
}

// Wraps the core error as a source and hands it to the overload above.
Error Error::tool_failed(std::string tool, Error source) {
  return tool_failed(std::move(tool), std::make_unique<NestedError>(std::move(source)));
}

Error Error::parse(std::string text) {
  Error e(Kind::Parse);
  e.text_ = std::move(text);
  return e;
}

Error Error::cancelled() { return Error(Kind::Cancelled); }

Error Error::other(std::string text) {
  Error e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

std::optional<JsonError> Error::json_error() const {
  if (kind_ != Kind::Serialization) return std::nullopt;
  return JsonError{text_, line_, column_};
}

const TemplateError* Error::template_detail() const noexcept {
  // The kind check makes the downcast valid, since a ToolFailed error keeps a different
  // ErrorSource in the same pointer. The result is borrowed from this Error, and is null once the
  // box has been moved out.
  return kind_ == Kind::Template ? static_cast<const TemplateError*>(boxed_.get()) : nullptr;
}

const ErrorSource* Error::tool_source() const noexcept {
  return kind_ == Kind::ToolFailed ? boxed_.get() : nullptr;
}

void Error::display(std::string& out) const {
  switch (kind_) {
    case Kind::Provider:
      out += "provider error: ";
      out += text_;
      break;
    case Kind::RateLimited:
      // No sender knows a delay today; without one the text says only what happened.
      if (retry_after_ms_) {
        fmt::format_to(std::back_inserter(out), "rate limited (retry after {}ms)", *retry_after_ms_);
      } else {
        out += "rate limited";
      }
      break;
    case Kind::Timeout:
      out += "request timed out";
      break;
    case Kind::InvalidInput:
      out += "invalid input: ";
      out += text_;
      break;
    case Kind::Template:
      out += "template error: ";
      // A moved-from Error keeps its kind but has lost its box, hence the null test; the prefix is
      // still written.
      if (boxed_) boxed_->display(out);
      break;
    case Kind::Serialization:
      out += "serialization error: ";
      out += text_;
      if (line_ > 0) fmt::format_to(std::back_inserter(out), " at line {} column {}", line_, column_);
      break;
    case Kind::ToolNotFound:
      out += "tool `";
      out += text_;
      out += "` not found";
      break;
    case Kind::ToolFailed:
      out += "tool `";
      out += text_;
      out += "` failed: ";
      if (boxed_) boxed_->display(out);
      break;
    case Kind::Parse:
      out += "parse error: ";
      out += text_;
      break;
    case Kind::Cancelled:
      out += "cancelled";
      break;
    case Kind::Other:
      out += "other: ";
      out += text_;
      break;
  }
}

std::string Error::to_string() const {
  std::string out;
  display(out);
  return out;
}

}  // namespace corvane::core
