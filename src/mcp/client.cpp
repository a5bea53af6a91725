#include "mcp/client.hpp"

#include <limits>
#include <new>
#include <thread>

#include <pthread.h>

#include <fmt/core.h>

#include "core/trace.hpp"
#include "mcp/limits.hpp"
#include "rt/runtime.hpp"
#include "tools/utils/common.hpp"

namespace corvane::mcp {

std::string McpError::to_string() const {
    switch (kind) {
        case Kind::Transport: return "transport: " + text;
        case Kind::Protocol: return "protocol: " + text;
        case Kind::Server: return fmt::format("server error {}: {}", code, text);
        case Kind::Timeout: return "timeout after " + tools::format_duration(timeout);
    }
    return text;
}

// ------------------------------------------------------------------------------ waits in place

// Gives up the places of the reply waits that have held their thread's place in the runtime's
// pools for kReplyWaitInPlace, on their behalf: the waiter sleeps on until its reply comes and
// takes its place back then (rt::WaitPlace), so a long wait costs it one wake-up, as a short one.
// Each thread that waits in place posts its wait on a post of its own (its lock is shared with the
// watch alone, so posting costs no contended lock), and one thread looks over the posts when the
// oldest wait is due. A wait thus arms no short timer of its own (a timed sleep costs the kernel a
// timer set and cancelled, on every call that sleeps), and the watch wakes at most once per
// kReplyWatchTick, however many calls come and go; it parks while no wait is posted. The watch
// keeps only the posts with a wait up: a post joins its list when a wait is put up on it (through
// a lock-free stack the watch empties as it looks), and leaves it when the watch finds it empty or
// gives its wait's place up; so a look costs the waits in progress (and those ended since the last
// look), never the threads that once waited. Built on first use and never destroyed. Its lock is
// held across fork(): a child gets it whole, without the parent's threads, and starts a thread of
// its own.
class InPlaceWatch {
public:
    // A thread's post: the wait it holds its place in, if any.
    struct Post {
        std::mutex m;
        rt::WaitPlace* place = nullptr;  // (m) the place of the wait in place now
        Clock::time_point since;    // (m) when it began
        bool listed = false;        // (m) in the watch's list, or on the stack to it
        bool orphaned = false;      // (m) its thread ended while it was listed: the watch frees it
        Post* next = nullptr;       // while listed: the next post on the stack, then in the list
        std::uint64_t generation = 0;
    };

    static InPlaceWatch& get() {
        static InPlaceWatch* w = [] {
            auto* made = new InPlaceWatch;
            g_watch.store(made, std::memory_order_release);
            return made;
        }();
        return *w;
    }

    // This thread's post; nullptr when no thread can watch it (the OS refused one, or memory ran
    // out): the wait then times its stay in place itself.
    Post* post() noexcept {
        thread_local Held held;
        if (held.post && held.post->generation == rt::fork_generation()) return held.post;
        held.post = nullptr;  // none yet, or the parent's (a child made by fork() makes its own)
        {
            std::lock_guard g(m_);
            if (!started_) {
                try {
                    std::thread([this] { run(); }).detach();
                } catch (...) {
                    return nullptr;  // the next wait tries again
                }
                started_ = true;
            }
        }
        auto* made = new (std::nothrow) Post;
        if (!made) return nullptr;
        made->generation = rt::fork_generation();
        held.post = made;
        return made;
    }

    // Posts a wait that holds `place` on `post`.
    void put_up(Post& post, rt::WaitPlace& place) {
        bool push = false;
        {
            std::lock_guard g(post.m);
            post.place = &place;
            post.since = Clock::now();
            push = !std::exchange(post.listed, true);
        }
        if (push) {  // only this thread touches an unlisted post's link
            post.next = incoming_.load(std::memory_order_relaxed);
            while (!incoming_.compare_exchange_weak(post.next, &post, std::memory_order_seq_cst,
                                                    std::memory_order_relaxed)) {
            }
        }
        // Read after the post is up: the watch marks itself parked before it looks at the posts.
        if (parked_.load(std::memory_order_seq_cst)) {
            std::lock_guard g(m_);
            if (parked_.load(std::memory_order_relaxed)) {
                parked_.store(false, std::memory_order_relaxed);
                cv_.notify_one();
            }
        }
    }

    // Ends the wait's post: the watch has given its place up by now, or never will.
    static void take_down(Post& post) {
        std::lock_guard g(post.m);
        post.place = nullptr;
    }

    // The most posts the watch looked at in one look since the last call.
    static std::size_t most_looked_at() noexcept {
        InPlaceWatch* w = g_watch.load(std::memory_order_acquire);
        return w ? w->most_looked_at_.exchange(0, std::memory_order_relaxed) : 0;
    }

    static void before_fork() noexcept {
        InPlaceWatch* w = g_watch.load(std::memory_order_acquire);
        if (w) w->m_.lock();
        g_locked_for_fork = w;
    }
    static void after_fork_in_parent() noexcept {
        if (InPlaceWatch* w = std::exchange(g_locked_for_fork, nullptr)) w->m_.unlock();
    }
    static void after_fork_in_child() noexcept {
        InPlaceWatch* w = std::exchange(g_locked_for_fork, nullptr);
        if (!w) return;
        // The parent's thread and posts stay behind (the posts are left, never freed); its thread
        // may have been waiting on cv_.
        new (&w->m_) std::mutex;
        new (&w->cv_) std::condition_variable;
        w->incoming_.store(nullptr, std::memory_order_relaxed);
        w->posts_ = nullptr;
        w->started_ = false;
        w->parked_.store(false, std::memory_order_relaxed);
    }

private:
    // A thread's hold on its post: when the thread ends, the post is freed, by the watch if it is
    // still listed there.
    struct Held {
        Post* post = nullptr;
        ~Held() {
            if (!post || post->generation != rt::fork_generation()) return;
            {
                std::lock_guard g(post->m);
                if (post->listed) {
                    post->orphaned = true;
                    return;
                }
            }
            delete post;
        }
    };

    void run() {
        pthread_setname_np(pthread_self(), "corvane-mcp");
        std::unique_lock lk(m_);
        for (;;) {
            // Parked first, then the look: a wait posted meanwhile sees it parked and wakes it.
            parked_.store(true, std::memory_order_seq_cst);
            for (Post* p = incoming_.exchange(nullptr, std::memory_order_seq_cst); p;) {
                Post* next = p->next;
                p->next = posts_;
                posts_ = p;
                p = next;
            }
            const auto now = Clock::now();
            bool any = false;
            auto next_due = Clock::time_point::max();
            std::size_t looked_at = 0;
            for (Post** at = &posts_; *at;) {
                Post* p = *at;
                ++looked_at;
                std::unique_lock g(p->m);
                if (p->place && now - p->since < kReplyWaitInPlace) {
                    any = true;
                    next_due = std::min(next_due, p->since + kReplyWaitInPlace);
                    at = &p->next;
                    continue;
                }
                if (p->place) {
                    any = true;
                    // Refused (the OS refused the thread queued work needs), the wait holds its place.
                    std::exchange(p->place, nullptr)->give_up();  // there while posted
                }
                // Empty now: off the list (its link is read before its thread may list it again).
                *at = p->next;
                p->listed = false;
                const bool orphaned = p->orphaned;
                g.unlock();
                if (orphaned) delete p;
            }
            if (looked_at > most_looked_at_.load(std::memory_order_relaxed)) {
                most_looked_at_.store(looked_at, std::memory_order_relaxed);
            }
            if (!any) {
                cv_.wait(lk, [this] { return !parked_.load(std::memory_order_relaxed); });
                continue;
            }
            parked_.store(false, std::memory_order_relaxed);
            // One look a tick at most: the waits due within it are given up together.
            if (next_due != Clock::time_point::max()) cv_.wait_until(lk, std::max(next_due, now + kReplyWatchTick));
            else cv_.wait_for(lk, kReplyWaitInPlace);  // all given up: look again for later waits
        }
    }

    static inline std::atomic<InPlaceWatch*> g_watch{nullptr};
    static inline InPlaceWatch* g_locked_for_fork = nullptr;

    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<Post*> incoming_{nullptr};  // posts listed since the last look
    Post* posts_ = nullptr;                 // (run's alone) the posts seen at the last look
    bool started_ = false;
    std::atomic<bool> parked_{false};
    std::atomic<std::size_t> most_looked_at_{0};
};

namespace {
[[maybe_unused]] const bool g_watch_fork_handlers = pthread_atfork(&InPlaceWatch::before_fork,
                                                                   &InPlaceWatch::after_fork_in_parent,
                                                                   &InPlaceWatch::after_fork_in_child) == 0;
}  // namespace

// ------------------------------------------------------------------------------ pending table

void ReplySlot::fill(Outcome outcome) {
    {
        std::lock_guard g(m_);
        value_.emplace(std::move(outcome));
    }
    cv_.notify_one();
}

std::optional<Outcome> ReplySlot::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto filled = [this] { return value_.has_value(); };
    auto wait_filled = [&](std::unique_lock<std::mutex>& lk, std::optional<Clock::time_point> until) {
        if (until) cv_.wait_until(lk, *until, filled);
        else cv_.wait(lk, filled);
        return std::exchange(value_, std::nullopt);
    };
    // A quick reply is waited for in place: on a core worker, giving the place up would bring in
    // a replacement worker and hand the next call over to it, each time. A wait that lasts gives
    // it up after all: the reply comes from a reader that runs on the blocking pool, and a waiter
    // that kept its place there for long could hold the one that reader needs.
    rt::WaitPlace place;
    if (!place.held()) {  // not a thread of the runtime, or one that gave its place up already
        std::unique_lock lk(m_);
        return wait_filled(lk, deadline);
    }
    InPlaceWatch& watch = InPlaceWatch::get();
    InPlaceWatch::Post* post = watch.post();
    std::optional<Outcome> out;
    if (post) {  // the watch gives the place up once the wait is due
        watch.put_up(*post, place);
        {
            std::unique_lock lk(m_);
            out = wait_filled(lk, deadline);
        }
        InPlaceWatch::take_down(*post);
    } else {  // no watch: the wait times its stay in place itself
        const auto in_place_until = Clock::now() + kReplyWaitInPlace;
        std::unique_lock lk(m_);
        if (deadline && *deadline <= in_place_until) return wait_filled(lk, deadline);
        out = wait_filled(lk, in_place_until);
        if (!out) {
            lk.unlock();
            place.give_up();
            lk.lock();
            out = wait_filled(lk, deadline);
        }
    }
    place.take_back();  // may wait in line for a place: never holding this slot's lock
    return out;
}

std::size_t reply_watch_most_looked_at() noexcept { return InPlaceWatch::most_looked_at(); }

std::optional<Outcome> ReplySlot::try_take() {
    std::lock_guard g(m_);
    return std::exchange(value_, std::nullopt);
}

std::pair<std::uint64_t, std::shared_ptr<ReplySlot>> PendingTable::add() {
    auto slot = std::make_shared<ReplySlot>();
    std::lock_guard g(m_);
    const std::uint64_t id = next_id_++;
    if (closed_) slot->fill(std::unexpected(*closed_));
    else map_.insert_or_assign(id, slot);
    return {id, std::move(slot)};
}

void PendingTable::remove(std::uint64_t id) {
    std::lock_guard g(m_);
    map_.erase(id);
}

bool PendingTable::complete(std::uint64_t id, Outcome outcome) {
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard g(m_);
        auto it = map_.find(id);
        if (it == map_.end()) return false;
        slot = std::move(it->second);
        map_.erase(it);
    }
    slot->fill(std::move(outcome));
    return true;
}

void PendingTable::fail_all(const McpError& error) {
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> all;
    {
        std::lock_guard g(m_);
        all.swap(map_);
    }
    for (auto& [id, slot] : all) slot->fill(std::unexpected(error));
}

void PendingTable::close(const McpError& error) {
    {
        std::lock_guard g(m_);
        closed_ = error;
    }
    fail_all(error);
}

std::optional<McpError> PendingTable::closed() {
    std::lock_guard g(m_);
    return closed_;
}

bool PendingTable::waiting(std::uint64_t id) {
    std::lock_guard g(m_);
    return map_.contains(id);
}

// ------------------------------------------------------------------------------------ routing

namespace {

constexpr std::string_view kTarget = "corvane_mcp";

std::optional<std::uint64_t> reply_id(const json& id) {
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return std::uint64_t(id.get<std::int64_t>());
    return std::nullopt;
}

Outcome reply_outcome(const json& message) {
    auto err = message.find("error");
    if (err != message.end()) {
        std::int64_t code = -1;
        std::string text;
        if (err->is_object()) {
            auto c = err->find("code");
            if (c != err->end()) {
                if (c->is_number_integer() && !c->is_number_unsigned()) code = c->get<std::int64_t>();
                else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                    code = std::int64_t(c->get<std::uint64_t>());
            }
            auto m = err->find("message");
            if (m != err->end() && m->is_string()) text = m->get<std::string>();
        }
        return std::unexpected(McpError::server(code, std::move(text)));
    }
    auto res = message.find("result");
    return res != message.end() ? *res : json(nullptr);
}

}  // namespace

std::optional<json> route_message(PendingTable& table, const json& message, ReplyScope scope) {
    if (!message.is_object()) {
        core::trace::event(core::trace::Level::Debug, kTarget, "mcp: notification ignored",
                           {{"method", std::string_view{}}});
        return std::nullopt;
    }
    auto method = message.find("method");
    if (method != message.end()) {
        std::string_view name = method->is_string() ? std::string_view(method->get_ref<const std::string&>()) : "";
        auto id = message.find("id");
        if (id == message.end()) {
            core::trace::event(core::trace::Level::Debug, kTarget, "mcp: notification ignored", {{"method", name}});
            return std::nullopt;
        }
        // A request of the server: answered, never taken as a reply.
        json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
        if (name == "ping") answer["result"] = json::object();
        else answer["error"] = {{"code", -32601}, {"message", fmt::format("method not found: {}", name)}};
        return answer;
    }
    auto id = message.find("id");
    std::optional<std::uint64_t> rid = id != message.end() ? reply_id(*id) : std::nullopt;
    if (!rid) {
        core::trace::event(core::trace::Level::Debug, kTarget, "mcp: notification ignored",
                           {{"method", std::string_view{}}});
        return std::nullopt;
    }
    if (scope.kind == ReplyScope::Kind::None) return std::nullopt;
    if (scope.kind == ReplyScope::Kind::Only && scope.id != *rid) return std::nullopt;
    table.complete(*rid, reply_outcome(message));
    return std::nullopt;
}

// ------------------------------------------------------------------------------------- client

std::chrono::nanoseconds seconds_timeout(std::uint64_t timeout_s) noexcept {
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
    if (timeout_s >= kMax) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(timeout_s);
}

McpClient::McpClient(std::unique_ptr<Transport> transport, std::shared_ptr<PendingTable> pending,
                     std::shared_ptr<std::atomic<std::int64_t>> timeout_ns)
    : transport_(std::move(transport)), pending_(std::move(pending)), timeout_ns_(std::move(timeout_ns)) {}

McpClient::~McpClient() = default;

std::chrono::nanoseconds McpClient::timeout() const noexcept {
    return std::chrono::nanoseconds(timeout_ns_->load(std::memory_order_relaxed));
}

void McpClient::set_timeout(std::chrono::nanoseconds t) noexcept {
    timeout_ns_->store(t.count(), std::memory_order_relaxed);
}

std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds d) {
    const auto now = Clock::now();
    if (d >= Clock::time_point::max() - now - std::chrono::hours(24 * 365)) return std::nullopt;
    return now + d;
}

Outcome McpClient::request(const std::string& method, json params) {
    const std::chrono::nanoseconds limit = timeout();
    const std::optional<Clock::time_point> deadline = deadline_after(limit);
    auto [id, rx] = pending_->add();
    if (auto over = rx->try_take()) return std::move(*over);  // the session has ended
    json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    std::string bytes;
    try {
        bytes = message.dump();
    } catch (const std::exception& e) {
        pending_->remove(id);
        return std::unexpected(McpError::transport(fmt::format("serialize: {}", e.what())));
    }
    if (auto sent = transport_->send(bytes, id, deadline, limit); !sent) {
        pending_->remove(id);
        // The session ended meanwhile: its error says why, better than the write's.
        if (auto over = rx->try_take()) return std::move(*over);
        return std::unexpected(std::move(sent.error()));
    }
    // A reply that is already there wins, even with a zero time-out.
    if (auto got = rx->wait(deadline)) return std::move(*got);
    pending_->remove(id);
    // The reply may have landed between the deadline and the removal.
    if (auto late = rx->try_take()) return std::move(*late);
    return std::unexpected(McpError::timed_out(limit));
}

std::expected<void, McpError> McpClient::notify(const std::string& method, json params) {
    const std::chrono::nanoseconds limit = timeout();
    json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    std::string bytes;
    try {
        bytes = message.dump();
    } catch (const std::exception& e) {
        return std::unexpected(McpError::transport(fmt::format("serialize: {}", e.what())));
    }
    return transport_->send(bytes, std::nullopt, deadline_after(limit), limit);
}

std::expected<void, McpError> McpClient::initialize() {
    json params = {{"protocolVersion", "2024-11-05"},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "corvane-mcp"}, {"version", "0.1.2"}}}};
    auto r = request("initialize", std::move(params));
    if (!r) return std::unexpected(std::move(r.error()));
    return notify("notifications/initialized", json::object());
}

}  // namespace corvane::mcp
