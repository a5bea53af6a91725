// The evaluation report: one result per case, the aggregate over them, and the report's JSON text
// (compact, keys in the fixed order callers read).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::eval {

struct CaseResult {
    std::string input;
    std::optional<std::string> expected;
    std::optional<std::string> output;  // absent when the case failed
    std::optional<std::string> error;   // present when the case failed
    nlohmann::json metadata;
    std::map<std::string, nlohmann::json> scores;  // scorer name -> {"explanation", "score"}
};

struct EvalAggregate {
    std::uint64_t n_cases = 0;
    std::uint64_t n_errors = 0;
    // Per scorer name, the mean over the cases without error (a non-finite mean is written null).
    std::map<std::string, double> means;
};

struct EvalReport {
    std::vector<CaseResult> per_case;
    EvalAggregate aggregate;
};

// An entry whose "score" is missing or not a number counts as 0.0.
EvalAggregate aggregate_scores(const std::vector<CaseResult>& cases);
// {"per_case":[{"input","expected","output","scores","error"?,"metadata"}...],
//  "aggregate":{"n_cases","n_errors","means"}}
std::string eval_report_to_json(const EvalReport& report);

}  // namespace corvane::eval
