// The one hasher for tables whose keys come from outside: text or integers read from a reply, a
// loaded document, a document's id, a remote listing, a wire header.
//
// SipHash-1-3 under a 128-bit key drawn once per process from the operating system's random source.
// Its collisions cannot be built without the key, so keys chosen to share one bucket cost what
// ordinary keys cost. `std::hash` on strings is a fixed-seed function whose collisions are built
// offline for every process at once: keep it for keys that are the program's own (node names, tool
// names, digests), never for outside text.
//
// The key changes from one process to the next, and so does the order in which a table is walked:
// whatever a user sees must never come from that order (sort, or keep the order of first sight).
//
// Header only, so that every area from net up reaches it without linking anything.
#pragma once

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvane::core {

static_assert(std::endian::native == std::endian::little, "SipHash reads its words little-endian");

namespace detail {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    SipState(std::uint64_t k0, std::uint64_t k1) noexcept
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL),
          v2(k0 ^ 0x6c7967656e657261ULL), v3(k1 ^ 0x7465646279746573ULL) {}

    void round() noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t finish() noexcept {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

}  // namespace detail

// SipHash-1-3 of `bytes` under the key (k0, k1): one compression round a word, three to finish.
inline std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
    detail::SipState s(k0, k1);
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    const char* const end = p + (n & ~std::size_t(7));
    for (; p != end; p += 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8);
        s.compress(m);
    }
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    switch (n & 7) {
        case 7: last |= std::uint64_t(static_cast<unsigned char>(p[6])) << 48; [[fallthrough]];
        case 6: last |= std::uint64_t(static_cast<unsigned char>(p[5])) << 40; [[fallthrough]];
        case 5: last |= std::uint64_t(static_cast<unsigned char>(p[4])) << 32; [[fallthrough]];
        case 4: last |= std::uint64_t(static_cast<unsigned char>(p[3])) << 24; [[fallthrough]];
        case 3: last |= std::uint64_t(static_cast<unsigned char>(p[2])) << 16; [[fallthrough]];
        case 2: last |= std::uint64_t(static_cast<unsigned char>(p[1])) << 8; [[fallthrough]];
        case 1: last |= std::uint64_t(static_cast<unsigned char>(p[0])); break;
        default: break;
    }
    s.compress(last);
    return s.finish();
}

// SipHash-1-3 of the eight little-endian bytes of `word`: what siphash13 gives for them, in one
// compression.
inline std::uint64_t siphash13(std::uint64_t word, std::uint64_t k0, std::uint64_t k1) noexcept {
    detail::SipState s(k0, k1);
    s.compress(word);
    s.compress(std::uint64_t(8) << 56);
    return s.finish();
}

struct HashKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// Sixteen bytes from the operating system's random source, drawn the first time a table hashes and
// kept for the life of the process (a child made by fork keeps them too, as CPython's does).
inline const HashKey& process_hash_key() noexcept {
    static const HashKey key = [] {
        HashKey k;
        auto* out = reinterpret_cast<unsigned char*>(&k);
        std::size_t got = 0;
        while (got < sizeof k) {
            const ssize_t n = getrandom(out + got, sizeof k - got, 0);
            if (n > 0) {
                got += std::size_t(n);
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (got < sizeof k) {  // no getrandom (an old kernel, a sandbox that refuses it)
            if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
                got += std::fread(out + got, 1, sizeof k - got, f);
                std::fclose(f);
            }
        }
        if (got < sizeof k) {
            std::random_device device;
            for (; got < sizeof k; ++got) out[got] = static_cast<unsigned char>(device());
        }
        return k;
    }();
    return key;
}

// A text and its KeyedHash, worked out apart from the look-up: a reader that holds a lock while it
// looks hashes before taking it.
struct HashedText {
    std::string_view text;
    std::size_t hash;
    friend bool operator==(const HashedText& a, std::string_view b) noexcept { return a.text == b; }
};

// The hasher for outside keys: strings (transparently, so a table of std::string is searched with
// a std::string_view) and integers, all under the process's key.
struct KeyedHash {
    using is_transparent = void;

    std::size_t operator()(const HashedText& h) const noexcept { return h.hash; }

    std::size_t operator()(std::string_view s) const noexcept {
        const HashKey& k = process_hash_key();
        return static_cast<std::size_t>(siphash13(s, k.k0, k.k1));
    }
    std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
    std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }

    template <std::integral T>
    std::size_t operator()(T value) const noexcept {
        const HashKey& k = process_hash_key();
        return static_cast<std::size_t>(siphash13(static_cast<std::uint64_t>(value), k.k0, k.k1));
    }
};

inline HashedText hashed_text(std::string_view text) noexcept { return {text, KeyedHash{}(text)}; }

}  // namespace corvane::core

#if defined(__GLIBCXX__)
// libstdc++ keeps each node's hash beside it only for hashers it takes for slow: without it, every
// rehash of a growing table hashes every key again, and a look-up compares keys where the hashes
// would have told them apart (a third slower on 40,000 short keys).
template <>
struct std::__is_fast_hash<corvane::core::KeyedHash> : std::false_type {};
#endif

namespace corvane::core {

// Tables keyed by outside text or numbers. Walk them only where the order cannot show.
template <class Key, class Value>
using KeyedMap = std::unordered_map<Key, Value, KeyedHash, std::equal_to<>>;
template <class Key>
using KeyedSet = std::unordered_set<Key, KeyedHash, std::equal_to<>>;

}  // namespace corvane::core
