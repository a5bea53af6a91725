/*
 * Holds recent chat messages in memory and bounds, views, saves and restores them. In all three
 * memories a system message replaces the pin, and other messages join the end of a deque. The
 * buffer memories evict from its front at once, by count or by tokens, while the summary memory
 * lets it grow and shows a running summary between pin and messages. A snapshot has one system
 * slot, so the summary memory packs pin and summary into one text there and restore splits them
 * again.
 */
#include "memory/memories.hpp"

#include <limits>

#include <fmt/core.h>

namespace corvane::memory {
namespace {

// Builds the list as copies, pin first and then oldest to newest; the memory itself is left
// unchanged.
std::vector<core::Message> pin_then(const std::optional<core::Message>& pin, const std::deque<core::Message>& rest) {
  std::vector<core::Message> out;
  out.reserve(rest.size() + (pin ? 1 : 0));
  if (pin) out.push_back(*pin);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

MemorySnapshot snapshot_of(const std::optional<core::Message>& pin, const std::deque<core::Message>& rest) {
  MemorySnapshot s;
  s.system = pin;
  s.history.assign(rest.begin(), rest.end());
  return s;
}

}  // namespace

// -- BufferMemory ---------------------------------------------------------------------------

bool BufferMemory::append(core::Message message) {
  if (message.role == core::Role::System) {
    // The pin lives outside the window, so replacing it evicts nothing.
    system = std::move(message);
    return false;
  }
  window.push_back(std::move(message));
  bool evicted = false;
  // With max_messages 3 and a fourth message just pushed, one pop leaves the newest three. The
  // constructor raises a limit of 0 to 1, so the new message itself stays.
  while (window.size() > max_messages) {
    window.pop_front();
    evicted = true;
  }
  return evicted;
}

std::vector<core::Message> BufferMemory::messages() const { return pin_then(system, window); }

MemorySnapshot BufferMemory::snapshot() const { return snapshot_of(system, window); }

void BufferMemory::restore(MemorySnapshot s) {
  system = std::move(s.system);
  // The saved history may be longer than this memory's limit, which restore does not change; the
  // oldest surplus is dropped next.
  window.assign(std::make_move_iterator(s.history.begin()), std::make_move_iterator(s.history.end()));
  while (window.size() > max_messages) window.pop_front();
}

// -- TokenBufferMemory ----------------------------------------------------------------------

uint64_t TokenBufferMemory::total_tokens() const {
  // Saturating: counts near the top of the range must not wrap to a small total that fits.
  uint64_t total = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Compares n with the room left, because total + n might already have wrapped: with room for 5,
  // adding 10 gives kMax.
  auto add = [&](uint64_t n) { total = n > kMax - total ? kMax : total + n; };
  if (system) add((*counter)(*system));
  for (const auto& m : window) add((*counter)(m));
  return total;
}

bool TokenBufferMemory::trim() {
  bool evicted = false;
  // The pin counts towards the total but is not evicted, so a pin over the budget empties the
  // window. With a budget of 10, a pin of 4 and messages of 3, 3 and 3, the total of 13 drops the
  // oldest message and stops at 10. Each round counts everything afresh.
  while (!window.empty() && total_tokens() > max_tokens) {
    window.pop_front();
    evicted = true;
  }
  return evicted;
}

bool TokenBufferMemory::append(core::Message message) {
  if (message.role == core::Role::System) {
    system = std::move(message);
    return false;
  }
  window.push_back(std::move(message));
  // A message that exceeds the budget alone is evicted too, after all the older ones.
  return trim();
}

std::vector<core::Message> TokenBufferMemory::messages() const { return pin_then(system, window); }

MemorySnapshot TokenBufferMemory::snapshot() const { return snapshot_of(system, window); }

void TokenBufferMemory::restore(MemorySnapshot s) {
  system = std::move(s.system);
  window.assign(std::make_move_iterator(s.history.begin()), std::make_move_iterator(s.history.end()));
  trim();
}

// -- SummaryBufferMemory --------------------------------------------------------------------

std::optional<std::string> summary_pin_error(const core::Message& pin) {
  // A pin ending in "\n\n[Conversation summary so far]" fails although it lacks the last newline:
  // the separator's own first newline completes a match that begins inside the pin. A pin ending
  // in a single "\n" passes.
  const std::string text = core::message_text(pin);
  // The snapshot writes pin, separator and summary in one text, and restore splits it at the
  // first separator: a pin must end before that, and must not read as a bare summary.
  const bool ends_before_separator =
      (text + std::string(kSummarySeparator)).find(kSummarySeparator) == text.size();
  if (text.starts_with(kSummaryHeading) || !ends_before_separator)
    return std::string(
        "SummaryBufferMemory: a system pin may not contain \"\\n\\n[Conversation summary so far]\\n\" (nor end in "
        "its beginning) or start with \"[Conversation summary so far]\\n\"");
  return std::nullopt;
}

void SummaryBufferMemory::append(core::Message message) {
  if (message.role == core::Role::System) {
    system = std::move(message);
    return;
  }
  // Nothing is evicted here; needs_compact() tells when the deque has outgrown its limit.
  recent.push_back(std::move(message));
}

std::vector<core::Message> SummaryBufferMemory::messages() const {
  std::vector<core::Message> out;
  out.reserve(recent.size() + 2);
  if (system) out.push_back(*system);
  // The summary appears as a second system message, under a heading used for this view and not the
  // one snapshots store.
  if (running_summary) out.push_back(core::Message::system(fmt::format("{}{}", kSummaryView, *running_summary)));
  out.insert(out.end(), recent.begin(), recent.end());
  return out;
}

MemorySnapshot SummaryBufferMemory::snapshot() const {
  MemorySnapshot s;
  if (running_summary) {
    // Joining keeps only the pin's text, in a fresh system message. Without a pin the heading
    // alone comes first, which is how restore tells the two cases apart.
    s.system = system ? core::Message::system(
                            fmt::format("{}{}{}", core::message_text(*system), kSummarySeparator, *running_summary))
                      : core::Message::system(fmt::format("{}{}", kSummaryHeading, *running_summary));
  } else {
    s.system = system;
  }
  s.history.assign(recent.begin(), recent.end());
  return s;
}

void SummaryBufferMemory::restore(MemorySnapshot s) {
  system.reset();
  running_summary.reset();
  if (s.system) {
    const std::string text = core::message_text(*s.system);
    // The heading first: without a pin the summary follows it whole, and a summary may hold the
    // separator (a pin never starts with the heading; see summary_pin_error).
    if (text.starts_with(kSummaryHeading)) {
      running_summary = text.substr(kSummaryHeading.size());
    } else if (auto at = text.find(kSummarySeparator); at != std::string::npos) {
      // "Be brief.\n\n[Conversation summary so far]\nLikes tea" splits at 9 into the pin "Be
      // brief." and the summary "Likes tea". An empty half leaves its field unset.
      std::string before = text.substr(0, at);
      std::string after = text.substr(at + kSummarySeparator.size());
      if (!before.empty()) system = core::Message::system(std::move(before));
      if (!after.empty()) running_summary = std::move(after);
    } else {
      // With no summary marker the whole message is the pin, moved over as it is and not rebuilt
      // from its text.
      system = std::move(s.system);
    }
  }
  recent.assign(std::make_move_iterator(s.history.begin()), std::make_move_iterator(s.history.end()));
}

}  // namespace corvane::memory
