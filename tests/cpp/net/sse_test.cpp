// The SSE parser: the rules of the format, and the same events for every split of the bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/sse.hpp"

namespace corvane::net {

void PrintTo(const SseEvent& e, std::ostream* os) {
    *os << "{event=" << e.event << " data=" << ::testing::PrintToString(e.data) << " id=" << e.id
        << " retry=" << (e.retry ? std::to_string(*e.retry) : "-") << "}";
}

namespace {

using namespace std::string_literals;

std::vector<SseEvent> parse_pieces(const std::vector<std::string_view>& pieces, std::string* error = nullptr) {
    SseParser p;
    std::vector<SseEvent> out;
    for (auto piece : pieces) {
        if (auto r = p.feed(piece, out); !r) {
            if (error) *error = r.error().to_string();
            break;
        }
    }
    p.finish();
    return out;
}

SseEvent ev(std::string data, std::string event = "message", std::string id = "",
            std::optional<std::uint64_t> retry = std::nullopt) {
    return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
};

std::vector<Case> cases() {
    return {
        {"lf", "data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
        {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("a"), ev("b")}},
        {"cr", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
        {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc")}},
        {"fields", "event: delta\nid: 42\nretry: 1500\ndata: {\"x\":1}\n\n", {ev("{\"x\":1}", "delta", "42", 1500)}},
        {"id persists, event resets", "event: a\nid: 1\ndata: x\n\ndata: y\n\n", {ev("x", "a", "1"), ev("y", "message", "1")}},
        {"comments and unknown fields", ": ping\nfoo: bar\ndata: x\n: another\n\n", {ev("x")}},
        {"no blank after colon", "data:x\ndata:  two\n\n", {ev("x\n two")}},
        {"field without colon", "data\n\ndata\ndata\n\n", {ev(""), ev("\n")}},
        {"no data, no event", "event: lonely\n\nid: 3\n\ndata: z\n\n", {ev("z", "message", "3")}},
        {"bad retry ignored", "retry: 12a\ndata: x\n\nretry: -1\ndata: y\n\n", {ev("x"), ev("y")}},
        {"id with NUL ignored", "id: 5\ndata: a\n\nid: 6\0\ndata: b\n\n"s, {ev("a", "message", "5"), ev("b", "message", "5")}},
        {"byte-order mark", "\xEF\xBB\xBF" "data: a\n\n", {ev("a")}},
        {"unfinished event dropped", "data: a\n\ndata: b\n", {ev("a")}},
        {"multi-byte text", "data: \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n\n", {ev("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80")}},
        {"empty lines only", "\n\n\r\n\r\r", {}},
    };
}

TEST(SseParser, FollowsTheFormat) {
    for (const Case& c : cases()) {
        std::string error;
        EXPECT_EQ(parse_pieces({c.stream}, &error), c.events) << c.name;
        EXPECT_EQ(error, "") << c.name;
    }
}

TEST(SseParser, EverySplitGivesTheSameEvents) {
    for (const Case& c : cases()) {
        std::string_view s = c.stream;
        // Every cut into two and into three pieces, and one byte at a time.
        for (std::size_t i = 0; i <= s.size(); ++i) {
            ASSERT_EQ(parse_pieces({s.substr(0, i), s.substr(i)}), c.events) << c.name << " cut at " << i;
            for (std::size_t j = i; j <= s.size(); ++j)
                ASSERT_EQ(parse_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), c.events)
                    << c.name << " cut at " << i << "," << j;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
        ASSERT_EQ(parse_pieces(bytes), c.events) << c.name << " byte by byte";
    }
}

TEST(SseParser, ReportsInvalidUtf8AndStaysFailed) {
    struct Bad {
        std::string stream;
        const char* error;
    };
    for (const Bad& b : std::vector<Bad>{
             {"data: ok\n\ndata: \xFF\n\n", "UTF8 error: invalid utf-8 sequence of 1 bytes from index 6"},
             {"data: \xC3\n\n", "UTF8 error: incomplete utf-8 byte sequence from index 6"},
             {"data: \xED\xA0\x80\n\n", "UTF8 error: invalid utf-8 sequence of 1 bytes from index 6"},  // surrogate
             {"data: \xC0\xAF\n\n", "UTF8 error: invalid utf-8 sequence of 1 bytes from index 6"},      // overlong
         }) {
        SseParser p;
        std::vector<SseEvent> out;
        std::string first, second;
        for (char ch : b.stream) {
            if (auto r = p.feed(std::string_view(&ch, 1), out); !r) {
                if (first.empty()) first = r.error().to_string();
                else if (second.empty()) second = r.error().to_string();
            }
        }
        EXPECT_EQ(first, b.error);
        EXPECT_EQ(second, b.error);
    }
    EXPECT_EQ((SseError{SseError::Kind::Transport, "reset"}).to_string(), "Transport error: reset");
    EXPECT_EQ((SseError{SseError::Kind::Parse, "x"}).to_string(), "Parse error: x");
}

// A line that never ends, and data lines that never meet the blank line ending their event, stop at
// the limit; a line or an event's data of exactly the limit still passes.
TEST(SseParser, LinesAndEventDataAreBounded) {
    const std::string piece(64 * 1024, 'x');
    const std::string data_lines = [] {
        std::string s;
        for (int i = 0; i < 1024; ++i) s += "data: " + std::string(64 * 1024 - 1, 'y') + "\n";
        return s;
    }();  // each line adds 64 KiB to the event's data, its "\n" included
    struct Bounded {
        const char* what;
        std::string head;   // sent once
        std::string_view repeated;
        std::size_t times;  // how many copies of `repeated` follow
        std::string tail;
        const char* error;  // nullptr: the stream passes
    };
    const std::vector<Bounded> cases = {
        {"line of the limit", "data: ", piece, 1024 - 1, std::string(64 * 1024 - 6, 'x') + "\n\n", nullptr},
        {"line one byte over", "data: ", piece, 1024, "\n\n", "Parse error: a line longer than the limit of 64 MiB on a server-sent event line"},
        {"line that never ends", ": ", piece, 4096, "", "Parse error: a line longer than the limit of 64 MiB on a server-sent event line"},
        {"event data of the limit", "", data_lines, 1, "\n", nullptr},
        {"event data one byte over", "", data_lines, 1, "data:\n\n", "Parse error: event data longer than the limit of 64 MiB on one server-sent event"},
        {"event that never ends", "", data_lines, 3, "", "Parse error: event data longer than the limit of 64 MiB on one server-sent event"},
    };
    for (const Bounded& c : cases) {
        SseParser p;
        std::vector<SseEvent> out;
        std::string error;
        auto feed = [&](std::string_view bytes) {
            for (std::size_t at = 0; error.empty() && at < bytes.size(); at += 64 * 1024)
                if (auto r = p.feed(bytes.substr(at, 64 * 1024), out); !r) error = r.error().to_string();
        };
        feed(c.head);
        for (std::size_t i = 0; i < c.times && error.empty(); ++i) feed(c.repeated);
        feed(c.tail);
        EXPECT_EQ(error, c.error ? c.error : "") << c.what;
        if (!c.error) {
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0].data.size() + (c.head.empty() ? 1 : 6), std::size_t(64) << 20) << c.what;
        }
    }
}

}  // namespace
}  // namespace corvane::net
