/*
 * Converts messages to and from JSON in two forms: text, through JsonWriter and JsonReader, and
 * nlohmann values held in memory. The text readers take entries in whatever order they come, so a
 * content part or image source whose tag arrives late has its fields marked, skipped and read
 * again afterwards; the value readers look tagged fields up by key and need none of that. Both
 * forms share the error wordings at the top and report failures as a JsonError. A new message key
 * has to be added to both writers and both readers.
 */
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

// Passes a failed result's error on to a caller whose result type differs. Call it only when r
// holds an error; the error is moved out, so r is spent afterwards.
template <class T>
std::unexpected<JsonError> err(JsonResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// ---------------------------------------------------------------- writing

void write_source(const ImageSource& src, JsonWriter& w) {
  w.begin_object();
  // The tag goes first, so that read_source knows the variant when it meets the other fields and
  // reads them without going back.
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
  // From here on, entries are left out when they hold nothing: no empty tool_calls array, no null
  // id or name, and cache only when true.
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
      // get() turns an empty box into null, so the key still has a value; read_tool_call insists
      // that the key is there.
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

// A field of an internally tagged object (content part, image source). The tag
// may come after the fields: a field seen while the variant is still unknown
// keeps its position and is read once the tag is known; one seen after the tag
// is read at once. Fields of other variants are skipped.
template <class T>
struct Deferred {
  bool seen = false;
  bool twice = false;
  std::optional<JsonReader::Mark> mark;
  std::optional<T> value;
};

// A repeated field is only noted here, because it matters only if the final variant uses the
// field. {"type":"text","text":"a","source":1,"source":2} reads as a text part, since source is
// never taken; a second text entry would fail in take_field. A deferred value is not checked for
// its type unless it is taken later.
template <class T, class R>
JsonResult<void> on_field(JsonReader& rd, Deferred<T>& f, bool read_now, R read) {
  if (f.seen) {
    f.twice = true;
    return rd.skip_value();
  }
  f.seen = true;
  if (!read_now) {
    f.mark = rd.mark();
    return rd.skip_value();
  }
  auto v = read();
  if (!v) return err(v);
  f.value.emplace(std::move(*v));
  return {};
}

// Called once the object has been read to its end and the variant is known. In
// {"text":"hi","type":"text"} the text came before the tag, so only its mark is held: the reader
// jumps back, reads hi and returns to the end of the object. It returns before the result is
// looked at, so a failed read also leaves the reader where the caller had it.
template <class T, class R>
JsonResult<T> take_field(JsonReader& rd, Deferred<T>& f, std::string_view name, R read) {
  if (f.twice) return std::unexpected(at(rd, duplicate(name)));
  if (!f.seen) return std::unexpected(at(rd, missing(name)));
  if (f.value) return std::move(*f.value);
  const auto back = rd.mark();
  rd.reset(*f.mark);
  auto v = read();
  rd.reset(back);
  return v;
}

// Reads the tag entry; fails on a second one.
JsonResult<void> on_tag(JsonReader& rd, std::optional<std::string>& tag, std::string_view tag_key) {
  if (tag) return std::unexpected(at(rd, duplicate(tag_key)));
  auto t = read_tag(rd);
  if (!t) return err(t);
  tag.emplace(std::move(*t));
  return {};
}

// A field of the other variant is deferred as well but never taken, so its content need only be
// skippable. Missing fields, repeated fields and an unknown kind are reported after the whole
// object has been passed; a second tag or a bad value read at once ends the loop there.
JsonResult<ImageSource> read_source(JsonReader& rd) {
  if (auto r = rd.begin_object(kSourceEnum); !r) return err(r);
  std::optional<std::string> tag;
  Deferred<std::string> url, media, data;
  auto str = [&] { return rd.read_string(); };
  while (true) {
    auto key = rd.next_key();
    if (!key) return err(key);
    if (!*key) break;
    const std::string_view k = **key;
    JsonResult<void> r;
    if (k == "kind") {
      r = on_tag(rd, tag, "kind");
    } else if (k == "url") {
      r = on_field(rd, url, tag && *tag == "url", str);
    } else if (k == "media_type") {
      r = on_field(rd, media, tag && *tag == "base64", str);
    } else if (k == "data") {
      r = on_field(rd, data, tag && *tag == "base64", str);
    } else {
      r = rd.skip_value();
    }
    if (!r) return err(r);
  }
  if (!tag) return std::unexpected(at(rd, missing("kind")));
  if (*tag == "url") {
    auto u = take_field(rd, url, "url", str);
    if (!u) return err(u);
    return ImageSource{ImageUrl{std::move(*u)}};
  }
  if (*tag == "base64") {
    auto m = take_field(rd, media, "media_type", str);
    if (!m) return err(m);
    auto d = take_field(rd, data, "data", str);
    if (!d) return err(d);
    return ImageSource{ImageBase64{std::move(*m), std::move(*d)}};
  }
  return std::unexpected(rd.error(unknown_source(*tag)));
}

// Works like read_source, one level up. A source met before the type is marked whole; take_field
// later runs read_source from that mark, and the nested call can go back in its own right, because
// take_field restores the position it started from.
JsonResult<ContentPart> read_part(JsonReader& rd) {
  if (auto r = rd.begin_object(kPartEnum); !r) return err(r);
  std::optional<std::string> tag;
  Deferred<std::string> text;
  Deferred<ImageSource> source;
  auto str = [&] { return rd.read_string(); };
  auto src = [&] { return read_source(rd); };
  while (true) {
    auto key = rd.next_key();
    if (!key) return err(key);
    if (!*key) break;
    const std::string_view k = **key;
    JsonResult<void> r;
    if (k == "type") {
      r = on_tag(rd, tag, "type");
    } else if (k == "text") {
      r = on_field(rd, text, tag && *tag == "text", str);
    } else if (k == "source") {
      r = on_field(rd, source, tag && *tag == "image", src);
    } else {
      r = rd.skip_value();
    }
    if (!r) return err(r);
  }
  if (!tag) return std::unexpected(at(rd, missing("type")));
  if (*tag == "text") {
    auto t = take_field(rd, text, "text", str);
    if (!t) return err(t);
    return ContentPart{TextPart{std::move(*t)}};
  }
  if (*tag == "image") {
    auto s = take_field(rd, source, "source", src);
    if (!s) return err(s);
    return ContentPart{ImagePart{std::move(*s)}};
  }
  return std::unexpected(rd.error(unknown_part(*tag)));
}

// There is no tag to wait for, so each value is read as it comes and a second id, name or
// arguments fails on the spot. When several are missing, the first of id, name, arguments is
// named.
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

// Shared by content, tool calls and message lists. An empty array gives an empty vector; the first
// bad element ends the read and the elements before it are dropped.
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

// The values index seen and kMessageKeys, so their order has to match that array. kNoKey comes
// last and lies one past the end of both, which is why the readers sort it out before indexing.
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

// Names the key in the duplicate error: kToolCallId is 3 and entry 3 is tool_call_id. Another key
// also needs larger seen arrays in both readers.
constexpr std::array<std::string_view, 6> kMessageKeys{"role", "content", "tool_calls", "tool_call_id", "name",
                                                      "cache"};

}  // namespace

// Reads one message and leaves whatever follows it to the caller, so it also serves for the
// elements of a list. Entries may come in any order; role and content are required, the rest keep
// the defaults of a fresh Message when absent.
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
    // Set before the value is read, so an entry holding null counts too and a second one is
    // refused.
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

// Relies on read_null reporting false without moving the reader when something else is there, as
// json_read_message then starts from the same place.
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
  // json_read_message stops at the end of its object, so the remaining text is checked here, where
  // the message is meant to be the whole input.
  if (auto r = rd.finish(); !r) return err(r);
  return m;
}

// ---------------------------------------------------------------- value form

namespace {

// Each inner pair starts with a string, which makes nlohmann build an object from the braces and
// not an array of arrays.
nlohmann::json source_value(const ImageSource& src) {
  if (const auto* u = std::get_if<ImageUrl>(&src)) return {{"kind", "url"}, {"url", u->url}};
  const auto& b = std::get<ImageBase64>(src);
  return {{"kind", "base64"}, {"media_type", b.media_type}, {"data", b.data}};
}

// Lookup by key replaces the deferral used for text: the tag is found wherever it stood, and an
// object holds a key once, so there is no duplicate to check. A missing tag is reported without a
// position.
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
  // Wrongly typed entries that are present come before missing ones. With id absent and name set
  // to 5, the complaint is about name, as it would be when reading text. Only after that are a
  // missing id, name and arguments reported, in that order.
  if (!id && fields->find("id")) return err(id);
  if (!name && fields->find("name")) return err(name);
  if (!id) return err(id);
  if (!name) return err(name);
  if (!args) return err(args);
  return ToolCall{std::move(*id), std::move(*name), JsonValue(**args)};
}

// The value counterpart of read_vec, with the same rule: one bad item fails the whole list. The
// size is known up front, so the vector is allocated once.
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

// Must leave out the same entries as write_message_json, so that both forms read back alike. The
// key order differs when dumped: nlohmann sorts keys and puts content before role, while the
// streamed text begins with role.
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

// Here seen only serves the check for required keys, since keys cannot repeat in an object. The
// sorted walk fixes which error wins: with both cache and role set to 5, cache is reported.
// Missing keys are checked last, so a bad entry hides a missing role.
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
        // A null means the same as leaving the key out.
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

// Replaces a messages entry that is already there. A null value turns into an object at the
// assignment; other non-object values make nlohmann throw.
void json_map_insert_messages(nlohmann::json& object, const std::vector<Message>& messages) {
  nlohmann::json arr = nlohmann::json::array();
  arr.get_ref<nlohmann::json::array_t&>().reserve(messages.size());
  for (const auto& m : messages) arr.push_back(message_to_json_value(m));
  object["messages"] = std::move(arr);
}

JsonResult<std::vector<Message>> messages_from_json_value(const nlohmann::json& value) {
  return vec_from_value<Message>(value, message_from_json_value);
}

// Both entries are optional: without iterations the count is 0, without messages the list stays as
// a fresh AgentState has it. Setting messages to null is not the same as leaving it out and is
// refused, because vec_from_value demands an array.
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
