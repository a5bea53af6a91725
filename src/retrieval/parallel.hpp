// Data-parallel loops of retrieval on the oneTBB pool; the calling thread takes part.
#pragma once

#include <cstddef>

#if !defined(__SANITIZE_THREAD__)
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#endif

namespace corvane::retrieval {

// Calls `body(begin, end)` on disjoint sub-ranges covering [0, n) and returns when all are done.
template <class Body>
void parallel_ranges(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
#if defined(__SANITIZE_THREAD__)
  // The system's oneTBB is not instrumented; under ThreadSanitizer the loop runs on the calling
  // thread, and what is checked is the locking between callers' threads.
  (void)grain;
  body(std::size_t(0), n);
#else
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
#endif
}

}  // namespace corvane::retrieval
