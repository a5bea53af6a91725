// Fuzzes the stored response decoder: stored values are outside input (other processes' Redis
// entries, old SQLite files). Whatever it accepts must encode to bytes that decode to the same
// response; a refusal must carry a text; nothing may crash, hang, leak or reserve without bound.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "cache/stored_forms.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = cache::decode_cached_response(std::span(data, size));
  if (!decoded) {
    if (decoded.error().empty()) std::abort();
    return 0;
  }
  const std::string bytes = cache::encode_cached_response(*decoded);
  auto again = cache::decode_cached_response(bytes);
  if (!again) std::abort();
  // NaN arguments compare unequal; compare the bytes of the second encoding instead.
  if (cache::encode_cached_response(*again) != bytes) std::abort();
  return 0;
}
