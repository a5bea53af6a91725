/*
 * Carries Python calls on chat objects to a core chat model and brings the answers back. `invoke`
 * checks its arguments, converts the messages, tries for an immediate cache hit and then runs the
 * model with the interpreter lock released; `stream` shares the first two steps and hands over to
 * start_chat_stream. The request hook runs the other way: native code calls it, and it takes the
 * lock to run a Python callable. extract_chat_model finds the model inside a Python object through
 * fixed specs plus registered rows, so rows must be added before the lookup that needs them.
 */
#include "python/chat_model.hpp"

#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cache/cached_model.hpp"
#include "core/trace.hpp"
#include "python/convert.hpp"
#include "python/messages.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

constexpr std::string_view kHookTarget = "corvane::providers";

// The options `invoke` and `stream` take: temperature, max_tokens and (for some) response_format.
// Checks run in signature order, the message list's contents after them.
struct ChatCall {
    // Not owned: nothing here releases it, so it may be used only while the call's arguments are
    // alive.
    PyObject* messages;
    core::ChatOptions options;
};

// Reads the arguments in place and leaves the messages unconverted. An option that is omitted or
// None keeps its ChatOptions default.
ChatCall chat_call_args(const Args& a, bool takes_response_format) {
    ChatCall c{list_arg(a, 0), {}};
    if (a.opt(1)) c.options.temperature = static_cast<float>(convert_arg(a, 1, to_double));
    if (a.opt(2)) c.options.max_tokens = convert_arg(a, 2, to_u32);
    if (takes_response_format && a.opt(3)) {
        // Only the type is checked here and the 0 is discarded. chat_invoke converts the dict
        // after the messages, so a non-dict is reported before a bad message, but a dict that
        // fails to convert is reported after one.
        convert_arg(a, 3, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
            return 0;
        });
    }
    return c;
}

// Consumes the pending Python exception and returns its repr; needs the interpreter lock.
// catch_interrupt goes first because PyErr_Fetch clears the error indicator.
std::string exception_text() {
    catch_interrupt();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value may be null or not yet an exception instance; normalizing makes the repr
    // show the exception itself.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string out = "<unknown error>";
    if (PyObject* s = v ? PyObject_Repr(v.get()) : nullptr) {
        try {
            out = to_string(s);
        } catch (const PyErrSet&) {
        }
        Py_DECREF(s);
    }
    // PyObject_Repr or to_string can fail and set an error of its own. The fallback text is
    // returned then, and that second error must not leak into later Python calls.
    PyErr_Clear();
    return out;
}

class PythonRequestHook final : public providers::RequestHook {
public:
    explicit PythonRequestHook(KeptRef callable) : callable_(std::move(callable)) {}

    void operator()(std::string_view model, const nlohmann::json& body) const override {
        if (run_interrupted()) return;
        try {
            // Taken inside the try block, so if an exception escapes `call`, the lock is already
            // released when the handler logs it.
            WithGil gil;
            call(model, body);
        } catch (const std::exception& e) {
            // Only reached when the interpreter is going away or memory ran out.
            warn("on_request: Python callback raised", e.what());
        }
    }

private:
    // Runs with the lock held. Each Python failure is turned into a warning and cleared, so no
    // error stays pending when the lock is given back.
    void call(std::string_view model, const nlohmann::json& body) const {
        Ref py_body;
        try {
            py_body = Ref::check(json_to_py(body));
        } catch (const PyErrSet&) {
            warn("on_request: failed to convert body to Python", exception_text());
            return;
        }
        // The length is passed because a string_view need not end in a null byte. Bytes that are
        // not valid UTF-8 give null and end in the warning below.
        Ref name = Ref::steal(PyUnicode_FromStringAndSize(model.data(), Py_ssize_t(model.size())));
        if (!name) {
            warn("on_request: failed to convert body to Python", exception_text());
            return;
        }
        PyObject* result = PyObject_CallFunctionObjArgs(callable_.get(), name.get(), py_body.get(), nullptr);
        if (!result) {
            warn("on_request: Python callback raised", exception_text());
            return;
        }
        Py_DECREF(result);
    }

    static void warn(std::string_view message, std::string_view error) {
        core::trace::event(core::trace::Level::Warn, kHookTarget, message, {{"error", error}});
    }

    KeptRef callable_;
};

}  // namespace

PyObject* chat_invoke(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec, bool takes_response_format) {
    return guard([&]() -> PyObject* {
        // The keyword lists differ so that a class without response_format refuses it as an
        // unknown argument instead of ignoring it.
        Args a = takes_response_format
                     ? Args(args, kw, {"messages", "temperature", "max_tokens", "response_format"}, 1, "invoke")
                     : Args(args, kw, {"messages", "temperature", "max_tokens"}, 1, "invoke");
        Borrow<ChatValue> me(self, spec);
        ChatCall call = chat_call_args(a, takes_response_format);
        std::vector<core::Message> messages = messages_from_py(call.messages);
        if (PyObject* format = takes_response_format ? a.opt(3) : nullptr)
            call.options.response_format = dict_to_json_object(format);
        // Holds its own share of the model for the whole call, including the stretch without the
        // interpreter lock.
        core::ChatModelPtr model = me->model;
        // An in-memory response cache answers a hit in about a microsecond: less than giving up the
        // interpreter lock and taking it back would cost.
        if (auto* cached = dynamic_cast<cache::CachedChatModel*>(model.get()))
            if (auto hit = cached->try_hit_at_once(messages, call.options)) return chat_response_to_py(*hit);
        // The messages are moved only here, since the cache attempt above still needs them. The
        // lock must be free while the model runs: a PythonRequestHook called from another thread
        // would otherwise wait for it forever.
        auto result = allow_threads([&] { return model->invoke(std::move(messages), call.options, interrupt_token()); });
        if (!result) runtime_error(result.error().to_string());
        return chat_response_to_py(*result);
    });
}

PyObject* chat_stream(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"messages", "temperature", "max_tokens"}, 1, "stream");
        Borrow<ChatValue> me(self, spec);
        ChatCall call = chat_call_args(a, false);
        std::vector<core::Message> messages = messages_from_py(call.messages);
        // The stream gets its own share of the model, so it can outlive `self`.
        return start_chat_stream(me->model, std::move(messages), std::move(call.options));
    });
}

ChatRequest chat_request_args(const Args& a) {
    ChatCall call = chat_call_args(a, false);
    std::vector<core::Message> messages = messages_from_py(call.messages);
    return ChatRequest{std::move(messages), std::move(call.options)};
}

providers::RequestHookPtr python_request_hook(PyObject* callable) {
    return std::make_shared<PythonRequestHook>(KeptRef::borrow(callable));
}

std::chrono::nanoseconds timeout_arg(const Args& a, int i, std::uint64_t default_s) {
    // Tests a[i] and not a.opt(i), so an explicit None reaches to_u64 and does not select the
    // default.
    std::uint64_t s = a[i] ? convert_arg(a, i, to_u64) : default_s;
    // With a 64-bit count this is 9,223,372,036 seconds. That value and larger ones return the
    // maximum, while 9,223,372,035 is still converted exactly; testing first keeps the
    // multiplication to nanoseconds from overflowing.
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);
    if (s >= kMax) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(s);
}

std::optional<std::string> opt_string_arg(const Args& a, int i) {
    if (!a.opt(i)) return std::nullopt;
    return convert_arg(a, i, to_string);
}

namespace {

// The rows that classes above this file add as the module loads.
std::vector<ChatHandleRow>& chat_handle_rows() {
    // Built on first use, so a row registered by another source file's static initializer finds
    // the vector ready whatever the initialization order.
    static std::vector<ChatHandleRow> rows;
    return rows;
}

}  // namespace

// The constant true lets CORVANE_REGISTER_CHAT_CLASS initialize a static bool with this call,
// which is what makes the registration run at load.
bool register_chat_handle_row(ChatHandleRow row) {
    chat_handle_rows().push_back(row);
    return true;
}

core::ChatModelPtr extract_chat_model(PyObject* o) {
    // The accepted classes in their fixed order; each binding adds its row here as it lands.
    if (auto m = chat_handle(o, openai_chat_spec(), &ChatValue::model)) return *m;
    if (auto m = chat_handle(o, openai_responses_spec(), &ChatValue::model)) return *m;
    if (auto m = chat_handle(o, anthropic_chat_spec(), &ChatValue::model)) return *m;
    if (auto m = chat_handle(o, gemini_chat_spec(), &ChatValue::model)) return *m;
    if (auto m = chat_handle(o, bedrock_chat_spec(), &ChatValue::model)) return *m;
    if (auto m = chat_handle(o, bedrock_converse_chat_spec(), &ChatValue::model)) return *m;
    if (auto m = chat_handle(o, cohere_chat_spec(), &ChatValue::model)) return *m;
    // StructuredChatModel and the wrapper chats.
    for (ChatHandleRow row : chat_handle_rows())
        if (auto m = row(o)) return *m;
    // Kept apart from the rows above because its state is a MiddlewareChatValue, not a ChatValue.
    if (auto m = chat_handle(o, middleware_chat_spec(), &MiddlewareChatValue::model)) return *m;
    value_error(
        "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, "
        "BedrockConverseChat, CohereChat, StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, "
        "TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, SelfConsistencyChat, "
        "or MiddlewareChat");
}

}  // namespace corvane::py
