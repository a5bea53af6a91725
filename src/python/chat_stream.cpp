// ChatStream: the iterator over a chat model's stream. One task on the runtime's blocking pool
// pulls the model's stream and hands its items on in batches: everything the stream has ready
// (up to 64 items) goes through a bounded channel as one batch, so the reader is woken once per
// batch. `__next__` takes a batch with the interpreter lock released only when the one it holds is
// used up, and turns one item at a time into a dict, in order.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python/channel_iter.hpp"
#include "python/chat_model.hpp"
#include "python/runtime.hpp"
#include "python/stream_event_dict.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

namespace corvane::py {
namespace {

using Item = core::Result<core::ChatStreamEvent>;
using Batch = std::vector<Item>;
// Items in one batch at most, and batches queued for the reader: the pump runs at most about
// kBatchItems * (kQueuedBatches + 1) items ahead of the reader before it waits.
constexpr std::size_t kBatchItems = 64;
constexpr std::size_t kQueuedBatches = 1;

struct ReceiverCell {
    std::mutex mu;
    std::optional<rt::Receiver<Batch>> rx;  // emptied for good once the channel is found closed
    std::optional<std::string> failure;      // why the pump never ran or was cut short: a read raises it, once
    ForkStamp stamp;
    ReceiverCell() = default;
    ReceiverCell(const ReceiverCell&) = delete;
    ReceiverCell& operator=(const ReceiverCell&) = delete;
    ~ReceiverCell() {
        if (stamp.stale() && rx) (void)new rt::Receiver<Batch>(std::move(*rx));  // the parent's lock
    }
};

// Stops the feed when the iterator goes: the pump is cancelled at once, also while it waits on
// the model, so an abandoned stream does not hold its connection until the server is done.
struct FeedStop {
    std::unique_ptr<rt::CancelSource> source;
    FeedStop() = default;
    explicit FeedStop(rt::CancelSource s) : source(std::make_unique<rt::CancelSource>(std::move(s))) {}
    FeedStop(FeedStop&&) noexcept = default;
    FeedStop& operator=(FeedStop&&) noexcept = default;
    ~FeedStop() {
        if (source && stamp.stale()) (void)source.release();
        if (source) source->cancel();
    }
    ForkStamp stamp;
};

struct ChatStreamValue {
    static constexpr bool holds_python = true;  // its feed runs the model
    std::shared_ptr<ReceiverCell> cell;
    FeedStop stop;
    std::deque<Item> taken;  // the rest of the last batch received (read under the exclusive borrow)
    StreamInterrupts interrupts;  // of the model's request hooks, which run in the pump
};

void pump(core::ChatModel& model, std::vector<core::Message> messages, const core::ChatOptions& options,
          rt::Sender<Batch>& tx, const rt::CancelToken& token) {
    auto stream = model.stream(std::move(messages), options, token);
    if (!stream) {
        Batch failed;
        failed.push_back(core::fail(std::move(stream.error())));
        tx.send(std::move(failed), token);
        return;
    }
    Batch batch;
    while (true) {
        auto item = (*stream)->next(token);
        if (!item || token.cancelled()) break;
        batch.push_back(std::move(*item));
        // Sent once the stream would make the reader wait, or the batch is full.
        if (batch.size() >= kBatchItems || !(*stream)->ready()) {
            if (tx.send(std::move(batch), token) != rt::Status::ok) return;
            batch = Batch();
        }
    }
    if (!batch.empty() && !token.cancelled()) tx.send(std::move(batch), token);
}

PyObject* chat_stream_iter(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatStreamValue> me(self, chat_stream_spec());
        Py_INCREF(self);
        return self;
    });
}

PyObject* chat_stream_next(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatStreamValue> me(self, chat_stream_spec(), true);
        std::deque<Item>& taken = me->taken;
        if (taken.empty()) {
            std::shared_ptr<ReceiverCell> cell = me->cell;
            if (cell->stamp.stale()) runtime_error(kStreamFromParent);
            if (auto why = std::exchange(cell->failure, std::nullopt)) runtime_error(*why);
            std::optional<Batch> batch;
            allow_threads([&] {
                std::lock_guard lk(cell->mu);
                if (!cell->rx) return;
                auto got = cell->rx->recv();
                if (got) {
                    batch.emplace(std::move(*got));
                } else {
                    // Cut short by a refused thread: this read raises that, never a normal end.
                    if (got.error() == rt::Status::no_thread) cell->failure = refused_read_text(*cell->rx);
                    cell->rx.reset();
                }
            });
            if (batch) {
                for (Item& i : *batch) taken.push_back(std::move(i));
            }
            me->interrupts.raise();
        }
        std::optional<Item> item;
        if (!taken.empty()) {
            item.emplace(std::move(taken.front()));
            taken.pop_front();
        }
        if (!item) {
            if (auto why = std::exchange(me->cell->failure, std::nullopt)) runtime_error(*why);
            raise(PyExc_StopIteration, "chat stream exhausted");
        }
        if (!*item) runtime_error(item->error().to_string());
        return event_to_dict(**item);
    });
}

}  // namespace

PyObject* start_chat_stream(core::ChatModelPtr model, std::vector<core::Message> messages,
                            core::ChatOptions options) {
    auto runtime = rt::current_or_shared();
    if (!runtime) throw Fault(runtime.error().message);
    auto [tx, rx] = rt::Channel<Batch>::bounded(kQueuedBatches);
    std::optional<rt::CancelSource> stop;
    std::optional<std::string> refused;
    StreamInterrupts interrupts = start_stream_producer([&](InterruptSlot& slot) {
        stop.emplace(slot.token());
        refused = spawn_producer(
            [model = std::move(model), messages = std::move(messages), options = std::move(options),
             tx = std::move(tx)](const rt::CancelToken& token) mutable {
                pump(*model, std::move(messages), options, tx, token);
            },
            rx, stop->token());
    });
    auto cell = std::make_shared<ReceiverCell>();
    cell->rx.emplace(std::move(rx));
    cell->failure = std::move(refused);
    return py_new(chat_stream_spec(),
                  ChatStreamValue{std::move(cell), FeedStop(std::move(*stop)), {}, std::move(interrupts)});
}

ClassSpec& chat_stream_spec() {
    static ClassSpec spec = make_class<ChatStreamValue>(
        "ChatStream", "corvane.providers", nullptr, nullptr,
        {{Py_tp_iter, reinterpret_cast<void*>(&chat_stream_iter)},
         {Py_tp_iternext, reinterpret_cast<void*>(&chat_stream_next)}});
    return spec;
}

CORVANE_REGISTER_CLASS(chat_stream_spec());

}  // namespace corvane::py
