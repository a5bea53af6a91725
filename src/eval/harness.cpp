#include "eval/harness.hpp"

#include <algorithm>
#include <cmath>

#include "rt/runtime.hpp"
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

// Scorers that never wait, over every answered case once the targets are done: pure CPU work, cut
// into up to `limit` contiguous runs of cases that score side by side on the runtime.
void score_in_chunks(const std::vector<EvalCase>& cases, std::vector<CaseResult>& slots,
                     const std::vector<ScorerPtr>& scorers, std::size_t limit, const rt::CancelToken& token) {
    constexpr std::size_t kMinChunk = 64;  // below this a task costs more than the scoring it carries
    const std::size_t workers = std::clamp<std::size_t>(slots.size() / kMinChunk, 1,
                                                        std::min<std::size_t>(limit, rt::default_worker_count()));
    auto score_range = [&](std::size_t from, std::size_t to, const rt::CancelToken& t) {
        for (std::size_t i = from; i < to; ++i)
            if (slots[i].output) slots[i].scores = run_scorers(cases[i], *slots[i].output, scorers, t);
        return true;
    };
    if (workers == 1) {
        score_range(0, slots.size(), token);
        return;
    }
    // The set waits for every chunk, whatever `token` says: the chunks write into `slots`, and they are
    // short CPU work that checks no token.
    rt::TaskSet<bool> chunks;
    const std::size_t per = (slots.size() + workers - 1) / workers;
    for (std::size_t from = 0; from < slots.size(); from += per) {
        const std::size_t to = std::min(slots.size(), from + per);
        chunks.spawn([&score_range, from, to](const rt::CancelToken& t) { return score_range(from, to, t); });
    }
    while (!chunks.empty())
        if (!chunks.join_next()) break;  // only a runtime out of threads ends the wait early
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
        if (scorers.empty() || inline_scorers) continue;
        case_of.push_back(i);
        ++in_flight;
        chains.spawn([&c, output = *slot.output, &scorers](const rt::CancelToken& t) {
            return run_scorers(c, output, scorers, t);
        });
    }
    while (in_flight > 0) settle_one();
    if (inline_scorers && !scorers.empty()) score_in_chunks(cases, slots, scorers, limit, token);
    EvalReport report;
    report.aggregate = aggregate_scores(slots);
    report.per_case = std::move(slots);
    return report;
}

}  // namespace corvane::eval
