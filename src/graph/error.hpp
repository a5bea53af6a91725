// The graph engine's error value: one variant per way a graph can fail, each with a fixed text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace corvane::core {
class Error;
}

namespace corvane::graph {

class GraphError {
public:
    enum class Kind : std::uint8_t {
        UnknownNode,        // "unknown node `{}`"
        Cycle,              // "cycle detected in graph" (never produced by the engine)
        NoEntry,            // "entry point not set"
        NodePanicked,       // "node `{}` panicked"
        Interrupted,        // "interrupted at node `{}`"
        Cancelled,          // "cancelled"
        Checkpoint,         // "checkpoint error: {}"
        Serialization,      // "serialization: {}"
        BinaryEncoding,     // "binary encoding: {}" (never produced by the engine)
        MessagePackEncode,  // "msgpack encode: {}"
        MessagePackDecode,  // "msgpack decode: {}"
        Core,               // the core error's own text
        Other,              // the text unchanged
        NoThread,           // "runtime: the operating system refused a thread to run a blocking task: {}"
    };

    static GraphError unknown_node(std::string name) { return {Kind::UnknownNode, std::move(name)}; }
    static GraphError cycle() { return {Kind::Cycle, {}}; }
    static GraphError no_entry() { return {Kind::NoEntry, {}}; }
    static GraphError node_panicked(std::string text) { return {Kind::NodePanicked, std::move(text)}; }
    static GraphError interrupted(std::string node) { return {Kind::Interrupted, std::move(node)}; }
    static GraphError cancelled() { return {Kind::Cancelled, {}}; }
    static GraphError checkpoint(std::string text) { return {Kind::Checkpoint, std::move(text)}; }
    static GraphError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    static GraphError binary_encoding(std::string text) { return {Kind::BinaryEncoding, std::move(text)}; }
    static GraphError msgpack_encode(std::string text) { return {Kind::MessagePackEncode, std::move(text)}; }
    static GraphError msgpack_decode(std::string text) { return {Kind::MessagePackDecode, std::move(text)}; }
    static GraphError core(core::Error error);
    static GraphError other(std::string text) { return {Kind::Other, std::move(text)}; }
    // The OS refused a thread that the run's wait needed (`os_error`, its error number), and no
    // thread of the runtime's would come back to it: never reported as a cancel.
    static GraphError no_thread(int os_error);

    Kind kind() const noexcept { return kind_; }
    // The variant's payload: a node name or an inner text; empty for the variants without one.
    const std::string& payload() const noexcept { return payload_; }
    // The original core error of a Core error, else nullptr.
    const core::Error* core_error() const noexcept { return core_.get(); }
    // The OS error number of a NoThread error, else 0.
    int os_error() const noexcept { return os_error_; }

    std::string to_string() const;

private:
    GraphError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
    std::shared_ptr<const core::Error> core_;  // shared: core errors cannot be copied
    int os_error_ = 0;
};

template <class T>
using GraphResult = std::expected<T, GraphError>;

inline std::unexpected<GraphError> fail(GraphError e) { return std::unexpected<GraphError>(std::move(e)); }

}  // namespace corvane::graph
