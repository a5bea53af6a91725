"""Templates written to break the renderer: chains of 100,000 links and deep nesting either render
or fail with the template error; the process never dies. Each case runs in a child process, so a
crash shows as a failed case instead of ending the test run."""
import json
import subprocess
import sys
import textwrap

import pytest

LINKS = 100_000


def render_in_child(template, variables=None):
    """(ok, text) from rendering `template` in a fresh interpreter, or the signal that ended it."""
    code = textwrap.dedent("""
        import json, sys
        from corvane.prompts import ChatPromptTemplate
        template, variables = json.loads(sys.stdin.read())
        try:
            out = ChatPromptTemplate().user(template).format(variables).to_messages()[0]["content"]
        except RuntimeError as e:
            print(json.dumps([False, str(e)]))
        else:
            print(json.dumps([True, out]))
    """)
    proc = subprocess.run([sys.executable, "-c", code], input=json.dumps([template, variables or {}]),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"the renderer's process ended with {proc.returncode}: {proc.stderr[-2000:]}"
    return tuple(json.loads(proc.stdout))


def chain(head, link):
    return "{{ " + head + link * LINKS + " }}"


@pytest.mark.parametrize("template, expected", [
    ("{{ " + " + ".join(["1"] * LINKS) + " }}", (True, str(LINKS))),
    ("{{ 1" + " - 1 * 1" * LINKS + " }}", (True, str(1 - LINKS))),
    ("{{ " + " or ".join(["0"] * LINKS) + " or 'x' }}", (True, "x")),
    ("{{ 'x'" + " if 1" * LINKS + " }}", (True, "x")),
    ("{{ " + "0 if 0 else " * LINKS + "'x' }}", (True, "x")),
    ("{{ " + "1 if 0 else " * LINKS + "2 if 0 }}", (True, "")),
    (chain("'abc'", ".upper()"), (True, "ABC")),              # method calls
    (chain("'abc'", "[1:]"), (True, "")),                     # slices
    (chain("'abc'", "[0]"), (True, "a")),                     # items
    (chain("'abc'", "|upper"), (True, "ABC")),                # filters
    (chain("'abc'", "|replace('a', 'b')"), (True, "bbc")),    # filters with arguments
    (chain("user", ".name"), (False, "template error: undefined value: 'str' object has no attribute 'name' (in <string>:1)")),
    (chain("f", "()"), (False, "template error: undefined value: 'f' is undefined (in <string>:1)")),
    ("{% filter upper" + "|lower" * LINKS + " %}Ab{% endfilter %}", (True, "ab")),
    ("{% set x | upper" + "|lower" * LINKS + " %}Ab{% endset %}{{ x }}", (True, "ab")),
])
def test_long_chains_render_without_recursion(template, expected):
    assert render_in_child(template, {"user": {"name": "Bo"}}) == expected


@pytest.mark.parametrize("template", [
    "{{ " + "(" * LINKS + "1" + ")" * LINKS + " }}",
    "{{ " + "[" * LINKS + "]" * LINKS + " }}",
    "{{ " + "-" * LINKS + "1 }}",
    "{{ " + "not " * LINKS + "1 }}",
    "{{ " + "f(" * LINKS + ")" * LINKS + " }}",
    "{% if 1 %}" * LINKS + "{% endif %}" * LINKS,
])
def test_deep_nesting_is_a_syntax_error(template):
    ok, text = render_in_child(template)
    assert not ok and text.startswith("template error: syntax error: nesting deeper than 200 levels"), text


NEST = "{% set ns = namespace(x=[]) %}{% for i in range(200000) %}{% set ns.x = [ns.x] %}{% endfor %}"
TOO_DEEP = (False, "template error: limit exceeded: values nested deeper than 500 levels (in <string>:1)")


@pytest.mark.parametrize("template, expected", [
    (NEST + "{{ ns.x | length }}", (True, "1")),  # built and freed
    (NEST + "{{ ns.x }}", TOO_DEEP),
    (NEST + "{{ ns.x | tojson }}", TOO_DEEP),
    (NEST + "{{ ns.x == [ns.x] }}", TOO_DEEP),
    (NEST + "{{ [ns.x, ns.x] | sort | length }}", TOO_DEEP),
    ("{% set ns = namespace() %}{% for i in range(200000) %}{% set ns.x = namespace(a=ns.x) %}{% endfor %}ok", (True, "ok")),
    ("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", TOO_DEEP),
    ("{% set d = namespace(v={}) %}{% for i in range(200000) %}{% set d.v = {'a': d.v} %}{% endfor %}{{ d.v }}", TOO_DEEP),
])
def test_values_nested_without_bound_are_freed_and_walked_within_the_limit(template, expected):
    assert render_in_child(template) == expected


def test_a_slice_inside_a_subscript_tuple_fails():
    assert render_in_child("{{ items[1:2, 0] }}", {"items": [1, 2, 3]}) == (
        False, "template error: invalid operation: a slice inside a subscript tuple is not supported (in <string>:1)")
