/*
 * Draws random keys once per process, on first use, for a table of words and for a string hash
 * that evaluates the bytes as a polynomial modulo 2^61 - 1, so hash values agree only within one
 * run.
 */
#include "net/detail/keyed_hash.hpp"

#include <random>

#include <openssl/rand.h>

namespace corvane::net::detail {
namespace {

// `n` bytes from OpenSSL's generator, or from std::random_device where it has none to give.
void random_bytes(void* out, std::size_t n) {
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1) return;
    std::random_device device;
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(device());
}

constexpr std::uint64_t kMersenne61 = (std::uint64_t(1) << 61) - 1;

// Since 2^61 leaves remainder 1, the bits above 61 are added to the low ones; with both factors
// below the modulus, one subtraction completes the reduction.
std::uint64_t mul_mod61(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    const std::uint64_t folded = (static_cast<std::uint64_t>(p) & kMersenne61) + static_cast<std::uint64_t>(p >> 61);
    return folded >= kMersenne61 ? folded - kMersenne61 : folded;
}

}  // namespace

const std::array<std::array<std::uint64_t, 256>, 4>& tabulation() {
    static const auto tables = [] {
        std::array<std::array<std::uint64_t, 256>, 4> t{};
        random_bytes(t.data(), sizeof t);
        return t;
    }();
    return tables;
}

std::size_t KeyedStringHash::operator()(std::string_view s) const noexcept {
    static const std::uint64_t point = [] {
        std::uint64_t x = 0;
        random_bytes(&x, sizeof x);
        return (x % (kMersenne61 - (1u << 16))) + (1u << 16);  // far from 0 and 1
    }();
    std::uint64_t h = s.size();
    for (const char c : s) {
        // The product is below the modulus and at most 256 is added, so one subtraction suffices:
        // "a" gives point + 98, reduced.
        h = mul_mod61(h, point) + static_cast<unsigned char>(c) + 1;
        if (h >= kMersenne61) h -= kMersenne61;
    }
    return static_cast<std::size_t>(h);
}

}  // namespace corvane::net::detail
