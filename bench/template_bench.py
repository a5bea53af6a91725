"""Prompt rendering throughput: a typical retrieval chat prompt (a system message that loops over
documents with filters, a history slot, a user question) rendered by corvane.prompts beside jinja2.

  corvane   ChatPromptTemplate.format(vars) + with_placeholder + to_messages (each format call
            compiles its message templates, converts the dict and builds the message dicts)
  jinja2    the same templates compiled once and reused: render each part and build the dicts
  jinja2-c  jinja2 compiling the templates on every call, as corvane does

Prints microseconds per prompt and the ratio jinja2 / corvane (above 1: corvane is faster).
Run: .venv/bin/python bench/template_bench.py [--quick]
"""
import sys
import time

import jinja2

from corvane.prompts import ChatPromptTemplate

SYSTEM = """You are {{ persona | default('a careful research assistant') }}.
{% if docs %}
Answer using only these documents:
{% for d in docs %}
<doc id="{{ loop.index }}" source="{{ d.source }}" score="{{ '%.2f' | format(d.score) }}">
{{ d.text | trim }}
</doc>
{% endfor %}
{% endif %}
Rules:
{% for r in rules %}- {{ r | capitalize }}
{% endfor %}Today is {{ today }}."""
USER = "{{ question | trim }}{% if lang is defined %} (answer in {{ lang | upper }}){% endif %}"

VARS = {
    "docs": [
        {"source": f"kb/article-{i}.md", "score": 0.9 - i * 0.05,
         "text": f"  Paragraph {i}: the retention policy keeps backups for {30 + i} days and rotates keys monthly.  "}
        for i in range(8)
    ],
    "rules": ["cite the document ids", "say when you do not know", "keep it short"],
    "today": "2024-06-11",
    "question": "  How long are backups kept?  ",
    "lang": "en",
}
HISTORY = [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello! How can I help?"}]


def corvane_prompt(template):
    return template.format(VARS).with_placeholder("history", HISTORY).to_messages()


def jinja_prompt(system, user):
    return ([{"role": "system", "content": system.render(VARS)}] + [dict(m) for m in HISTORY]
            + [{"role": "user", "content": user.render(VARS)}])


def timed(fn, n):
    fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def main():
    n = 500 if "--quick" in sys.argv else 5000
    template = ChatPromptTemplate.from_messages([("system", SYSTEM), ("placeholder", "history"), ("user", USER)])
    env = jinja2.Environment(undefined=jinja2.StrictUndefined, autoescape=False, keep_trailing_newline=False)
    system, user = env.from_string(SYSTEM), env.from_string(USER)
    assert corvane_prompt(template) == jinja_prompt(system, user), "the two renderers disagree"

    ours = timed(lambda: corvane_prompt(template), n)
    theirs = timed(lambda: jinja_prompt(system, user), n)
    theirs_compiling = timed(lambda: jinja_prompt(env.from_string(SYSTEM), env.from_string(USER)), max(n // 20, 50))
    print(f"corvane   {ours:9.1f} us/prompt")
    print(f"jinja2    {theirs:9.1f} us/prompt (compiled once)   ratio jinja2/corvane {theirs / ours:5.2f}")
    print(f"jinja2-c  {theirs_compiling:9.1f} us/prompt (compiling)       ratio jinja2/corvane {theirs_compiling / ours:5.2f}")


if __name__ == "__main__":
    main()
