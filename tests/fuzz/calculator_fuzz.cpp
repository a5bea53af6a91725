// Fuzzes the calculator's evaluator: any text either evaluates or fails with a message; nothing
// may crash, overflow the stack, hit undefined behaviour (integer overflow included) or leak.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/utils/calculator.hpp"
#include "tools/utils/expression.hpp"

using namespace corvane::tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = expr::evaluate(text);
  if (v) {
    (void)expression_value_to_json(*v);
  } else if (v.error().empty()) {
    std::abort();  // every failure has a message
  }
  return 0;
}
