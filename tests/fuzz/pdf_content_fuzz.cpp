// libFuzzer target: our PDF content-stream tokenizer and ToUnicode CMap reader over arbitrary bytes
// never crash, hang or read out of bounds, and mapped texts are valid UTF-8. (qpdf, which parses
// the file structure, is not part of this target: its headers do not build with clang 16. Whole
// files in the corpus, such as the small nested page tree, are seeds of bytes the reader meets in
// a file; the page-tree depth limit itself is checked by the loader tests on a 50,000-deep tree.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "loaders/pdf_content.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t ops = 0;
    corvane::loaders::pdf::for_each_operator(bytes, [&](std::string_view, corvane::loaders::pdf::OperandList& args) {
        ops += args.size() + 1;
    });
    corvane::loaders::pdf::CodeMap map;
    map.read_cmap(bytes);
    for (std::uint32_t code = 0; code < 256; ++code)
        for (int len = 1; len <= 2; ++len)
            if (auto t = map.find(code, len); t && !corvane::core::utf8_valid(*t)) std::abort();
    (void)ops;
    return 0;
}
