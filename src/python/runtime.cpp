// The blocking bridge's out-of-line part: the interpreter-exit flag shared with the runtime.
#include "python/runtime.hpp"

namespace corvane::py {

void mark_interpreter_exiting() {
    rt::set_process_exiting();
    close_lock_for_exit();
}

}  // namespace corvane::py
