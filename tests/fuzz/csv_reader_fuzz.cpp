// libFuzzer target: the CSV reader over arbitrary bytes ends with records or an error text, and
// every field it returns is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "loaders/csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char delimiter = static_cast<char>(data[0] % 4 == 0 ? '\t' : ',');
    corvane::loaders::CsvReader reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), delimiter);
    std::vector<std::string> fields;
    for (int records = 0; records < 100000; ++records) {
        auto more = reader.next(fields);
        if (!more || !*more) break;
        for (const auto& f : fields)
            if (!corvane::core::utf8_valid(f)) std::abort();
    }
    return 0;
}
