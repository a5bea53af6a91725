"""TextReActAgent: the conversation it sends, observations, the trace and the four ways a run
stops; TextReactEventStream: the events of each way."""

import pytest

from agent_support import ALL_MODEL_CLASSES, Recorder, model, sent, text_reply
from corvane.agents import TextReActAgent
from corvane.parsers import react_format_instructions
from openai_support import openai_fake  # noqa: F401
from tests.fakes import openai as F


def action(tool, arg, thought="let me see"):
    return text_reply(f"Thought: {thought}\nAction: {tool}\nAction Input: {arg}")


def final(answer, thought="done"):
    return text_reply(f"Thought: {thought}\nFinal Answer: {answer}")


def test_requests_observations_and_trace(openai_fake):
    rec, other = Recorder("rec"), Recorder("other")
    openai_fake.script(action("rec", '{"echo": {"b": 1, "a": "x"}}'), action("rec", '{"fail": "no disk"}'),
                       action("rec", '{"echo": "plain"}'), final("42"))
    agent = TextReActAgent(model(openai_fake), [rec.tool, other.tool], system_prompt="Be exact.")
    out = agent.invoke("What is it?")
    assert list(out) == ["final_answer", "iterations", "stopped_reason", "trace"]
    assert (out["final_answer"], out["iterations"], out["stopped_reason"]) == ("42", 4, "final_answer")
    bodies = sent(openai_fake)
    assert "tools" not in bodies[0]
    instructions = react_format_instructions(["rec: records its calls", "other: records its calls"])
    assert bodies[0]["messages"] == [{"role": "system", "content": "Be exact."},
                                     {"role": "system", "content": instructions},
                                     {"role": "user", "content": "What is it?"}]
    last = bodies[3]["messages"][3:]
    assert [m["role"] for m in last] == ["assistant", "user"] * 3
    assert [m["content"] for m in last[1::2]] == ['Observation: {"a":"x","b":1}',
                                                  "Observation: tool error: " + out["trace"][1]["observation"][12:],
                                                  "Observation: plain"]
    trace = out["trace"]
    assert [t["kind"] for t in trace] == ["action", "action", "action", "final"]
    assert trace[0] == {"kind": "action", "raw_response": 'Thought: let me see\nAction: rec\nAction Input: {"echo": {"b": 1, "a": "x"}}',
                        "thought": "let me see", "tool": "rec", "input": {"echo": {"b": 1, "a": "x"}},
                        "observation": '{"a":"x","b":1}', "is_error": False}
    assert trace[1]["observation"].startswith("tool error: ") and "no disk" in trace[1]["observation"]
    assert trace[1]["is_error"] is True
    assert trace[3] == {"kind": "final", "raw_response": "Thought: done\nFinal Answer: 42", "thought": "done",
                        "answer": "42"}


@pytest.mark.parametrize("replies, max_iterations, reason, iterations, last_kind", [
    ([final("yes")], 10, "final_answer", 1, "final"),
    ([text_reply("I just chat.")], 10, "parse_error", 1, "parse_error"),
    ([action("ghost", "{}")], 10, "tool_not_found", 1, "action"),
    ([action("rec", "{}")] * 3, 3, "max_iterations", 3, "action"),
    ([], 0, "max_iterations", 0, None),
])
def test_four_stop_reasons(openai_fake, replies, max_iterations, reason, iterations, last_kind):
    rec = Recorder("rec")
    openai_fake.script(*replies)
    out = TextReActAgent(model(openai_fake), [rec.tool], max_iterations=max_iterations).invoke("q")
    assert (out["stopped_reason"], out["iterations"]) == (reason, iterations)
    assert out["final_answer"] == ("yes" if reason == "final_answer" else None)
    assert len(out["trace"]) == iterations and len(sent(openai_fake)) == iterations
    if last_kind:
        assert out["trace"][-1]["kind"] == last_kind
    if reason == "parse_error":
        assert out["trace"][0]["error"].startswith("parse error: ReAct parse: no `Action:`")
    if reason == "tool_not_found":
        assert out["trace"][0]["observation"] == "tool `ghost` not found. Available: rec"
        assert out["trace"][0]["is_error"] is True


def test_no_tools_and_no_instructions(openai_fake):
    openai_fake.script(action("calc", "1+1"), final("ok"))
    out = TextReActAgent(model(openai_fake), []).invoke("q")
    assert out["trace"][0]["observation"] == "tool `calc` not found. Available: "
    assert "(no tools available \u2014 you must respond with Final Answer only)" in sent(openai_fake)[0]["messages"][0]["content"]
    TextReActAgent(model(openai_fake), [], auto_format_instructions=False).invoke("alone")
    assert sent(openai_fake)[-1]["messages"] == [{"role": "user", "content": "alone"}]


def test_model_failure_raises(openai_fake):
    rec = Recorder("rec")
    openai_fake.script(action("rec", "{}"), F.error(500, "upstream gone"))
    with pytest.raises(RuntimeError, match="upstream gone"):
        TextReActAgent(model(openai_fake), [rec.tool]).invoke("q")


@pytest.mark.parametrize("kw, exc, text", [
    ({"tools": ()}, TypeError, "argument 'tools'"),
    ({"system_prompt": 3}, TypeError, "argument 'system_prompt'"),
    ({"max_iterations": -1}, OverflowError, ""),
    ({"auto_format_instructions": 1}, TypeError, "argument 'auto_format_instructions'"),
    ({}, ValueError, "model must be " + ALL_MODEL_CLASSES),
])
def test_constructor_errors(kw, exc, text):
    kw = {"model": None, "tools": [], **kw}
    with pytest.raises(exc) as e:
        TextReActAgent(**kw)
    assert str(e.value).startswith(text)


def types(events):
    return [e["type"] for e in events]


def test_stream_events_of_a_tool_turn_and_a_final(openai_fake):
    rec = Recorder("rec")
    openai_fake.script(action("rec", '{"echo": "hi"}'), final("bye", thought="ok"))
    events = list(TextReActAgent(model(openai_fake), [rec.tool]).stream("q"))
    assert types(events) == ["iteration_start", "llm_response", "parsed_action", "tool_start", "tool_result",
                             "iteration_start", "llm_response", "parsed_final", "final"]
    assert events[2] == {"type": "parsed_action", "iteration": 1, "thought": "let me see", "tool": "rec",
                         "input": {"echo": "hi"}}
    assert events[3] == {"type": "tool_start", "iteration": 1, "tool": "rec", "input": {"echo": "hi"}}
    assert list(events[4]) == ["type", "iteration", "tool", "observation", "is_error", "duration_ms"]
    assert (events[4]["observation"], events[4]["is_error"]) == ("hi", False)
    assert events[7] == {"type": "parsed_final", "iteration": 2, "thought": "ok", "answer": "bye"}
    assert events[8] == {"type": "final", "answer": "bye", "iterations": 2}


@pytest.mark.parametrize("replies, max_iterations, tail", [
    ([], 0, [{"type": "max_iterations", "iterations": 0}]),
    ([action("ghost", "{}")], 5, [{"type": "tool_not_found", "iteration": 1, "tool": "ghost", "available": ["rec", "two"]}]),
])
def test_stream_ends(openai_fake, replies, max_iterations, tail):
    openai_fake.script(*replies)
    agent = TextReActAgent(model(openai_fake), [Recorder("rec").tool, Recorder("two").tool], max_iterations=max_iterations)
    events = list(agent.stream("q"))
    assert events[-len(tail):] == tail
    if replies:
        assert "tool_start" not in types(events)


def test_stream_parse_error_and_model_failure(openai_fake):
    openai_fake.script(text_reply("no format here"))
    events = list(TextReActAgent(model(openai_fake), []).stream("q"))
    assert types(events) == ["iteration_start", "llm_response", "parse_error"]
    assert events[2]["error"].startswith("parse error: ") and events[2]["raw_response"] == "no format here"

    openai_fake.script(action("rec", "{}"), F.error(500, "down"))
    it = TextReActAgent(model(openai_fake), [Recorder("rec").tool]).stream("q")
    assert types([next(it) for _ in range(6)])[-1] == "iteration_start"
    with pytest.raises(RuntimeError, match="down"):
        next(it)
    for _ in range(2):
        with pytest.raises(StopIteration, match="^text-react event stream exhausted$"):
            next(it)


def test_duplicate_tool_names_list_and_call_the_later(openai_fake):
    first, second = Recorder("rec", result="first"), Recorder("rec", result="second")
    openai_fake.script(action("rec", "{}"), final("ok"))
    out = TextReActAgent(model(openai_fake), [first.tool, second.tool]).invoke("q")
    assert out["trace"][0]["observation"] == "second" and not first.calls
    assert sent(openai_fake)[0]["messages"][0]["content"] == react_format_instructions(["rec: records its calls"])


def test_releasing_the_stream_starts_no_later_call(openai_fake):
    import time
    rec = Recorder("rec")
    openai_fake.script(*[action("rec", '{"delay": 0.1}')] * 5)
    it = TextReActAgent(model(openai_fake), [rec.tool]).stream("q")
    assert next(it)["type"] == "iteration_start"
    del it
    time.sleep(0.3)  # longer than a tool call and a model turn
    assert len(sent(openai_fake)) <= 2 and len(rec.calls) <= 1
