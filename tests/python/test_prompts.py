"""corvane.prompts: chat prompt templates, prompt values, few-shot templates, example selectors,
skills, the system-prompt builder and the instruction-file readers."""
import json
import os
import socket
import stat
import subprocess
import sys

import pytest

from corvane.prompts import (
    ChatPromptTemplate,
    FewShotChatPromptTemplate,
    LengthBasedExampleSelector,
    PromptValue,
    SemanticSimilarityExampleSelector,
    Skill,
    SystemPromptBuilder,
    load_agents_md,
    load_skills_dir,
)
from tests.fakes.base import Reply
from tests.fakes.openai import OpenAIService, embeddings_reply


def chat():
    return ChatPromptTemplate.from_messages(
        [("system", "You are {{ persona | default('helpful') }}."), ("placeholder", "history"), ("human", "{{ q }}")]
    )


# -- ChatPromptTemplate ------------------------------------------------------------------------

def test_from_messages_roles_and_slots():
    t = ChatPromptTemplate.from_messages(
        [("Human", "a"), ("AI", "b"), ("SYSTEM", "c"), ("Tool", "d"), ("Messages_Placeholder", "h"),
         ("optional_placeholder", "o")]
    )
    assert len(t) == 6
    assert t.placeholder_names() == ["h", "o"]
    assert [m["role"] for m in t.to_dict()["messages"]] == ["user", "assistant", "system", "tool", "placeholder", "placeholder"]
    assert repr(t) == 'ChatPromptTemplate(placeholders=["h", "o"])'
    assert repr(ChatPromptTemplate()) == "ChatPromptTemplate(placeholders=[])"


@pytest.mark.parametrize(
    "messages, exc, text",
    [
        ([("bot", "x")], ValueError, "unknown role: 'bot' (expected system / user / assistant / tool)"),
        ([("user", "x", "y")], ValueError, "each message must be a (role, content) 2-tuple"),
        ([["user", "x"]], ValueError, "each message must be a (role, content) tuple"),
        ([(1, "x")], TypeError, None),
        ((("user", "x"),), TypeError, "argument 'messages'"),
    ],
)
def test_from_messages_rejects_bad_rows(messages, exc, text):
    with pytest.raises(exc) as e:
        ChatPromptTemplate.from_messages(messages)
    if text:
        assert text in str(e.value)


def test_builders_return_new_templates():
    empty = ChatPromptTemplate()
    one = empty.system("s {{ x }}")
    assert len(empty) == 0 and len(one) == 1
    full = one.user("u").assistant("a").placeholder("h").optional_placeholder("o")
    assert len(full) == 5 and len(one) == 1
    with pytest.raises(TypeError):
        empty.user(5)


def test_format_fill_and_take_messages():
    value = chat().format({"q": "hi <b>&", "persona": "a pirate"})
    assert value.with_placeholder("history", [{"role": "human", "content": "earlier", "extra": 1}]) is value
    assert value.to_messages() == [
        {"role": "system", "content": "You are a pirate."},
        {"role": "user", "content": "earlier"},
        {"role": "user", "content": "hi <b>&"},
    ]
    assert value.to_messages() == value.to_messages()
    assert list(value.to_messages()[0]) == ["role", "content"]


def test_format_errors():
    with pytest.raises(RuntimeError, match=r"^template error: undefined value: 'q' is undefined \(in <string>:1\)$"):
        chat().format()
    with pytest.raises(TypeError, match="argument 'vars'"):
        chat().format(["q"])
    with pytest.raises(TypeError):
        chat().format({1: "x"})
    assert ChatPromptTemplate().user("{% if q is defined %}{{ q }}{% endif %}").format().to_messages() == [
        {"role": "user", "content": ""}
    ]


def test_prompt_value_lifecycle():
    t = chat().optional_placeholder("extra")
    value = t.format({"q": "x"})
    with pytest.raises(RuntimeError, match="required placeholder `history` was never filled"):
        value.to_messages()
    with pytest.raises(ValueError, match="message dict missing 'content'"):
        value.with_placeholder("history", [{"role": "user"}])
    with pytest.raises(ValueError, match="each message must be a dict"):
        value.with_placeholder("history", ["x"])
    with pytest.raises(TypeError):
        value.with_placeholder("history", [{"role": "user", "content": ["parts"]}])
    value.with_placeholder("history", [])  # the bad lists left the value usable
    assert [m["content"] for m in value.to_messages()] == ["You are helpful.", "x"]
    with pytest.raises(RuntimeError, match="placeholder `history` not found \\(or already filled\\)"):
        value.with_placeholder("history", [])
    with pytest.raises(RuntimeError, match="PromptValue already consumed"):
        value.to_messages()
    with pytest.raises(TypeError, match="No constructor defined for PromptValue"):
        PromptValue()


def test_two_slots_of_one_name_are_filled_together():
    t = ChatPromptTemplate().placeholder("h").user("q").placeholder("h")
    msgs = t.format().with_placeholder("h", [{"role": "assistant", "content": "a"}]).to_messages()
    assert [m["content"] for m in msgs] == ["a", "q", "a"]


def test_stored_form_round_trip():
    t = ChatPromptTemplate().optional_placeholder("notes")
    assert t.to_dict() == {"messages": [{"name": "notes", "optional": True, "role": "placeholder"}]}
    assert list(t.to_dict()["messages"][0]) == ["name", "optional", "role"]
    assert ChatPromptTemplate.from_dict(t.to_dict()).to_json() == t.to_json()
    spec = {"messages": [{"role": "system", "template": "{{ a }} {{ b }}"}, {"role": "tool", "template": "r"}],
            "partials": {"a": "A", "b": 1}}
    loaded = ChatPromptTemplate.from_dict(spec)
    assert loaded.format({"b": 2}).to_messages()[0]["content"] == "A 2"
    # A template holding a tool message reads back from both stored forms.
    assert ChatPromptTemplate.from_json(loaded.to_json()).to_dict() == spec
    assert json.loads(loaded.to_json()) == spec
    assert loaded.to_json().startswith('{\n  "messages": [\n    {\n      "role": "system",')


@pytest.mark.parametrize(
    "spec, text",
    [
        ({"messages": [{"role": "Human", "template": "x"}]},
         "other: messages[0]: unknown role `Human` (valid: system, user, assistant, placeholder)"),
        ({"messages": {}}, "other: ChatPromptTemplate: missing `messages` array"),
        ({"messages": [{"role": "user"}, 5]}, "other: messages[0]: missing `template`"),
        ({"messages": [{"role": "placeholder"}]}, "other: messages[0]: placeholder needs `name`"),
    ],
)
def test_from_dict_errors(spec, text):
    with pytest.raises(ValueError) as e:
        ChatPromptTemplate.from_dict(spec)
    assert str(e.value) == text


def test_from_json_errors():
    with pytest.raises(ValueError, match="^other: ChatPromptTemplate::from_json: "):
        ChatPromptTemplate.from_json("{not json")
    with pytest.raises(TypeError):
        ChatPromptTemplate.from_dict([])


def test_add_and_extend():
    a = ChatPromptTemplate.from_dict({"messages": [{"role": "system", "template": "{{ x }}"}], "partials": {"x": 1}})
    b = ChatPromptTemplate.from_dict({"messages": [{"role": "placeholder", "name": "h"}], "partials": {"x": 2}})
    assert (a + b).to_dict() == a.extend(b).to_dict()
    assert (a + b).to_dict()["partials"] == {"x": 2}
    assert len(a) == 1 and len(b) == 1
    with pytest.raises(TypeError):
        a + 1
    with pytest.raises(TypeError, match="argument 'other'"):
        a.extend(1)


# -- FewShotChatPromptTemplate -------------------------------------------------------------------

def few_shot(examples, prefix="You translate English to French. {{ not_rendered }}"):
    example_prompt = ChatPromptTemplate().user("{{ input }}").assistant("{{ output }}")
    return FewShotChatPromptTemplate(example_prompt, examples, ChatPromptTemplate().user("{{ question }}"), prefix)


def test_few_shot_layout():
    fs = few_shot([{"input": "hi", "output": "salut"}, {"input": "yes", "output": "oui"}])
    msgs = fs.format({"question": "no"})
    assert len(msgs) == 1 + 2 * 2 + 1
    assert msgs[0] == {"role": "system", "content": "You translate English to French. {{ not_rendered }}"}
    assert msgs[-1] == {"role": "user", "content": "no"}
    assert repr(fs) == "FewShotChatPromptTemplate(examples=2)"
    assert few_shot([], prefix=None).format({"question": "q"}) == [{"role": "user", "content": "q"}]


def test_few_shot_errors():
    # The call's variables do not reach the examples.
    with pytest.raises(RuntimeError, match=r"^other: few-shot: rendering example 1 failed: template error: undefined value: 'output'"):
        few_shot([{"input": "a", "output": "b"}, {"input": "c"}]).format({"question": "q", "output": "x"})
    bad = FewShotChatPromptTemplate(ChatPromptTemplate().user("{{ x"), [{}], ChatPromptTemplate(), None)
    with pytest.raises(RuntimeError, match="rendering example 0 failed: template error: syntax error"):
        bad.format()
    slots = FewShotChatPromptTemplate(ChatPromptTemplate(), [], ChatPromptTemplate().placeholder("h"))
    with pytest.raises(RuntimeError, match="input_prompt declared a placeholder slot"):
        slots.format()
    assert FewShotChatPromptTemplate(ChatPromptTemplate(), [], ChatPromptTemplate().optional_placeholder("h")).format() == []
    with pytest.raises(ValueError, match="each example must be a dict"):
        few_shot([1])
    with pytest.raises(TypeError):
        FewShotChatPromptTemplate(ChatPromptTemplate(), [], "not a template")


# -- LengthBasedExampleSelector --------------------------------------------------------------------

def test_length_selector_budget_walk():
    pool = [{"input": "a" * 12}, {"input": "b" * 16}, {"input": "c" * 20}]  # default costs 3, 4, 5
    sel = LengthBasedExampleSelector(pool, 7)
    assert sel.select() == pool[:2]
    assert sel.select_with_budget(6) == pool[:1]
    assert sel.select_with_budget(2) == []
    assert sel.pool_size() == 3
    assert repr(sel) == "LengthBasedExampleSelector(pool_size=3, max_tokens=7)"
    with pytest.raises(OverflowError):
        sel.select_with_budget(-1)
    with pytest.raises(OverflowError):
        LengthBasedExampleSelector(pool, -1)


def test_length_selector_counters():
    seen = []

    def counter(text):
        seen.append(text)
        return {"neg": -5, "str": "x"}.get(text, 100)

    pool = [{"input": "neg"}, {"input": "str"}, {"input": "big"}, {"input": "never"}]
    assert LengthBasedExampleSelector(pool, 10, counter=counter).select() == pool[:2]
    assert seen == ["neg", "str", "big"]  # the walk stops at the first entry that does not fit

    def raising(text):
        raise KeyError(text)

    # A raising counter falls back to the byte estimate: 7 bytes cost 1, 3 bytes cost 0.
    assert LengthBasedExampleSelector([{"input": "seven b"}, {"input": "abc"}], 1, counter=raising).select() == [
        {"input": "seven b"}, {"input": "abc"}]
    mixed = LengthBasedExampleSelector([{"input": "", "output": "abcd", "n": 5}], 1, fields=("input", "n", "output"),
                                       counter=lambda t: seen.append(t) or 0)
    seen.clear()
    mixed.select()
    assert seen == ["abcd"]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        LengthBasedExampleSelector(pool, 1, fields="input")
    with pytest.raises(ValueError, match="each pool entry must be a dict"):
        LengthBasedExampleSelector([1], 1)


def test_selected_entries_are_new_dicts_with_sorted_keys():
    entry = {"z": (1, 2), "a": 2**70, "input": "x"}
    out = LengthBasedExampleSelector([entry], 100).select()[0]
    assert list(out) == ["a", "input", "z"]
    assert out == {"a": float(2**70), "input": "x", "z": "(1, 2)"}


# -- SemanticSimilarityExampleSelector ------------------------------------------------------------

@pytest.fixture()
def embedder(fake_service):
    from corvane.embeddings import OpenAIEmbeddings

    fake = fake_service(OpenAIService)
    return fake, OpenAIEmbeddings("k", "m", 3, base_url=fake.base_url)


def vectors(*vs):
    return Reply.json(embeddings_reply([list(v) for v in vs]))


def test_similarity_selector_ranks_and_caches(embedder):
    fake, emb = embedder
    pool = [{"input": "far", "id": 0}, {"input": "near", "id": 1}, {"input": "near too", "id": 2}]
    sel = SemanticSimilarityExampleSelector(pool, emb)
    assert sel.select("q", 0) == [] and not fake.requests
    fake.script(vectors((0, 1, 0), (1, 0, 0), (1, 0, 0)), vectors((1, 0.1, 0)))
    assert [e["id"] for e in sel.select("q", 5)] == [1, 2, 0]  # ties keep pool order
    fake.script(vectors((0, 0, 0)))
    assert [e["id"] for e in sel.select("zero query", 2)] == [0, 1]
    assert len(fake.requests) == 3  # the pool was embedded once
    sel.warmup()
    assert len(fake.requests) == 3
    assert repr(sel) == "SemanticSimilarityExampleSelector(pool_size=3)" and sel.pool_size() == 3


def test_similarity_selector_failures_leave_it_cold(embedder):
    fake, emb = embedder
    sel = SemanticSimilarityExampleSelector([{"text": "a"}, {"text": "b"}], emb, key_field="text")
    fake.script(vectors((1, 0, 0)))
    with pytest.raises(RuntimeError, match="^provider error: embeddings: expected 2 vectors, got 1$"):
        sel.warmup()  # a hosted model refuses the short reply itself
    from corvane.embeddings import FunctionEmbeddings

    short = SemanticSimilarityExampleSelector([{"text": "a"}, {"text": "b"}],
                                              FunctionEmbeddings(lambda ts: [[1.0, 0.0, 0.0]], 3), key_field="text")
    with pytest.raises(RuntimeError, match="^other: embeddings provider returned 1 vectors for 2 pool entries$"):
        short.warmup()
    fake.script(vectors((1, 0, 0), (0, 1, 0)), vectors((0, 1, 0)))
    assert sel.select("b", 1) == [{"text": "b"}]
    missing = SemanticSimilarityExampleSelector([{"input": "a"}, {"other": "b"}], emb)
    with pytest.raises(RuntimeError, match=r"^invalid input: example 1 missing field `input` \(key_field for selector\)$"):
        missing.select("a", 1)
    assert SemanticSimilarityExampleSelector([], emb).select("a", 3) == []
    SemanticSimilarityExampleSelector([], emb).warmup()
    with pytest.raises(TypeError):
        SemanticSimilarityExampleSelector([], object())
    with pytest.raises(ValueError, match="each pool entry must be a dict"):
        SemanticSimilarityExampleSelector(["x"], emb)


# -- Skills, builder, files ------------------------------------------------------------------------

def test_skill_values():
    s = Skill("deploy", 'Ships "it"', "steps")
    assert (s.name, s.description, s.content, s.source) == ("deploy", 'Ships "it"', "steps", None)
    assert repr(s) == 'Skill(name="deploy", description="Ships \\"it\\"")'
    assert Skill("a", "b", "c", "/x/a.md").source == "/x/a.md"


def test_builder_changes_in_place_and_builds_markdown():
    b = SystemPromptBuilder("  You are helpful. \n")
    assert b.build() == "  You are helpful."
    assert b.with_skill(Skill("one", "first", "body one")) is b
    assert b.with_section("Blank", " \n\t") is b
    b.with_agents_md("old").with_agents_md("memory").with_agents_md("   ")
    b.with_skills([Skill("two", "second", "body two")]).with_section("Rules", "be brief")
    assert b.build() == (
        "  You are helpful.\n\n## Memory (AGENTS.md)\n\nmemory\n\n## Skills\n\n"
        "Available reusable skills \u2014 invoke when their description matches the task.\n\n"
        "### one\n\nfirst\n\nbody one\n\n### two\n\nsecond\n\nbody two\n\n\n## Rules\n\nbe brief"
    )
    with pytest.raises(TypeError):
        b.with_skills([Skill("x", "y", "z"), 1])
    with pytest.raises(TypeError):
        b.with_skills((Skill("x", "y", "z"),))
    assert "### x" not in b.build()
    assert SystemPromptBuilder(" ").build() == ""
    long = SystemPromptBuilder("line one\n" + "x" * 80)
    assert repr(long) == 'SystemPromptBuilder(preview="line one\\n' + "x" * 51 + '")'


def test_load_agents_md(tmp_path):
    (tmp_path / "AGENTS.md").write_text("Be kind.\n", encoding="utf-8")
    assert load_agents_md(str(tmp_path / "AGENTS.md")) == "Be kind.\n"
    assert load_agents_md(str(tmp_path / "missing.md")) is None
    with pytest.raises(OSError, match=r"Is a directory \(os error 21\)"):
        load_agents_md(str(tmp_path))
    (tmp_path / "bad.md").write_bytes(b"\xff")
    with pytest.raises(OSError, match="valid UTF-8"):
        load_agents_md(str(tmp_path / "bad.md"))


def test_load_skills_dir(tmp_path):
    (tmp_path / "b.MD").write_text("---\nname: 'Bee'\ndescription: \"Buzz\"\n---\nbody b\n", encoding="utf-8")
    (tmp_path / "a.md").write_text("\n# Alpha steps\nbody a", encoding="utf-8")
    (tmp_path / ".hidden.md").write_text("x", encoding="utf-8")
    (tmp_path / "c.txt").write_text("x", encoding="utf-8")
    outside = tmp_path.parent / (tmp_path.name + "-outside.md")
    outside.write_text("secret", encoding="utf-8")
    os.symlink(outside, tmp_path / "leak.md")
    skills = load_skills_dir(str(tmp_path))
    assert [(s.name, s.description) for s in skills] == [("a", "Alpha steps"), ("Bee", "Buzz")]
    assert skills[1].content == "body b\n" and skills[1].source == str(tmp_path / "b.MD")
    assert load_skills_dir(str(tmp_path / "nope")) == []
    with pytest.raises(OSError, match=r"Not a directory \(os error 20\)"):
        load_skills_dir(str(tmp_path / "c.txt"))
    (tmp_path / "z.md").write_bytes(b"\xc3")
    with pytest.raises(OSError):
        load_skills_dir(str(tmp_path))


def test_load_skills_dir_passes_over_fifos_sockets_and_devices(tmp_path):
    """A FIFO named x.md would be waited on for ever with the interpreter lock held, a device like
    /dev/zero read until memory runs out: entries that are neither files nor folders are skipped.
    Run in a child, so that a wait cannot stop the tests."""
    (tmp_path / "a.md").write_text("# Alpha", encoding="utf-8")
    os.mkfifo(tmp_path / "fifo.md")
    os.symlink(tmp_path / "fifo.md", tmp_path / "link.md")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "socket.md"))
    try:
        os.mknod(tmp_path / "zero.md", stat.S_IFCHR | 0o600, os.makedev(1, 5))
    except PermissionError:
        pass  # no right to make devices here: the FIFO and the socket still show the fault
    (tmp_path / "z.md").write_text("# Zed", encoding="utf-8")
    code = f"from corvane.prompts import load_skills_dir; print([s.name for s in load_skills_dir({str(tmp_path)!r})])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    listener.close()
    assert (done.returncode, done.stdout.strip()) == (0, "['a', 'z']"), done.stderr
