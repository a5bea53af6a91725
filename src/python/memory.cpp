// corvane.memory: BufferMemory, TokenBufferMemory, SummaryBufferMemory, VectorStoreMemory and
// summarize_conversation.
//
// Each buffer memory object holds a shared record: a mutex, a poisoned flag, the core memory and a
// change counter. Every method waits for the mutex with the interpreter lock released (a
// TokenBufferMemory counter takes the interpreter lock while the mutex is held, so waiting for the
// mutex with the interpreter lock held could deadlock). The compactions run the model call on a
// copy taken under the mutex and write back under it: unchanged memory takes the result; a memory
// changed meanwhile only by messages appended at the end takes the result followed by those
// messages; any other change refuses the write-back ("memory changed during compaction").
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/memories.hpp"
#include "memory/summarizer.hpp"
#include "memory/vector_memory.hpp"
#include "python/chat_model.hpp"
#include "python/embeddings.hpp"
#include "python/frame.hpp"
#include "python/messages.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

// Adapts core errors to Python for calls that report failure as a value, and guards the memories'
// mutexes with a wrapper that knows about the interpreter lock. A method usually converts its
// arguments first, takes the record through record_of, locks it with Held for the shortest stretch
// that will do, and builds its Python result after unlocking. Conversions stay outside Held
// because an exception that leaves it poisons the memory for good. Each change made under the
// mutex must be reported through appended or rewritten, since write_back relies on those counters
// to decide whether a compaction may still be installed. VectorStoreMemory stands apart: it has no
// record, and its methods work on a copy that shares state.
[[noreturn]] void raise_error(const core::Error& e) { runtime_error(e.to_string()); }

// Unwraps a result or raises its error. It is called on what allow_threads returns, not inside the
// closure, so the exception is raised with the interpreter lock held.
template <class T>
T value_or_raise(core::Result<T> r) {
    if (!r) raise_error(r.error());
    return std::move(*r);
}

// Wraps the object in a list of one so that the list converter can be reused with its checks and
// error texts.
core::Message one_message(PyObject* o) {
    Ref list = Ref::check(PyList_New(1));
    // PyList_SetItem takes over a reference, while `o` is only borrowed here; without the extra
    // count the list's release would drop a reference that belongs to the caller.
    Py_INCREF(o);
    if (PyList_SetItem(list.get(), 0, o) < 0) throw PyErrSet{};
    auto messages = messages_from_py(list.get());
    if (messages.empty()) value_error("empty message");
    return std::move(messages.front());
}

std::string bytes_arg(const Args& a, int i) {
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyBytes_Check(o)) raise_mismatch(o, "PyBytes");
        char* data = nullptr;
        Py_ssize_t n = 0;
        // Asking for the length as well allows zero bytes within the data, which a snapshot may
        // contain; the string is then built from pointer and length.
        if (PyBytes_AsStringAndSize(o, &data, &n) < 0) throw PyErrSet{};
        return std::string(data, std::size_t(n));
    });
}

// The fallback is for a missing argument only; a given value has to pass to_u64.
uint64_t u64_arg(const Args& a, int i, uint64_t fallback) {
    if (!a[i]) return fallback;
    return convert_arg(a, i, to_u64);
}

PyObject* bytes_of(const std::string& s) {
    PyObject* b = PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    if (!b) throw PyErrSet{};
    return b;
}

// ------------------------------------------------------------------------- the guarded record

// The memories whose counters run on this thread, innermost last: a counter that reaches one of
// them, itself or through another memory's counter, would wait for a mutex this thread holds.
thread_local std::vector<const void*> t_counting;

// The list is per thread, so a counter running on another thread does not show up here; that case
// is an ordinary wait for the mutex.
bool counting_here(const void* record) {
    return std::find(t_counting.begin(), t_counting.end(), record) != t_counting.end();
}

// The state shared by a Python object and the calls running on it. The fields after the mutex are
// read and written with the mutex held, apart from the setup before a new record is shared.
template <class M>
struct Record {
    std::mutex mutex;
    // Nothing sets this back to false, so after one fault each later Held on the record throws
    // "memory poisoned".
    bool poisoned = false;
    M memory;
    uint64_t changes = 0;         // every change
    uint64_t last_rewrite = 0;    // `changes` after the last change that was not a plain append

    template <class... A>
    explicit Record(A&&... a) : memory(std::forward<A>(a)...) {}

    // Records one append. From changes 4 and last_rewrite 2, a plain append gives 5 and 2, while
    // one that evicted or pinned gives 5 and 5. The second kind shifts or alters older content, so
    // a copy taken earlier no longer matches the front of the window.
    void appended(bool evicted_or_pinned) {
        ++changes;
        if (evicted_or_pinned) last_rewrite = changes;
    }
    // Marks a change after which copies taken earlier cannot be written back, such as clear or
    // restore.
    void rewritten() { last_rewrite = ++changes; }
};

// The record's mutex, taken with the interpreter lock released while waiting; the record poisons
// when the holder leaves by an exception (an internal fault).
template <class M>
class Held {
public:
    explicit Held(Record<M>& r) : r_(r), lock_(r.mutex, std::defer_lock) {
        // Tested before the mutex is touched: this thread already holds it while the counter runs,
        // and locking a std::mutex twice on one thread is undefined.
        if (counting_here(&r)) runtime_error("memory is in use by its own token counter");
        // An uncontended mutex is taken at once without giving up the interpreter lock. Only a
        // real wait releases it, so that a holder whose counter needs the interpreter lock can
        // finish.
        if (!lock_.try_lock()) without_lock([&] { lock_.lock(); });
        if (r_.poisoned) {
            lock_.unlock();
            runtime_error("memory poisoned");
        }
        // The count at entry is the baseline for the destructor, so an exception that was already
        // unwinding when this object was made does not count as a fault of this holder.
        exceptions_ = std::uncaught_exceptions();
    }
    ~Held() {
        // A higher count than at entry means an exception is leaving the guarded stretch and the
        // memory may be half changed. After an explicit unlock the test fails, which lets a
        // deliberate error be raised without poisoning.
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) r_.poisoned = true;
    }
    M* operator->() { return &r_.memory; }
    M& operator*() { return r_.memory; }
    Record<M>& record() { return r_; }
    void unlock() { lock_.unlock(); }

private:
    Record<M>& r_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = 0;
};

template <class M>
using RecordPtr = std::shared_ptr<Record<M>>;

// The Python object owns the record through a shared pointer, so a running method can keep its own
// share.
template <class M>
struct MemoryValue {
    static constexpr bool holds_python = std::is_same_v<M, memory::TokenBufferMemory>;  // its counter
    RecordPtr<M> record;
};

// Writes a compaction's result back (see the file comment); `trailing` re-appends the messages
// appended meanwhile.
template <class M, class Window, class Install>
void write_back(Record<M>& r, Window M::*window, uint64_t changes_at_copy, Install install) {
    Held<M> held(r);
    if (r.changes == changes_at_copy) {
        // Nothing has changed since the copy, so the result replaces the content as it is.
        install(*held);
    } else if (r.last_rewrite <= changes_at_copy) {
        // Every change since the copy was a plain append, so the last n messages are exactly the
        // new ones. With six messages copied at change 6 and changes now 8, n is 2 and the tail is
        // messages 7 and 8; if the result kept messages 5 and 6, the memory ends up with 5, 6, 7,
        // 8.
        const uint64_t n = r.changes - changes_at_copy;
        auto& w = (*held).*window;
        // The tail has to be moved out before install runs, because install overwrites the
        // container it comes from.
        std::vector<core::Message> tail(std::make_move_iterator(w.end() - std::ptrdiff_t(n)),
                                        std::make_move_iterator(w.end()));
        install(*held);
        for (auto& m : tail) held->append(std::move(m));
    } else {
        // Unlocking first tells Held's destructor that this is an ordinary refusal, so the memory
        // remains usable after the error.
        held.unlock();
        runtime_error("memory changed during compaction");
    }
    // Counted as a rewrite, so a second compaction that copied the memory before this point is
    // refused. Held is still in scope, so the counters are changed under the mutex.
    r.rewritten();
}

// ---------------------------------------------------------------------------------- specs

ClassSpec& buffer_spec();
ClassSpec& token_spec();
ClassSpec& summary_spec();
ClassSpec& vector_spec();

using Buffer = memory::BufferMemory;
using Token = memory::TokenBufferMemory;
using Summary = memory::SummaryBufferMemory;

// Lets the shared method templates find the class of their memory type. The last branch takes
// every remaining type, so a further memory type needs a branch of its own before it.
template <class M>
ClassSpec& spec_of() {
    if constexpr (std::is_same_v<M, Buffer>) return buffer_spec();
    else if constexpr (std::is_same_v<M, Token>) return token_spec();
    else return summary_spec();
}

// The Borrow ends when this returns and the caller goes on with its own share of the record, so
// the object is not kept borrowed while a method waits for the mutex or a model.
template <class M>
RecordPtr<M> record_of(PyObject* self) {
    Borrow<MemoryValue<M>> me(self, spec_of<M>());
    return me->record;
}

// ------------------------------------------------------------------- methods of all three

// A SummaryBufferMemory refuses a pin that its snapshot could not give back whole.
template <class M>
void check_pin(const core::Message& m) {
    // For the other two memory types the body is empty and the pin is accepted without this test.
    if constexpr (std::is_same_v<M, Summary>) {
        if (auto why = memory::summary_pin_error(m)) value_error(*why);
    }
}

template <class M>
PyObject* m_append(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"message"}, 1, "append");
        // The record and message are prepared before Held is made, so a malformed message raises
        // its error without poisoning the memory.
        auto r = record_of<M>(self);
        core::Message m = one_message(a[0]);
        // A system message counts as a rewrite even when nothing is evicted, because it changes
        // the pin and not the end of the window; write_back could not find it among the last n
        // messages.
        const bool system = m.role == core::Role::System;
        if (system) check_pin<M>(m);
        Held<M> held(*r);
        if constexpr (std::is_same_v<M, Token>) {
            // The counter runs here: the interpreter lock is released while the mutex is held.
            const bool evicted = without_lock([&] { return held->append(std::move(m)); });
            r->appended(system || evicted);
        } else if constexpr (std::is_same_v<M, Buffer>) {
            // No Python code runs in this append, so the interpreter lock can stay held; the
            // returned flag tells whether the window lost a message.
            const bool evicted = held->append(std::move(m));
            r->appended(system || evicted);
        } else {
            // This memory reports no eviction here; its older messages leave through compact or
            // compact_all, so only a pin makes the append a rewrite.
            held->append(std::move(m));
            r->appended(system);
        }
        Py_RETURN_NONE;
    });
}

template <class M>
PyObject* m_messages(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto r = record_of<M>(self);
        // The messages are copied under the mutex and turned into Python objects after it is
        // released. A failure while building the list therefore does not poison the memory, and
        // other threads wait only for the copy.
        std::vector<core::Message> ms;
        {
            Held<M> held(*r);
            ms = held->messages();
        }
        return message_to_py(ms);
    });
}

template <class M>
PyObject* m_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto r = record_of<M>(self);
        Held<M> held(*r);
        held->clear();
        r->rewritten();
        Py_RETURN_NONE;
    });
}

template <class M>
PyObject* m_set_system(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"message"}, 0, "set_system");
        auto r = record_of<M>(self);
        std::optional<core::Message> m;
        // A missing message leaves the optional empty, and that empty value is what set_system
        // receives.
        if (PyObject* o = a.opt(0)) m = one_message(o);
        if (m) check_pin<M>(*m);
        Held<M> held(*r);
        held->set_system(std::move(m));
        r->rewritten();
        Py_RETURN_NONE;
    });
}

template <class M>
PyObject* m_to_bytes(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto r = record_of<M>(self);
        memory::MemorySnapshot snap;
        {
            // Only the snapshot needs the mutex; serialising it and raising any error from that
            // come afterwards, on data no other thread shares.
            Held<M> held(*r);
            snap = held->snapshot();
        }
        return bytes_of(value_or_raise(snap.to_bytes()));
    });
}

template <class M>
PyObject* m_restore(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"bytes"}, 1, "restore");
        auto r = record_of<M>(self);
        const std::string data = bytes_arg(a, 0);
        // The bytes are parsed before the mutex is taken, so damaged input raises an error and
        // leaves the current content alone.
        auto snap = value_or_raise(memory::MemorySnapshot::from_bytes(data));
        Held<M> held(*r);
        held->restore(std::move(snap));
        r->rewritten();
        Py_RETURN_NONE;
    });
}

template <class M>
std::size_t view_len(PyObject* self) {
    // For __repr__: never raises; a poisoned or busy-by-own-counter memory shows 0.
    Borrow<MemoryValue<M>> me(self, spec_of<M>());
    auto r = me->record;
    if (counting_here(r.get())) return 0;
    std::unique_lock lock(r->mutex, std::defer_lock);
    if (!lock.try_lock()) without_lock([&] { lock.lock(); });
    // Reports 0 where Held would raise, because a repr should still work on a memory that no
    // longer does.
    if (r->poisoned) return 0;
    // The summary memory counts its recent messages alone. The other two add one for a pin, so a
    // window of three with a system message shows messages=4.
    if constexpr (std::is_same_v<M, Summary>) return r->memory.recent.size();
    else return r->memory.window.size() + (r->memory.system ? 1 : 0);
}

// The name is a template argument, so each class gets a plain function pointer that fits the repr
// slot.
template <class M, const char* Name>
PyObject* m_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        return from_string(std::string(Name) + "(messages=" + std::to_string(view_len<M>(self)) + ")");
    });
}

// ----------------------------------------------------------------------------- BufferMemory

PyObject* buffer_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_messages"}, 0, "BufferMemory");
        const uint64_t max = u64_arg(a, 0, 20);
        // The object is created from the type passed by Python, which can be a subclass;
        // from_bytes is a static method without that type and builds a plain BufferMemory.
        return create_class_object(MemoryValue<Buffer>{std::make_shared<Record<Buffer>>(max)}, tp);
    });
}

PyObject* buffer_from_bytes(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_messages", "bytes"}, 2, "from_bytes");
        const uint64_t max = convert_arg(a, 0, to_u64);
        const std::string data = bytes_arg(a, 1);
        auto snap = value_or_raise(memory::MemorySnapshot::from_bytes(data));
        auto r = std::make_shared<Record<Buffer>>(max);
        // The record is still local to this call, so no mutex is needed, and the change counters
        // may stay at zero.
        r->memory.restore(std::move(snap));
        return py_new(buffer_spec(), MemoryValue<Buffer>{std::move(r)});
    });
}

// Compacts a copy and installs the result only if the memory still allows it. The model call can
// take long, and other threads may read and append meanwhile because neither lock is held around
// it.
PyObject* buffer_summarize_and_compact(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "summarize_count"}, 2, "summarize_and_compact");
        auto r = record_of<Buffer>(self);
        const uint64_t count = convert_arg(a, 1, to_u64);
        core::ChatModelPtr model = extract_chat_model(a[0]);
        memory::MemorySnapshot snap;
        uint64_t at_copy = 0;
        {
            Held<Buffer> held(*r);
            snap = held->snapshot();
            // Read under the same Held as the snapshot; if it were read later, an append in
            // between would count as already copied and be lost at the write-back.
            at_copy = r->changes;
        }
        auto result = value_or_raise(allow_threads([&]() -> core::Result<std::optional<memory::MemorySnapshot>> {
            // The scratch memory has the largest possible limit, so the real memory's max_messages
            // plays no part in the copy; it applies when write_back restores the result into the
            // real memory.
            Buffer scratch(std::numeric_limits<uint64_t>::max());
            scratch.restore(std::move(snap));
            auto did = memory::summarize_and_compact(scratch, *model, count);
            if (!did) return core::fail(std::move(did.error()));
            // An empty optional means that nothing was compacted. It is kept apart from an error,
            // and the caller then skips the write-back, so the change counters stay as they were.
            if (!*did) return std::optional<memory::MemorySnapshot>{};
            return std::optional<memory::MemorySnapshot>{scratch.snapshot()};
        }));
        if (result) write_back(*r, &Buffer::window, at_copy, [&](Buffer& m) { m.restore(std::move(*result)); });
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------------------ TokenBufferMemory

// Counts one message with the Python counter: called with {"role", "content"}; a raising counter
// counts characters / 4, a result that is no int (or is negative or too large) counts 0.
uint64_t count_with(PyObject* counter, const void* owner, const core::Message& m) {
    const std::string text = core::message_text(m);
    // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is
    // two bytes but one character. The division rounds down, so 10 characters give 2 and 3
    // characters give 0.
    auto estimate = [&] {
        uint64_t chars = 0;
        for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
        return chars / 4;
    };
    // After an interrupt the Python counter is not called any more, and the estimate lets the
    // append finish.
    if (run_interrupted()) return estimate();
    try {
        WithGil gil;
        // Lists the owner as being counted for as long as the Python call lasts. The destructor
        // removes it on every way out, including the early returns and throws, so the list stays
        // in step with the nesting of counters.
        struct Counting {
            explicit Counting(const void* o) { t_counting.push_back(o); }
            ~Counting() { t_counting.pop_back(); }
        } counting(owner);
        Ref dict = Ref::check(PyDict_New());
        Ref role = Ref::check(PyUnicode_FromStringAndSize(core::role_text(m.role).data(),
                                                          Py_ssize_t(core::role_text(m.role).size())));
        // "replace" puts a substitute character in place of malformed UTF-8, so such a message can
        // still be counted.
        Ref content = Ref::check(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
        if (PyDict_SetItemString(dict.get(), "role", role.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "content", content.get()) < 0)
            throw PyErrSet{};
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(counter, dict.get(), nullptr));
        if (!result) {
            clear_callback_error();
            return estimate();
        }
        // Accepts ints and objects that define __index__. A float such as 12.0 has none, so it
        // counts 0, whereas a counter that raises leads to the estimate.
        Ref index = Ref::steal(PyNumber_Index(result.get()));
        if (!index) {
            clear_callback_error();
            return 0;
        }
        const long long v = PyLong_AsLongLong(index.get());
        // -1 is both a possible value and the error mark, so the pending error decides. An int too
        // large for long long sets it and gives 0; a genuine -1 passes this test and becomes 0
        // below.
        if (v == -1 && PyErr_Occurred()) {
            clear_callback_error();
            return 0;
        }
        return v < 0 ? 0 : uint64_t(v);
    } catch (const PyErrSet&) {
        clear_callback_error();
        return estimate();
    } catch (const Fault&) {
        return estimate();  // the interpreter is exiting
    }
}

PyObject* token_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_tokens", "counter"}, 2, "TokenBufferMemory");
        const uint64_t max = convert_arg(a, 0, to_u64);
        // The closure below copies this reference, which keeps the Python counter alive as long as
        // the memory may call it.
        KeptRef holder = KeptRef::borrow(a[1]);
        // The record is made without a counter first because the counter needs the record's
        // address, which does not exist before.
        auto r = std::make_shared<Record<Token>>(max, nullptr);
        // A plain pointer, used only for comparing addresses. A shared pointer in the closure
        // would make the record own itself through its counter, and it would never be freed.
        const void* owner = r.get();
        r->memory.counter = std::make_shared<const memory::TokenCounter>(
            [holder, owner](const core::Message& m) { return count_with(holder.get(), owner, m); });
        return create_class_object(MemoryValue<Token>{std::move(r)}, tp);
    });
}

// ---------------------------------------------------------------------- SummaryBufferMemory

PyObject* summary_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_recent_messages", "summarize_chunk"}, 0, "SummaryBufferMemory");
        const uint64_t max = u64_arg(a, 0, 20);
        const uint64_t chunk = u64_arg(a, 1, 10);
        return create_class_object(MemoryValue<Summary>{std::make_shared<Record<Summary>>(max, chunk)}, tp);
    });
}

PyObject* summary_from_bytes(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        // All three arguments are required here, unlike in the constructor: the limits come from
        // the caller and only the content comes from the bytes.
        Args a(args, kw, {"max_recent_messages", "summarize_chunk", "bytes"}, 3, "from_bytes");
        const uint64_t max = convert_arg(a, 0, to_u64);
        const uint64_t chunk = convert_arg(a, 1, to_u64);
        const std::string data = bytes_arg(a, 2);
        auto snap = value_or_raise(memory::MemorySnapshot::from_bytes(data));
        auto r = std::make_shared<Record<Summary>>(max, chunk);
        r->memory.restore(std::move(snap));
        return py_new(summary_spec(), MemoryValue<Summary>{std::move(r)});
    });
}

PyObject* summary_running_summary(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto r = record_of<Summary>(self);
        // Copied out under the mutex so that the Python string is made after it is released. No
        // summary yet gives None, which differs from an empty summary string.
        std::optional<std::string> s;
        {
            Held<Summary> held(*r);
            s = held->running_summary;
        }
        if (!s) Py_RETURN_NONE;
        return from_string(*s);
    });
}

PyObject* summary_recent_len(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto r = record_of<Summary>(self);
        Held<Summary> held(*r);
        return PyLong_FromSize_t(held->recent_len());
    });
}

PyObject* summary_needs_compact(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto r = record_of<Summary>(self);
        Held<Summary> held(*r);
        return PyBool_FromLong(held->needs_compact() ? 1 : 0);
    });
}

// One body serves both methods; the flag picks the core function and the name used in argument
// errors.
template <bool All>
PyObject* summary_compact(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model"}, 1, All ? "compact_all" : "compact");
        auto r = record_of<Summary>(self);
        // Done before the copy is taken, so an unsuitable model argument fails without locking the
        // memory at all.
        core::ChatModelPtr model = extract_chat_model(a[0]);
        // The copy is the memory itself, not its snapshot: the snapshot folds pin and summary
        // into one text, and a summary is whatever the model wrote.
        std::optional<Summary> scratch;
        uint64_t at_copy = 0;
        {
            Held<Summary> held(*r);
            // The optional exists because the copy can only be constructed from the memory once
            // the mutex is held, while it has to outlive that block for the model call.
            scratch.emplace(*held);
            at_copy = r->changes;
        }
        const bool did = value_or_raise(allow_threads([&]() -> core::Result<bool> {
            return All ? memory::compact_all(*scratch, *model) : memory::compact(*scratch, *model);
        }));
        // Nothing was compacted, so the real memory is not touched and its counters do not move.
        if (!did) Py_RETURN_FALSE;
        // Only the pin, the summary and the recent messages are replaced; the limits in the memory
        // stay. Messages that arrived during the model call are put back after these by
        // write_back.
        write_back(*r, &Summary::recent, at_copy, [&](Summary& m) {
            m.system = std::move(scratch->system);
            m.running_summary = std::move(scratch->running_summary);
            m.recent = std::move(scratch->recent);
        });
        Py_RETURN_TRUE;
    });
}

PyObject* summary_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<MemoryValue<Summary>> me(self, summary_spec());
        auto r = me->record;
        std::size_t n = 0;
        bool has = false;
        std::unique_lock lock(r->mutex, std::defer_lock);
        if (!lock.try_lock()) without_lock([&] { lock.lock(); });
        // A poisoned memory is shown as recent=0, summary=no instead of raising, and its content
        // is not read.
        if (!r->poisoned) {
            n = r->memory.recent.size();
            has = r->memory.running_summary.has_value();
        }
        // Released before the text is built, since the two copied values are all that is needed.
        lock.unlock();
        return from_string("SummaryBufferMemory(recent=" + std::to_string(n) + ", summary=" + (has ? "yes" : "no") +
                           ")");
    });
}

// ------------------------------------------------------------------------ VectorStoreMemory

struct VectorValue {
    static constexpr bool holds_python = true;  // its embedder
    memory::VectorStoreMemory memory;
};

// Returning a copy ends the Borrow at once, so a long embedding call does not keep the Python
// object borrowed.
memory::VectorStoreMemory vector_of(PyObject* self) {
    Borrow<VectorValue> me(self, vector_spec());
    return me->memory;  // copies share one state
}

PyObject* vector_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"embeddings", "default_top_k"}, 1, "VectorStoreMemory");
        core::EmbeddingsPtr e = extract_embeddings(a[0]);
        const uint64_t k = u64_arg(a, 1, 4);
        return create_class_object(VectorValue{memory::VectorStoreMemory(std::move(e), k)}, tp);
    });
}

PyObject* vector_append(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"message"}, 1, "append");
        auto mem = vector_of(self);
        core::Message m = one_message(a[0]);
        // Run with the interpreter lock released, after the message has become a C++ value, so the
        // closure needs no Python object of its own.
        without_lock([&] { mem.append(std::move(m)); });
        Py_RETURN_NONE;
    });
}

PyObject* vector_set_system(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"message"}, 0, "set_system");
        auto mem = vector_of(self);
        std::optional<core::Message> m;
        if (PyObject* o = a.opt(0)) m = one_message(o);
        mem.set_system(std::move(m));
        Py_RETURN_NONE;
    });
}

PyObject* vector_embedded_len(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* { return PyLong_FromSize_t(vector_of(self).embedded_len()); });
}

PyObject* vector_pending_len(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* { return PyLong_FromSize_t(vector_of(self).pending_len()); });
}

PyObject* vector_clear(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        vector_of(self).clear();
        Py_RETURN_NONE;
    });
}

PyObject* vector_flush(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        auto mem = vector_of(self);
        // Flushing returns a count or an error; the error is raised as RuntimeError once the
        // interpreter lock is back.
        const std::size_t n = value_or_raise(allow_threads([&] { return mem.flush(); }));
        return PyLong_FromSize_t(n);
    });
}

PyObject* vector_retrieve_for(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, 1, "retrieve_for");
        auto mem = vector_of(self);
        const std::string query = convert_arg(a, 0, to_string);
        // When k is left out, 0 is passed on to the core memory, not a number chosen here.
        const uint64_t k = u64_arg(a, 1, 0);
        auto hits = value_or_raise(allow_threads([&] { return mem.retrieve_for(query, k); }));
        std::vector<core::Message> ms;
        ms.reserve(hits.size());
        // Moves the messages out of the hits but leaves the scores, which the loop below still
        // reads. Both sequences keep the same order, so index i refers to the same hit in each.
        for (auto& h : hits) ms.push_back(std::move(h.first));
        Ref dicts = Ref::check(message_to_py(ms));
        Ref out = Ref::check(PyList_New(Py_ssize_t(hits.size())));
        for (std::size_t i = 0; i < hits.size(); ++i) {
            Ref d = Ref::check(PyDict_New());
            Ref score = Ref::check(PyFloat_FromDouble(double(hits[i].second)));
            // PyList_GetItem lends its reference and the dict takes one of its own, so the message
            // survives when `dicts` is dropped.
            if (PyDict_SetItemString(d.get(), "message", PyList_GetItem(dicts.get(), Py_ssize_t(i))) < 0 ||
                PyDict_SetItemString(d.get(), "score", score.get()) < 0)
                throw PyErrSet{};
            // PyList_SetItem takes over the reference, hence the release; with get, the object
            // would be freed twice.
            if (PyList_SetItem(out.get(), Py_ssize_t(i), d.release()) < 0) throw PyErrSet{};
        }
        return out.release();
    });
}

PyObject* vector_build_context(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "current", "k"}, 2, "build_context");
        auto mem = vector_of(self);
        const std::string query = convert_arg(a, 0, to_string);
        // Converted before the lock is released, then moved into the call, so it must not be used
        // afterwards.
        core::Message current = one_message(a[1]);
        const uint64_t k = u64_arg(a, 2, 0);
        auto ms = value_or_raise(allow_threads([&] { return mem.build_context(query, std::move(current), k); }));
        return message_to_py(ms);
    });
}

PyObject* vector_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        auto mem = vector_of(self);
        return from_string("VectorStoreMemory(embedded=" + std::to_string(mem.embedded_len()) +
                           ", pending=" + std::to_string(mem.pending_len()) + ")");
    });
}

// --------------------------------------------------------------------- summarize_conversation

PyObject* summarize_conversation_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "messages", "prior_summary"}, 2, "summarize_conversation");
        // The list is checked before the model is extracted, so when both arguments are wrong the
        // error is about the messages.
        PyObject* list = list_arg(a, 1);
        std::optional<std::string> prior;
        if (a.opt(2)) prior = convert_arg(a, 2, to_string);
        core::ChatModelPtr model = extract_chat_model(a[0]);
        auto ms = messages_from_py(list);
        auto text = value_or_raise(allow_threads([&] { return memory::summarize_conversation(*model, ms, prior); }));
        return from_string(text);
    });
}

// The dash in the text is spelled as its three UTF-8 bytes. A hex escape continues as long as hex
// digits follow, so the space after the last byte also ends the escape.
PyMethodDef kSummarizeDef = {
    "summarize_conversation", fn(&summarize_conversation_fn), kKw,
    "summarize_conversation(model, messages, prior_summary=None)\n--\n\n"
    "Distill a list of messages into a brief running summary via `model`.\n"
    "`prior_summary` (optional) lets callers iterate \xe2\x80\x94 pass the previous summary\n"
    "and the model extends it with new turns."};

// ------------------------------------------------------------------------------- tables

constexpr char kBufferName[] = "BufferMemory";
// A named array is needed because a string literal cannot be a template argument for m_repr.
constexpr char kTokenName[] = "TokenBufferMemory";

// The template methods are instantiated here for each class. kKw marks the functions that take
// arguments by name; those with METH_NOARGS receive null in their second parameter.
PyMethodDef kBufferMethods[] = {
    {"append", fn(&m_append<Buffer>), kKw, "append($self, message)\n--\n\n"},
    {"messages", fn(&m_messages<Buffer>), METH_NOARGS, "messages($self)\n--\n\n"},
    {"clear", fn(&m_clear<Buffer>), METH_NOARGS, "clear($self)\n--\n\n"},
    {"set_system", fn(&m_set_system<Buffer>), kKw, "set_system($self, message=None)\n--\n\n"},
    {"to_bytes", fn(&m_to_bytes<Buffer>), METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"restore", fn(&m_restore<Buffer>), kKw, "restore($self, bytes)\n--\n\n"},
    {"from_bytes", fn(&buffer_from_bytes), kKw | METH_STATIC, "from_bytes(max_messages, bytes)\n--\n\n"},
    {"summarize_and_compact", fn(&buffer_summarize_and_compact), kKw,
     "summarize_and_compact($self, model, summarize_count)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no from_bytes here: a new TokenBufferMemory needs a Python counter, so stored content
// is loaded by constructing one and calling restore.
PyMethodDef kTokenMethods[] = {
    {"append", fn(&m_append<Token>), kKw, "append($self, message)\n--\n\n"},
    {"messages", fn(&m_messages<Token>), METH_NOARGS, "messages($self)\n--\n\n"},
    {"clear", fn(&m_clear<Token>), METH_NOARGS, "clear($self)\n--\n\n"},
    {"set_system", fn(&m_set_system<Token>), kKw, "set_system($self, message=None)\n--\n\n"},
    {"to_bytes", fn(&m_to_bytes<Token>), METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"restore", fn(&m_restore<Token>), kKw, "restore($self, bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Both compaction entries point to the same template, with the flag choosing between one chunk and
// the entire recent buffer.
PyMethodDef kSummaryMethods[] = {
    {"append", fn(&m_append<Summary>), kKw, "append($self, message)\n--\n\n"},
    {"messages", fn(&m_messages<Summary>), METH_NOARGS, "messages($self)\n--\n\n"},
    {"clear", fn(&m_clear<Summary>), METH_NOARGS, "clear($self)\n--\n\n"},
    {"set_system", fn(&m_set_system<Summary>), kKw, "set_system($self, message=None)\n--\n\n"},
    {"running_summary", fn(&summary_running_summary), METH_NOARGS, "running_summary($self)\n--\n\n"},
    {"recent_len", fn(&summary_recent_len), METH_NOARGS, "recent_len($self)\n--\n\n"},
    {"needs_compact", fn(&summary_needs_compact), METH_NOARGS, "needs_compact($self)\n--\n\n"},
    {"compact", fn(&summary_compact<false>), kKw,
     "compact($self, model)\n--\n\n"
     "Summarize the oldest `summarize_chunk` messages into the running\n"
     "summary IFF the buffer exceeds `max_recent_messages`. Returns True\n"
     "if compaction ran, False if no-op."},
    {"compact_all", fn(&summary_compact<true>), kKw,
     "compact_all($self, model)\n--\n\n"
     "Force-summarize the ENTIRE recent buffer into the running summary.\n"
     "Useful at session boundaries."},
    {"to_bytes", fn(&m_to_bytes<Summary>), METH_NOARGS, "to_bytes($self)\n--\n\n"},
    {"restore", fn(&m_restore<Summary>), kKw, "restore($self, bytes)\n--\n\n"},
    {"from_bytes", fn(&summary_from_bytes), kKw | METH_STATIC,
     "from_bytes(max_recent_messages, summarize_chunk, bytes)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kVectorMethods[] = {
    {"append", fn(&vector_append), kKw, "append($self, message)\n--\n\n"},
    {"set_system", fn(&vector_set_system), kKw, "set_system($self, message=None)\n--\n\n"},
    {"embedded_len", fn(&vector_embedded_len), METH_NOARGS, "embedded_len($self)\n--\n\n"},
    {"pending_len", fn(&vector_pending_len), METH_NOARGS, "pending_len($self)\n--\n\n"},
    {"clear", fn(&vector_clear), METH_NOARGS, "clear($self)\n--\n\n"},
    {"flush", fn(&vector_flush), METH_NOARGS, "flush($self)\n--\n\n"},
    {"retrieve_for", fn(&vector_retrieve_for), kKw, "retrieve_for($self, query, k=0)\n--\n\n"},
    {"build_context", fn(&vector_build_context), kKw, "build_context($self, query, current, k=0)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

ClassSpec& buffer_spec() {
    static ClassSpec spec = make_class<MemoryValue<Buffer>>(
        "BufferMemory", "corvane.memory", kBufferMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&buffer_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&m_repr<Buffer, kBufferName>)}});
    return spec;
}

ClassSpec& token_spec() {
    static ClassSpec spec = make_class<MemoryValue<Token>>(
        "TokenBufferMemory", "corvane.memory", kTokenMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&token_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&m_repr<Token, kTokenName>)}});
    return spec;
}

// Uses its own repr, not m_repr, because it also shows whether a summary exists.
ClassSpec& summary_spec() {
    static ClassSpec spec = make_class<MemoryValue<Summary>>(
        "SummaryBufferMemory", "corvane.memory", kSummaryMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&summary_new)}, {Py_tp_repr, reinterpret_cast<void*>(&summary_repr)}});
    return spec;
}

ClassSpec& vector_spec() {
    static ClassSpec spec = make_class<VectorValue>(
        "VectorStoreMemory", "corvane.memory", kVectorMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&vector_new)}, {Py_tp_repr, reinterpret_cast<void*>(&vector_repr)}});
    return spec;
}

CORVANE_REGISTER_CLASS(buffer_spec());
CORVANE_REGISTER_CLASS(token_spec());
CORVANE_REGISTER_CLASS(summary_spec());
CORVANE_REGISTER_CLASS(vector_spec());
// The classes name their module in their specs, whereas a free function has no spec, so its module
// is given here.
CORVANE_REGISTER_FUNCTION("memory", kSummarizeDef);

}  // namespace
}  // namespace corvane::py
