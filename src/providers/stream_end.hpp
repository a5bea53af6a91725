// How a streamed reply ends. A reply is finished only when the service said so (an end marker, a
// stop event or a finish reason); a body that ends before that was cut off, and the stream ends
// with an error instead of a Done that would pass the partial answer off as whole.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace corvane::providers {

// What one event did to a stream.
enum class StreamStep : uint8_t {
  more,    // keep reading
  done,    // the service's end marker: the final response follows, nothing more is read
  failed,  // an error item was appended: the stream ends
};

inline core::Error cut_off_error() { return core::Error::provider("stream ended before the reply finished"); }

}  // namespace corvane::providers
