/*
 * Turns a question into a filtered vector search. The declared attributes feed both the user
 * message and the JSON Schema, so the model reads about the same names it is held to. Its reply is
 * reduced to a search text and an object filter, the filter is checked for operator keys, and only
 * then is the text embedded and the store searched. A failed model call, check or embedding ends
 * the retrieval at that step with its error. Each call works on local values, so calls share only
 * members fixed at construction.
 */
#include "retrieval/self_query.hpp"

#include <fmt/core.h>

#include "core/white_space.hpp"
#include "parsers/structured.hpp"

namespace corvane::retrieval {

const std::string_view kSelfQuerySystemPrompt =
    "You analyze a user's question against a set of attributes describing a corpus of documents. "
    "Output a JSON object with two keys: `query` (the rewritten search query — the topic words ONLY, "
    "with all attribute references stripped out) and `filter` (a flat object mapping attribute names "
    "to the literal values mentioned in the question, or an empty object if no attributes are "
    "referenced). Use only the attributes listed; do not invent new ones. Match values to the "
    "documented types.";

// Name, type and description are inserted as they stand: an attribute `year` of type `integer`
// described as "Release year" becomes the line "  - year (integer): Release year". With no
// attributes the heading remains with nothing under it.
std::string self_query_prompt(std::string_view document_contents, const std::vector<SelfQueryAttribute>& attributes,
                              std::string_view question) {
  std::string out = fmt::format("Document contents: {}\n\nAttributes:\n", document_contents);
  for (const auto& a : attributes) out += fmt::format("  - {} ({}): {}\n", a.name, a.type, a.description);
  out += fmt::format("\nUser question: {}", question);
  return out;
}

nlohmann::json self_query_schema(const std::vector<SelfQueryAttribute>& attributes) {
  // Starts as an explicit object because a default JSON value is null; without attributes the
  // schema must still hold `{}` under "properties".
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& a : attributes) properties[a.name] = {{"type", a.type}, {"description", a.description}};
  // Both top-level keys are required, but the members of "filter" are not, so the model can leave
  // out attributes the question does not mention. Extra keys are ruled out at both levels.
  return {
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description",
           "The semantic search query with all attribute references stripped out. If the user's question is "
           "purely an attribute lookup, this can be empty."}}},
        {"filter",
         {{"type", "object"},
          {"description", "Attribute filters extracted from the user's question. Empty object if no attributes "
                          "referenced."},
          {"additionalProperties", false},
          {"properties", std::move(properties)}}}}},
      {"required", nlohmann::json::array({"query", "filter"})},
      {"additionalProperties", false},
  };
}

// Does not fail: each part that has the wrong shape falls back on its own. For example {"query":
// 5, "filter": {"year": 2020, "lang": null}} gives an empty query and the filter {"year": 2020}.
SelfQueryExtraction read_self_query_reply(const nlohmann::json& reply) {
  SelfQueryExtraction out;
  // Set before the first return, so that the filter is an object even when the reply is not one.
  out.filter = nlohmann::json::object();
  if (!reply.is_object()) return out;
  if (auto q = reply.find("query"); q != reply.end() && q->is_string()) out.query = q->get<std::string>();
  if (auto f = reply.find("filter"); f != reply.end() && f->is_object()) {
    // A null value leaves its attribute unconstrained: kept, it would be a condition no stored
    // value meets.
    for (const auto& [key, value] : f->items())
      if (!value.is_null()) out.filter[key] = value;
  }
  return out;
}

namespace {

// The emptiness test must come first, since front() on an empty string is undefined.
bool is_operator(std::string_view key) { return !key.empty() && key.front() == '$'; }

// The first operator-like key ("$" first) anywhere inside `value`; arrays and objects are walked
// with an explicit stack so that a deep reply cannot exhaust the thread's stack.
const std::string* find_operator(const nlohmann::json& value) {
  // The stack holds pointers into `value`, and the returned key lies inside it too, so the result
  // is usable only while `value` lives. The last item pushed is examined next, so with several
  // operators the one reported need not be the first in reading order.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (is_operator(it.key())) return &it.key();
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) pending.push_back(&item);
    }
  }
  return nullptr;
}

}  // namespace

// Only keys are tested, so a string value such as "$5" passes. For {"year": {"$gt": 2000}} the
// outer key passes, the walk of its value finds `$gt`, and the error names both.
core::Result<void> check_equality_filter(const MetadataFilter& filter) {
  if (!filter.is_object()) return {};
  for (const auto& [key, value] : filter.items()) {
    if (is_operator(key))
      return core::fail(core::Error::invalid_input(
          fmt::format("self-query filter: key `{}` is an operator; a model's filter is matched by equality only", key)));
    if (const std::string* op = find_operator(value))
      return core::fail(core::Error::invalid_input(
          fmt::format("self-query filter: the value of `{}` holds the operator `{}`; a model's filter is matched by "
                      "equality only",
                      key, *op)));
  }
  return {};
}

SelfQueryRetriever::SelfQueryRetriever(std::string document_contents, std::vector<SelfQueryAttribute> attributes,
                                       std::string system_prompt, core::EmbeddingsPtr embeddings,
                                       VectorStorePtr store, core::ChatModelPtr llm)
    : document_contents_(std::move(document_contents)),
      attributes_(std::move(attributes)),
      system_prompt_(std::move(system_prompt)),
      embeddings_(std::move(embeddings)),
      store_(std::move(store)),
      llm_(std::move(llm)) {}

core::Result<SelfQueryExtraction> SelfQueryRetriever::extract_query_and_filter(std::string_view question,
                                                                               const rt::CancelToken& token) const {
  // Built anew for each call, which keeps this method const and leaves no state of one call behind
  // for another.
  parsers::StructuredChatModel structured(std::string(kSelfQuerySchemaName), self_query_schema(attributes_), llm_,
                                          true);
  std::vector<core::Message> messages{core::Message::system(system_prompt_),
                                      core::Message::user(self_query_prompt(document_contents_, attributes_, question))};
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = 512;
  auto reply = structured.invoke_structured(std::move(messages), options, token);
  if (!reply) return core::fail(std::move(reply.error()));
  return read_self_query_reply(*reply);
}

core::Result<std::vector<core::Document>> SelfQueryRetriever::retrieve(std::string_view question, std::size_t k,
                                                                       const rt::CancelToken& token) {
  auto extraction = extract_query_and_filter(question, token);
  if (!extraction) return core::fail(std::move(extraction.error()));
  // Some stores read "$"-keys as query operators (Chroma's `where`), which would let the model
  // widen the search past what an equality filter admits; refused before anything is embedded.
  if (auto checked = check_equality_filter(extraction->filter); !checked) return core::fail(std::move(checked.error()));
  // The schema allows an empty query for a pure attribute lookup, so a blank one is expected here
  // and the question is embedded in its place. Trimming only decides this; a query that is not
  // blank is embedded with its white space intact.
  const bool blank = core::trim_white_space(extraction->query).empty();
  auto vector = embeddings_->embed_query(blank ? question : std::string_view(extraction->query), token);
  if (!vector) return core::fail(std::move(vector.error()));
  // The pointer refers into `extraction`, which outlives the search. A filter whose members were
  // all null has become empty by now and searches the whole store.
  const MetadataFilter* filter = extraction->filter.empty() ? nullptr : &extraction->filter;
  return store_->similarity_search(*vector, k, filter, token);
}

}  // namespace corvane::retrieval
