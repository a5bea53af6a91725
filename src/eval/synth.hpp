// Evaluation case synthesis: a chat model expands a few seed cases into new ones of the same shape;
// blank inputs and inputs that repeat a seed (trimmed, lower-cased) are dropped. At most one model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/interfaces.hpp"

namespace corvane::eval {

struct EvalCase {
    std::string input;
    std::optional<std::string> expected;
    nlohmann::json metadata;  // never sent to the model; null in synthesized cases
};

// The seeds as the model sees them: a pretty-printed array of {"input", "expected"?}.
std::string synth_seeds_json(const std::vector<EvalCase>& seeds);
std::string synth_user_text(const std::vector<EvalCase>& seeds, std::uint64_t target_count,
                            const std::optional<std::string>& criteria);
const nlohmann::json& synth_schema();

struct SynthCase {
    std::string input;
    std::optional<std::string> expected;
};
// The reply text as a batch of cases (see the reader for the accepted forms).
core::JsonResult<std::vector<SynthCase>> read_synth_batch(std::string_view text);

core::Result<std::vector<EvalCase>> synthesize_eval_cases(const std::vector<EvalCase>& seeds,
                                                          const core::ChatModelPtr& model, std::uint64_t target_count,
                                                          const std::optional<std::string>& criteria,
                                                          const rt::CancelToken& token);

}  // namespace corvane::eval
