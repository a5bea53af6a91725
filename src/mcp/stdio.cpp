// The stdio transport: a child process whose standard input takes one message per line and whose
// standard output carries the server's messages, read by a task on the blocking pool; its
// standard error is drained by a second task.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/trace.hpp"
#include "core/white_space.hpp"
#include "mcp/client.hpp"
#include "mcp/pipe_io.hpp"
#include "rt/process.hpp"
#include "rt/runtime.hpp"
#include "tools/utils/common.hpp"

namespace corvane::mcp {
namespace {

namespace trace = core::trace;
constexpr std::string_view kTarget = "corvane_mcp";

// The child's standard input: one whole message at a time. A message the pipe took only in part
// when its request's time-out passed is finished in the background before the next one starts,
// so lines never interleave or break.
class StdinWriter : public std::enable_shared_from_this<StdinWriter> {
public:
    explicit StdinWriter(int fd) noexcept : fd_(fd) {}
    ~StdinWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    StdinWriter(const StdinWriter&) = delete;
    StdinWriter& operator=(const StdinWriter&) = delete;

    std::expected<void, McpError> send(std::string_view bytes, std::optional<Clock::time_point> deadline,
                                       std::chrono::nanoseconds limit) {
        if (!acquire(deadline)) return std::unexpected(McpError::timed_out(limit));
        // Message and line feed in one write where the pipe takes them.
        std::string line;
        line.reserve(bytes.size() + 1);
        line.append(bytes);
        line.push_back('\n');
        std::size_t written = 0;
        auto err = write_all(fd_, line, deadline, &written);
        if (err && err->deadline && written > 0) {
            finish_later(std::move(line), written);
            return std::unexpected(McpError::timed_out(limit));
        }
        release();
        if (!err) return {};
        if (err->deadline) return std::unexpected(McpError::timed_out(limit));
        return std::unexpected(McpError::transport("write: " + err->text));
    }

private:
    bool acquire(std::optional<Clock::time_point> deadline) {
        std::unique_lock lk(m_);
        auto free = [this] { return !busy_; };
        if (deadline) {
            if (!cv_.wait_until(lk, *deadline, free)) return false;
        } else {
            cv_.wait(lk, free);
        }
        busy_ = true;
        return true;
    }
    void release() {
        {
            std::lock_guard g(m_);
            busy_ = false;
        }
        cv_.notify_one();
    }
    // Writes the rest of a started message off the caller's thread, keeping the writer busy.
    void finish_later(std::string line, std::size_t from) {
        auto self = shared_from_this();
        auto runtime = rt::current_or_shared();
        auto job = [self, line = std::move(line), from] {
            (void)write_all(self->fd_, std::string_view(line).substr(from), std::nullopt);
            self->release();
        };
        if (runtime) (*runtime)->submit_blocking(std::move(job));
        else job();
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;
    int fd_;
};

struct ReaderState {
    std::shared_ptr<PendingTable> table;
    std::weak_ptr<StdinWriter> writer;
    std::shared_ptr<std::atomic<std::int64_t>> timeout_ns;
};

// Calls `on_line` for each line of `fd` ("\n" and a "\r" before it removed); ends at end of input,
// at a read error, or at a line that is not UTF-8 (`strict`). Returns the error text, if any.
template <class F>
std::optional<std::string> read_lines(int fd, bool strict, F&& on_line) {
    std::string pending;
    char buf[8192];
    for (;;) {
        long n = read_some(fd, buf, sizeof buf);
        if (n < 0) return rt::os_error_text(int(-n));
        if (n == 0) break;
        pending.append(buf, std::size_t(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (strict && !tools::is_valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
            on_line(line);
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) {
        std::string_view line(pending);
        if (line.back() == '\r') line.remove_suffix(1);
        if (strict && !tools::is_valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
        on_line(line);
    }
    return std::nullopt;
}

void stdout_reader(int fd, ReaderState state) {
    auto failure = read_lines(fd, true, [&](std::string_view raw) {
        std::string_view line = core::trim_white_space(raw);
        if (line.empty()) return;
        auto parsed = core::json_parse(line);
        if (!parsed) {
            std::string error = parsed.error().to_string();
            trace::event(trace::Level::Warn, kTarget, "mcp: malformed line", {{"line", line}, {"error", error}});
            return;
        }
        std::optional<json> answer = route_message(*state.table, *parsed, ReplyScope::any());
        if (!answer) return;
        if (auto writer = state.writer.lock()) {
            const auto limit = std::chrono::nanoseconds(state.timeout_ns->load(std::memory_order_relaxed));
            std::optional<Clock::time_point> deadline;
            if (limit < std::chrono::hours(24 * 365)) deadline = Clock::now() + limit;
            (void)writer->send(answer->dump(), deadline, limit);
        }
    });
    if (failure) trace::event(trace::Level::Warn, kTarget, "mcp: read error", {{"error", *failure}});
    else trace::event(trace::Level::Debug, kTarget, "mcp: child stdout closed");
    ::close(fd);
    state.table->fail_all(McpError::transport("server closed stdout"));
}

void stderr_reader(int fd) {
    (void)read_lines(fd, false, [](std::string_view line) {
        if (trace::enabled(trace::Level::Debug, "mcp::server_stderr"))
            trace::event(trace::Level::Debug, "mcp::server_stderr", tools::lossy_utf8(line));
    });
    ::close(fd);
}

class StdioTransport final : public Transport {
public:
    StdioTransport(rt::Child child, std::shared_ptr<StdinWriter> writer)
        : child_(std::move(child)), writer_(std::move(writer)) {}
    ~StdioTransport() override {
        writer_.reset();      // the child's standard input closes
        child_.kill_group();  // and the child is killed (the handle reaps it)
    }

    std::expected<void, McpError> send(const std::string& bytes, std::optional<std::uint64_t>,
                                       std::optional<Clock::time_point> deadline,
                                       std::chrono::nanoseconds limit) override {
        // In a fork child the server's pipes are shared with the parent, whose task reads the
        // replies: a request from here would reach the parent's session.
        if (generation_ != rt::fork_generation())
            return std::unexpected(McpError::transport(
                "the MCP server was started before fork() and cannot be used in this process"));
        return writer_->send(bytes, deadline, limit);
    }

private:
    rt::Child child_;
    std::shared_ptr<StdinWriter> writer_;
    std::uint64_t generation_ = rt::fork_generation();
};

int take_dup(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

std::expected<McpClientPtr, McpError> connect_stdio(const std::string& program, const std::vector<std::string>& args,
                                                    std::uint64_t timeout_s) {
    rt::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.stdin_pipe = true;
    auto child = rt::Child::spawn(spec);
    if (!child) return std::unexpected(McpError::transport("spawn: " + rt::os_error_text(child.error().os_error)));
    auto runtime = rt::current_or_shared();
    if (!runtime) return std::unexpected(McpError::transport("spawn: no runtime"));

    const int in = take_dup(child->stdin_fd());
    if (in < 0) return std::unexpected(McpError::transport("no stdin"));
    auto writer = std::make_shared<StdinWriter>(in);
    child->close_stdin();
    const int out = take_dup(child->stdout_fd());
    if (out < 0) return std::unexpected(McpError::transport("no stdout"));
    const int err = take_dup(child->stderr_fd());

    auto table = std::make_shared<PendingTable>();
    auto timeout_ns = std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    if (err >= 0) (*runtime)->submit_blocking([err] { stderr_reader(err); });
    (*runtime)->submit_blocking([out, state = ReaderState{table, writer, timeout_ns}]() mutable {
        stdout_reader(out, std::move(state));
    });

    auto client = std::make_shared<McpClient>(std::make_unique<StdioTransport>(std::move(*child), std::move(writer)),
                                              std::move(table), std::move(timeout_ns));
    if (auto init = client->initialize(); !init) return std::unexpected(std::move(init.error()));
    client->set_timeout(seconds_timeout(timeout_s));
    return client;
}

}  // namespace corvane::mcp
