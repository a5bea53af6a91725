// corvane.providers: the wrapper chat classes, thin faces over the behaviour layers of
// src/resilience. RaceChat, FallbackChat and TimeoutChat report failures as RuntimeError; the
// budget, rewriting and voting classes as ValueError.
#include "python/wrapper_chat.hpp"

#include <fmt/core.h>

#include "core/records.hpp"
#include "python/convert.hpp"
#include "python/evaluators.hpp"
#include "python/messages.hpp"
#include "python/observability.hpp"
#include "python/runtime.hpp"
#include "resilience/cost_cap.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rewriting.hpp"
#include "resilience/self_consistency.hpp"
#include "resilience/timeout.hpp"

namespace corvane::py {
namespace {

namespace rs = resilience;

// `invoke($self, messages, temperature=None, max_tokens=None)`: the response dict; a failed call
// raises `error_type` with the error's display text.
PyObject* wrapper_invoke(PyObject* self, PyObject* args, PyObject* kw, ClassSpec& spec, PyObject* error_type) {
    // Converts everything from Python first, runs the model with the interpreter lock released,
    // then builds the reply or raises with the lock held again. No Python object may be touched in
    // the middle stage.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"messages", "temperature", "max_tokens"}, 1, "invoke");
        Borrow<ChatValue> me(self, spec);
        PyObject* list = list_arg(a, 0);
        core::ChatOptions options;
        // Python floats are doubles, so the value is narrowed to the float that ChatOptions holds.
        // An option without a value is left as ChatOptions starts it.
        if (a.opt(1)) options.temperature = static_cast<float>(convert_arg(a, 1, to_double));
        if (a.opt(2)) options.max_tokens = convert_arg(a, 2, to_u32);
        // Copies the messages into C++ values while the lock is still held. The options were
        // converted before this, so a bad option is reported ahead of a bad message.
        std::vector<core::Message> messages = messages_from_py(list);
        // A handle of its own keeps the model alive for the whole call, and the code that runs
        // without the lock need not reach into the Python object.
        core::ChatModelPtr model = me->model;
        // Releasing the lock lets other Python threads run during a slow call. It also matters for
        // SelfConsistencyChat, whose Python voter takes the lock again from inside this invoke.
        auto result = allow_threads([&] { return model->invoke(std::move(messages), options, {}); });
        // Raised only after the lock is back, since setting a Python exception requires it.
        if (!result) raise(error_type, result.error().to_string());
        return chat_response_to_py(*result);
    });
}

// A Python method entry has a fixed signature with no room for the spec or the error type, so the
// spec is a template argument and the error type is fixed by the choice of entry.
template <ClassSpec& (*Spec)()>
PyObject* invoke_runtime_error(PyObject* self, PyObject* args, PyObject* kw) {
    return wrapper_invoke(self, args, kw, Spec(), PyExc_RuntimeError);
}

// Twin of invoke_runtime_error for the classes whose failures surface as ValueError. The method
// tables further down decide which of the two a class uses.
template <ClassSpec& (*Spec)()>
PyObject* invoke_value_error(PyObject* self, PyObject* args, PyObject* kw) {
    return wrapper_invoke(self, args, kw, Spec(), PyExc_ValueError);
}

// Makes one row of a method table. The text up to the "--" line is the form Python reads as the
// signature, so it must be kept in step with the argument names in wrapper_invoke.
#define CORVANE_WRAPPER_INVOKE(spec_fn, entry) \
    {"invoke", fn(&entry<spec_fn>), kKw, "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"}

// `models`: a list (or subclass) of chat-model objects, converted in order; their names joined for
// the display name.
struct Models {
    // Kept in the order of the Python list, which is the order handed to the race or fallback
    // layer.
    std::vector<core::ChatModelPtr> handles;
    std::string names;
};

// Checks only that the argument is a list, so a tuple is refused, and returns the same object
// without converting its items. That lets the constructors reject an empty list before
// extract_models starts.
PyObject* models_arg(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

Models extract_models(PyObject* list) {
    Models out;
    for_each_item(list, [&](PyObject* item) {
        // Tested before the new handle is added, so the first name gets no separator: models named
        // a and b give "a, b".
        if (!out.handles.empty()) out.names += ", ";
        out.handles.push_back(extract_chat_model(item));
        out.names += out.handles.back()->name();
    });
    return out;
}

// Reprs: the display name, or a format filled with the wrapper's name.
PyObject* display_repr(PyObject* self, ClassSpec& spec) {
    // Prints the name stored at construction, so it suits only RaceChat and FallbackChat. The
    // other constructors here store an empty string.
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, spec);
        return from_string(me->model_name);
    });
}

// Narrows display_repr to the single argument that a repr slot passes.
template <ClassSpec& (*Spec)()>
PyObject* display_repr_entry(PyObject* self) {
    return display_repr(self, Spec());
}

// The format is a pointer used as a template argument, which must refer to a named array with
// static storage; a string literal is not allowed there.
template <ClassSpec& (*Spec)(), const char* Format>
PyObject* inner_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, Spec());
        // fmt::runtime has the format parsed during the call instead of checked at compile time,
        // so each format must fit the single argument given here.
        return from_string(fmt::format(fmt::runtime(Format), me->model->name()));
    });
}

// ------------------------------------------------------------------------- RaceChat, FallbackChat

PyObject* race_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Refuses an empty list before any item is converted, so the race layer is never built without
    // a model.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"models"}, 1, "RaceChat");
        PyObject* list = models_arg(a, 0);
        if (PyList_Size(list) == 0) value_error("RaceChat: need at least one inner model");
        Models m = extract_models(list);
        auto race = std::make_shared<rs::RaceChatModel>(std::move(m.handles));
        // Only the handles were moved out of m, so the names are still intact. Two models a and b
        // display as "race(a, b)".
        return create_class_object(ChatValue{fmt::format("race({})", m.names), std::move(race)}, tp);
    });
}

// Follows race_chat_new, with the flag converted before the length check: a badly typed flag is
// reported even when the list is empty.
PyObject* fallback_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"models", "fall_through_on_all"}, 1, "FallbackChat");
        PyObject* list = models_arg(a, 0);
        // An omitted fall_through_on_all counts as false.
        const bool all = a[1] ? convert_arg(a, 1, to_bool) : false;
        if (PyList_Size(list) == 0) value_error("FallbackChat: chain must have at least one model");
        Models m = extract_models(list);
        auto chain = std::make_shared<rs::FallbackChatModel>(std::move(m.handles), all);
        return create_class_object(ChatValue{fmt::format("fallback({})", m.names), std::move(chain)}, tp);
    });
}

// ---------------------------------------------------------------------------------- TimeoutChat

PyObject* timeout_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // The timeout is converted before the model although it comes second in the call, so a bad
    // timeout is the error reported when both are wrong.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "timeout_ms"}, 2, "TimeoutChat");
        const std::uint64_t ms = convert_arg(a, 1, to_u64);
        core::ChatModelPtr inner = extract_chat_model(a[0]);
        auto wrapper = std::make_shared<rs::TimeoutChat>(std::move(inner), rs::from_millis(ms));
        // The display name stays empty because timeout_chat_repr prints a fixed text and never
        // reads it.
        return create_class_object(ChatValue{std::string(), std::move(wrapper)}, tp);
    });
}

// Needs no borrow because the text does not depend on the object.
PyObject* timeout_chat_repr(PyObject*) { return guard([&]() -> PyObject* { return from_string("TimeoutChat()"); }); }

// ------------------------------------------------------------------------------ CostCappedChat

// The caller's price dict: str keys, (input, output) tuples of numbers, each price finite and not
// negative (a NaN, infinite or negative price would keep the cap from ever refusing).
observability::PriceSheet prices_from_py(PyObject* dict) {
    // Builds the sheet entry by entry and gives up at the first bad price, so a partly checked
    // sheet never reaches the wrapper.
    observability::PriceSheet sheet;
    for_each_price(dict, [&](std::string model, observability::Price price) {
        if (auto problem = rs::price_problem(model, price)) value_error(*problem);
        sheet.insert_or_assign(std::move(model), price);
    });
    return sheet;
}

// Takes the model and the limit as required arguments. The limit and the type of prices are
// checked first, then the model is extracted, and the price entries are read last.
PyObject* cost_capped_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "max_usd", "prices"}, 2, "CostCappedChat");
        const double max_usd = convert_arg(a, 1, to_double);
        PyObject* prices = a.opt(2);
        if (prices) {
            // Called only for the type check; the returned 0 is dropped. The entries are read
            // later by prices_from_py, which can then rely on having a dict.
            convert_arg(a, 2, [](PyObject* o) {
                if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
                return 0;
            });
        }
        core::ChatModelPtr inner = extract_chat_model(a[0]);
        // A given dict replaces the default sheet and is not merged with it, so an empty dict
        // yields an empty sheet.
        observability::PriceSheet sheet = prices ? prices_from_py(prices) : observability::default_price_sheet();
        auto capped = rs::CostCappedChatModel::create(std::move(inner), std::move(sheet), max_usd);
        // This constructor can still fail once all arguments are converted, because create may
        // refuse them. That refusal becomes a ValueError, like the failed calls of this class.
        if (!capped) value_error(capped.error().to_string());
        return create_class_object(ChatValue{std::string(), std::move(*capped)}, tp);
    });
}

// The cast is unchecked. It holds because cost_capped_chat_new stores a CostCappedChatModel, so
// callers must have borrowed the object through cost_capped_chat_spec first.
rs::CostCappedChatModel& capped(const ChatValue& v) { return static_cast<rs::CostCappedChatModel&>(*v.model); }

// Asks the wrapper at the time of the call instead of keeping a copy, so the figure follows the
// calls made so far.
PyObject* cost_total_usd(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, cost_capped_chat_spec());
        return PyFloat_FromDouble(capped(*me).total_usd());
    });
}

PyObject* cost_remaining_usd(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, cost_capped_chat_spec());
        return PyFloat_FromDouble(capped(*me).remaining_usd());
    });
}

// Works on the model inside the object, so everything that shares this handle sees the reset too.
PyObject* cost_reset(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, cost_capped_chat_spec());
        capped(*me).reset();
        Py_RETURN_NONE;
    });
}

// Amounts are rounded to four decimals for display: a total of 0.01234 prints as $0.0123, while
// total_usd still returns the full value.
PyObject* cost_capped_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatValue> me(self, cost_capped_chat_spec());
        auto& w = capped(*me);
        return from_string(fmt::format("CostCappedChat(inner={}, spent=${:.4f}, remaining=${:.4f})", w.name(),
                                       w.total_usd(), w.remaining_usd()));
    });
}

// ----------------------------------------------------------------------------- TokenBudgetChat

PyObject* token_budget_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Both the model and max_tokens are required, and auto_trim is off unless asked for. The
    // number and the flag are converted before the model is looked at.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "max_tokens", "auto_trim"}, 2, "TokenBudgetChat");
        const std::uint64_t max_tokens = convert_arg(a, 1, to_u64);
        const bool auto_trim = a[2] ? convert_arg(a, 2, to_bool) : false;
        core::ChatModelPtr inner = extract_chat_model(a[0]);
        auto wrapper = std::make_shared<rs::TokenBudgetChatModel>(std::move(inner), max_tokens, auto_trim);
        return create_class_object(ChatValue{std::string(), std::move(wrapper)}, tp);
    });
}

// ---------------------------------------------------------------------------- PiiScrubbingChat

PyObject* pii_scrubbing_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    // Both scrubbing switches start as false, so a caller has to turn on the scrubbing of system
    // messages and of outputs explicitly.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "scrubber", "scrub_system", "scrub_outputs"}, 1, "PiiScrubbingChat");
        rs::PiiScrubbingChat::Settings settings;
        settings.scrub_system = a[2] ? convert_arg(a, 2, to_bool) : false;
        settings.scrub_outputs = a[3] ? convert_arg(a, 3, to_bool) : false;
        core::ChatModelPtr inner = extract_chat_model(a[0]);
        // The wrapper keeps its own copy of the scrubber's patterns.
        if (PyObject* scrubber = a.opt(1)) {
            // The class is checked before the copy, so copy_pii_scrubber is only handed a real
            // PiiScrubber. Without this argument the settings keep the scrubber they start with.
            if (!is_instance(scrubber, pii_scrubber_spec())) raise_mismatch(scrubber, "PiiScrubber");
            settings.scrubber = copy_pii_scrubber(scrubber);
        }
        auto wrapper = std::make_shared<rs::PiiScrubbingChat>(std::move(inner), std::move(settings));
        return create_class_object(ChatValue{std::string(), std::move(wrapper)}, tp);
    });
}

// --------------------------------------------------------------------------- PromptCachingChat

std::uint64_t index_item(PyObject* item) { return to_u64(item); }

// Accepts any sequence except a str, so a tuple (0, 2) gives the indices 0 and 2. They cannot be
// compared with the message count here, since messages arrive only with invoke.
std::vector<std::uint64_t> cache_indices_arg(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        // A str is itself a sequence and would pass the next check, so it has to be refused first.
        if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`");
        if (!PySequence_Check(o)) raise_mismatch(o, "Sequence");
        std::vector<std::uint64_t> out;
        // The first callback receives the size and reserves room once; the second converts and
        // appends one item at a time.
        for_each_item(o, [&](std::size_t n) { out.reserve(n); },
                      [&](PyObject* item) { out.push_back(index_item(item)); });
        return out;
    });
}

// Only the model is required. Caching of the system message is on by default, while the other two
// settings are touched only when a value is given.
PyObject* prompt_caching_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "cache_system", "cache_last_user_if_over", "cache_indices"}, 1,
               "PromptCachingChat");
        rs::PromptCachingChat::Policy policy;
        policy.cache_system = a[1] ? convert_arg(a, 1, to_bool) : true;
        if (a.opt(2)) policy.cache_last_user_if_over = convert_arg(a, 2, to_u64);
        if (a.opt(3)) policy.cache_indices = cache_indices_arg(a, 3);
        core::ChatModelPtr inner = extract_chat_model(a[0]);
        auto wrapper = std::make_shared<rs::PromptCachingChat>(std::move(inner), std::move(policy));
        return create_class_object(ChatValue{std::string(), std::move(wrapper)}, tp);
    });
}

// ------------------------------------------------------------------------- SelfConsistencyChat

// {"text", "model", "usage": {"prompt", "completion", "total"}} of one response.
PyObject* vote_summary(const core::ChatResponse& r) {
    // Every new object goes straight into a Ref, so a failure at any later step frees what was
    // already built.
    Ref d = Ref::check(PyDict_New());
    Ref text = Ref::check(from_string(core::message_text(r.message)));
    Ref model = Ref::check(from_string(r.model));
    Ref usage = Ref::check(PyDict_New());
    Ref p = Ref::check(PyLong_FromUnsignedLong(r.usage.prompt));
    Ref c = Ref::check(PyLong_FromUnsignedLong(r.usage.completion));
    Ref t = Ref::check(PyLong_FromUnsignedLong(r.usage.total));
    // Each call returns nonzero on failure and leaves a Python error set, so the chain stops there
    // and PyErrSet reports that pending error. The dict takes its own reference to the value,
    // which is why the Refs may still drop theirs.
    if (PyDict_SetItemString(usage.get(), "prompt", p.get()) || PyDict_SetItemString(usage.get(), "completion", c.get()) ||
        PyDict_SetItemString(usage.get(), "total", t.get()) || PyDict_SetItemString(d.get(), "text", text.get()) ||
        PyDict_SetItemString(d.get(), "model", model.get()) || PyDict_SetItemString(d.get(), "usage", usage.get()))
        throw PyErrSet{};
    // Passes ownership to the caller, which must take it over; python_voter does so with
    // Ref::steal.
    return d.release();
}

// A Python callable's votes: a str per response it can judge, None (or anything else, or an
// exception) for one it cannot; the most common str wins, the first response carrying it is
// chosen. The callable's failures never fail the call.
rs::Voter python_voter(PyObject* callable) {
    // The callable is used long after the constructor has returned, so the voter keeps its own
    // reference, captured by value.
    KeptRef held = KeptRef::borrow(callable);
    return [held](const std::vector<core::ChatResponse>& responses) -> std::optional<std::size_t> {
        try {
            // wrapper_invoke released the interpreter lock, so it must be taken before any Python
            // call. It sits inside the outer try so that a failure to get it ends as no vote.
            WithGil gil;
            // One slot per response at the same index, so the index picked at the end also fits
            // responses. A slot left empty is no vote.
            std::vector<std::optional<std::string>> votes(responses.size());
            for (std::size_t i = 0; i < responses.size(); ++i) {
                Ref summary;
                try {
                    summary = Ref::steal(vote_summary(responses[i]));
                } catch (const PyErrSet&) {
                    // Failing to build a summary gives up the whole vote, unlike a failure of the
                    // callable, which costs only one response its vote. The error is cleared so
                    // that it does not stay pending.
                    clear_callback_error();
                    return std::nullopt;
                }
                // The trailing null ends the variable argument list, so the callable receives just
                // the summary.
                PyObject* v = PyObject_CallFunctionObjArgs(held.get(), summary.get(), nullptr);
                if (!v) {
                    clear_callback_error();
                    continue;
                }
                // Takes ownership before the type test, so the object is also released when the
                // loop moves on to the next response.
                Ref vote = Ref::steal(v);
                if (!PyUnicode_Check(v)) continue;
                try {
                    // Even a real str can fail to convert; its slot then stays empty and the loop
                    // goes on.
                    votes[i] = to_string(v);
                } catch (const PyErrSet&) {
                    clear_callback_error();
                }
            }
            // With votes "a", none, "b", "b", the text "b" wins with two, and the result is 2, the
            // index where it first appears.
            return rs::first_of_most_common(votes);
        } catch (const std::exception&) {
            return std::nullopt;  // the interpreter is going away
        }
    };
}

// Only the model is required. The numbers are converted first, then the model, and the voter is
// wrapped last.
PyObject* self_consistency_chat_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "samples", "temperature", "voter"}, 1, "SelfConsistencyChat");
        // Five samples by default, and never fewer than one: a given 0 is raised to 1.
        const std::uint64_t samples = std::max<std::uint64_t>(a[1] ? convert_arg(a, 1, to_u64) : 5, 1);
        const float temperature = static_cast<float>(a[2] ? convert_arg(a, 2, to_double) : 0.7);
        PyObject* voter = a.opt(3);
        core::ChatModelPtr inner = extract_chat_model(a[0]);
        std::shared_ptr<const rs::Voter> vote;
        // Without a voter the pointer stays null, and that null is what the wrapper receives.
        if (voter) vote = std::make_shared<const rs::Voter>(python_voter(voter));
        auto wrapper = std::make_shared<rs::SelfConsistencyChatModel>(std::move(inner), samples, temperature,
                                                                      std::move(vote));
        return create_class_object(ChatValue{std::string(), std::move(wrapper)}, tp);
    });
}

// ------------------------------------------------------------------------------ method tables

constexpr char kTokenBudgetRepr[] = "TokenBudgetChat(inner={})";
// These formats are named arrays so that inner_repr can take them as template arguments. Each has
// one placeholder, filled with the name of the wrapper.
constexpr char kPiiRepr[] = "PiiScrubbingChat(inner={})";
constexpr char kPromptCachingRepr[] = "PromptCachingChat(inner={})";
constexpr char kSelfConsistencyRepr[] = "SelfConsistencyChat(inner={})";

// The null row marks the end of the table for Python. The spec functions are defined further down;
// only their addresses are needed here.
PyMethodDef kRaceMethods[] = {CORVANE_WRAPPER_INVOKE(race_chat_spec, invoke_runtime_error), {nullptr, nullptr, 0, nullptr}};
PyMethodDef kFallbackMethods[] = {CORVANE_WRAPPER_INVOKE(fallback_chat_spec, invoke_runtime_error),
                                  {nullptr, nullptr, 0, nullptr}};
PyMethodDef kTimeoutMethods[] = {CORVANE_WRAPPER_INVOKE(timeout_chat_spec, invoke_runtime_error),
                                 {nullptr, nullptr, 0, nullptr}};
// From here on the tables use invoke_value_error, so a failed call on these classes raises
// ValueError.
PyMethodDef kTokenBudgetMethods[] = {CORVANE_WRAPPER_INVOKE(token_budget_chat_spec, invoke_value_error),
                                     {nullptr, nullptr, 0, nullptr}};
PyMethodDef kPiiMethods[] = {CORVANE_WRAPPER_INVOKE(pii_scrubbing_chat_spec, invoke_value_error),
                             {nullptr, nullptr, 0, nullptr}};
PyMethodDef kPromptCachingMethods[] = {CORVANE_WRAPPER_INVOKE(prompt_caching_chat_spec, invoke_value_error),
                                       {nullptr, nullptr, 0, nullptr}};
PyMethodDef kSelfConsistencyMethods[] = {CORVANE_WRAPPER_INVOKE(self_consistency_chat_spec, invoke_value_error),
                                         {nullptr, nullptr, 0, nullptr}};
// The only table with more than invoke. METH_NOARGS functions are still called with two arguments,
// the second always null, which is why the cost functions leave it unnamed.
PyMethodDef kCostCappedMethods[] = {
    CORVANE_WRAPPER_INVOKE(cost_capped_chat_spec, invoke_value_error),
    {"total_usd", fn(&cost_total_usd), METH_NOARGS, "total_usd($self)\n--\n\n"},
    {"remaining_usd", fn(&cost_remaining_usd), METH_NOARGS, "remaining_usd($self)\n--\n\n"},
    {"reset", fn(&cost_reset), METH_NOARGS, "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Common recipe for the eight classes: each object holds a ChatValue and has a constructor, a repr
// and a method table, but no properties. The casts hide the function types, so new_fn and repr_fn
// must have the signatures Python expects for those slots.
template <class New, class Repr>
ClassSpec wrapper_class(const char* name, PyMethodDef* methods, New new_fn, Repr repr_fn) {
    return make_class<ChatValue>(name, "corvane.providers", methods, nullptr,
                                 {{Py_tp_new, reinterpret_cast<void*>(new_fn)},
                                  {Py_tp_repr, reinterpret_cast<void*>(repr_fn)}});
}

}  // namespace

// The spec is built on the first call and kept, so the constructor, the borrows and the
// registrations all work with the same object. The functions below follow this pattern.
ClassSpec& fallback_chat_spec() {
    static ClassSpec spec = wrapper_class("FallbackChat", kFallbackMethods, &fallback_chat_new,
                                          &display_repr_entry<fallback_chat_spec>);
    return spec;
}
ClassSpec& race_chat_spec() {
    static ClassSpec spec =
        wrapper_class("RaceChat", kRaceMethods, &race_chat_new, &display_repr_entry<race_chat_spec>);
    return spec;
}
ClassSpec& timeout_chat_spec() {
    static ClassSpec spec = wrapper_class("TimeoutChat", kTimeoutMethods, &timeout_chat_new, &timeout_chat_repr);
    return spec;
}
// The spec function is also a template argument of its repr, so the two must name the same class;
// otherwise inner_repr would borrow against another class.
ClassSpec& token_budget_chat_spec() {
    static ClassSpec spec = wrapper_class("TokenBudgetChat", kTokenBudgetMethods, &token_budget_chat_new,
                                          &inner_repr<token_budget_chat_spec, kTokenBudgetRepr>);
    return spec;
}
ClassSpec& pii_scrubbing_chat_spec() {
    static ClassSpec spec = wrapper_class("PiiScrubbingChat", kPiiMethods, &pii_scrubbing_chat_new,
                                          &inner_repr<pii_scrubbing_chat_spec, kPiiRepr>);
    return spec;
}
ClassSpec& prompt_caching_chat_spec() {
    static ClassSpec spec = wrapper_class("PromptCachingChat", kPromptCachingMethods, &prompt_caching_chat_new,
                                          &inner_repr<prompt_caching_chat_spec, kPromptCachingRepr>);
    return spec;
}
// Uses its own repr, since the spending figures need more than the single name that inner_repr
// fills in.
ClassSpec& cost_capped_chat_spec() {
    static ClassSpec spec =
        wrapper_class("CostCappedChat", kCostCappedMethods, &cost_capped_chat_new, &cost_capped_repr);
    return spec;
}
ClassSpec& self_consistency_chat_spec() {
    static ClassSpec spec = wrapper_class("SelfConsistencyChat", kSelfConsistencyMethods, &self_consistency_chat_new,
                                          &inner_repr<self_consistency_chat_spec, kSelfConsistencyRepr>);
    return spec;
}

namespace {
// Registration goes through the spec functions, so each spec is created on demand and does not
// depend on the order of static objects.
CORVANE_REGISTER_CLASS(fallback_chat_spec());
CORVANE_REGISTER_CLASS(race_chat_spec());
CORVANE_REGISTER_CLASS(timeout_chat_spec());
CORVANE_REGISTER_CLASS(token_budget_chat_spec());
CORVANE_REGISTER_CLASS(pii_scrubbing_chat_spec());
CORVANE_REGISTER_CLASS(prompt_caching_chat_spec());
CORVANE_REGISTER_CLASS(cost_capped_chat_spec());
CORVANE_REGISTER_CLASS(self_consistency_chat_spec());
// Second row for each class registered above, naming ChatValue as the type its objects hold. A
// wrapper class added here should get both rows.
CORVANE_REGISTER_CHAT_CLASS(fallback_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(race_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(timeout_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(token_budget_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(pii_scrubbing_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(prompt_caching_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(cost_capped_chat_spec(), ChatValue);
CORVANE_REGISTER_CHAT_CLASS(self_consistency_chat_spec(), ChatValue);
}  // namespace

}  // namespace corvane::py
