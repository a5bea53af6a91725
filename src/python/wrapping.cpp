// The wrapping methods shared by the provider chat classes (see wrapping.hpp).
#include "python/wrapping.hpp"

#include "cache/cached_model.hpp"
#include "cache/semantic.hpp"
#include "python/cache.hpp"
#include <chrono>

#include "observability/callback_bus.hpp"
#include "observability/instrumented.hpp"
#include "python/observability.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "rt/runtime.hpp"

namespace corvane::py {

PyObject* instrument(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"tracker"}, 1, "instrument");
        // The methods in this file pass true for the borrow of self, because they go on to replace
        // me->model. Borrows that just read a value leave it out.
        Borrow<ChatValue> me(self, spec, true);
        // Declared outside the lambda so that the borrow taken during conversion still holds when
        // the tracker is added to the bus. The lambda's 0 is a dummy result.
        Borrow<CostTrackerValue> tracker;
        convert_arg(a, 0, [&](PyObject* o) {
            tracker.take(o, cost_tracker_spec());
            return 0;
        });
        observability::CallbackBus bus(256, std::chrono::milliseconds(16));
        bus.add_handler(tracker->tracker);
        // The runtime is found and entered before bus.spawn(), and stays entered until the method
        // returns. If none is available, the Fault leaves the object with its old model.
        auto runtime = rt::current_or_shared();
        if (!runtime) throw Fault(runtime.error().message);
        rt::EnterRuntime enter(**runtime);
        auto [sender, worker] = bus.spawn();
        // The present model becomes the inner one of the new layer, so earlier layers stay in
        // place underneath. A second call to instrument nests another layer instead of replacing
        // the first.
        me->model = std::make_shared<observability::InstrumentedChatModel>(me->model, std::move(sender));
        me->bus_task = std::make_shared<observability::BusWorker>(std::move(worker));  // an earlier bus keeps running
        Py_RETURN_NONE;
    });
}

// Changes the object in place and returns None, so calls can't be chained in Python. Layers nest
// in call order: with_retry followed by with_cache leaves the cache outermost, around the retry
// layer.
PyObject* with_retry(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_times", "min_delay_ms", "max_delay_ms", "factor", "jitter"}, 0, "with_retry");
        Borrow<ChatValue> me(self, spec, true);
        resilience::RetryPolicy policy;
        // The conversions all run before me->model is assigned, so a bad argument leaves the
        // object as it was.
        policy.max_times = a[0] ? convert_arg(a, 0, to_u64) : 5;
        policy.min_delay = resilience::from_millis(a[1] ? convert_arg(a, 1, to_u64) : 200);
        policy.max_delay = resilience::from_millis(a[2] ? convert_arg(a, 2, to_u64) : 30000);
        policy.factor = static_cast<float>(a[3] ? convert_arg(a, 3, to_double) : 2.0);
        policy.jitter = a[4] ? convert_arg(a, 4, to_bool) : true;
        me->model = std::make_shared<resilience::RetryingChat>(me->model, policy);
        Py_RETURN_NONE;
    });
}

PyObject* with_rate_limit(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"requests_per_minute", "burst"}, 1, "with_rate_limit");
        Borrow<ChatValue> me(self, spec, true);
        const std::uint32_t rpm = convert_arg(a, 0, to_u32);
        std::optional<std::uint32_t> burst;
        if (a.opt(1)) burst = convert_arg(a, 1, to_u32);
        // me->model is passed without std::move, and is replaced after the result has been
        // checked, so a refusal doesn't cost the object its model.
        auto limited = resilience::RateLimitedChat::create(me->model, resilience::rate_from_rpm(rpm),
                                                           resilience::capacity_from_burst(rpm, burst));
        if (!limited) throw Fault(limited.error().to_string());  // the capacity is at least 1
        me->model = std::move(*limited);
        Py_RETURN_NONE;
    });
}

PyObject* with_cache(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"cache"}, 1, "with_cache");
        Borrow<ChatValue> me(self, spec, true);
        // Skips convert_arg, because a wrong cache type is to raise a ValueError here and not the
        // argument's TypeError.
        cache::LlmCachePtr backend = cache_from_py(a[0]);
        me->model = std::make_shared<cache::CachedChatModel>(me->model, std::move(backend));
        Py_RETURN_NONE;
    });
}

PyObject* with_semantic_cache(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"cache"}, 1, "with_semantic_cache");
        Borrow<ChatValue> me(self, spec, true);
        // The lambda returns store by value, so the borrow of the Python cache object ends here
        // and the layer keeps its own handle.
        cache::SemanticCachePtr store = convert_arg(a, 0, [](PyObject* o) {
            return Borrow<SemanticCacheValue>(o, semantic_cache_spec())->store;
        });
        me->model = std::make_shared<cache::SemanticCachedChatModel>(me->model, std::move(store));
        Py_RETURN_NONE;
    });
}

}  // namespace corvane::py
