// The evaluation harness: runs a target on every case, applies every scorer to each output and
// collects one result per case, in case order.
//
// The target is called on the calling thread only, one case at a time (a target that must hold a
// lock of its own, such as an interpreter's, is called from one thread). The scorers of up to
// `max_parallel` cases run meanwhile on the runtime, each case's scorers one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "eval/report.hpp"
#include "eval/scorers.hpp"
#include "eval/synth.hpp"
#include "rt/cancel.hpp"

namespace corvane::eval {

// The target's answer for one input, or the error that fails the case (its display text becomes
// the case's error).
using EvalTarget = std::function<core::Result<std::string>(const std::string& input)>;

// The report of the run; 0 cases in flight behaves as 1.
EvalReport eval_harness_run(const std::vector<EvalCase>& cases, const EvalTarget& target,
                            const std::vector<ScorerPtr>& scorers, std::uint64_t max_parallel,
                            const rt::CancelToken& token = {});

}  // namespace corvane::eval
