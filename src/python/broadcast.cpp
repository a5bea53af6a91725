// corvane.agents.broadcast_chat_stream: one chat model's stream read by any number of subscribers.
// The handle wraps the open stream; the first `subscribe()` starts the pump. Each subscriber has a
// feed task that moves its broadcast items into a bounded delivery channel, which its Python
// iterator reads.
#include <memory>
#include <variant>

#include <fmt/core.h>

#include "core/stream_broadcast.hpp"
#include "python/channel_iter.hpp"
#include "python/chat_model.hpp"
#include "python/messages.hpp"
#include "python/stream_event_dict.hpp"
#include "rt/task.hpp"

namespace corvane::py {

// Opens one chat stream and lets several Python iterators read it through two buffers in series:
// the shared ring of `capacity` events, then a delivery channel per subscriber. A slow reader
// first fills its own channel, which blocks its feed task, and then falls behind in the ring,
// where it loses events and is told how many. When a feed returns, its sending end is destroyed,
// the channel closes and the iterator stops. Dropping the iterator works the other way round: the
// feed's next send fails and the task ends.
ClassSpec& broadcast_handle_spec();
ClassSpec& broadcast_subscriber_spec();

namespace {

// Used twice: as the bound of each delivery channel and as the default ring capacity. Changing it
// changes both, and the default of 64 in the docstring of broadcast_chat_stream must follow.
constexpr std::size_t kDeliveryBuffer = 64;

struct BroadcastHandleValue {
    static constexpr bool holds_python = true;  // its feed holds the model
    core::BroadcastHandle handle;
};

// The cell owns the receiving end of the delivery channel. A running `__next__` holds its own
// reference to the cell, so the channel outlives a wait in progress.
struct BroadcastSubscriberValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<ChannelCell<core::BroadcastItem>> cell;
};

// Moves one receiver's items into its delivery channel until the broadcast ends for it or the
// Python subscriber is gone (its send fails).
void feed(core::BroadcastSubscriber receiver, const rt::Sender<core::BroadcastItem>& tx) {
    const rt::CancelToken never;  // only the subscriber going away ends a feed early
    // The result has two layers: an empty optional means the broadcast is over for this receiver,
    // while a filled one holds either an item or the error of the wait.
    while (auto item = receiver.next(never)) {
        if (!*item) {  // the wait itself failed: say so and stop
            tx.send(core::BroadcastErrorText{item->error().to_string()}, never);
            return;
        }
        // This send waits while the channel is full, and the receiver does not advance meanwhile.
        // With 64 items undelivered, the 65th is held here, and later events pile up in the ring
        // until they are overwritten and counted as missed.
        if (tx.send(std::move(**item), never) != rt::Status::ok) return;
    }
}

// Runs with the interpreter lock held, as the convert step of channel_iter_next. Model events go
// through the shared event converter; the two broadcast-only kinds are built here, so 5 missed
// events give type "lagged" and skipped 5.
PyObject* item_to_dict(const core::BroadcastItem& item) {
    if (const auto* event = std::get_if<core::ChatStreamEvent>(&item)) {
        return chat_event_to_dict(*event, EventDictForm{.label = nullptr, .usage = false, .absent_as_none = true});
    }
    Ref d = Ref::check(PyDict_New());
    if (const auto* error = std::get_if<core::BroadcastErrorText>(&item)) {
        dict_set(d.get(), "type", from_string("error"));
        dict_set(d.get(), "error", from_string(error->text));
    } else {
        dict_set(d.get(), "type", from_string("lagged"));
        // std::get relies on BroadcastLagged being the one alternative left. A further kind added
        // to the variant would land here and throw std::bad_variant_access, so it needs its own
        // branch above.
        dict_set(d.get(), "skipped", PyLong_FromUnsignedLongLong(std::get<core::BroadcastLagged>(item).missed));
    }
    return d.release();
}

PyObject* broadcast_chat_stream(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "messages", "capacity", "temperature", "max_tokens"}, 2, "broadcast_chat_stream");
        PyObject* messages_list = list_arg(a, 1);
        const std::uint64_t capacity = a[2] ? convert_arg(a, 2, to_u64) : kDeliveryBuffer;
        core::ChatOptions options;
        // An omitted temperature or max_tokens leaves the field of options at its default, so the
        // model call sees it as not given.
        if (a.opt(3)) options.temperature = static_cast<float>(convert_arg(a, 3, to_double));
        if (a.opt(4)) options.max_tokens = convert_arg(a, 4, to_u32);
        // The ring's limit is checked before anything is sent.
        if (auto probe = core::broadcast_stream(nullptr, capacity); !probe) value_error(probe.error().to_string());
        core::ChatModelPtr model = extract_chat_model(a[0]);
        std::vector<core::Message> messages = messages_from_py(messages_list);

        // Opening the stream may wait on the model, so the lock is released; the messages were
        // converted before this because that step reads Python objects. A failure to open is
        // raised here and not through a subscriber, since no subscriber exists yet.
        auto stream = allow_threads([&] { return model->stream(std::move(messages), options, {}); });
        if (!stream) runtime_error(stream.error().to_string());
        // Uses the same capacity as the probe above, so a bad capacity has already been refused
        // before the stream was opened. Nothing is read from the stream yet.
        auto handle = core::broadcast_stream(std::move(*stream), capacity);
        if (!handle) value_error(handle.error().to_string());
        return py_new(broadcast_handle_spec(), BroadcastHandleValue{std::move(*handle)});
    });
}

PyObject* handle_subscribe(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<BroadcastHandleValue> me(self, broadcast_handle_spec());
        auto runtime = rt::current_or_shared();
        if (!runtime) throw Fault(runtime.error().message);
        // Must stay in scope to the end of the call: the pump that the first subscribe starts and
        // the feed task are given no runtime of their own and run on the one entered here.
        rt::EnterRuntime in(**runtime);
        // The subscription is taken before the feed task is spawned, so events sent before that
        // task gets to run are still delivered to this subscriber.
        core::BroadcastSubscriber receiver = core::broadcast_subscribe(me->handle);
        auto [tx, rx] = rt::Channel<core::BroadcastItem>::bounded(kDeliveryBuffer);
        // The task owns both the receiver and the sending end, so its end closes the channel.
        // spawn_producer also marks rx with the place the producer runs, which is why rx is moved
        // into the cell only afterwards.
        auto refused = spawn_producer([receiver = std::move(receiver), tx = std::move(tx)]() mutable {
            feed(std::move(receiver), tx);
        }, rx);
        auto cell = std::make_shared<ChannelCell<core::BroadcastItem>>(std::move(rx));
        // If no thread could be had for the feed, the channel is already closed. Storing the
        // reason makes the first `__next__` raise RuntimeError instead of looking like an empty
        // stream.
        cell->set_failure(std::move(refused));
        return py_new(broadcast_subscriber_spec(), BroadcastSubscriberValue{std::move(cell)});
    });
}

PyObject* handle_receiver_count(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<BroadcastHandleValue> me(self, broadcast_handle_spec());
        return PyLong_FromSize_t(core::broadcast_receiver_count(me->handle));
    });
}

PyObject* handle_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<BroadcastHandleValue> me(self, broadcast_handle_spec());
        return from_string(fmt::format("BroadcastHandle(receivers={})", core::broadcast_receiver_count(me->handle)));
    });
}

// Returns the subscriber itself, so two loops over one subscriber split its items between them. A
// reader that needs every event needs its own `subscribe()`.
PyObject* subscriber_iter(PyObject* self) {
    return channel_iter_self<BroadcastSubscriberValue>(self, broadcast_subscriber_spec());
}

PyObject* subscriber_next(PyObject* self) {
    return channel_iter_next<BroadcastSubscriberValue>(self, broadcast_subscriber_spec(),
                                                       "broadcast subscriber exhausted", item_to_dict);
}

PyMethodDef kHandleMethods[] = {
    {"subscribe", fn(&handle_subscribe), METH_NOARGS,
     "subscribe($self)\n--\n\n"
     "A fresh subscriber iterator of the events sent from now on; the first call starts the pump."},
    {"receiver_count", fn(&handle_receiver_count), METH_NOARGS,
     "receiver_count($self)\n--\n\n"
     "The number of live subscribers; 0 before the first subscribe and once the stream has ended."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kBroadcastDef{
    "broadcast_chat_stream", fn(&broadcast_chat_stream), kKw,
    "broadcast_chat_stream(model, messages, capacity=64, temperature=None, max_tokens=None)\n--\n\n"
    "Fans one model's token stream out to many concurrent subscribers. Opens the stream and\n"
    "returns a `BroadcastHandle`; each `subscribe()` gives an iterator of the events sent after it\n"
    "subscribed. The pump starts on the first `subscribe()`, so every subscriber should subscribe\n"
    "before the stream is consumed. A subscriber more than `capacity` (rounded up to a power of\n"
    "two) events behind loses the oldest and gets a \"lagged\" dict."};

}  // namespace

// The static is built on the first call and the same object is returned from then on; Borrow,
// py_new and the registration below all have to refer to this one spec.
ClassSpec& broadcast_handle_spec() {
    static ClassSpec spec = make_class<BroadcastHandleValue>(
        "BroadcastHandle", "corvane.agents", kHandleMethods, nullptr,
        {{Py_tp_repr, reinterpret_cast<void*>(&handle_repr)}});
    return spec;
}

ClassSpec& broadcast_subscriber_spec() {
    static ClassSpec spec = make_class<BroadcastSubscriberValue>(
        "BroadcastSubscriber", "corvane.agents", nullptr, nullptr,
        {{Py_tp_iter, reinterpret_cast<void*>(&subscriber_iter)},
         {Py_tp_iternext, reinterpret_cast<void*>(&subscriber_next)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(broadcast_handle_spec());
CORVANE_REGISTER_CLASS(broadcast_subscriber_spec());
CORVANE_REGISTER_FUNCTION("agents", kBroadcastDef);
}  // namespace

}  // namespace corvane::py
