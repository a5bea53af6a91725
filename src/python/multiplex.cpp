// corvane.agents.multiplex_chat_streams: several labelled chat models streaming the same request
// at once, their events merged into one iterator in arrival order. A fan-in task reads the core
// multiplexer and feeds a bounded delivery channel, which the Python iterator reads.
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "core/stream_multiplex.hpp"
#include "python/channel_iter.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/messages.hpp"
#include "python/stream_event_dict.hpp"
#include "rt/task.hpp"

namespace corvane::py {

// Declared before the unnamed namespace so the iterator functions there can use it; the definition
// near the end needs their addresses in turn.
ClassSpec& multiplex_stream_spec();

namespace {

using Item = core::Result<core::MultiplexEvent>;

// State behind the Python iterator. Members are destroyed in reverse order, so `stop` signals the
// task before this object lets go of the cell.
struct MultiplexStreamValue {
    static constexpr bool holds_python = true;  // its fan-in holds the models
    std::shared_ptr<ChannelCell<Item>> cell;
    StopOnDrop stop;  // ends the fan-in task, and with it the model streams, when the iterator goes
};

// Moves events one by one until the merged stream ends, the token is cancelled or a send does not
// succeed. A full channel holds it back, so a slow Python reader limits how far it runs ahead.
// `merged` is taken by value and is destroyed on return.
void fan_in(core::MultiplexStream merged, const rt::Sender<Item>& tx, const rt::CancelToken& token) {
    while (auto item = merged.next(token)) {
        // Checked again after the wait, so an item that arrives together with a cancellation is
        // dropped instead of delivered.
        if (token.cancelled()) return;
        if (tx.send(std::move(*item), token) != rt::Status::ok) return;
    }
}

// The label of an error comes from its text "... [label] rest": the text between the first "[" and
// the first "]" when that is not empty, else "?" with the whole text.
PyObject* error_to_dict(const core::Error& error) {
    const std::string text = error.to_string();
    const std::size_t open = text.find('[');
    const std::size_t close = text.find(']');
    Ref d = Ref::check(PyDict_New());
    dict_set(d.get(), "type", from_string("error"));
    // For "x [fast]  boom", open is 2 and close is 7: the label is the 4 characters from 3,
    // "fast", and the error is "boom". Empty brackets, or a "]" ahead of the first "[", fail this
    // test.
    if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        std::string_view rest = std::string_view(text).substr(close + 1);
        // If only blanks follow the bracket, or nothing does, the search gives npos; min() turns
        // that into the full length and the error text becomes empty.
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t\n\r\f\v"), rest.size()));
        dict_set(d.get(), "model_label", from_string(std::string_view(text).substr(open + 1, close - open - 1)));
        dict_set(d.get(), "error", from_string(rest));
    } else {
        dict_set(d.get(), "model_label", from_string("?"));
        dict_set(d.get(), "error", from_string(text));
    }
    return d.release();
}

// A failed item becomes an ordinary dict instead of an exception, so one model's failure does not
// end the iteration for the others.
PyObject* item_to_dict(const Item& item) {
    if (!item) return error_to_dict(item.error());
    return chat_event_to_dict(item->event,
                              EventDictForm{.label = &item->model_label, .usage = false, .absent_as_none = true});
}

PyObject* multiplex_chat_streams(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"models", "messages", "temperature", "max_tokens"}, 2, "multiplex_chat_streams");
        PyObject* models_list = list_arg(a, 0);
        PyObject* messages_list = list_arg(a, 1);
        core::ChatOptions options;
        // Options that were not given keep the defaults of ChatOptions. The Python float is
        // narrowed to single precision here.
        if (a.opt(2)) options.temperature = static_cast<float>(convert_arg(a, 2, to_double));
        if (a.opt(3)) options.max_tokens = convert_arg(a, 3, to_u32);

        // Refused before the runtime is touched; it also means that `count` below is at least 1.
        if (PyList_Size(models_list) == 0) value_error("multiplex_chat_streams: need at least one (label, model) pair");
        core::LabelledModels models;
        for_each_item(models_list, [&](std::size_t n) { models.reserve(n); }, [&](PyObject* entry) {
            if (!PyTuple_Check(entry)) value_error("each model entry must be a (label, model) tuple");
            if (PyTuple_Size(entry) != 2) value_error("each tuple must be exactly (label, model)");
            // Tuple items are borrowed references, valid while the entry holds them, so nothing is
            // released here. The length check above must come first, as index 1 would otherwise be
            // out of range.
            std::string label = to_string(PyTuple_GetItem(entry, 0));
            models.emplace_back(std::move(label), extract_chat_model(PyTuple_GetItem(entry, 1)));
        });
        // All Python input is converted before any stream starts, so a bad message raises without
        // a request having been made.
        std::vector<core::Message> messages = messages_from_py(messages_list);

        // Taken now because `models` is moved away inside the producer callback, while the size is
        // still needed there.
        const std::size_t count = models.size();
        auto runtime = rt::current_or_shared();
        if (!runtime) throw Fault(runtime.error().message);
        // Room grows with the number of models: three give 48 places here and a buffer argument of
        // 24 for the core multiplexer below.
        auto [tx, rx] = rt::Channel<Item>::bounded(std::max<std::size_t>(16 * count, 8));
        // The models' pumps run their request hooks: they start under the stream's interrupt slot.
        std::optional<rt::CancelSource> stop;
        std::optional<std::string> refused;
        StreamInterrupts interrupts = start_stream_producer([&](InterruptSlot& slot) {
            core::MultiplexStream merged = core::multiplex_chat_streams(
                std::move(models), std::move(messages), std::move(options), std::max<std::size_t>(8 * count, 1));
            // Built on the slot's token, so an interrupt of the slot reaches the task as well. It
            // has to exist before the spawn, which takes its token, and it later moves into
            // StopOnDrop.
            stop.emplace(slot.token());
            // The closure owns the merged stream and the sender, so both go when the task is done
            // with it. It is mutable because fan_in receives `merged` by move.
            refused = spawn_producer(
                [merged = std::move(merged), tx = std::move(tx)](const rt::CancelToken& token) mutable {
                    fan_in(std::move(merged), tx, token);
                },
                rx, stop->token());
        });
        auto cell = std::make_shared<ChannelCell<Item>>(std::move(rx), std::move(interrupts));
        // A refusal to start is recorded in the cell instead of being thrown, so the caller still
        // gets an iterator.
        cell->set_failure(std::move(refused));
        return py_new(multiplex_stream_spec(), MultiplexStreamValue{std::move(cell), StopOnDrop(std::move(*stop))});
    });
}

PyObject* stream_iter(PyObject* self) { return channel_iter_self<MultiplexStreamValue>(self, multiplex_stream_spec()); }

// Takes the next item through the shared channel iterator and turns it into a dict with
// item_to_dict, on the reader's side rather than in the fan-in task.
PyObject* stream_next(PyObject* self) {
    return channel_iter_next<MultiplexStreamValue>(self, multiplex_stream_spec(), "multiplex stream exhausted",
                                                   item_to_dict);
}

PyMethodDef kMultiplexDef{
    "multiplex_chat_streams", fn(&multiplex_chat_streams), kKw,
    "multiplex_chat_streams(models, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Runs the streams of several chat models concurrently and yields tagged event dicts, each\n"
    "with the \"model_label\" of the model it came from. `models` is a list of (label, model)\n"
    "tuples; every model receives the same messages and options. Unlike `RaceChat`, all streams\n"
    "come through, interleaved in arrival order. A model whose stream fails shows as an \"error\"\n"
    "dict with its label; the others go on."};

}  // namespace

ClassSpec& multiplex_stream_spec() {
    static ClassSpec spec = make_class<MultiplexStreamValue>(
        "MultiplexStream", "corvane.agents", nullptr, nullptr,
        {{Py_tp_iter, reinterpret_cast<void*>(&stream_iter)},
         {Py_tp_iternext, reinterpret_cast<void*>(&stream_next)}});
    return spec;
}

namespace {
// Both registrations must agree with the module tree: the class says "corvane.agents" and the
// function "agents", the two forms module_body compares.
CORVANE_REGISTER_CLASS(multiplex_stream_spec());
CORVANE_REGISTER_FUNCTION("agents", kMultiplexDef);
}  // namespace

}  // namespace corvane::py
