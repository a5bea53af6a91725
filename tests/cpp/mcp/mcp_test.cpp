// The MCP client's routing, the event-stream body rules and the server's dispatcher and loop.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/answers.hpp"
#include "mcp/client.hpp"
#include "mcp/http_body.hpp"
#include "mcp/limits.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/server.hpp"
#include "net/fake_process.hpp"
#include "net/http.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace corvane::mcp {
namespace {

TEST(McpRouting, RepliesGoOnlyToTheirOwnRequest) {
    PendingTable table;
    auto [id1, rx1] = table.add();
    auto [id2, rx2] = table.add();
    EXPECT_EQ(id1, 1u);
    EXPECT_EQ(id2, 2u);

    // A server request reusing a pending id is answered, never taken as a reply.
    auto answer = route_message(table, json::parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), ReplyScope::any());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    answer = route_message(table, json::parse(R"({"id":"x","method":"sampling/createMessage"})"), ReplyScope::any());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"error":{"code":-32601,"message":"method not found: sampling/createMessage"},"id":"x","jsonrpc":"2.0"})");
    EXPECT_FALSE(route_message(table, json::parse(R"({"method":"notifications/progress"})"), ReplyScope::any()));
    EXPECT_TRUE(table.waiting(1));

    // String ids (even digits) are no replies; a POST's response completes only its own request.
    route_message(table, json::parse(R"({"id":"2","result":1})"), ReplyScope::any());
    route_message(table, json::parse(R"({"id":2,"result":1})"), ReplyScope::only(1));
    route_message(table, json::parse(R"({"id":2,"result":1})"), ReplyScope::none());
    EXPECT_TRUE(table.waiting(2));

    // Reverse order; a repeated reply is dropped.
    route_message(table, json::parse(R"({"id":2,"result":{"n":2}})"), ReplyScope::any());
    route_message(table, json::parse(R"({"id":2,"result":{"n":99}})"), ReplyScope::any());
    route_message(table, json::parse(R"({"id":1})"), ReplyScope::only(1));
    auto r2 = rx2->try_take();
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ((**r2)["n"], 2);
    auto r1 = rx1->try_take();
    ASSERT_TRUE(r1 && *r1);
    EXPECT_TRUE((*r1)->is_null());
}

TEST(McpRouting, ErrorRepliesTable) {
    struct Case {
        const char* error;
        const char* text;
    } cases[] = {
        {R"({"code":-32601,"message":"nope"})", "server error -32601: nope"},
        {"null", "server error -1: "},
        {R"("bad")", "server error -1: "},
        {"{}", "server error -1: "},
        {R"({"code":1.5,"message":7})", "server error -1: "},
        {R"({"code":18446744073709551615,"message":"big"})", "server error -1: big"},
    };
    for (const Case& c : cases) {
        PendingTable table;
        auto [id, rx] = table.add();
        route_message(table, json::parse(std::string(R"({"id":1,"result":5,"error":)") + c.error + "}"),
                      ReplyScope::any());
        auto got = rx->try_take();
        ASSERT_TRUE(got) << c.error;
        ASSERT_FALSE(*got) << c.error;
        EXPECT_EQ(got->error().to_string(), c.text);
    }
}

TEST(McpErrors, Texts) {
    EXPECT_EQ(McpError::timed_out(std::chrono::seconds(30)).to_string(), "timeout after 30s");
    EXPECT_EQ(McpError::timed_out(std::chrono::nanoseconds(0)).to_string(), "timeout after 0ns");
    EXPECT_EQ(McpError::transport("no stdin").to_string(), "transport: no stdin");
    EXPECT_EQ(McpError::protocol("x").to_string(), "protocol: x");
}

// Every message of a body, fed in pieces of `step` bytes.
std::expected<std::vector<std::string>, std::string> sse_messages(std::string_view body, std::size_t step) {
    std::vector<std::string> got;
    SseBodyReader reader([&](json m) {
        got.push_back(m.dump());
        return false;
    });
    for (std::size_t i = 0; i < body.size(); i += step) {
        auto r = reader.feed(body.substr(i, step));
        if (!r) return std::unexpected(r.error().to_string());
    }
    auto r = reader.finish();
    if (!r) return std::unexpected(r.error().to_string());
    return got;
}

TEST(McpSseBody, RulesAtEverySplit) {
    struct Case {
        std::string body;
        std::vector<std::string> messages;
    } cases[] = {
        {"data: {\"a\":1}\n\n", {R"({"a":1})"}},
        {"event: message\r\nid: 7\r\ndata: {\"a\":\r\ndata: 2}\r\n\r\n", {R"({"a":2})"}},
        {": comment\ndata: [DONE]\n\ndata:   \n\n", {}},
        {"data: {\"n\":1}\n\ndata: {\"n\":2}", {R"({"n":1})", R"({"n":2})"}},
        {"data: \"x\"\n", {R"("x")"}},
    };
    for (const Case& c : cases)
        for (std::size_t step = 1; step <= c.body.size(); ++step) {
            auto got = sse_messages(c.body, step);
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(*got, c.messages) << c.body << " step " << step;
        }
    auto bad = sse_messages("data: {nope\n\n", 3);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("protocol: sse json parse: ")) << bad.error();
    EXPECT_TRUE(bad.error().ends_with("\n--- payload ---\n{nope")) << bad.error();
    auto utf = sse_messages("data: \xff\n\n", 2);
    ASSERT_FALSE(utf);
    EXPECT_TRUE(utf.error().starts_with("protocol: sse utf8: ")) << utf.error();
}

class EchoTool final : public core::Tool {
public:
    explicit EchoTool(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
    core::ToolSchema schema() const override { return {name_, "echo", json{{"type", "object"}}}; }
    core::Result<json> call(json arguments, const rt::CancelToken&) override {
        if (fail_) return core::fail(core::Error::other("boom"));
        if (arguments.is_object() && arguments.contains("s")) return arguments["s"];
        return json{{"got", arguments}, {"by", name_}};
    }

private:
    std::string name_;
    bool fail_;
};

McpServer test_server() {
    McpServer s = McpServer::make({std::make_shared<EchoTool>("echo"), std::make_shared<EchoTool>("bad", true),
                                   std::make_shared<EchoTool>("echo")});
    return s;
}

// Serves `input` through a pipe pair and returns what was written.
std::pair<std::string, std::expected<void, std::string>> serve_text(const McpServer& server, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::thread feeder([&] {
        (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
    });
    std::string written;
    std::thread drain([&] {
        char buf[4096];
        for (long n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, std::size_t(n));
    });
    auto result = server.serve(in[0], out[1]);
    ::close(out[1]);
    feeder.join();
    drain.join();
    ::close(in[0]);
    ::close(out[0]);
    return {written, result};
}

TEST(McpServerLoop, EnvelopeTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n \t\n\r\n", ""},
        {"{\"id\":null,\"method\":\"ping\"}", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"{\"id\":\"a\",\"method\":\"nope\"}\n",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: nope\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":2}\n", "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
        {"[]\n[{\"method\":\"ping\"}]\n5\n", ""},
        {"[{\"id\":1,\"method\":\"ping\"},{\"method\":\"x\"},{\"id\":2,\"method\":\"notifications/cancelled\"}]\n",
         "[{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}},{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":null}]\n"},
        {"{\"id\":3,\"method\":\"tools/call\"}\n",
         "{\"error\":{\"code\":-32602,\"message\":\"missing `name`\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"zz\"}}\n",
         "{\"error\":{\"code\":-32602,\"message\":\"unknown tool `zz`\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"},
        {"{\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"s\":\"hi\"}}}\n",
         "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}],\"isError\":false}}\n"},
        {"{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":null}}\n",
         "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"by\\\":\\\"echo\\\",\\\"got\\\":null}\","
         "\"type\":\"text\"}],\"isError\":false}}\n"},
        {"{\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"bad\"}}\n",
         "{\"id\":6,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"tool error: other: boom\",\"type\":\"text\"}],"
         "\"isError\":true}}\n"},
    };
    McpServer server = test_server();
    for (const Case& c : cases) {
        auto [out, result] = serve_text(server, c.in);
        EXPECT_TRUE(result) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(McpServerLoop, ParseErrorsAndBadUtf8) {
    McpServer server = test_server();
    auto [out, result] = serve_text(server, "{\n\"id\":1}\n{\"id\":1,\"method\":\"ping\"} {}\n{\"id\":7,\"method\":\"ping\"}\n");
    EXPECT_TRUE(result);
    std::vector<std::string> lines;
    for (std::size_t s = 0, e; (e = out.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(out.substr(s, e - s));
    ASSERT_EQ(lines.size(), 4u) << out;
    for (int i = 0; i < 3; ++i) {
        json e = json::parse(lines[i]);
        EXPECT_EQ(e["error"]["code"], -32700);
        EXPECT_TRUE(e["error"]["message"].get<std::string>().starts_with("parse error: "));
        EXPECT_TRUE(e["id"].is_null());
    }
    EXPECT_EQ(lines[3], "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}");

    auto [out2, result2] = serve_text(server, "{\"id\":1,\"method\":\"ping\"}\n\"\xff\"\n{\"id\":2,\"method\":\"ping\"}\n");
    ASSERT_FALSE(result2);
    EXPECT_EQ(result2.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(out2, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpServerLoop, LineOverTheLimitEndsTheLoop) {
    McpServer server = test_server();
    int in[2], out[2];  // the input is a socket, so the feeder's failed writes raise no SIGPIPE
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::thread feeder([fd = in[1]] {
        std::string head = "{\"id\":1,\"method\":\"ping\"}\n\"";
        (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent <= kMaxLineBytes; sent += chunk.size())
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        ::close(fd);
    });
    auto result = server.serve(in[0], out[1]);
    ::close(in[0]);  // the feeder's next write fails
    feeder.join();
    ::close(out[1]);
    char buf[256];
    const long n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "host sent a line longer than 64 MiB");
    EXPECT_EQ(std::string(buf, std::size_t(std::max(n, 0L))), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpLineReader, TailModeKeepsTheEndOfLongLines) {
    LineReader reader(4, LineReader::Overflow::KeepTail);
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    auto keep = [&](LineReader::Line l) {
        lines.emplace_back(std::string(l.text), l.cut);
        return true;
    };
    for (std::string_view piece : {"ab\r\n0123", "456789", "abcdef\r", "\nxy", "z"})
        EXPECT_EQ(reader.feed(piece, keep), LineReader::Status::Ok);
    EXPECT_LE(reader.buffered(), 8u);
    EXPECT_EQ(reader.finish(keep), LineReader::Status::Ok);
    using P = std::pair<std::string, std::uint64_t>;
    EXPECT_EQ(lines, (std::vector<P>{{"ab", 0}, {"def", 13}, {"xyz", 0}}));

    LineReader strict(4, LineReader::Overflow::Fail);
    lines.clear();
    EXPECT_EQ(strict.feed("1234\n12", keep), LineReader::Status::Ok);
    EXPECT_EQ(strict.feed("345", keep), LineReader::Status::TooLong);
    EXPECT_EQ(strict.finish(keep), LineReader::Status::TooLong);
    EXPECT_EQ(lines, (std::vector<P>{{"1234", 0}}));
}

TEST(McpServerHandlers, PromptsAndResources) {
    McpServer server = McpServer::make({});
    EXPECT_EQ(mcp_server_initialize(server)["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
    auto renderer = std::make_shared<PromptRenderer>([](const json& args) -> std::expected<std::vector<McpPromptMessage>, std::string> {
        if (args.value("topic", "") == "fail") return std::unexpected(std::string("no"));
        return std::vector<McpPromptMessage>{{"user", args.dump()}};
    });
    server.prompts.push_back({"p", "a prompt", {{"topic", "the topic", true}}, renderer});
    server.resources.push_back({"mem://a", "a", "", "text/plain", std::make_shared<ResourceReader>([] {
                                    return std::expected<std::string, std::string>("content");
                                })});
    EXPECT_EQ(mcp_server_initialize(server)["capabilities"].dump(),
              R"({"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}})");
    for (const char* params : {R"({"name":"p","arguments":{}})", R"({"name":"p","arguments":{"topic":null}})",
                               R"({"name":"p"})", R"({"name":"p","arguments":["topic"]})"}) {
        auto r = mcp_server_prompts_get(server, json::parse(params));
        ASSERT_FALSE(r) << params;
        EXPECT_EQ(r.error().code, -32602);
        EXPECT_EQ(r.error().message, "missing required argument `topic`");
    }
    auto ok = mcp_server_prompts_get(server, json::parse(R"({"name":"p","arguments":{"topic":"t","x":1}})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->dump(), R"({"description":"a prompt","messages":[{"content":{"text":"{\"topic\":\"t\",\"x\":1}","type":"text"},"role":"user"}]})");
    auto failed = mcp_server_prompts_get(server, json::parse(R"({"name":"p","arguments":{"topic":"fail"}})"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, -32603);
    EXPECT_EQ(failed.error().message, "prompt render failed: no");
    auto read = mcp_server_resources_read(server, json::parse(R"({"uri":"mem://a"})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dump(), R"({"contents":[{"mimeType":"text/plain","text":"content","uri":"mem://a"}]})");
    EXPECT_EQ(mcp_server_resources_read(server, json::parse(R"({"uri":"mem://b"})")).error().message,
              "unknown resource `mem://b`");
    EXPECT_EQ(mcp_server_resources_read(server, json::parse(R"([1])")).error().message, "missing `uri`");
}

}  // namespace
}  // namespace corvane::mcp

namespace corvane::mcp {
namespace {

// A child that answers the handshake and closes its standard input (its output stays open, so the
// session does): later writes fail with "write: ..." (EPIPE), and the signal that raises never
// reaches this process (whose SIGPIPE action is the default).
TEST(McpStdio, WriteToAChildThatClosedItsInputFailsWithoutSigpipe) {
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    auto client = connect_stdio(
        "sh", {"-c", "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; read l; exec 0<&-; sleep 60"},
        30);
    ASSERT_TRUE(client) << client.error().to_string();
    // A write before the child closed its input is taken and lost: that request runs into its
    // (short) time-out.
    (*client)->set_timeout(std::chrono::milliseconds(10));
    std::string last;
    for (int i = 0; i < 100000 && !last.starts_with("transport: write: "); ++i) {
        auto r = (*client)->request("ping", json::object());
        ASSERT_FALSE(r);
        last = r.error().to_string();
        ASSERT_TRUE(last == "timeout after 10ms" || last.starts_with("transport: write: ")) << last;
    }
    EXPECT_EQ(last, "transport: write: Broken pipe (os error 32)");
}

// A child that answers the handshake and closes its standard output, reading on: the session is
// over. Calls from several threads, sent before that was seen, while it is handled or after, all
// fail with the same error, at once or when the output ends; none is left waiting for a reply.
TEST(McpStdio, ASessionWhoseServerClosedItsOutputIsOver) {
    auto client = connect_stdio(
        "sh", {"-c", "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; read l; exec 1>&-; sleep 60"},
        10);
    ASSERT_TRUE(client) << client.error().to_string();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&client] {
            for (int i = 0; i < kEach; ++i) {
                auto r = (*client)->request("ping", json::object());
                ASSERT_FALSE(r);
                ASSERT_EQ(r.error().to_string(), "transport: server closed stdout");
            }
        });
    for (auto& t : callers) t.join();
    auto note = (*client)->notify("notifications/progress", json::object());
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().to_string(), "transport: server closed stdout");
}

// Each way a server's output can end while a call waits for its reply, the server reading on: the
// waiting call fails with the session's error, and so does every later message at once, a
// notification included (none is taken by the server).
struct OutputEnd {
    const char* name;
    std::string end;    // shell commands run once the waiting call's request was read
    std::string error;  // the session's error
};
void PrintTo(const OutputEnd& c, std::ostream* os) { *os << c.name; }

class McpStdioOutputEnds : public ::testing::TestWithParam<OutputEnd> {};

TEST_P(McpStdioOutputEnds, EndTheSessionForEveryLaterMessage) {
    const OutputEnd& c = GetParam();
    const std::string script = "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; read l; read l; " +
                               c.end + "; exec cat >/dev/null";
    auto client = connect_stdio("sh", {"-c", script}, 60);
    ASSERT_TRUE(client) << client.error().to_string();
    auto waiting = (*client)->request("ping", json::object());
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().to_string(), c.error);
    // Where a message could still reach the server, a call would wait out this time instead.
    (*client)->set_timeout(std::chrono::seconds(2));
    for (int i = 0; i < 3; ++i) {
        auto note = (*client)->notify("notifications/progress", json::object());
        ASSERT_FALSE(note) << i;
        EXPECT_EQ(note.error().to_string(), c.error) << i;
        auto call = (*client)->request("ping", json::object());
        ASSERT_FALSE(call) << i;
        EXPECT_EQ(call.error().to_string(), c.error) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, McpStdioOutputEnds,
    ::testing::Values(
        OutputEnd{"EndOfFile", "exec 1>&-", "transport: server closed stdout"},
        OutputEnd{"NotUtf8", "printf '\\377\\n'", "transport: server closed stdout"},
        OutputEnd{"OverTheLimit", "head -c " + std::to_string(kMaxLineBytes + 1) + " /dev/zero | tr '\\0' x",
                  "protocol: server sent a line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB"}),
    [](const ::testing::TestParamInfo<OutputEnd>& info) { return std::string(info.param.name); });

TEST(McpStdio, SpawnFailure) {
    auto client = connect_stdio("/nonexistent/server", {}, 30);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(), "transport: spawn: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::mcp

namespace corvane::mcp {
namespace {

// A message the child's full pipe took only in part when its time-out passed is finished later:
// the next message starts on a line of its own and the child parses every line.
TEST(McpStdio, TimedOutPartialWriteKeepsLinesWhole) {
    char dir_template[] = "/tmp/mcp_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string go = std::string(dir_template) + "/go";
    const char* script =
        "import sys, json, os, time\n"
        "m = json.loads(sys.stdin.readline())\n"
        "print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': {}}), flush=True)\n"
        "sys.stdin.readline()\n"
        "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
        "for line in sys.stdin:\n"
        "    m = json.loads(line)\n"
        "    print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': {'size': len(line)}}), flush=True)\n";
    auto client = connect_stdio("python3", {"-c", script, go}, 0);
    ASSERT_TRUE(client) << client.error().to_string();
    json big = {{"blob", std::string(1 << 20, 'x')}};
    auto first = (*client)->request("tools/call", big);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "timeout after 0ns");
    (*client)->set_timeout(std::chrono::seconds(30));
    ::close(::open(go.c_str(), O_CREAT | O_WRONLY, 0600));
    auto second = (*client)->request("ping", json::object());
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ((*second)["size"], std::string(R"({"id":3,"jsonrpc":"2.0","method":"ping","params":{}})").size() + 1);
    ::unlink(go.c_str());
    ::rmdir(dir_template);
}

}  // namespace
}  // namespace corvane::mcp

namespace corvane::mcp {
namespace {

using namespace std::chrono_literals;

// A reply wait on a runtime's only core worker, for the reply of a task queued behind it there:
// the wait must give its place up (once it has held it for kReplyWaitInPlace) for that task to
// run. 0 when the reply came, else the step that failed.
int reply_from_behind_on_one_worker() {
    auto made = rt::Runtime::create(1);
    if (!made) return 1;
    rt::Runtime& rt = **made;
    auto slot = std::make_shared<ReplySlot>();
    auto waiter = rt::spawn_on(rt, [&rt, slot] {
        rt::spawn_on(rt, [slot] { slot->fill(json("late")); }).detach();
        return slot->wait(Clock::now() + 20s);
    });
    auto got = waiter.join();
    if (!got) return 2;
    if (!*got || !**got || **got != json("late")) return 3;
    return 0;
}

// Where the wait runs: in this process, and in a child forked while the waits' watch is alive.
TEST(McpReplySlot, AWaitOnTheOnlyWorkerGivesItsPlaceUpForTheTaskBehindIt) {
    ASSERT_EQ(reply_from_behind_on_one_worker(), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        _exit(reply_from_behind_on_one_worker());
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::mcp

namespace corvane::mcp {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or 20 s pass (the waits below are given up by the watch, not timed).
template <class F>
bool until(F done) {
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
        if (done()) return true;
    }
    return false;
}

// One wait in place on the runtime's core worker (on a blocking-pool thread with `blocking`),
// filled only once the watch has given its place up (it is then a blocked worker, or a waiting
// blocking-pool thread): the watch has looked at least once meanwhile. The times the waiter went
// to sleep in that wait (its voluntary context switches), or -1 where a step failed.
long wait_given_up_by_the_watch(rt::Runtime& rt, bool blocking = false) {
    auto slot = std::make_shared<ReplySlot>();
    auto wait = [slot]() -> long {
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        auto got = slot->wait(Clock::now() + 20s);
        ::getrusage(RUSAGE_THREAD, &after);
        if (!got || !*got || **got != json("late")) return -1;
        return after.ru_nvcsw - before.ru_nvcsw;
    };
    auto waiter = rt::spawn_on(rt, [&] { return blocking ? rt::spawn_blocking(wait).join().value_or(-1) : wait(); });
    const bool given_up = until([&] {
        const auto st = rt.stats();
        return (blocking ? st.waiting_blocking_threads : st.blocked_workers) > 0;
    });
    slot->fill(json("late"));
    auto got = waiter.join();
    return given_up && got ? *got : -1;
}

// A wait that lasts has its place given up by the watch without being woken for it: it wakes
// once, for its reply (the fewest of three tries: a lock it meets on its way out may put it to
// sleep once more).
TEST(McpReplySlot, ALongWaitWakesOnlyForItsReply) {
    auto made = rt::Runtime::create(1);
    ASSERT_TRUE(made);
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking-pool thread" : "core worker");
        long fewest = std::numeric_limits<long>::max();
        for (int i = 0; i < 3; ++i) {
            const long slept = wait_given_up_by_the_watch(**made, blocking);
            ASSERT_GE(slept, 0);
            fewest = std::min(fewest, slept);
        }
        EXPECT_LE(fewest, 1);
    }
}

// Many runtime threads wait in place at once, have their places given up, get their replies and stay (idle in the
// blocking pool): a later wait is looked at alone, not beside a post of every thread that waited.
TEST(McpReplySlot, TheWatchLooksAtTheWaitsInProgressNotAtTheThreadsThatOnceWaited) {
    constexpr std::size_t kThreads = 48;
    auto made = rt::Runtime::create(1);
    ASSERT_TRUE(made);
    rt::Runtime& rt = **made;
    std::vector<std::shared_ptr<ReplySlot>> slots;
    for (std::size_t i = 0; i < kThreads; ++i) slots.push_back(std::make_shared<ReplySlot>());
    auto spawned = rt::spawn_on(rt, [&slots] {
        std::vector<rt::Task<bool>> waits;
        for (auto& slot : slots) {
            waits.push_back(rt::spawn_blocking([slot] {
                auto got = slot->wait(Clock::now() + 20s);
                return got && *got && **got == json("late");
            }));
        }
        return waits;
    }).join();
    ASSERT_TRUE(spawned);
    // All given up at once: each on a thread of its own.
    EXPECT_TRUE(until([&] { return rt.stats().waiting_blocking_threads == kThreads; }));
    for (auto& slot : slots) slot->fill(json("late"));
    for (auto& wait : *spawned) {
        auto got = wait.join();
        EXPECT_TRUE(got && *got);
    }
    ASSERT_GE(rt.stats().blocking_threads, kThreads);  // idle, not gone

    ASSERT_GE(wait_given_up_by_the_watch(rt), 0);
    reply_watch_most_looked_at();
    ASSERT_GE(wait_given_up_by_the_watch(rt), 0);
    EXPECT_LE(reply_watch_most_looked_at(), 2u);
}

}  // namespace
}  // namespace corvane::mcp

namespace corvane::mcp {
namespace {

// A stdio session's writer of answers: it waits between answers off the pool's places (its thread
// counted as waiting, holding none); every answer pushed, from any thread, goes out, each thread's
// in its order; closed, it sends what is still queued and ends.
TEST(McpAnswers, EveryAnswerGoesOutInOrderAndTheWriterEndsOnClose) {
    auto made = rt::Runtime::create(1);
    ASSERT_TRUE(made);
    rt::Runtime& rt = **made;
    std::mutex m;
    std::vector<std::pair<int, int>> sent;
    auto answers = std::make_shared<Answerer>([&](const std::string& answer) {
        const auto at = answer.find(':');
        std::lock_guard g(m);
        sent.emplace_back(std::stoi(answer.substr(0, at)), std::stoi(answer.substr(at + 1)));
    });
    const std::weak_ptr<Answerer> writer = answers;
    answers->start(rt);
    ASSERT_TRUE(until([&] {
        const auto st = rt.stats();
        return st.waiting_blocking_threads == 1 && st.running_blocking_threads == 0;
    }));

    constexpr int kPushers = 4, kEach = 2000;
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p)
        pushers.emplace_back([&answers, p] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(answers->push(std::to_string(p) + ":" + std::to_string(i)));
        });
    for (auto& t : pushers) t.join();
    answers->close();
    answers.reset();
    ASSERT_TRUE(until([&] { return writer.expired(); }));  // the writer ended, and let the session go

    std::lock_guard g(m);
    ASSERT_EQ(sent.size(), std::size_t(kPushers * kEach));
    std::vector<int> next(kPushers, 0);
    for (const auto& [p, i] : sent) EXPECT_EQ(i, next[p]++) << "pusher " << p;
}

// Over HTTP our answers to a server's requests are posted by the HTTP engine while the call's stream
// is read on, and settled before the call returns.
class McpHttpAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new testing::FakeProcess("mcp_http"); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override { fake_->reset(); }

    static McpClientPtr connect(std::uint64_t timeout_s, std::chrono::nanoseconds answer_limit = kAnswerPostTimeout) {
        auto c = connect_http(fake_->url("/mcp"), {}, timeout_s, answer_limit);
        EXPECT_TRUE(c) << c.error().to_string();
        return c ? *c : nullptr;
    }
    static Outcome call(McpClient& c, const std::string& tool, json args = json::object()) {
        return c.request("tools/call", json{{"name", tool}, {"arguments", std::move(args)}});
    }
    // The ids our answers the server has received so far answered, in the order they came.
    static std::vector<std::string> answered() {
        std::vector<std::string> ids;
        for (const json& r : json::parse(fake_->requests())) {
            auto body = json::parse(r.value("body", std::string()), nullptr, false);
            if (body.is_object() && body.contains("result") && !body.contains("method"))
                ids.push_back(body.value("id", std::string()));
        }
        return ids;
    }
    static std::size_t answers_seen() { return answered().size(); }

    static inline testing::FakeProcess* fake_ = nullptr;
};

// The server acknowledges our answer only once the large result it then writes was taken from the
// call's stream: a reader that waits for that acknowledgement before it reads on waits on the server,
// which waits on it.
TEST_F(McpHttpAnswers, TheStreamIsReadOnWhileTheAnswerIsPosted) {
    auto c = connect(20);
    ASSERT_TRUE(c);
    constexpr std::size_t kLarge = std::size_t{8} << 20;
    auto r = call(*c, "ping_then_large", {{"bytes", kLarge}, {"give_up_s", 60}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string& text = r->at("content").at(0).at("text").get_ref<const std::string&>();
    EXPECT_EQ(text.size(), kLarge);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
}

// Calls from several threads on one client, each asked first: every answer reaches the server before
// its call returns, and the engine's callbacks meet the readers' threads without a race.
TEST_F(McpHttpAnswers, EachCallReturnsOnceItsAnswerWasTaken) {
    auto c = connect(30);
    ASSERT_TRUE(c);
    // Several asks in one stream: answered in order, each after the one before was settled (the
    // next POST starts from the engine's own thread).
    fake_->script(R"([{"sse": [{"data": {"jsonrpc": "2.0", "id": "srv-a", "method": "ping"}},
                               {"data": {"jsonrpc": "2.0", "id": "srv-b", "method": "ping"}},
                               {"data": {"jsonrpc": "2.0", "id": "srv-c", "method": "ping"}},
                               {"data": {"jsonrpc": "2.0", "id": 2, "result": {"ok": true}}}]}])");
    auto asked = call(*c, "anything");
    ASSERT_TRUE(asked) << asked.error().to_string();
    EXPECT_EQ(answered(), (std::vector<std::string>{"srv-a", "srv-b", "srv-c"}));

    const std::size_t before = answers_seen();
    for (std::size_t i = 1; i <= 5; ++i) {
        auto r = call(*c, "ping_first", {{"i", i}});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(answers_seen(), before + i) << "call " << i;
    }
    constexpr int kThreads = 4, kEach = 8;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&c, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = call(*c, "ping_first", {{"t", t}, {"i", i}});
                EXPECT_TRUE(r) << r.error().to_string();
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(answers_seen(), before + 5 + kThreads * kEach);
}

// An answer's time made short, so that the tests can let it pass (kAnswerPostTimeout otherwise).
constexpr std::chrono::seconds kShortAnswerTime{2};

// An answer whose POST the server never acknowledges holds its call no longer than the call's
// time-out, or with none than the answer's time; and the client may go while the engine still has
// that POST.
class McpHttpAnswerNeverAcknowledged : public McpHttpAnswers, public ::testing::WithParamInterface<int> {};

TEST_P(McpHttpAnswerNeverAcknowledged, EndsTheCallWithItsTime) {
    auto c = connect(30, kShortAnswerTime);
    ASSERT_TRUE(c);
    c->set_timeout(std::chrono::seconds(GetParam()));
    fake_->script(R"([{"sse": [{"data": {"jsonrpc": "2.0", "id": "srv-9", "method": "ping"}},
                               {"data": {"jsonrpc": "2.0", "id": 2, "result": {"ok": true}}}]},
                      {"fault": "stall", "before_head": true}])");
    const auto start = std::chrono::steady_clock::now();
    auto r = call(*c, "anything");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->value("ok", false), true);
    EXPECT_LT(took, std::chrono::seconds(30));
    c.reset();  // the engine settles the stalled POST after this, its callback holding what it needs
    for (int i = 0; i < 3000 && net::engine_stats().live_transfers != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(net::engine_stats().live_transfers, 0u);
}

// A call time-out of 2 s; none (the answer's time ends the POST).
INSTANTIATE_TEST_SUITE_P(CallTimeOut, McpHttpAnswerNeverAcknowledged, ::testing::Values(2, 0),
                         [](const auto& info) { return info.param ? "TwoSeconds" : "None"; });

// Every answer owed gets its own time, from the start of its POST: an ask that comes after an
// earlier answer's whole time has passed is answered, and so is one that waited in line behind
// answers the server was slow to acknowledge. A call time-out bounds them all instead.
struct AnswerTimeCase {
    const char* name;
    const char* args;  // of the fake's tool "asks"
    std::uint64_t call_timeout_s;
    friend void PrintTo(const AnswerTimeCase& c, std::ostream* os) { *os << c.name; }
};

class McpHttpAnswerTimes : public McpHttpAnswers, public ::testing::WithParamInterface<AnswerTimeCase> {};

TEST_P(McpHttpAnswerTimes, EveryAnswerIsSent) {
    const AnswerTimeCase& p = GetParam();
    auto c = connect(p.call_timeout_s, kShortAnswerTime);
    ASSERT_TRUE(c);
    json args = json::parse(p.args);
    args["give_up_s"] = 20;  // the server's own end of its wait, never reached when all are sent
    auto r = call(*c, "asks", args);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::string> all;
    for (int i = 0; i < args.at("n").get<int>(); ++i) all.push_back("ask-" + std::to_string(i));
    const json came = json::parse(r->at("content").at(0).at("text").get<std::string>());
    EXPECT_EQ(came.get<std::vector<std::string>>(), all);
    EXPECT_EQ(answered(), all);  // in order
}

INSTANTIATE_TEST_SUITE_P(
    Asks, McpHttpAnswerTimes,
    ::testing::Values(
        // the second ask comes a while after the first answer's whole time
        AnswerTimeCase{"SecondAfterTheFirstsTime", R"({"n": 2, "gap_s": 2.5})", 0},
        AnswerTimeCase{"SecondAfterTheFirstsTimeUnderACallTimeOut", R"({"n": 2, "gap_s": 2.5})", 30},
        // three at once, each acknowledged after half an answer's time: the third's POST starts
        // after its whole time counted from its ask
        AnswerTimeCase{"InLineBehindSlowAcknowledgements", R"({"n": 3, "ack_s": 1.0})", 0},
        AnswerTimeCase{"InLineBehindSlowAcknowledgementsUnderACallTimeOut", R"({"n": 3, "ack_s": 1.0})", 30}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::mcp
