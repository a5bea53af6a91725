"""ReactAgent: constructor checks, the run on the graph engine (requests, result dicts, tool
result texts, turn limits), the schemas of decorated tools in the request, concurrency and shared tools."""

import pathlib
import threading
from typing import Optional

import pytest

from agent_support import (ALL_MODEL_CLASSES, ALL_TOOL_CLASSES, Recorder, calls_reply, compact, model, sent,
                           text_reply)
from corvane.agents import ReactAgent
from corvane.tools import FunctionTool, PlanningTool, tool
from openai_support import openai_fake  # noqa: F401


@pytest.mark.parametrize("args, kw, exc, text", [
    # tools is checked before the model is looked at
    ((None, ()), {}, TypeError, "argument 'tools'"),
    ((None, []), {}, ValueError, "model must be " + ALL_MODEL_CLASSES),
    # the model is examined before the tool elements
    ((None, [42]), {}, ValueError, "model must be "),
    ((None, []), {"system_prompt": 5}, TypeError, "argument 'system_prompt'"),
    ((None, []), {"max_iterations": None}, TypeError, "argument 'max_iterations'"),
    ((None, []), {"max_iterations": -1}, OverflowError, ""),
    ((None, []), {"max_iterations": 2**32}, OverflowError, ""),
])
def test_constructor_check_order(args, kw, exc, text):
    with pytest.raises(exc) as e:
        ReactAgent(*args, **kw)
    assert str(e.value).startswith(text)


def test_tool_element_of_no_tool_class(openai_fake):
    rec = Recorder()
    for bad in (42, print, {"name": "x"}, None):
        with pytest.raises(ValueError, match="^tools must be " + ALL_TOOL_CLASSES + "$"):
            ReactAgent(model(openai_fake), [rec.tool, bad])


def test_result_dicts_system_prompt_and_tool_texts(openai_fake):
    rec = Recorder()
    openai_fake.script(
        calls_reply(("c1", "rec", {"echo": "hello"}), ("c2", "rec", {"echo": {"b": 1, "a": [1, 2]}}),
                    ("c3", "rec", {"fail": "bad input"}), ("c4", "nope", {"z": 1, "y": None}),
                    ("c5", "rec", {"echo": None}), content="thinking"),
        text_reply("all done"))
    agent = ReactAgent(model(openai_fake), [rec.tool], system_prompt="Be brief.")
    out = agent.invoke("go")
    assert list(out) == ["iterations", "messages"] and out["iterations"] == 2
    msgs = out["messages"]
    assert msgs[0] == {"role": "user", "content": "go"}
    assert msgs[1] == {"role": "assistant", "content": "thinking", "tool_calls": [
        {"id": "c1", "name": "rec", "arguments": '{"echo":"hello"}'},
        {"id": "c2", "name": "rec", "arguments": '{"echo":{"a":[1,2],"b":1}}'},
        {"id": "c3", "name": "rec", "arguments": '{"fail":"bad input"}'},
        {"id": "c4", "name": "nope", "arguments": '{"y":null,"z":1}'},
        {"id": "c5", "name": "rec", "arguments": '{"echo":null}'}]}
    results = {m["tool_call_id"]: m for m in msgs[2:7]}
    assert all(list(m) == ["role", "content", "tool_call_id"] and m["role"] == "tool" for m in results.values())
    texts = {k: m["content"] for k, m in results.items()}
    assert texts["c1"] == "hello"
    assert texts["c2"] == compact({"a": [1, 2], "b": 1})
    assert texts["c3"].startswith("error: ") and "bad input" in texts["c3"]
    assert texts["c4"] == "error: unknown tool `nope`"
    assert texts["c5"] == "null"
    assert msgs[7] == {"role": "assistant", "content": "all done"}
    # the system prompt leads every request and never shows in the result
    bodies = sent(openai_fake)
    assert len(bodies) == 2
    for body in bodies:
        assert body["messages"][0] == {"role": "system", "content": "Be brief."}
        assert [t["function"]["name"] for t in body["tools"]] == ["rec"]
    assert len(bodies[1]["messages"]) == 1 + 7
    assert all(m["role"] != "system" for m in msgs)


def test_results_in_finishing_order(openai_fake):
    rec = Recorder()
    # "slow" ends after "fast" has: the first to be asked for is the last to finish. Its wait ends
    # once "fast" has left the tool, a moment before the agent takes that answer; the second it
    # then sleeps keeps it behind, however long the machine holds "fast" back in that moment.
    openai_fake.script(calls_reply(("slow", "rec", {"after": 1, "delay": 1, "echo": "s"}),
                                   ("fast", "rec", {"echo": "f"})),
                       text_reply("ok"))
    msgs = ReactAgent(model(openai_fake), [rec.tool]).invoke("x")["messages"]
    assert [m["tool_call_id"] for m in msgs[2:4]] == ["fast", "slow"]


def test_at_most_sixteen_tools_at_once(openai_fake):
    # Each call waits until as many run as may: one more would show. Three batches' worth, so that
    # a later batch too has 16 in flight with calls still to come: a cap that holds only until the
    # first calls are back shows there.
    total = 48
    rec = Recorder(gather=(16, total))
    openai_fake.script(calls_reply(*[(f"c{i}", "rec", {"echo": i}) for i in range(total)]),
                       text_reply("ok"))
    out = ReactAgent(model(openai_fake), [rec.tool]).invoke("x")
    assert len(rec.calls) == total and rec.peak == 16
    assert sorted(m["tool_call_id"] for m in out["messages"][2:2 + total]) == sorted(f"c{i}" for i in range(total))


def test_duplicate_tool_names_offer_both_schemas_and_run_the_later(openai_fake):
    first, second = Recorder(result="first"), Recorder(result="second")
    openai_fake.script(calls_reply(("c1", "rec", {})), text_reply("ok"))
    out = ReactAgent(model(openai_fake), [first.tool, second.tool]).invoke("x")
    assert out["messages"][2]["content"] == "second" and not first.calls
    assert [t["function"]["name"] for t in sent(openai_fake)[0]["tools"]] == ["rec", "rec"]


def search(query: str, limit: int = 10) -> list[str]:
    """Search the docs for `query`.

    The limit caps the hits."""


def measure(x: float, exact: bool, tags: list[str], unit: Optional[str] = None, extra: dict = None,
            where: pathlib.Path = None):
    pass


def collect(first, *rest, pairs: tuple[int, ...] = (), flag: Optional[bool], ids: set[int], **options):
    """
    Gather values.\t

    Details."""


def ping():
    """Ping."""


def obj(properties, *required):
    return {"type": "object", "properties": properties, "required": list(required)}


@pytest.mark.parametrize("func, name, description, parameters", [
    (search, None, "Search the docs for `query`.",
     obj({"query": {"type": "string"}, "limit": {"type": "integer"}}, "query")),
    # no docstring: the name; Optional[X] is X; a type it does not know is a string
    (measure, None, "measure",
     obj({"x": {"type": "number"}, "exact": {"type": "boolean"}, "tags": {"type": "array", "items": {}},
          "unit": {"type": "string"}, "extra": {"type": "object"}, "where": {"type": "string"}},
         "x", "exact", "tags")),
    # no annotation is a string; *args and **kwargs are left out; keyword-only parameters without a
    # default are required; the docstring's first paragraph is trimmed
    (collect, "gather", "Gather values.",
     obj({"first": {"type": "string"}, "pairs": {"type": "array", "items": {}}, "flag": {"type": "boolean"},
          "ids": {"type": "array", "items": {}}}, "first", "flag", "ids")),
    (ping, "ping_it", "Ping.", obj({})),
])
def test_decorated_tools_as_the_model_receives_them(openai_fake, func, name, description, parameters):
    openai_fake.script(text_reply("ok"))
    ReactAgent(model(openai_fake), [tool(func, name=name)]).invoke("x")
    assert sent(openai_fake)[0]["tools"] == [
        {"type": "function",
         "function": {"name": name or func.__name__, "description": description, "parameters": parameters}}]


def always_tools(fake, turns):
    fake.script(*[calls_reply((f"c{i}", "rec", {"echo": i})) for i in range(turns)])


@pytest.mark.parametrize("max_iterations, outcome", [
    (0, (0, 1)),       # the model is never called
    (10, (10, 21)),
    (11, (11, 23)),    # the refusing turn is superstep 23
    (12, "recursion limit (25) reached"),
    (20, "recursion limit (25) reached"),
])
def test_turn_budget_against_the_step_limit(openai_fake, max_iterations, outcome):
    rec = Recorder()
    always_tools(openai_fake, 14)
    agent = ReactAgent(model(openai_fake), [rec.tool], max_iterations=max_iterations)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError, match=r"^recursion limit \(25\) reached$"):
            agent.invoke("x")
        return
    out = agent.invoke("x")
    assert (out["iterations"], len(out["messages"])) == outcome
    assert len(sent(openai_fake)) == max_iterations
    if max_iterations:
        assert out["messages"][-1]["role"] == "tool"


@pytest.mark.parametrize("answer_turn, ok", [(12, True), (13, False)])
def test_answer_at_turn_twelve_ends_normally_thirteen_fails(openai_fake, answer_turn, ok):
    rec = Recorder()
    openai_fake.script(*[calls_reply((f"c{i}", "rec", {})) for i in range(answer_turn - 1)], text_reply("fin"))
    agent = ReactAgent(model(openai_fake), [rec.tool], max_iterations=50)
    if ok:
        out = agent.invoke("x")
        assert out["iterations"] == 12 and out["messages"][-1] == {"role": "assistant", "content": "fin"}
    else:
        with pytest.raises(RuntimeError, match=r"^recursion limit \(25\) reached$"):
            agent.invoke("x")


def test_model_error_and_tool_calls_finish_without_calls(openai_fake):
    from tests.fakes import openai as F
    from tests.fakes.base import Reply
    openai_fake.script(F.error(400, "bad request body"))
    with pytest.raises(RuntimeError, match="^model error: .*bad request body"):
        ReactAgent(model(openai_fake), []).invoke("x")
    # finish reason tool_calls without any call: the graph run ends with that reply
    openai_fake.script(Reply.json(F.chat_completion("odd", finish_reason="tool_calls")))
    out = ReactAgent(model(openai_fake), []).invoke("x")
    assert out["iterations"] == 1 and out["messages"][-1] == {"role": "assistant", "content": "odd"}


def test_empty_input_and_no_tools(openai_fake):
    openai_fake.script(calls_reply(("c1", "ghost", {})), text_reply("ok"))
    out = ReactAgent(model(openai_fake), []).invoke("")
    assert out["messages"][0] == {"role": "user", "content": ""}
    assert out["messages"][2]["content"] == "error: unknown tool `ghost`"
    assert "tools" not in sent(openai_fake)[0] or sent(openai_fake)[0]["tools"] == []


def test_two_threads_on_one_agent(openai_fake):
    rec = Recorder()
    agent = ReactAgent(model(openai_fake), [rec.tool])
    results = {}

    def run(word):
        results[word] = agent.invoke(word)

    threads = [threading.Thread(target=run, args=(w,)) for w in ("alpha", "beta")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for w in ("alpha", "beta"):  # the fake echoes the last message
        assert results[w]["messages"] == [{"role": "user", "content": w}, {"role": "assistant", "content": "echo: " + w}]


def test_tool_that_runs_another_agents_invoke(openai_fake):
    inner = ReactAgent(model(openai_fake), [])
    nested = FunctionTool("ask", "asks the inner agent", {"type": "object"},
                          lambda q: inner.invoke(q)["messages"][-1]["content"])
    openai_fake.script(calls_reply(("c1", "ask", {"q": "depth"})))
    out = ReactAgent(model(openai_fake), [nested]).invoke("outer")
    assert out["messages"][2]["content"] == "echo: depth"
    assert out["messages"][3]["content"] == "echo: echo: depth"


def test_planning_tool_shared_with_the_agent(openai_fake):
    plan = PlanningTool()
    openai_fake.script(calls_reply(("c1", "planning", {"action": "add", "content": "write tests"})), text_reply("ok"))
    out = ReactAgent(model(openai_fake), [plan]).invoke("x")
    assert not out["messages"][2]["content"].startswith("error")
    assert [i["content"] for i in plan.snapshot()] == ["write tests"]


def test_docs_and_signatures():
    from corvane.tools import SubagentTool
    assert ReactAgent.__text_signature__ == "(model, tools, system_prompt=None, max_iterations=10)"
    assert ReactAgent.__doc__.endswith("Prebuilt ReAct-style tool-calling agent. Give it a chat model and a list of\n"
                                       "tools; `invoke(user_message)` runs the tool-call loop until the model stops.")
    assert ReactAgent.stream_tokens.__doc__.endswith(
        "Buffer is 256 (vs 64 for `stream()`) because token deltas can arrive\nfaster than Python can drain.")
    assert "Wrap a `ReactAgent` as a tool so a parent agent can spawn it dynamically." in SubagentTool.__doc__
