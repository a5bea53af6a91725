// Fuzzes the MCP line reader: fed in arbitrary pieces, it must give the same lines as splitting the
// whole stream at once, fail exactly at the first line over its bound (or keep that line's tail),
// stop where asked, and never hold more than its bound between feeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/line_reader.hpp"

using corvane::mcp::LineReader;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Expected {
  std::string text;
  std::uint64_t cut;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::size_t max_line = data[0] & 0x3f;
  const bool tail = (data[0] & 0x40) != 0;
  const std::size_t stop_at = data[1] & 0x80 ? std::size_t(data[1] & 0x7f) : SIZE_MAX;
  std::uint32_t seed = data[2] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  // The reference: the whole stream split at once.
  std::vector<Expected> expected;
  bool too_long = false;
  for (std::size_t pos = 0; pos < stream.size();) {
    std::size_t nl = stream.find('\n', pos);
    std::string_view raw = stream.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? stream.size() : nl + 1;
    std::uint64_t cut = 0;
    if (raw.size() > max_line) {
      if (!tail) {
        too_long = true;
        break;
      }
      cut = raw.size() - max_line;
      raw.remove_prefix(cut);
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    expected.push_back({std::string(raw), cut});
  }

  LineReader reader(max_line, tail ? LineReader::Overflow::KeepTail : LineReader::Overflow::Fail);
  std::vector<Expected> got;
  auto on_line = [&](LineReader::Line line) {
    got.push_back({std::string(line.text), line.cut});
    return got.size() - 1 != stop_at;
  };
  LineReader::Status status = LineReader::Status::Ok;
  for (std::size_t pos = 0; pos < stream.size() && status == LineReader::Status::Ok;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + (seed >> 16) % 97);
    status = reader.feed(stream.substr(pos, n), on_line);
    pos += n;
    if (status == LineReader::Status::Ok) check(reader.buffered() <= (tail ? 2 * max_line : max_line));
  }
  if (status == LineReader::Status::Ok) status = reader.finish(on_line);

  if (stop_at < expected.size()) {
    check(status == LineReader::Status::Stopped);
    expected.resize(stop_at + 1);
  } else if (too_long) {
    check(status == LineReader::Status::TooLong);
    check(reader.feed("x\n", on_line) == LineReader::Status::TooLong);
  } else {
    check(status == LineReader::Status::Ok);
  }
  check(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) check(got[i].text == expected[i].text && got[i].cut == expected[i].cut);
  return 0;
}
