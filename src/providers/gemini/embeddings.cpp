/*
 * Gets vectors for texts through Gemini's batch endpoint. embed_query and embed_documents both go
 * through request(), the first with a list of one text, and each passes its own task type.
 * request() builds the path and body, posts them and hands the JSON to parse_embed_reply.
 */
#include "providers/gemini/embeddings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/trace.hpp"
#include "providers/exchange.hpp"
#include "providers/gemini/wire.hpp"
#include "providers/query_vector.hpp"

namespace corvane::providers::gemini {

namespace {
constexpr std::string_view kTarget = "corvane_providers_gemini";
}  // namespace

core::Result<std::shared_ptr<GeminiEmbeddings>> GeminiEmbeddings::create(GeminiEmbeddingsConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<GeminiEmbeddings>(new GeminiEmbeddings(std::move(config), std::move(*client)));
}

core::Result<std::vector<core::Vector>> GeminiEmbeddings::request(const std::vector<std::string>& texts,
                                                                  const std::optional<std::string>& task_type,
                                                                  const rt::CancelToken& token) {
  // Computed once and used in both the body entries and the URL, so the two name the same model.
  // "m" and "models/m" both give "models/m".
  std::string path = embed_model_path(config_.model);
  nlohmann::json body = embed_request_body(path, texts, task_type, config_.output_dimensionality);
  if (core::trace::enabled(core::trace::Level::Debug, kTarget))
    core::trace::event(core::trace::Level::Debug, kTarget, "gemini embed batch",
                       {{"model", config_.model}, {"n", texts.size()}});
  // The key goes into the query, so the request is built by hand: json_post would add a bearer
  // header.
  std::string url =
      fmt::format("{}/v1beta/{}:batchEmbedContents?key={}", trim_base_url(config_.base_url), path, config_.api_key);
  net::Request req = net::Request::post(std::move(url), core::json_dump(body));
  req.header("accept", "application/json");
  // The prefix ends in a space because the status text follows it directly.
  auto reply = send_json(client_, std::move(req), token, "gemini embed ");
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_embed_reply(*reply);
}

core::Result<core::Vector> GeminiEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  return only_vector(request({std::string(text)}, config_.task_type_query, token));
}

core::Result<std::vector<core::Vector>> GeminiEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                          const rt::CancelToken& token) {
  // Returns before request(), so no batch without entries is sent.
  if (texts.empty()) return std::vector<core::Vector>{};
  // The reply is read by position, so the n-th vector belongs to the n-th text.
  return expect_vectors(
      request(std::vector<std::string>(texts.begin(), texts.end()), config_.task_type_document, token),
      texts.size());
}

}  // namespace corvane::providers::gemini
