// The child-process runner: capture, exit status, environment, process groups, kill on drop, and
// no descriptor leaking into children.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "rt/process.hpp"
#include "rt/runtime.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;

// Runs the script through sh -c with an environment of nothing but PATH, so results do not depend
// on the environment the tests run in. Callers change env, working_dir or stdin_pipe on the
// returned spec before spawning.
ProcessSpec sh(std::string script) {
    ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", std::move(script)};
    s.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return s;
}

// The descriptor that opendir itself holds is counted too. Each call is too high by the same one,
// so compare two results with each other and do not read one as an exact count.
std::size_t open_fds() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Running and not a zombie (an orphan's reaper may be slow or absent in a container).
bool alive(int pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still passes, which
    // is why the state letter in /proc is read next.
    if (::kill(pid, 0) != 0) return false;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char state = 0;
    int ignored_pid;
    char comm[256];
    // The width 255 leaves room for the terminating zero in comm, and the result must be 3 or
    // state was not filled in.
    const bool read = std::fscanf(f, "%d %255s %c", &ignored_pid, comm, &state) == 3;
    std::fclose(f);
    return read && state != 'Z' && state != 'X';
}

TEST(Process, CapturesBothStreamsAndExitCode) {
    auto child = Child::spawn(sh("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(child);
    auto out = child->collect(1024, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out.bytes, "out");
    EXPECT_EQ(out->err.bytes, "err");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_EQ(out->status.signal, 0);
}

TEST(Process, KeepsTheFirstBytesAndCountsTheRest) {
    auto child = Child::spawn(sh("head -c 300000 /dev/zero"));
    ASSERT_TRUE(child);
    auto out = child->collect(1000, {});
    ASSERT_TRUE(out);
    // The cap limits what is kept, not what is read: 300000 bytes written less 1000 kept gives the
    // 299000 dropped.
    EXPECT_EQ(out->out.bytes.size(), 1000u);
    EXPECT_EQ(out->out.dropped, 299000u);
}

TEST(Process, SignalEndsWithoutExitCode) {
    auto child = Child::spawn(sh("kill -9 $$"));
    ASSERT_TRUE(child);
    auto out = child->collect(16, {});
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->status.code);
    EXPECT_EQ(out->status.signal, SIGKILL);
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
    ::setenv("CORVANE_TEST_SECRET", "s3cret", 1);
    // The variable just set is in the test process's own environment, so its absence from the
    // output of env shows that the child does not inherit.
    ProcessSpec s = sh("env");
    s.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=1"};
    auto out = Child::spawn(s)->collect(4096, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out.bytes.find("CORVANE_TEST_SECRET"), std::string::npos);
    EXPECT_NE(out->out.bytes.find("ONLY=1"), std::string::npos);
}

TEST(Process, ProgramIsFoundOnTheChildsPath) {
    ProcessSpec s;
    s.program = "true";
    s.env = std::vector<std::string>{"PATH=/nonexistent"};
    auto r = Child::spawn(s);
    // A program that cannot be found is an error of spawn itself, not a child that starts and
    // exits with a code.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::spawn);
    EXPECT_EQ(r.error().os_error, ENOENT);
    s.env = std::vector<std::string>{"PATH=/nonexistent:/bin:/usr/bin"};
    EXPECT_TRUE(Child::spawn(s));
}

TEST(Process, MissingWorkingDirectoryFailsToSpawn) {
    ProcessSpec s = sh("true");
    s.working_dir = "/nonexistent/dir";
    auto r = Child::spawn(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error, ENOENT);
}

TEST(Process, ChildIsInItsOwnGroupAndStdinIsNull) {
    // cat ends only at end of input, so with a null stdin it exits at once. On an open stdin
    // collect would keep waiting.
    auto out = Child::spawn(sh("ps -o pgid= -p $$; cat"))->collect(256, {});
    ASSERT_TRUE(out);
    EXPECT_NE(std::stoi(out->out.bytes), int(::getpgrp()));
}

TEST(Process, DeadlineEndsTheWaitAndDropKillsTheGroup) {
    // The grandchild holds the pipes open after its parent is gone.
    auto child = Child::spawn(sh("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child);
    char buf[64] = {};
    int grandchild = 0;
    for (int i = 0; i < 200 && grandchild == 0; ++i) {
        // Reads the pipe directly to learn the grandchild's pid before collect takes over. One
        // byte of buf stays zero so that atoi finds an end.
        ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf - 1);
        if (n > 0) grandchild = std::atoi(buf);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(grandchild, 0);
    auto limit = CancelSource::with_timeout(100ms);
    const auto start = Clock::now();
    auto out = child->collect(16, limit.token());
    // Far above the 100ms limit, to allow for a slow machine, and far below the 30s sleep, so
    // waiting for the child would fail here.
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ProcessError::Kind::deadline);
    *child = Child();
    // The signal takes effect asynchronously, so the grandchild gets about a second to go.
    for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive(grandchild));
}

TEST(Process, CancellingTheTokenEndsTheWait) {
    auto child = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    CancelSource src;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        src.cancel();
    });
    auto out = child->collect(16, src.token());
    // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ProcessError::Kind::cancelled);
}

TEST(Process, NoDescriptorLeaksIntoChildrenOrAfterwards) {
    // The count includes descriptors the pipeline opens for itself, so it means something only
    // against the baseline taken the same way.
    const auto child_fds = [] {
        auto out = Child::spawn(sh("ls /proc/self/fd | wc -l"))->collect(64, {});
        return out ? std::stoi(out->out.bytes) : -1;
    };
    ASSERT_TRUE(Runtime::shared());  // its own descriptors are not the runner's
    const std::size_t before = open_fds();
    const int baseline = child_fds();
    {
        // Children alive with their pipes open: none of those descriptors reaches a new child.
        std::vector<Child> others;
        for (int i = 0; i < 5; ++i) others.push_back(std::move(*Child::spawn(sh("sleep 30"))));
        EXPECT_EQ(child_fds(), baseline);
    }
    // Dropped children are reaped in the background, which then closes their pidfds.
    for (int i = 0; i < 200 && open_fds() > before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_LE(open_fds(), before);  // children of earlier tests may still be reaped meanwhile
}

TEST(Process, StdinPipeReachesTheChild) {
    ProcessSpec s = sh("cat");
    s.stdin_pipe = true;
    auto child = Child::spawn(s);
    ASSERT_TRUE(child);
    ASSERT_EQ(::write(child->stdin_fd(), "hello", 5), 5);
    // cat copies until end of input, so the write end must be closed before collect, or both sides
    // would wait.
    child->close_stdin();
    auto out = child->collect(64, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out.bytes, "hello");
}

}  // namespace
}  // namespace corvane::rt
