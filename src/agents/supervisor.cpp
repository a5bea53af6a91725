/*
 * Builds a supervisor agent whose tools hand work to named agents. `SupervisorAgent::create` makes
 * two typed tools and gives them to a ReAct agent. When the model calls one, its JSON arguments
 * are decoded into a list of strings and passed to the tool's handler. The hand-off handler goes
 * through `supervisor_route`, which looks the worker up, runs it and takes its last assistant text
 * as the reply. Decoding errors and worker errors return as tool results, not as exceptions.
 */
#include "agents/supervisor.hpp"

#include <functional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace corvane::agents {

using json = nlohmann::json;

namespace {

// Names a JSON type for the decoder's messages. Signed and unsigned numbers share one word; the
// default covers the library's remaining types, such as binary.
std::string_view json_kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// Reads the text fields of an argument record from an object (by name, other keys ignored) or an
// array (in field order); the error is the decoder's message.
std::expected<std::vector<std::string>, std::string> decode_fields(const json& args, std::string_view record,
                                                                   const std::vector<std::string_view>& fields) {
    std::vector<std::string> out;
    // The sense is inverted: a set optional carries an error, nullopt means the value was stored.
    auto take = [&](const json& v) -> std::optional<std::string> {
        if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", json_kind(v));
        out.push_back(v.get<std::string>());
        return std::nullopt;
    };
    if (args.is_object()) {
        // Walks the wanted fields, not the object's keys, so the output follows the record's order
        // however the object is laid out. The first missing or non-string field stops the
        // decoding.
        for (std::string_view f : fields) {
            auto it = args.find(f);
            if (it == args.end()) return std::unexpected(fmt::format("missing field `{}`", f));
            if (auto e = take(*it)) return std::unexpected(*e);
        }
        return out;
    }
    if (args.is_array()) {
        // The length must match exactly: `["a"]` for HandoffArgs gives "invalid length 1, expected
        // struct HandoffArgs with 2 elements". On success the output has one string per field in
        // both forms, which lets the handlers index it without checking.
        if (args.size() != fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", args.size(),
                                               record, fields.size(), fields.size() == 1 ? "" : "s"));
        for (const json& v : args)
            if (auto e = take(v)) return std::unexpected(*e);
        return out;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json_kind(args), record));
}

// A tool of a name, a description, a parameter schema and a function over its decoded fields.
class TypedTool final : public core::Tool {
public:
    using Handler = std::function<core::Result<json>(std::vector<std::string>, const rt::CancelToken&)>;
    // `fields` are views and are stored as such, so their text must outlive the tool; the callers
    // here pass string literals. Their order fixes the positions the handler reads.
    TypedTool(std::string name, std::string description, json parameters, std::string record,
              std::vector<std::string_view> fields, Handler handler)
        : name_(std::move(name)),
          description_(std::move(description)),
          parameters_(std::move(parameters)),
          record_(std::move(record)),
          fields_(std::move(fields)),
          handler_(std::move(handler)) {}

    std::string name() const override { return name_; }
    core::ToolSchema schema() const override { return {name_, description_, parameters_}; }
    // The handler runs only when decoding succeeded, so it can rely on the number and order of its
    // strings.
    core::Result<json> call(json arguments, const rt::CancelToken& token) override {
        auto fields = decode_fields(arguments, record_, fields_);
        if (!fields) return core::fail(core::Error::invalid_input(fmt::format("tool `{}` args: {}", name_, fields.error())));
        return handler_(std::move(*fields), token);
    }

private:
    std::string name_, description_;
    json parameters_;
    std::string record_;
    std::vector<std::string_view> fields_;
    Handler handler_;
};

}  // namespace

void WorkerMap::insert(std::string name, ReactAgentPtr agent) {
    for (auto& e : entries_) {
        if (e.first == name) {
            e.second = std::move(agent);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(agent));
}

// The pointer leads into the vector: a later `insert` can move the entries and leave it dangling.
// Null means that no entry has the name.
const ReactAgentPtr* WorkerMap::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.first == name) return &e.second;
    return nullptr;
}

std::vector<std::string> WorkerMap::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

// The worker starts from the message alone and sees nothing of the supervisor's conversation.
// `args.message` is moved into the run, while `args.worker` must stay intact for the error text
// and the reply.
core::Result<HandoffReply> supervisor_route(const WorkerMap& workers, HandoffArgs args, const rt::CancelToken& token) {
    const ReactAgentPtr* worker = workers.find(args.worker);
    if (!worker) return core::fail(core::Error::invalid_input(fmt::format("unknown worker `{}`", args.worker)));
    auto state = (*worker)->invoke(std::move(args.message), token);
    if (!state) return core::fail(core::Error::other(fmt::format("worker `{}`: {}", args.worker, state.error().to_string())));
    std::string reply;
    // Searches from the end, so earlier assistant messages, such as those that asked for tools,
    // are passed over. Without an assistant message the reply is an empty string.
    for (auto it = state->messages.rbegin(); it != state->messages.rend(); ++it) {
        if (it->role == core::Role::Assistant) {
            reply = core::message_text(*it);
            break;
        }
    }
    return HandoffReply{std::move(args.worker), std::move(reply)};
}

graph::GraphResult<std::shared_ptr<SupervisorAgent>> SupervisorAgent::create(core::ChatModelPtr model, WorkerMap workers,
                                                                             SupervisorConfig config) {
    // The names go into the tool's description, which is how the model learns whom it can call;
    // workers "a" and "b" give "a, b".
    std::string joined;
    for (const std::string& n : workers.names()) {
        if (!joined.empty()) joined += ", ";
        joined += n;
    }
    // A copy, since `workers` itself is moved into the supervisor at the end. The handler shares
    // ownership of this one, so the hand-off tool does not depend on the supervisor object's
    // lifetime.
    auto shared = std::make_shared<const WorkerMap>(workers);
    auto handoff = std::make_shared<TypedTool>(
        "handoff",
        fmt::format("Delegate to a worker. Known workers: {}. Provide `worker` (name) and `message` (the instruction "
                    "to forward).",
                    joined),
        json::parse(R"({"type":"object","properties":{"worker":{"type":"string"},"message":{"type":"string"}},)"
                    R"("required":["worker","message"]})"),
        "HandoffArgs", std::vector<std::string_view>{"worker", "message"},
        [shared](std::vector<std::string> f, const rt::CancelToken& token) -> core::Result<json> {
            // `f[0]` and `f[1]` follow the field list given just above, worker first; changing
            // that order means changing it here too.
            auto reply = supervisor_route(*shared, HandoffArgs{std::move(f[0]), std::move(f[1])}, token);
            if (!reply) return core::fail(std::move(reply.error()));
            return json{{"reply", std::move(reply->reply)}, {"worker", std::move(reply->worker)}};
        });
    auto finish = std::make_shared<TypedTool>(
        "finish",
        "Emit the final answer when the user's question is fully resolved. The agent loop stops after this tool is "
        "called.",
        json::parse(R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]})"), "FinishArgs",
        std::vector<std::string_view>{"answer"},
        [](std::vector<std::string> f, const rt::CancelToken&) -> core::Result<json> {
            return json{{"answer", std::move(f[0])}};
        });
    ReactAgentConfig rc;
    rc.system_prompt = std::move(config.system_prompt);
    // A hop is one turn of the supervisor's model, not one hand-off: a single reply may ask for
    // several.
    rc.max_iterations = config.max_hops;
    rc.max_parallel_tools = 16;
    auto agent = ReactAgent::create(std::move(model), {handoff, finish}, std::move(rc));
    // A failure to build the inner agent is passed on before any supervisor object exists.
    if (!agent) return graph::fail(std::move(agent.error()));
    auto sup = std::shared_ptr<SupervisorAgent>(new SupervisorAgent());
    sup->agent_ = std::move(*agent);
    sup->workers_ = std::move(workers);
    return sup;
}

}  // namespace corvane::agents
