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

// The most code points that UTS #46 maps to something in both modes (those either maps to nothing,
// the joiners among them, left out) a label of a name read out of a password may hold for the
// masking to spell the name for IDNA. Each such code point leaves at least one after mapping, and
// normalization composes at most four into one, so a label holding more leaves 64 code points or
// more, at least a byte each in its spelling: none fits the 63 bytes a host name's label may have, no
// library looks it up, and the name is masked as written and decoded only, never given to ICU (which
// orders a run of combining marks in time quadratic in its length).
inline constexpr std::size_t kIdnaLabelCodePoints = 4 * 63;

}  // namespace corvane::net
