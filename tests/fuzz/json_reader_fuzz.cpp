// Fuzzes the strict JSON reader: whatever it accepts must write back and read
// again to the same thing, agree with nlohmann's parser, and survive the
// MessagePack writer; nothing may crash or leak.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/message_json.hpp"
#include "core/msgpack.hpp"

using namespace corvane::core;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void message_round_trip(std::string_view text) {
  auto m = message_from_json(text);
  if (!m) {
    check(m.error().line >= 1);  // text errors always carry a position
    return;
  }
  const std::string written = message_to_json(*m);
  auto again = message_from_json(written);
  check(again.has_value() && *again == *m);
  check(message_to_json(*again) == written);
  auto from_value = message_from_json_value(message_to_json_value(*m));
  check(from_value.has_value() && *from_value == *m);
  std::string bytes;
  check(message_to_msgpack(*m, bytes).has_value());
  // The value form of the same text reads to the same message.
  auto v = json_parse(text);
  check(v.has_value());
  auto via_value = message_from_json_value(*v);
  check(via_value.has_value() && *via_value == *m);
}

void value_round_trip(std::string_view text) {
  auto v = json_parse(text);
  // nlohmann takes a NUL byte for the end of the input; compare only without one.
  const bool comparable = text.find('\0') == std::string_view::npos;
  auto theirs = comparable ? nlohmann::json::parse(text.begin(), text.end(), nullptr, false)
                           : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!v) {
    // nlohmann reads what we reject only past the depth limit or with a BOM.
    if (!theirs.is_discarded()) {
      check(v.error().message == "recursion limit exceeded" || text.substr(0, 3) == "\xEF\xBB\xBF");
    }
    return;
  }
  if (comparable) check(!theirs.is_discarded() && theirs == *v);
  const std::string dumped = json_dump(*v);
  auto again = json_parse(dumped);
  check(again.has_value() && *again == *v && json_dump(*again) == dumped);
  std::string bytes;
  check(json_value_to_msgpack(*v, bytes).has_value());
  auto decoded = nlohmann::json::from_msgpack(bytes, true, false);
  check(!decoded.is_discarded() && decoded == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  message_round_trip(text);
  value_round_trip(text);
  return 0;
}
