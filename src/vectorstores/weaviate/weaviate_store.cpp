/*
 * Keeps documents as objects of a Weaviate class, writing and deleting them through the REST paths
 * and reading them through GraphQL. GraphQL queries are assembled as text, so create accepts only
 * a plain class name, and filter keys and strings are written as quoted, escaped JSON. Document
 * ids are turned into UUIDs derived from the class name, and add returns those; delete_ids expects
 * them back. The HTTP status does not settle the outcome alone: add also checks the result of each
 * object, and similarity_search looks for GraphQL errors in the reply. The class should be set up
 * with ensure_class before objects are added.
 */
#include "vectorstores/weaviate/weaviate_store.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "core/uuid.hpp"
#include "net/status.hpp"
#include "vectorstores/pgvector/pgvector_store.hpp"
#include "vectorstores/remote_http.hpp"

namespace corvane::vectorstores {

using json = nlohmann::json;

// Accepts a letter or underscore followed by letters, digits or underscores. The class name stands
// unquoted in the queries, so a space or brace in it would change their structure.
bool is_graphql_name(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!start(name[0])) return false;
  for (char c : name.substr(1))
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Writes one equality test, its value member chosen by the JSON type. Key "year" with 2020 gives
// {operator:Equal,path:["year"],valueInt:2020}; the string "en" under "lang" gives
// {operator:Equal,path:["lang"],valueString:"en"}.
std::string weaviate_where_clause(std::string_view key, const json& value) {
  const char* member = "valueString";
  std::string text;
  if (value.is_boolean()) {
    member = "valueBoolean";
    text = core::json_dump(value);
  } else if (value.is_number_integer() &&
             (value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                         : true)) {
    // Only integers that fit a signed 64-bit value get here. 9223372036854775808 is one too large
    // and is sent as valueNumber.
    member = "valueInt";
    text = core::json_dump(value);
  } else if (value.is_number()) {
    member = "valueNumber";
    text = core::json_dump(value);
  } else if (value.is_string()) {
    // The JSON dump supplies both the quotes and the escapes, so a quote inside the value cannot
    // end the string early.
    text = core::json_dump(value);
  } else {
    // null, arrays and objects compare as the text of their JSON.
    text = core::json_dump(json(core::json_dump(value)));
  }
  // The key is dumped as a JSON string for the same reason, and it stands alone in the path list.
  return fmt::format("{{operator:Equal,path:[{}],{}:{}}}", core::json_dump(json(std::string(key))), member, text);
}

std::string weaviate_where_text(const json& filter) {
  // A single entry needs no And around it. Two entries give ", where:
  // {operands:[A,B],operator:And}", with A and B as their clauses. The leading comma is there
  // because get_query places this text straight after the limit.
  if (filter.is_object() && filter.size() == 1) {
    auto it = filter.begin();
    return ", where: " + weaviate_where_clause(it.key(), it.value());
  }
  std::string clauses;
  // An empty filter, or one that is not an object, leaves `clauses` empty, and the And is written
  // with no operands.
  if (filter.is_object())
    for (const auto& [key, value] : filter.items()) {
      if (!clauses.empty()) clauses.push_back(',');
      clauses += weaviate_where_clause(key, value);
    }
  return fmt::format(", where: {{operands:[{}],operator:And}}", clauses);
}

WeaviateVectorStore::WeaviateVectorStore(std::string base, std::string class_name, std::optional<std::string> api_key,
                                         net::HttpClient client)
    : base_(std::move(base)), class_(std::move(class_name)), api_key_(std::move(api_key)), client_(std::move(client)) {
  // Parsed once and shared by all stores; the text is a constant in valid UUID form, so the result
  // can be dereferenced directly.
  static const core::Uuid kOid = *core::parse_uuid("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  // The namespace depends on the class name alone. Stores for the same class therefore derive the
  // same object ids in any process, while another class gets different ones. It reads class_
  // because class_name has been moved from.
  namespace_ = core::uuid_v5(kOid, class_);
}

core::Result<std::shared_ptr<WeaviateVectorStore>> WeaviateVectorStore::create(std::string url, std::string class_name,
                                                                               std::optional<std::string> api_key,
                                                                               std::chrono::nanoseconds timeout) {
  // Checked before anything is built, since get_query and len insert the name without escaping it.
  if (!is_graphql_name(class_name))
    return core::fail(core::Error::invalid_input(fmt::format("invalid Weaviate class name: {}", class_name)));
  auto client = build_client(timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<WeaviateVectorStore>(
      new WeaviateVectorStore(trim_base(url), std::move(class_name), std::move(api_key), std::move(*client)));
}

// The "/v1" prefix is added here, so callers pass paths such as "/schema". The path must start
// with "/" and be encoded already.
net::Request WeaviateVectorStore::request(net::Method method, std::string_view path) const {
  net::Request r;
  r.method = method;
  r.url = base_ + "/v1" + std::string(path);
  if (api_key_) r.header("Authorization", fmt::format("Bearer {}", *api_key_), true);
  return r;
}

namespace {

void set_json(net::Request& r, const json& body) {
  r.body = core::json_dump(body);
  r.header("Content-Type", "application/json");
}

}  // namespace

core::Result<void> WeaviateVectorStore::ensure_class(const rt::CancelToken& token) {
  // With the vectorizer "none" the server computes no embeddings, so each object must bring its
  // own vector, as add does. Only "__content" is declared; metadata properties are not listed.
  json body = {{"class", class_},
               {"vectorizer", "none"},
               {"properties", json::array({json{{"name", "__content"}, {"dataType", json::array({"text"})}}})}};
  net::Request r = request(net::Method::Post, "/schema");
  set_json(r, body);
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("weaviate ensure_class: {}", resp.error().text)));
  const std::string status = net::status_text(resp->status);
  // A 422 is taken to mean that the class is there already, which makes repeated calls succeed.
  // The reply body is not examined in that case, but the status goes into the trace.
  if (resp->status == 422 || resp->success()) {
    if (core::trace::enabled(core::trace::Level::Debug, kTraceTarget))
      core::trace::event(core::trace::Level::Debug, kTraceTarget, "weaviate class ready",
                         {{"class", class_}, {"status", status}});
    return {};
  }
  return core::fail(core::Error::other(fmt::format("weaviate ensure_class {}: {}", status, resp->body)));
}

// A version 5 UUID is a hash of namespace and name, so the same document id always gives the same
// object id, and adding the document again addresses the same object.
std::string WeaviateVectorStore::object_id(std::string_view document_id) const {
  return core::uuid_text(core::uuid_v5(namespace_, document_id));
}

// For class Doc, vector {1, 0.5}, k = 3 and no filter this yields { Get { Doc( nearVector: {
// vector: [1,0.5] }, limit: 3 ) { __content _additional { id distance } } } }. GraphQL returns
// only the fields a query names, so a property has to appear in this selection to come back.
std::string WeaviateVectorStore::get_query(std::span<const float> query, std::size_t k, const json* filter) const {
  return fmt::format("{{ Get {{ {}( nearVector: {{ vector: {} }}, limit: {}{} ) {{ __content _additional {{ id distance }} }} }} }}",
                     class_, vector_literal(query), k, filter ? weaviate_where_text(*filter) : std::string());
}

core::Result<std::vector<std::string>> WeaviateVectorStore::add(std::vector<core::Document> documents,
                                                                std::vector<core::Vector> embeddings,
                                                                const rt::CancelToken& token) {
  // One counter walks both lists below, so their lengths must agree.
  if (documents.size() != embeddings.size())
    return core::fail(core::Error::invalid_input(
        fmt::format("len mismatch: docs={} embs={}", documents.size(), embeddings.size())));
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  json objects = json::array();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    core::Document& d = documents[i];
    // The caller's own id is not sent; only the UUID derived from it is. A document without an id
    // gets a random UUID, so adding it twice makes two objects.
    std::string id = d.id ? object_id(*d.id) : core::uuid_v4_text();
    json props = json::object();
    props["__content"] = std::move(d.content);
    if (d.metadata->is_object())
      for (auto& [k, v] : d.metadata.mut().items()) {
        // Nested values are stored as the text of their JSON, the same text that
        // weaviate_where_clause compares with. The list [1,2] is stored as the string "[1,2]".
        if (v.is_array() || v.is_object()) props[k] = core::json_dump(v);
        else props[k] = std::move(v);
      }
    objects.push_back(
        {{"class", class_}, {"id", id}, {"properties", std::move(props)}, {"vector", vector_json(embeddings[i])}});
    ids.push_back(std::move(id));
  }
  net::Request r = request(net::Method::Post, "/batch/objects");
  set_json(r, json{{"objects", std::move(objects)}});
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("weaviate batch upsert: {}", resp.error().text)));
  // This covers a refusal of the batch as a whole; objects refused one by one are reported inside
  // a successful reply.
  if (!resp->success())
    return core::fail(
        core::Error::other(fmt::format("weaviate batch {}: {}", net::status_text(resp->status), resp->body)));
  auto reply = core::json_parse(resp->body);
  if (!reply) return core::fail(core::Error::other(fmt::format("weaviate batch decode: {}", reply.error().to_string())));
  auto bad = [](std::string_view what) {
    return core::fail(core::Error::other(fmt::format("weaviate batch decode: {}", what)));
  };
  if (!reply->is_array()) return bad("expected an array");
  // The whole reply is checked before any entry is judged: an invalid reply is a decode error.
  for (const auto& entry : *reply) {
    if (!entry.is_object()) return bad("an entry is not an object");
    if (auto id = entry.find("id"); id != entry.end() && !id->is_string() && !id->is_null())
      return bad("`id` is not a string");
    if (auto res = entry.find("result"); res != entry.end() && !res->is_null()) {
      if (!res->is_object()) return bad("`result` is not an object");
      if (auto st = res->find("status"); st != res->end() && !st->is_string() && !st->is_null())
        return bad("`status` is not a string");
    }
  }
  // Looks for the first object the server reports as failed. Other objects of the same batch may
  // have been stored by then, so an error here does not mean that nothing was written.
  for (std::size_t i = 0; i < reply->size(); ++i) {
    const json& entry = (*reply)[i];
    auto res = entry.find("result");
    // An entry without a result counts as stored. Beyond this line the result is known to be an
    // object, because the loop above has checked it.
    if (res == entry.end() || res->is_null()) continue;
    auto errors = res->find("errors");
    if (errors == res->end() || errors->is_null()) continue;
    auto st = res->find("status");
    // A status of "SUCCESS" outweighs whatever stands under "errors"; with any other status, or
    // none, errors that are not null fail the call.
    if (st != res->end() && st->is_string() && st->get<std::string>() == "SUCCESS") continue;
    return core::fail(
        core::Error::other(fmt::format("weaviate batch object {} failed: {}", i, core::json_dump(*errors))));
  }
  return ids;
}

core::Result<std::vector<core::Document>> WeaviateVectorStore::similarity_search(std::span<const float> query_embedding,
                                                                                 std::size_t k,
                                                                                 const retrieval::MetadataFilter* filter,
                                                                                 const rt::CancelToken& token) {
  net::Request r = request(net::Method::Post, "/graphql");
  set_json(r, json{{"query", get_query(query_embedding, k, filter)}});
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("weaviate search: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(fmt::format("weaviate search: {}", resp->body)));
  auto reply = core::json_parse(resp->body);
  if (!reply) return core::fail(core::Error::other(fmt::format("weaviate search decode: {}", reply.error().to_string())));
  std::vector<core::Document> out;
  // A reply that is valid JSON but not an object gives an empty result, not an error.
  if (!reply->is_object()) return out;
  // Any "errors" value but null and the empty list is a failure: a server that reports its errors as an
  // object or a text has still not answered the query.
  if (auto errors = reply->find("errors");
      errors != reply->end() && !errors->is_null() && !(errors->is_array() && errors->empty()))
    return core::fail(core::Error::other(fmt::format("weaviate graphql error: {}", core::json_dump(*errors))));
  // Follows data, then Get, then the class name. If a level is missing or has the wrong type,
  // `list` stays null and the search returns no documents.
  const json* list = nullptr;
  if (auto data = reply->find("data"); data != reply->end() && data->is_object())
    if (auto get = data->find("Get"); get != data->end() && get->is_object())
      if (auto cls = get->find(class_); cls != get->end() && cls->is_array()) list = &*cls;
  if (!list) return out;
  // The server may send more than it was asked for; k is the caller's bound.
  const std::size_t count = std::min(list->size(), k);
  out.reserve(count);
  for (const auto& item : *list) {
    if (out.size() == count) break;
    core::Document d;
    json meta = json::object();
    // An item that is not an object still yields a document, with empty metadata, and counts
    // towards k.
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        if (key == "__content") {
          if (value.is_string()) d.content = value.get<std::string>();
        } else if (key == "_additional") {
          if (!value.is_object()) continue;
          // This is the object's UUID, the form that add returns and delete_ids takes, not the id
          // the caller first gave the document.
          if (auto id = value.find("id"); id != value.end() && id->is_string()) d.id = id->get<std::string>();
          // Turns a distance into a score where higher is closer: 0.25 becomes 0.75. Without a
          // numeric distance the score is left unset.
          if (auto dist = value.find("distance"); dist != value.end() && dist->is_number())
            d.score = 1.0f - float(dist->get<double>());
        } else {
          meta[key] = value;
        }
      }
    }
    d.metadata = std::move(meta);
    out.push_back(std::move(d));
  }
  return out;
}

// Sends one request per id, in order, and stops at the first failure, so ids handled before it
// stay deleted. The ids are not passed through object_id and must be the ones add returned. An
// empty list sends nothing.
core::Result<void> WeaviateVectorStore::delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) {
  const std::string prefix = "/objects/" + encode_segment(class_) + "/";
  for (const auto& id : ids) {
    auto resp = client_.send(request(net::Method::Delete, prefix + encode_segment(id)), token);
    if (!resp) return core::fail(core::Error::other(fmt::format("weaviate delete: {}", resp.error().text)));
    // An object that is not there counts as deleted, so a call that failed partway can be repeated
    // with the same ids.
    if (resp->status == 404 || resp->success()) continue;
    return core::fail(
        core::Error::other(fmt::format("weaviate delete {}: {}", net::status_text(resp->status), resp->body)));
  }
  return {};
}

// Reads 7 from {"data": {"Aggregate": {"Doc": [{"meta": {"count": 7}}]}}}. A failed request or a
// reply of another shape gives 0, so 0 does not prove that the class is empty.
std::size_t WeaviateVectorStore::len(const rt::CancelToken& token) {
  net::Request r = request(net::Method::Post, "/graphql");
  set_json(r, json{{"query", fmt::format("{{ Aggregate {{ {} {{ meta {{ count }} }} }} }}", class_)}});
  auto resp = client_.send(std::move(r), token);
  if (!resp || !resp->success()) return 0;
  auto reply = core::json_parse(resp->body);
  if (!reply) return 0;
  const json* v = &*reply;
  // `v` moves down one level per step and points into `reply`, which has to outlive the walk. The
  // type is tested before each lookup.
  for (std::string_view step : {std::string_view("data"), std::string_view("Aggregate"), std::string_view(class_)}) {
    if (!v->is_object()) return 0;
    auto it = v->find(std::string(step));
    if (it == v->end()) return 0;
    v = &*it;
  }
  // The aggregate is a list, here read at its first element; the empty test keeps the index below
  // valid.
  if (!v->is_array() || v->empty()) return 0;
  v = &(*v)[0];
  for (const char* step : {"meta", "count"}) {
    if (!v->is_object()) return 0;
    auto it = v->find(step);
    if (it == v->end()) return 0;
    v = &*it;
  }
  // A negative or fractional count is not accepted and gives 0.
  if (!v->is_number_unsigned()) return 0;
  return std::size_t(v->get<std::uint64_t>());
}

}  // namespace corvane::vectorstores
