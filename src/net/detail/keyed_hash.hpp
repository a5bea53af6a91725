// Internal to net: hashes keyed once per process, for the tables that hold outside input (a password,
// the labels of a name read out of one), so that no input can choose their layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::net::detail {

// Four tables of 256 random words, drawn once per process from the system's random source: the hash
// of a 32-bit key is the exclusive or of its bytes' words (simple tabulation hashing), under which
// linear probing takes expected constant time per operation for any set of keys.
const std::array<std::array<std::uint64_t, 256>, 4>& tabulation();

inline std::uint64_t tabulated(std::uint32_t key) {
    const auto& t = tabulation();
    return t[0][key & 0xFF] ^ t[1][(key >> 8) & 0xFF] ^ t[2][(key >> 16) & 0xFF] ^ t[3][key >> 24];
}

// A string's hash as a polynomial in a point drawn once per process, modulo 2^61 - 1: two strings
// of n bytes share it with a chance of at most n in 2^61, whichever strings an input chooses.
struct KeyedStringHash {
    std::size_t operator()(std::string_view s) const noexcept;
};

}  // namespace corvane::net::detail
