/*
 * Checks how replies from a judging model become scores and pairwise verdicts. A fake model
 * returns a fixed reply, the judge, scorer or evaluator parses it, and the test compares either
 * the result or the start of the error text. The scorer test also inspects the prompt that was
 * sent, and a separate test pins the choice of answer order.
 */
#include <gtest/gtest.h>

#include "core/fakes.hpp"
#include "eval/judge.hpp"

namespace corvane::eval {
namespace {

using core::testing::FakeChatModel;

// The lambda keeps its own copy of the text and ignores its arguments, so each call to the model
// gets the same reply.
std::shared_ptr<FakeChatModel> replying(std::string text) {
    return std::make_shared<FakeChatModel>("judge", [text](const auto&, const auto&) {
        return core::Result<core::ChatResponse>(FakeChatModel::reply(text));
    });
}

TEST(JudgeScore, ReplyForms) {
    struct Case { const char* reply; std::optional<float> score; const char* error_start; };
    // Replies may be objects or arrays in field order; extra object fields are ignored, while
    // missing or duplicate ones are errors. Both ends of the range pass, -0.0 included. 1e40 is
    // beyond what a float can hold, so it turns into inf and fails the range check, not the parse.
    const Case cases[] = {
        {R"({"score": 1, "reasoning": "ok"})", 1.0f, nullptr},
        {R"({"score": 0.7, "reasoning": "close", "extra": true})", 0.7f, nullptr},
        {R"([0.5, "half"])", 0.5f, nullptr},
        {R"({"score": -0.0, "reasoning": "x"})", -0.0f, nullptr},
        {R"({"score": 1.2, "reasoning": "x"})", std::nullopt, "parse error: LlmJudge: score 1.2 out of [0.0, 1.0]"},
        {R"({"score": 2, "reasoning": "x"})", std::nullopt, "parse error: LlmJudge: score 2 out of [0.0, 1.0]"},
        {R"({"score": 1e40, "reasoning": "x"})", std::nullopt, "parse error: LlmJudge: score inf out of [0.0, 1.0]"},
        {R"({"score": "0.5", "reasoning": "x"})", std::nullopt, "parse error: LlmJudge: malformed JudgeScore: invalid type"},
        {R"({"reasoning": "x"})", std::nullopt, "parse error: LlmJudge: malformed JudgeScore: missing field `score`"},
        {R"({"score": 0.5, "score": 0.6, "reasoning": "x"})", std::nullopt,
         "parse error: LlmJudge: malformed JudgeScore: duplicate field `score`"},
        {R"([0.5])", std::nullopt, "parse error: LlmJudge: malformed JudgeScore: invalid length 1"},
        {R"("text")", std::nullopt, "parse error: LlmJudge: malformed JudgeScore: invalid type"},
    };
    for (const auto& c : cases) {
        LlmJudge judge(replying(c.reply), std::nullopt);
        auto r = judge.judge("pred", "ref", {});
        if (c.score) {
            ASSERT_TRUE(r) << c.reply << ": " << r.error().to_string();
            EXPECT_EQ(r->score, *c.score) << c.reply;
        } else {
            ASSERT_FALSE(r) << c.reply;
            // `rfind(prefix, 0) == 0` is a starts-with test, which leaves the parser free to add
            // detail after the expected text.
            EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
        }
    }
}

TEST(LlmJudge, PromptAndScorer) {
    auto model = replying(R"({"score": 0.7, "reasoning": "close"})");
    LlmJudgeScorer scorer(model, std::string());
    auto none = scorer.score("in", "out", std::nullopt, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "invalid input: LlmJudgeScorer requires `expected`");
    // The missing reference is caught before any request, so the model has not been called yet.
    EXPECT_EQ(model->invokes.load(), 0);
    // An empty reference counts as given, unlike nullopt, and simply leaves its section of the
    // prompt blank.
    auto r = scorer.score("in", "out", std::string(), {});
    ASSERT_TRUE(r);
    // The score is parsed as a float and then widened, so 0.7 arrives as the nearest float's
    // value, not as the double 0.7.
    EXPECT_EQ(r->score, 0.699999988079071);
    EXPECT_EQ(r->explanation, "close");
    const auto sent = model->sent().back();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(core::message_text(sent[1]),
              "Criteria:\n\n\n---\n\nReference answer:\n\n\n---\n\nPrediction:\nout\n\nScore the prediction.");
    EXPECT_EQ(f32_text(-0.25f), "-0.25");
}

TEST(Pairwise, SipHashReference) {
    // The choice depends only on the texts and is repeatable: exchanging the two answers flips the
    // result in both pairs here.
    EXPECT_FALSE(pairwise_swapped("What is 2+2?", "4", "5"));
    EXPECT_TRUE(pairwise_swapped("What is 2+2?", "5", "4"));
    EXPECT_FALSE(pairwise_swapped("capital of france?", "Paris", "Lyon"));
    EXPECT_TRUE(pairwise_swapped("capital of france?", "Lyon", "Paris"));
}

TEST(Pairwise, VerdictTable) {
    struct Case { const char* reply; bool ok; PairwiseWinner winner; float confidence; const char* text; };
    // Winners are matched without regard to case but not trimmed, so " A" is reported as unknown `
    // a`. Confidence is clamped to 0..1, turning 7 into 1 and -0.5 into 0; if absent it is 0, and
    // a missing reason is empty. `text` holds the expected reason on success and the error's start
    // on failure.
    const Case cases[] = {
        {R"({"winner": "Draw", "confidence": 7})", true, PairwiseWinner::Tie, 1.0f, ""},
        {R"({"winner": "B", "confidence": -0.5, "reason": "r"})", true, PairwiseWinner::Right, 0.0f, "r"},
        {R"({"winner": "b"})", true, PairwiseWinner::Right, 0.0f, ""},
        {R"(["a", 0.5, "x"])", true, PairwiseWinner::Left, 0.5f, "x"},
        {R"({"winner": " A"})", false, {}, 0, "other: pairwise: judge returned unknown winner ` a`"},
        {R"({"winner": "a", "confidence": "0.9"})", false, {}, 0, "other: pairwise: bad judgement json: invalid type"},
        {R"({"winner": "a", "winner": "b"})", false, {}, 0, "other: pairwise: bad judgement json: duplicate field"},
    };
    for (const auto& c : cases) {
        PairwiseEvaluator ev(replying(c.reply), std::nullopt);
        // In this call, winner "a" means the left answer and "b" the right one.
        auto r = ev.compare("in", "L", "R", false, {});
        if (c.ok) {
            ASSERT_TRUE(r) << c.reply << r.error().to_string();
            EXPECT_EQ(r->winner, c.winner) << c.reply;
            EXPECT_EQ(r->confidence, c.confidence);
            EXPECT_EQ(r->reason, c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
        }
    }
}

}  // namespace
}  // namespace corvane::eval
