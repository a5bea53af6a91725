"""PlanAndExecuteAgent: the planner request, plan reading with its fallback, the max_steps cut,
the exact step prompts, step failures, argument checks and repr."""

import pytest

from agent_support import ALL_MODEL_CLASSES, Recorder, calls_reply, model, sent, text_reply
from corvane.agents import PlanAndExecuteAgent
from corvane.tools import CalculatorTool
from openai_support import openai_fake  # noqa: F401
from tests.fakes import openai as F

DEFAULT_PLANNER = (
    "You are a planning assistant. Given a user task, write a SHORT numbered list (1-7 steps) of concrete sub-tasks "
    "an executor agent should perform IN ORDER to accomplish it. Each step must be:\n- Self-contained (no references "
    "to 'previous step' beyond what's in context)\n- Concrete and actionable (not 'think about X')\n- One sentence\n\n"
    "Output ONLY the numbered list \u2014 no preamble, no commentary.")


def step_prompt(task, plan, k, prior, step):
    listing = "\n".join(f"{i}. {s}" for i, s in enumerate(plan, 1))
    out = f"Original task:\n{task}\n\nFull plan:\n{listing}\n"
    if prior.strip():
        out += "\nPrior step outputs:" + prior + "\n"
    return out + f"\nNow execute step {k} of {len(plan)}:\n{step}\n\nOutput ONLY the result of this step."


def test_a_two_step_run(openai_fake):
    openai_fake.script(text_reply("Here:\n1. Find it\n2) Say it\nThanks"), text_reply("forty"), text_reply("42"))
    out = PlanAndExecuteAgent(model(openai_fake)).invoke("Answer")
    assert list(out) == ["plan", "steps", "final_answer"]
    assert out == {"plan": ["Find it", "Say it"],
                   "steps": [{"step": "Find it", "output": "forty"}, {"step": "Say it", "output": "42"}],
                   "final_answer": "42"}
    planner, first, second = sent(openai_fake)
    assert len(DEFAULT_PLANNER.encode()) == 392
    assert planner["temperature"] == 0.0 and "tools" not in planner
    assert planner["messages"] == [{"role": "system", "content": DEFAULT_PLANNER},
                                   {"role": "user", "content": "Task:\nAnswer\n\nProvide the numbered plan."}]
    plan = ["Find it", "Say it"]
    assert first["messages"] == [{"role": "user", "content": step_prompt("Answer", plan, 1, "", "Find it")}]
    assert second["messages"] == [{"role": "user", "content": step_prompt("Answer", plan, 2, "\n\nStep 1 output:\nforty",
                                                                           "Say it")}]
    assert "Prior step outputs:\n\nStep 1 output:\nforty\n\nNow execute step 2 of 2" in second["messages"][0]["content"]
    assert "temperature" not in first


@pytest.mark.parametrize("reply, plan", [
    ("1. alpha\n2) beta\n3: gamma", ["alpha", "beta", "gamma"]),
    ("- first thing\n* second thing\n", ["first thing", "second thing"]),  # the fallback reader
    ("\u2022 3) dotted\n---\n", ["dotted"]),
    ('1. "Quoted step"\n2. plain', ["Quoted step", "plain"]),
    ("**Bold** rest\r\n* 4 word\n- 1 - 2.\n", ["Bold** rest", "word"]),
    ("", []),
])
def test_plan_reading(openai_fake, reply, plan):
    openai_fake.script(text_reply(reply), *[text_reply(f"out {i}") for i in range(len(plan))])
    out = PlanAndExecuteAgent(model(openai_fake)).invoke("t")
    assert out["plan"] == plan and [s["step"] for s in out["steps"]] == plan
    assert out["final_answer"] == (f"out {len(plan) - 1}" if plan else "")


def test_max_steps_cut_and_zero(openai_fake):
    ten = "\n".join(f"{i}. step {i}" for i in range(1, 11))
    openai_fake.script(text_reply(ten), *[text_reply("ok")] * 3)
    out = PlanAndExecuteAgent(model(openai_fake), max_steps=3).invoke("t")
    assert out["plan"] == ["step 1", "step 2", "step 3"]
    assert all("of 3:" in b["messages"][0]["content"] for b in sent(openai_fake)[1:])
    openai_fake.script(text_reply(ten))
    assert PlanAndExecuteAgent(model(openai_fake), max_steps=0).invoke("t") == \
        {"plan": [], "steps": [], "final_answer": ""}


def test_executor_tools_system_and_turn_limit(openai_fake):
    rec = Recorder()
    planner, executor = model(openai_fake), model(openai_fake)
    openai_fake.script(text_reply("1. use the tool\n2. answer"), calls_reply(("c1", "rec", {})),
                       text_reply("second"))
    out = PlanAndExecuteAgent(planner, executor, [rec.tool], planner_system="Plan.", executor_system="Execute.",
                              max_iterations_per_step=1).invoke("t")
    assert out["steps"][0]["output"] == "" and out["final_answer"] == "second"
    bodies = sent(openai_fake)
    assert bodies[0]["messages"][0] == {"role": "system", "content": "Plan."}
    assert bodies[1]["messages"][0] == {"role": "system", "content": "Execute."}
    assert [t["function"]["name"] for t in bodies[1]["tools"]] == ["rec"]
    assert "\nPrior step outputs:\n\nStep 1 output:\n\n" in bodies[2]["messages"][1]["content"]


def test_failures(openai_fake):
    openai_fake.script(F.error(500, "planner down"))
    with pytest.raises(RuntimeError, match="planner down") as e:
        PlanAndExecuteAgent(model(openai_fake)).invoke("t")
    assert "plan_execute" not in str(e.value)
    openai_fake.script(text_reply("1. a\n2. b"), text_reply("fine"), F.error(500, "executor down"))
    with pytest.raises(RuntimeError, match=r"^other: plan_execute: step: model error: .*executor down"):
        PlanAndExecuteAgent(model(openai_fake)).invoke("t")


@pytest.mark.parametrize("kw, exc, text", [
    ({"tools": ()}, TypeError, "argument 'tools'"),
    ({"planner_system": 1}, TypeError, "argument 'planner_system'"),
    ({"executor_system": b"x"}, TypeError, "argument 'executor_system'"),
    ({"max_steps": None}, TypeError, "argument 'max_steps'"),
    ({"max_steps": -1}, OverflowError, ""),
    ({"max_iterations_per_step": 2**32}, OverflowError, ""),
    ({"planner": None}, ValueError, "model must be " + ALL_MODEL_CLASSES),
    ({"executor": 5}, ValueError, "model must be "),
    ({"tools": [object()]}, ValueError, "expected a corvane.tools tool (FunctionTool, BraveSearchTool, ...)"),
])
def test_constructor_errors(openai_fake, kw, exc, text):
    kw = {"planner": model(openai_fake), **kw}
    with pytest.raises(exc) as e:
        PlanAndExecuteAgent(**kw)
    assert str(e.value).startswith(text)


def test_repr_and_task_type(openai_fake):
    agent = PlanAndExecuteAgent(model(openai_fake), tools=[CalculatorTool()], max_steps=2)
    assert repr(agent) == "PlanAndExecuteAgent()"
    with pytest.raises(TypeError, match="argument 'task'"):
        agent.invoke(3)
