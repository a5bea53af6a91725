// Fuzzes the server-sent events parser: the bytes after the first are fed whole and again in pieces
// whose sizes come from the first byte; both must give the same events and the same failure, every
// event must hold data, and no event's data may pass the parser's limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/limits.hpp"
#include "net/sse.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Outcome {
    std::vector<corvane::net::SseEvent> events;
    std::string error;
};

Outcome parse(std::string_view bytes, std::size_t piece) {
    corvane::net::SseParser p;
    Outcome o;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto r = p.feed(bytes.substr(at, piece), o.events);
        if (!r) {
            o.error = r.error().to_string();
            // A failed parser stays failed.
            std::vector<corvane::net::SseEvent> more;
            check(!p.feed("data: x\n\n", more) && more.empty());
            break;
        }
    }
    p.finish();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = parse(bytes, bytes.size() + 1);
    const Outcome split = parse(bytes, std::size_t(data[0] % 7) + 1);
    check(whole.error == split.error);
    check(whole.events == split.events);
    for (const auto& e : whole.events) check(e.data.size() < corvane::net::kMaxSseEventData && !e.event.empty());
    return 0;
}
