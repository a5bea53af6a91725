#include <gtest/gtest.h>

#include "tokenizers/bpe.hpp"

using namespace corvane::tokenizers;

TEST(Bpe, Placeholder) {
    auto e = bpe_encoding(EncodingId::Cl100kBase);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ((*e)->encode("hello world"), (std::vector<uint32_t>{15339, 1917}));
}
