/*
 * Sorts errors into passing and lasting ones, by kind first and by the message text for Provider
 * errors, and turns an ended wait into an error.
 */
#include "resilience/transient.hpp"

#include <array>
#include <string>
#include <string_view>

#include "core/wait_error.hpp"

namespace corvane::resilience {

bool is_transient(const core::Error& error) noexcept {
    using Kind = core::Error::Kind;
    switch (error.kind()) {
        case Kind::RateLimited:
        case Kind::Timeout:
            return true;
        case Kind::Provider:
            break;
        default:
            return false;
    }
    // The trailing space means "503 busy" matches while "5030" or a text ending in "503" does not.
    static constexpr std::array<std::string_view, 8> kMarkers = {
        "500 ", "502 ", "503 ", "504 ", "connection reset", "connection closed", "connect error", "send: ",
    };
    std::string_view text = error.text();
    std::string lower;
    // The copy may allocate and throw; escaping a noexcept function would terminate the process,
    // so the error counts as lasting.
    try {
        lower.assign(text);
    } catch (...) {
        return false;
    }
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view m : kMarkers)
        if (lower.find(m) != std::string::npos) return true;
    return false;
}

core::Error wait_ended(rt::Status status) { return core::wait_error(status, "resilience wait"); }

}  // namespace corvane::resilience
