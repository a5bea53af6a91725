// Bounds on what a server can make the HTTP client hold in memory. Each is also a row of the
// README's table of limits on outside input.
#pragma once

#include <bit>
#include <cstddef>

namespace corvane::net {

inline constexpr std::size_t kMiB = std::size_t(1) << 20;

// One line of a server-sent event stream, and the data of one event (its data lines joined): a
// stream over either fails with a Parse error instead of buffering on.
inline constexpr std::size_t kMaxSseLine = 64 * kMiB;
inline constexpr std::size_t kMaxSseEventData = 64 * kMiB;

// The header lines of an exchange: every head (interim and redirect heads too) and the trailers.
inline constexpr std::size_t kMaxHeaderLines = 1 * kMiB;

// A response body read whole (HttpClient::send, ResponseStream::read_all). A power of two: the
// buffer grows by doubling up to it.
inline constexpr std::size_t kMaxBufferedBody = 512 * kMiB;
static_assert(std::has_single_bit(kMaxBufferedBody));

// One message of an AWS event stream, prelude and checksum included: the reader fails at a prelude
// announcing more, before it buffers any of it.
inline constexpr std::size_t kMaxEventStreamFrame = 16 * kMiB;

}  // namespace corvane::net
