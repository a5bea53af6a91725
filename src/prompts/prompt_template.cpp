/*
 * Turns stored chat templates into messages and converts the templates to and from JSON.
 * Formatting renders each message template and passes placeholders on as open slots in a
 * PromptValue. The caller then fills those slots by name with with_placeholder and calls
 * to_messages, which refuses a prompt whose required slots are still open. Templates can also be
 * joined, with the later one's partials winning. The JSON writer and reader share one layout, so a
 * change to either must be matched in the other.
 */
#include "prompts/prompt_template.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "template/template.hpp"

namespace corvane::prompts {

// Builds a new slot list, putting the messages where the placeholder stood: [system, history,
// user] filled with two messages becomes [system, m1, m2, user]. An empty `messages` also counts
// as filling, so it removes even a required slot without an error.
Result<PromptValue> PromptValue::with_placeholder(std::string_view name, const std::vector<Message>& messages) && {
    std::vector<Slot> out;
    out.reserve(slots.size() + messages.size());
    bool matched = false;
    for (auto& slot : slots) {
        auto* open = std::get_if<PlaceholderPart>(&slot);
        if (open && open->name == name) {
            matched = true;
            out.insert(out.end(), messages.begin(), messages.end());
        } else {
            out.push_back(std::move(slot));
        }
    }
    // The other slots have been moved out by now, so the old value is emptied on failure as well.
    // A caller who wants to retry with another name needs a copy made beforehand.
    slots.clear();
    if (!matched) return fail(Error::other(fmt::format("ChatPromptTemplate placeholder `{}` not found (or already filled)", name)));
    PromptValue filled;
    filled.slots = std::move(out);
    return filled;
}

// Copies the messages and leaves the slots untouched, so the same value can be read again or
// filled afterwards.
Result<std::vector<Message>> PromptValue::to_messages() const {
    std::vector<Message> out;
    out.reserve(slots.size());
    for (const auto& slot : slots) {
        if (const auto* m = std::get_if<Message>(&slot)) {
            out.push_back(*m);
        } else if (const auto& open = std::get<PlaceholderPart>(slot); !open.optional) {
            return fail(Error::other(fmt::format("ChatPromptTemplate required placeholder `{}` was never filled", open.name)));
        }
    }
    return out;
}

// The text is stored uncompiled; a syntax error in it shows up in format, not here.
void ChatPromptTemplate::push_message(Role role, std::string template_text) {
    parts.emplace_back(MessageTemplatePart{role, std::move(template_text)});
}

void ChatPromptTemplate::push_placeholder(std::string name, bool optional) {
    parts.emplace_back(PlaceholderPart{std::move(name), optional});
}

// Templates are compiled anew on each call. The first one that fails to compile or render ends the
// call with a template error, and no partial prompt is returned.
Result<PromptValue> ChatPromptTemplate::format(const nlohmann::json& vars) const {
    // The caller's variables are looked up first, then the partials: no merged copy is made.
    nlohmann::json defaults = nlohmann::json::object();
    for (const auto& [k, v] : partials) defaults[k] = v.get();
    PromptValue value;
    value.slots.reserve(parts.size());
    for (const auto& part : parts) {
        if (const auto* slot = std::get_if<PlaceholderPart>(&part)) {
            // The slot keeps its name and optional flag, which with_placeholder and to_messages
            // rely on later.
            value.slots.emplace_back(*slot);
            continue;
        }
        const auto& m = std::get<MessageTemplatePart>(part);
        auto compiled = tmpl::Template::compile(m.template_text, "<string>");
        if (!compiled) return fail(Error::template_error(std::move(compiled.error())));
        auto text = compiled->render(vars, defaults);
        if (!text) return fail(Error::template_error(std::move(text.error())));
        Message msg;
        msg.role = m.role;
        msg.content.emplace_back(TextPart{std::move(*text)});
        value.slots.emplace_back(std::move(msg));
    }
    return value;
}

// Names follow the order of the parts, optional ones included; a name used by two slots is listed
// twice.
std::vector<std::string> ChatPromptTemplate::placeholder_names() const {
    std::vector<std::string> names;
    for (const auto& part : parts)
        if (const auto* slot = std::get_if<PlaceholderPart>(&part)) names.push_back(slot->name);
    return names;
}

// Partials belong to the whole result, not to one side's messages. If left has lang = "en" and
// right has lang = "fr", left's templates render with "fr" after joining as well.
ChatPromptTemplate ChatPromptTemplate::concat(const ChatPromptTemplate& left, const ChatPromptTemplate& right) {
    ChatPromptTemplate out = left;
    out.parts.insert(out.parts.end(), right.parts.begin(), right.parts.end());
    for (const auto& [k, v] : right.partials) out.partials.insert_or_assign(k, v);
    return out;
}

// Same rule as concat, but in place. `other` is taken by value, so its parts can be moved out, and
// extending a template with a copy of itself does not insert from the list being grown.
ChatPromptTemplate& ChatPromptTemplate::extend(ChatPromptTemplate other) {
    for (auto& part : other.parts) parts.push_back(std::move(part));
    for (auto& [k, v] : other.partials) partials.insert_or_assign(k, std::move(v));
    return *this;
}

nlohmann::json ChatPromptTemplate::to_value() const {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& part : parts) {
        if (const auto* slot = std::get_if<PlaceholderPart>(&part)) {
            nlohmann::json entry = {{"role", "placeholder"}, {"name", slot->name}};
            // Written only when true; from_value reads a missing flag as false, so nothing is
            // lost.
            if (slot->optional) entry["optional"] = true;
            messages.push_back(std::move(entry));
        } else {
            const auto& m = std::get<MessageTemplatePart>(part);
            messages.push_back({{"role", std::string(role_text(m.role))}, {"template", m.template_text}});
        }
    }
    nlohmann::json out = {{"messages", std::move(messages)}};
    if (!partials.empty()) {
        nlohmann::json p = nlohmann::json::object();
        for (const auto& [k, v] : partials) p[k] = v.get();
        out["partials"] = std::move(p);
    }
    return out;
}

Result<std::string> ChatPromptTemplate::to_json() const {
    // An exception thrown while building or writing the JSON is returned as an error, so callers
    // have just the Result to check.
    try {
        return json_pretty(to_value());
    } catch (const std::exception& e) {
        return fail(Error::other(fmt::format("ChatPromptTemplate::to_json: {}", e.what())));
    }
}

Result<ChatPromptTemplate> ChatPromptTemplate::from_value(const nlohmann::json& value) {
    auto messages = value.is_object() ? value.find("messages") : value.end();
    if (!value.is_object() || messages == value.end() || !messages->is_array()) {
        return fail(Error::other("ChatPromptTemplate: missing `messages` array"));
    }
    ChatPromptTemplate out;
    std::size_t i = 0;
    for (const auto& entry : *messages) {
        auto role = entry.is_object() ? entry.find("role") : entry.end();
        if (!entry.is_object() || role == entry.end() || !role->is_string()) {
            return fail(Error::other(fmt::format("messages[{}]: missing `role`", i)));
        }
        const auto& role_name = role->get_ref<const std::string&>();
        // Tested before role_from_text because "placeholder" marks a slot and is not a message
        // role.
        if (role_name == "placeholder") {
            auto name = entry.find("name");
            if (name == entry.end() || !name->is_string()) {
                return fail(Error::other(fmt::format("messages[{}]: placeholder needs `name`", i)));
            }
            auto optional = entry.find("optional");
            // A flag that is absent or not a boolean makes the slot required instead of failing
            // the read.
            out.push_placeholder(name->get<std::string>(), optional != entry.end() && optional->is_boolean() && optional->get<bool>());
        } else {
            // "tool" is accepted too: the writer produces it, so every written template reads back.
            auto r = role_from_text(role_name);
            if (!r) {
                return fail(Error::other(fmt::format(
                    "messages[{}]: unknown role `{}` (valid: system, user, assistant, placeholder)", i, role_name)));
            }
            auto tmpl = entry.find("template");
            if (tmpl == entry.end() || !tmpl->is_string()) {
                return fail(Error::other(fmt::format("messages[{}]: missing `template`", i)));
            }
            out.push_message(*r, tmpl->get<std::string>());
        }
        ++i;
    }
    // Partials may be left out, as to_value does when there are none. A value that is not an
    // object is ignored without an error.
    if (auto partials = value.find("partials"); partials != value.end() && partials->is_object()) {
        for (auto it = partials->begin(); it != partials->end(); ++it) out.partials.insert_or_assign(it.key(), JsonValue(it.value()));
    }
    return out;
}

Result<ChatPromptTemplate> ChatPromptTemplate::from_json(std::string_view text) {
    auto value = json_parse(text);
    // Parse errors get this prefix; errors about the structure come from from_value unchanged.
    if (!value) return fail(Error::other(fmt::format("ChatPromptTemplate::from_json: {}", value.error().to_string())));
    return from_value(*value);
}

namespace {

// Appends `v` at the current position; `level` is the depth of the line it starts on. For
// {"a":[1]} the 1 is written at level 2, indented by four spaces, then "]" at level 1 by two and
// "}" at level 0 by none. It calls itself once per nested value, so stack use grows with the depth
// of the JSON.
void pretty(std::string& out, const nlohmann::json& v, int level) {
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(lvl) * 2, ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            // Without this exit the closing brace of an empty object would land on a line of its
            // own.
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The comma goes before each member but the first, so none trails the last one.
                if (!first) out.push_back(',');
                first = false;
                newline(level + 1);
                append_json_string(out, it.key());
                out += ": ";
                pretty(out, it.value(), level + 1);
            }
            newline(level);
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(level + 1);
                pretty(out, e, level + 1);
            }
            newline(level);
            out.push_back(']');
            return;
        }
        // Strings, numbers, booleans and null have no inner layout and go to the plain writer.
        default: json_dump_to(out, v);
    }
}

}  // namespace

std::string json_pretty(const nlohmann::json& value) {
    std::string out;
    pretty(out, value, 0);
    return out;
}

}  // namespace corvane::prompts
