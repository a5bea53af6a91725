// How long the cache area waits on outside servers. Fixed, not settings: a peer that accepts a
// connection and then says nothing must end in an error, never in a wait without end.
#pragma once

#include <chrono>

namespace corvane::cache {

// Opening the TCP connection to a Redis server.
inline constexpr std::chrono::seconds kRedisConnectTimeout{10};
// Each Redis command's reply (the AUTH and SELECT of the handshake included), and each write.
inline constexpr std::chrono::seconds kRedisCommandTimeout{30};

}  // namespace corvane::cache
