/*
 * Keeps documents as points of a Qdrant collection and finds them again by vector, with one HTTP
 * request per operation. Each operation builds a JSON body, takes address and key from request(),
 * attaches the body with set_json and sends it through the shared client. The content travels
 * inside the payload under "__content", which add writes and similarity_search takes out again.
 * The members are fixed at construction, so calls share no changing state. The collection has to
 * exist before points are written; ensure_collection creates it, while create sends no request of
 * its own. Failures become Other errors, except in len, which answers 0.
 */
#include "vectorstores/qdrant/qdrant_store.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "core/uuid.hpp"
#include "vectorstores/remote_http.hpp"

namespace corvane::vectorstores {

using json = nlohmann::json;

// Only the HTTP client can fail here; neither the address nor the collection name is checked. The
// constructor is private, which rules out std::make_shared, hence the plain `new`.
core::Result<std::shared_ptr<QdrantVectorStore>> QdrantVectorStore::create(std::string url, std::string collection,
                                                                           std::optional<std::string> api_key,
                                                                           std::optional<std::string> vector_name,
                                                                           std::chrono::nanoseconds timeout) {
  auto client = build_client(timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<QdrantVectorStore>(new QdrantVectorStore(
      trim_base(url), std::move(collection), std::move(api_key), std::move(vector_name), std::move(*client)));
}

// `path` is appended as it stands, so it must start with "/" and be encoded already; it may carry
// a query such as "?wait=true".
net::Request QdrantVectorStore::request(net::Method method, std::string_view path) const {
  net::Request r;
  r.method = method;
  r.url = base_ + std::string(path);
  if (api_key_) r.header("api-key", *api_key_, true);
  return r;
}

// Encoding keeps the name within one segment: "a/b" gives "/collections/a%2Fb".
std::string QdrantVectorStore::collection_path() const { return "/collections/" + encode_segment(collection_); }

namespace {

// The body is written out at once, so later changes to the JSON value do not reach the request.
void set_json(net::Request& r, const json& body) {
  r.body = core::json_dump(body);
  r.header("Content-Type", "application/json");
}

// The reply body for an error text; empty when it could not be read.
std::string body_text(const net::Response& r) { return r.body; }

}  // namespace

core::Result<void> QdrantVectorStore::ensure_collection(std::uint64_t dim, const std::string& distance,
                                                        const rt::CancelToken& token) {
  json params = {{"distance", distance}, {"size", dim}};
  json body;
  // With the name "text" the body is {"vectors": {"text": {"distance": ..., "size": ...}}};
  // without a name, distance and size sit directly under "vectors". Points and searches must use
  // the same choice, which is why all three read vector_name_.
  if (vector_name_) body["vectors"] = json{{*vector_name_, std::move(params)}};
  else body["vectors"] = std::move(params);
  net::Request r = request(net::Method::Put, collection_path());
  set_json(r, body);
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("qdrant PUT collection: {}", resp.error().text)));
  // For 409 the existing collection is kept, and its size and distance are not compared with the
  // ones asked for here.
  if (resp->status == 409 || resp->success()) {
    if (core::trace::enabled(core::trace::Level::Debug, kTraceTarget))
      core::trace::event(core::trace::Level::Debug, kTraceTarget, "qdrant collection ready",
                         {{"collection", collection_}});
    return {};
  }
  return core::fail(core::Error::other(fmt::format("qdrant collection create failed: {}", body_text(*resp))));
}

core::Result<std::vector<std::string>> QdrantVectorStore::add(std::vector<core::Document> documents,
                                                              std::vector<core::Vector> embeddings,
                                                              const rt::CancelToken& token) {
  // The loop below indexes both lists with one counter, so their lengths must agree.
  if (documents.size() != embeddings.size())
    return core::fail(core::Error::invalid_input(
        fmt::format("len mismatch: docs={} embs={}", documents.size(), embeddings.size())));
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  json points = json::array();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    core::Document& d = documents[i];
    // An id such as "doc-1" is no UUID and is replaced by a random one, so adding that document
    // twice makes two points. An id that is a UUID is kept, and adding it again overwrites its
    // point.
    std::optional<core::Uuid> given = d.id ? core::parse_uuid(*d.id) : std::nullopt;
    // The id is written out anew from the parsed value, so its spelling may differ from the
    // caller's. Callers should keep the ids that add returns.
    std::string id = core::uuid_text(given ? *given : core::uuid_v4());
    json payload = json::object();
    payload["__content"] = std::move(d.content);
    if (d.metadata->is_object())
      for (auto& [k, v] : d.metadata.mut().items()) payload[k] = std::move(v);
    // The store does not know the width of the collection, so vectors are not measured here; a
    // wrong size is left for the server to refuse.
    json vec = vector_json(embeddings[i]);
    json point = {{"id", id}, {"payload", std::move(payload)}};
    if (vector_name_) point["vector"] = json{{*vector_name_, std::move(vec)}};
    else point["vector"] = std::move(vec);
    points.push_back(std::move(point));
    // The point took its own copy of the id above, so this one can be moved.
    ids.push_back(std::move(id));
  }
  // With wait=true the server answers once the points are applied, so a search made after this
  // call can find them.
  net::Request r = request(net::Method::Put, collection_path() + "/points?wait=true");
  set_json(r, json{{"points", std::move(points)}});
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("qdrant upsert: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(fmt::format("qdrant upsert failed: {}", body_text(*resp))));
  // A success status alone is not enough: the reply must also be a JSON object. Its "status" may
  // be absent, null or a string, and the string itself is not examined.
  auto reply = core::json_parse(resp->body);
  if (!reply) return core::fail(core::Error::other(fmt::format("qdrant upsert decode: {}", reply.error().to_string())));
  if (!reply->is_object())
    return core::fail(core::Error::other("qdrant upsert decode: expected an object"));
  if (auto it = reply->find("status"); it != reply->end() && !it->is_string() && !it->is_null())
    return core::fail(core::Error::other("qdrant upsert decode: `status` is not a string"));
  return ids;
}

core::Result<std::vector<core::Document>> QdrantVectorStore::similarity_search(std::span<const float> query_embedding,
                                                                               std::size_t k,
                                                                               const retrieval::MetadataFilter* filter,
                                                                               const rt::CancelToken& token) {
  // Without the payload a hit would carry neither content nor metadata, as both are stored there.
  json body = {{"limit", std::uint64_t(k)}, {"with_payload", true}};
  json vec = vector_json(query_embedding);
  // The search endpoint takes a named vector as {"name", "vector"}; it refuses "using".
  if (vector_name_) body["vector"] = json{{"name", *vector_name_}, {"vector", std::move(vec)}};
  else body["vector"] = std::move(vec);
  // The filter {"lang": "en"} becomes {"must": [{"key": "lang", "match": {"value": "en"}}]}, and
  // several entries must all match. A filter that is empty or not an object gives an empty "must",
  // which adds no condition.
  if (filter) {
    json must = json::array();
    if (filter->is_object())
      for (const auto& [key, value] : filter->items()) must.push_back({{"key", key}, {"match", {{"value", value}}}});
    body["filter"] = json{{"must", std::move(must)}};
  }
  net::Request r = request(net::Method::Post, collection_path() + "/points/search");
  set_json(r, body);
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("qdrant search: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(fmt::format("qdrant search: {}", body_text(*resp))));
  auto reply = core::json_parse(resp->body);
  if (!reply) return core::fail(core::Error::other(fmt::format("qdrant search decode: {}", reply.error().to_string())));
  // Gives the errors about the shape of the reply one common prefix; each use returns at once, so
  // one malformed hit fails the whole search.
  auto bad = [](std::string_view what) {
    return core::fail(core::Error::other(fmt::format("qdrant search decode: {}", what)));
  };
  if (!reply->is_object()) return bad("expected an object");
  auto result = reply->find("result");
  if (result == reply->end() || !result->is_array()) return bad("missing field `result`");
  // The server may send more than it was asked for; k is the caller's bound.
  const std::size_t count = std::min(result->size(), k);
  std::vector<core::Document> out;
  out.reserve(count);
  for (auto& hit : *result) {
    // Tested before the hit is looked at, so with k = 0 no hit is read, and malformed hits beyond
    // the bound do no harm.
    if (out.size() == count) break;
    if (!hit.is_object()) return bad("a hit is not an object");
    auto id = hit.find("id");
    auto score = hit.find("score");
    if (id == hit.end()) return bad("missing field `id`");
    if (score == hit.end() || !score->is_number()) return bad("missing or invalid field `score`");
    core::Document d;
    // A string id is the id itself; an integer id is its decimal digits.
    d.id = id->is_string() ? id->get<std::string>() : core::json_dump(*id);
    // The server's score is passed on unchanged; what counts as a good one depends on the distance
    // chosen for the collection.
    d.score = float(score->get<double>());
    json meta = json::object();
    // A hit without a payload object is still returned, with empty metadata and no content set.
    if (auto p = hit.find("payload"); p != hit.end() && p->is_object()) {
      for (auto& [key, value] : p->items()) {
        // Reverses what add did: this key becomes the content and never shows up in the metadata.
        // If its value is not a string, the content keeps its default.
        if (key == "__content") {
          if (value.is_string()) d.content = value.get<std::string>();
          continue;
        }
        meta[key] = std::move(value);
      }
    }
    d.metadata = std::move(meta);
    out.push_back(std::move(d));
  }
  return out;
}

core::Result<void> QdrantVectorStore::delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) {
  json points = json::array();
  // Ids are sent as given, without the UUID step of add, so they have to be the ids that add
  // returned. An empty list still sends a request.
  for (const auto& id : ids) points.push_back(id);
  net::Request r = request(net::Method::Post, collection_path() + "/points/delete?wait=true");
  set_json(r, json{{"points", std::move(points)}});
  auto resp = client_.send(std::move(r), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("qdrant delete: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(fmt::format("qdrant delete: {}", body_text(*resp))));
  return {};
}

std::size_t QdrantVectorStore::len(const rt::CancelToken& token) {
  net::Request r = request(net::Method::Post, collection_path() + "/points/count");
  // Asks for a true count and not an estimate.
  set_json(r, json{{"exact", true}});
  auto resp = client_.send(std::move(r), token);
  if (!resp || !resp->success()) return 0;
  auto reply = core::json_parse(resp->body);
  if (!reply || !reply->is_object()) return 0;
  // Stays null unless the reply has the form {"result": {"count": 7}}, so one test below covers
  // each missing level.
  const json* n = nullptr;
  if (auto res = reply->find("result"); res != reply->end() && res->is_object())
    if (auto c = res->find("count"); c != res->end()) n = &*c;
  // A negative or fractional count is treated like a missing one and gives 0.
  if (!n || !n->is_number_unsigned()) return 0;
  return std::size_t(n->get<std::uint64_t>());
}

}  // namespace corvane::vectorstores
