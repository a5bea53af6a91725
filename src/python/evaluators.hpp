// corvane.evaluators: what other binding files use of it.
#pragma once

#include <memory>

#include "python/frame.hpp"
#include "text/pii.hpp"

namespace corvane::py {

ClassSpec& pii_scrubber_spec();
// A copy of the core scrubber a `PiiScrubber` holds; `o` must be one.
std::shared_ptr<const text::PiiScrubber> copy_pii_scrubber(PyObject* o);

}  // namespace corvane::py
