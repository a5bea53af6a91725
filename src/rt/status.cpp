/*
 * Turns wait outcomes and the OS's refusal of a thread into the English text that join errors
 * carry.
 */
#include "rt/status.hpp"

#include <system_error>

namespace corvane::rt {

std::string_view describe(Status s) noexcept {
    switch (s) {
        case Status::ok: return "ok";
        case Status::cancelled: return "cancelled";
        case Status::deadline: return "deadline exceeded";
        case Status::closed: return "closed";
        case Status::empty: return "empty";
        case Status::full: return "full";
        case Status::lagged: return "lagged";
        case Status::no_thread: return "the operating system refused a thread to replace a blocked worker";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new one is missed.
    return "unknown";
}

std::string refused_thread_message(int os_error) {
    // Building the string may throw; launch catches that and fails the task with out_of_memory()
    // instead.
    return "runtime: the operating system refused a thread to run a blocking task: " +
           std::system_category().message(os_error);
}

}  // namespace corvane::rt
