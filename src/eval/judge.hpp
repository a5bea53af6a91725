// Model judges. `LlmJudge` grades a prediction against a reference through a chat model bound to
// the "JudgeScore" schema; `LlmJudgeScorer` puts a judge behind the Scorer interface;
// `PairwiseEvaluator` asks which of two responses to one input is better, under a deterministic
// shuffle of the A/B labels that halves position bias. All immutable and shareable; each call
// builds its own messages and makes exactly one model request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "eval/scorers.hpp"
#include "parsers/structured.hpp"

namespace corvane::eval {

struct JudgeScore {
    float score = 0.0f;  // in [0.0, 1.0]
    std::string reasoning;
};

// The reply text read as a JudgeScore: an object with a number "score" and a string "reasoning"
// (other keys ignored, a key twice refused) or the array [score, reasoning]. Does not range-check.
core::JsonResult<JudgeScore> read_judge_score(std::string_view text);
// The shortest fixed-notation text that reads back as `v`: "1.2", "2", "-0.25", "inf".
std::string f32_text(float v);

class LlmJudge {
public:
    // No criteria: the default; a given text (even empty) is used unchanged.
    LlmJudge(core::ChatModelPtr model, std::optional<std::string> criteria);

    core::Result<JudgeScore> judge(std::string_view prediction, std::string_view reference,
                                   const rt::CancelToken& token) const;

    const std::string& criteria() const noexcept { return criteria_; }
    const parsers::StructuredChatModel& structured() const noexcept { return *structured_; }

    static const nlohmann::json& schema();
    // The user text of one judgement.
    std::string user_text(std::string_view prediction, std::string_view reference) const;

private:
    std::string criteria_;
    std::shared_ptr<parsers::StructuredChatModel> structured_;
};
using LlmJudgePtr = std::shared_ptr<const LlmJudge>;

class LlmJudgeScorer final : public Scorer {
public:
    // Named "llm_judge".
    LlmJudgeScorer(core::ChatModelPtr model, std::optional<std::string> criteria);
    LlmJudgeScorer(std::string name, LlmJudgePtr judge) : name_(std::move(name)), judge_(std::move(judge)) {}

    std::string_view name() const override { return name_; }
    // Without expected: InvalidInput, no model call. The judge's score widened, its reasoning as
    // the explanation.
    core::Result<ScoreResult> score(std::string_view input, std::string_view output,
                                    const std::optional<std::string>& expected,
                                    const rt::CancelToken& token) const override;

    const LlmJudgePtr& judge() const noexcept { return judge_; }

private:
    std::string name_;
    LlmJudgePtr judge_;
};

enum class PairwiseWinner : std::uint8_t { Left, Right, Tie };

struct PairwiseVerdict {
    PairwiseWinner winner = PairwiseWinner::Tie;
    float confidence = 0.0f;  // in [0.0, 1.0]
    std::string reason;
};

// The verdict as the model wrote it.
struct RawJudgement {
    std::string winner;
    float confidence = 0.0f;  // 0.0 when absent
    std::string reason;       // empty when absent
};
core::JsonResult<RawJudgement> read_raw_judgement(std::string_view text);

// Whether the labelling puts `right` as Response A: SipHash-1-3 (zero keys) of input 0xFF left 0xFF
// right 0xFF has its lowest bit clear.
bool pairwise_swapped(std::string_view input, std::string_view left, std::string_view right);

class PairwiseEvaluator {
public:
    PairwiseEvaluator(core::ChatModelPtr model, std::optional<std::string> criteria);

    core::Result<PairwiseVerdict> compare(std::string_view input, std::string_view left, std::string_view right,
                                          bool randomize_order, const rt::CancelToken& token) const;

    const std::string& criteria() const noexcept { return criteria_; }
    static const nlohmann::json& schema();

private:
    std::string criteria_;
    std::shared_ptr<parsers::StructuredChatModel> structured_;
};

}  // namespace corvane::eval
