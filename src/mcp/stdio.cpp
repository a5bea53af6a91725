// The stdio transport: a child process whose standard input takes one message per line and whose
// standard output carries the server's messages, read by a task on the blocking pool; its
// standard error is drained by a second task. The readers never write: answers to the server's
// requests are queued and written by a third, the session's writer of answers (answers.hpp).
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/trace.hpp"
#include "core/white_space.hpp"
#include "mcp/answers.hpp"
#include "mcp/client.hpp"
#include "mcp/limits.hpp"
#include "mcp/line_reader.hpp"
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
// so lines never interleave or break. The session's end is the pending table's close, and nothing
// else: a message that starts after it fails with the table's error, whether or not the reader has
// shut the descriptor yet, so no message is taken once a call has failed with that error.
class StdinWriter : public std::enable_shared_from_this<StdinWriter> {
public:
    StdinWriter(int fd, std::shared_ptr<PendingTable> session) noexcept : fd_(fd), session_(std::move(session)) {}
    ~StdinWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    StdinWriter(const StdinWriter&) = delete;
    StdinWriter& operator=(const StdinWriter&) = delete;

    std::expected<void, McpError> send(std::string_view bytes, std::optional<Clock::time_point> deadline,
                                       std::chrono::nanoseconds limit) {
        if (!acquire(deadline)) return std::unexpected(McpError::timed_out(limit));
        // The descriptor is shut only after the table is closed.
        if (auto over = session_->closed()) {
            release();
            return std::unexpected(std::move(*over));
        }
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

    // The session is over (its table closed): the server's input closes, once a message in flight
    // is done.
    void shut() {
        std::lock_guard g(m_);
        shut_ = true;
        if (!busy_ && fd_ >= 0) ::close(std::exchange(fd_, -1));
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
            if (shut_ && fd_ >= 0) ::close(std::exchange(fd_, -1));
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
    bool shut_ = false;
    int fd_;  // written under m_ while not busy; read by whoever holds the writer busy
    std::shared_ptr<PendingTable> session_;
};

// The server's process, ended by whichever comes first: the end of its output (no reply can come
// any more) or the client's close.
class ServerProcess {
public:
    explicit ServerProcess(rt::Child child) noexcept : child_(std::move(child)) {}

    // Kills the process group and reaps it in the background; once.
    void end() noexcept {
        rt::Child gone;
        {
            std::lock_guard g(m_);
            gone = std::move(child_);
        }
    }

private:
    std::mutex m_;
    rt::Child child_;
};

struct ReaderState {
    std::shared_ptr<PendingTable> table;
    std::weak_ptr<Answerer> answers;
    std::weak_ptr<StdinWriter> writer;
    std::weak_ptr<ServerProcess> server;
};

void stdout_reader(int fd, ReaderState state) {
    LineReader lines(kMaxLineBytes, LineReader::Overflow::Fail);
    LineReader::Status status = LineReader::Status::Ok;
    std::optional<std::string> failure = read_lines(fd, lines, status, [&](LineReader::Line raw) {
        if (!tools::is_valid_utf8(raw.text)) return false;
        std::string_view line = core::trim_white_space(raw.text);
        if (line.empty()) return true;
        auto parsed = core::json_parse(line);
        if (!parsed) {
            std::string error = parsed.error().to_string();
            trace::event(trace::Level::Warn, kTarget, "mcp: malformed line", {{"line", line}, {"error", error}});
            return true;
        }
        std::optional<json> answer = route_message(*state.table, *parsed, ReplyScope::any());
        if (!answer) return true;
        // Queued, never written here: the server may not be reading while it writes to us.
        if (auto answers = state.answers.lock())
            (void)answers->push(answer->dump(-1, ' ', false, json::error_handler_t::replace));
        return true;
    });
    ::close(fd);
    // No request of the server's can come any more: its writer of answers sends those queued and
    // ends, rather than hold its thread for as long as the client lives.
    if (auto answers = state.answers.lock()) answers->close();
    // The session is over, as on the client's close: every call from now on fails at once (none
    // could get its reply), and the server goes.
    std::optional<McpError> error;
    if (status == LineReader::Status::TooLong) {
        error = McpError::protocol(fmt::format("server sent a line longer than {} MiB", kMaxLineBytes >> 20));
        trace::event(trace::Level::Warn, kTarget, "mcp: read error", {{"error", error->text}});
    } else {
        if (!failure && status == LineReader::Status::Stopped) failure = "stream did not contain valid UTF-8";
        if (failure) trace::event(trace::Level::Warn, kTarget, "mcp: read error", {{"error", *failure}});
        else trace::event(trace::Level::Debug, kTarget, "mcp: child stdout closed");
        error = McpError::transport("server closed stdout");
    }
    state.table->close(*error);  // the end, for calls and notifications alike (StdinWriter)
    if (auto writer = state.writer.lock()) writer->shut();
    if (auto server = state.server.lock()) server->end();
}

// Standard error only feeds debug traces: it is drained to its end, keeping no more than the
// tail of each line.
void stderr_reader(int fd) {
    constexpr std::string_view kStderrTarget = "mcp::server_stderr";
    LineReader lines(kStderrTailBytes, LineReader::Overflow::KeepTail);
    LineReader::Status status = LineReader::Status::Ok;
    (void)read_lines(fd, lines, status, [&](LineReader::Line line) {
        if (!trace::enabled(trace::Level::Debug, kStderrTarget)) return true;
        if (line.cut == 0) trace::event(trace::Level::Debug, kStderrTarget, tools::lossy_utf8(line.text));
        else
            trace::event(trace::Level::Debug, kStderrTarget, tools::lossy_utf8(line.text),
                         {{"cut_bytes", line.cut}});
        return true;
    });
    ::close(fd);
}

class StdioTransport final : public Transport {
public:
    StdioTransport(std::shared_ptr<ServerProcess> server, std::shared_ptr<StdinWriter> writer,
                   std::shared_ptr<Answerer> answers)
        : server_(std::move(server)), writer_(std::move(writer)), answers_(std::move(answers)) {}
    ~StdioTransport() override {
        // Its writer ends once the answers queued are sent. In a fork child there is no writer, and
        // the locks may have been held by the parent's threads at the fork: the handles only close
        // their descriptors there.
        if (generation_ == rt::fork_generation()) answers_->close();
        answers_.reset();
        writer_.reset();  // the child's standard input closes (once answers in flight are done)
        if (generation_ == rt::fork_generation()) server_->end();  // and the child is killed and reaped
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
    std::shared_ptr<ServerProcess> server_;
    std::shared_ptr<StdinWriter> writer_;
    std::shared_ptr<Answerer> answers_;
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
    auto table = std::make_shared<PendingTable>();
    auto writer = std::make_shared<StdinWriter>(in, table);
    child->close_stdin();
    const int out = take_dup(child->stdout_fd());
    if (out < 0) return std::unexpected(McpError::transport("no stdout"));
    const int err = take_dup(child->stderr_fd());

    auto timeout_ns = std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::seconds(30)).count());
    // Answers go through the writer like requests, under the client's time-out at the moment.
    auto answers = std::make_shared<Answerer>([writer, timeout_ns](const std::string& answer) {
        const auto limit = std::chrono::nanoseconds(timeout_ns->load(std::memory_order_relaxed));
        if (auto sent = writer->send(answer, deadline_after(limit), limit); !sent)
            trace::event(trace::Level::Warn, kTarget, "mcp: answer not sent", {{"error", sent.error().to_string()}});
    });
    // The writer first, ahead of the readers in the line: no answer is owed before the standard
    // output's reader runs, and by then the writer has its thread, so no answer waits in line.
    auto server = std::make_shared<ServerProcess>(std::move(*child));
    answers->start(**runtime);
    if (err >= 0) (*runtime)->submit_blocking([err] { stderr_reader(err); });
    (*runtime)->submit_blocking([out, state = ReaderState{table, answers, writer, server}]() mutable {
        stdout_reader(out, std::move(state));
    });

    auto client = std::make_shared<McpClient>(
        std::make_unique<StdioTransport>(std::move(server), std::move(writer), std::move(answers)), std::move(table),
        std::move(timeout_ns));
    if (auto init = client->initialize(); !init) return std::unexpected(std::move(init.error()));
    client->set_timeout(seconds_timeout(timeout_s));
    return client;
}

}  // namespace corvane::mcp
