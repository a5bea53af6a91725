/*
 * Embeds texts through a Voyage "/embeddings" endpoint. The two public calls differ in the input
 * type they pass to request() and in the row count they accept: exactly one for a query, one per
 * text for documents. request() only puts the body and the settings together; data_embed_request
 * does the exchange and gives back the rows or an error.
 */
#include "providers/voyage/embeddings.hpp"

#include <nlohmann/json.hpp>

#include "providers/data_embeddings.hpp"
#include "providers/exchange.hpp"
#include "providers/query_vector.hpp"

namespace corvane::providers::voyage {

nlohmann::json voyage_embed_body(std::string_view model, const std::vector<std::string>& texts,
                                 const std::optional<std::string>& input_type) {
  // Each inner pair starts with a string, so nlohmann reads the braces as an object and not as an
  // array.
  nlohmann::json body = {{"model", std::string(model)}, {"input", texts}};
  if (input_type) body["input_type"] = *input_type;
  return body;
}

core::Result<std::shared_ptr<VoyageEmbeddings>> VoyageEmbeddings::create(VoyageEmbeddingsConfig config) {
  // A client that cannot be built is reported here, before any object exists.
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  return std::shared_ptr<VoyageEmbeddings>(new VoyageEmbeddings(std::move(config), std::move(*client)));
}

core::Result<std::vector<core::Vector>> VoyageEmbeddings::request(std::vector<std::string> texts,
                                                                const std::optional<std::string>& input_type,
                                                                const rt::CancelToken& token) const {
  const std::size_t n = texts.size();
  return data_embed_request(client_, config_.base_url, config_.api_key,
                            voyage_embed_body(config_.model, texts, input_type), "voyage",
                            config_.model, n, token);
}

core::Result<core::Vector> VoyageEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  return only_vector(request({std::string(text)}, config_.input_type_query, token));
}

core::Result<std::vector<core::Vector>> VoyageEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                        const rt::CancelToken& token) {
  if (texts.empty()) return std::vector<core::Vector>{};
  // Four texts must bring back four vectors; three or five are an error.
  return expect_vectors(
      request(std::vector<std::string>(texts.begin(), texts.end()), config_.input_type_document, token),
      texts.size());
}

}  // namespace corvane::providers::voyage
