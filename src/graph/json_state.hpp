// The JSON-object state of the graphs that Python code builds: its checkpoint bytes (MessagePack)
// and the resume entry, which only this state type has.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "graph/scheduler.hpp"

namespace corvane::graph {

template <>
struct StateTraits<json> {
    static GraphResult<std::string> encode(const json& state);
    static GraphResult<json> to_json(json&& state) { return std::move(state); }
    static GraphResult<json> from_json(json&& value) { return std::move(value); }
};

// Checkpoint bytes of a JSON state: each value in its smallest MessagePack form, objects as maps
// in key order, non-integers as float 64. Fails only when a length has no MessagePack header.
std::expected<std::string, std::string> json_value_to_msgpack(const json& value);
// Reads them back. Refuses trailing bytes, binary and extension values, and arrays and objects
// nested 1024 levels deep or more. The error is the decoder's message.
std::expected<json, std::string> json_value_from_msgpack(std::string_view bytes);

// Continues `thread_id` from its latest checkpoint: the stored state merged with `update` by the
// graph's reducer, the stored frontier as the first superstep (run without its interrupt-before
// check). The resumed run numbers its supersteps from 1 and appends to the same thread.
GraphResult<json> graph_resume(const CompiledGraph<json>& compiled, std::string thread_id, json update,
                               const rt::CancelToken& caller = {});

}  // namespace corvane::graph
