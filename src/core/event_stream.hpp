// Ready-made EventStream implementations.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/interfaces.hpp"
#include "rt/channel.hpp"

namespace corvane::core {

// A stream that yields the given items in order, then ends (replays, tests).
EventStreamPtr stream_from_items(std::vector<Result<ChatStreamEvent>> items);

using EventSender = rt::Sender<Result<ChatStreamEvent>>;
using EventPump = std::move_only_function<void(const EventSender& out, const rt::CancelToken& token)>;

// Runs `pump` on the runtime's blocking pool, feeding a channel of `capacity`
// items (0 counts as 1) that the returned stream reads; the stream ends when
// the pump returns. Destroying the stream cancels the pump's token and closes
// the channel, so a pump blocked in a send or in its own token-aware wait
// returns promptly. A pump that throws ends the stream with the Other error
// "stream pump: <what>".
EventStreamPtr spawn_event_stream(std::size_t capacity, EventPump pump);

}  // namespace corvane::core
