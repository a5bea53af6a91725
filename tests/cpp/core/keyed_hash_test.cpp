/*
 * Checks the project's SipHash-1-3 against OpenSSL over random inputs and keys, then the layers
 * built on top of it. KeyedHash is shown to give the plain siphash13 result under the single
 * process-wide key, for strings as well as integers. The map and set types are shown to look up
 * std::string keys by view.
 */
#include "core/keyed_hash.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using corvane::core::KeyedHash;
using corvane::core::siphash13;

// OpenSSL's SipHash with one compression and three finishing rounds, the oracle for ours.
std::uint64_t openssl_siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The key is k0 followed by k1, each copied in the machine's byte order. SipHash reads its key
    // as little-endian words, so the two sides line up on a little-endian host.
    unsigned char key[16];
    std::memcpy(key, &k0, 8);
    std::memcpy(key + 8, &k1, 8);
    // OSSL_PARAM entries hold pointers to these variables, so they must stay alive until
    // EVP_MAC_init has read them.
    unsigned int size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8];
    std::size_t out_len = 0;
    // The calls must run in this order, and && stops at the first one that does not return 1.
    const bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(ok);
    EXPECT_EQ(out_len, 8u);
    std::uint64_t h;
    std::memcpy(&h, out, 8);
    return h;
}

TEST(KeyedHash, SipHash13AgreesWithOpenSsl) {
    std::mt19937_64 rng(7);
    // SipHash works on 8-byte words and treats the leftover bytes apart. Lengths 0 to 72 meet each
    // remainder from 0 to 7 with zero up to eight whole words in front, and 72 itself is nine
    // words.
    for (std::size_t n = 0; n <= 72; ++n) {
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        const std::uint64_t k0 = rng(), k1 = rng();
        EXPECT_EQ(siphash13(bytes, k0, k1), openssl_siphash13(bytes, k0, k1)) << "length " << n;
        EXPECT_EQ(siphash13(bytes, 0, 0), openssl_siphash13(bytes, 0, 0)) << "length " << n;
    }
}

TEST(KeyedHash, AWordHashesAsItsEightBytes) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t w = rng(), k0 = rng(), k1 = rng();
        // The word overload must equal hashing the word's bytes as they lie in memory, so a caller
        // may use either form for the same key.
        EXPECT_EQ(siphash13(w, k0, k1), siphash13(std::string_view(reinterpret_cast<const char*>(&w), 8), k0, k1));
    }
}

TEST(KeyedHash, TheProcessKeyIsDrawnOnceAndUsedForEveryKind) {
    const auto& key = corvane::core::process_hash_key();
    // Equal addresses show that both calls return the same object and not merely an equal key.
    EXPECT_EQ(&key, &corvane::core::process_hash_key());
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
    const KeyedHash h;
    EXPECT_EQ(h("héllo"), siphash13(std::string_view("héllo"), key.k0, key.k1));
    EXPECT_EQ(h(std::string("héllo")), h(std::string_view("héllo")));
    // Integers are widened to 64 bits before hashing, so an int, a char32_t and a uint64_t of
    // equal value hash alike.
    EXPECT_EQ(h(42), siphash13(std::uint64_t(42), key.k0, key.k1));
    EXPECT_EQ(h(char32_t(0x1F600)), h(std::uint64_t(0x1F600)));
    EXPECT_NE(h(1), h(2));
}

TEST(KeyedHash, TablesFindStringsByView) {
    corvane::core::KeyedMap<std::string, int> map;
    map.emplace("alpha", 1);
    map.emplace("beta", 2);
    // Lookup by view works without building a std::string. It relies on the view and the stored
    // string hashing to the same value.
    EXPECT_EQ(map.find(std::string_view("beta"))->second, 2);
    EXPECT_EQ(map.find(std::string_view("gamma")), map.end());
    corvane::core::KeyedSet<std::string> set{"x", "y"};
    EXPECT_TRUE(set.contains(std::string_view("x")));
}

}  // namespace
