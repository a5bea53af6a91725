// Limits of the template renderer on what a template may ask of it. Templates can come from
// outside (prompt files, a model's output), so every recursion the parser and the renderer make
// over them is bounded here; going over a limit is an error of the template, never a crash.
#pragma once

#include <cstddef>

namespace corvane::tmpl {

// Nesting of brackets, unary operators and statement blocks in one template. Left-associative
// chains (`a + b + ...`, `x.y.z`, `f()()`, `v|f|g`, `x[0][1]`) are not nesting: they are parsed,
// rendered and destroyed with loops, at any length.
inline constexpr int kMaxNesting = 200;

// Macro calls, `caller()` and recursive loops active at once.
inline constexpr int kMaxCallDepth = 100;

// Levels a walk over a value goes down (printing, comparing, `tojson`): lists, dicts and
// namespaces a template builds can nest without bound, or contain themselves.
inline constexpr int kMaxValueDepth = 500;

// Items of a list one operation may build from a number the template gives: `range()`, a
// repetition (`[x] * n`), the slices of `slice`, the items `batch` pads a row to.
inline constexpr std::size_t kMaxRange = 10'000'000;

// Bytes of text one operation may build from a number the template gives: a repetition
// (`'ab' * n`), a width (`center`, `ljust`, `zfill`, `'%20s'`), a precision
// (`'%.5f'`), an indent (`indent`, `tojson(indent=n)`). A number over it fails before anything
// is built, whatever else the operation would do.
inline constexpr std::size_t kMaxBuild = std::size_t(1) << 28;

}  // namespace corvane::tmpl
