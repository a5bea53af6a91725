// Data-parallel loops of the in-process stores, on the oneTBB pool.
#pragma once

#include <cstddef>

#if !defined(__SANITIZE_THREAD__)
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#endif

namespace corvane::vectorstores {

// Calls `body(begin, end)` on disjoint sub-ranges covering [lo, hi), of about `grain` items or more,
// and returns when all are done. The calling thread takes part.
template <class Body>
void parallel_ranges(std::size_t lo, std::size_t hi, std::size_t grain, Body&& body) {
  if (lo >= hi) return;
#if defined(__SANITIZE_THREAD__)
  // The system's oneTBB is not instrumented, so ThreadSanitizer takes its hand-offs between threads
  // for races. Under it the loops run on the calling thread: what is checked is the stores' own
  // locking between the callers' threads.
  (void)grain;
  body(lo, hi);
#else
  tbb::parallel_for(tbb::blocked_range<std::size_t>(lo, hi, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
#endif
}

}  // namespace corvane::vectorstores
