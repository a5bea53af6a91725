/*
 * Sends a query and documents to a hosted rerank service and turns the scored indexes it returns
 * into copies of the caller's documents. Both public rerank calls go through answer, which has
 * hits make the request and decode the reply, then maps indexes back to documents. What differs
 * between services, such as the path, member names and error labels, comes from the ServiceShape.
 * Failures come back as core::Result errors, with cancellation and rate limiting kept apart from
 * the rest.
 */
#include "rerankers/hosted.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "net/status.hpp"

namespace corvane::rerankers {

namespace {

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // len stays 0 for bytes that can't start a sequence: stray continuation bytes, 0xC0, 0xC1 and
    // those above 0xF4. min is the smallest code point that needs len bytes, which exposes
    // overlong forms: E0 80 80 decodes to 0, below 0x800.
    std::size_t len = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    // The length test comes first so that the loop below can't read past the end when input stops
    // inside a sequence.
    bool ok = len != 0 && i + len <= in.size();
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t j = 1; ok && j < len; ++j) {
      const auto d = static_cast<unsigned char>(in[i + j]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Surrogates are refused even when their bits are well formed: ED A0 80 decodes to 0xD800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skip the maximal ill-formed prefix: the lead byte and following continuation bytes that fit.
      std::size_t skip = 1;
      // For E2 82 41, skip grows to 2 and stops at 41, which is no continuation byte. The output
      // is one U+FFFD followed by "A". Since skip starts at 1, the outer loop advances even on a
      // lone bad byte.
      while (len != 0 && skip < len && i + skip < in.size() &&
             (static_cast<unsigned char>(in[i + skip]) & 0xC0) == 0x80)
        ++skip;
      i += len == 0 ? 1 : skip;
    }
  }
  return out;
}

using Hit = RerankHit;

// All or nothing: one malformed hit rejects the whole reply, with the reason left in why. Indexes
// aren't compared with the number of documents here; answer does that.
std::optional<std::vector<Hit>> decode_hits(const nlohmann::json& body, const char* member, std::string& why) {
  if (!body.is_object()) {
    why = "expected an object";
    return std::nullopt;
  }
  auto it = body.find(member);
  if (it == body.end()) {
    why = fmt::format("missing field `{}`", member);
    return std::nullopt;
  }
  if (!it->is_array()) {
    why = fmt::format("`{}` must be an array", member);
    return std::nullopt;
  }
  std::vector<Hit> hits;
  hits.reserve(it->size());
  for (const auto& h : *it) {
    if (!h.is_object()) {
      why = "a hit must be an object";
      return std::nullopt;
    }
    auto idx = h.find("index");
    auto score = h.find("relevance_score");
    // An index written as 1.0 is a float to nlohmann and is refused. The end() tests come first
    // because idx must not be dereferenced when the field is missing.
    if (idx == h.end() || !idx->is_number_unsigned()) {
      // A non-negative integer may also arrive as a signed JSON integer.
      if (idx == h.end() || !idx->is_number_integer() || idx->get<std::int64_t>() < 0) {
        why = idx == h.end() ? "missing field `index`" : "`index` must be an unsigned integer";
        return std::nullopt;
      }
    }
    if (score == h.end() || !score->is_number()) {
      why = score == h.end() ? "missing field `relevance_score`" : "`relevance_score` must be a number";
      return std::nullopt;
    }
    const std::uint64_t index =
        idx->is_number_unsigned() ? idx->get<std::uint64_t>() : std::uint64_t(idx->get<std::int64_t>());
    hits.push_back({index, static_cast<float>(score->get<double>())});
  }
  return hits;
}

}  // namespace

core::Result<std::shared_ptr<HostedReranker>> HostedReranker::create(const ServiceShape& shape, HostedConfig config) {
  net::ClientOptions options;
  // The timeout is read before config is moved into the reranker below.
  options.timeout = config.timeout;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return core::fail(core::Error::other(fmt::format("http build: {}", client.error().text)));
  return std::make_shared<HostedReranker>(shape, std::move(config), std::move(*client));
}

std::string HostedReranker::url() const {
  // Trailing slashes are dropped because the shape's path brings its own: a base ending in "//"
  // joined with "/v2/rerank" keeps a single slash.
  std::string_view base = config_.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + shape_.path;
}

std::string HostedReranker::request_body(std::string_view query, const std::vector<core::Document>& docs,
                                         std::size_t top_k) const {
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json contents = nlohmann::json::array();
  // Texts go out in the order of docs, so a hit's index is a position in docs. Reordering or
  // filtering here would attach scores to the wrong documents.
  for (const auto& d : docs) contents.push_back(d.content);
  body["documents"] = std::move(contents);
  body["model"] = config_.model;
  body["query"] = std::string(query);
  // The reply needs just indexes and scores, as answer copies the documents from its own list.
  body["return_documents"] = false;
  // Asks for no more results than there are documents: top_k 10 with 3 documents sends 3. The
  // member name varies by service, "top_n" for Cohere.
  body[shape_.count_member] = std::uint64_t(std::min(top_k, docs.size()));
  if (config_.truncation) body["truncation"] = *config_.truncation;
  return core::json_dump(body);
}

core::Result<std::vector<HostedReranker::Hit>> HostedReranker::hits(std::string_view query,
                                                                     const std::vector<core::Document>& docs,
                                                                     std::size_t top_k, const rt::CancelToken& token) {
  net::Request request = net::Request::post(url(), request_body(query, docs, top_k));
  request.header("authorization", "Bearer " + config_.api_key, true);
  request.header("accept", "application/json");
  auto resp = client_.stream(std::move(request), token);
  if (!resp) {
    if (resp.error().kind == net::HttpError::Kind::Cancelled) return core::fail(core::Error::cancelled());
    return core::fail(core::Error::other(fmt::format("{} send: {}", shape_.name, resp.error().text)));
  }
  // The body is read before the status is checked, so that an error message can quote it.
  auto body = resp->read_all(token);
  if (!resp->success()) {
    // For a failed status, cancellation wins over the status and 429 gets its own error. Otherwise
    // an unreadable body just leaves the message text empty.
    if (!body && body.error().kind == net::HttpError::Kind::Cancelled) return core::fail(core::Error::cancelled());
    if (resp->status() == 429) return core::fail(core::Error::rate_limited());
    return core::fail(core::Error::other(fmt::format("{} {}: {}", shape_.status_prefix, net::status_text(resp->status()),
                                                     body ? lossy_utf8(*body) : std::string())));
  }
  if (!body) {
    if (body.error().kind == net::HttpError::Kind::Cancelled) return core::fail(core::Error::cancelled());
    return core::fail(core::Error::other(fmt::format("{} decode: {}", shape_.name, body.error().text)));
  }
  // From here a bad body is a decode error under the service's name, for example "cohere decode:
  // missing field `results`".
  auto parsed = core::json_parse(*body);
  if (!parsed) {
    return core::fail(core::Error::other(fmt::format("{} decode: {}", shape_.name, parsed.error().to_string())));
  }
  std::string why;
  auto decoded = decode_hits(*parsed, shape_.hits_member, why);
  if (!decoded) return core::fail(core::Error::other(fmt::format("{} decode: {}", shape_.name, why)));
  return std::move(*decoded);
}

core::Result<std::vector<core::Document>> HostedReranker::answer(std::string_view query,
                                                                 std::vector<core::Document> docs,
                                                                 std::size_t top_k, bool distinct,
                                                                 const rt::CancelToken& token) {
  // With no documents the answer is empty and no request is sent.
  if (docs.empty()) return std::vector<core::Document>{};
  auto got = hits(query, docs, top_k, token);
  if (!got) return core::fail(std::move(got.error()));
  std::vector<core::Document> out;
  out.reserve(distinct ? std::min(got->size(), top_k) : got->size());
  std::vector<bool> taken(distinct ? docs.size() : 0, false);
  // Results keep the service's order. With 3 documents, top_k 2 and hits 1, 1, 7, 0, the plain
  // form returns documents 1, 1, 0, while the distinct form returns 1, 0. Index 7 is out of range
  // and is dropped without counting towards top_k.
  for (const Hit& h : *got) {
    // The plain form has no cap of its own and returns as many usable hits as the service sent.
    if (distinct && out.size() >= top_k) break;
    if (h.index >= docs.size()) continue;
    const auto at = std::size_t(h.index);
    if (distinct) {
      if (taken[at]) continue;
      taken[at] = true;
    }
    // Copied, not moved, because the plain form may meet the same index again.
    core::Document d = docs[at];
    d.score = h.score;
    out.push_back(std::move(d));
  }
  return out;
}

core::Result<std::vector<core::Document>> HostedReranker::rerank(std::string_view query,
                                                                 std::vector<core::Document> docs,
                                                                 std::size_t top_k, const rt::CancelToken& token) {
  return answer(query, std::move(docs), top_k, false, token);
}

core::Result<std::vector<core::Document>> HostedReranker::rerank_distinct(std::string_view query,
                                                                          std::vector<core::Document> docs,
                                                                          std::size_t top_k,
                                                                          const rt::CancelToken& token) {
  return answer(query, std::move(docs), top_k, true, token);
}

}  // namespace corvane::rerankers
