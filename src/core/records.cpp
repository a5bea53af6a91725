/*
 * Maps the enums of the message records to fixed texts, and builds and reads text messages.
 * role_from_text accepts exactly what role_text yields for the four roles, so the two tables must
 * change together. The factories share text_message, which makes one text part, and message_text
 * joins text parts back into one string.
 */
#include "core/records.hpp"

namespace corvane::core {

std::string_view role_text(Role role) noexcept {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // Reached only for a value outside the enumerators, such as one cast from a number.
  return "user";
}

std::optional<Role> role_from_text(std::string_view text) noexcept {
  if (text == "system") return Role::System;
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  if (text == "tool") return Role::Tool;
  // Unlike role_text, there is no fallback: "User" or an empty text gives nullopt.
  return std::nullopt;
}

namespace {
Message text_message(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content.emplace_back(TextPart{std::move(text)});
  return m;
}
}  // namespace

Message Message::system(std::string text) { return text_message(Role::System, std::move(text)); }
Message Message::user(std::string text) { return text_message(Role::User, std::move(text)); }

Message Message::tool_result(std::string tool_call_id, std::string text) {
  Message m = text_message(Role::Tool, std::move(text));
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

std::string message_text(const Message& message) {
  // The first pass adds up the sizes so that the second can append without reallocating. Images
  // are skipped in both.
  size_t size = 0;
  for (const auto& part : message.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) size += t->text.size();
  }
  std::string out;
  out.reserve(size);
  for (const auto& part : message.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
  }
  return out;
}

std::string_view finish_reason_text(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "toolcalls";
    case FinishReason::ContentFilter: return "contentfilter";
    case FinishReason::Other: return "other";
  }
  return "other";
}

std::string_view finish_reason_name(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::Stop: return "Stop";
    case FinishReason::Length: return "Length";
    case FinishReason::ToolCalls: return "ToolCalls";
    case FinishReason::ContentFilter: return "ContentFilter";
    case FinishReason::Other: return "Other";
  }
  return "Other";
}

}  // namespace corvane::core
