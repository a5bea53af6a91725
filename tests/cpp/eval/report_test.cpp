/*
 * Checks how evaluation results are produced, summarised and written out. Hand-built case results
 * go through aggregation and JSON output, a fake chat model feeds canned replies to the case
 * synthesiser, and a deliberately slow scorer runs under the harness. Several expectations compare
 * exact text, so key order, omitted fields and prompt wording are part of what is fixed here. The
 * harness test depends on the target being called one case at a time, because its call counter is
 * a plain int.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/fakes.hpp"
#include "eval/harness.hpp"
#include "eval/report.hpp"
#include "eval/synth.hpp"

namespace corvane::eval {
namespace {

using core::testing::FakeChatModel;
using nlohmann::json;

json entry(json score) { return {{"explanation", nullptr}, {"score", std::move(score)}}; }

TEST(Report, EmptyAndAggregate) {
    EXPECT_EQ(eval_report_to_json({}), R"({"per_case":[],"aggregate":{"n_cases":0,"n_errors":0,"means":{}}})");
    std::vector<CaseResult> cases(4);
    // An empty expected text differs from an absent one and must appear as "" in the report.
    cases[0].output = "a";
    cases[0].expected = "";
    // Only a numeric "score" inside an object adds to a mean. The string "0.5" counts as 0, so Z
    // averages (0 + 1) / 2, and the bare number 1 contributes nothing to jaccard.
    cases[0].scores = {{"exact_match", entry(1.0)}, {"Z", entry("0.5")}, {"jaccard", json(1)}};
    cases[1].output = "b";
    cases[1].scores = {{"exact_match", entry(0.0)}, {"Z", entry(1.0)},
                       {"jaccard", {{"explanation", "scorer error: x"}, {"score", 0.0}}}};
    cases[2].error = "other: target threw: E: x";
    // A case with an error is left out of the means, so exact_match is (1 + 0) / 2 and only_failed
    // does not appear there. Its scores are still written in the per-case part.
    cases[2].scores = {{"exact_match", entry(1.0)}, {"only_failed", entry(1.0)}};
    cases[3].output = "c";
    // A null score yields a mean of 0.0, which keeps the output valid JSON.
    cases[3].scores = {{"nan", entry(nullptr)}};
    EvalReport report{cases, aggregate_scores(cases)};
    EXPECT_EQ(report.aggregate.n_cases, 4u);
    EXPECT_EQ(report.aggregate.n_errors, 1u);
    const std::string text = eval_report_to_json(report);
    EXPECT_NE(text.find(R"("aggregate":{"n_cases":4,"n_errors":1,"means":{"Z":0.5,"exact_match":0.5,"jaccard":0.0,"nan":0.0}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"input":"","expected":"","output":"a","scores":{"Z":{"explanation":null,"score":"0.5"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("output":null,"scores":{"exact_match")"), std::string::npos);
    EXPECT_NE(text.find(R"("error":"other: target threw: E: x","metadata":null})"), std::string::npos);
    // A case without an error leaves the key out instead of writing null.
    EXPECT_EQ(text.find(R"("error":null)"), std::string::npos);
}

std::shared_ptr<FakeChatModel> replying(std::string text) {
    // The text is captured by value because the model calls the lambda after this function has
    // returned.
    return std::make_shared<FakeChatModel>("synth", [text](const auto&, const auto&) {
        return core::Result<core::ChatResponse>(FakeChatModel::reply(text));
    });
}

TEST(Synthesis, FiltersAndForms) {
    const std::vector<EvalCase> seeds{{"what is 2+2?", "4", json{{"secret", 1}}}, {"Seed B", std::nullopt, nullptr}};
    struct Case { const char* reply; std::uint64_t target; std::vector<std::pair<std::string, std::optional<std::string>>> out; };
    // Inputs are compared with the seeds after trimming and case folding, so "  What is 2+2?" is
    // dropped, as are blank inputs. Two new cases with the same input both stay, and a blank
    // expected becomes none. Arrays are read by position, both for a case and for the outer
    // object, and surplus cases beyond the target are cut from the end.
    const Case cases[] = {
        {R"({"cases": [{"input": "  What is 2+2?"}, {"input": "new", "expected": "  "}, {"input": "   "},
                       {"input": "new", "expected": "x"}]})", 10, {{"new", std::nullopt}, {"new", "x"}}},
        {R"({"cases": [["q1", "a1"], {"input": "q2"}, ["q3"]]})", 10, {{"q1", "a1"}, {"q2", std::nullopt}, {"q3", std::nullopt}}},
        {R"({"cases": [["q1"], ["q2"], ["q3"]]})", 2, {{"q1", std::nullopt}, {"q2", std::nullopt}}},
        {R"({"other": 1})", 3, {}},
        {R"({"cases": []})", 3, {}},
        {R"([])", 3, {}},
        {R"([[{"input": "x"}]])", 3, {{"x", std::nullopt}}},
        {R"({"cases": [{"input": "SEED b "}]})", 3, {}},
    };
    for (const auto& c : cases) {
        auto r = synthesize_eval_cases(seeds, replying(c.reply), c.target, std::nullopt, {});
        ASSERT_TRUE(r) << c.reply << ": " << r.error().to_string();
        ASSERT_EQ(r->size(), c.out.size()) << c.reply;
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_EQ((*r)[i].input, c.out[i].first);
            EXPECT_EQ((*r)[i].expected, c.out[i].second);
            // Seed metadata must not leak into generated cases.
            EXPECT_TRUE((*r)[i].metadata.is_null());
        }
    }
    // Unlike a missing "cases" key, which gives an empty list, these are errors: a wrong type, a
    // duplicate key, too many positions or a case without an input.
    for (const char* bad : {R"("text")", R"({"cases": [{"input": 5}]})", R"({"cases": [], "cases": []})",
                            R"([[], []])", R"({"cases": [{"expected": "x"}]})"}) {
        auto r = synthesize_eval_cases(seeds, replying(bad), 3, std::nullopt, {});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string().rfind("other: synth: bad batch json: ", 0), 0u) << r.error().to_string();
    }
}

TEST(Synthesis, PromptAndNoCall) {
    auto model = replying(R"({"cases": []})");
    const std::vector<EvalCase> seeds{{"q \"1\"", "a", json{{"secret", 1}}}, {"q2", std::nullopt, nullptr}};
    EXPECT_TRUE(synthesize_eval_cases(seeds, model, 0, std::nullopt, {})->empty());
    // The missing-seed check comes before the shortcut for a target of 0, so this is an error and
    // not an empty result.
    EXPECT_EQ(synthesize_eval_cases({}, model, 0, std::nullopt, {}).error().to_string(),
              "invalid input: synthesize_eval_cases: need at least one seed");
    EXPECT_EQ(model->invokes.load(), 0);
    ASSERT_TRUE(synthesize_eval_cases(seeds, model, 3, std::string(" digits only "), {}));
    // The criteria go in untrimmed, the metadata with its "secret" key is left out, and a seed
    // without an expected answer has no such field.
    EXPECT_EQ(core::message_text(model->sent().back()[1]),
              "Constraints / criteria:\n digits only \n\nSeeds (do NOT duplicate any of these in your output):\n"
              "[\n  {\n    \"input\": \"q \\\"1\\\"\",\n    \"expected\": \"a\"\n  },\n  {\n    \"input\": \"q2\"\n  }\n]"
              "\n\nGenerate 3 new cases following the same shape. Output JSON object {\"cases\": [...]} with at most 3 items.");
    // Blank criteria drop the whole constraints section, so the message starts with the seeds.
    ASSERT_TRUE(synthesize_eval_cases(seeds, model, 1, std::string("   "), {}));
    EXPECT_EQ(core::message_text(model->sent().back()[1]).rfind("Seeds (do NOT", 0), 0u);
}

// A scorer that takes its time for early cases, so later cases finish first.
class SlowFirst final : public Scorer {
public:
    std::string_view name() const override { return "slow"; }
    core::Result<ScoreResult> score(std::string_view input, std::string_view output, const std::optional<std::string>&,
                                    const rt::CancelToken&) const override {
        const int now = ++running;
        int seen = peak.load();
        // Raises peak to now unless another thread already stored a higher value. A failed
        // exchange reloads seen, so the condition is tested again against the current peak.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        if (input == "0") std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --running;
        return ScoreResult{output == "out-0" ? 1.0 : 0.5, std::string(output)};
    }
    // score() is const and runs on several threads at once, so the counters are mutable and
    // atomic.
    mutable std::atomic<int> running{0}, peak{0};
};

TEST(Harness, SlotsKeepCaseOrder) {
    std::vector<EvalCase> cases;
    // The inputs are 0, 1, 0, 3, 4, 0. The repeats show that results are matched to cases by
    // position and not by input text.
    for (int i = 0; i < 6; ++i) cases.push_back({std::to_string(i % 3 == 2 ? 0 : i), std::nullopt, nullptr});
    cases.push_back({"fail", std::nullopt, nullptr});
    auto slow = std::make_shared<SlowFirst>();
    int calls = 0;
    auto report = eval_harness_run(
        cases,
        [&](const std::string& in) -> core::Result<std::string> {
            ++calls;
            if (in == "fail") return core::fail(core::Error::other("target threw: ValueError: no"));
            return "out-" + in + "-" + std::to_string(calls);
        },
        {slow}, 3);
    ASSERT_EQ(report.per_case.size(), 7u);
    for (int i = 0; i < 6; ++i) {
        const auto& c = report.per_case[std::size_t(i)];
        // The suffix is the call number, so case 2 must hold "out-0-3": the target ran in case
        // order. The explanation repeats the output the scorer saw, so a score stored in another
        // case's slot would not match.
        EXPECT_EQ(c.output, "out-" + cases[std::size_t(i)].input + "-" + std::to_string(i + 1));
        EXPECT_EQ(c.scores.at("slow")["explanation"], *c.output);
    }
    EXPECT_EQ(report.per_case[6].error, "other: target threw: ValueError: no");
    EXPECT_TRUE(report.per_case[6].scores.empty());
    EXPECT_EQ(report.aggregate.n_errors, 1u);
    // This is an upper bound only; a run with less overlap passes too.
    EXPECT_LE(slow->peak.load(), 3);
}

}  // namespace
}  // namespace corvane::eval
