// Ready-made EventStream implementations.
#pragma once

#include <vector>

#include "core/interfaces.hpp"

namespace corvane::core {

// A stream that yields the given items in order, then ends (replays, tests).
EventStreamPtr stream_from_items(std::vector<Result<ChatStreamEvent>> items);

}  // namespace corvane::core
