"""SupervisorAgent (tool schemas as sent, hand-off results and error texts, the run's end) and
SubagentTool (schema, call results, errors, repr)."""

import json

import pytest

from agent_support import ALL_MODEL_CLASSES, Recorder, calls_reply, model, sent, text_reply
from corvane.agents import ReactAgent, SupervisorAgent
from corvane.tools import CalculatorTool, SubagentTool
from openai_support import openai_fake  # noqa: F401
from tests.fakes import openai as F

HANDOFF_DESCRIPTION = ("Delegate to a worker. Known workers: {}. Provide `worker` (name) and `message` "
                       "(the instruction to forward).")
FINISH_DESCRIPTION = ("Emit the final answer when the user's question is fully resolved. The agent loop stops "
                      "after this tool is called.")


def tool_texts(result):
    return {m["tool_call_id"]: m["content"] for m in result["messages"] if m["role"] == "tool"}


def test_schemas_as_sent_and_a_full_run(openai_fake):
    m = model(openai_fake)
    workers = {"writer": ReactAgent(m, [], system_prompt="You write."), "critic": ReactAgent(m, [])}
    sup = SupervisorAgent(m, workers)
    assert sup.worker_names() == ["writer", "critic"]
    openai_fake.script(
        calls_reply(("h1", "handoff", {"worker": "writer", "message": "draft it", "extra": 1})),
        text_reply("a draft"),                                  # the writer's own run
        calls_reply(("h2", "handoff", ["critic", "judge it"])),  # array form, in field order
        text_reply("fine"),                                     # the critic's run
        calls_reply(("f1", "finish", {"answer": "the draft"})),
        text_reply("Here it is."))
    out = sup.invoke("write something")
    bodies = sent(openai_fake)
    assert [t["function"] for t in bodies[0]["tools"]] == [
        {"name": "handoff", "description": HANDOFF_DESCRIPTION.format("writer, critic"),
         "parameters": {"properties": {"message": {"type": "string"}, "worker": {"type": "string"}},
                        "required": ["worker", "message"], "type": "object"}},
        {"name": "finish", "description": FINISH_DESCRIPTION,
         "parameters": {"properties": {"answer": {"type": "string"}}, "required": ["answer"], "type": "object"}}]
    assert bodies[0]["messages"] == [{"role": "user", "content": "write something"}]  # no system prompt
    # the worker saw only its own prompt and the message
    assert bodies[1]["messages"] == [{"role": "system", "content": "You write."}, {"role": "user", "content": "draft it"}]
    assert bodies[3]["messages"] == [{"role": "user", "content": "judge it"}]
    texts = tool_texts(out)
    assert texts == {"h1": '{"reply":"a draft","worker":"writer"}', "h2": '{"reply":"fine","worker":"critic"}',
                     "f1": '{"answer":"the draft"}'}
    # finish does not end the run: the model was called again
    assert out["iterations"] == 4 and out["messages"][-1] == {"role": "assistant", "content": "Here it is."}


@pytest.mark.parametrize("arguments, text", [
    ({"worker": "ghost", "message": "hi"}, "error: invalid input: unknown worker `ghost`"),
    ({"worker": " writer", "message": "hi"}, "error: invalid input: unknown worker ` writer`"),
    ({"worker": "Writer", "message": "hi"}, "error: invalid input: unknown worker `Writer`"),
    ({"worker": "writer"}, "error: invalid input: tool `handoff` args: missing field `message`"),
    ({"worker": 7, "message": "hi"}, "error: invalid input: tool `handoff` args: invalid type: integer, expected a string"),
    (["writer"], "error: invalid input: tool `handoff` args: invalid length 1, expected struct HandoffArgs with 2 elements"),
    ('"writer"', "error: invalid input: tool `handoff` args: invalid type: string, expected struct HandoffArgs"),
])
def test_handoff_error_texts(openai_fake, arguments, text):
    sup = SupervisorAgent(model(openai_fake), {"writer": ReactAgent(model(openai_fake), [])})
    openai_fake.script(calls_reply(("h1", "handoff", arguments)), text_reply("sorry"))
    assert tool_texts(sup.invoke("x")) == {"h1": text}


def test_failing_worker_and_finish_args(openai_fake):
    worker = ReactAgent(model(openai_fake), [])
    sup = SupervisorAgent(model(openai_fake), {"w": worker}, system_prompt="Lead.")
    openai_fake.script(calls_reply(("h1", "handoff", {"worker": "w", "message": "go"})),
                       F.error(500, "worker model down"),
                       calls_reply(("f1", "finish", {})), text_reply("done"))
    texts = tool_texts(sup.invoke("x"))
    assert texts["h1"].startswith("error: other: worker `w`: model error: ") and "worker model down" in texts["h1"]
    assert texts["f1"] == "error: invalid input: tool `finish` args: missing field `answer`"
    assert all(b["messages"][0] == {"role": "system", "content": "Lead."} for b in sent(openai_fake)[::2])


def test_empty_workers_and_hop_limits(openai_fake):
    sup = SupervisorAgent(model(openai_fake), {}, max_hops=0)
    assert sup.invoke("hi") == {"iterations": 0, "messages": [{"role": "user", "content": "hi"}]}
    assert sup.worker_names() == [] and not sent(openai_fake)
    openai_fake.script(*[calls_reply((f"h{i}", "handoff", {"worker": "x", "message": "y"})) for i in range(3)])
    out = SupervisorAgent(model(openai_fake), {}, max_hops=2).invoke("hi")
    assert out["iterations"] == 2 and out["messages"][-1]["role"] == "tool"
    assert sent(openai_fake)[0]["tools"][0]["function"]["description"] == HANDOFF_DESCRIPTION.format("")


@pytest.mark.parametrize("args, kw, exc, text", [
    ((None, []), {}, TypeError, "argument 'workers'"),
    ((None, {}), {"system_prompt": 1}, TypeError, "argument 'system_prompt'"),
    ((None, {}), {"max_hops": -1}, OverflowError, ""),
    ((None, {}), {}, ValueError, "model must be " + ALL_MODEL_CLASSES),
])
def test_supervisor_constructor_errors(args, kw, exc, text):
    with pytest.raises(exc) as e:
        SupervisorAgent(*args, **kw)
    assert str(e.value).startswith(text)


def test_supervisor_worker_values_and_keys(openai_fake):
    m = model(openai_fake)
    for bad in (CalculatorTool(), m, None):
        with pytest.raises(ValueError, match="^worker must be a ReactAgent$"):
            SupervisorAgent(m, {"w": bad})
    with pytest.raises(TypeError):
        SupervisorAgent(m, {1: ReactAgent(m, [])})


# ----------------------------------------------------------------------------------- SubagentTool

SUBAGENT_SUFFIX = ("\n\nDelegate a self-contained task to a subagent that will run its own tool-calling loop and "
                   "return a single answer string. The parent does NOT see the subagent's intermediate steps. Use "
                   "this to keep the parent's context small or to scope sub-tasks to a constrained tool set.")


def test_subagent_schema_and_result(openai_fake):
    inner = ReactAgent(model(openai_fake), [])
    tool = SubagentTool("research", "", inner)
    openai_fake.script(calls_reply(("s1", "research", {"task": "  find it\n", "ignored": True})),
                       text_reply("found"), text_reply("thanks"))
    out = ReactAgent(model(openai_fake), [tool]).invoke("x")
    bodies = sent(openai_fake)
    assert bodies[0]["tools"][0]["function"] == {
        "name": "research", "description": SUBAGENT_SUFFIX,
        "parameters": {"properties": {"task": {"description": "Self-contained task description for the subagent. "
                                               "State all required context \u2014 the subagent has none of the "
                                               "parent's prior messages.", "type": "string"}},
                       "required": ["task"], "type": "object"}}
    assert bodies[1]["messages"] == [{"role": "user", "content": "  find it\n"}]  # white space kept
    assert out["messages"][2]["content"] == '{"answer":"found","iterations":1,"message_count":2}'


@pytest.mark.parametrize("arguments, text", [
    ({"task": ""}, "subagent: `task` is empty"),
    ({"task": " \n\t"}, "subagent: `task` is empty"),
    ("do it", "subagent: missing `task`"),
    ({"task": 3}, "subagent: missing `task`"),
    ({"job": "x"}, "subagent: missing `task`"),
])
def test_subagent_argument_errors(openai_fake, arguments, text):
    tool = SubagentTool("sub", "d", ReactAgent(model(openai_fake), []))
    openai_fake.script(calls_reply(("s1", "sub", arguments)), text_reply("ok"))
    out = ReactAgent(model(openai_fake), [tool]).invoke("x")
    assert out["messages"][2]["content"] == "error: invalid input: " + text
    assert len(sent(openai_fake)) == 2  # the inner agent never ran


def test_subagent_inner_budget_and_failure(openai_fake):
    rec = Recorder()
    stopped = SubagentTool("sub", "d", ReactAgent(model(openai_fake), [rec.tool], max_iterations=1))
    openai_fake.script(calls_reply(("s1", "sub", {"task": "t"})), calls_reply(("i1", "rec", {})), text_reply("ok"))
    out = ReactAgent(model(openai_fake), [stopped]).invoke("x")
    assert json.loads(out["messages"][2]["content"]) == {"answer": "", "iterations": 1, "message_count": 3}

    looping = SubagentTool("sub", "d", ReactAgent(model(openai_fake), [rec.tool], max_iterations=12))
    openai_fake.script(calls_reply(("s1", "sub", {"task": "t"})),
                       *[calls_reply((f"i{i}", "rec", {})) for i in range(13)], text_reply("ok"))
    out = ReactAgent(model(openai_fake), [looping]).invoke("x")
    assert out["messages"][2]["content"] == \
        "error: invalid input: subagent: inner invocation failed: recursion limit (25) reached"


@pytest.mark.parametrize("name, shown", [
    ("research", 'SubagentTool(name="research")'),
    ('a"b\\c', 'SubagentTool(name="a\\"b\\\\c")'),
    ("t\tr\rn\n0\0", 'SubagentTool(name="t\\tr\\rn\\n0\\0")'),
    ("bell\x07é", 'SubagentTool(name="bell\\u{7}é")'),
])
def test_subagent_repr_and_name(openai_fake, name, shown):
    tool = SubagentTool(name, "", ReactAgent(model(openai_fake), []))
    assert repr(tool) == shown and tool.name == name


def test_subagent_constructor_errors(openai_fake):
    with pytest.raises(TypeError, match="argument 'agent'"):
        SubagentTool("n", "d", model(openai_fake))
    with pytest.raises(TypeError, match="argument 'name'"):
        SubagentTool(1, "d", ReactAgent(model(openai_fake), []))
