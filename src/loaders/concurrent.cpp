#include <algorithm>
#include <optional>

#include "loaders/loader.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/task_set.hpp"

namespace corvane::loaders {

std::vector<LoaderResult<Documents>> load_concurrent(const std::vector<LoaderPtr>& loaders,
                                                     std::size_t max_concurrency) {
    std::vector<LoaderResult<Documents>> out;
    if (loaders.empty()) return out;
    const rt::Semaphore gate(std::clamp<std::size_t>(max_concurrency, 1, loaders.size()));
    using Outcome = std::pair<std::size_t, LoaderResult<Documents>>;
    rt::TaskSet<Outcome> set;
    for (std::size_t i = 0; i < loaders.size(); ++i) {
        set.spawn_gated(gate, [i, loader = loaders[i]](const rt::CancelToken&) -> Outcome {
            // The load blocks on file I/O: it runs on the blocking pool while this task waits.
            auto task = rt::spawn_blocking([loader](const rt::CancelToken&) { return loader->load(); });
            auto joined = task.join();
            if (!joined) return {i, std::unexpected(LoaderError::other("loader task panicked: " + joined.error().text))};
            return {i, std::move(*joined)};
        });
    }
    std::vector<std::optional<LoaderResult<Documents>>> slots(loaders.size());
    for (;;) {
        auto done = set.join_next();
        if (!done) break;  // closed: every task taken
        if (done->result) {
            slots[done->result->first] = std::move(done->result->second);
            continue;
        }
        // The task itself failed, so its index is lost: the lowest empty slot takes the error.
        for (auto& slot : slots) {
            if (!slot) {
                slot = std::unexpected(LoaderError::other("loader join: " + done->result.error().text));
                break;
            }
        }
    }
    out.reserve(slots.size());
    for (auto& slot : slots)
        out.push_back(slot ? std::move(*slot) : std::unexpected(LoaderError::other("loader slot lost")));
    return out;
}

}  // namespace corvane::loaders
