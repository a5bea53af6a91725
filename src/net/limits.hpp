// Bounds on what a server can make the HTTP client hold in memory, and on what the masking of error
// texts spells. Each is also a row of the README's table of limits on outside input.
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

// The longest run of code points, in a label of a name read out of a password, that UTS #46
// normalization may reorder or compose with what precedes them (combining marks, in short; those it
// maps to nothing neither count nor end a run) for which the masking still spells the name for IDNA.
// Normalization composes at most four code points into one, so a longer run leaves a label of 64
// code points or more, which no spelling holds in the 63 bytes a host name's label may have: no
// library looks it up, and the name is masked as written and decoded only. ICU orders a run of marks
// in time quadratic in its length.
inline constexpr std::size_t kIdnaMarkRun = 4 * 63;

}  // namespace corvane::net
