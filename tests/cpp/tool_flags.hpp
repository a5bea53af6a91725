// The command line of the tools that build crafted test inputs: "--flag value" pairs.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace corvane::test_tools {

// Hands each pair to `take(flag, value, number)`, which returns false for a flag it does not know;
// `number(out)` reads the value as a decimal number into `out`. A flag without its value, a value
// that is not a number where one is wanted, or an unknown flag calls `usage`, which must not return.
template <class Take>
void read_flags(int argc, char** argv, void (*usage)(const char*), Take take) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage("a flag without its value");
        const std::string_view value = argv[++i];
        auto number = [&](auto& out) {
            if (std::from_chars(value.data(), value.data() + value.size(), out).ec != std::errc{}) usage("not a number");
        };
        if (!take(flag, value, number)) usage("unknown flag");
    }
}

}  // namespace corvane::test_tools
