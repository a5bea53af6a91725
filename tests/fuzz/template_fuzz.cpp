// Fuzzes the template parser: any text either compiles or fails with a syntax error naming a line;
// nothing may crash, overflow the stack (in parsing or in freeing the parsed tree), hit undefined
// behaviour or leak. Rendering is left out: a valid template may ask for work without bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "template/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = corvane::tmpl::Template::compile(text, "fuzz");
  if (!t) {
    std::string shown;
    t.error().display(shown);
    if (t.error().kind.empty() || t.error().line == 0 || shown.empty()) std::abort();
  }
  return 0;
}
