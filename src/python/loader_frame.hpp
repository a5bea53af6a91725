// What the loader bindings share: running a loader with the interpreter lock released and turning
// its documents into dicts (metadata keeping its JSON values), and the whole-seconds time-out argument.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "loaders/loader.hpp"
#include "python/documents.hpp"
#include "python/frame.hpp"
#include "python/runtime.hpp"

namespace corvane::py {

// Runs `load` (returning LoaderResult<Documents>) without the lock; a LoaderError becomes
// RuntimeError with its text, made while the lock is still released.
template <class F>
PyObject* run_load(F&& load) {
    auto result = allow_threads([&]() -> std::expected<loaders::Documents, std::string> {
        auto r = load();
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    });
    if (!result) runtime_error(result.error());
    return documents_to_py(std::move(*result), MetadataValues::Json);
}

// Whole seconds; left out gives `fallback`, None and floats are refused.
inline std::chrono::seconds seconds_arg(const Args& a, int i, std::uint64_t fallback) {
    const std::uint64_t v = a[i] ? convert_arg(a, i, to_u64) : fallback;
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max())));
}

}  // namespace corvane::py
