/*
 * Performs one embeddings call for providers that share a reply shape. data_embed_request trims
 * the base URL, traces, posts the body and gives the JSON to parse_data_vectors, which checks the
 * items, settles their order and then converts the rows. No state is kept between calls.
 */
#include "providers/data_embeddings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "providers/embed_rows.hpp"
#include "providers/exchange.hpp"
#include "providers/openai/chat_wire.hpp"

namespace corvane::providers {

core::Result<std::vector<core::Vector>> parse_data_vectors(const nlohmann::json& reply, std::string_view service) {
  const nlohmann::json* data = openai::member(reply, "data");
  if (!data || !data->is_array()) return core::fail(core::Error::provider(fmt::format("{} embed: missing `data`", service)));
  // Checking each item first lets the last loop dereference the "embedding" pointer without a
  // test.
  for (const auto& item : *data) {
    const nlohmann::json* emb = openai::member(item, "embedding");
    if (!emb || !emb->is_array())
      return core::fail(core::Error::provider(fmt::format("{} embed: missing `embedding`", service)));
  }
  // Maps input position to item position. With items indexed 1 and 0 the order is {1, 0}, so the
  // second item's row comes out first.
  auto order = item_order(*data, fmt::format("{} embed", service));
  if (!order) return core::fail(std::move(order.error()));
  std::vector<core::Vector> out;
  out.reserve(data->size());
  for (std::size_t at : *order) out.push_back(numeric_row(*openai::member((*data)[at], "embedding")));
  return out;
}

core::Result<std::vector<core::Vector>> data_embed_request(const net::HttpClient& client, std::string_view base_url,
                                                           std::string_view api_key, const nlohmann::json& body,
                                                           std::string_view service, std::string_view model,
                                                           std::size_t n, const rt::CancelToken& token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string target = fmt::format("corvane_providers_{}", service);
  if (core::trace::enabled(core::trace::Level::Debug, target)) {
    // model and n go into this event only; the caller must already have put the model and the
    // inputs into body.
    core::trace::event(core::trace::Level::Debug, target, fmt::format("{} embed", service),
                       {{"model", model}, {"n", uint64_t(n)}});
  }
  net::Request req = json_post(fmt::format("{}/embeddings", base_url), body, api_key);
  req.header("accept", "application/json");
  // The trailing space separates the service prefix from the status text.
  auto reply = send_json(client, std::move(req), token, fmt::format("{} embed ", service));
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_data_vectors(*reply, service);
}

}  // namespace corvane::providers
