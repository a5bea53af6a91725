#include "core/message_json.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::core {

namespace {

constexpr std::string_view kStructMessage = "struct Message";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kPartEnum = "internally tagged enum ContentPart";
constexpr std::string_view kSourceEnum = "internally tagged enum ImageSource";
constexpr std::string_view kStructToolCall = "struct ToolCall";
constexpr std::string_view kTagType = "variant identifier";

JsonError missing(std::string_view field) { return JsonError{fmt::format("missing field `{}`", field)}; }
JsonError duplicate(std::string_view field) { return JsonError{fmt::format("duplicate field `{}`", field)}; }

std::string unknown_role(std::string_view s) {
  return fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`", s);
}
std::string unknown_part(std::string_view s) {
  return fmt::format("unknown variant `{}`, expected `text` or `image`", s);
}
std::string unknown_source(std::string_view s) {
  return fmt::format("unknown variant `{}`, expected `url` or `base64`", s);
}

template <class T>
std::unexpected<JsonError> err(JsonResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// ---------------------------------------------------------------- writing

void write_source(const ImageSource& src, JsonWriter& w) {
  w.begin_object();
  w.key("kind");
  if (const auto* u = std::get_if<ImageUrl>(&src)) {
    w.string("url");
    w.key("url");
    w.string(u->url);
  } else {
    const auto& b = std::get<ImageBase64>(src);
    w.string("base64");
    w.key("media_type");
    w.string(b.media_type);
    w.key("data");
    w.string(b.data);
  }
  w.end_object();
}

}  // namespace

void write_message_json(const Message& m, JsonWriter& w) {
  w.begin_object();
  w.key("role");
  w.string(role_text(m.role));
  w.key("content");
  w.begin_array();
  for (const auto& part : m.content) {
    w.begin_object();
    w.key("type");
    if (const auto* t = std::get_if<TextPart>(&part)) {
      w.string("text");
      w.key("text");
      w.string(t->text);
    } else {
      w.string("image");
      w.key("source");
      write_source(std::get<ImagePart>(part).source, w);
    }
    w.end_object();
  }
  w.end_array();
  if (!m.tool_calls.empty()) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& call : m.tool_calls) {
      w.begin_object();
      w.key("id");
      w.string(call.id);
      w.key("name");
      w.string(call.name);
      w.key("arguments");
      w.value(call.arguments.get());
      w.end_object();
    }
    w.end_array();
  }
  if (m.tool_call_id) {
    w.key("tool_call_id");
    w.string(*m.tool_call_id);
  }
  if (m.name) {
    w.key("name");
    w.string(*m.name);
  }
  if (m.cache) {
    w.key("cache");
    w.boolean(true);
  }
  w.end_object();
}

std::string message_to_json(const Message& message) {
  std::string out;
  out.reserve(64);
  JsonWriter w(out);
  write_message_json(message, w);
  return out;
}

// ---------------------------------------------------------------- reading text

namespace {

// A text error carries the reader's position.
JsonError at(JsonReader& rd, JsonError e) { return rd.error(std::move(e.message)); }

// Reads a tag value ("type" / "kind"): must be a string.
JsonResult<std::string> read_tag(JsonReader& rd) {
  if (rd.peek() != JsonReader::Kind::String) return std::unexpected(rd.invalid_type(kTagType));
  return rd.read_string();
}

// An internally tagged object: the tag may come after the fields, so the fields'
// positions are kept and read once the tag is known. `fields` names the keys of
// every variant; each gets the mark of its first occurrence.
template <size_t N>
struct Tagged {
  std::string tag;
  std::array<std::optional<JsonReader::Mark>, N> marks;
  std::array<bool, N> twice{};
};

template <size_t N>
JsonResult<Tagged<N>> read_tagged(JsonReader& rd, std::string_view expected, std::string_view tag_key,
                                  const std::array<std::string_view, N>& fields) {
  if (auto r = rd.begin_object(expected); !r) return err(r);
  Tagged<N> out;
  bool have_tag = false;
  while (true) {
    auto key = rd.next_key();
    if (!key) return err(key);
    if (!*key) break;
    const std::string_view k = **key;
    if (k == tag_key) {
      if (have_tag) return std::unexpected(at(rd, duplicate(tag_key)));
      auto tag = read_tag(rd);
      if (!tag) return err(tag);
      out.tag = std::move(*tag);
      have_tag = true;
      continue;
    }
    size_t idx = N;
    for (size_t i = 0; i < N; ++i) {
      if (k == fields[i]) idx = i;
    }
    if (idx < N) {
      if (out.marks[idx]) {
        out.twice[idx] = true;
      } else {
        out.marks[idx] = rd.mark();
      }
    }
    if (auto r = rd.skip_value(); !r) return err(r);
  }
  if (!have_tag) return std::unexpected(at(rd, missing(tag_key)));
  return out;
}

// Reads field `i` of a tagged object at its mark, then returns to `back`.
template <class T, size_t N, class F>
JsonResult<T> tagged_field(JsonReader& rd, const Tagged<N>& t, size_t i, std::string_view name, F read) {
  if (t.twice[i]) return std::unexpected(at(rd, duplicate(name)));
  if (!t.marks[i]) return std::unexpected(at(rd, missing(name)));
  const auto back = rd.mark();
  rd.reset(*t.marks[i]);
  auto v = read();
  rd.reset(back);
  return v;
}

JsonResult<ImageSource> read_source(JsonReader& rd) {
  static constexpr std::array<std::string_view, 3> kFields{"url", "media_type", "data"};
  auto t = read_tagged(rd, kSourceEnum, "kind", kFields);
  if (!t) return err(t);
  auto str = [&] { return rd.read_string(); };
  if (t->tag == "url") {
    auto url = tagged_field<std::string>(rd, *t, 0, "url", str);
    if (!url) return err(url);
    return ImageSource{ImageUrl{std::move(*url)}};
  }
  if (t->tag == "base64") {
    auto media = tagged_field<std::string>(rd, *t, 1, "media_type", str);
    if (!media) return err(media);
    auto data = tagged_field<std::string>(rd, *t, 2, "data", str);
    if (!data) return err(data);
    return ImageSource{ImageBase64{std::move(*media), std::move(*data)}};
  }
  return std::unexpected(rd.error(unknown_source(t->tag)));
}

JsonResult<ContentPart> read_part(JsonReader& rd) {
  static constexpr std::array<std::string_view, 2> kFields{"text", "source"};
  auto t = read_tagged(rd, kPartEnum, "type", kFields);
  if (!t) return err(t);
  if (t->tag == "text") {
    auto text = tagged_field<std::string>(rd, *t, 0, "text", [&] { return rd.read_string(); });
    if (!text) return err(text);
    return ContentPart{TextPart{std::move(*text)}};
  }
  if (t->tag == "image") {
    auto src = tagged_field<ImageSource>(rd, *t, 1, "source", [&] { return read_source(rd); });
    if (!src) return err(src);
    return ContentPart{ImagePart{std::move(*src)}};
  }
  return std::unexpected(rd.error(unknown_part(t->tag)));
}

JsonResult<ToolCall> read_tool_call(JsonReader& rd) {
  if (auto r = rd.begin_object(kStructToolCall); !r) return err(r);
  ToolCall call;
  bool seen[3] = {false, false, false};
  while (true) {
    auto key = rd.next_key();
    if (!key) return err(key);
    if (!*key) break;
    const std::string_view k = **key;
    int idx = k == "id" ? 0 : k == "name" ? 1 : k == "arguments" ? 2 : -1;
    if (idx < 0) {
      if (auto r = rd.skip_value(); !r) return err(r);
      continue;
    }
    if (seen[idx]) return std::unexpected(at(rd, duplicate(k)));
    seen[idx] = true;
    if (idx == 2) {
      auto v = rd.read_value();
      if (!v) return err(v);
      call.arguments = JsonValue(std::move(*v));
    } else {
      auto s = rd.read_string();
      if (!s) return err(s);
      (idx == 0 ? call.id : call.name) = std::move(*s);
    }
  }
  if (!seen[0]) return std::unexpected(at(rd, missing("id")));
  if (!seen[1]) return std::unexpected(at(rd, missing("name")));
  if (!seen[2]) return std::unexpected(at(rd, missing("arguments")));
  return call;
}

template <class T, class F>
JsonResult<std::vector<T>> read_vec(JsonReader& rd, F read_one) {
  if (auto r = rd.begin_array(kSequence); !r) return err(r);
  std::vector<T> out;
  while (true) {
    auto more = rd.next_element();
    if (!more) return err(more);
    if (!*more) return out;
    auto item = read_one(rd);
    if (!item) return err(item);
    out.push_back(std::move(*item));
  }
}

enum MessageKey : int { kRole, kContent, kToolCalls, kToolCallId, kName, kCache, kNoKey };

MessageKey message_key(std::string_view k) {
  if (k == "role") return kRole;
  if (k == "content") return kContent;
  if (k == "tool_calls") return kToolCalls;
  if (k == "tool_call_id") return kToolCallId;
  if (k == "name") return kName;
  if (k == "cache") return kCache;
  return kNoKey;
}

constexpr std::array<std::string_view, 6> kMessageKeys{"role", "content", "tool_calls", "tool_call_id", "name",
                                                      "cache"};

}  // namespace

JsonResult<Message> json_read_message(JsonReader& rd) {
  if (auto r = rd.begin_object(kStructMessage); !r) return err(r);
  Message m;
  bool seen[6] = {};
  while (true) {
    auto key = rd.next_key();
    if (!key) return err(key);
    if (!*key) break;
    const MessageKey k = message_key(**key);
    if (k == kNoKey) {
      if (auto r = rd.skip_value(); !r) return err(r);
      continue;
    }
    if (seen[k]) return std::unexpected(at(rd, duplicate(kMessageKeys[k])));
    seen[k] = true;
    switch (k) {
      case kRole: {
        // Only the plain string form of a role is accepted.
        if (const auto kind = rd.peek(); kind != JsonReader::Kind::String) {
          return std::unexpected(kind == JsonReader::Kind::End ? rd.error("EOF while parsing a value")
                                                               : rd.peek_error("expected value"));
        }
        auto s = rd.read_string();
        if (!s) return err(s);
        auto role = role_from_text(*s);
        if (!role) return std::unexpected(rd.error(unknown_role(*s)));
        m.role = *role;
        break;
      }
      case kContent: {
        auto parts = read_vec<ContentPart>(rd, read_part);
        if (!parts) return err(parts);
        m.content = std::move(*parts);
        break;
      }
      case kToolCalls: {
        auto calls = read_vec<ToolCall>(rd, read_tool_call);
        if (!calls) return err(calls);
        m.tool_calls = std::move(*calls);
        break;
      }
      case kToolCallId:
      case kName: {
        auto s = rd.read_opt_string();
        if (!s) return err(s);
        (k == kName ? m.name : m.tool_call_id) = std::move(*s);
        break;
      }
      case kCache: {
        auto b = rd.read_bool();
        if (!b) return err(b);
        m.cache = *b;
        break;
      }
      case kNoKey: break;
    }
  }
  if (!seen[kRole]) return std::unexpected(at(rd, missing("role")));
  if (!seen[kContent]) return std::unexpected(at(rd, missing("content")));
  return m;
}

JsonResult<std::optional<Message>> json_read_opt_message(JsonReader& rd) {
  auto null = rd.read_null();
  if (!null) return err(null);
  if (*null) return std::optional<Message>{};
  auto m = json_read_message(rd);
  if (!m) return err(m);
  return std::optional<Message>{std::move(*m)};
}

JsonResult<std::vector<Message>> json_read_message_vec(JsonReader& rd) {
  return read_vec<Message>(rd, json_read_message);
}

JsonResult<Message> message_from_json(std::string_view text) {
  JsonReader rd(text);
  auto m = json_read_message(rd);
  if (!m) return m;
  if (auto r = rd.finish(); !r) return err(r);
  return m;
}

// ---------------------------------------------------------------- value form

namespace {

nlohmann::json source_value(const ImageSource& src) {
  if (const auto* u = std::get_if<ImageUrl>(&src)) return {{"kind", "url"}, {"url", u->url}};
  const auto& b = std::get<ImageBase64>(src);
  return {{"kind", "base64"}, {"media_type", b.media_type}, {"data", b.data}};
}

JsonResult<std::string> value_tag(const nlohmann::json& obj, std::string_view tag_key) {
  auto it = obj.find(tag_key);
  if (it == obj.end()) return std::unexpected(missing(tag_key));
  return json_to_string(*it, kTagType);
}

// A field of a tagged object: required, must be a string.
JsonResult<std::string> value_string_field(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(missing(key));
  return json_to_string(*it);
}

JsonResult<ImageSource> source_from_value(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, kSourceEnum));
  auto tag = value_tag(v, "kind");
  if (!tag) return err(tag);
  if (*tag == "url") {
    auto url = value_string_field(v, "url");
    if (!url) return err(url);
    return ImageSource{ImageUrl{std::move(*url)}};
  }
  if (*tag == "base64") {
    auto media = value_string_field(v, "media_type");
    if (!media) return err(media);
    auto data = value_string_field(v, "data");
    if (!data) return err(data);
    return ImageSource{ImageBase64{std::move(*media), std::move(*data)}};
  }
  return std::unexpected(JsonError{unknown_source(*tag)});
}

JsonResult<ContentPart> part_from_value(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, kPartEnum));
  auto tag = value_tag(v, "type");
  if (!tag) return err(tag);
  if (*tag == "text") {
    auto text = value_string_field(v, "text");
    if (!text) return err(text);
    return ContentPart{TextPart{std::move(*text)}};
  }
  if (*tag == "image") {
    auto it = v.find("source");
    if (it == v.end()) return std::unexpected(missing("source"));
    auto src = source_from_value(*it);
    if (!src) return err(src);
    return ContentPart{ImagePart{std::move(*src)}};
  }
  return std::unexpected(JsonError{unknown_part(*tag)});
}

JsonResult<ToolCall> tool_call_from_value(const nlohmann::json& v) {
  auto fields = JsonFields::of(v, kStructToolCall);
  if (!fields) return err(fields);
  // Entries are visited in key order: "arguments", "id", "name".
  auto args = fields->required("arguments");
  auto id = fields->string("id");
  auto name = fields->string("name");
  if (!id && fields->find("id")) return err(id);
  if (!name && fields->find("name")) return err(name);
  if (!id) return err(id);
  if (!name) return err(name);
  if (!args) return err(args);
  return ToolCall{std::move(*id), std::move(*name), JsonValue(**args)};
}

template <class T, class F>
JsonResult<std::vector<T>> vec_from_value(const nlohmann::json& v, F one) {
  if (!v.is_array()) return std::unexpected(json_invalid_type(v, kSequence));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = one(item);
    if (!r) return err(r);
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

nlohmann::json message_to_json_value(const Message& m) {
  nlohmann::json obj = nlohmann::json::object();
  obj["role"] = role_text(m.role);
  auto& content = obj["content"] = nlohmann::json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      content.push_back({{"type", "text"}, {"text", t->text}});
    } else {
      content.push_back({{"type", "image"}, {"source", source_value(std::get<ImagePart>(part).source)}});
    }
  }
  if (!m.tool_calls.empty()) {
    auto& calls = obj["tool_calls"] = nlohmann::json::array();
    for (const auto& c : m.tool_calls) {
      calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments.get()}});
    }
  }
  if (m.tool_call_id) obj["tool_call_id"] = *m.tool_call_id;
  if (m.name) obj["name"] = *m.name;
  if (m.cache) obj["cache"] = true;
  return obj;
}

JsonResult<Message> message_from_json_value(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, kStructMessage));
  Message m;
  bool seen[6] = {};
  // Visit entries in the object's (sorted) key order so the first bad entry is
  // the one reported, as when reading text.
  for (const auto& [key, val] : v.items()) {
    const MessageKey k = message_key(key);
    if (k == kNoKey) continue;
    seen[k] = true;
    switch (k) {
      case kRole: {
        if (!val.is_string()) {
          if (val.is_object()) return std::unexpected(json_invalid_type(val, "string"));
          return std::unexpected(json_invalid_type(val, "string or map"));
        }
        auto role = role_from_text(val.get_ref<const std::string&>());
        if (!role) return std::unexpected(JsonError{unknown_role(val.get_ref<const std::string&>())});
        m.role = *role;
        break;
      }
      case kContent: {
        auto parts = vec_from_value<ContentPart>(val, part_from_value);
        if (!parts) return err(parts);
        m.content = std::move(*parts);
        break;
      }
      case kToolCalls: {
        auto calls = vec_from_value<ToolCall>(val, tool_call_from_value);
        if (!calls) return err(calls);
        m.tool_calls = std::move(*calls);
        break;
      }
      case kToolCallId:
      case kName: {
        if (val.is_null()) break;
        auto s = json_to_string(val);
        if (!s) return err(s);
        (k == kName ? m.name : m.tool_call_id) = std::move(*s);
        break;
      }
      case kCache: {
        if (!val.is_boolean()) return std::unexpected(json_invalid_type(val, "a boolean"));
        m.cache = val.get<bool>();
        break;
      }
      case kNoKey: break;
    }
  }
  if (!seen[kRole]) return std::unexpected(missing("role"));
  if (!seen[kContent]) return std::unexpected(missing("content"));
  return m;
}

void json_map_insert_messages(nlohmann::json& object, const std::vector<Message>& messages) {
  nlohmann::json arr = nlohmann::json::array();
  arr.get_ref<nlohmann::json::array_t&>().reserve(messages.size());
  for (const auto& m : messages) arr.push_back(message_to_json_value(m));
  object["messages"] = std::move(arr);
}

JsonResult<std::vector<Message>> messages_from_json_value(const nlohmann::json& value) {
  return vec_from_value<Message>(value, message_from_json_value);
}

JsonResult<AgentState> agent_state_from_json_value(const nlohmann::json& value) {
  auto fields = JsonFields::of(value, "struct AgentState");
  if (!fields) return err(fields);
  AgentState state;
  // Key order: "iterations" before "messages".
  auto iterations = fields->opt_u32("iterations");
  if (!iterations) return err(iterations);
  state.iterations = iterations->value_or(0);
  if (const auto* msgs = fields->find("messages")) {
    auto list = messages_from_json_value(*msgs);
    if (!list) return err(list);
    state.messages = std::move(*list);
  }
  return state;
}

}  // namespace corvane::core
