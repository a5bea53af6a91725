"""OpenAIChat.stream and the ChatStream iterator against the OpenAI fake."""

import json
import subprocess
import sys
import threading
import time

import pytest

from corvane import providers
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

USER = [{"role": "user", "content": "hi"}]
EXHAUSTED = "chat stream exhausted"


def chat(fake, **kw):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url, **kw)


def exhausted(stream):
    for _ in range(2):  # and again at once on every later call
        with pytest.raises(StopIteration, match=EXHAUSTED):
            next(stream)
    return True


def test_text_stream(openai_fake):
    openai_fake.script(F.sse(F.chat_chunks(["Hel", "", "lo"], usage_=F.usage(3, 2)), split=5))
    s = chat(openai_fake).stream(USER, temperature=0.5, max_tokens=7)
    assert isinstance(s, providers.ChatStream) and iter(s) is s
    items = list(s)
    assert items == [
        {"type": "delta", "text": "Hel"},
        {"type": "delta", "text": "lo"},
        {"type": "done", "text": "Hello", "finish_reason": "stop",
         "usage": {"prompt": 3, "completion": 2, "total": 5}, "model": "gpt-4o"},
    ]
    assert list(items[-1]) == ["type", "text", "finish_reason", "usage", "model"]
    assert exhausted(s)
    body = openai_fake.last_request().json()
    assert body == {"model": "gpt-4o", "messages": USER, "stream": True, "temperature": 0.5, "max_tokens": 7}


def test_tool_call_stream(openai_fake):
    calls = [F.tool_call("call_a", "lookup", {"q": "corvane"}), F.tool_call("call_b", "now", {})]
    openai_fake.script(F.sse(F.chat_chunks(tool_calls=calls, arg_pieces=2)))
    items = list(chat(openai_fake).stream(USER))
    deltas = [d for d in items if d["type"] == "tool_call_delta"]
    assert deltas[0] == {"type": "tool_call_delta", "index": 0, "id": "call_a", "name": "lookup", "arguments_delta": ""}
    assert deltas[1] == {"type": "tool_call_delta", "index": 0, "arguments_delta": '{"q": "c'}
    assert "".join(d.get("arguments_delta", "") for d in deltas if d["index"] == 0) == '{"q": "corvane"}'
    assert {d["index"] for d in deltas} == {0, 1}
    assert items[-1] == {"type": "done", "text": "", "finish_reason": "toolcalls",
                         "usage": {"prompt": 0, "completion": 0, "total": 0}, "model": "gpt-4o"}


def test_hand_written_chunks(openai_fake):
    """Edge cases of the chunk format a compatible server may send."""
    chunks = [
        {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 1, "id": "x", "function": {"name": "f"}}]}}]},
        {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 1, "id": ""}]}}]},
        {"choices": [{"index": 0, "delta": {"content": "a"}}, {"index": 1, "delta": {"content": "b"}}]},
        {"choices": [{"index": 0, "delta": {}, "finish_reason": "content_filter"}], "usage": {"prompt_tokens": 4}},
        {"choices": [], "usage": None},
    ]
    openai_fake.script(F.sse(chunks, done=False))  # a body that ends without [DONE] still finishes
    assert list(chat(openai_fake).stream(USER)) == [
        {"type": "tool_call_delta", "index": 1, "id": "x", "name": "f"},
        {"type": "tool_call_delta", "index": 1, "id": ""},
        {"type": "delta", "text": "a"},
        {"type": "done", "text": "a", "finish_reason": "contentfilter",
         "usage": {"prompt": 0, "completion": 0, "total": 0}, "model": "gpt-4o"},
    ]


def truncated_body():
    r = Reply.text('data: {"choices":[]}\n\n', 200, "text/event-stream")
    r.fault = "truncate"  # announces more bytes than it sends, then hangs up
    return r


@pytest.mark.parametrize("reply, error", [
    (F.sse([F._chunk({"content": "a"}), "{not json"]), "provider error: sse json: "),
    # A server that opens more tool calls than a reply can hold ends the stream.
    (F.sse([F._chunk({"tool_calls": [{"index": 5000, "id": "x"}]})]), "provider error: sse: tool call index 5000"),
    (truncated_body(), "provider error: sse: Transport error: "),
])
def test_stream_error_items(openai_fake, reply, error):
    openai_fake.script(reply)
    s = chat(openai_fake).stream(USER)
    seen = []
    with pytest.raises(RuntimeError) as info:
        for item in s:
            seen.append(item["type"])
    assert str(info.value).startswith(error), str(info.value)
    assert "done" not in seen
    assert exhausted(s)


@pytest.mark.parametrize("reply, text", [
    (F.error(401, "Incorrect API key provided.", code="invalid_api_key"), "provider error: 401 Unauthorized: "),
    (F.error(429, "Slow down"), "rate limited"),
])
def test_failed_start_reaches_first_next(openai_fake, reply, text):
    openai_fake.script(reply)
    s = chat(openai_fake).stream(USER)  # returns at once, before the request is answered
    with pytest.raises(RuntimeError) as info:
        next(s)
    assert str(info.value).startswith(text)
    assert exhausted(s)


def test_stream_argument_errors(openai_fake):
    model = chat(openai_fake)
    with pytest.raises(TypeError, match="^argument 'messages': "):
        model.stream(tuple(USER))
    with pytest.raises(OverflowError):
        model.stream(USER, max_tokens=-1)
    with pytest.raises(TypeError, match="^argument 'temperature': "):
        model.stream(USER, temperature="warm")
    with pytest.raises(TypeError):
        model.stream(USER, response_format={"type": "json_object"})
    with pytest.raises(TypeError):
        providers.ChatStream()
    assert openai_fake.requests == []


def test_second_next_while_waiting_is_refused(openai_fake):
    openai_fake.script(F.sse([F._chunk({"content": "first"})], done=False, stall=True))
    s = chat(openai_fake, timeout_s=1).stream(USER)
    assert next(s)["text"] == "first"
    outcome = []

    def wait_next():
        try:
            outcome.append(next(s))
        except Exception as e:  # noqa: BLE001
            outcome.append(e)

    waiting = threading.Thread(target=wait_next)
    waiting.start()
    while not _held(s):  # until the other thread is inside its wait
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(s)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        iter(s)
    waiting.join()  # the client's one-second time-out ends the stalled body
    assert str(outcome[0]).startswith("provider error: sse: Transport error: ")
    assert exhausted(s)


def _held(stream):
    try:
        iter(stream)
        return False
    except RuntimeError:
        return True


def test_dropped_stream_frees_its_connection(openai_fake):
    """Dropping the iterator half-way stops the feed at once, even while it waits on the server,
    and closes the response's connection."""
    openai_fake.script(F.sse([F._chunk({"content": "a"}), F._chunk({"content": "b"})], done=False, stall=True))
    s = chat(openai_fake).stream(USER)
    assert [next(s)["text"], next(s)["text"]] == ["a", "b"]
    del s
    assert openai_fake.wait_for("closed")


def test_many_events_keep_their_order(openai_fake):
    pieces = [f"{i} " for i in range(500)]  # far more than the 64 items the channel buffers
    openai_fake.script(F.sse(F.chat_chunks(pieces)))
    s = chat(openai_fake).stream(USER)
    time.sleep(0.2)  # let the feed fill the buffer and wait for room
    items = list(s)
    assert [d["text"] for d in items[:-1]] == pieces
    assert items[-1]["text"] == "".join(pieces)


def test_daemon_thread_reading_a_stream_at_exit(openai_fake):
    """A daemon thread that keeps taking items while Python exits must not abort the process."""
    events = [{"data": json.dumps(c)} for c in F.chat_chunks(["a"] * 5000)]
    openai_fake.script(Reply.sse(events, split=len(Reply.sse(events[1:2]).chunks[0]), chunk_delay=0.002))
    script = (
        "import sys, threading, time\n"
        "from corvane import providers\n"
        "s = providers.OpenAIChat('sk-test', 'gpt-4o', base_url=sys.argv[1]).stream([{'role': 'user', 'content': 'hi'}])\n"
        "threading.Thread(target=lambda: [None for _ in s], daemon=True).start()\n"
        "time.sleep(0.2)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, openai_fake.base_url], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
