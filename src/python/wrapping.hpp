// The wrapping methods of the provider chat classes: each builds a behaviour layer around the model
// the object holds and puts it in the model's place. Every provider class whose value is a
// ChatValue adds the whole set to its method table with one line:
//
//   PyMethodDef kAcmeChatMethods[] = {
//       {"invoke", ...},
//       CORVANE_WRAPPING_METHODS(acme_chat_spec, kWrappingHelpPlain),
//       {nullptr, nullptr, 0, nullptr},
//   };
//
// A later wrapping method joins the macro (and WrappingHelp), and so reaches every class at once.
#pragma once

#include "python/chat_model.hpp"

namespace corvane::py {

// `with_retry($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)`
PyObject* with_retry(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec);
// `with_rate_limit($self, requests_per_minute, burst=None)`
PyObject* with_rate_limit(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec);
// `with_cache($self, cache)`: a MemoryCache or SqliteCache, else ValueError "expected MemoryCache or SqliteCache".
PyObject* with_cache(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec);
// `with_semantic_cache($self, cache)`: a SemanticCache, else the argument's TypeError.
PyObject* with_semantic_cache(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec);

// `instrument($self, tracker)`
PyObject* instrument(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec);

template <ClassSpec& (*Spec)()>
PyObject* instrument_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return instrument(self, args, kw, Spec());
}
template <ClassSpec& (*Spec)()>
PyObject* with_retry_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return with_retry(self, args, kw, Spec());
}
template <ClassSpec& (*Spec)()>
PyObject* with_rate_limit_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return with_rate_limit(self, args, kw, Spec());
}
template <ClassSpec& (*Spec)()>
PyObject* with_cache_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return with_cache(self, args, kw, Spec());
}
template <ClassSpec& (*Spec)()>
PyObject* with_semantic_cache_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return with_semantic_cache(self, args, kw, Spec());
}

// The docstrings of the methods: the text signature, then the class's help text if it has one.
struct WrappingHelp {
    const char* with_retry;
    const char* with_rate_limit;
    const char* with_cache;
    const char* with_semantic_cache;
    const char* instrument;
};

#define CORVANE_WITH_RETRY_SIGNATURE \
    "with_retry($self, max_times=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)\n--\n\n"
#define CORVANE_WITH_RATE_LIMIT_SIGNATURE "with_rate_limit($self, requests_per_minute, burst=None)\n--\n\n"
#define CORVANE_INSTRUMENT_SIGNATURE "instrument($self, tracker)\n--\n\n"
#define CORVANE_INSTRUMENT_HELP                                                         \
    "Wrap this provider so it emits events to a `CostTracker` (and any other\n"        \
    "subscribers on the bus). The bus owns a drain task that lives as long as\n"       \
    "the returned provider."
#define CORVANE_WITH_RETRY_HELP                                                      \
    "Wrap with retry + jittered exponential backoff. Retries 429 (rate-limited),\n" \
    "timeouts, and 5xx responses. Does NOT retry 4xx (client bug) or stream calls."
#define CORVANE_WITH_RATE_LIMIT_HELP                                                \
    "Token-bucket rate limit. `requests_per_minute` sets steady-state rate;\n"     \
    "`burst` (default = rpm) is the bucket capacity for idle accumulation.\n"       \
    "Set `burst=1` for a strict non-bursty cadence."
#define CORVANE_WITH_CACHE_SIGNATURE "with_cache($self, cache)\n--\n\n"
#define CORVANE_WITH_CACHE_HELP "Wrap this provider with a Cache. Subsequent invocations hit the cache."
#define CORVANE_WITH_SEMANTIC_CACHE_SIGNATURE "with_semantic_cache($self, cache)\n--\n\n"
#define CORVANE_WITH_SEMANTIC_CACHE_HELP                                           \
    "Wrap with a SemanticCache \u2014 looks up responses by embedding cosine.\n" \
    "Use a conservative threshold (\u2265 0.95) in production."

inline constexpr WrappingHelp kWrappingHelpOpenAI{CORVANE_WITH_RETRY_SIGNATURE CORVANE_WITH_RETRY_HELP,
                                                  CORVANE_WITH_RATE_LIMIT_SIGNATURE CORVANE_WITH_RATE_LIMIT_HELP,
                                                  CORVANE_WITH_CACHE_SIGNATURE CORVANE_WITH_CACHE_HELP,
                                                  CORVANE_WITH_SEMANTIC_CACHE_SIGNATURE CORVANE_WITH_SEMANTIC_CACHE_HELP,
                                                  CORVANE_INSTRUMENT_SIGNATURE CORVANE_INSTRUMENT_HELP};
inline constexpr WrappingHelp kWrappingHelpCohere{CORVANE_WITH_RETRY_SIGNATURE,
                                                  CORVANE_WITH_RATE_LIMIT_SIGNATURE CORVANE_WITH_RATE_LIMIT_HELP,
                                                  CORVANE_WITH_CACHE_SIGNATURE, CORVANE_WITH_SEMANTIC_CACHE_SIGNATURE,
                                                  CORVANE_INSTRUMENT_SIGNATURE};
inline constexpr WrappingHelp kWrappingHelpPlain{CORVANE_WITH_RETRY_SIGNATURE, CORVANE_WITH_RATE_LIMIT_SIGNATURE,
                                                 CORVANE_WITH_CACHE_SIGNATURE, CORVANE_WITH_SEMANTIC_CACHE_SIGNATURE,
                                                 CORVANE_INSTRUMENT_SIGNATURE};
// GeminiChat and AnthropicChat: help text on with_semantic_cache only.
inline constexpr WrappingHelp kWrappingHelpSemantic{
    CORVANE_WITH_RETRY_SIGNATURE, CORVANE_WITH_RATE_LIMIT_SIGNATURE, CORVANE_WITH_CACHE_SIGNATURE,
    CORVANE_WITH_SEMANTIC_CACHE_SIGNATURE CORVANE_WITH_SEMANTIC_CACHE_HELP, CORVANE_INSTRUMENT_SIGNATURE};

#define CORVANE_WRAPPING_METHODS(spec_fn, help)                                                          \
    {"instrument", ::corvane::py::fn(&::corvane::py::instrument_entry<spec_fn>), ::corvane::py::kKw,     \
     (help).instrument},                                                                                  \
    {"with_retry", ::corvane::py::fn(&::corvane::py::with_retry_entry<spec_fn>), ::corvane::py::kKw,     \
     (help).with_retry},                                                                                  \
    {"with_rate_limit", ::corvane::py::fn(&::corvane::py::with_rate_limit_entry<spec_fn>),               \
     ::corvane::py::kKw, (help).with_rate_limit},                                                         \
    {"with_cache", ::corvane::py::fn(&::corvane::py::with_cache_entry<spec_fn>), ::corvane::py::kKw,     \
     (help).with_cache},                                                                                  \
    {                                                                                                     \
        "with_semantic_cache", ::corvane::py::fn(&::corvane::py::with_semantic_cache_entry<spec_fn>),     \
            ::corvane::py::kKw, (help).with_semantic_cache                                                \
    }

}  // namespace corvane::py
