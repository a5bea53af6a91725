// corvane.agents: TextReActAgent with its event stream, and PlanAndExecuteAgent.
#include <nlohmann/json.hpp>

#include "agents/plan_execute.hpp"
#include "agents/text_react.hpp"
#include "python/agents.hpp"
#include "python/channel_iter.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/runtime.hpp"
#include "python/stream_event_dict.hpp"
#include "python/tools.hpp"
#include "rt/task.hpp"

namespace corvane::py {

// Exposes two agents to Python, one working from parsed text replies and one that plans and then
// carries out steps, plus an iterator for the first one's events. Constructors turn Python
// arguments into configs, models and tool handles, and keep the built agent in a value struct. A
// blocking call runs that agent and converts its result into dicts and lists; a streaming call
// starts a producer that fills a bounded channel for the iterator to read. The specs are declared
// first because methods need them to borrow self, while the specs are built from the method
// tables.
ClassSpec& text_react_agent_spec();
ClassSpec& text_react_event_stream_spec();
ClassSpec& plan_and_execute_agent_spec();

namespace {

namespace ag = corvane::agents;
namespace ev = corvane::agents::text_react;

// A PyType_Slot holds its function as void*, so the cast hides the signature from the compiler; it
// must match what Python expects for that slot.
#define CV_TR_SLOT(s, f) PyType_Slot{s, reinterpret_cast<void*>(f)}

PyObject* py_u64(std::uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) throw PyErrSet{};
    return o;
}

// An absent value becomes None, while a present but empty string stays an empty str, so Python
// callers can tell the two apart.
PyObject* opt_text(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return from_string(*s);
}

// Shared by invoke and stream. The result is an owned std::string, so the agent can use it without
// touching the Python object.
std::string user_arg(PyObject* args, PyObject* kw, const char* fname) {
    Args a(args, kw, {"user"}, 1, fname);
    return convert_arg(a, 0, to_string);
}

// ----------------------------------------------------------------------------- TextReActAgent

struct TextReActValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<const ag::TextReActAgent> agent;
};

PyObject* text_react_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // The indexes below follow this name list: 0 is model, 4 is auto_format_instructions.
        // Moving a name means renumbering the reads.
        Args a(args, kw, {"model", "tools", "system_prompt", "max_iterations", "auto_format_instructions"}, 2,
               "TextReActAgent");
        PyObject* tools = list_only_arg(a, 1);
        ag::TextReActConfig config;
        config.system_prompt = opt_string_arg(a, 2);
        config.max_iterations = u32_arg(a, 3, 10);
        config.auto_format_instructions = bool_arg(a, 4, true);
        core::ChatModelPtr model = extract_chat_model(a[0]);
        std::vector<core::ToolPtr> handles = extract_tool_list(tools);
        auto agent = std::make_shared<const ag::TextReActAgent>(std::move(model), handles, std::move(config));
        return create_class_object(TextReActValue{std::move(agent)}, tp);
    });
}

// Turns one trace variant into a dict whose kind tells which other keys exist. The last branch
// takes whatever is neither action nor final, so a new alternative with raw_response and error
// fields would compile and be labelled parse_error.
PyObject* trace_entry_to_py(const ag::TraceEntry& entry) {
    // Ref owns the dict while it is filled, so an exception from a later conversion releases it;
    // release() then passes ownership to the caller.
    Ref d = Ref::check(PyDict_New());
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ag::TraceAction>) {
                dict_set(d.get(), "kind", from_string("action"));
                dict_set(d.get(), "raw_response", from_string(e.raw_response));
                dict_set(d.get(), "thought", opt_text(e.thought));
                dict_set(d.get(), "tool", from_string(e.tool));
                dict_set(d.get(), "input", json_to_py(e.input));
                dict_set(d.get(), "observation", from_string(e.observation));
                dict_set(d.get(), "is_error", PyBool_FromLong(e.is_error));
            } else if constexpr (std::is_same_v<E, ag::TraceFinal>) {
                dict_set(d.get(), "kind", from_string("final"));
                dict_set(d.get(), "raw_response", from_string(e.raw_response));
                dict_set(d.get(), "thought", opt_text(e.thought));
                dict_set(d.get(), "answer", from_string(e.answer));
            } else {
                dict_set(d.get(), "kind", from_string("parse_error"));
                dict_set(d.get(), "raw_response", from_string(e.raw_response));
                dict_set(d.get(), "error", from_string(e.error));
            }
        },
        entry);
    return d.release();
}

PyObject* text_react_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        std::string user = user_arg(args, kw, "invoke");
        Borrow<TextReActValue> me(self, text_react_agent_spec());
        // Takes a share of the agent for the whole run, so its lifetime does not rest on the
        // Python object.
        auto agent = me->agent;
        // The lambda uses only C++ values; the result dicts are built after allow_threads returns,
        // since creating Python objects needs the interpreter lock.
        auto result = allow_threads([&] { return agent->invoke(std::move(user), interrupt_token()); });
        if (!result) runtime_error(result.error().to_string());
        Ref d = Ref::check(PyDict_New());
        dict_set(d.get(), "final_answer", opt_text(result->final_answer));
        dict_set(d.get(), "iterations", py_u64(result->iterations));
        dict_set(d.get(), "stopped_reason", from_string(ag::stopped_reason_text(result->stopped_reason)));
        // PyList_New(n) makes n null slots, and PyList_SetItem takes over the reference put in
        // each. With three entries, indexes 0 to 2 are filled before the list goes into the dict.
        // If an entry fails to convert, Ref drops the partly filled list.
        Ref trace = Ref::check(PyList_New(Py_ssize_t(result->trace.size())));
        for (std::size_t i = 0; i < result->trace.size(); ++i)
            PyList_SetItem(trace.get(), Py_ssize_t(i), trace_entry_to_py(result->trace[i]));
        dict_set(d.get(), "trace", trace.release());
        return d.release();
    });
}

// ------------------------------------------------------------------------ TextReactEventStream

using TextItem = core::Result<ag::TextReActEvent>;

struct TextStreamValue {
    static constexpr bool holds_python = true;  // its run holds the agent
    std::shared_ptr<ChannelCell<TextItem>> cell;
};

// Builds a flat dict for one event; type decides the other keys. Events inside the loop carry
// iteration, whereas final and max_iterations carry iterations. The closing branch is the
// catch-all and reads available, so a new event type without that field fails to compile until it
// gets a branch.
PyObject* text_event_to_py(const ag::TextReActEvent& event) {
    Ref d = Ref::check(PyDict_New());
    auto set = [&](const char* k, PyObject* v) { dict_set(d.get(), k, v); };
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::IterationStart>) {
                set("type", from_string("iteration_start"));
                set("iteration", py_u64(e.iteration));
            } else if constexpr (std::is_same_v<E, ev::LlmResponse>) {
                set("type", from_string("llm_response"));
                set("iteration", py_u64(e.iteration));
                set("text", from_string(e.text));
            } else if constexpr (std::is_same_v<E, ev::ParsedAction>) {
                set("type", from_string("parsed_action"));
                set("iteration", py_u64(e.iteration));
                set("thought", opt_text(e.thought));
                set("tool", from_string(e.tool));
                set("input", json_to_py(e.input));
            } else if constexpr (std::is_same_v<E, ev::ParsedFinal>) {
                set("type", from_string("parsed_final"));
                set("iteration", py_u64(e.iteration));
                set("thought", opt_text(e.thought));
                set("answer", from_string(e.answer));
            } else if constexpr (std::is_same_v<E, ev::ParseError>) {
                set("type", from_string("parse_error"));
                set("iteration", py_u64(e.iteration));
                set("error", from_string(e.error));
                set("raw_response", from_string(e.raw_response));
            } else if constexpr (std::is_same_v<E, ev::ToolStart>) {
                set("type", from_string("tool_start"));
                set("iteration", py_u64(e.iteration));
                set("tool", from_string(e.tool));
                set("input", json_to_py(e.input));
            } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
                set("type", from_string("tool_result"));
                set("iteration", py_u64(e.iteration));
                set("tool", from_string(e.tool));
                set("observation", from_string(e.observation));
                set("is_error", PyBool_FromLong(e.is_error));
                set("duration_ms", py_u64(e.duration_ms));
            } else if constexpr (std::is_same_v<E, ev::Final>) {
                set("type", from_string("final"));
                set("answer", from_string(e.answer));
                set("iterations", py_u64(e.iterations));
            } else if constexpr (std::is_same_v<E, ev::MaxIterations>) {
                set("type", from_string("max_iterations"));
                set("iterations", py_u64(e.iterations));
            } else {
                set("type", from_string("tool_not_found"));
                set("iteration", py_u64(e.iteration));
                set("tool", from_string(e.tool));
                set("available", strings_to_py(e.available));
            }
        },
        event);
    return d.release();
}

// Called for each item the iterator receives. An error travels through the channel like an event,
// so the reader first gets the events sent before it and then a Python exception.
PyObject* text_item_to_py(const TextItem& item) {
    if (!item) runtime_error(item.error().to_string());
    return text_event_to_py(*item);
}

PyObject* text_stream_iter(PyObject* self) {
    return channel_iter_self<TextStreamValue>(self, text_react_event_stream_spec());
}

PyObject* text_stream_next(PyObject* self) {
    return channel_iter_next<TextStreamValue>(self, text_react_event_stream_spec(),
                                              "text-react event stream exhausted", text_item_to_py);
}

// Drains the agent's event sequence into the channel; after an error item or once the iterator
// is gone, it stops, and no further model or tool call starts.
PyObject* text_react_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        std::string user = user_arg(args, kw, "stream");
        Borrow<TextReActValue> me(self, text_react_agent_spec());
        auto runtime = rt::current_or_shared();
        if (!runtime) throw Fault(runtime.error().message);
        // The bound of 64 limits how far the run can get ahead of a slow reader. send takes the
        // cancel token so that a producer held up by a full channel can still be stopped.
        auto [tx, rx] = rt::Channel<TextItem>::bounded(64);
        // Written by reference inside the lambda and read after start_stream_producer returns; it
        // carries the reason if the producer could not be started.
        std::optional<std::string> refused;
        auto interrupts = start_stream_producer([&](InterruptSlot& slot) {
            // The producer owns both the event source and the sending end, so neither depends on
            // this stack frame once the method returns.
            refused = spawn_producer([source = me->agent->stream(std::move(user)), tx = std::move(tx)](
                                   const rt::CancelToken& token) mutable {
                while (auto item = source->next(token)) {
                    // Read before the item is moved into send. A failed item is still sent, so the
                    // reader learns of the error, and only then does the loop return.
                    const bool failed = !item->has_value();
                    if (tx.send(std::move(*item), token) != rt::Status::ok || failed) return;
                }
            }, rx, slot.token());
        });
        auto cell = std::make_shared<ChannelCell<TextItem>>(std::move(rx), std::move(interrupts));
        // Set before the Python object exists, so a refused start is already recorded when the
        // first next() runs.
        cell->set_failure(std::move(refused));
        return py_new(text_react_event_stream_spec(), TextStreamValue{std::move(cell)});
    });
}

// Each docstring opens with a signature closed by the -- line, which Python splits off as
// __text_signature__. The null row ends the table.
PyMethodDef kTextReActMethods[] = {
    {"invoke", fn(&text_react_invoke), kKw, "invoke($self, user)\n--\n\n"},
    {"stream", fn(&text_react_stream), kKw,
     "stream($self, user)\n--\n\n"
     "Run the loop as an iterator of event dicts, each with a `type` field (`iteration_start`,\n"
     "`llm_response`, `parsed_action`, `parsed_final`, `parse_error`, `tool_start`, `tool_result`,\n"
     "`final`, `max_iterations`, `tool_not_found`)."},
    {nullptr, nullptr, 0, nullptr}};

// ------------------------------------------------------------------------- PlanAndExecuteAgent

struct PlanExecuteValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<const ag::PlanAndExecuteAgent> agent;
};

PyObject* plan_execute_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"planner", "executor", "tools", "planner_system", "executor_system", "max_steps",
                "max_iterations_per_step"},
               1, "PlanAndExecuteAgent");
        // Null stands for tools left out, which later gives an empty handle list. A given value
        // must pass the list check before any model is extracted.
        PyObject* tools = a.opt(2) ? list_only_arg(a, 2) : nullptr;
        ag::PlanAndExecuteConfig config;
        // Assigned only when given, so the config's own planner prompt stays in force otherwise.
        // executor_system has no such fallback here: its absence is passed on to the agent.
        if (auto s = opt_string_arg(a, 3)) config.planner_system = std::move(*s);
        config.executor_system = opt_string_arg(a, 4);
        config.max_steps = a[5] ? convert_arg(a, 5, to_u64) : 7;
        config.max_iterations_per_step = u32_arg(a, 6, 5);
        core::ChatModelPtr planner = extract_chat_model(a[0]);
        // Null when no executor is given; the agent's constructor receives that null, so it must
        // accept one.
        core::ChatModelPtr executor = a.opt(1) ? extract_chat_model(a[1]) : nullptr;
        std::vector<core::ToolPtr> handles;
        if (tools)
            for_each_item(tools, [&](PyObject* item) { handles.push_back(extract_tool(item)); });
        auto agent = std::make_shared<const ag::PlanAndExecuteAgent>(std::move(planner), std::move(executor),
                                                                    std::move(handles), std::move(config));
        return create_class_object(PlanExecuteValue{std::move(agent)}, tp);
    });
}

PyObject* plan_execute_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"task"}, 1, "invoke");
        std::string task = convert_arg(a, 0, to_string);
        Borrow<PlanExecuteValue> me(self, plan_and_execute_agent_spec());
        auto agent = me->agent;
        auto result = allow_threads([&] { return agent->invoke(task, interrupt_token()); });
        if (!result) runtime_error(result.error().to_string());
        Ref d = Ref::check(PyDict_New());
        dict_set(d.get(), "plan", strings_to_py(result->plan));
        // Filled like the trace list: s owns each dict until its keys are set, then the list takes
        // it. No steps yields an empty list.
        Ref steps = Ref::check(PyList_New(Py_ssize_t(result->steps.size())));
        for (std::size_t i = 0; i < result->steps.size(); ++i) {
            Ref s = Ref::check(PyDict_New());
            dict_set(s.get(), "step", from_string(result->steps[i].step));
            dict_set(s.get(), "output", from_string(result->steps[i].output));
            PyList_SetItem(steps.get(), Py_ssize_t(i), s.release());
        }
        dict_set(d.get(), "steps", steps.release());
        dict_set(d.get(), "final_answer", from_string(result->final_answer));
        return d.release();
    });
}

PyObject* plan_execute_repr(PyObject*) { return from_string("PlanAndExecuteAgent()"); }

PyMethodDef kPlanExecuteMethods[] = {{"invoke", fn(&plan_execute_invoke), kKw, "invoke($self, task)\n--\n\n"},
                                     {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Built on the first call and kept, so every user shares one spec, and a static initializer in
// another file can ask for it at any time.
ClassSpec& text_react_agent_spec() {
    static ClassSpec spec = make_class<TextReActValue>("TextReActAgent", "corvane.agents", kTextReActMethods, nullptr,
                                                       {CV_TR_SLOT(Py_tp_new, &text_react_new)});
    return spec;
}

// The two slots make the object its own iterator. No Py_tp_new is listed, since text_react_stream
// creates the objects through py_new with a ready cell.
ClassSpec& text_react_event_stream_spec() {
    static ClassSpec spec = make_class<TextStreamValue>(
        "TextReactEventStream", "corvane.agents", nullptr, nullptr,
        {CV_TR_SLOT(Py_tp_iter, &text_stream_iter), CV_TR_SLOT(Py_tp_iternext, &text_stream_next)});
    return spec;
}

ClassSpec& plan_and_execute_agent_spec() {
    static ClassSpec spec = make_class<PlanExecuteValue>(
        "PlanAndExecuteAgent", "corvane.agents", kPlanExecuteMethods, nullptr,
        {CV_TR_SLOT(Py_tp_new, &plan_execute_new), CV_TR_SLOT(Py_tp_repr, &plan_execute_repr)});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(text_react_agent_spec());
CORVANE_REGISTER_CLASS(text_react_event_stream_spec());
CORVANE_REGISTER_CLASS(plan_and_execute_agent_spec());
}  // namespace

}  // namespace corvane::py
