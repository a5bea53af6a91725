// corvane.tracing: switch the export of the system's trace spans on (standard output, an OTLP
// collector over gRPC or HTTP, LangSmith) and flush and stop it. The guard of the latest successful
// set-up lives in one process-wide slot.
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "observability/tracing_setup.hpp"
#include "python/convert.hpp"
#include "python/frame.hpp"
#include "python/runtime.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"

namespace corvane::py {
namespace {

namespace obs = observability;

struct Slot {
    std::mutex mutex;
    obs::TracingGuard guard;
    rt::ForkHook fork_hook{[this] { new (&mutex) std::mutex; }};
};

Slot& slot() {
    static auto* s = new Slot();  // lives to the end of the process, like the provider it keeps
    return *s;
}

// Swaps the new guard in; the one it replaces is shut down (flushing) with the interpreter lock
// released, since the flush waits for the exporter.
void store_guard(obs::TracingGuard guard) {
    allow_threads([&] {
        obs::TracingGuard old;
        {
            std::lock_guard g(slot().mutex);
            old = std::exchange(slot().guard, std::move(guard));
        }
        obs::shutdown_tracer_provider(old);
    });
}

std::string str_arg(const Args& a, int i, std::string_view fallback) {
    if (!a[i]) return std::string(fallback);
    return convert_arg(a, i, to_string);
}

// Runs a set-up that starts a batch processor, inside the shared runtime.
template <class F>
obs::InitResult in_runtime(F&& setup) {
    auto rt = rt::current_or_shared();
    if (!rt) throw Fault(rt.error().message);
    rt::EnterRuntime enter(**rt);
    return setup();
}

PyObject* finish(obs::InitResult result) {
    if (!result) runtime_error(result.error().to_string());
    store_guard(std::move(*result));
    Py_RETURN_NONE;
}

PyObject* init_otlp(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"endpoint", "service_name"}, 0, "init_otlp");
        std::string endpoint = str_arg(a, 0, obs::kDefaultOtlpGrpcEndpoint);
        std::string service = str_arg(a, 1, "corvane");
        return finish(in_runtime([&] { return obs::init_otlp(endpoint, service); }));
    });
}

PyObject* init_stdout(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"service_name"}, 0, "init_stdout");
        std::string service = str_arg(a, 0, "corvane");
        return finish(obs::init_stdout(service));
    });
}

PyObject* init_langsmith(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "project_name"}, 1, "init_langsmith");
        std::string api_key = convert_arg(a, 0, to_string);
        std::string project = str_arg(a, 1, "corvane");
        return finish(in_runtime([&] { return obs::init_langsmith(api_key, project); }));
    });
}

PyObject* init_otlp_http(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"endpoint", "service_name", "headers"}, 3, "init_otlp_http");
        std::string endpoint = convert_arg(a, 0, to_string);
        std::string service = convert_arg(a, 1, to_string);
        convert_arg(a, 2, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
            return 0;
        });
        obs::HeaderMap headers;
        PyObject* dict = a[2];
        for_each_entry(dict, [&](PyObject* key, PyObject* value) {
            std::string k = to_string(key);  // the conversion's own TypeError, unchanged
            std::string v = to_string(value);
            headers.insert_or_assign(std::move(k), std::move(v));
        });
        return finish(in_runtime([&] { return obs::init_otlp_http(endpoint, service, std::move(headers)); }));
    });
}

PyObject* shutdown(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        allow_threads([&] {
            obs::TracingGuard taken;
            {
                std::lock_guard g(slot().mutex);
                taken = std::exchange(slot().guard, obs::TracingGuard());
            }
            obs::shutdown_tracer_provider(taken);
        });
        Py_RETURN_NONE;
    });
}

PyMethodDef kInitOtlp{"init_otlp", fn(&init_otlp), kKw,
                      "init_otlp(endpoint=\"http://localhost:4317\", service_name=\"corvane\")\n--\n\n"};
PyMethodDef kInitStdout{"init_stdout", fn(&init_stdout), kKw, "init_stdout(service_name=\"corvane\")\n--\n\n"};
PyMethodDef kInitLangsmith{"init_langsmith", fn(&init_langsmith), kKw,
                           "init_langsmith(api_key, project_name=\"corvane\")\n--\n\n"};
PyMethodDef kInitOtlpHttp{"init_otlp_http", fn(&init_otlp_http), kKw,
                          "init_otlp_http(endpoint, service_name, headers)\n--\n\n"};
PyMethodDef kShutdown{"shutdown", fn(&shutdown), METH_NOARGS, "shutdown()\n--\n\n"};

CORVANE_REGISTER_FUNCTION("tracing", kInitOtlp);
CORVANE_REGISTER_FUNCTION("tracing", kInitStdout);
CORVANE_REGISTER_FUNCTION("tracing", kInitLangsmith);
CORVANE_REGISTER_FUNCTION("tracing", kInitOtlpHttp);
CORVANE_REGISTER_FUNCTION("tracing", kShutdown);

}  // namespace
}  // namespace corvane::py
