// Event-stream frames: the messages of a recorded Converse stream (written by the Bedrock fake's
// encoder and read back by botocore), the malformed cases, and the reader over a body whose chunks
// split and merge messages.
#include "net/aws_event_stream.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/event_stream_frames.hpp"
#include "net/fake_process.hpp"

namespace corvane::net {
namespace {

using Decode = EventStreamDecodeError;
using testing::be32;

std::string message(const std::string& h, const std::string& p) { return testing::es_message(h, p); }
std::string string_header(const std::string& n, const std::string& v) { return testing::es_string_header(n, v); }
std::string b64(std::string_view in) { return testing::base64_text(in); }
// `m` with the byte at `at` changed.
std::string corrupt(std::string m, std::size_t at) {
  m[at] = char(m[at] ^ 0x20);
  return m;
}

std::string recorded() {
  std::ifstream f(std::string(CORVANE_SOURCE_DIR) + "/tests/cpp/net/data/converse_stream.bin", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(EventStreamDecode, RecordedConverseStream) {
  const std::string raw = recorded();
  ASSERT_EQ(raw.size(), 1829u);
  std::vector<std::string> types;
  std::size_t off = 0;
  while (off < raw.size()) {
    auto f = decode_event_stream_frame(std::string_view(raw).substr(off));
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->has_value());
    types.emplace_back((*f)->header(":event-type"));
    if (off == 0) {
      // Only the string headers survive; the flag, integer, timestamp, UUID and byte headers are skipped.
      EXPECT_EQ((*f)->headers.size(), 2u);
      EXPECT_EQ((*f)->header(":message-type"), "event");
      EXPECT_EQ((*f)->payload, R"({"role":"assistant"})");
    }
    off += (*f)->total_length;
  }
  EXPECT_EQ(off, raw.size());
  EXPECT_EQ(types, (std::vector<std::string>{"messageStart", "messageStart", "contentBlockDelta", "contentBlockDelta",
                                             "contentBlockDelta", "contentBlockStop", "contentBlockStart",
                                             "contentBlockDelta", "contentBlockDelta", "contentBlockStop",
                                             "messageStop", "metadata"}));
}

TEST(EventStreamDecode, Cases) {
  const std::string ok_headers = string_header(":event-type", "chunk") + string_header(":x", "1") +
                                 std::string("\x02ts\x08", 4) + std::string(8, '\0');
  struct Case {
    const char* what;
    std::string buffer;
    std::optional<Decode> error;  // nullopt: a frame or no frame yet (see `frame`)
    bool frame = false;
  };
  const std::vector<Case> cases = {
      {"11 bytes: no frame yet", std::string(11, '\0'), std::nullopt},
      {"12 bytes of a 40-byte message: no frame yet", testing::es_prelude(40, 0), std::nullopt},
      {"total 16, no headers: an empty frame", message("", ""), std::nullopt, true},
      {"headers 8, total 20", testing::es_prelude(20, 8) + std::string(8, '\0'), Decode{Decode::Kind::Truncated}},
      {"total below 16", testing::es_prelude(12, 0), Decode{Decode::Kind::Truncated}},
      // The checksums: a prelude is judged by its 12 bytes alone, before the rest arrives.
      {"prelude checksum wrong", be32(40) + be32(0) + be32(0), Decode{Decode::Kind::BadPreludeCrc}},
      {"message checksum wrong", corrupt(message(string_header("k", "v"), "payload"), 20), Decode{Decode::Kind::BadMessageCrc}},
      {"payload byte flipped", corrupt(message("", "payload"), 13), Decode{Decode::Kind::BadMessageCrc}},
      {"4 GiB announced", testing::es_prelude(0xffffffffu, 0), Decode{Decode::Kind::TooLarge, 0, 0xffffffffu}},
      {"one byte over 16 MiB", testing::es_prelude((16u << 20) + 1, 0), Decode{Decode::Kind::TooLarge, 0, (16u << 20) + 1}},
      {"16 MiB: no frame yet", testing::es_prelude(16u << 20, 0), std::nullopt},
      {"type 10", message(std::string("\x01" "a\x0a", 3), ""), Decode{Decode::Kind::BadHeaderType, 10}},
      {"type 255", message(std::string("\x01" "a\xff", 3), ""), Decode{Decode::Kind::BadHeaderType, 255}},
      {"name length past the section", message(std::string("\x09" "ab\x07", 4), ""), Decode{Decode::Kind::Truncated}},
      {"string length past the section",
       message(std::string("\x01" "a\x07\x00\x64", 5) + std::string(20, 'x'), ""), Decode{Decode::Kind::Truncated}},
      {"string length bytes outside the section", message(std::string("\x01" "a\x07\x00", 4), ""),
       Decode{Decode::Kind::Truncated}},
      {"fixed value past the section", message(std::string("\x01" "a\x05\x00\x00", 5), ""),
       Decode{Decode::Kind::Truncated}},
      {"non-UTF-8 name on an integer header", message(std::string("\x01\xff\x04", 3) + std::string(4, '\0'), ""),
       Decode{Decode::Kind::BadUtf8}},
      {"non-UTF-8 string value", message(std::string("\x01" "a\x07\x00\x02\xc3\x28", 7), ""),
       Decode{Decode::Kind::BadUtf8}},
      {"surrogate in a string value", message(std::string("\x01" "a\x07\x00\x03\xed\xa0\x80", 8), ""),
       Decode{Decode::Kind::BadUtf8}},
      {"string, timestamp and string headers", message(ok_headers, "payload"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_event_stream_frame(c.buffer);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.frame);
  }
  EXPECT_EQ((Decode{Decode::Kind::BadHeaderType, 10}).to_string(), "BadHeaderType(10)");
  EXPECT_EQ((Decode{Decode::Kind::BadUtf8}).to_string(), "BadUtf8");
  EXPECT_EQ((Decode{Decode::Kind::Truncated}).to_string(), "Truncated");
  EXPECT_EQ((Decode{Decode::Kind::BadPreludeCrc}).to_string(), "BadPreludeCrc");
  EXPECT_EQ((Decode{Decode::Kind::BadMessageCrc}).to_string(), "BadMessageCrc");
  EXPECT_EQ((Decode{Decode::Kind::TooLarge, 0, 0xffffffffu}).to_string(),
            "TooLarge(4294967295 bytes, over the limit of 16 MiB on one message)");

  auto f = decode_event_stream_frame(message(ok_headers, "payload") + "next message bytes");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->headers, (corvane::core::KeyedMap<std::string, std::string>{{":event-type", "chunk"}, {":x", "1"}}));
  EXPECT_EQ((*f)->payload, "payload");
  EXPECT_EQ((*f)->total_length, 16 + ok_headers.size() + 7);
  // A name given twice keeps the later value.
  auto twice = decode_event_stream_frame(message(string_header("k", "1") + string_header("k", "2"), ""));
  ASSERT_TRUE(twice && *twice);
  EXPECT_EQ((*twice)->header("k"), "2");
}

class EventStreamReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeProcess("scripted"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  // The frames read from a body sent as these chunks, and how the reader ended.
  static std::pair<std::vector<std::string>, std::string> read(const std::vector<std::string>& chunks,
                                                               const char* fault = nullptr) {
    nlohmann::json spec = {{"status", 200}, {"chunks_b64", nlohmann::json::array()}};
    for (const auto& c : chunks) spec["chunks_b64"].push_back(b64(c));
    if (fault) spec["fault"] = fault;
    fake_->script(nlohmann::json::array({spec}).dump());
    ClientOptions options;
    options.timeout = std::chrono::milliseconds(300);  // ends a stalled body
    auto client = HttpClient::create(options);
    auto body = client->stream(Request::post(fake_->url("/s"), "{}"));
    EXPECT_TRUE(body.has_value());
    EventStreamReader reader(std::move(*body));
    std::vector<std::string> payloads;
    while (true) {
      auto f = reader.next();
      if (!f) {
        switch (f.error().kind) {
          case EventStreamReadError::Kind::Decode: return {payloads, f.error().decode.to_string()};
          case EventStreamReadError::Kind::Incomplete: return {payloads, "incomplete"};
          case EventStreamReadError::Kind::Transport: break;
        }
        return {payloads, "transport: " + f.error().transport.text};
      }
      if (!*f) return {payloads, "end"};
      payloads.push_back((*f)->payload);
    }
  }

  static inline testing::FakeProcess* fake_ = nullptr;
};

TEST_F(EventStreamReaderTest, SplitAndMergedChunks) {
  const std::string a = message(string_header(":event-type", "chunk"), "first");
  const std::string b = message("", "second");
  const std::string c = message(string_header("x", "y"), std::string(9000, 'z'));  // past the initial capacity
  using V = std::vector<std::string>;
  // Two messages in one chunk; one message over three chunks; everything byte by byte.
  EXPECT_EQ(read({a + b}), (std::pair<V, std::string>{V{"first", "second"}, "end"}));
  EXPECT_EQ(read({c.substr(0, 5), c.substr(5, 4000), c.substr(4005)}),
            (std::pair<V, std::string>{V{std::string(9000, 'z')}, "end"}));
  V bytes;
  for (char ch : a + b) bytes.emplace_back(1, ch);
  EXPECT_EQ(read(bytes), (std::pair<V, std::string>{V{"first", "second"}, "end"}));
  // A body that ends inside a message was cut off: the whole messages, then the error.
  EXPECT_EQ(read({a + b.substr(0, 10)}), (std::pair<V, std::string>{V{"first"}, "incomplete"}));
  EXPECT_EQ(read({a + b.substr(0, 14)}), (std::pair<V, std::string>{V{"first"}, "incomplete"}));
  // A corrupted message after a good one ends the reader at it; a 4 GiB prelude at once.
  EXPECT_EQ(read({a, corrupt(b, 14)}), (std::pair<V, std::string>{V{"first"}, "BadMessageCrc"}));
  EXPECT_EQ(read({a, testing::es_prelude(0xffffffffu, 0), std::string(100, 'x')}),
            (std::pair<V, std::string>{V{"first"}, "TooLarge(4294967295 bytes, over the limit of 16 MiB on one message)"}));
  // A malformed message after a good one: the good one, then the error.
  EXPECT_EQ(read({a, message(std::string("\x01" "a\x0a", 3), "")}), (std::pair<V, std::string>{V{"first"}, "BadHeaderType(10)"}));
}

TEST_F(EventStreamReaderTest, BodyFailure) {
  const std::string a = message("", "first");
  // The body stalls after a message and a half until the client's time-out ends it.
  auto [payloads, end] = read({a, a.substr(0, 7)}, "stall");
  EXPECT_EQ(payloads, std::vector<std::string>{"first"});
  EXPECT_EQ(end.rfind("transport: ", 0), 0u) << end;
}

}  // namespace
}  // namespace corvane::net
