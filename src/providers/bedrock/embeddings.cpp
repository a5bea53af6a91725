/*
 * Turns texts into vectors through Bedrock in one of two request formats, chosen by the
 * configuration. Cohere takes a whole batch in one request, while Titan takes a single text, so a
 * batch becomes a set of gated tasks whose results are collected as they finish and put back in
 * input order. Both formats share one signing and sending path, and a batch yields either all of
 * its vectors or one error.
 */
#include "providers/bedrock/embeddings.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/wait_error.hpp"
#include "providers/embed_rows.hpp"
#include "providers/exchange.hpp"
#include "providers/openai/chat_wire.hpp"
#include "providers/query_vector.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace corvane::providers::bedrock {

using nlohmann::json;

// Compares the start of the id with ASCII case folded, so "Cohere.x" selects Cohere. Anything
// else, an id shorter than the prefix included, counts as Titan.
BedrockEmbedFormat detect_embed_format(std::string_view model_id) noexcept {
  constexpr std::string_view prefix = "cohere.";
  if (model_id.size() < prefix.size()) return BedrockEmbedFormat::Titan;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = model_id[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return BedrockEmbedFormat::Titan;
  }
  return BedrockEmbedFormat::Cohere;
}

json titan_embed_body(std::string_view text, std::uint64_t dimensions, bool normalize) {
  return {{"inputText", std::string(text)}, {"dimensions", dimensions}, {"normalize", normalize}};
}

core::Result<core::Vector> parse_titan_reply(const json& reply) {
  const json* emb = openai::member(reply, "embedding");
  if (!emb || !emb->is_array()) return core::fail(core::Error::provider("titan embed: missing `embedding`"));
  return numeric_row(*emb);
}

json cohere_bedrock_embed_body(const std::vector<std::string>& texts, std::string_view input_type) {
  return {{"texts", texts}, {"input_type", std::string(input_type)}, {"embedding_types", json::array({"float"})}};
}

core::Result<std::vector<core::Vector>> parse_cohere_bedrock_reply(const json& reply) {
  const json* rows = openai::member(reply, "embeddings");
  // Two reply shapes are accepted: an object keyed by embedding type, from which "float" is taken,
  // or the bare array of rows.
  if (rows && rows->is_object()) rows = openai::member(*rows, "float");
  if (!rows || !rows->is_array()) return core::fail(core::Error::provider("cohere bedrock embed: missing `embeddings`"));
  std::vector<core::Vector> out;
  out.reserve(rows->size());
  for (const json& row : *rows) {
    // One malformed row fails the whole reply, since skipping it would shift later vectors against
    // their texts.
    if (!row.is_array()) return core::fail(core::Error::provider("cohere bedrock embed: row not array"));
    out.push_back(numeric_row(row));
  }
  return out;
}

// The requester reads `config_` because the parameter has already been moved from, which relies on
// `config_` being declared before it in the class.
BedrockEmbeddings::BedrockEmbeddings(BedrockEmbeddingsConfig config, net::HttpClient client)
    : config_(std::move(config)),
      requester_(net::SigV4Signer{config_.access_key_id, config_.secret_access_key, config_.session_token},
                 config_.region, config_.model_id, config_.endpoint_override),
      client_(std::move(client)) {}

core::Result<std::shared_ptr<BedrockEmbeddings>> BedrockEmbeddings::create(BedrockEmbeddingsConfig config) {
  auto client = build_client(config.timeout);
  if (!client) return core::fail(std::move(client.error()));
  // Shared ownership is required: embed_documents calls shared_from_this.
  return std::shared_ptr<BedrockEmbeddings>(new BedrockEmbeddings(std::move(config), std::move(*client)));
}

core::Result<json> BedrockEmbeddings::request(const json& body, const rt::CancelToken& token) const {
  std::string payload;
  payload.reserve(128);
  core::json_dump_to(payload, body);
  auto prepared = requester_.prepare("invoke", std::move(payload));
  if (!prepared) return core::fail(std::move(prepared.error()));
  return send_json(client_, std::move(prepared->request), token, "bedrock embed ");
}

core::Result<core::Vector> BedrockEmbeddings::titan_embed(std::string_view text, const rt::CancelToken& token) const {
  auto reply = request(titan_embed_body(text, config_.dimensions, config_.normalize), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_titan_reply(*reply);
}

core::Result<std::vector<core::Vector>> BedrockEmbeddings::cohere_embed(std::vector<std::string> texts,
                                                                       std::string_view input_type,
                                                                       const rt::CancelToken& token) const {
  auto reply = request(cohere_bedrock_embed_body(texts, input_type), token);
  if (!reply) return core::fail(std::move(reply.error()));
  return parse_cohere_bedrock_reply(*reply);
}

core::Result<core::Vector> BedrockEmbeddings::embed_query(std::string_view text, const rt::CancelToken& token) {
  if (config_.format == BedrockEmbedFormat::Titan) return titan_embed(text, token);
  // The Cohere format takes a list, so one query is sent as a list of one, marked with the input
  // type for queries.
  return only_vector(cohere_embed({std::string(text)}, config_.cohere_input_type_query, token));
}

core::Result<std::vector<core::Vector>> BedrockEmbeddings::embed_documents(std::span<const std::string> texts,
                                                                           const rt::CancelToken& token) {
  // This return also keeps the clamp below valid, as an upper bound of 0 would lie under its lower
  // bound of 1.
  if (texts.empty()) return std::vector<core::Vector>{};
  if (config_.format == BedrockEmbedFormat::Cohere)
    return expect_vectors(
        cohere_embed(std::vector<std::string>(texts.begin(), texts.end()), config_.cohere_input_type_document, token),
        texts.size());

  // Titan takes one text per request: at most max_concurrency in flight, started in input order
  // (the semaphore is FIFO), every request carried to its end, vectors put back in input order.
  const std::size_t permits = std::clamp<std::uint64_t>(config_.max_concurrency, 1, texts.size());
  // With 3 texts, a max_concurrency of 8 gives 3 permits and one of 0 gives 1, so the gate can
  // always let a task through.
  const rt::Semaphore gate(permits);
  rt::TaskSet<core::Result<core::Vector>> set(token);
  // Tasks own a reference: an abandoned call must not leave them with a freed embedder.
  auto self = shared_from_this();
  for (const std::string& text : texts) {
    // `text` is copied into the task because the caller's strings may be gone before an abandoned
    // task ends.
    set.spawn_gated(gate, [self, text](const rt::CancelToken& t) { return self->titan_embed(text, t); });
  }
  // Tasks finish in any order, so each result goes to the slot of its task's index; an empty slot
  // means that no result came.
  std::vector<std::optional<core::Result<core::Vector>>> slots(texts.size());
  while (true) {
    auto done = set.join_next(token);
    if (!done) {
      // `closed` is the normal way out, with no task left to join. Any other status means that the
      // wait itself was stopped, so the remaining tasks are cancelled.
      if (done.error() == rt::Status::closed) break;
      set.cancel_all();
      return core::fail(done.error() == rt::Status::deadline ? core::Error::timeout()
                                                             : core::cancelled_unless_refused(done.error(), "embed wait"));
    }
    if (done->result) {
      slots[done->index].emplace(std::move(*done->result));
    } else {
      // Here the task itself failed, not its request; the error takes the slot like any other
      // result.
      slots[done->index].emplace(core::fail(core::Error::other(fmt::format("titan embed join: {}", done->result.error().text))));
    }
  }
  std::vector<core::Vector> out;
  out.reserve(texts.size());
  // All tasks have been joined by now, so the error returned is the first in input order, not in
  // time: if texts 1 and 3 fail, the caller gets the error of text 1.
  for (auto& slot : slots) {
    if (!slot) return core::fail(core::Error::other("titan embed task lost"));
    if (!*slot) return core::fail(std::move(slot->error()));
    out.push_back(std::move(**slot));
  }
  return out;
}

}  // namespace corvane::providers::bedrock
