"""corvane.parsers from Python: result shapes and key orders, the fixed instruction texts, error
classes and texts, and the fixer's prompts and call counts against the OpenAI fake."""

import subprocess
import sys

import pytest

from corvane import parsers as P
from corvane import providers
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

FUNCTIONS = ["parse_xml_tags", "parse_nested_xml", "parse_comma_list", "parse_numbered_list", "parse_markdown_list",
             "parse_boolean", "parse_react_step", "comma_list_format_instructions",
             "numbered_list_format_instructions", "markdown_list_format_instructions", "boolean_format_instructions",
             "xml_format_instructions", "react_format_instructions", "fix_with_llm", "parse_json_with_retry",
             "parse_partial_json", "repair_partial_json", "parse_markdown_tables"]


def test_module_holds_the_eighteen_functions():
    assert sorted(P.__all__) == sorted(FUNCTIONS)
    assert P.parse_json_with_retry.__text_signature__ == '(raw, model, schema_hint="", max_retries=1)'
    assert P.boolean_format_instructions.__text_signature__ == "()"


# --------------------------------------------------------------------------------------- shapes


@pytest.mark.parametrize("fn, text, expected", [
    (P.parse_comma_list, "Here you go: apple, banana, cherry.", ["apple", "banana", "cherry"]),
    (P.parse_numbered_list, "1. apple\n2. banana\n3) 'x'\n4. \"\"", ["apple", "banana", "x", ""]),
    (P.parse_markdown_list, "- apple\n* banana\n\u2022 cherry\n- ''", ["apple", "banana", "cherry", ""]),
    (P.parse_comma_list, "", []),
    (P.parse_nested_xml, "<root><item>a</item><item>b</item><name>foo</name></root>",
     {"root": {"item": ["a", "b"], "name": "foo"}}),
    (P.parse_nested_xml, "<b>2</b> and <a>1</a>", {"a": "1", "b": "2"}),
    (P.parse_nested_xml, "no tags at all", None),
    (P.parse_nested_xml, "", None),
    (P.parse_partial_json, '{"b": [1, "tw', {"b": [1, "tw"]}),
    (P.parse_partial_json, "", None),
    (P.parse_partial_json, "[1, 2, 3", None),  # the 3 may still grow
    (P.parse_partial_json, "answer: [1, 2, 3, ", [1, 2, 3]),
    (P.repair_partial_json, 'Sure: {"a": "x", "b', '{"a": "x"}'),
    (P.repair_partial_json, "plain prose", None),
    (P.parse_markdown_tables, "no table", []),
])
def test_results(fn, text, expected):
    got = fn(text)
    assert got == expected
    if isinstance(expected, dict):
        assert list(got) == sorted(expected)


def test_xml_tags():
    text = "<thinking>Let me work this out</thinking>\n<ANSWER> 42 &amp; more </answer>"
    assert P.parse_xml_tags(text, ["thinking", "Answer", "missing"]) == {"thinking": "Let me work this out",
                                                                       "Answer": "42 & more"}
    assert P.parse_xml_tags(text, ("thinking",)) == {"thinking": "Let me work this out"}
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        P.parse_xml_tags(text, "thinking")
    with pytest.raises(TypeError):
        P.parse_xml_tags(text, [1])
    with pytest.raises(TypeError):
        P.parse_xml_tags(b"<a>x</a>", ["a"])


def test_react_step_shapes():
    action = P.parse_react_step('Thought: I need the weather.\nAction: get_weather\nAction Input: {"city": "Paris"}')
    assert action == {"kind": "action", "thought": "I need the weather.", "tool": "get_weather",
                      "input": {"city": "Paris"}}
    assert list(action) == ["kind", "thought", "tool", "input"]
    final = P.parse_react_step("Final Answer: Paris")
    assert final == {"kind": "final", "thought": None, "answer": "Paris"}
    assert list(final) == ["kind", "thought", "answer"]
    assert P.parse_react_step("Action: t\nAction Input: plain words")["input"] == "plain words"


def test_tables():
    text = "| name | score |\n|:---:|---|\n| alice | 95 |\n| bob |\n\nb | a\n-|-\n1 | 2 | 3"
    tables = P.parse_markdown_tables(text)
    assert tables == [{"headers": ["name", "score"], "rows": [{"name": "alice", "score": "95"},
                                                              {"name": "bob", "score": ""}]},
                      {"headers": ["b", "a"], "rows": [{"b": "1", "a": "2"}]}]
    assert [list(t) for t in tables] == [["headers", "rows"]] * 2
    assert list(tables[1]["rows"][0]) == ["b", "a"]  # column order, not sorted


@pytest.mark.parametrize("text, value", [("Yes, that's right.", True), ("no way", False), ("No, yes", False)])
def test_boolean(text, value):
    assert P.parse_boolean(text) is value


@pytest.mark.parametrize("fn, text, message", [
    (P.parse_boolean, 'say "maybe"\n', 'parse error: parse_boolean: no yes/no token found in "say \\"maybe\\"\\n"'),
    (P.parse_react_step, "Action: t", "parse error: ReAct parse: found `Action:` but no `Action Input:`"),
    (P.parse_react_step, "Action Input: 1", "parse error: ReAct parse: found `Action Input:` but no `Action:`"),
    (P.parse_react_step, "x" * 99 + "\u00e9z",
     'parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "' + "x" * 99 + '..."'),
])
def test_parse_errors(fn, text, message):
    with pytest.raises(ValueError) as info:
        fn(text)
    assert str(info.value) == message


# ---------------------------------------------------------------------------- instruction texts

REACT_TAIL = ("\n\nUse the following format to reason:\n\nThought: reason about what to do next.\nAction: <exact "
              "name of one of the tools above>\nAction Input: <JSON object, or a plain string, matching the tool's "
              "expected input>\nObservation: (the tool's response will be provided here)\n... (Thought/Action/"
              "Action Input/Observation may repeat)\n\nWhen you have enough information to answer the user's "
              "question, respond with:\n\nThought: I have the final answer.\nFinal Answer: <your final answer to "
              "the user>")
XML_HEAD = "Format your response using XML tags. Wrap each section in its matching tag:\n"
XML_TAIL = ("\nUse the tags exactly as shown. Do not include attributes. Use `&lt;`, `&gt;`, `&amp;` to escape "
            "literal angle brackets and ampersands inside content.")


@pytest.mark.parametrize("call, text", [
    (lambda: P.boolean_format_instructions(), "Respond with a single word: yes or no. Do not include any other prose."),
    (lambda: P.comma_list_format_instructions(),
     "Your response should be a comma-separated list of values, like this: item1, item2, item3. Do not number the "
     "items. Do not include any other prose before or after the list."),
    (lambda: P.markdown_list_format_instructions(),
     "Respond with a markdown bulleted list, one item per line:\n- first item\n- second item\n- third item\nDo not "
     "include other prose around the list."),
    (lambda: P.numbered_list_format_instructions(),
     "Respond with a numbered list, one item per line, in the format:\n1. first item\n2. second item\n3. third "
     "item\nDo not include other prose around the list."),
    (lambda: P.xml_format_instructions(["a", "b"]), XML_HEAD + "<a>...</a>\n<b>...</b>" + XML_TAIL),
    (lambda: P.xml_format_instructions([]), XML_HEAD + XML_TAIL),
    (lambda: P.react_format_instructions(["calc: maths"]),
     "You have access to the following tools:\n- calc: maths" + REACT_TAIL),
    (lambda: P.react_format_instructions([]),
     "You have access to the following tools:\n(no tools available \u2014 you must respond with Final Answer only)"
     + REACT_TAIL),
])
def test_instruction_texts(call, text):
    assert call() == text


def test_instruction_argument_errors():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        P.react_format_instructions("calc")
    with pytest.raises(TypeError):
        P.boolean_format_instructions(1)


# ----------------------------------------------------------------------------------- the fixer

SYSTEM = ("You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY "
          "a corrected version. Do not explain, do not apologize, do not wrap in markdown.")
TAIL = "\nReturn ONLY the corrected output. No explanation, no prose, no markdown code fences."


def prompt(raw, error, block=""):
    return (f"The previous output failed to parse:\n\n<error>\n{error}\n</error>\n\nThe previous output was:\n\n"
            f"<previous_output>\n{raw}\n</previous_output>\n{block}{TAIL}")


def block(instructions):
    return f"\nThe correct format is:\n\n<format>\n{instructions}\n</format>\n"


def chat(fake):
    return providers.OpenAIChat("sk-test", "gpt-4o-mini", base_url=fake.base_url)


def sent_messages(fake):
    return [r.json()["messages"] for r in fake.requests]


@pytest.mark.parametrize("instructions, expected_block", [("", ""), ("a JSON list", block("a JSON list"))])
def test_fix_with_llm_prompt(openai_fake, instructions, expected_block):
    openai_fake.script(Reply.json(F.chat_completion("```json\n[1]\n```")))
    fixed = P.fix_with_llm("[1,", "EOF while parsing", instructions, chat(openai_fake))
    assert fixed == "```json\n[1]\n```"  # returned unchanged
    assert sent_messages(openai_fake) == [[{"role": "system", "content": SYSTEM},
                                           {"role": "user", "content": prompt("[1,", "EOF while parsing",
                                                                              expected_block)}]]
    body = openai_fake.last_request().json()
    assert "temperature" not in body and "response_format" not in body


def test_fix_with_llm_errors(openai_fake):
    with pytest.raises(ValueError, match="^model must be "):
        P.fix_with_llm("x", "e", "", object())
    with pytest.raises(TypeError):
        P.fix_with_llm("x", "e", None, chat(openai_fake))
    assert openai_fake.requests == []
    openai_fake.script(F.error(500, "boom", type_="server_error"))
    with pytest.raises(RuntimeError, match="^provider error: 500 Internal Server Error: "):
        P.fix_with_llm("x", "e", "", chat(openai_fake))


def test_parse_json_with_retry_prompts_and_calls(openai_fake):
    openai_fake.script(Reply.json(F.chat_completion("still {bad")), Reply.json(F.chat_completion(' {"ok": true} ')))
    assert P.parse_json_with_retry("{bad", chat(openai_fake), max_retries=3) == {"ok": True}
    sent = sent_messages(openai_fake)
    assert [m[1]["content"] for m in sent] == [
        prompt("{bad", "serialization error: key must be a string at line 1 column 2",
               block("valid JSON (object, array, or scalar)")),
        prompt("still {bad", "serialization error: expected value at line 1 column 1",
               block("valid JSON (object, array, or scalar)")),
    ]
    openai_fake.reset()
    openai_fake.script(Reply.json(F.chat_completion("[2]")))
    assert P.parse_json_with_retry("[1", chat(openai_fake), schema_hint='{"type": "array"}') == [2]
    assert sent_messages(openai_fake)[0][1]["content"].endswith(
        block('valid JSON matching this schema: {"type": "array"}') + TAIL)


@pytest.mark.parametrize("raw, replies, max_retries, calls, error", [
    ('{"a": 1}', [], 5, 0, None),
    ("{bad", [], 0, 0, "serialization error: key must be a string at line 1 column 2"),
    ("{bad", ["nope", "still"], 2, 2, "serialization error: expected value at line 1 column 1"),
    ("{bad", ['```json\n{"a": 1}\n```'], 1, 1, "serialization error: expected value at line 1 column 1"),
])
def test_parse_json_with_retry_counts(openai_fake, raw, replies, max_retries, calls, error):
    openai_fake.script(*[Reply.json(F.chat_completion(r)) for r in replies])
    if error is None:
        assert P.parse_json_with_retry(raw, chat(openai_fake), max_retries=max_retries) == {"a": 1}
    else:
        with pytest.raises(ValueError) as info:
            P.parse_json_with_retry(raw, chat(openai_fake), max_retries=max_retries)
        assert str(info.value) == error
    assert len(openai_fake.requests) == calls


def test_parse_json_with_retry_errors(openai_fake):
    openai_fake.script(F.error(500, "boom", type_="server_error"))
    with pytest.raises(ValueError, match="^provider error: 500 Internal Server Error: "):
        P.parse_json_with_retry("{bad", chat(openai_fake), max_retries=4)
    assert len(openai_fake.requests) == 1  # a model error stops the loop at once
    with pytest.raises(OverflowError):
        P.parse_json_with_retry("1", chat(openai_fake), max_retries=-1)
    with pytest.raises(ValueError, match="^model must be "):
        P.parse_json_with_retry("1", "model")


def test_fixer_accepts_a_structured_model(openai_fake):
    model = providers.with_structured_output(chat(openai_fake), {"title": "Fix"})
    openai_fake.script(Reply.json(F.chat_completion("[1]")))
    assert P.parse_json_with_retry("[1,", model) == [1]
    assert openai_fake.last_request().json()["response_format"]["json_schema"]["name"] == "Fix"


# ------------------------------------------------------------------------ partial JSON to Python


@pytest.mark.parametrize("text, value, keys", [
    ('{"b": 1, "a": {"d": [], "c": 2}, "b": 3}', {"a": {"c": 2, "d": []}, "b": 3}, ["a", "b"]),  # last value kept
    ('{"\\u00e9": 1, "z": 2, "e": 3}', {"e": 3, "z": 2, "\u00e9": 1}, ["e", "z", "\u00e9"]),  # byte order
    # keys with escapes beside the same keys without
    ('{"a\\"b": 1, "c": {"\\u0063": [], "a\\"b": 2, "c": 3}, "a\\"b": 4}', {"a\"b": 4, "c": {"a\"b": 2, "c": 3}},
     ['a"b', "c"]),
    ("[18446744073709551615, -9223372036854775808, -0, 0.5, 1e2]",
     [18446744073709551615, -9223372036854775808, 0, 0.5, 100.0], None),
    ("[18446744073709551616, 1e-400]", [1.8446744073709552e19, 0.0], None),  # past 64 bits: a float
    ("[1e400]", None, None),
    ('["\\ud83d\\ude00", "\\ud83d"]', None, None),  # a lone surrogate does not read
    ("[NaN]", None, None),
    ('{"a": "x"} trailing', None, None),
    ('[true, false, null, "t\\"\\\\\\/\\b\\f\\n\\r\\t"]', [True, False, None, 't"\\/\b\f\n\r\t'], None),
])
def test_partial_json_values(text, value, keys):
    got = P.parse_partial_json(text)
    assert got == value
    if value is not None:
        assert [type(x) for x in (got if isinstance(got, list) else [got])] == \
            [type(x) for x in (value if isinstance(value, list) else [value])]
    if keys is not None:
        assert list(got) == keys


def test_partial_json_every_prefix_agrees_with_json_loads():
    import json
    doc = json.dumps({"title": "caf\u00e9 \u6f22\u5b57 \U0001F600", "items": [{"id": i, "tags": ["a\"b", "c\\d"],
                      "score": i / 7, "ok": i % 2 == 0, "none": None} for i in range(6)], "n": -12}, indent=2,
                     ensure_ascii=False)
    doc = 'Here: ' + doc + "\n"
    seen = 0
    for n in range(len(doc) + 1):
        prefix = doc[:n]
        got = P.parse_partial_json(prefix)
        repaired = P.repair_partial_json(prefix)
        try:
            expected = json.loads(repaired) if repaired is not None else None
        except ValueError:
            expected = None
        if repaired is not None and prefix.rstrip() == prefix and prefix[-1:].isdigit():
            expected = None  # a number at the very end may still grow
        assert got == expected, prefix
        seen += got is not None
    assert seen > len(doc) // 2
    assert P.parse_partial_json(doc) == json.loads(doc[6:])


def test_xml_tag_with_nul_keeps_its_name():
    assert P.parse_xml_tags("<a\0b>x</a\0b>", ["a\0b"]) == {"a\0b": "x"}


def test_nested_xml_without_closing_brackets_finishes():
    # Each '<' once searched the rest of the text for a '>': about a minute for these 4 MB before.
    code = "from corvane import parsers as P\nassert P.parse_nested_xml('<a' * 2_000_000) is None"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
