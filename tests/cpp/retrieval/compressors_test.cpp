// What Python cannot reach of the compressors: a failed extraction task fails the call, pipeline
// steps run on an empty input and stop after one, and the retriever's candidate count.
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fakes.hpp"
#include "retrieval/compressors.hpp"

namespace corvane::retrieval {
namespace {

using Docs = std::vector<core::Document>;

core::Document doc(std::string content) {
  core::Document d;
  d.content = std::move(content);
  d.metadata = nlohmann::json::object();
  return d;
}

// Returns its input, or nothing, or an error; counts its calls.
class StepCompressor : public Compressor {
 public:
  enum class Does { keep, empty, fail };
  explicit StepCompressor(Does does) : does_(does) {}
  core::Result<Docs> compress(std::string_view, Docs docs, const rt::CancelToken&) override {
    // Counted before the outcome is chosen, so a step that fails or empties the list still shows
    // that it ran.
    ++calls;
    inputs.push_back(docs.size());
    if (does_ == Does::fail) return core::fail(core::Error::invalid_input("step failed"));
    if (does_ == Does::empty) return Docs{};
    // The list goes back unchanged, so what the next step or the caller receives is exactly what
    // this step was given.
    return docs;
  }
  std::atomic<int> calls{0};
  std::vector<std::size_t> inputs;

 private:
  Does does_;
};

// Each pipeline holds its steps through shared pointers, so the counters stay readable after the
// call. The four parts cover an emptied list, an empty input, a failing step and a pipeline with
// no steps.
TEST(PipelineCompressor, StepsRunInOrderAndStopOnEmptyOrError) {
  using D = StepCompressor::Does;
  auto keep = std::make_shared<StepCompressor>(D::keep);
  auto empty = std::make_shared<StepCompressor>(D::empty);
  auto after = std::make_shared<StepCompressor>(D::keep);
  PipelineCompressor p({keep, empty, after});
  auto out = p.compress("q", {doc("a"), doc("b")}, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  // The braces build a vector with the one element 2, so this checks both that the step ran once
  // and that it saw two documents.
  EXPECT_EQ(keep->inputs, std::vector<std::size_t>{2});
  EXPECT_EQ(empty->calls, 1);
  EXPECT_EQ(after->calls, 0);

  // The first step runs even on an empty input (and then ends the pipeline).
  auto first = std::make_shared<StepCompressor>(D::keep);
  auto second = std::make_shared<StepCompressor>(D::keep);
  ASSERT_TRUE(PipelineCompressor({first, second}).compress("q", {}, {}));
  EXPECT_EQ(first->inputs, std::vector<std::size_t>{0});
  EXPECT_EQ(second->calls, 0);

  // The error comes back as the step reported it, with no pipeline prefix, and the step behind it
  // is not run.
  auto failing = std::make_shared<StepCompressor>(D::fail);
  auto never = std::make_shared<StepCompressor>(D::keep);
  auto err = PipelineCompressor({failing, never}).compress("q", {doc("a")}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "invalid input: step failed");
  EXPECT_EQ(never->calls, 0);

  // With no steps the input comes back as it was, in the same order.
  auto same = PipelineCompressor({}).compress("q", {doc("a"), doc("b")}, {});
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[1].content, "b");
}

TEST(LlmExtractCompressor, TaskFailureFailsTheCall) {
  auto model = std::make_shared<core::testing::FakeChatModel>(
      "fake", [](const std::vector<core::Message>& m, const core::ChatOptions&) -> core::Result<core::ChatResponse> {
        // The second message is the user text, which ends with the document's content on its own
        // line, so the leading newline matches only a document whose whole last line is "bad".
        if (core::message_text(m[1]).ends_with("\nbad")) throw std::runtime_error("boom");
        return core::testing::FakeChatModel::reply("kept");
      });
  // The bad document sits between two good ones, so the failure must outlive the successes around
  // it: no partial list is returned.
  LlmExtractCompressor c(model, "p", 1);
  auto out = c.compress("q", {doc("good"), doc("bad"), doc("good")}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "other: compress join: task panicked: boom");

  // A model error is no task failure: its document is dropped.
  auto erring = std::make_shared<core::testing::FakeChatModel>(
      "fake", [](const std::vector<core::Message>& m, const core::ChatOptions&) -> core::Result<core::ChatResponse> {
        if (core::message_text(m[1]).ends_with("\nbad")) return core::fail(core::Error::other("refused"));
        // The blanks around the reply are there to be trimmed: the surviving document carries
        // "kept" as its content, not its own "good".
        return core::testing::FakeChatModel::reply(" kept\n");
      });
  auto kept = LlmExtractCompressor(erring, "p", 0).compress("q", {doc("good"), doc("bad")}, {});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].content, "kept");
  // A limit of 0 is raised to 1, which is why the call above, also built with 0, can run at all.
  EXPECT_EQ(LlmExtractCompressor(erring, "p", 0).max_concurrency(), 1u);
}

TEST(EmbeddingsFilter, Similarity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The dot product is 3 and the lengths are 1 and 5, which gives 3/5. The comparison is exact, so
  // a change in rounding shows up here too.
  EXPECT_EQ(filter_similarity(std::vector<float>{1, 0}, std::vector<float>{3, 4}), 3.0f / 5.0f);
  // The third component is left out of the norm as well as the dot product; counting the 9 in the
  // norm would give about 0.066 instead.
  EXPECT_EQ(filter_similarity(std::vector<float>{1, 0, 9}, std::vector<float>{3, 4}), 3.0f / 5.0f);  // common length
  // A zero vector has no direction; the result is 0 rather than the NaN of 0/0, and an empty
  // vector is treated the same way.
  EXPECT_EQ(filter_similarity(std::vector<float>{1, 0}, std::vector<float>{0, 0}), 0.0f);
  EXPECT_EQ(filter_similarity(std::vector<float>{}, std::vector<float>{1}), 0.0f);
  // A NaN component must stay visible in the result. It needs isnan because NaN compares unequal
  // to itself.
  EXPECT_TRUE(std::isnan(filter_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

TEST(ExtractReply, KeepsOrDrops) {
  EXPECT_FALSE(extract_reply_keeps(""));
  // The marker matches in any letter case but only as the whole reply; one extra full stop, as
  // below, makes it ordinary text that is kept.
  EXPECT_FALSE(extract_reply_keeps("nO_oUtPuT"));
  EXPECT_TRUE(extract_reply_keeps("NO_OUTPUT."));
  EXPECT_TRUE(extract_reply_keeps("NO-OUTPUT"));
  // The fake models above rely on this layout when they look for the content after the last
  // newline.
  EXPECT_EQ(extract_user_text("q", "c"), "Query: q\n\nDocument:\nc");
  EXPECT_EQ(kDefaultExtractPrompt.size(), 231u);
}

// Answers `asked` documents (up to what it holds) and records the count it was asked for.
class CountingRetriever : public Retriever {
 public:
  core::Result<Docs> retrieve(std::string_view, std::size_t k, const rt::CancelToken&) override {
    asked.push_back(k);
    Docs out;
    // Holds ten documents, so a huge count neither loops for long nor allocates much.
    for (std::size_t i = 0; i < std::min<std::size_t>(k, 10); ++i) out.push_back(doc(std::to_string(i)));
    return out;
  }
  std::vector<std::size_t> asked;
};

TEST(ContextualCompressionRetriever, AsksForKTimesFactorAndCuts) {
  auto base = std::make_shared<CountingRetriever>();
  auto step = std::make_shared<StepCompressor>(StepCompressor::Does::keep);
  // A factor of 0 becomes 1. This retriever is never queried, so it leaves no entry in the shared
  // counters.
  ContextualCompressionRetriever r(base, step, 0);
  EXPECT_EQ(r.over_fetch_factor(), 1u);
  ContextualCompressionRetriever three(base, step, 3);
  // Asks the base for 2 * 3 = 6, compresses all six and only then cuts to 2.
  auto out = three.retrieve("q", 2, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);
  ASSERT_TRUE(three.retrieve("q", 0, {}));  // k 0 still asks the base and the compressor
  // Three times this count does not fit in size_t. The product must stop at the maximum, since a
  // wrapped one would ask for fewer documents than the caller wants.
  ASSERT_TRUE(three.retrieve("q", std::numeric_limits<std::size_t>::max() / 2, {}));
  EXPECT_EQ(base->asked, (std::vector<std::size_t>{6, 0, std::numeric_limits<std::size_t>::max()}));
  EXPECT_EQ(step->inputs, (std::vector<std::size_t>{6, 0, 10}));
}

}  // namespace
}  // namespace corvane::retrieval
