"""create_deep_agent: the assembled system prompt, the tool list and its order, argument checks and
the file errors."""

import json

import pytest

from agent_support import ALL_MODEL_CLASSES, Recorder, model, sent
from corvane.agents import ReactAgent
from corvane.deep_agent import create_deep_agent
from corvane.tools import CalculatorTool
from openai_support import openai_fake  # noqa: F401

DEFAULT_BASE = (
    "You are a capable autonomous agent. For multi-step work, use the `planning` tool to track your todo list. For "
    "scratch state that should not pollute the chat history (large file dumps, intermediate notes, working "
    "scratchpads), use the `vfs` virtual-filesystem tool. Reach for tools when they shorten the path to the answer; "
    "do not call them for trivial work the model can do directly.")


def first_request(fake, agent):
    """The system prompt (None without one) and the tool names of the agent's first request."""
    agent.invoke("hi")
    body = sent(fake)[-1]
    system = body["messages"][0]["content"] if body["messages"][0]["role"] == "system" else None
    return system, [t["function"]["name"] for t in body.get("tools", [])]


def test_defaults(openai_fake):
    agent = create_deep_agent(model(openai_fake))
    assert isinstance(agent, ReactAgent)
    assert len(DEFAULT_BASE.encode()) == 383
    assert first_request(openai_fake, agent) == (DEFAULT_BASE, ["planning", "vfs"])


def test_memory_and_skills(openai_fake, tmp_path):
    (tmp_path / "AGENTS.md").write_text("Use tabs.\n", encoding="utf-8")
    skills = tmp_path / "skills"
    skills.mkdir()
    (skills / "a.md").write_text("---\nname: Alpha\ndescription: First one\n---\n  do alpha  \n", encoding="utf-8")
    (skills / "b.md").write_text("---\nname: Beta\ndescription: Second\n---\nbeta body\n", encoding="utf-8")
    rec = Recorder()
    agent = create_deep_agent(model(openai_fake), [rec.tool, CalculatorTool()], agents_md_path=str(tmp_path / "AGENTS.md"),
                              skills_dir=str(skills))
    system, tools = first_request(openai_fake, agent)
    assert tools == ["rec", "calculator", "planning", "vfs"]
    assert system == (DEFAULT_BASE + "\n\n## Memory (AGENTS.md)\n\nUse tabs.\n\n## Skills\n\n"
                      "Available reusable skills \u2014 invoke when their description matches the task.\n\n"
                      "### Alpha\n\nFirst one\n\ndo alpha\n\n### Beta\n\nSecond\n\nbeta body")


@pytest.mark.parametrize("kw, expected", [
    ({"agents_md_path": "missing.md"}, (DEFAULT_BASE, ["planning", "vfs"])),
    ({"agents_md_path": "blank.md"}, (DEFAULT_BASE, ["planning", "vfs"])),
    ({"skills_dir": "no-such-dir"}, (DEFAULT_BASE, ["planning", "vfs"])),
    ({"system_prompt": ""}, (None, ["planning", "vfs"])),
    ({"system_prompt": "  \n", "with_planning": False}, (None, ["vfs"])),
    ({"system_prompt": "Mine.  ", "with_vfs": False}, ("Mine.", ["planning"])),
    ({"with_planning": False, "with_vfs": False, "tools": None}, (DEFAULT_BASE, [])),
])
def test_prompt_and_tool_variants(openai_fake, tmp_path, kw, expected):
    (tmp_path / "blank.md").write_text("  \n\n", encoding="utf-8")
    kw = {k: str(tmp_path / v) if k in ("agents_md_path", "skills_dir") else v for k, v in kw.items()}
    assert first_request(openai_fake, create_deep_agent(model(openai_fake), **kw)) == expected


def test_each_agent_gets_its_own_planning_tool(openai_fake):
    from agent_support import calls_reply, text_reply
    a, b = create_deep_agent(model(openai_fake)), create_deep_agent(model(openai_fake))
    openai_fake.script(calls_reply(("c1", "planning", {"action": "add", "content": "one"})), text_reply("ok"),
                       calls_reply(("c2", "planning", {"action": "list"})), text_reply("ok"))
    a.invoke("x")
    listed = json.loads(b.invoke("y")["messages"][2]["content"])
    assert listed["items"] == []


def test_file_errors(openai_fake, tmp_path):
    with pytest.raises(OSError, match="^agents_md: "):
        create_deep_agent(model(openai_fake), agents_md_path=str(tmp_path))  # a directory
    (tmp_path / "latin1.md").write_bytes(b"caf\xe9\n")
    with pytest.raises(OSError, match="^agents_md: "):
        create_deep_agent(model(openai_fake), agents_md_path=str(tmp_path / "latin1.md"))
    with pytest.raises(OSError, match="^skills_dir: "):
        create_deep_agent(model(openai_fake), skills_dir=str(tmp_path / "latin1.md"))  # not a directory
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "x.md").write_bytes(b"\xff\xfe")
    with pytest.raises(OSError, match="^skills_dir: "):
        create_deep_agent(model(openai_fake), skills_dir=str(bad))


@pytest.mark.parametrize("kw, exc, text", [
    ({"tools": ()}, TypeError, "argument 'tools'"),
    ({"system_prompt": 1}, TypeError, "argument 'system_prompt'"),
    ({"agents_md_path": b"x"}, TypeError, "argument 'agents_md_path'"),
    ({"max_iterations": -1}, OverflowError, ""),
    ({"with_planning": 1}, TypeError, "argument 'with_planning'"),
    ({"tools": [42]}, ValueError, "expected a corvane.tools tool (FunctionTool, BraveSearchTool, ...)"),
])
def test_argument_errors(openai_fake, kw, exc, text):
    with pytest.raises(exc) as e:
        create_deep_agent(model(openai_fake), **kw)
    assert str(e.value).startswith(text)


def test_model_error_names_the_seventeen_classes():
    with pytest.raises(ValueError, match="^model must be " + ALL_MODEL_CLASSES + "$"):
        create_deep_agent(None)


def test_max_iterations_default_fifteen(openai_fake):
    from agent_support import calls_reply
    openai_fake.script(*[calls_reply((f"c{i}", "planning", {"action": "list"})) for i in range(16)])
    events = list(create_deep_agent(model(openai_fake)).stream("x"))
    assert events[-1]["type"] == "max_iterations_reached" and events[-1]["iterations"] == 15
