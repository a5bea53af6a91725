/*
 * Builds the two graph errors that carry more than a kind and a text, and renders every kind as
 * its message. Errors made from a core error keep the original beside its text, while a refused
 * thread keeps the OS error number.
 */
#include "graph/error.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/status.hpp"

namespace corvane::graph {

GraphError GraphError::core(core::Error error) {
    // The text is taken before the error is moved into the shared pointer; the other order would
    // read a moved-from object.
    GraphError e(Kind::Core, error.to_string());
    e.core_ = std::make_shared<const core::Error>(std::move(error));
    return e;
}

GraphError GraphError::no_thread(int os_error) {
    GraphError e(Kind::NoThread, rt::refused_thread_message(os_error));
    e.os_error_ = os_error;
    return e;
}

std::string GraphError::to_string() const {
    switch (kind_) {
        case Kind::UnknownNode: return fmt::format("unknown node `{}`", payload_);
        case Kind::Cycle: return "cycle detected in graph";
        case Kind::NoEntry: return "entry point not set";
        case Kind::NodePanicked: return fmt::format("node `{}` panicked", payload_);
        case Kind::Interrupted: return fmt::format("interrupted at node `{}`", payload_);
        case Kind::Cancelled: return "cancelled";
        case Kind::Checkpoint: return fmt::format("checkpoint error: {}", payload_);
        case Kind::Serialization: return fmt::format("serialization: {}", payload_);
        case Kind::BinaryEncoding: return fmt::format("binary encoding: {}", payload_);
        case Kind::MessagePackEncode: return fmt::format("msgpack encode: {}", payload_);
        case Kind::MessagePackDecode: return fmt::format("msgpack decode: {}", payload_);
        // The payload of these three is already the full message, so no prefix is added.
        case Kind::Core:
        case Kind::Other:
        case Kind::NoThread: return payload_;
    }
    return payload_;
}

}  // namespace corvane::graph
