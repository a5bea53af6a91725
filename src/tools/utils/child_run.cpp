/*
 * Selects environment variables for a child and runs the child under two limits, the caller's
 * token and a time limit derived from it. run_child spawns, collects both output streams up to a
 * cap, then either maps the failure to an error or builds the result object. A child that exits
 * with a nonzero code is a result, not an error.
 */
#include "tools/utils/child_run.hpp"

#include <fmt/core.h>

extern char** environ;

namespace corvane::tools {

using core::Error;
using core::fail;

const std::vector<std::string>& default_passthrough() {
    static const std::vector<std::string> names{"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"};
    return names;
}

std::vector<std::string> passthrough_env(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::size_t eq = kv.find('=');
        // An entry without `=` has no name to compare and is left out.
        if (eq == std::string_view::npos) continue;
        std::string_view name = kv.substr(0, eq);
        for (const std::string& n : names) {
            if (n == name) {
                out.emplace_back(kv);
                // Stopping at the first match keeps a name listed twice from passing the variable
                // twice.
                break;
            }
        }
    }
    return out;
}

namespace {

std::string capped(const rt::Captured& c, std::uint64_t cap, const char* note) {
    std::string text = lossy_utf8(c.bytes);
    // The template arrives at run time, so fmt cannot check it while compiling; it must fit these
    // two arguments in this order.
    if (c.dropped) text += fmt::format(fmt::runtime(note), c.dropped, cap);
    return text;
}

}  // namespace

core::Result<json> run_child(const rt::ProcessSpec& spec, std::chrono::nanoseconds timeout, std::uint64_t max_output_bytes,
                             const ChildRunTexts& texts, const rt::CancelToken& token) {
    // Taken before the spawn, so starting the child counts towards both the time limit and
    // elapsed_ms.
    const auto start = rt::Clock::now();
    // The call's own limit sits below the caller's token, so the two endings can be told apart.
    std::optional<rt::CancelSource> limit;
    // Compared this way round because start + timeout could overflow. Without a limit the caller's
    // token alone can end the wait.
    if (timeout < rt::Clock::time_point::max() - start) {
        limit = rt::CancelSource::with_deadline(start + std::chrono::duration_cast<rt::Clock::duration>(timeout), token);
    }
    const rt::CancelToken wait_token = limit ? limit->token() : token;

    auto child = rt::Child::spawn(spec);
    if (!child) return fail(Error::other(fmt::format("spawn {}: {}", texts.spawn_name, os_error(child.error().os_error))));
    // Narrows the cap where size_t is smaller than 64 bits; a plain cast could wrap to a small
    // value.
    const std::size_t keep = max_output_bytes > SIZE_MAX ? SIZE_MAX : std::size_t(max_output_bytes);
    auto out = child->collect(keep, wait_token);
    if (!out) {
        // Dropping `child` on return kills its process group and reaps it in the background.
        switch (out.error().kind) {
            case rt::ProcessError::Kind::wait:
                return fail(Error::other("wait: " + os_error(out.error().os_error)));
            case rt::ProcessError::Kind::spawn:
                return fail(Error::other(fmt::format("spawn {}: {}", texts.spawn_name, os_error(out.error().os_error))));
            case rt::ProcessError::Kind::cancelled:
            case rt::ProcessError::Kind::deadline:
                // The caller's token is asked first: with a 5 s timeout and a caller deadline
                // after 2 s this gives Error::timeout, while the call's own limit running out
                // gives texts.timed_out.
                if (token.cancelled())
                    return fail(token.status() == rt::Status::deadline ? Error::timeout() : Error::cancelled());
                return fail(Error::other(texts.timed_out));
        }
    }
    json result = json::object();
    // The exit code is null when the status carries none.
    result["exit_code"] = out->status.code ? json(*out->status.code) : json(nullptr);
    result["stdout"] = capped(out->out, max_output_bytes, texts.truncated_note);
    result["stderr"] = capped(out->err, max_output_bytes, texts.truncated_note);
    result["elapsed_ms"] = elapsed_ms(start);
    return result;
}

}  // namespace corvane::tools
