"""The programs in examples/ (the README's quick start) run as a user would start them, against the
OpenAI fake, so the README's snippets cannot go stale."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def calls(*pairs):
    return Reply.json(F.chat_completion("", tool_calls=[F.tool_call(f"c{i}", n, a) for i, (n, a) in enumerate(pairs)]))


def judged(score):
    return Reply.json(F.chat_completion(json.dumps({"score": score, "reasoning": "checked"})))


@pytest.mark.parametrize("program, replies, expected", [
    ("hello.py", [], ["system: You answer in one sentence.", "tokens (gpt-4o): 6", "'approved': True"]),
    ("retrieval.py", [], ["retrieval.txt #0", "echo: How does hybrid retrieval combine results?"]),
    ("agent.py", [calls(("capital", {"country": "Japan"})), calls(("population", {"city": "Tokyo"})),
                  Reply.json(F.chat_completion("Tokyo, about 14 million people."))],
     ['call   capital({"country":"Japan"})', "result capital -> 'Tokyo' (error: False)",
      "result population -> '14' (error: False)", "answer after 3 turns: Tokyo, about 14 million people."]),
    ("graph.py", [], ["interrupted at node `publish`",
                      "paused before ['publish'] with draft: agents: 6 letters; graphs: 6 letters; retrieval: 9 letters",
                      "'published': True"]),
    ("evaluate.py", [judged(1), judged(1), judged(0)],
     ["'largest planet'       -> 'Saturn'  {'exact_match': 0.0, 'judge': 0.0, 'levenshtein': 0.14}",
      "means: {'exact_match': 0.6666666666666666, 'judge': 0.6666666666666666,"]),
])
def test_example_runs(openai_fake, program, replies, expected):
    if replies:
        openai_fake.script(*replies)
    env = dict(os.environ, OPENAI_API_KEY="sk-example", OPENAI_BASE_URL=openai_fake.base_url)
    run = subprocess.run([sys.executable, str(EXAMPLES / program)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    for line in expected:
        assert line in run.stdout, run.stdout
    assert len(openai_fake.requests) == (len(replies) or (1 if program == "retrieval.py" else 0))


def test_readme_quick_start_is_the_example_files():
    import re
    readme = (EXAMPLES.parent / "README.md").read_text()
    blocks = dict(re.findall(r"<!-- examples/(\S+) -->\n```python\n(.*?)```\n", readme, re.S))
    assert sorted(blocks) == ["agent.py", "evaluate.py", "graph.py", "retrieval.py"]
    for name, code in blocks.items():
        assert code == (EXAMPLES / name).read_text(), name
