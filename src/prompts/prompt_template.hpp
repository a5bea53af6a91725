// Chat prompt templates: role-tagged message templates in Jinja syntax and named placeholder
// slots for whole message lists, formatted into a PromptValue whose slots are filled later.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json_value.hpp"
#include "core/records.hpp"

namespace corvane::prompts {

// The shared records and error types are this area's vocabulary.
using namespace core;

struct MessageTemplatePart {
    Role role = Role::User;
    std::string template_text;
    friend bool operator==(const MessageTemplatePart&, const MessageTemplatePart&) = default;
};

struct PlaceholderPart {
    std::string name;
    bool optional = false;
    friend bool operator==(const PlaceholderPart&, const PlaceholderPart&) = default;
};

using TemplatePart = std::variant<MessageTemplatePart, PlaceholderPart>;

// A formatted prompt: finished messages and still-open placeholder slots, in order.
class PromptValue {
public:
    using Slot = std::variant<Message, PlaceholderPart>;
    std::vector<Slot> slots;

    // Replaces every open slot named `name` by copies of `messages`. Consumes the value.
    Result<PromptValue> with_placeholder(std::string_view name, const std::vector<Message>& messages) &&;
    // The messages in order; unfilled optional slots are dropped, an unfilled required one fails.
    Result<std::vector<Message>> to_messages() const;
};

class ChatPromptTemplate {
public:
    std::vector<TemplatePart> parts;
    std::map<std::string, JsonValue, std::less<>> partials;

    void push_message(Role role, std::string template_text);
    void push_placeholder(std::string name, bool optional);

    // Renders every message template with the partials overlaid by `vars` (when it is an
    // object); placeholder slots stay open.
    Result<PromptValue> format(const nlohmann::json& vars) const;
    std::vector<std::string> placeholder_names() const;

    static ChatPromptTemplate concat(const ChatPromptTemplate& left, const ChatPromptTemplate& right);
    ChatPromptTemplate& extend(ChatPromptTemplate other);

    // Stored form: {"messages": [...], "partials": {...}} with sorted keys.
    nlohmann::json to_value() const;
    Result<std::string> to_json() const;
    static Result<ChatPromptTemplate> from_value(const nlohmann::json& value);
    static Result<ChatPromptTemplate> from_json(std::string_view text);

    friend bool operator==(const ChatPromptTemplate&, const ChatPromptTemplate&) = default;
};

// Pretty JSON text: two-space indentation, one member or element per line, ": " after keys,
// "[]" and "{}" for empty containers, UTF-8 kept as it is, no final newline.
std::string json_pretty(const nlohmann::json& value);

}  // namespace corvane::prompts
