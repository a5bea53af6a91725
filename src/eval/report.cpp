/*
 * Reduces per-case results to an aggregate and renders a whole report as JSON text. The two
 * functions do not call each other: eval_report_to_json writes the aggregate stored in the report
 * and recomputes nothing. A caller that changes per_case therefore has to run aggregate_scores
 * again and store its result first.
 */
#include "eval/report.hpp"

#include "core/json_write.hpp"

namespace corvane::eval {

EvalAggregate aggregate_scores(const std::vector<CaseResult>& cases) {
    EvalAggregate out;
    out.n_cases = cases.size();
    std::map<std::string, std::pair<double, std::uint64_t>> sums;
    for (const auto& c : cases) {
        if (c.error) {
            ++out.n_errors;
            // A failed case counts in n_cases and n_errors, but scores it may carry stay out of
            // the means.
            continue;
        }
        for (const auto& [name, entry] : c.scores) {
            double v = 0.0;
            if (entry.is_object()) {
                auto it = entry.find("score");
                if (it != entry.end() && it->is_number()) v = it->get<double>();
            }
            // A scorer's first entry creates a zeroed pair. An entry without a numeric score still
            // raises the count, so 1.0 and one such entry average to 0.5.
            auto& [sum, count] = sums[name];
            sum += v;
            ++count;
        }
    }
    // The divisor is the number of entries under that name, not n_cases. It is at least 1, because
    // a name enters `sums` only where its count is raised.
    for (const auto& [name, sc] : sums) out.means.emplace(name, sc.first / double(sc.second));
    return out;
}

std::string eval_report_to_json(const EvalReport& report) {
    std::string out;
    core::JsonWriter w(out);
    auto opt = [&](const std::optional<std::string>& s) {
        if (s) w.string(*s);
        else w.null();
    };
    w.begin_object();
    w.key("per_case");
    w.begin_array();
    for (const auto& c : report.per_case) {
        w.begin_object();
        w.key("input");
        w.string(c.input);
        w.key("expected");
        opt(c.expected);
        w.key("output");
        opt(c.output);
        w.key("scores");
        w.begin_object();
        for (const auto& [name, entry] : c.scores) {
            w.key(name);
            w.value(entry);
        }
        w.end_object();
        if (c.error) {
            w.key("error");
            w.string(*c.error);
        }
        w.key("metadata");
        w.value(c.metadata);
        w.end_object();
    }
    w.end_array();
    w.key("aggregate");
    w.begin_object();
    w.key("n_cases");
    w.u64(report.aggregate.n_cases);
    w.key("n_errors");
    w.u64(report.aggregate.n_errors);
    w.key("means");
    w.begin_object();
    for (const auto& [name, mean] : report.aggregate.means) {
        w.key(name);
        w.f64(mean);  // non-finite: null
    }
    w.end_object();
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace corvane::eval
