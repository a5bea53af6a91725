"""corvane.memory: the buffer memories, their snapshot bytes, summarisation through OpenAIChat on the
OpenAI fake, the compactions (with appends and compactions racing a held model reply), and
VectorStoreMemory over FunctionEmbeddings."""

import json
import threading

import pytest

from corvane import embeddings, memory, providers
from corvane.memory import BufferMemory, SummaryBufferMemory, TokenBufferMemory, VectorStoreMemory
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

SYSTEM_PROMPT = ("You are a meticulous note-taker. Produce concise factual summaries \u2014 no filler, no hedging, "
                 "no apology. Preserve names, numbers, decisions verbatim.")
EMPTY = b'{"version":1,"system":null,"history":[]}'
MODEL_ERROR = "model must be OpenAIChat, OpenAIResponses, AnthropicChat"


def u(t, **kw):
    return {"role": "user", "content": t, **kw}


def a(t):
    return {"role": "assistant", "content": t}


def s(t):
    return {"role": "system", "content": t}


def chat(fake):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)


def reply(text):
    return Reply.json(F.chat_completion(text))


def sent(fake, i=-1):
    return fake.requests[i].json()


# -- BufferMemory ------------------------------------------------------------------------------

def test_buffer_window_pin_and_repr():
    m = BufferMemory(0)  # capacity 0 behaves as 1
    m.append(u("1"))
    m.append(u("2"))
    assert m.messages() == [u("2")]
    m = BufferMemory()
    for i in range(21):
        m.append(u(str(i)))
    assert [x["content"] for x in m.messages()] == [str(i) for i in range(1, 21)]
    m.append(s("first"))
    m.append(s("second"))  # replaces the pin, evicts nothing
    assert m.messages()[0] == s("second") and len(m.messages()) == 21
    m.set_system(u("pinned user"))
    assert m.messages()[0] == u("pinned user")
    small = BufferMemory(max_messages=5)
    small.set_system(s("p"))
    for i in range(3):
        small.append(u(str(i)))
    assert repr(small) == "BufferMemory(messages=4)"
    small.clear()
    assert small.messages() == [s("p")] and repr(small) == "BufferMemory(messages=1)"
    small.set_system()
    assert small.messages() == []


def test_snapshot_bytes_round_trip_and_trimming():
    assert BufferMemory().to_bytes() == EMPTY and len(EMPTY) == 40
    m = BufferMemory(50)
    m.set_system({"role": "system", "content": [{"type": "text", "text": "p"},
                                                {"type": "image_url", "image_url": {"url": "https://x/i.png"}}]})
    for i in range(30):
        m.append(u(f"m{i}", cache=(i == 3)))
    m.append({"role": "tool", "content": "r"})
    data = m.to_bytes()
    again = BufferMemory.from_bytes(50, data)
    assert again.to_bytes() == data  # write -> read -> write is identical
    five = BufferMemory.from_bytes(5, data)
    assert [x["content"] for x in five.messages()[1:]] == ["m26", "m27", "m28", "m29", "r"]
    other = BufferMemory(5)
    other.restore(data)
    assert other.messages() == five.messages()
    # a system message inside the history stays in the window, in its place
    snap = json.dumps({"version": 1, "system": None, "history": [
        {"role": "user", "content": [{"type": "text", "text": "a"}]},
        {"role": "system", "content": [{"type": "text", "text": "mid"}]}]}).encode()
    m3 = BufferMemory(3)
    m3.restore(snap)
    assert m3.messages() == [u("a"), s("mid")]


GOOD_SNAPSHOTS = [
    (b' {\n "version" : 1 ,\t"system":null,\r\n"history":[ ] }\n', []),
    (b'{"history":[],"system":null,"version":1}', []),
    (b'{"version":1,"history":[],"extra":{"nested":[1,{"x":null}]}}', []),
    (b'[1,null,[]]', []),
    (b'{"version":1,"system":{"role":"system","content":[{"type":"text","text":"p"}]},"history":[]}', [s("p")]),
]


@pytest.mark.parametrize("data,messages", GOOD_SNAPSHOTS)
def test_snapshot_reader_accepts(data, messages):
    m = BufferMemory()
    m.restore(data)
    assert m.messages() == messages


BAD_SNAPSHOTS = [
    (b'{"version":1,"system":null}', "memory deserialize: missing field `history`"),
    (b'{"system":null,"history":[]}', "memory deserialize: missing field `version`"),
    (b'{"version":1,"version":1,"history":[]}', "memory deserialize: duplicate field `version`"),
    (b'[1,null]', "memory deserialize: invalid length 2, expected struct MemorySnapshot with 3 elements"),
    (b'[1,null,[],4]', "memory deserialize: "),
    (b'{"version":-1,"history":[]}', "memory deserialize: "),
    (b'{"version":1.5,"history":[]}', "memory deserialize: "),
    (b'{"version":4294967296,"history":[]}', "memory deserialize: "),
    (b'"text"', "memory deserialize: "),
    (b'not json', "memory deserialize: "),
    (b'', "memory deserialize: "),
    (EMPTY + b'x', "memory deserialize: "),
    (b'{"version":1,"history":[{"role":"bot","content":[]}]}', "memory deserialize: "),
    (b'{"version":2,"system":null,"history":[]}', "memory snapshot version mismatch: got 2, expected 1"),
    (b'{"version":0,"history":[]}', "memory snapshot version mismatch: got 0, expected 1"),
]


@pytest.mark.parametrize("data,text", BAD_SNAPSHOTS)
def test_snapshot_reader_refuses_and_leaves_memory(data, text):
    for m in (BufferMemory(), SummaryBufferMemory(), TokenBufferMemory(100, len)):
        m.append(u("kept"))
        before = m.to_bytes()
        with pytest.raises(RuntimeError) as info:
            m.restore(data)
        assert str(info.value).startswith("other: " + text)
        assert m.to_bytes() == before
    with pytest.raises(RuntimeError, match="^other: memory"):
        BufferMemory.from_bytes(3, data)


ARGUMENT_ERRORS = [
    (lambda: BufferMemory().restore(bytearray(EMPTY)), TypeError, "argument 'bytes'"),
    (lambda: BufferMemory().restore(memoryview(EMPTY)), TypeError, "argument 'bytes'"),
    (lambda: BufferMemory(-1), OverflowError, ""),
    (lambda: BufferMemory("3"), TypeError, "argument 'max_messages'"),
    (lambda: BufferMemory().append(5), ValueError, "message must be dict"),
    (lambda: BufferMemory().append({"role": "bot", "content": "x"}), ValueError, "bad role: bot"),
    (lambda: BufferMemory.from_bytes(3), TypeError, ""),
    (lambda: SummaryBufferMemory.from_bytes(1, 1, "x"), TypeError, "argument 'bytes'"),
    (lambda: TokenBufferMemory(10), TypeError, ""),
    (lambda: BufferMemory().summarize_and_compact(object(), 1), ValueError, MODEL_ERROR),
    (lambda: BufferMemory().summarize_and_compact(object(), -1), OverflowError, ""),
    (lambda: SummaryBufferMemory().compact(None), ValueError, MODEL_ERROR),
    (lambda: memory.summarize_conversation(None, []), ValueError, MODEL_ERROR),
    (lambda: memory.summarize_conversation(None, ()), TypeError, "argument 'messages'"),
    (lambda: memory.summarize_conversation(None, [], 3), TypeError, "argument 'prior_summary'"),
    (lambda: VectorStoreMemory(object()), TypeError, "expected a corvane embeddings class"),
]


@pytest.mark.parametrize("call,exc,text", ARGUMENT_ERRORS)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


# -- summarize_conversation and the compactions ----------------------------------------------

def test_summarize_prompts_and_options(openai_fake):
    model = chat(openai_fake)
    openai_fake.script(reply("S1"), reply("S2"), reply("S3"))
    img = {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://x/i.png"}},
                                       {"type": "text", "text": "see"}]}
    assert memory.summarize_conversation(model, [u("hi"), a("hello"), img]) == "S1"
    body = sent(openai_fake)
    assert body["temperature"] == 0.0 and body["max_tokens"] == 800
    assert not {"top_p", "stop", "seed", "tools", "response_format", "tool_choice"} & body.keys()
    sys_msg, user_msg = body["messages"]
    assert sys_msg == {"role": "system", "content": SYSTEM_PROMPT} and len(SYSTEM_PROMPT.encode()) == 150
    assert user_msg["content"] == (
        "Conversation transcript:\nuser: hi\nassistant: hello\nuser: see\n\nDistill into a brief summary that "
        "preserves facts, decisions, and unresolved questions so a future assistant can pick up the thread. "
        "Stay terse \u2014 drop pleasantries.")
    assert memory.summarize_conversation(model, [u("x")], prior_summary="") == "S2"
    assert sent(openai_fake)["messages"][1]["content"].startswith("Conversation transcript:\nuser: x\n\n")
    assert memory.summarize_conversation(model, [u("x")], "old") == "S3"
    assert sent(openai_fake)["messages"][1]["content"] == (
        "Previous summary:\nold\n\nNew conversation turns to incorporate:\nuser: x\n\nUpdate the summary so it "
        "reflects both the prior summary and the new turns. Stay terse \u2014 preserve facts, decisions, and "
        "unresolved questions. Drop pleasantries.")
    n = len(openai_fake.requests)
    assert memory.summarize_conversation(model, [], "kept") == "kept"
    assert memory.summarize_conversation(model, [], None) == ""
    assert len(openai_fake.requests) == n


def test_summarize_replies(openai_fake):
    model = chat(openai_fake)
    openai_fake.script(reply(""), reply(" "), Reply.json({"error": {"message": "nope"}}, 400))
    with pytest.raises(RuntimeError, match="^other: summarize_conversation: empty summary$"):
        memory.summarize_conversation(model, [u("x")])
    assert memory.summarize_conversation(model, [u("x")]) == " "
    with pytest.raises(RuntimeError, match="nope"):
        memory.summarize_conversation(model, [u("x")])


def test_buffer_summarize_and_compact(openai_fake):
    model = chat(openai_fake)
    m = BufferMemory()
    for i in range(4):
        m.append(u(str(i)))
    m.summarize_and_compact(model, 0)
    m.summarize_and_compact(model, 5)
    assert openai_fake.requests == [] and len(m.messages()) == 4
    m.append(u("4"))
    openai_fake.script(reply("sum"))
    m.summarize_and_compact(model, 5)  # no pin: transcript-only prompt, pin created
    assert sent(openai_fake)["messages"][1]["content"].startswith("Conversation transcript:\nuser: 0\nuser: 1\n")
    assert m.messages() == [s("sum")]
    m.append(u("5"))
    m.append(u("6"))
    openai_fake.script(reply("sum2"))
    m.summarize_and_compact(model, summarize_count=1)
    assert sent(openai_fake)["messages"][1]["content"].startswith("Previous summary:\nsum\n\n")
    assert m.messages() == [s("sum2"), u("6")]
    openai_fake.script(reply(""))
    with pytest.raises(RuntimeError, match="^other: summarize_conversation: empty summary$"):
        m.summarize_and_compact(model, 1)
    assert m.messages() == [s("sum2"), u("6")]


def test_summary_buffer_compact_flow(openai_fake):
    model = chat(openai_fake)
    m = SummaryBufferMemory()
    assert m.running_summary() is None and repr(m) == "SummaryBufferMemory(recent=0, summary=no)"
    assert m.compact_all(model) is False
    for i in range(20):
        m.append(u(str(i)))
    assert m.needs_compact() is False and m.compact(model) is False and openai_fake.requests == []
    m.append(u("20"))
    m.append(s("pin"))  # not counted in recent
    assert m.needs_compact() is True and m.recent_len() == 21
    openai_fake.script(reply("S"))
    assert m.compact(model) is True
    assert m.recent_len() == 11 and m.running_summary() == "S"
    assert m.messages()[:3] == [s("pin"), s("Summary of earlier turns:\nS"), u("10")]
    assert repr(m) == "SummaryBufferMemory(recent=11, summary=yes)"
    openai_fake.script(reply("S2"))
    assert m.compact_all(model) is True
    assert sent(openai_fake)["messages"][1]["content"].startswith("Previous summary:\nS\n\n")
    assert m.recent_len() == 0 and m.running_summary() == "S2"
    assert m.compact_all(model) is False  # empty buffer, even with a summary
    openai_fake.script(reply(""))
    m.append(u("x"))
    with pytest.raises(RuntimeError, match="empty summary"):
        m.compact_all(model)
    assert m.recent_len() == 1 and m.running_summary() == "S2"
    tiny = SummaryBufferMemory(0, 0)
    tiny.append(u("a"))
    tiny.append(u("b"))
    openai_fake.script(reply("T"))
    assert tiny.compact(model) is True and tiny.recent_len() == 1


def summary_snapshot(system_text, history=()):
    system = None if system_text is None else {"role": "system", "content": [{"type": "text", "text": system_text}]}
    return json.dumps({"version": 1, "system": system,
                       "history": [{"role": "user", "content": [{"type": "text", "text": h}]} for h in history]},
                      ensure_ascii=False, separators=(",", ":")).encode()


RESTORE_SUMMARY = [
    # system text -> (pin, running summary)
    (None, None, None),
    ("plain pin", "plain pin", None),
    ("P\n\n[Conversation summary so far]\nS", "P", "S"),
    ("\n\n[Conversation summary so far]\nS", None, "S"),
    ("P\n\n[Conversation summary so far]\n", "P", None),
    ("[Conversation summary so far]\nS", None, "S"),
    ("[Conversation summary so far]\n", None, ""),
    ("P\n\n[Conversation summary so far]\nA\n\n[Conversation summary so far]\nB", "P",
     "A\n\n[Conversation summary so far]\nB"),
]


@pytest.mark.parametrize("text,pin,summary", RESTORE_SUMMARY)
def test_summary_buffer_snapshot_forms(text, pin, summary):
    m = SummaryBufferMemory.from_bytes(2, 1, summary_snapshot(text, ["1", "2", "3"]))
    assert m.running_summary() == summary and m.recent_len() == 3  # nothing trimmed
    view = m.messages()
    expect = ([s(pin)] if pin is not None else []) + (
        [s("Summary of earlier turns:\n" + summary)] if summary is not None else []) + [u("1"), u("2"), u("3")]
    assert view == expect
    again = SummaryBufferMemory(2, 1)
    again.restore(m.to_bytes())
    assert again.messages() == view


def test_summary_pin_next_to_summary_keeps_only_text():
    m = SummaryBufferMemory()
    m.set_system({"role": "system", "content": [{"type": "text", "text": "P"},
                                                {"type": "image_url", "image_url": {"url": "https://x/i.png"}}],
                  "cache": True})
    assert json.loads(m.to_bytes())["system"]["content"][1]["type"] == "image"
    m.restore(summary_snapshot("[Conversation summary so far]\nS"))
    m.set_system({"role": "system", "content": "P", "cache": True})
    assert json.loads(m.to_bytes())["system"] == {
        "role": "system", "content": [{"type": "text", "text": "P\n\n[Conversation summary so far]\nS"}]}


# -- compactions racing other writers ----------------------------------------------------------

class HeldReply:
    """A route on the OpenAI fake that holds each summary request until released."""

    def __init__(self, fake, texts):
        self.arrived = threading.Semaphore(0)
        self.go = threading.Event()
        self.texts = list(texts)
        self.lock = threading.Lock()
        fake.route("POST", "/v1/chat/completions", self)

    def __call__(self, request):
        self.arrived.release()
        assert self.go.wait(10)
        with self.lock:
            text = self.texts.pop(0)
        return reply(text)


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["value"] = fn()
        except Exception as e:  # noqa: BLE001
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, out


@pytest.mark.parametrize("kind", ["buffer", "summary"])
def test_append_during_compaction_is_kept_after_the_result(openai_fake, kind):
    held = HeldReply(openai_fake, ["SUM"])
    model = chat(openai_fake)
    m = BufferMemory() if kind == "buffer" else SummaryBufferMemory(2, 10)
    for i in range(3):
        m.append(u(str(i)))
    t, out = run_in_thread(lambda: m.summarize_and_compact(model, 3) if kind == "buffer" else m.compact_all(model))
    assert held.arrived.acquire(timeout=10)
    m.append(u("late1"))  # lands while the model call is in flight
    m.append(u("late2"))
    held.go.set()
    t.join(10)
    assert "error" not in out
    if kind == "buffer":
        assert m.messages() == [s("SUM"), u("late1"), u("late2")]
    else:
        assert m.messages() == [s("Summary of earlier turns:\nSUM"), u("late1"), u("late2")]


CHANGES = [
    lambda m: m.set_system(s("new pin")),
    lambda m: m.clear(),
    lambda m: m.restore(EMPTY),
    lambda m: m.append(s("pin by append")),
]


@pytest.mark.parametrize("change", CHANGES)
def test_other_change_during_compaction_refuses_write_back(openai_fake, change):
    held = HeldReply(openai_fake, ["SUM"])
    model = chat(openai_fake)
    m = BufferMemory()
    for i in range(3):
        m.append(u(str(i)))
    t, out = run_in_thread(lambda: m.summarize_and_compact(model, 2))
    assert held.arrived.acquire(timeout=10)
    change(m)
    after_change = m.to_bytes()
    held.go.set()
    t.join(10)
    assert str(out["error"]) == "memory changed during compaction"
    assert m.to_bytes() == after_change  # left as the other writer made it


def test_eviction_during_compaction_refuses_write_back(openai_fake):
    held = HeldReply(openai_fake, ["SUM"])
    model = chat(openai_fake)
    m = BufferMemory(3)
    for i in range(3):
        m.append(u(str(i)))
    t, out = run_in_thread(lambda: m.summarize_and_compact(model, 2))
    assert held.arrived.acquire(timeout=10)
    m.append(u("evicts 0"))
    held.go.set()
    t.join(10)
    assert str(out["error"]) == "memory changed during compaction"
    assert [x["content"] for x in m.messages()] == ["1", "2", "evicts 0"]


def test_two_concurrent_compactions_one_lands(openai_fake):
    held = HeldReply(openai_fake, ["A", "B"])
    model = chat(openai_fake)
    m = SummaryBufferMemory(1, 1)
    for i in range(4):
        m.append(u(str(i)))
    first, out1 = run_in_thread(lambda: m.compact(model))
    second, out2 = run_in_thread(lambda: m.compact(model))
    assert held.arrived.acquire(timeout=10) and held.arrived.acquire(timeout=10)
    held.go.set()
    first.join(10)
    second.join(10)
    outcomes = sorted(["error" in out1, "error" in out2])
    assert outcomes == [False, True]
    err = out1.get("error") or out2.get("error")
    assert str(err) == "memory changed during compaction"
    assert m.recent_len() == 3 and m.running_summary() in ("A", "B")


def test_compaction_with_nothing_to_do_never_writes_over(openai_fake):
    m = BufferMemory()
    m.append(u("x"))
    m.summarize_and_compact(chat(openai_fake), 5)
    assert m.messages() == [u("x")] and openai_fake.requests == []


# -- TokenBufferMemory ---------------------------------------------------------------------------

def test_token_counter_sees_role_and_text():
    seen = []

    def counter(msg):
        seen.append(msg)
        return 1

    m = TokenBufferMemory(10, counter)
    m.append(u("plain", cache=True))
    m.append({"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://x/i.png"}}]})
    m.append({"role": "tool", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}],
              "tool_call_id": "c"})
    assert {"role": "user", "content": "plain"} in seen and {"role": "user", "content": ""} in seen
    assert {"role": "tool", "content": "ab"} in seen
    assert all(list(x) == ["role", "content"] for x in seen)


COUNTS = [
    # (counter result for every message, max_tokens, texts appended, texts kept)
    (lambda m: 1 / 0, 1, ["1234567", "abc"], ["1234567", "abc"]),      # raising: chars // 4 -> 1, 0
    (lambda m: 1 / 0, 1, ["1234567", "12345678"], []),                 # 1 + 2 > 1, then 2 > 1: evicts to []
    (lambda m: "5", 0, ["a", "b"], ["a", "b"]),
    (lambda m: 2.5, 0, ["a"], ["a"]),
    (lambda m: -3, 0, ["a"], ["a"]),
    (lambda m: 2 ** 70, 0, ["a"], ["a"]),                               # beyond 64 bits: 0
    (lambda m: 1, 0, ["a", "b"], []),
    (lambda m: 1, 2, ["a", "b", "c"], ["b", "c"]),
    (42, 1, ["1234567", "abc"], ["1234567", "abc"]),                   # not callable: the estimate
]


@pytest.mark.parametrize("counter,budget,texts,kept", COUNTS)
def test_token_budget_table(counter, budget, texts, kept):
    m = TokenBufferMemory(budget, counter)
    for t in texts:
        m.append(u(t))
    got = [x["content"] for x in m.messages()]
    assert got == kept


def test_token_pin_and_restore():
    words = lambda msg: len(msg["content"].split())  # noqa: E731
    m = TokenBufferMemory(5, words)
    m.append(s("one two three four five six"))  # a pin over budget: set, nothing evicted
    assert m.messages() == [s("one two three four five six")]
    m.append(u("x"))
    assert m.messages() == [s("one two three four five six")]
    m.set_system(None)
    m.append(u("a b"))
    m.append(u("c d"))
    m.append(u("e"))
    assert [x["content"] for x in m.messages()] == ["a b", "c d", "e"]
    big = BufferMemory(100)
    for i in range(10):
        big.append(u(f"w{i} w"))
    m.restore(big.to_bytes())
    assert [x["content"] for x in m.messages()] == ["w8 w", "w9 w"]
    assert b"max_tokens" not in m.to_bytes()
    assert repr(m) == "TokenBufferMemory(messages=2)"


def test_token_counter_calling_its_own_memory_fails_not_hangs():
    errors = []
    m = None

    def counter(msg):
        try:
            m.messages()
        except RuntimeError as e:
            errors.append(str(e))
        return 1

    m = TokenBufferMemory(10, counter)
    m.append(u("x"))
    assert errors and errors[0] == "memory is in use by its own token counter"
    assert m.messages() == [u("x")]


def test_token_memory_two_threads_do_not_deadlock():
    m = TokenBufferMemory(50, lambda msg: len(msg["content"]))
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            m.messages()
            m.to_bytes()

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(300):
        m.append(u(str(i)))
    stop.set()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    assert sum(len(x["content"]) for x in m.messages()) <= 50


# -- VectorStoreMemory -----------------------------------------------------------------------------

class Embedder:
    """Texts "a,b,c" embed as [a, b, c]; other texts as their length. Records every call."""

    def __init__(self):
        self.calls = []
        self.fail_next = False
        self.short_by = 0

    def __call__(self, texts):
        self.calls.append(list(texts))
        if self.fail_next:
            self.fail_next = False
            raise RuntimeError("embedder down")
        out = []
        for t in texts:
            try:
                out.append([float(x) for x in t.split(",")])
            except ValueError:
                out.append([float(len(t)), 1.0])
        return out[:len(out) - self.short_by]


def vmem(k=4):
    e = Embedder()
    return VectorStoreMemory(embeddings.FunctionEmbeddings(e, 3), k), e


def test_vector_flush_and_retrieve():
    m, e = vmem()
    assert m.flush() == 0 and e.calls == []
    m.append(u("1,0,0"))
    m.append(u("0,1,0"))
    m.append(s("pin"))  # never embedded
    assert (m.pending_len(), m.embedded_len()) == (2, 0)
    assert repr(m) == "VectorStoreMemory(embedded=0, pending=2)"
    m.append(u("1,1,0"))
    hits = m.retrieve_for("1,0,0", k=2)  # flushes the three first, in one call
    assert e.calls[0] == ["1,0,0", "0,1,0", "1,1,0"] and e.calls[1] == ["1,0,0"]
    assert [h["message"]["content"] for h in hits] == ["1,0,0", "1,1,0"]
    assert list(hits[0]) == ["message", "score"] and hits[0]["score"] == pytest.approx(1.0)
    assert hits[1]["score"] == pytest.approx(0.70710677)
    assert (m.pending_len(), m.embedded_len()) == (0, 3)
    m.append(u("0,0,1"))
    assert m.flush() == 4  # the number embedded after the flush
    ctx = m.build_context("0,0,1", u("now"), 1)
    assert ctx == [s("pin"), u("0,0,1"), u("now")]
    m.clear()
    assert m.build_context("1,0,0", u("now")) == [u("now")]


def test_vector_scores_ties_prefix_and_k():
    m, e = vmem(k=0)  # default_top_k 0 behaves as 1
    for text in ["0,0,0", "1,0,0,5,5", "2,0,0", "0,3,0", "1,0"]:
        m.append(u(text))
    assert [h["message"]["content"] for h in m.retrieve_for("1,0,0")] == ["1,0,0,5,5"]
    hits = m.retrieve_for("1,0,0", 50)
    assert [h["message"]["content"] for h in hits] == ["1,0,0,5,5", "2,0,0", "1,0", "0,0,0", "0,3,0"]
    assert [h["score"] for h in hits][:3] == [1.0, 1.0, 1.0] and hits[3]["score"] == 0.0
    zero = m.retrieve_for("0,0,0", 50)  # an all-zero query scores everything 0: storing order
    assert [h["message"]["content"] for h in zero] == ["0,0,0", "1,0,0,5,5", "2,0,0", "0,3,0", "1,0"]
    empty, _ = vmem()
    assert empty.retrieve_for("1,0,0") == []


def test_vector_failed_flush_puts_messages_back():
    m, e = vmem()
    m.append(u("1,0,0"))
    m.append(u("0,1,0"))
    e.fail_next = True
    with pytest.raises(RuntimeError, match="embedder down"):
        m.flush()
    assert (m.pending_len(), m.embedded_len()) == (2, 0)
    e.short_by = 1
    with pytest.raises(RuntimeError, match="^other: VectorStoreMemory: embedder returned 1 vectors for 2 messages$"):
        m.retrieve_for("1,0,0")
    assert (m.pending_len(), m.embedded_len()) == (2, 0)
    e.short_by = 0
    m.append(u("0,0,1"))
    assert m.flush() == 3
    assert e.calls[-1] == ["1,0,0", "0,1,0", "0,0,1"]  # in their original order


def test_summarize_argument_order():
    with pytest.raises(TypeError, match="argument 'messages'"):
        memory.summarize_conversation(object(), (), 3)
    with pytest.raises(TypeError, match="argument 'prior_summary'"):
        memory.summarize_conversation(object(), [], 3)
    with pytest.raises(ValueError, match=MODEL_ERROR):
        memory.summarize_conversation(object(), [5])  # the model before the messages' contents
    with pytest.raises(TypeError, match="argument 'max_messages'"):
        BufferMemory.from_bytes("x", bytearray())
    with pytest.raises(TypeError, match="argument 'summarize_count'"):
        BufferMemory().summarize_and_compact(object(), "x")  # the count before the model


def test_vector_append_during_flush_waits_for_the_next_batch():
    arrived, go = threading.Event(), threading.Event()
    calls = []

    def slow(texts):
        calls.append(list(texts))
        if len(calls) == 1:
            arrived.set()
            assert go.wait(10)
        return [[1.0, float(len(t))] for t in texts]

    m = VectorStoreMemory(embeddings.FunctionEmbeddings(slow, 2))
    m.append(u("a"))
    m.append(u("b"))
    t, out = run_in_thread(m.flush)
    assert arrived.wait(10)
    m.append(u("late"))  # no lock is held while the embedder works
    assert (m.pending_len(), m.embedded_len()) == (1, 0)
    assert repr(m) == "VectorStoreMemory(embedded=0, pending=1)"
    go.set()
    t.join(10)
    assert out["value"] == 2 and (m.pending_len(), m.embedded_len()) == (1, 2)
    assert m.flush() == 3 and calls == [["a", "b"], ["late"]]
