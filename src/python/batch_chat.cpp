// corvane.agents.batch_chat: many conversations to one chat model at once, results in input order.
#include <string>
#include <vector>

#include "core/fanout.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/messages.hpp"
#include "python/runtime.hpp"
#include "python/stream_event_dict.hpp"

namespace corvane::py {
namespace {

// Turns Python input into C++ messages first, because the model calls run with the interpreter
// lock released and must not touch Python objects. The outcomes come back as one vector in input
// order and become Python objects once the lock is held again. A failed call ends up as the error
// dict built here, or as a RuntimeError for the whole batch when fail_fast is set.
PyObject* error_entry(const core::Error& error) {
    Ref d = Ref::check(PyDict_New());
    dict_set(d.get(), "error", from_string(error.to_string()));
    return d.release();
}

PyObject* batch_chat(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "inputs", "max_concurrency", "fail_fast"}, 2, "batch_chat");
        PyObject* inputs = list_arg(a, 1);
        const std::uint64_t max_concurrency = a[2] ? convert_arg(a, 2, to_u64) : 8;
        const bool fail_fast = a[3] ? convert_arg(a, 3, to_bool) : false;
        core::ChatModelPtr model = extract_chat_model(a[0]);

        // Every conversation is converted before anything is sent.
        std::vector<std::vector<core::Message>> conversations;
        for_each_item(inputs, [&](std::size_t n) { conversations.reserve(n); }, [&](PyObject* item) {
            if (!PyList_Check(item)) value_error("each input must be a list of message dicts");
            conversations.push_back(messages_from_py(item));
        });

        const core::ChatOptions options;
        auto outcomes = allow_threads([&] {
            return core::batch_concurrent(model, std::move(conversations), options, max_concurrency);
        });

        if (fail_fast) {
            // The scan goes in input order, not completion order: if inputs 1 and 2 both failed,
            // the text of input 1 is raised, even if 2 failed sooner. The successful responses are
            // then dropped.
            for (const auto& outcome : outcomes) {
                if (!outcome) runtime_error(outcome.error().to_string());
            }
        }
        // The new list has null slots until the loop fills them, so it must not reach Python
        // before the loop ends. If an entry fails, the Ref frees the partly filled list.
        Ref out = Ref::check(PyList_New(Py_ssize_t(outcomes.size())));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            PyObject* entry = outcomes[i] ? chat_response_to_py(*outcomes[i]) : error_entry(outcomes[i].error());
            if (!entry) throw PyErrSet{};
            // PyList_SetItem takes over the reference to entry, so it is not released here.
            PyList_SetItem(out.get(), Py_ssize_t(i), entry);
        }
        return out.release();
    });
}

PyMethodDef kBatchChatDef{
    "batch_chat", fn(&batch_chat), kKw,
    "batch_chat(model, inputs, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Invokes `model` once per conversation in `inputs`, fanned out over tasks with at most\n"
    "`max_concurrency` calls in flight (0 counts as 1). The output order matches the input order.\n"
    "Each input is a list of message dicts with a role and a content, as `invoke` takes.\n"
    "Each output is the response dict (text, finish_reason, usage, model) or, when that call\n"
    "failed, a dict with only an \"error\" text: failures are isolated per call. With `fail_fast`\n"
    "every call still runs to its end, then the failure at the lowest input position is raised\n"
    "as RuntimeError."};

CORVANE_REGISTER_FUNCTION("agents", kBatchChatDef);

}  // namespace
}  // namespace corvane::py
