/*
 * Converts JSON states to and from MessagePack checkpoint bytes and resumes a thread from its
 * latest checkpoint. Decoding feeds the parser's events to a builder that assembles the value and
 * can stop the parse with its own message. Resuming decodes the stored state, merges the update
 * through the graph's reducer, rebuilds the stored frontier and hands both to the superstep loop.
 */
#include "graph/json_state.hpp"

#include <fmt/format.h>

#include "core/msgpack.hpp"
#include "graph/scheduler_impl.hpp"

namespace corvane::graph {

std::expected<std::string, std::string> json_value_to_msgpack(const json& value) {
    std::string buf;
    if (auto r = core::json_value_to_msgpack(value, buf); !r) return std::unexpected(r.error().to_string());
    return buf;
}

GraphResult<std::string> StateTraits<json>::encode(const json& state) {
    auto bytes = json_value_to_msgpack(state);
    if (!bytes) return fail(GraphError::msgpack_encode(std::move(bytes.error())));
    return std::move(*bytes);
}

namespace {

constexpr std::size_t kMaxDecodeDepth = 1024;

// Builds the value from the reader's events, refusing deep nesting before the reader recurses
// further.
class DecodeBuilder final : public nlohmann::json_sax<json> {
public:
    explicit DecodeBuilder(json& root) : root_(root) {}
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    // Extension values reach this handler too, as the library reports them as binary; returning
    // false ends the parse.
    bool binary(binary_t&) override {
        error = "binary values have no JSON form";
        return false;
    }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        // Creates the member as null and remembers its slot for the value that follows. A repeated
        // key gets the same slot, so its last value wins.
        key_slot_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t n) override {
        json a = json::array();
        // The count comes from the input's header, before any element is read, and is size_t(-1)
        // when unknown. The cap means a header announcing 4 billion elements reserves room for
        // only 65536; longer arrays still grow as they fill.
        if (n != std::size_t(-1)) a.get_ref<json::array_t&>().reserve(std::min<std::size_t>(n, 1 << 16));
        return open(std::move(a));
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    // Puts a value at the root, at the end of the open array or in the slot of the last key, and
    // returns its address. That address stays valid while the value is an open container, because
    // its parent takes no further element until it is closed.
    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *key_slot_ = std::move(v);
        return key_slot_;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& v) {
        // Checked before the container is stored: with 1022 open, the 1023rd passes, and with 1023
        // open, the 1024th is refused.
        if (stack_.size() + 1 >= kMaxDecodeDepth) {
            error = fmt::format("nesting of {} levels or more", kMaxDecodeDepth);
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> stack_;
    json* key_slot_ = nullptr;
};

}  // namespace

std::expected<json, std::string> json_value_from_msgpack(std::string_view bytes) {
    json out;
    DecodeBuilder builder(out);
    try {
        // The parser is strict by default, so bytes left after the first complete value are an
        // error.
        bool ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::msgpack);
        if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid MessagePack") : builder.error);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return out;
}

GraphResult<json> graph_resume(const CompiledGraph<json>& compiled, std::string thread_id, json update,
                               const rt::CancelToken& caller) {
    auto latest = compiled.checkpointer->latest(thread_id);
    if (!latest) return fail(std::move(latest.error()));
    if (!*latest) return fail(GraphError::checkpoint(fmt::format("no checkpoint for {}", thread_id)));
    Checkpoint& cp = **latest;
    auto decoded = json_value_from_msgpack(cp.state);
    if (!decoded) return fail(GraphError::msgpack_decode(std::move(decoded.error())));
    // The merge happens before the run is created, so a failing reducer ends the resume without
    // any event or superstep.
    auto state = compiled.graph->reducer(std::move(*decoded), std::move(update));
    if (!state) return fail(std::move(state.error()));

    GraphRun<json> run = new_graph_run(compiled, std::optional<std::string>(std::move(thread_id)), caller);
    // Without this, a thread that stopped in front of a node would be stopped there again.
    run.skip_interrupt_before = true;
    emit_event(run, GraphStart{run.thread_id});
    std::vector<NodeTask> frontier;
    frontier.reserve(cp.next_nodes.size() + cp.pending_sends.size());
    // Normal tasks go first and forked ones after them, each group in its stored order: two next
    // nodes and one send give three tasks, the send last.
    for (std::string& n : cp.next_nodes) frontier.push_back(NodeTask::normal(std::move(n)));
    for (Send& s : cp.pending_sends) frontier.push_back(NodeTask::fork(std::move(s.node), std::move(s.update)));
    auto result = superstep_loop(std::move(*state), std::move(frontier), run);
    if (result) emit_event(run, GraphEnd{run.thread_id, run.step});
    return result;
}

CORVANE_GRAPH_INSTANTIATE(json)

}  // namespace corvane::graph
