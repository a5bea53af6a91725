// Native checks of the splitters that Python reaches less directly: the semantic chunker over a
// scripted embedder, the percentile, and the token splitter's single-character fallback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "splitters/recursive.hpp"
#include "splitters/semantic.hpp"
#include "splitters/token.hpp"

using namespace corvane;
using namespace corvane::splitters;

namespace {

// Returns scripted vectors (one per text, or a fixed list), counting calls.
class ScriptedEmbeddings final : public core::Embeddings {
public:
    explicit ScriptedEmbeddings(std::vector<core::Vector> vectors) : vectors_(std::move(vectors)) {}
    std::string_view name() const override { return "scripted"; }
    std::size_t dimensions() const override { return 2; }
    core::Result<core::Vector> embed_query(std::string_view, const rt::CancelToken&) override { return core::Vector{}; }
    core::Result<std::vector<core::Vector>> embed_documents(std::span<const std::string> texts,
                                                            const rt::CancelToken&) override {
        ++calls;
        last_count = texts.size();
        if (fail) return std::unexpected(core::Error::provider("boom"));
        return vectors_;
    }
    std::atomic<int> calls{0};
    std::size_t last_count = 0;
    bool fail = false;

private:
    std::vector<core::Vector> vectors_;
};

// Unit vectors whose consecutive cosine distances are the given ones (each relative to the
// previous vector, in the plane).
std::vector<core::Vector> vectors_with_distances(const std::vector<double>& d) {
    std::vector<core::Vector> out{{1.0f, 0.0f}};
    double angle = 0;
    for (double x : d) {
        angle += std::acos(1.0 - x);
        out.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))});
    }
    return out;
}

const char* kFive = "One one. Two two. Three three. Four four. Five five.";

}  // namespace

TEST(Percentile, InterpolatesBetweenRanks) {
    EXPECT_DOUBLE_EQ(percentile({}, 50), 0.0);
    EXPECT_DOUBLE_EQ(percentile({0.3}, 10), 0.3);
    EXPECT_NEAR(percentile({0.1, 0.2, 0.9, 0.15}, 50), 0.175, 1e-12);
    EXPECT_DOUBLE_EQ(percentile({0.1, 0.2, 0.9, 0.15}, 150), 0.9);
    EXPECT_DOUBLE_EQ(percentile({0.1, 0.2, 0.9, 0.15}, -5), 0.1);
}

TEST(SemanticChunker, CutsAboveThePercentile) {
    struct Case {
        std::size_t min_sentences;
        double pct;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {1, 50, {"One one. Two two.", "Three three.", "Four four. Five five."}},
        {2, 50, {"One one. Two two.", "Three three. Four four. Five five."}},
        {1, 100, {"One one. Two two. Three three. Four four. Five five."}},
        {1, std::nan(""), {"One one. Two two. Three three. Four four. Five five."}},
    };
    for (const auto& c : cases) {
        auto emb = std::make_shared<ScriptedEmbeddings>(vectors_with_distances({0.1, 0.2, 0.9, 0.15}));
        SemanticChunker chunker(emb, 1, c.pct, c.min_sentences);
        auto got = chunker.split_text(kFive, {});
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.want) << "min " << c.min_sentences << " pct " << c.pct;
        EXPECT_EQ(emb->calls.load(), 1);
        EXPECT_EQ(emb->last_count, 5u);
    }
}

TEST(SemanticChunker, FewSentencesNeedNoModel) {
    auto emb = std::make_shared<ScriptedEmbeddings>(std::vector<core::Vector>{});
    SemanticChunker chunker(emb);
    EXPECT_EQ(*chunker.split_text("", {}), std::vector<std::string>{});
    EXPECT_EQ(*chunker.split_text("  \n ", {}), std::vector<std::string>{});
    EXPECT_EQ(*chunker.split_text("  Just one sentence.  ", {}), std::vector<std::string>{"  Just one sentence.  "});
    EXPECT_EQ(*chunker.split_text("?!... --", {}), std::vector<std::string>{"?!... --"});
    EXPECT_EQ(emb->calls.load(), 0);
}

TEST(SemanticChunker, ErrorsAndMismatch) {
    auto emb = std::make_shared<ScriptedEmbeddings>(vectors_with_distances({0.1, 0.2}));
    SemanticChunker chunker(emb);
    auto got = chunker.split_text("A a. B b. C c. D d.", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "other: embeddings count mismatch: got 3, expected 4");
    emb->fail = true;
    std::vector<core::Document> docs{{std::nullopt, "x y.", {}, {}}, {std::nullopt, "A a. B b.", {}, {}}};
    auto docs_got = chunker.split_documents(docs, {});
    ASSERT_FALSE(docs_got.has_value());
    EXPECT_EQ(docs_got.error().kind(), core::Error::Kind::Provider);
}

TEST(TokenTextSplitter, KeepsACharacterThatAloneExceedsTheBudget) {
    // U+1D518 (a Fraktur letter) is several tokens of cl100k on its own: with a budget of one
    // token it becomes a chunk by itself and the text after it still comes back.
    TokenTextSplitter splitter(1, 0, "gpt-4");
    const std::string text = "ab \xF0\x9D\x94\x98 cd";
    auto chunks = splitter.split_text(text);
    std::string joined;
    for (auto& c : chunks) joined += c;
    EXPECT_EQ(joined, text);
    EXPECT_NE(std::find(chunks.begin(), chunks.end(), "\xF0\x9D\x94\x98"), chunks.end());
}

TEST(RecursiveCharacterSplitter, ChunksStayWithinSizePlusOverlap) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += (i % 7 == 0 ? "\n\n" : i % 3 == 0 ? "\n" : " ") + std::string("wörd") + std::to_string(i);
    RecursiveCharacterSplitter s(97, 13);
    for (const auto& c : s.split_recursive(text)) {
        EXPECT_LE(c.size(), 97u + 13u + 3u);
        EXPECT_NE(static_cast<unsigned char>(c[0]) & 0xC0, 0x80u) << "chunk starts inside a character";
    }
}
