/*
 * Asks a chat model to grade text and turns its JSON reply into checked results, for single
 * answers against a reference and for pairs of responses. Both routes run alike: build a system
 * and a user message, make one structured request, read the reply strictly, then check or
 * normalise the values. The readers judge only the shape of the JSON; ranges and winner names are
 * settled afterwards by `judge` and `compare`. The pairwise route also chooses which response is
 * shown as A, and must map the model's answer back through that same choice.
 */
#include "eval/judge.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/keyed_hash.hpp"
#include "core/white_space.hpp"
#include "eval/json_fields.hpp"

namespace corvane::eval {
namespace {

using core::JsonReader;
using nlohmann::json;

// Used when no criteria are passed to the constructor. Criteria travel in the user message, while
// the system texts below stay the same for every judge.
constexpr std::string_view kDefaultJudgeCriteria =
    "Does the prediction match the reference answer in meaning and factual content? Paraphrases count as "
    "correct. Missing key facts, factual errors, or off-topic content should lower the score.";
constexpr std::string_view kDefaultPairwiseCriteria =
    "Pick the response that better answers the user's input \u2014 accuracy, completeness, helpfulness, and "
    "absence of hallucinations matter. Treat tone differences as ties unless the criteria say otherwise.";
constexpr std::string_view kJudgeSystem =
    "You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 scale "
    "based on the given criteria. Return ONLY the JSON object specified by the schema. Keep reasoning short "
    "(\u22642 sentences).";
constexpr std::string_view kPairwiseSystem =
    "You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same input. Return "
    "ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 sentences).";

// A number read from the reply, narrowed to 32 bits (too large: infinity).
core::JsonResult<float> read_number_f32(JsonReader& rd) {
    auto n = rd.read_number();
    if (!n) return std::unexpected(n.error());
    // The reader tags how the number was written, so the value is taken from the member that the
    // tag names; an integer such as 1 is as good a score as 1.0.
    switch (n->type) {
        case JsonReader::Number::Unsigned: return float(n->u);
        case JsonReader::Number::Signed: return float(n->i);
        case JsonReader::Number::Float: return float(n->f);
    }
    // Every listed case returns above; this only gives the function a value for a tag outside
    // them.
    return 0.0f;
}

// `n` is the number of elements found before the array ended, and `what` carries the full
// expectation, count included.
core::JsonError bad_length(JsonReader& rd, std::size_t n, std::string_view what) {
    return rd.error(fmt::format("invalid length {}, expected {}", n, what));
}

}  // namespace

// The first token picks one of two layouts, and any other kind of value is a type error. The
// fields land in `out` as they are read, but `out` is returned only once the whole text has
// passed.
core::JsonResult<JudgeScore> read_judge_score(std::string_view text) {
    JsonReader rd(text);
    JudgeScore out;
    const auto kind = rd.peek();
    if (kind == JsonReader::Kind::Object) {
        // Presence needs its own flags: 0.0 and an empty string are legal values, so the defaults
        // in `out` can't show that a field was absent.
        bool have_score = false, have_reasoning = false;
        auto r = read_object_fields(rd, "struct JudgeScore", [&](std::string_view key) -> core::JsonResult<bool> {
            if (key == "score")
                return read_field_once(rd, "score", have_score, out.score, [&] { return read_number_f32(rd); });
            if (key == "reasoning")
                return read_field_once(rd, "reasoning", have_reasoning, out.reasoning, [&] { return rd.read_string(); });
            return false;
        });
        if (!r) return std::unexpected(r.error());
        // Checked after the whole object has been read, since the fields may come in either order.
        if (!have_score) return std::unexpected(rd.error("missing field `score`"));
        if (!have_reasoning) return std::unexpected(rd.error("missing field `reasoning`"));
    } else if (kind == JsonReader::Kind::Array) {
        constexpr std::string_view what = "struct JudgeScore with 2 elements";
        if (auto r = rd.begin_array("struct JudgeScore"); !r) return std::unexpected(r.error());
        // Both elements are required here, so `read_leading_elements`, which lets later ones be
        // left off, would be too lenient. For `[0.5]` the round with i = 1 finds no element and
        // fails with "invalid length 1, expected struct JudgeScore with 2 elements".
        for (std::size_t i = 0; i < 2; ++i) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(bad_length(rd, i, what));
            auto r = i == 0 ? read_into(out.score, read_number_f32(rd)) : read_into(out.reasoning, rd.read_string());
            if (!r) return std::unexpected(r.error());
        }
        // One more step past the two elements: it has to report the end of the array, and a third
        // element is refused without being read.
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) return std::unexpected(rd.error("trailing elements, expected struct JudgeScore with 2 elements"));
    } else {
        return std::unexpected(rd.invalid_type("struct JudgeScore"));
    }
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return out;
}

std::string f32_text(float v) {
    // Ample for fixed notation: the largest float takes 39 digits and a sign, and the smallest
    // takes some 45 places after the point.
    char buf[128];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------------------------------- judge

const json& LlmJudge::schema() {
    // Built on the first call and shared from then on; initialisation of a local static is
    // thread-safe, and the returned reference stays valid for later callers.
    static const json s = {
        {"type", "object"},
        {"properties",
         {{"score",
           {{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}, {"description", "0.0 = wrong, 1.0 = fully correct"}}},
          {"reasoning", {{"type", "string"}, {"description", "\u22642 sentences explaining the score"}}}}},
        {"required", json::array({"score", "reasoning"})}};
    return s;
}

LlmJudge::LlmJudge(core::ChatModelPtr model, std::optional<std::string> criteria)
    : criteria_(criteria ? std::move(*criteria) : std::string(kDefaultJudgeCriteria)),
      structured_(std::make_shared<parsers::StructuredChatModel>("JudgeScore", schema(), std::move(model), true)) {}

std::string LlmJudge::user_text(std::string_view prediction, std::string_view reference) const {
    std::string out = "Criteria:\n";
    out += criteria_;
    out += "\n\n---\n\nReference answer:\n";
    out += reference;
    out += "\n\n---\n\nPrediction:\n";
    out += prediction;
    out += "\n\nScore the prediction.";
    return out;
}

core::Result<JudgeScore> LlmJudge::judge(std::string_view prediction, std::string_view reference,
                                         const rt::CancelToken& token) const {
    std::vector<core::Message> messages{core::Message::system(std::string(kJudgeSystem)),
                                        core::Message::user(user_text(prediction, reference))};
    // A failed request keeps its own error; only faults in the reply's content become parse errors
    // below.
    auto text = structured_->invoke_structured_text(std::move(messages), core::ChatOptions{}, token);
    if (!text) return core::fail(std::move(text.error()));
    auto score = read_judge_score(*text);
    if (!score)
        return core::fail(core::Error::parse("LlmJudge: malformed JudgeScore: " + score.error().to_string()));
    const float s = score->score;
    // The schema's bounds are not relied on. The test runs on the narrowed value, so 1.00000001
    // has already become 1.0 and passes, while 1.2 fails with "score 1.2 out of [0.0, 1.0]". The
    // score is refused, not clamped.
    if (!std::isfinite(s) || !(s >= 0.0f && s <= 1.0f))
        return core::fail(core::Error::parse(fmt::format("LlmJudge: score {} out of [0.0, 1.0]", f32_text(s))));
    return std::move(*score);
}

LlmJudgeScorer::LlmJudgeScorer(core::ChatModelPtr model, std::optional<std::string> criteria)
    : name_("llm_judge"), judge_(std::make_shared<const LlmJudge>(std::move(model), std::move(criteria))) {}

core::Result<ScoreResult> LlmJudgeScorer::score(std::string_view, std::string_view output,
                                                const std::optional<std::string>& expected,
                                                const rt::CancelToken& token) const {
    if (!expected) return core::fail(core::Error::invalid_input("LlmJudgeScorer requires `expected`"));
    auto j = judge_->judge(output, *expected, token);
    if (!j) return core::fail(std::move(j.error()));
    // `judge` has already refused anything outside the range, so the clamp changes nothing and
    // merely restates the bounds after widening.
    return ScoreResult{std::clamp(double(j->score), 0.0, 1.0), std::move(j->reasoning)};
}

// ------------------------------------------------------------------------------------- pairwise

core::JsonResult<RawJudgement> read_raw_judgement(std::string_view text) {
    JsonReader rd(text);
    RawJudgement out;
    const auto kind = rd.peek();
    if (kind == JsonReader::Kind::Object) {
        bool have_winner = false, have_confidence = false, have_reason = false;
        auto r = read_object_fields(rd, "struct RawJudgement", [&](std::string_view key) -> core::JsonResult<bool> {
            if (key == "winner")
                return read_field_once(rd, "winner", have_winner, out.winner, [&] { return rd.read_string(); });
            if (key == "confidence")
                return read_field_once(rd, "confidence", have_confidence, out.confidence,
                                       [&] { return read_number_f32(rd); });
            if (key == "reason")
                return read_field_once(rd, "reason", have_reason, out.reason, [&] { return rd.read_string(); });
            return false;
        });
        if (!r) return std::unexpected(r.error());
        if (!have_winner) return std::unexpected(rd.error("missing field `winner`"));
    } else if (kind == JsonReader::Kind::Array) {
        // [winner, confidence, reason]; the later two may be left off.
        auto r = read_leading_elements(rd, "struct RawJudgement", 3, [&](std::size_t i) -> core::JsonResult<void> {
            // `["A"]` gives winner "A" and leaves the other two at their defaults. A fourth
            // element is refused before this callback runs, so the last return always stands for i
            // = 2.
            if (i == 0) return read_into(out.winner, rd.read_string());
            if (i == 1) return read_into(out.confidence, read_number_f32(rd));
            return read_into(out.reason, rd.read_string());
        });
        if (!r) return std::unexpected(r.error());
    } else {
        return std::unexpected(rd.invalid_type("struct RawJudgement"));
    }
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return out;
}

// The result depends only on the three texts, so repeating a comparison gives the same labels. The
// byte 0xFF never occurs in valid UTF-8, so as a separator it keeps "ab" + "c" apart from "a" +
// "bc". Left and right are hashed in order: exchanging them gives a new hash, not necessarily the
// opposite labelling.
bool pairwise_swapped(std::string_view input, std::string_view left, std::string_view right) {
    std::string bytes;
    bytes.reserve(input.size() + left.size() + right.size() + 3);
    bytes.append(input).push_back('\xFF');
    bytes.append(left).push_back('\xFF');
    bytes.append(right).push_back('\xFF');
    return (core::siphash13(bytes, 0, 0) & 1) == 0;  // zero keys: the same labelling in every process
}

const json& PairwiseEvaluator::schema() {
    static const json s = {
        {"type", "object"},
        {"properties",
         {{"winner",
           {{"type", "string"},
            {"enum", json::array({"A", "B", "tie"})},
            {"description", "Which candidate is better, or 'tie'."}}},
          {"confidence", {{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}}},
          {"reason", {{"type", "string"}, {"description", "\u22642 sentences."}}}}},
        {"required", json::array({"winner", "confidence", "reason"})}};
    return s;
}

PairwiseEvaluator::PairwiseEvaluator(core::ChatModelPtr model, std::optional<std::string> criteria)
    : criteria_(criteria ? std::move(*criteria) : std::string(kDefaultPairwiseCriteria)),
      structured_(
          std::make_shared<parsers::StructuredChatModel>("PairwiseJudgement", schema(), std::move(model), true)) {}

core::Result<PairwiseVerdict> PairwiseEvaluator::compare(std::string_view input, std::string_view left,
                                                         std::string_view right, bool randomize_order,
                                                         const rt::CancelToken& token) const {
    // Without `randomize_order` nothing is hashed and left is always A. The flag is needed again
    // below to translate the winner.
    const bool swapped = randomize_order && pairwise_swapped(input, left, right);
    const std::string_view a = swapped ? right : left;
    const std::string_view b = swapped ? left : right;
    std::string user = "Criteria:\n";
    // Trimmed only here, so `criteria()` still returns the text as given; `LlmJudge` sends its
    // criteria untrimmed.
    user += core::trim_white_space(criteria_);
    user += "\n\nInput:\n";
    user += input;
    user += "\n\nResponse A:\n";
    user += a;
    user += "\n\nResponse B:\n";
    user += b;
    std::vector<core::Message> messages{core::Message::system(std::string(kPairwiseSystem)),
                                        core::Message::user(std::move(user))};
    auto text = structured_->invoke_structured_text(std::move(messages), core::ChatOptions{}, token);
    if (!text) return core::fail(std::move(text.error()));
    auto raw = read_raw_judgement(*text);
    if (!raw) return core::fail(core::Error::other("pairwise: bad judgement json: " + raw.error().to_string()));
    PairwiseVerdict out;
    // Out-of-range confidence is pulled to the nearer bound instead of failing the call, unlike a
    // judge's score: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    out.confidence = raw->confidence < 0.0f ? 0.0f : raw->confidence > 1.0f ? 1.0f : raw->confidence;
    // Lower-cased in a copy, ASCII letters only, so "A", "a" and "TIE" all match. The error for an
    // unknown winner therefore shows the lower-cased text.
    std::string w = raw->winner;
    for (char& c : w)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (w == "a") {
        // Undoes the labelling: when swapped, A was the right response, so "a" means Right. This
        // must agree with how `a` and `b` were assigned above, or verdicts would be reversed.
        out.winner = swapped ? PairwiseWinner::Right : PairwiseWinner::Left;
    } else if (w == "b") {
        out.winner = swapped ? PairwiseWinner::Left : PairwiseWinner::Right;
    } else if (w == "tie" || w == "draw" || w == "equal" || w == "neither") {
        // A tie is the same under either labelling. The schema offers only "tie"; the synonyms are
        // accepted as well.
        out.winner = PairwiseWinner::Tie;
    } else {
        return core::fail(core::Error::other(fmt::format("pairwise: judge returned unknown winner `{}`", w)));
    }
    // Passed on untranslated: any "A" or "B" in the reason refers to the labels in the prompt.
    // After a swap, "A is clearer" speaks of the right response.
    out.reason = std::move(raw->reason);
    return out;
}

}  // namespace corvane::eval
