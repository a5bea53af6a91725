// corvane.embeddings: the wrapper embedding classes, thin faces over the layers of src/resilience.
#include "python/wrapper_embeddings.hpp"

#include <fmt/core.h>

#include "python/convert.hpp"
#include "python/embeddings.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/timeout.hpp"

namespace corvane::py {
namespace {

namespace rs = resilience;

// Takes a Python list or a subclass of it; a tuple or other iterable is refused through
// raise_mismatch. No reference is added to the returned pointer, so it must not be used after the
// call's arguments are gone.
PyObject* list_of_providers(const Args& a) {
    return convert_arg(a, 0, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

// Every element is taken before any width is compared; the first differing width is refused.
std::vector<core::EmbeddingsPtr> members(PyObject* list, const char* empty_text, const char* mismatch_format) {
    std::vector<core::EmbeddingsPtr> out;
    for_each_item(list, [&](PyObject* item) { out.push_back(extract_embeddings(item)); });
    // This check has to stop the function before out.front() below, which is undefined on an empty
    // vector.
    if (out.empty()) value_error(empty_text);
    const std::size_t d0 = out.front()->dimensions();
    // Provider 0 sets the width the others must match. With widths 768, 768, 1024 the loop stops
    // at i = 2 and fills the placeholders with 2, 1024 and 768, so mismatch_format must take
    // index, width and first width in that order. The format arrives as a parameter, hence
    // fmt::runtime, and a malformed one shows up when the message is built, not at compile time.
    for (std::size_t i = 1; i < out.size(); ++i) {
        const std::size_t d = out[i]->dimensions();
        if (d != d0) value_error(fmt::format(fmt::runtime(mismatch_format), i, d, d0));
    }
    return out;
}

PyObject* race_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Failures leave the lambda as C++ exceptions, so the work stays inside guard: an exception
    // must not unwind through the interpreter's C frames. The other entry points here follow the
    // same pattern.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"providers"}, 1, "RaceEmbeddings");
        PyObject* list = list_of_providers(a);
        auto inners = members(list, "RaceEmbeddings: providers list must be non-empty",
                              "RaceEmbeddings: provider #{} has dim {} but #0 has dim {}. Mixed dimensions + race "
                              "semantics would silently corrupt your vector index.");
        auto race = rs::RaceEmbeddings::create(std::move(inners));
        if (!race) throw Fault(race.error().to_string());  // checked above
        return create_class_object(WrapperEmbeddingsValue{std::move(*race)}, tp);
    });
}

PyObject* fallback_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"providers", "fall_through_on_all"}, 1, "FallbackEmbeddings");
        PyObject* list = list_of_providers(a);
        // a[1] is null when the argument was left out, which selects false. The flag is converted
        // before the list elements are looked at, so a bad flag is reported ahead of a bad
        // provider.
        const bool all = a[1] ? convert_arg(a, 1, to_bool) : false;
        auto inners = members(list, "FallbackEmbeddings: providers list must be non-empty",
                              "FallbackEmbeddings: provider #{} has dim {} but #0 has dim {}. Mixed dimensions would "
                              "corrupt your vector index \u2014 use same-family models.");
        auto chain = rs::FallbackEmbeddings::create(std::move(inners), all);
        if (!chain) throw Fault(chain.error().to_string());
        return create_class_object(WrapperEmbeddingsValue{std::move(*chain)}, tp);
    });
}

PyObject* timeout_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"inner", "timeout_ms"}, 2, "TimeoutEmbeddings");
        // The number is converted before inner is extracted, so a call with both arguments wrong
        // fails on timeout_ms.
        const std::uint64_t ms = convert_arg(a, 1, to_u64);
        core::EmbeddingsPtr inner = extract_embeddings(a[0]);
        return create_class_object(
            WrapperEmbeddingsValue{std::make_shared<rs::TimeoutEmbeddings>(std::move(inner), rs::from_millis(ms))}, tp);
    });
}

PyObject* retrying_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"inner", "max_retries", "min_delay_ms", "max_delay_ms", "factor", "jitter"}, 1,
               "RetryingEmbeddings");
        // An omitted argument leaves a null slot in a, and the literal beside it applies. These
        // defaults match those of with_retry in wrapping.cpp, where max_retries is called
        // max_times; keep the two in step.
        rs::RetryPolicy policy;
        policy.max_times = a[1] ? convert_arg(a, 1, to_u64) : 5;
        policy.min_delay = rs::from_millis(a[2] ? convert_arg(a, 2, to_u64) : 200);
        policy.max_delay = rs::from_millis(a[3] ? convert_arg(a, 3, to_u64) : 30000);
        // Python floats are doubles, so a factor such as 1.1 is rounded to the nearest float here.
        policy.factor = static_cast<float>(a[4] ? convert_arg(a, 4, to_double) : 2.0);
        policy.jitter = a[5] ? convert_arg(a, 5, to_bool) : true;
        core::EmbeddingsPtr inner = extract_embeddings(a[0]);
        return create_class_object(
            WrapperEmbeddingsValue{std::make_shared<rs::RetryingEmbeddings>(std::move(inner), policy)}, tp);
    });
}

PyObject* rate_limited_embeddings_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"inner", "requests_per_minute", "burst"}, 2, "RateLimitedEmbeddings");
        const std::uint32_t rpm = convert_arg(a, 1, to_u32);
        // The optional keeps an absent burst apart from an explicit 0. With
        // requests_per_minute=60, capacity_from_burst gets 60 and nullopt when burst is absent, or
        // 60 and 5 for burst=5.
        std::optional<std::uint32_t> burst;
        if (a.opt(2)) burst = convert_arg(a, 2, to_u32);
        core::EmbeddingsPtr inner = extract_embeddings(a[0]);
        // A burst of 0 gives a capacity of 1: a bucket that could never hold a token would wait forever.
        auto limited = rs::RateLimitedEmbeddings::create(std::move(inner), rs::rate_from_rpm(rpm),
                                                         rs::capacity_from_burst(rpm, burst));
        // create reports a refusal as a result value; it becomes a Fault before the handle is
        // dereferenced.
        if (!limited) throw Fault(limited.error().to_string());
        return create_class_object(WrapperEmbeddingsValue{std::move(*limited)}, tp);
    });
}

// The common methods, for the class `Spec` names.
template <ClassSpec& (*Spec)()>
PyObject* query_entry(PyObject* self, PyObject* args, PyObject* kw) {
    // CPython's method signature has no room for the class spec, so the spec function is a
    // template argument and every class gets its own instantiation. The borrow lasts until
    // embed_query_method has returned, which keeps me->handle usable during the call.
    return guard([&]() -> PyObject* {
        Borrow<WrapperEmbeddingsValue> me(self, Spec());
        return embed_query_method(self, args, kw, me->handle);
    });
}

template <ClassSpec& (*Spec)()>
PyObject* documents_entry(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<WrapperEmbeddingsValue> me(self, Spec());
        return embed_documents_method(self, args, kw, me->handle);
    });
}

template <ClassSpec& (*Spec)()>
PyObject* dimensions_entry(PyObject* self, void*) {
    // The width is asked of the wrapper at each read and is not stored in the Python object. The
    // getter's closure pointer is unused, as the spec comes from the template argument.
    return guard([&]() -> PyObject* {
        Borrow<WrapperEmbeddingsValue> me(self, Spec());
        return PyLong_FromSize_t(me->handle->dimensions());
    });
}

template <ClassSpec& (*Spec)(), const char* Format>
PyObject* dim_repr(PyObject* self) {
    // Format is a template argument as well, since a repr slot receives nothing but self. It needs
    // exactly one placeholder, for the width.
    return guard([&]() -> PyObject* {
        Borrow<WrapperEmbeddingsValue> me(self, Spec());
        return from_string(fmt::format(fmt::runtime(Format), me->handle->dimensions()));
    });
}

// The text is constant and self is not borrowed, so unlike dim_repr this repr shows no width and
// takes no spec.
PyObject* timeout_repr(PyObject*) { return guard([&]() -> PyObject* { return from_string("TimeoutEmbeddings()"); }); }

// One pair of tables exists per spec function. CPython keeps pointers into them for as long as the
// type lives, so they need static storage, and they are not const because its API takes mutable
// pointers.
template <ClassSpec& (*Spec)()>
struct Tables {
    // CPython cuts the part up to the "--" line out of a docstring and offers it as
    // __text_signature__. The null entry ends the table.
    static inline PyMethodDef methods[] = {
        {"embed_query", fn(&query_entry<Spec>), kKw, "embed_query($self, text)\n--\n\n"},
        {"embed_documents", fn(&documents_entry<Spec>), kKw, "embed_documents($self, texts)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    // The null setter makes dimensions read-only from Python.
    static inline PyGetSetDef getset[] = {
        {"dimensions", &dimensions_entry<Spec>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
};

// Type slots hold void*, so the casts drop the function types and the compiler can't catch a wrong
// signature. new_fn must match newfunc and repr_fn must match reprfunc.
template <ClassSpec& (*Spec)(), class New, class Repr>
ClassSpec embeddings_class(const char* name, New new_fn, Repr repr_fn) {
    return make_class<WrapperEmbeddingsValue>(name, "corvane.embeddings", Tables<Spec>::methods, Tables<Spec>::getset,
                                              {{Py_tp_new, reinterpret_cast<void*>(new_fn)},
                                               {Py_tp_repr, reinterpret_cast<void*>(repr_fn)}});
}

// These are named arrays because a string literal can't be a template argument, while an array
// with static storage can.
constexpr char kRaceRepr[] = "RaceEmbeddings(dim={})";
constexpr char kFallbackRepr[] = "FallbackEmbeddings(dim={})";
constexpr char kRetryingRepr[] = "RetryingEmbeddings(dim={})";
constexpr char kRateLimitedRepr[] = "RateLimitedEmbeddings(dim={})";

}  // namespace

// The spec is built on the first call and the same object is returned from then on. The function
// passes itself as a template argument, which only names it; calling it while its own static is
// being initialised would be undefined, so the entries call Spec() later, when Python invokes
// them.
ClassSpec& fallback_embeddings_spec() {
    static ClassSpec spec = embeddings_class<fallback_embeddings_spec>(
        "FallbackEmbeddings", &fallback_embeddings_new, &dim_repr<fallback_embeddings_spec, kFallbackRepr>);
    return spec;
}
ClassSpec& race_embeddings_spec() {
    static ClassSpec spec = embeddings_class<race_embeddings_spec>("RaceEmbeddings", &race_embeddings_new,
                                                                   &dim_repr<race_embeddings_spec, kRaceRepr>);
    return spec;
}
// Uses timeout_repr where the other four classes use dim_repr, so no format constant exists for
// this class.
ClassSpec& timeout_embeddings_spec() {
    static ClassSpec spec =
        embeddings_class<timeout_embeddings_spec>("TimeoutEmbeddings", &timeout_embeddings_new, &timeout_repr);
    return spec;
}
ClassSpec& retrying_embeddings_spec() {
    static ClassSpec spec = embeddings_class<retrying_embeddings_spec>(
        "RetryingEmbeddings", &retrying_embeddings_new, &dim_repr<retrying_embeddings_spec, kRetryingRepr>);
    return spec;
}
ClassSpec& rate_limited_embeddings_spec() {
    static ClassSpec spec = embeddings_class<rate_limited_embeddings_spec>(
        "RateLimitedEmbeddings", &rate_limited_embeddings_new, &dim_repr<rate_limited_embeddings_spec, kRateLimitedRepr>);
    return spec;
}

namespace {
// A new wrapper class needs a line in both groups: this one registers the class, the next one ties
// the spec to WrapperEmbeddingsValue for embeddings extraction. The second is what lets one
// wrapper be passed as the inner of another.
CORVANE_REGISTER_CLASS(fallback_embeddings_spec());
CORVANE_REGISTER_CLASS(race_embeddings_spec());
CORVANE_REGISTER_CLASS(timeout_embeddings_spec());
CORVANE_REGISTER_CLASS(retrying_embeddings_spec());
CORVANE_REGISTER_CLASS(rate_limited_embeddings_spec());
CORVANE_REGISTER_EMBEDDINGS_CLASS(fallback_embeddings_spec(), WrapperEmbeddingsValue);
CORVANE_REGISTER_EMBEDDINGS_CLASS(race_embeddings_spec(), WrapperEmbeddingsValue);
CORVANE_REGISTER_EMBEDDINGS_CLASS(timeout_embeddings_spec(), WrapperEmbeddingsValue);
CORVANE_REGISTER_EMBEDDINGS_CLASS(retrying_embeddings_spec(), WrapperEmbeddingsValue);
CORVANE_REGISTER_EMBEDDINGS_CLASS(rate_limited_embeddings_spec(), WrapperEmbeddingsValue);
}  // namespace

}  // namespace corvane::py
