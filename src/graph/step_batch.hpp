// The node tasks of one superstep with two or more tasks.
//
// The driving thread takes tasks itself, one after another, so that nodes which hold a process-wide
// lock (an interpreter's) run without a thread hand-off each. Helper threads join while tasks are
// left, one at a time: a helper is started only when none is on its way, and each helper that takes
// a task starts the next before it runs it. A helper takes a task only once no task has been taken
// for a short grace period: quick nodes are then all run by the driving thread (no fight over the
// interpreter lock, no wake-up to collect a result), while nodes that wait (I/O, a nested run, a
// lock released meanwhile) still run side by side, up to max_parallel threads in all.
//
// Finished tasks are handed to `finish` in completion order by whichever thread finishes one and
// finds nobody else doing it (one at a time, under the processing lock), so results are merged
// while the driving thread runs or sleeps, and the driving thread is woken once: when the last one
// is done, or a fatal error ends the superstep.
//
// What a stream shows of the tasks: the thread that claimed a task announces its start right
// before it runs it, and the handler its end (node_end or node_error) once the result is handed
// on. A handler that ends the superstep (an interrupt, an update the reducer refuses, a checkpoint
// not stored) or the end of the caller stops the batch, and from then on: no task announces its
// start (one claimed but not started never runs and sends nothing); each task whose start is on
// the stream and whose result was not handed on is ended there as "cancelled" (a result it still
// brings is dropped); and only after those ends goes the handler's last event (the interrupt). So
// every node_start has its end, and nothing of the superstep's tasks follows the interrupt. (Once
// the caller has ended, nobody waits for room on the stream any more: events then may be missing.)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "graph/run.hpp"
#include "rt/cancel.hpp"
#include "rt/detail/wait.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::graph::detail {

struct NodeTaskResult {
    std::string node;
    GraphResult<NodeOutput> result;
};

using TaskDone = std::expected<NodeTaskResult, rt::JoinError>;

// When set, called by the thread that claimed a task of a superstep with two or more tasks, right
// before the task's start is announced, with the task's node and token: a test holds a task there
// to land an interrupt or a failure between its claim and its start. Unset it costs one load a task.
using BeforeTaskStart = void (*)(std::string_view node, const rt::CancelToken& cancel);
inline std::atomic<BeforeTaskStart> g_before_task_start{nullptr};

template <class S>
std::expected<NodeTaskResult, rt::JoinError> run_in_place(std::string name, const std::shared_ptr<const Node<S>>& node,
                                                          S input, std::uint64_t step, const rt::CancelToken& cancel);

// How a handler ends the superstep early: the run's error, and the event that closes the stream's
// account of the superstep (an interrupt), sent once every task whose start is on the stream has
// its end there too.
struct StepStop {
    GraphError error;
    std::optional<GraphEvent> last_event;
};

// Handles one finished task (by its index); a returned stop ends the superstep. Not a template,
// so that helper threads can call the driving thread's handler.
struct Finisher {
    void* ctx;
    std::optional<StepStop> (*call)(void* ctx, std::size_t index, TaskDone done);
};

template <class S>
class StepBatch : public std::enable_shared_from_this<StepBatch<S>> {
public:
    struct Item {
        std::string name;
        std::shared_ptr<const Node<S>> node;
        S input;
    };

    // `max_threads`: threads running tasks at once, the driving one included (at least 1).
    // `caller`: the run's caller, which alone may cut short a task's wait to announce its start.
    StepBatch(std::vector<Item> items, std::uint64_t step, std::optional<rt::Sender<GraphEvent>> events,
              const rt::CancelToken& caller, const rt::CancelToken& run_token, std::size_t max_threads,
              rt::Runtime* runtime)
        : items_(std::move(items)),
          step_(step),
          events_(std::move(events)),
          caller_(caller),
          cancel_(run_token),
          helper_limit_(std::min(items_.size() - 1, std::max<std::size_t>(max_threads, 1) - 1)),
          runtime_(runtime),
          nodes_site_(helper_limit_ + 1, rt::WorkSite::Needs::all),
          phase_(items_.size(), Phase::waiting) {}

    // Runs the superstep on the calling thread with helpers, handing each finished task to
    // `finish`. Returns once every task was handed on (nullopt), a handler returned a stop (its
    // error), `caller` ended first (Cancelled), or the wait for the helpers could not be had (the OS
    // refused the thread queued work needed, and nothing of the runtime's would come back to it:
    // NoThread, never a cancel; a task whose start is on the stream ends there with that text). On
    // an early return the batch is stopped (see above): the tasks still running are cancelled and
    // their results dropped, and `finish` is never called after this returns.
    std::optional<GraphError> drive(Finisher finish, const rt::CancelToken& caller) {
        finish_ = finish;
        // The first task is claimed before any helper can start, so it always runs here: a helper
        // that came up first would take it, and an early end would then leave it running on.
        while (!caller.cancelled()) {
            auto i = claim();
            if (!i) break;
            add_helper();
            run_one(*i, 0);
        }
        std::unique_lock lk(qm_);
        auto ready = [this] { return processed_ == items_.size() || fatal_.has_value(); };
        // Every task left is claimed: the wait is on the threads that run them, and comes back where
        // each of them does.
        rt::detail::OnWorkScope on_the_nodes(nodes_site());
        rt::Status waited = rt::detail::wait(lk, cv_, this->shared_from_this(), caller, ready, &waiting_);
        std::optional<GraphError> out;
        bool refused = false;
        if (fatal_) {
            out = std::move(fatal_);
        } else if (waited == rt::Status::no_thread) {
            out = GraphError::no_thread(rt::detail::last_refused_os_error());
            refused = true;
        } else if (waited != rt::Status::ok) {
            out = GraphError::cancelled();
        }
        if (!out) return std::nullopt;
        // Ending early: no more tasks start, the running ones are cancelled, and nobody may be
        // inside `finish` once this returns. A handler's stop has stopped the announcements
        // already; the caller's end (or a result that could not be queued) stops them here.
        closed_ = true;
        stop_.store(true, std::memory_order_relaxed);
        lk.unlock();
        cancel_.cancel();
        std::lock_guard wait_for_processor(pm_);
        stop_starts(refused ? &*out : nullptr);
        return out;
    }

private:
    static std::int64_t now_ns() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::optional<std::size_t> claim() noexcept {
        if (stop_.load(std::memory_order_relaxed)) return std::nullopt;
        std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= items_.size()) return std::nullopt;
        last_claim_ns_.store(now_ns(), std::memory_order_relaxed);
        return i;
    }

    // A helper's claim: waits (asleep) while some thread took a task less than the grace period
    // ago, so that tasks which end quickly stay on the thread already running them.
    std::optional<std::size_t> claim_when_needed() noexcept {
        for (;;) {
            if (stop_.load(std::memory_order_relaxed) || next_.load(std::memory_order_relaxed) >= items_.size())
                return std::nullopt;
            const std::int64_t idle = now_ns() - last_claim_ns_.load(std::memory_order_relaxed);
            if (idle >= kGraceNs) return claim();
            std::this_thread::sleep_for(std::chrono::nanoseconds(kGraceNs - idle));
        }
    }

    // Starts a helper if tasks are left, none is on its way and the limit allows one more.
    void add_helper() {
        std::size_t slot;
        {
            std::lock_guard g(qm_);
            if (helper_pending_ || helpers_ >= helper_limit_ || closed_) return;
            if (next_.load(std::memory_order_relaxed) >= items_.size()) return;
            helper_pending_ = true;
            slot = ++helpers_;
        }
        try {
            runtime_->submit([self = this->shared_from_this(), slot] { self->helper_main(slot); });
        } catch (...) {
            std::lock_guard g(qm_);  // no helper then: the driving thread takes the tasks
            helper_pending_ = false;
        }
    }

    void helper_main(std::size_t slot) noexcept {
        {
            std::lock_guard g(qm_);
            helper_pending_ = false;
        }
        while (auto i = claim_when_needed()) {
            try {
                add_helper();
            } catch (...) {
            }
            run_one(*i, slot);
        }
    }

    // Where the tasks run: a slot for the driving thread (0) and one for each helper.
    std::shared_ptr<const rt::WorkSite> nodes_site() const { return {this->shared_from_this(), &nodes_site_}; }

    // Runs task i on this thread, in `slot` of the tasks' site, until its result is handed on.
    void run_one(std::size_t i, std::size_t slot) noexcept {
        rt::WorkSite::Running here(nodes_site_, slot);
        Item& item = items_[i];
        if (BeforeTaskStart hook = g_before_task_start.load(std::memory_order_relaxed)) hook(item.name, cancel_.token());
        std::optional<TaskDone> done;
        try {
            if (!announce_start(i)) return;  // stopped: nothing of this task is sent, nor handed on
            done.emplace(run_in_place<S>(item.name, item.node, std::move(item.input), step_, cancel_.token()));
        } catch (...) {  // only copying the name or queuing the start can throw here
            done.emplace(std::unexpected(rt::JoinError{rt::JoinError::Kind::panicked, "task panicked: out of memory"}));
        }
        try {
            std::lock_guard g(qm_);
            queue_.emplace_back(i, std::move(*done));
        } catch (...) {
            std::lock_guard g(qm_);  // counted as handed on, so the superstep still ends
            if (!fatal_) fatal_ = GraphError::other("out of memory");
            notify_locked();
        }
        process();
    }

    // Hands queued results to `finish` while this thread can hold the processing lock. A thread
    // that finds the lock taken leaves its result to the holder, which looks at the queue again
    // after letting the lock go.
    void process() noexcept {
        for (;;) {
            std::unique_lock p(pm_, std::try_to_lock);
            if (!p.owns_lock()) return;
            for (;;) {
                std::optional<std::pair<std::size_t, TaskDone>> item;
                {
                    std::lock_guard g(qm_);
                    if (queue_.empty() || closed_ || fatal_) break;
                    item.emplace(std::move(queue_.front()));
                    queue_.pop_front();
                    phase_[item->first] = Phase::ended;  // the handler sends its end
                }
                std::optional<StepStop> stop;
                try {
                    stop = finish_.call(finish_.ctx, item->first, std::move(item->second));
                } catch (...) {
                    stop.emplace(StepStop{GraphError::other("out of memory"), std::nullopt});
                }
                if (stop) {
                    stop_.store(true, std::memory_order_relaxed);
                    stop_starts();
                    if (stop->last_event) {
                        try {
                            send_event(events_, std::move(*stop->last_event), caller_);
                        } catch (...) {  // out of memory: the stream ends without it
                        }
                    }
                }
                {
                    std::lock_guard g(qm_);
                    ++processed_;
                    if (stop) fatal_ = std::move(stop->error);
                    if (processed_ == items_.size() || fatal_) notify_locked();
                }
            }
            p.unlock();
            std::lock_guard g(qm_);
            if (queue_.empty() || closed_ || fatal_) return;
        }
    }

    void notify_locked() {
        if (waiting_ > 0) cv_.notify_all();
    }

    // Announces task i's start unless the batch has stopped; false then, and the task must not run.
    bool announce_start(std::size_t i) {
        {
            std::lock_guard g(qm_);
            if (starts_closed_) return false;
            ++announcing_;
        }
        struct Announcing {
            StepBatch& batch;
            std::size_t index;
            bool sent = false;
            ~Announcing() {
                std::lock_guard g(batch.qm_);
                --batch.announcing_;
                if (sent) batch.phase_[index] = Phase::started;
                if (batch.announcing_ == 0 && batch.announce_waiting_ > 0) batch.announce_cv_.notify_all();
            }
        } announcing{*this, i};
        if (events_) send_event(events_, NodeStart{items_[i].name, step_}, caller_);
        announcing.sent = true;
        return true;
    }

    // Stops the batch (once; later calls do nothing): no task announces its start from now on, the
    // tasks are cancelled, and, after any start being announced meanwhile, each task whose start is
    // on the stream and whose result was not handed on gets its end there: "cancelled", or `why`
    // where the batch stopped for that (a refused thread).
    void stop_starts(const GraphError* why = nullptr) noexcept {
        try {
            {
                std::lock_guard g(qm_);
                if (starts_closed_) return;
                starts_closed_ = true;
            }
            cancel_.cancel();
            std::vector<std::size_t> unended;
            unended.reserve(items_.size());
            {
                std::unique_lock lk(qm_);
                auto quiet = [this] { return announcing_ == 0; };
                rt::detail::OnWorkScope on_the_nodes(nodes_site());
                (void)rt::detail::wait(lk, announce_cv_, this->shared_from_this(), caller_, quiet,
                                       &announce_waiting_);
                for (std::size_t i = 0; i < phase_.size(); ++i) {
                    if (phase_[i] != Phase::started) continue;
                    phase_[i] = Phase::ended;
                    unended.push_back(i);
                }
            }
            if (!events_) return;
            const std::string text = (why ? *why : GraphError::cancelled()).to_string();
            for (std::size_t i : unended) send_event(events_, NodeError{items_[i].name, step_, text}, caller_);
        } catch (...) {  // out of memory: the stream ends without those ends
        }
    }

    std::vector<Item> items_;  // each item is touched only by the thread that claimed it
    const std::uint64_t step_;
    const std::optional<rt::Sender<GraphEvent>> events_;
    const rt::CancelToken caller_;
    rt::CancelSource cancel_;  // a child of the run's token: the tasks' token
    const std::size_t helper_limit_;
    rt::Runtime* const runtime_;
    rt::WorkSite nodes_site_;  // the threads that run the tasks now, for a wait on them
    Finisher finish_{};
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> last_claim_ns_{now_ns()};
    static constexpr std::int64_t kGraceNs = 50'000;

    std::mutex pm_;  // held while a result is handed to `finish`

    std::mutex qm_;  // guards what follows
    std::condition_variable cv_;
    std::deque<std::pair<std::size_t, TaskDone>> queue_;
    std::size_t processed_ = 0;
    std::optional<GraphError> fatal_;
    bool closed_ = false;
    bool helper_pending_ = false;
    std::size_t helpers_ = 0;
    std::size_t waiting_ = 0;
    // How far each task got on the stream: its start sent (started), its end sent or left to the
    // handler (ended).
    enum class Phase : unsigned char { waiting, started, ended };
    std::vector<Phase> phase_;
    std::condition_variable announce_cv_;  // signalled when no start is being announced
    std::size_t announcing_ = 0;           // starts being sent now
    std::size_t announce_waiting_ = 0;
    bool starts_closed_ = false;  // the batch stopped: no task announces its start any more
};

}  // namespace corvane::graph::detail
