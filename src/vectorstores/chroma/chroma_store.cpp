/*
 * Stores, searches, deletes and counts documents in a Chroma collection by sending JSON over HTTP.
 * An operation first gets the collection's id from collection_id, which asks the server until an
 * id is cached, then sends its own request to a path under collection_url. Failures of transport,
 * status and decoding come back as error results with a prefix naming the step, except in len,
 * which turns them into 0. The cached id is the only state that changes after construction, and
 * the mutex guards it alone.
 */
#include "vectorstores/chroma/chroma_store.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "net/status.hpp"
#include "vectorstores/remote_http.hpp"

namespace corvane::vectorstores {

using json = nlohmann::json;

// Nothing is sent here, so a wrong address or an unreachable server shows up only in the first
// operation that needs the collection. The one failure reported is a client that cannot be built.
core::Result<std::shared_ptr<ChromaVectorStore>> ChromaVectorStore::create(std::string url, std::string collection,
                                                                           std::string tenant, std::string database,
                                                                           std::chrono::nanoseconds timeout) {
  auto client = build_client(timeout);
  if (!client) return core::fail(std::move(client.error()));
  // The constructor is private, which rules out std::make_shared; the pointer is made with new
  // inside this member instead.
  return std::shared_ptr<ChromaVectorStore>(new ChromaVectorStore(trim_base(url), std::move(collection),
                                                                  std::move(tenant), std::move(database),
                                                                  std::move(*client)));
}

std::string ChromaVectorStore::collection_url(std::string_view id) const {
  return base_ + "/api/v1/collections/" + encode_segment(id);
}

namespace {

std::string status_error(std::string_view what, const net::Response& r) {
  return fmt::format("{} {}: {}", what, net::status_text(r.status), r.body);
}

}  // namespace

// The lock is taken twice, once to read the cache and once to fill it, and is free during the
// request, so a slow server does not block callers that only need the cached id. Every failure
// returns before the second lock, leaving the cache empty and the next call to ask again.
core::Result<std::string> ChromaVectorStore::collection_id(const rt::CancelToken& token) {
  {
    std::lock_guard lock(mutex_);
    if (cached_id_) return *cached_id_;
  }
  // Kept const and passed without a move, because the same request may have to be sent a second
  // time.
  const net::Request r = json_request(net::Method::Post,
                                      fmt::format("{}/api/v1/collections?tenant={}&database={}", base_,
                                                  encode_segment(tenant_), encode_segment(database_)),
                                      json{{"get_or_create", true}, {"name", collection_}});
  auto resp = client_.send(r, token);
  // The server answers 409 to a get_or_create that lost a race with another one creating the same
  // collection; by then the collection exists, so asking once more finds it.
  if (resp && resp->status == 409) resp = client_.send(r, token);
  // There is one retry at most: a second 409 is reported as a status error below. A transport
  // failure on the first attempt is not retried.
  if (!resp) return core::fail(core::Error::other(fmt::format("chroma create_collection: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(status_error("chroma create_collection", *resp)));
  auto reply = core::json_parse(resp->body);
  if (!reply) return core::fail(core::Error::other(fmt::format("decode: {}", reply.error().to_string())));
  if (!reply->is_object()) return core::fail(core::Error::other("chroma: collection response missing `id`"));
  auto id = reply->find("id");
  if (id == reply->end() || !id->is_string())
    return core::fail(core::Error::other("chroma: collection response missing `id`"));
  std::string text = id->get<std::string>();
  std::lock_guard lock(mutex_);
  cached_id_ = text;
  return text;
}

// Document i belongs to embedding i, hence the size check before anything else. The whole batch
// goes out in one request and the returned ids follow the input order. An empty batch returns
// before collection_id, so it does not create the collection.
core::Result<std::vector<std::string>> ChromaVectorStore::add(std::vector<core::Document> documents,
                                                              std::vector<core::Vector> embeddings,
                                                              const rt::CancelToken& token) {
  if (documents.size() != embeddings.size())
    return core::fail(core::Error::other(fmt::format("chroma add: docs.len()={} != embeddings.len()={}",
                                                     documents.size(), embeddings.size())));
  if (documents.empty()) return std::vector<std::string>{};
  auto cid = collection_id(token);
  if (!cid) return core::fail(std::move(cid.error()));
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  json contents = json::array(), embs = json::array(), id_list = json::array(), metas = json::array();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    core::Document& d = documents[i];
    // A caller's id is used as it is, with no check for duplicates in the batch; only a document
    // without one gets a fresh UUID.
    std::string id = d.id ? *d.id : core::uuid_v4_text();
    json meta = json::object();
    // Metadata that is not an object is dropped and handled as if it were empty.
    if (d.metadata->is_object())
      for (auto& [k, v] : d.metadata.mut().items()) {
        // Nulls, arrays and objects are stored as their JSON text, while strings, numbers and
        // booleans keep their type. The search does not reverse this: an array [1] added here
        // comes back as a string.
        if (v.is_null() || v.is_array() || v.is_object()) meta[k] = core::json_dump(v);
        else meta[k] = std::move(v);
      }
    // Each entry sent thus has at least one key. Nothing strips the placeholder later, so a search
    // returns it as ordinary metadata.
    if (meta.empty()) meta["source"] = "corvane";
    contents.push_back(std::move(d.content));
    embs.push_back(vector_json(embeddings[i]));
    // Copied here because the last step of the loop moves id into the returned list.
    id_list.push_back(id);
    metas.push_back(std::move(meta));
    ids.push_back(std::move(id));
  }
  json body = {{"documents", std::move(contents)}, {"embeddings", std::move(embs)}, {"ids", std::move(id_list)},
               {"metadatas", std::move(metas)}};
  auto resp = client_.send(json_request(net::Method::Post, collection_url(*cid) + "/add", body), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("chroma add: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(status_error("chroma add", *resp)));
  return ids;
}

namespace {

// The first inner array of an optional member: absent, null or empty gives nullptr. A member of
// another shape fails the reply.
core::Result<const json*> first_row(const json& reply, const char* name, bool required) {
  // For {"ids": [["a","b"]]} the result points at ["a","b"]. It points into reply, which must
  // outlive it. The required flag rejects only an absent or null member; an empty outer array
  // still gives nullptr.
  auto it = reply.find(name);
  if (it == reply.end() || it->is_null()) {
    if (required) return core::fail(core::Error::other(fmt::format("missing field `{}`", name)));
    return static_cast<const json*>(nullptr);
  }
  if (!it->is_array()) return core::fail(core::Error::other(fmt::format("`{}` is not an array", name)));
  for (const auto& row : *it)
    if (!row.is_array()) return core::fail(core::Error::other(fmt::format("`{}` holds a non-array", name)));
  if (it->empty()) return static_cast<const json*>(nullptr);
  return &(*it)[0];
}

}  // namespace

// One query vector is sent, so only the first row of each reply member matters. The rows are
// parallel, with ids deciding how many documents there are, and the server's order is kept.
core::Result<std::vector<core::Document>> ChromaVectorStore::similarity_search(std::span<const float> query_embedding,
                                                                               std::size_t k,
                                                                               const retrieval::MetadataFilter* filter,
                                                                               const rt::CancelToken& token) {
  auto cid = collection_id(token);
  if (!cid) return core::fail(std::move(cid.error()));
  json body = {{"include", json::array({"documents", "metadatas", "distances"})},
               {"n_results", std::uint64_t(k)},
               {"query_embeddings", json::array({vector_json(query_embedding)})}};
  // A null, non-object or empty filter adds no `where`, leaving the search unrestricted.
  if (filter && filter->is_object() && !filter->empty()) {
    // The server takes one key per `where` object; several keys go under "$and" (keys ascending).
    if (filter->size() == 1) {
      body["where"] = *filter;
    } else {
      // For example, {"a": 1, "b": 2} becomes {"$and": [{"a": 1}, {"b": 2}]}.
      json all = json::array();
      for (const auto& [key, value] : filter->items()) all.push_back(json{{key, value}});
      body["where"] = json{{"$and", std::move(all)}};
    }
  }
  auto resp = client_.send(json_request(net::Method::Post, collection_url(*cid) + "/query", body), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("chroma query: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(status_error("chroma query", *resp)));
  auto decode_error = [](std::string_view what) {
    return core::fail(core::Error::other(fmt::format("chroma query decode: {}", what)));
  };
  auto reply = core::json_parse(resp->body);
  if (!reply) return decode_error(reply.error().to_string());
  if (!reply->is_object()) return decode_error("expected an object");
  auto ids = first_row(*reply, "ids", true);
  auto docs = first_row(*reply, "documents", false);
  auto metas = first_row(*reply, "metadatas", false);
  auto dists = first_row(*reply, "distances", false);
  // Must come before any row is used: a failed Result holds no pointer. When several members are
  // malformed, the first in this order is reported.
  for (auto* r : {&ids, &docs, &metas, &dists})
    if (!*r) return decode_error(r->error().text());
  std::vector<core::Document> out;
  // An empty outer `ids` array means no matches, not an error.
  if (!*ids) return out;
  const json& id_row = **ids;
  // The server may send more than it was asked for; k is the caller's bound.
  const std::size_t count = std::min(id_row.size(), k);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!id_row[i].is_string()) return decode_error("an id is not a string");
    core::Document d;
    d.id = id_row[i].get<std::string>();
    // A missing, short or null documents row entry leaves the content at its default, and metadata
    // likewise falls back to an empty object. A value of the wrong type fails the whole search
    // rather than skipping one hit.
    if (*docs && i < (*docs)->size()) {
      const json& c = (**docs)[i];
      if (c.is_string()) d.content = c.get<std::string>();
      else if (!c.is_null()) return decode_error("a document is not a string");
    }
    json meta = json::object();
    if (*metas && i < (*metas)->size()) {
      const json& m = (**metas)[i];
      if (m.is_object()) meta = m;
      else if (!m.is_null()) return decode_error("a metadata entry is not an object");
    }
    d.metadata = std::move(meta);
    // Stricter than the two above: a missing distance leaves the score unset, but a null one is an
    // error.
    if (*dists && i < (*dists)->size()) {
      const json& s = (**dists)[i];
      if (!s.is_number()) return decode_error("a distance is not a number");
      d.score = float(s.get<double>());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// An empty list returns before any request. Otherwise the id lookup comes first, and it creates
// the collection if it does not exist yet.
core::Result<void> ChromaVectorStore::delete_ids(std::span<const std::string> ids, const rt::CancelToken& token) {
  if (ids.empty()) return {};
  auto cid = collection_id(token);
  if (!cid) return core::fail(std::move(cid.error()));
  json list = json::array();
  for (const auto& id : ids) list.push_back(id);
  auto resp = client_.send(json_request(net::Method::Post, collection_url(*cid) + "/delete", json{{"ids", list}}), token);
  if (!resp) return core::fail(core::Error::other(fmt::format("chroma delete: {}", resp.error().text)));
  if (!resp->success()) return core::fail(core::Error::other(status_error("chroma delete", *resp)));
  return {};
}

// A result of 0 can mean an empty collection or any failure, since this signature has no room for
// an error. The first call may also create the collection through collection_id.
std::size_t ChromaVectorStore::len(const rt::CancelToken& token) {
  auto cid = collection_id(token);
  if (!cid) return 0;
  net::Request r;
  r.method = net::Method::Get;
  r.url = collection_url(*cid) + "/count";
  auto resp = client_.send(std::move(r), token);
  if (!resp || !resp->success()) return 0;
  auto reply = core::json_parse(resp->body);
  // The body is expected to be a bare count such as 12; a negative number, a fraction or an object
  // gives 0.
  if (!reply || !reply->is_number_unsigned()) return 0;
  return std::size_t(reply->get<std::uint64_t>());
}

}  // namespace corvane::vectorstores
