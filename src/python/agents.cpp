// corvane.agents: ReactAgent with its event stream, SupervisorAgent, and corvane.tools.SubagentTool.
#include "python/agents.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agents/react_stream.hpp"
#include "agents/subagent.hpp"
#include "agents/supervisor.hpp"
#include "core/json_write.hpp"
#include "python/channel_iter.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/runtime.hpp"
#include "python/stream_event_dict.hpp"
#include "python/tools.hpp"
#include "rt/task.hpp"

namespace corvane::py {

// Declared ahead because the slot functions below borrow through these specs, while the
// definitions of the specs, at the end, need those functions.
ClassSpec& agent_event_stream_spec();
ClassSpec& supervisor_agent_spec();

namespace {

namespace ag = corvane::agents;

// A PyType_Slot stores its function as void*, whatever the signature, hence the cast.
#define CV_AG_SLOT(s, f) PyType_Slot{s, reinterpret_cast<void*>(f)}

// A null from Python means that an exception is already set; PyErrSet carries that up the C++
// stack, so callers need no null check.
PyObject* py_u64(std::uint64_t v) {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) throw PyErrSet{};
    return o;
}

}  // namespace

// ------------------------------------------------------------------------------ shared helpers

PyObject* list_only_arg(const Args& a, int i) {
    // A list or a subclass of it passes; a tuple or another iterable is refused. The pointer comes
    // back without a new reference, so it is good only while the arguments live.
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

// A null a[i] stands for an argument that was left out; one that is present has to convert, and
// the default does not cover for a bad value.
std::uint32_t u32_arg(const Args& a, int i, std::uint32_t default_value) {
    return a[i] ? convert_arg(a, i, to_u32) : default_value;
}

bool bool_arg(const Args& a, int i, bool default_value) { return a[i] ? convert_arg(a, i, to_bool) : default_value; }

// "role" and "content" are in every dict, but "tool_calls" only when there are calls and
// "tool_call_id" only when it is set, so Python code has to test for those two. The caller owns
// the returned reference.
PyObject* agent_message_to_py(const core::Message& message) {
    Ref d = Ref::check(PyDict_New());
    dict_set(d.get(), "role", from_string(core::role_text(message.role)));
    dict_set(d.get(), "content", from_string(core::message_text(message)));
    if (!message.tool_calls.empty()) {
        Ref calls = Ref::check(PyList_New(Py_ssize_t(message.tool_calls.size())));
        for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
            const core::ToolCall& c = message.tool_calls[i];
            Ref cd = Ref::check(PyDict_New());
            dict_set(cd.get(), "id", from_string(c.id));
            dict_set(cd.get(), "name", from_string(c.name));
            // Arguments go out as JSON text, not as a dict, the same as in the tool_call_start
            // event.
            dict_set(cd.get(), "arguments", from_string(core::json_dump(*c.arguments)));
            // PyList_SetItem takes over the reference, hence release(). If a later conversion
            // throws, the slots not yet filled are still null, which the list's own cleanup
            // accepts.
            PyList_SetItem(calls.get(), Py_ssize_t(i), cd.release());
        }
        dict_set(d.get(), "tool_calls", calls.release());
    }
    if (message.tool_call_id) dict_set(d.get(), "tool_call_id", from_string(*message.tool_call_id));
    return d.release();
}

PyObject* agent_messages_to_py(const std::vector<core::Message>& messages) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(messages.size())));
    for (std::size_t i = 0; i < messages.size(); ++i)
        PyList_SetItem(list.get(), Py_ssize_t(i), agent_message_to_py(messages[i]));
    return list.release();
}

// Used by the invoke methods of both agent classes, so a new key here shows up in both results.
PyObject* agent_result_to_py(const core::AgentState& state) {
    Ref d = Ref::check(PyDict_New());
    dict_set(d.get(), "iterations", py_u64(state.iterations));
    dict_set(d.get(), "messages", agent_messages_to_py(state.messages));
    return d.release();
}

namespace {

// --------------------------------------------------------------------------- AgentEventStream

using StreamItem = ag::AgentStreamItem;

// The Python iterator's side of a run: the receiving end of the channel and the means to stop the
// producer. Members are destroyed last to first, so the stop fires before this share of the cell
// is let go.
struct AgentEventStreamValue {
    static constexpr bool holds_python = true;  // its run holds the agent
    std::shared_ptr<ChannelCell<StreamItem>> cell;
    StopOnDrop stop;  // ends the run at once when the iterator goes, not only at its next send
};

// Picks the branch from the event's type at compile time and writes a "type" tag beside the
// fields. The last branch has no test of its own: a new alternative in AgentEvent would either
// fail to compile there or go out as "max_iterations_reached", so give it a branch above. The tags
// are also listed in the docstrings of stream and stream_tokens.
PyObject* event_to_py(const ag::AgentEvent& event) {
    Ref d = Ref::check(PyDict_New());
    auto type = [&](const char* t) { dict_set(d.get(), "type", from_string(t)); };
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ag::IterationStart>) {
                type("iteration_start");
                dict_set(d.get(), "iteration", py_u64(e.iteration));
            } else if constexpr (std::is_same_v<E, ag::TokenDelta>) {
                type("token_delta");
                dict_set(d.get(), "text", from_string(e.text));
            } else if constexpr (std::is_same_v<E, ag::LlmMessage>) {
                type("llm_message");
                dict_set(d.get(), "message", agent_message_to_py(e.message));
            } else if constexpr (std::is_same_v<E, ag::ToolCallStart>) {
                type("tool_call_start");
                dict_set(d.get(), "call_id", from_string(e.call_id));
                dict_set(d.get(), "name", from_string(e.name));
                dict_set(d.get(), "arguments", from_string(core::json_dump(e.arguments)));
            } else if constexpr (std::is_same_v<E, ag::ToolCallResult>) {
                type("tool_call_result");
                dict_set(d.get(), "call_id", from_string(e.call_id));
                dict_set(d.get(), "name", from_string(e.name));
                dict_set(d.get(), "result", from_string(e.result));
                dict_set(d.get(), "is_error", PyBool_FromLong(e.is_error));
                dict_set(d.get(), "duration_ms", py_u64(e.duration_ms));
            } else if constexpr (std::is_same_v<E, ag::Final>) {
                type("final");
                dict_set(d.get(), "iterations", py_u64(e.iterations));
                dict_set(d.get(), "messages", agent_messages_to_py(e.messages));
            } else {
                type("max_iterations_reached");
                dict_set(d.get(), "iterations", py_u64(e.iterations));
                dict_set(d.get(), "messages", agent_messages_to_py(e.messages));
            }
        },
        event);
    return d.release();
}

PyObject* item_to_py(const StreamItem& item) {
    // Relies on runtime_error not returning, since the next line reads the value of the item.
    if (!item) runtime_error(item.error().to_string());
    return event_to_py(*item);
}

PyObject* event_stream_iter(PyObject* self) {
    return channel_iter_self<AgentEventStreamValue>(self, agent_event_stream_spec());
}

PyObject* event_stream_next(PyObject* self) {
    return channel_iter_next<AgentEventStreamValue>(self, agent_event_stream_spec(), "agent event stream exhausted",
                                                    item_to_py);
}

// Feeds the channel from the agent's pull stream; ends with the stream or once the iterator is gone.
PyObject* start_agent_stream(std::shared_ptr<const ag::ReactAgent> agent, std::string user, bool tokens) {
    // Checked before the channel is made: without a runtime the caller gets the error at once
    // instead of an iterator that nothing feeds.
    auto runtime = rt::current_or_shared();
    if (!runtime) throw Fault(runtime.error().message);
    // A token run yields many small items, so it gets 256 places against 64. The docstring of
    // stream_tokens quotes both numbers; change them together.
    auto [tx, rx] = rt::Channel<StreamItem>::bounded(tokens ? 256 : 64);
    // Both are filled inside the lambda below, because the stop source is made from the slot's
    // token, which is at hand only there. They are optionals so that they can outlive the lambda
    // and still start empty.
    std::optional<rt::CancelSource> stop;
    std::optional<std::string> refused;
    auto interrupts = start_stream_producer([&](InterruptSlot& slot) {
        // The same source gives the producer its token and later goes into StopOnDrop, so dropping
        // the iterator reaches the running producer.
        stop.emplace(slot.token());
        refused = spawn_producer(
            [agent = std::move(agent), user = std::move(user), tokens, tx = std::move(tx)](const rt::CancelToken& token) mutable {
                std::vector<core::Message> start;
                start.push_back(core::Message::user(std::move(user)));
                auto source = ag::react_stream(*agent, std::move(start), tokens);
                // Drops the lambda's share before the first pull. From here on the run has only
                // what react_stream kept for itself, so that stream must not depend on this
                // pointer.
                agent.reset();
                while (!token.cancelled()) {
                    auto item = source->next(token);
                    // Tested again after the pull, which may take long: an item that arrives once
                    // the run has been stopped is discarded, not queued.
                    if (!item || token.cancelled()) return;
                    if (tx.send(std::move(*item), token) != rt::Status::ok) return;
                }
            },
            rx, stop->token());
    });
    // rx may be moved only now, because spawn_producer above still takes it.
    auto cell = std::make_shared<ChannelCell<StreamItem>>(std::move(rx), std::move(interrupts));
    // A producer that was refused does not throw here. The reason is stored in the cell and the
    // iterator is returned all the same.
    cell->set_failure(std::move(refused));
    return py_new(agent_event_stream_spec(), AgentEventStreamValue{std::move(cell), StopOnDrop(std::move(*stop))});
}

// --------------------------------------------------------------------------------- ReactAgent

PyObject* react_agent_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "tools", "system_prompt", "max_iterations"}, 2, "ReactAgent");
        // The list check, the prompt and the count come before the model and the tools are
        // extracted, so with several bad arguments the error shown follows this order and not that
        // of the signature.
        PyObject* tools = list_only_arg(a, 1);
        ag::ReactAgentConfig config;
        config.system_prompt = opt_string_arg(a, 2);
        config.max_iterations = u32_arg(a, 3, 10);
        // Fixed for agents made from Python, as the constructor has no argument for it.
        config.max_parallel_tools = 16;
        core::ChatModelPtr model = extract_chat_model(a[0]);
        std::vector<core::ToolPtr> handles = extract_tool_list(tools);
        auto agent = ag::ReactAgent::create(std::move(model), std::move(handles), std::move(config));
        if (!agent) runtime_error(agent.error().to_string());
        // tp can be a Python subclass, so the object is created as tp and not as the base class.
        return create_class_object(ReactAgentValue{std::move(*agent)}, tp);
    });
}

// Parses the single argument that invoke, stream and stream_tokens share; fname tells Args which
// method was called.
std::string user_arg(PyObject* args, PyObject* kw, const char* fname) {
    Args a(args, kw, {"user"}, 1, fname);
    return convert_arg(a, 0, to_string);
}

PyObject* react_agent_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        std::string user = user_arg(args, kw, "invoke");
        Borrow<ReactAgentValue> me(self, react_agent_spec());
        // A share of its own keeps the agent alive for the whole run, apart from the Python
        // object. The lambda below runs without the interpreter, so it must not touch Python
        // objects; the state is turned into a dict only after it returns.
        auto agent = me->agent;
        auto state = allow_threads([&] { return agent->invoke(std::move(user), interrupt_token()); });
        if (!state) runtime_error(state.error().to_string());
        return agent_result_to_py(*state);
    });
}

// The flag picks the method name, the buffer size and whether react_stream is asked for tokens.
// The call returns once the producer has been started, so an error of the run itself is raised
// while iterating and not here.
PyObject* react_agent_stream_impl(PyObject* self, PyObject* args, PyObject* kw, bool tokens) {
    return guard([&]() -> PyObject* {
        std::string user = user_arg(args, kw, tokens ? "stream_tokens" : "stream");
        Borrow<ReactAgentValue> me(self, react_agent_spec());
        return start_agent_stream(me->agent, std::move(user), tokens);
    });
}

PyObject* react_agent_stream(PyObject* self, PyObject* args, PyObject* kw) {
    return react_agent_stream_impl(self, args, kw, false);
}
PyObject* react_agent_stream_tokens(PyObject* self, PyObject* args, PyObject* kw) {
    return react_agent_stream_impl(self, args, kw, true);
}

// CPython cuts the part up to "--" and the blank line off each docstring and shows it as the
// signature, so that layout has to stay exact. The row of nulls ends the table.
PyMethodDef kReactAgentMethods[] = {
    {"invoke", fn(&react_agent_invoke), kKw, "invoke($self, user)\n--\n\n"},
    {"stream", fn(&react_agent_stream), kKw,
     "stream($self, user)\n--\n\n"
     "Stream per-turn events as an iterator of dicts. Each dict has a `type` field\n"
     "(`iteration_start`, `llm_message`, `tool_call_start`, `tool_call_result`, `final`,\n"
     "`max_iterations_reached`) plus event-specific payload fields. Iteration terminates\n"
     "after `final` or `max_iterations_reached`."},
    {"stream_tokens", fn(&react_agent_stream_tokens), kKw,
     "stream_tokens($self, user)\n--\n\n"
     "Token-streaming variant of `stream()`: the same event shape plus a `token_delta`\n"
     "event carrying a piece of text, emitted during each model turn as the model\n"
     "generates it, for chat interfaces that show the reply progressively.\n"
     "Buffer is 256 (vs 64 for `stream()`) because token deltas can arrive\n"
     "faster than Python can drain."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------- SupervisorAgent

struct SupervisorValue {
    // The supervisor keeps the model and the workers' agents, and these can lead back to Python
    // objects.
    static constexpr bool holds_python = true;
    std::shared_ptr<const ag::SupervisorAgent> supervisor;
};

PyObject* supervisor_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "workers", "system_prompt", "max_hops"}, 2, "SupervisorAgent");
        // Only a dict or a subclass of it passes; a list of pairs is refused.
        PyObject* workers = convert_arg(a, 1, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
            return o;
        });
        ag::SupervisorConfig config;
        config.system_prompt = opt_string_arg(a, 2);
        config.max_hops = u32_arg(a, 3, 6);
        core::ChatModelPtr model = extract_chat_model(a[0]);
        ag::WorkerMap map;
        for_each_entry(workers, [&](PyObject* key, PyObject* value) {
            std::string name = to_string(key);
            // Tested ahead of the borrow so that a wrong value is reported in these words.
            if (!is_instance(value, react_agent_spec())) value_error("worker must be a ReactAgent");
            Borrow<ReactAgentValue> worker(value, react_agent_spec());
            // Copies the shared pointer, not the agent: the worker lives on in the supervisor
            // after the dict and its ReactAgent objects are gone, and one agent can serve under
            // several names.
            map.insert(std::move(name), worker->agent);
        });
        auto sup = ag::SupervisorAgent::create(std::move(model), std::move(map), std::move(config));
        if (!sup) runtime_error(sup.error().to_string());
        return create_class_object(SupervisorValue{std::move(*sup)}, tp);
    });
}

PyObject* supervisor_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        std::string user = user_arg(args, kw, "invoke");
        Borrow<SupervisorValue> me(self, supervisor_agent_spec());
        // Held for the run as in react_agent_invoke, with the same rule for the lambda.
        auto sup = me->supervisor;
        auto state = allow_threads([&] { return sup->invoke(std::move(user), interrupt_token()); });
        if (!state) runtime_error(state.error().to_string());
        return agent_result_to_py(*state);
    });
}

PyObject* supervisor_worker_names(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SupervisorValue> me(self, supervisor_agent_spec());
        auto names = me->supervisor->worker_names();
        // A fresh list on each call, so changing it from Python leaves the supervisor as it was.
        Ref list = Ref::check(PyList_New(Py_ssize_t(names.size())));
        for (std::size_t i = 0; i < names.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), from_string(names[i]));
        return list.release();
    });
}

PyMethodDef kSupervisorMethods[] = {
    {"invoke", fn(&supervisor_invoke), kKw, "invoke($self, user)\n--\n\n"},
    {"worker_names", fn(&supervisor_worker_names), METH_NOARGS, "worker_names($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// ------------------------------------------------------------------------------- SubagentTool

struct SubagentValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<ag::SubagentTool> tool;
};

PyObject* subagent_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "description", "agent"}, 3, "SubagentTool");
        std::string name = convert_arg(a, 0, to_string);
        std::string description = convert_arg(a, 1, to_string);
        // The borrow ends with the lambda; what stays is a share of the agent, which the tool then
        // keeps alive.
        std::shared_ptr<const ag::ReactAgent> agent = convert_arg(a, 2, [](PyObject* o) {
            Borrow<ReactAgentValue> b(o, react_agent_spec());
            return b->agent;
        });
        return create_class_object(
            SubagentValue{std::make_shared<ag::SubagentTool>(std::move(name), std::move(description), std::move(agent))},
            tp);
    });
}

// The name as a double-quoted literal: \" \\ \t \r \n \0 escaped, other control and unprintable
// characters as \u{hex}.
std::string quoted_name(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the character: C3, the start of "é" (C3 A9), lies
        // below 0xE0 and means two bytes. The text is taken to be UTF-8; the bytes that follow are
        // not checked.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Keeps a character that is cut short at the end from reading past the text.
        len = std::min(len, s.size() - i);
        // The lead byte gives its low bits and each further byte adds six: C3 A9 starts as 0x03,
        // then 0x03 << 6 | 0x29 makes 0xE9.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                    (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF)
                    out += fmt::format("\\u{{{:x}}}", std::uint32_t(cp));
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

PyObject* subagent_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SubagentValue> me(self, subagent_tool_spec());
        // A tool named a"b shows as SubagentTool(name="a\"b").
        return from_string("SubagentTool(name=" + quoted_name(me->tool->name()) + ")");
    });
}

PyObject* subagent_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<SubagentValue> me(self, subagent_tool_spec());
        return from_string(me->tool->name());
    });
}

// The null after the getter is the missing setter, which makes the attribute read-only.
PyGetSetDef kSubagentGetSet[] = {{"name", &subagent_name, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// ----------------------------------------------------------------------------------- classes

ClassSpec& react_agent_spec() {
    // The local static builds the class on first use and only once, so it does not matter which
    // spec is asked for first, and each later call gives the same object. The other specs here
    // work alike.
    static ClassSpec spec = make_class<ReactAgentValue>("ReactAgent", "corvane.agents", kReactAgentMethods, nullptr,
                                                        {CV_AG_SLOT(Py_tp_new, &react_agent_new)});
    return spec;
}

// Wraps an agent that already exists, bypassing react_agent_new with its argument checks and
// defaults.
PyObject* new_react_agent(std::shared_ptr<const agents::ReactAgent> agent) {
    return py_new(react_agent_spec(), ReactAgentValue{std::move(agent)});
}

ClassSpec& agent_event_stream_spec() {
    // No Py_tp_new slot is given: streams with a channel behind them come from start_agent_stream.
    static ClassSpec spec = make_class<AgentEventStreamValue>(
        "AgentEventStream", "corvane.agents", nullptr, nullptr,
        {CV_AG_SLOT(Py_tp_iter, &event_stream_iter), CV_AG_SLOT(Py_tp_iternext, &event_stream_next)});
    return spec;
}

ClassSpec& supervisor_agent_spec() {
    static ClassSpec spec = make_class<SupervisorValue>("SupervisorAgent", "corvane.agents", kSupervisorMethods, nullptr,
                                                        {CV_AG_SLOT(Py_tp_new, &supervisor_new)});
    return spec;
}

ClassSpec& subagent_tool_spec() {
    // Filed under corvane.tools, unlike the other classes here.
    static ClassSpec spec = make_class<SubagentValue>("SubagentTool", "corvane.tools", nullptr, kSubagentGetSet,
                                                      {CV_AG_SLOT(Py_tp_new, &subagent_new),
                                                       CV_AG_SLOT(Py_tp_repr, &subagent_repr)});
    return spec;
}

// The result shares the tool with the Python object and stays valid after that object is gone.
core::ToolPtr subagent_tool_of(PyObject* o) {
    Borrow<SubagentValue> b(o, subagent_tool_spec());
    return b->tool;
}

namespace {
// A class added to this file needs a line here besides its spec function.
CORVANE_REGISTER_CLASS(react_agent_spec());
CORVANE_REGISTER_CLASS(agent_event_stream_spec());
CORVANE_REGISTER_CLASS(supervisor_agent_spec());
CORVANE_REGISTER_CLASS(subagent_tool_spec());
}  // namespace

}  // namespace corvane::py
