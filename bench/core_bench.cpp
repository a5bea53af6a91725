// Message JSON: our writer and strict reader beside nlohmann's dump and parse,
// over the same 10,000 messages. Prints best-of-N times and ratios.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/message_json.hpp"

using namespace corvane::core;

namespace {

// Cycles through four kinds of message by `i % 4`: user, system, assistant with a tool call, tool
// result. A count of 10,000 gives 2,500 of each.
std::vector<Message> make_messages(int n) {
  std::vector<Message> out;
  out.reserve(n);
  // Holds quotes, a newline and multi-byte UTF-8, so writers have to escape and readers have to
  // unescape instead of copying plain ASCII straight through.
  const std::string prose =
      "The quick brown fox jumps over the lazy dog, then writes a \"short\" note:\n"
      "caf\xC3\xA9, na\xC3\xAFve, \xE2\x9C\x93 done. ";
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out.push_back(Message::user(prose + std::to_string(i))); break;
      case 1: {
        Message m = Message::system(prose + prose);
        m.cache = true;
        out.push_back(std::move(m));
        break;
      }
      case 2: {
        Message m;
        m.role = Role::Assistant;
        m.content.push_back(TextPart{"Let me look that up."});
        // The arguments mix a string, an integer, a fraction and a nested object, so number and
        // object handling is timed as well as text.
        m.tool_calls.push_back(ToolCall{"call_" + std::to_string(i), "search",
                                        JsonValue(nlohmann::json{{"query", prose},
                                                                 {"limit", 10},
                                                                 {"threshold", 0.75},
                                                                 {"filters", {{"lang", "en"}, {"year", 2024}}}})});
        out.push_back(std::move(m));
        break;
      }
      // Case 3 directly follows case 2, so `i - 1` is the index of the call being answered:
      // message 7 carries "call_6", the id made by message 6.
      default: out.push_back(Message::tool_result("call_" + std::to_string(i - 1), "[1,2,3] " + prose)); break;
    }
  }
  return out;
}

// Returns milliseconds for one whole pass of `f` over the messages, not per message, taking the
// fastest of `rounds` passes.
template <class F>
double best_ms(int rounds, F f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Results are added here so the optimizer can't drop the work being timed: a volatile store has to
// be carried out. It is written as `g_sink = g_sink + x` because C++20 deprecates compound
// assignment to a volatile.
volatile size_t g_sink = 0;

}  // namespace

int main() {
  constexpr int kMessages = 10000;
  constexpr int kRounds = 15;
  const auto messages = make_messages(kMessages);
  // The value trees and texts are prepared before any clock starts, so the dump figures leave out
  // building the trees and the read figures leave out writing the text.
  std::vector<nlohmann::json> values;
  values.reserve(messages.size());
  for (const auto& m : messages) values.push_back(message_to_json_value(m));
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  size_t bytes = 0;
  for (const auto& m : messages) {
    texts.push_back(message_to_json(m));
    bytes += texts.back().size();
  }

  // Starts from the records themselves, while the two dump runs below start from finished value
  // trees.
  const double ours_write = best_ms(kRounds, [&] {
    for (const auto& m : messages) g_sink = g_sink + message_to_json(m).size();
  });
  const double ours_dump = best_ms(kRounds, [&] {
    for (const auto& v : values) g_sink = g_sink + json_dump(v).size();
  });
  const double peer_dump = best_ms(kRounds, [&] {
    for (const auto& v : values) g_sink = g_sink + v.dump().size();
  });
  const double ours_read = best_ms(kRounds, [&] {
    for (const auto& t : texts) {
      auto m = message_from_json(t);
      g_sink = g_sink + (m ? m->content.size() : 0);
    }
  });
  const double ours_parse = best_ms(kRounds, [&] {
    for (const auto& t : texts) g_sink = g_sink + json_parse(t)->size();
  });
  const double peer_parse = best_ms(kRounds, [&] {
    for (const auto& t : texts) g_sink = g_sink + nlohmann::json::parse(t).size();
  });

  std::printf("%d messages, %.1f KiB of JSON, best of %d rounds\n", kMessages, bytes / 1024.0, kRounds);
  std::printf("%-44s %9s %12s\n", "", "ms", "vs peer");
  // Ratios are peer time over our time: 10 ms for the peer and 4 ms for ours print as 2.50x. Both
  // writers are set against the peer's dump, both readers against its parse.
  std::printf("%-44s %9.2f %11.2fx\n", "write: message_to_json (records -> text)", ours_write, peer_dump / ours_write);
  std::printf("%-44s %9.2f %11.2fx\n", "write: json_dump (value -> text)", ours_dump, peer_dump / ours_dump);
  std::printf("%-44s %9.2f %12s\n", "peer:  nlohmann dump (value -> text)", peer_dump, "1.00x");
  std::printf("%-44s %9.2f %11.2fx\n", "read:  message_from_json (text -> record)", ours_read, peer_parse / ours_read);
  std::printf("%-44s %9.2f %11.2fx\n", "read:  json_parse (text -> value)", ours_parse, peer_parse / ours_parse);
  std::printf("%-44s %9.2f %12s\n", "peer:  nlohmann parse (text -> value)", peer_parse, "1.00x");
  std::printf("(\"vs peer\" > 1 means faster than nlohmann)\n");
  return 0;
}
