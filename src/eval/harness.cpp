#include "eval/harness.hpp"

#include <algorithm>
#include <cmath>

#include "rt/task_set.hpp"

namespace corvane::eval {
namespace {

nlohmann::json score_entry(const core::Result<ScoreResult>& r) {
    nlohmann::json entry = nlohmann::json::object();
    if (r) {
        entry["explanation"] = r->explanation ? nlohmann::json(*r->explanation) : nlohmann::json(nullptr);
        entry["score"] = std::isfinite(r->score) ? nlohmann::json(r->score) : nlohmann::json(nullptr);
    } else {
        entry["explanation"] = "scorer error: " + r.error().to_string();
        entry["score"] = 0.0;
    }
    return entry;
}

std::map<std::string, nlohmann::json> run_scorers(const EvalCase& c, const std::string& output,
                                                  const std::vector<ScorerPtr>& scorers, const rt::CancelToken& token) {
    std::map<std::string, nlohmann::json> scores;
    for (const auto& s : scorers)
        scores[std::string(s->name())] = score_entry(s->score(c.input, output, c.expected, token));
    return scores;
}

}  // namespace

EvalReport eval_harness_run(const std::vector<EvalCase>& cases, const EvalTarget& target,
                            const std::vector<ScorerPtr>& scorers, std::uint64_t max_parallel,
                            const rt::CancelToken& token) {
    const std::size_t limit = std::size_t(std::max<std::uint64_t>(max_parallel, 1));
    // Scorers that never wait gain nothing from another thread: they run here, between targets.
    const bool inline_scorers =
        std::all_of(scorers.begin(), scorers.end(), [](const ScorerPtr& s) { return s->immediate(); });
    std::vector<CaseResult> slots(cases.size());
    rt::TaskSet<std::map<std::string, nlohmann::json>> chains(token);
    std::vector<std::size_t> case_of;  // task number -> case index
    std::size_t in_flight = 0;
    auto settle_one = [&] {
        auto done = chains.join_next(token);
        --in_flight;
        if (!done) return;  // the token ended the wait: the slot keeps no scores
        auto& slot = slots[case_of[done->index]];
        if (done->result) {
            slot.scores = std::move(*done->result);
        } else {
            slot.error = core::Error::other("scorers failed: " + done->result.error().text).to_string();
            slot.output.reset();
        }
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        while (in_flight >= limit) settle_one();
        const EvalCase& c = cases[i];
        CaseResult& slot = slots[i];
        slot.input = c.input;
        slot.expected = c.expected;
        slot.metadata = c.metadata;
        auto answer = target(c.input);
        if (!answer) {
            slot.error = answer.error().to_string();
            continue;
        }
        slot.output = std::move(*answer);
        if (scorers.empty()) continue;
        if (inline_scorers) {
            slot.scores = run_scorers(c, *slot.output, scorers, token);
            continue;
        }
        case_of.push_back(i);
        ++in_flight;
        chains.spawn([&c, output = *slot.output, &scorers](const rt::CancelToken& t) {
            return run_scorers(c, output, scorers, t);
        });
    }
    while (in_flight > 0) settle_one();
    EvalReport report;
    report.aggregate = aggregate_scores(slots);
    report.per_case = std::move(slots);
    return report;
}

}  // namespace corvane::eval
