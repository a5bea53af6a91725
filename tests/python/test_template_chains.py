"""Templates written to break the renderer: chains of 100,000 links, deep nesting and huge numbers
either render or fail with the template error; the process never dies. Each case runs in a child
process, so a crash shows as a failed case instead of ending the test run."""
import json
import subprocess
import sys
import textwrap

import pytest

LINKS = 100_000


def render_in_child(template, variables=None, timeout=300):
    """(ok, text) from rendering `template` in a fresh interpreter, or the signal that ended it. The
    child's address space is capped, so a runaway allocation fails there instead of filling memory."""
    code = textwrap.dedent("""
        import json, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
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
                          capture_output=True, text=True, timeout=timeout)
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


def over(what, kind="limit exceeded"):
    return (False, f"template error: {kind}: {what} is over the limit of 268435456 bytes (in <string>:1)")


@pytest.mark.parametrize("template, expected", [
    # widths, precisions and indents past any size that can be built
    ("{{ '%.2147483648f'|format(1) }}", over("format precision")),
    ("{{ '%99999999999999999999d'|format(1) }}", over("format width")),
    ("{{ '%.9999999999d'|format(1) }}", over("format precision")),
    ("{{ '%.2147483648s'|format('abc') }}", over("format precision")),
    ("{{ '%2147483648d' % 1 }}", over("format width")),
    ("{{ 'a'|center(99999999999999999999) }}", over("center() width")),
    ("{{ 'x'|indent(2**63) }}", over("indent() width")),
    ("{{ 2.5|tojson(indent=2**63) }}", over("tojson() indent")),
    ("{{ 'a'.center(2**100) }}", over("center() width")),
    ("{{ 'a'.ljust(2**28, 'é') }}", over("ljust() width")),
    ("{{ '5'.zfill(2**64) }}", over("zfill() width")),
    ("{{ ('a\\n' * 1000)|indent('x' * 1000000) }}", over("indent() result")),
    ("{{ ('\\n' * 1000)|indent('x' * 1000000)|length }}", (True, "1000")),  # blank lines get no indent
    ("{{ ([1] * 2000)|tojson(indent=200000) }}", over("tojson() result")),
    ("{{ 'abcd' * 2**126 }}", (False, "template error: limit exceeded: repeated string is too large (in <string>:1)")),
    ("{{ ([0] * 122499990)|length }}", (False, "template error: limit exceeded: repeated list is too large (in <string>:1)")),
    ("{{ ([0, 1] * 5000000)|length }}", (True, "10000000")),
    ("{{ [1, 2]|batch(2**70, 0)|list }}", (False, "template error: limit exceeded: batch() with fill_with is limited to 10000000 items (in <string>:1)")),
    ("{{ [1, 2]|slice(2**70)|list }}", (False, "template error: limit exceeded: slice() is limited to 10000000 slices (in <string>:1)")),
    ("{{ '{99999999999999999999}'.format(1) }}", (False, "template error: invalid value: Replacement index 99999999999999999999 out of range for positional args tuple (in <string>:1)")),
    # a lone surrogate has no UTF-8 form
    ("{{ '%c'|format(55296) }}", (False, "template error: invalid value: %c arg 55296 is a surrogate code point, not a character (in <string>:1)")),
    ("{{ '%c'|format(57343) }}|{{ '%c'|format(1114111)|length }}", (False, "template error: invalid value: %c arg 57343 is a surrogate code point, not a character (in <string>:1)")),
    ("{{ '%c%c'|format(55295, 57344)|length }}", (True, "2")),
    # an empty operand repeats to the empty result at once
    ("[{{ '' * 10**12 }}][{{ '' * 2**63 }}]", (True, "[][]")),
    ("{{ ([] * 2**63)|length }} {{ (() * 10**30)|length }}", (True, "0 0")),
    # huge counts that fit no machine word still give Python's result
    ("{{ range(-(2**126), 2**126, 2**125)|list|length }}", (True, "4")),
    ("{{ 'abc'[1::2**126 + (2**126 - 1)] }}|{{ 'abc'[::-(2**126) - 2**126] }}", (True, "b|c")),
    ("{{ 'abc'|truncate(2**126, leeway=2**126) }}", (True, "abc")),
    ("{{ 'a b c'.split(none, 2**64) }}", (True, "['a', 'b', 'c']")),
    ("{{ 12345|round(-10**9) }} {{ -2.5|round(-10**9) }}", (True, "0 -0.0")),
    ("{{ 2.5|round(400, 'ceil') }}", (False, "template error: invalid value: round() precision 400 is out of range (in <string>:1)")),
])
def test_numbers_from_the_template_are_range_checked(template, expected):
    assert render_in_child(template, timeout=60) == expected
