"""ReactAgent.stream and stream_tokens: event dicts and their order, stream-only texts, the turn
loop without the graph's step limit, token deltas, the stream errors and the iterator's rules. (The
OpenAI stream always ends with its Done event; a model stream ending without one is tested natively.)"""

import gc
import threading
import time

import pytest

from agent_support import Recorder, calls_reply, model, sent, text_reply
from corvane.agents import ReactAgent
from corvane.tools import FunctionTool
from openai_support import openai_fake  # noqa: F401
from tests.fakes import openai as F
from tests.fakes.base import Reply


def drain(it):
    return [e for e in it]


def types(events):
    return [e["type"] for e in events]


def test_tool_turn_events_in_order(openai_fake):
    rec = Recorder()
    openai_fake.script(
        calls_reply(("slow", "rec", {"delay": 0.15, "echo": "s", "hold": True}),
                    ("fast", "rec", {"echo": {"b": 2, "a": 1}}), ("bad", "nope", {})),
        text_reply("done"))
    agent = ReactAgent(model(openai_fake), [rec.tool], system_prompt="sys")
    events = []
    for e in agent.stream("go"):
        events.append(e)
        if types(events).count("tool_call_result") == 2:
            rec.release.set()  # the slow call ends only once the others have
    assert types(events) == ["iteration_start", "llm_message", "tool_call_start", "tool_call_start",
                             "tool_call_start", "tool_call_result", "tool_call_result", "tool_call_result",
                             "iteration_start", "llm_message", "final"]
    assert events[0] == {"type": "iteration_start", "iteration": 1}
    assert list(events[1]) == ["type", "message"] and events[1]["message"]["tool_calls"][0]["id"] == "slow"
    assert events[2] == {"type": "tool_call_start", "call_id": "slow", "name": "rec",
                         "arguments": '{"delay":0.15,"echo":"s","hold":true}'}
    assert [e["call_id"] for e in events[2:5]] == ["slow", "fast", "bad"]
    results = events[5:8]
    assert [e["call_id"] for e in results][-1] == "slow"  # finishing order
    by_id = {e["call_id"]: e for e in results}
    assert list(by_id["fast"]) == ["type", "call_id", "name", "result", "is_error", "duration_ms"]
    assert (by_id["fast"]["result"], by_id["fast"]["is_error"]) == ('{"a":1,"b":2}', False)
    assert (by_id["bad"]["result"], by_id["bad"]["is_error"]) == ("error: other: unknown tool `nope`", True)
    assert by_id["slow"]["result"] == "s" and by_id["slow"]["duration_ms"] >= 100
    final = events[-1]
    assert list(final) == ["type", "iterations", "messages"] and final["iterations"] == 2
    assert [m["role"] for m in final["messages"]] == ["user", "assistant", "tool", "tool", "tool", "assistant"]
    assert [m["tool_call_id"] for m in final["messages"][2:5]] == [e["call_id"] for e in results]
    assert all(b["messages"][0] == {"role": "system", "content": "sys"} for b in sent(openai_fake))


def test_failing_tool_and_model_error(openai_fake):
    rec = Recorder()
    openai_fake.script(calls_reply(("c1", "rec", {"fail": "kaput"})), F.error(500, "server fell over"))
    it = ReactAgent(model(openai_fake), [rec.tool]).stream("go")
    got = [next(it) for _ in range(5)]
    assert got[3]["is_error"] is True and got[3]["result"].startswith("error: ") and "kaput" in got[3]["result"]
    assert got[4] == {"type": "iteration_start", "iteration": 2}
    with pytest.raises(RuntimeError, match="^model error: "):
        next(it)
    for _ in range(2):
        with pytest.raises(StopIteration, match="^agent event stream exhausted$"):
            next(it)
    assert drain(it) == []


def test_tool_calls_finish_without_calls_takes_another_turn(openai_fake):
    openai_fake.script(Reply.json(F.chat_completion("hmm", finish_reason="tool_calls")), text_reply("now"))
    events = drain(ReactAgent(model(openai_fake), []).stream("x"))
    assert types(events) == ["iteration_start", "llm_message", "iteration_start", "llm_message", "final"]
    assert events[-1]["iterations"] == 2


@pytest.mark.parametrize("max_iterations", [0, 15])
def test_budget_ends_with_max_iterations_reached(openai_fake, max_iterations):
    rec = Recorder()
    openai_fake.script(*[calls_reply((f"c{i}", "rec", {"echo": i})) for i in range(16)])
    events = drain(ReactAgent(model(openai_fake), [rec.tool], max_iterations=max_iterations).stream("x"))
    last = events[-1]
    assert last["type"] == "max_iterations_reached" and last["iterations"] == max_iterations
    assert len(last["messages"]) == 1 + 2 * max_iterations
    assert types(events).count("iteration_start") == max_iterations == len(sent(openai_fake))
    if max_iterations:
        assert last["messages"][-1] == {"role": "tool", "content": "14", "tool_call_id": "c14"}


def sse_reply(chunks, done=True):
    return F.sse(chunks, done=done)


def test_stream_tokens_deltas_before_the_message(openai_fake):
    openai_fake.script(sse_reply(F.chat_chunks(["Hel", "", "lo"])))
    events = drain(ReactAgent(model(openai_fake), []).stream_tokens("x"))
    assert events[:3] == [{"type": "iteration_start", "iteration": 1}, {"type": "token_delta", "text": "Hel"},
                          {"type": "token_delta", "text": "lo"}]
    assert events[3] == {"type": "llm_message", "message": {"role": "assistant", "content": "Hello"}}
    assert events[4]["type"] == "final"


def test_stream_tokens_tool_calls_assembled_without_events(openai_fake):
    rec = Recorder()
    call = F.tool_call("c1", "rec", {"echo": "from stream"})
    openai_fake.script(sse_reply(F.chat_chunks(["Let me"], tool_calls=[call])), sse_reply(F.chat_chunks(["ok"])))
    events = drain(ReactAgent(model(openai_fake), [rec.tool]).stream_tokens("x"))
    assert types(events) == ["iteration_start", "token_delta", "llm_message", "tool_call_start", "tool_call_result",
                             "iteration_start", "token_delta", "llm_message", "final"]
    assert events[4]["result"] == "from stream"


@pytest.mark.parametrize("reply, text", [
    (F.error(400, "no streams today"), "^model stream: "),
    (F.sse(["{not json"]), "^stream chunk: "),
])
def test_stream_tokens_errors(openai_fake, reply, text):
    openai_fake.script(reply)
    it = ReactAgent(model(openai_fake), []).stream_tokens("x")
    seen = []
    with pytest.raises(RuntimeError, match=text):
        while True:
            seen.append(next(it)["type"])
    assert seen[0] == "iteration_start" and set(seen[1:]) <= {"token_delta"}
    with pytest.raises(StopIteration, match="^agent event stream exhausted$"):
        next(it)


def _held(it):
    """Whether another thread is inside the iterator's __next__ (iter() only borrows it shared)."""
    try:
        iter(it)
        return False
    except RuntimeError as e:
        assert str(e) == "Already mutably borrowed"
        return True


def test_second_concurrent_next_is_refused(openai_fake):
    rec = Recorder()
    openai_fake.script(calls_reply(("c1", "rec", {"hold": True})), text_reply("ok"))
    it = ReactAgent(model(openai_fake), [rec.tool]).stream("x")
    for _ in range(3):
        next(it)  # up to the tool call's start; the next item waits for the tool
    waiter = threading.Thread(target=next, args=(it,))
    waiter.start()
    end = time.monotonic() + 60
    while not _held(it) and time.monotonic() < end:
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(it)
    rec.release.set()
    waiter.join()
    # The run goes on without a reader; finish it here, or its next model request lands in a later
    # test's fake.
    assert types(drain(it)) == ["iteration_start", "llm_message", "final"]


def test_dropping_the_iterator_stops_the_run(openai_fake):
    # The tool call holds until the test lets it go, so the drop always lands while it is in flight.
    release = threading.Event()

    def held(**kw):
        release.wait(10)
        return "done"

    tool = FunctionTool("rec", "waits for the test", {"type": "object"}, held)
    openai_fake.script(*[calls_reply((f"c{i}", "rec", {})) for i in range(5)])
    it = ReactAgent(model(openai_fake), [tool]).stream("x")
    assert [next(it)["type"] for _ in range(3)] == ["iteration_start", "llm_message", "tool_call_start"]
    del it
    gc.collect()
    release.set()  # the call may already have been cancelled; if it runs, it ends now
    time.sleep(0.3)  # room for a next model request, which must not come
    assert len(sent(openai_fake)) == 1
