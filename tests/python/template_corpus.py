"""Templates for the differential check of the Jinja-syntax renderer against jinja2.

`CONTEXT` is the variables every template is rendered with; `corpus()` returns the hand-written
templates followed by generated ones (deterministic: a fixed seed).
"""

import random

CONTEXT = {
    "name": "Ada",
    "items": [1, 2, 3],
    "words": ["b", "A", "c", "a"],
    "user": {"name": "Bo", "age": 30, "tags": ["x", "y"], "active": True},
    "docs": [
        {"title": "T1", "score": 0.5, "body": "Line one\nLine two", "meta": {"src": "a.md"}},
        {"title": "t2", "score": 1.25, "body": "x", "meta": {"src": "b.md"}},
        {"title": "T3", "score": 0.5, "body": "", "meta": {}},
    ],
    "empty": [],
    "n": None,
    "t": True,
    "f": False,
    "pi": 3.14159,
    "big": 12345678901234,
    "neg": -7,
    "text": "  Hello, World!  ",
    "uni": "héllo wörld ß",
    "html": "<b>&'\"</b>",
    "nested": {"a": {"b": {"c": 1}}},
    "zero": 0,
    "msgs": [{"content": "hi", "role": "user"}, {"content": "hello", "role": "assistant"}],
    "mixed": [3, 1.5, -2, 0],
    "sentence": "the quick brown fox jumps over the lazy dog",
    "multiline": "first\nsecond\n\nfourth",
    "floats": [0.1, 0.2, 1e20, 1e-7, 2.5, 100.0],
}

HAND = [
    # text, trailing newline rule, whitespace control
    "plain text",
    "line\n",
    "line\n\n",
    "a\n  b\n",
    "{{ name }}\n",
    "  {%- if t %} yes {% endif -%}  \n end",
    "a {{- name -}} b",
    "a {#- note -#} b",
    "{# comment #}x{# another\nmultiline #}",
    "{% raw %}{{ not rendered }}{% endraw %}",
    "{%- raw -%}  {{ x }}  {%- endraw -%}",
    "x {%+ if t %}y{% endif %}",
    "{{ '{{' }} braces {{ '}}' }}",
    # variables and lookups
    "Hello {{ name }}!",
    "{{ user.name }} is {{ user['age'] }}",
    "{{ user.tags[1] }} {{ items.0 }} {{ items[-1] }}",
    "{{ nested.a.b.c }} {{ nested['a']['b'] }}",
    "{{ docs[0].meta.src }}",
    "{{ missing }}",
    "{{ user.missing }}",
    "{{ user.missing.deeper }}",
    "{{ items[10] }}",
    "{% if missing is defined %}yes{% else %}no{% endif %}",
    "{{ missing is undefined }}",
    "{{ user.nick is defined }}",
    "{{ missing | default('fallback') }}",
    "{{ missing | d('x') }} {{ n | default('y') }} {{ n | default('z', true) }}",
    "{{ user.nick | default(user.name) }}",
    "{% if missing %}x{% endif %}",
    "{% for x in missing %}{{ x }}{% endfor %}",
    # printing values the way Python does
    "{{ n }} {{ t }} {{ f }} {{ zero }} {{ neg }} {{ big }}",
    "{{ pi }} {{ 1.0 }} {{ 2.50 }} {{ 1e20 }} {{ 1e-7 }} {{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e15 }}",
    "{{ floats }}",
    "{{ items }} {{ words }} {{ user.tags }}",
    "{{ user }}",
    "{{ msgs }}",
    "{{ (1, 2) }} {{ (1,) }} {{ () }}",
    "{{ [1, 'two', none, true, 2.5] }}",
    "{{ {'b': 1, 'a': [2, 3]} }}",
    "{{ \"it's\" }} {{ ['it\\'s', \"q\\\"x\", 'tab\\tnew\\nline'] }}",
    "{{ 'a' 'b' 'c' }}",
    "{{ 'x\\u00e9\\x41\\101' }}",
    # arithmetic
    "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 / 2 }} {{ 7 // 2 }} {{ 7 % 3 }} {{ 2 ** 10 }}",
    "{{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 2 ** -1 }} {{ 2 ** 3 ** 2 }}",
    "{{ 6 / 3 }} {{ 1 / 3 }} {{ 10 / 4 }}",
    "{{ -2 ** 2 }} {{ -neg }} {{ +neg }}",
    "{{ 1 / 0 }}",
    "{{ 1 // 0 }}",
    "{{ 'ab' * 3 }} {{ 3 * 'x' }} {{ [1] * 3 }} {{ 'a' + 'b' }} {{ [1] + [2] }}",
    "{{ 1 + 'a' }}",
    "{{ name ~ 1 ~ n ~ t }}",
    "{{ 1 + 2 ~ 3 }}",
    "{{ true + 1 }} {{ t * 3 }}",
    "{{ 1.5 * 2 }} {{ 3 - 0.5 }} {{ 0.1 * 3 }}",
    "{{ big * big }}",
    "{{ 10 ** 20 }}",
    # comparisons and logic
    "{{ 1 < 2 }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }}",
    "{{ 1 == '1' }} {{ n == none }} {{ t == 1 }} {{ 'a' != 'b' }}",
    "{{ 1 < 'a' }}",
    "{{ 2 in items }} {{ 5 not in items }} {{ 'ell' in 'hello' }} {{ 'name' in user }} {{ 'zz' in user }}",
    "{{ 1 in 'abc' }}",
    "{{ t and name }} {{ f or 'fallback' }} {{ f and x }} {{ not f }} {{ not items }} {{ empty or 'e' }}",
    "{{ 'yes' if t else 'no' }} {{ 'yes' if f else 'no' }}",
    "{{ 'yes' if f }}",
    "{{ name if name == 'Ada' else 'other' }}",
    # if / elif / else
    "{% if items %}has{% endif %}{% if empty %}no{% else %}empty{% endif %}",
    "{% if zero %}a{% elif n %}b{% elif user.age > 18 %}adult{% else %}c{% endif %}",
    "{% if not missing is defined %}undefined ok{% endif %}",
    "{% if user.age is divisibleby 3 %}div{% endif %}",
    # for loops
    "{% for i in items %}{{ i }},{% endfor %}",
    "{% for i in items %}{{ loop.index }}/{{ loop.length }}{% if not loop.last %} {% endif %}{% endfor %}",
    "{% for i in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }};{% endfor %}",
    "{% for i in items %}{{ loop.cycle('odd', 'even') }} {% endfor %}",
    "{% for i in items %}{% if loop.previtem is defined %}{{ loop.previtem }}>{% endif %}{{ i }}{% if loop.nextitem is defined %}<{{ loop.nextitem }}{% endif %} {% endfor %}",
    "{% for i in empty %}x{% else %}nothing{% endfor %}",
    "{% for i in items if i > 1 %}{{ i }}{{ loop.length }}{% else %}none{% endfor %}",
    "{% for k in user %}{{ k }} {% endfor %}",
    "{% for k, v in user.items() %}{{ k }}={{ v }};{% endfor %}",
    "{% for k, v in user | dictsort %}{{ k }}={{ v }};{% endfor %}",
    "{% for c in 'abc' %}{{ c }}-{% endfor %}",
    "{% for a, b in [(1, 2), (3, 4)] %}{{ a + b }} {% endfor %}",
    "{% for a, b in [(1, 2, 3)] %}{{ a }}{% endfor %}",
    "{% for m in msgs %}{{ m.role }}: {{ m.content }}\n{% endfor %}",
    "{% for d in docs %}[{{ loop.index }}] {{ d.title }} ({{ d.score }})\n{{ d.body }}\n{% endfor %}",
    "{% for row in [[1, 2], [3]] %}{% for x in row %}{{ loop.index }}{% endfor %}|{% endfor %}",
    "{% for i in range(3) %}{{ i }}{% endfor %} {% for i in range(1, 10, 3) %}{{ i }}{% endfor %} {{ range(5, 0, -2) | list }}",
    "{% for i in items %}{{ loop.changed(i > 1) }} {% endfor %}",
    "{% for i in 5 %}{% endfor %}",
    "{% for i in items %}{{ loop.depth }}{% endfor %}",
    "{% for x in [1, [2, [3]]] recursive %}{% if x is iterable %}{{ loop(x) }}{% else %}{{ x }}@{{ loop.depth }} {% endif %}{% endfor %}",
    # set and scoping
    "{% set x = 5 %}{{ x }}{% set y = x * 2 %} {{ y }}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}",
    "{% set c = 0 %}{% for i in items %}{% set c = c + i %}{{ c }}{% endfor %}|{{ c }}",
    "{% set ns = namespace(total=0) %}{% for i in items %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }}",
    "{% set ns = namespace() %}{% set ns.found = false %}{% for w in words %}{% if w == 'c' %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.found }}",
    "{% set block %}inner {{ name }}{% endset %}[{{ block }}]",
    "{% set shout | upper %}quiet {{ name }}{% endset %}{{ shout }}",
    "{% for i in items %}{% set y = i %}{% endfor %}{{ y }}",
    "{% if t %}{% set inside = 1 %}{% endif %}{{ inside }}",
    "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a is defined }}",
    "{% set name = 'shadow' %}{{ name }}",
    # macros and call blocks
    "{% macro greet(who, punct='!') %}Hi {{ who }}{{ punct }}{% endmacro %}{{ greet(name) }} {{ greet('you', punct='?') }}",
    "{% macro m(a, b=2) %}{{ a }}-{{ b }}-{{ z }}{% endmacro %}{% set z = 5 %}{{ m(1) }}{{ m(1, b=3) }}",
    "{% macro m(a) %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k=4) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}",
    "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('p') %}body {{ name }}{% endcall %}",
    "{% macro rows(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(v) rows(items) %}[{{ v }}]{% endcall %}",
    "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1) | int }}{% endif %}{% endmacro %}{{ fact(5) }}",
    "{% filter upper %}shout {{ name }}{% endfilter %}",
    "{% filter replace('a', 'o') | title %}banana split{% endfilter %}",
    # string filters
    "{{ name | upper }} {{ name | lower }} {{ sentence | title }} {{ sentence | capitalize }}",
    "{{ uni | upper }} {{ uni | title }} {{ 'ǆemal' | capitalize }} {{ 'ΣΑΣ' | lower }}",
    "{{ text | trim }}|{{ text | trim('! ') }}|{{ 'xxhixx' | trim('x') }}",
    "{{ sentence | replace('the', 'a') }} {{ sentence | replace('o', '0', 2) }} {{ 'abc' | replace('', '-') }}",
    "{{ sentence | truncate(20) }}|{{ sentence | truncate(20, true) }}|{{ sentence | truncate(20, false, '…', 0) }}|{{ 'short' | truncate(10) }}",
    "{{ sentence | wordcount }} {{ uni | wordcount }} {{ 'a-b c_d' | wordcount }}",
    "{{ 'x' | center(7) }}|{{ 'ab' | center(7) }}|{{ 'abc' | center(2) }}",
    "{{ multiline | indent }}|{{ multiline | indent(2, true) }}|{{ multiline | indent('> ', blank=true) }}",
    "{{ html | e }} {{ html | escape | escape }} {{ html | safe }} {{ html | forceescape }}",
    "{{ '%s is %d years' | format(user.name, user.age) }} {{ '%05.2f|%-4s|%x' | format(pi, 'a', 255) }}",
    "{{ '%(a)s-%(b)s' | format(a=1, b=2) }}",
    "{{ 'a,b,,c'.split(',') }} {{ sentence.split()[:3] }} {{ 'a b  c'.split(' ') }} {{ text.strip() }}",
    "{{ name.upper() }} {{ name.startswith('A') }} {{ name.endswith(('x', 'a')) }} {{ sentence.count('o') }} {{ sentence.find('fox') }}",
    "{{ '-'.join(words) }} {{ ', '.join(['a', 'b']) }} {{ 'abc'.replace('b', 'B') }} {{ 'Title case words'.title() }}",
    "{{ '{} and {}'.format(1, 'two') }} {{ '{0}{1}{0}'.format('a', 'b') }} {{ '{x}!'.format(x=name) }}",
    "{{ multiline.splitlines() }} {{ 'a=b=c'.partition('=') }} {{ 'a=b=c'.rsplit('=', 1) }}",
    "{{ '42'.isdigit() }} {{ 'abc'.isalpha() }} {{ 'ab1'.isalnum() }} {{ '  '.isspace() }} {{ 'abc'.islower() }}",
    "{{ 'ab'.ljust(5, '.') }}|{{ 'ab'.rjust(5) }}|{{ '7'.zfill(3) }}|{{ '-7'.zfill(4) }}",
    "{{ name[0] }} {{ name[-1] }} {{ name[1:] }} {{ name[::-1] }} {{ uni[1:4] }} {{ sentence[4:9:2] }}",
    "{{ items[1:] }} {{ items[:-1] }} {{ items[::-1] }} {{ items[::2] }} {{ items[5:] }}",
    # number filters
    "{{ neg | abs }} {{ -2.5 | abs }} {{ pi | round }} {{ pi | round(2) }} {{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }}",
    "{{ pi | round(1, 'floor') }} {{ pi | round(1, 'ceil') }} {{ 1234.5 | round(-2) }} {{ 7 | round }}",
    "{{ '42' | int }} {{ '4.7' | int }} {{ 'x' | int }} {{ 'x' | int(7) }} {{ '0x1A' | int(0, 16) }} {{ 3.9 | int }} {{ ' 12 ' | int }}",
    "{{ '3.5' | float }} {{ 'abc' | float }} {{ 2 | float }} {{ '1e3' | float }} {{ '1_000.5' | float }}",
    "{{ items | sum }} {{ docs | sum(attribute='score') }} {{ items | sum(start=10) }}",
    "{{ items | max }} {{ items | min }} {{ words | max }} {{ words | min }} {{ words | max(case_sensitive=true) }}",
    "{{ docs | max(attribute='score') }}",
    "{{ empty | max }}",
    # list filters
    "{{ items | length }} {{ user | length }} {{ uni | length }} {{ empty | count }}",
    "{{ words | first }} {{ words | last }} {{ 'abc' | first }} {{ 'abc' | last }}",
    "{{ empty | first }}",
    "{{ words | sort }} {{ words | sort(reverse=true) }} {{ words | sort(case_sensitive=true) }} {{ mixed | sort }}",
    "{{ docs | sort(attribute='score') | map(attribute='title') | list }}",
    "{{ docs | sort(attribute='score,title') | map(attribute='title') | join(',') }}",
    "{{ words | unique | list }} {{ words | unique(case_sensitive=true) | list }}",
    "{{ words | reverse | list }} {{ 'abc' | reverse }} {{ items | reverse | join }}",
    "{{ words | join }} {{ words | join(', ') }} {{ docs | join('|', attribute='title') }} {{ items | join('+') }}",
    "{{ docs | map(attribute='meta.src') | list }}",
    "{{ docs | map(attribute='meta.src', default='?') | list }}",
    "{{ words | map('upper') | list }} {{ items | map('string') | join('') }} {{ ['1', '2'] | map('int') | sum }}",
    "{{ items | select('odd') | list }} {{ items | reject('odd') | list }} {{ [0, 1, '', 'a', none] | select | list }}",
    "{{ items | select('greaterthan', 1) | list }} {{ items | select('in', [1, 3]) | list }} {{ items | select('==', 2) | list }}",
    "{{ docs | selectattr('score', 'gt', 0.6) | map(attribute='title') | list }} {{ docs | rejectattr('body') | map(attribute='title') | list }}",
    "{{ msgs | selectattr('role', 'equalto', 'user') | map(attribute='content') | first }}",
    "{{ items | batch(2) | list }} {{ items | batch(2, 0) | list }} {{ items | slice(2) | list }} {{ [1,2,3,4,5] | slice(3, 'x') | list }}",
    "{{ 'abc' | list }} {{ user | list }} {{ (1, 2) | list }}",
    "{% for g in docs | groupby('score') %}{{ g.grouper }}: {{ g.list | map(attribute='title') | join(',') }};{% endfor %}",
    "{% for key, group in words | groupby('0') %}{{ key }}={{ group | length }} {% endfor %}",
    "{{ user | dictsort }} {{ user | dictsort(by='key', reverse=true) | first }} {{ {'b': 2, 'a': 3} | dictsort(by='value') }}",
    "{{ user | items | list }} {{ missing | items | list }}",
    "{{ user | attr('name') }}",
    # tojson
    "{{ user | tojson }}",
    "{{ docs | tojson(indent=2) }}",
    "{{ html | tojson }} {{ uni | tojson }} {{ '\\U0001F600' | tojson }} {{ floats | tojson }} {{ [n, t, f] | tojson }}",
    "{{ {'b': 1, 'a': {'d': [], 'c': {}}} | tojson }} {{ (1, 'x') | tojson }}",
    "{{ {1: 'a', 2: 'b'} | tojson }}",
    "{{ 'x' | string }} {{ 12 | string }} {{ n | string }} {{ items | string }}",
    # tests
    "{{ n is none }} {{ name is string }} {{ 1 is number }} {{ 1.5 is float }} {{ 1 is integer }} {{ t is boolean }} {{ user is mapping }} {{ items is sequence }} {{ items is iterable }}",
    "{{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 'abc' is lower }} {{ 'ABC' is upper }} {{ t is true }} {{ f is false }} {{ 1 is true }}",
    "{{ 2 is in items }} {{ 2 is eq 2 }} {{ 2 is ne 3 }} {{ 2 is lt 3 }} {{ 2 is le 2 }} {{ 3 is gt 2 }} {{ 3 is ge 4 }} {{ n is sameas none }}",
    "{{ name is not none }} {{ 5 is not even }} {{ 'upper' is filter }} {{ 'odd' is test }} {{ 'nope' is filter }}",
    "{{ missing is none }} {{ missing is string }} {{ missing is number }}",
    "{{ missing is odd }}",
    # dict / global functions
    "{{ dict(a=1, b=2) }} {{ dict(a=1)['a'] }} {{ user.get('name') }} {{ user.get('nope', 'dflt') }} {{ user.get('nope') }}",
    "{{ user.keys() | list }} {{ user.values() | list | length }} {{ user.items() | list | first }}",
    "{% set j = joiner(' | ') %}{% for w in words %}{{ j() }}{{ w }}{% endfor %}",
    "{% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}",
    "{{ items.index(2) }} {{ words.count('a') }}",
    # errors that must fail
    "{% if %}{% endif %}",
    "{% for x in items %}",
    "{% endfor %}",
    "{{ name | nosuchfilter }}",
    "{{ name is nosuchtest }}",
    "{% unknowntag %}",
    "{{ 'unterminated }}",
    "{{ name",
    "{# unclosed comment",
    "{{ ) }}",
    "{% set 1 = 2 %}",
    "{{ name() }}",
    "{{ 1 if }}",
    "{{ user.name.missing }}",
    "{{ [1, 2][5] }}",
    # more filters, numbers, slicing, scoping and macro corners
    "{{ '%5s|%-5s|%05d|%+d|%.3e|%g|%x|%o|%c' | format('ab', 'cd', 42, 5, 12345.678, 0.00001, 255, 8, 65) }}",
    "{{ '%s' | format([1, 2]) }} {{ '%r' | format('x') }} {{ '%%' | format() }}",
    "{{ '%d' | format('x') }}",
    "{{ '%s %s' | format(1) }}",
    '{% for k, v in user | dictsort %}{% if v is string %}{{ k }}:{{ v|upper }} {% endif %}{% endfor %}',
    '{% for a in items %}{% for b in items %}{{ loop.parent is defined }}{% endfor %}{% endfor %}',
    '{% set x = [1, 2, 3] %}{{ x | sum / x | length }}',
    '{{ (items | sum) / (items | length) }}',
    "{{ 'a\\nb' | indent(2, true, true) }}|{{ '' | indent }}|{{ 'x\\n\\ny' | indent(first=true) }}",
    "{{ '   ' | trim | length }} {{ '\\u3000x\\u3000' | trim }} {{ 'x\\x1c' | trim | length }}",
    "{{ 'ǅ' | lower }} {{ 'ß' | upper }} {{ 'ﬁ' | upper }} {{ 'İ' | lower | length }} {{ 'ΌΣΟΣ' | lower }}",
    '{{ \'hello world\' | title }} {{ "o\'neil mc-donald (jr) [x]" | title }} {{ \'ÉCOLE ÉTÉ\' | capitalize }}',
    "{{ [3, 1, 2] | sort | first }} {{ ['b', 'a'] | sort | join }} {{ [[2, 'b'], [1, 'a']] | sort | first }}",
    "{{ [1, 'a'] | sort }}",
    "{{ {'a': 1, 'b': 2} | dictsort(false, 'value', true) }}",
    "{{ user | dictsort(by='nope') }}",
    "{{ docs | map(attribute='title') | map('lower') | unique | list }}",
    "{{ docs | groupby('score') }}",
    '{{ range(3) | list }} {{ range(0) | list }} {{ range(-3) | list }} {{ range(1, 2, 0) }}',
    '{{ none is none is none }}',
    '{{ 5 // 2.0 }} {{ -5 // 2.0 }} {{ 5 % 2.5 }} {{ -0.0 }} {{ 0.0 * -1 }} {{ 1e308 * 10 }} {{ -(1e308 * 10) }}',
    '{{ (1e308 * 10) | int }}',
    '{{ 3 ** 0.5 }} {{ 2 ** 0.5 }} {{ 4 ** 0.5 }} {{ (-8) ** 2 }} {{ 10 / 3 }} {{ 2 / 3 * 3 }}',
    '{{ 123456789.123456789 }} {{ 0.000123 }} {{ 1.5e-5 }} {{ 12345678901234567890 }} {{ 1e22 }} {{ 9007199254740993.0 }}',
    '{{ [1.0, 2.50, 1e100] | tojson }} {{ 1e100 | string }}',
    '{{ d }}',
    "{% set d = {'b': 1, 'a': {'z': none, 'y': [true, 1.5]}} %}{{ d | tojson }}|{{ d | tojson(2) }}|{{ d }}",
    "{{ 'x' ~ none ~ 1.0 ~ [1] ~ {'a': 1} }}",
    "{{ 'abc'[5:] }}|{{ 'abc'[-10:2] }}|{{ 'abcdef'[::-2] }}|{{ 'abcdef'[4:1:-1] }}|{{ [1,2,3][-1:-5:-1] }}",
    "{{ 'abc'[1.0] }}",
    '{% macro m() %}{{ caller() }}{% endmacro %}{{ m() }}',
    '{% macro m(x) %}[{{ x }}]{% endmacro %}{% call m(1) %}ignored{% endcall %}',
    '{% macro outer() %}{% macro inner() %}in{% endmacro %}{{ inner() }}{% endmacro %}{{ outer() }}',
    '{% for i in items %}{% macro show() %}{{ i }}{% endmacro %}{{ show() }}{% endfor %}',
    '{% set a = 1 %}{% macro m() %}{{ a }}{% endmacro %}{% set a = 2 %}{{ m() }}',
    '{% with x = 1 %}{% set x = 2 %}{{ x }}{% endwith %}',
    '{% for i in items %}{{ loop.index }}{% for j in items %}{{ loop.index }}{% endfor %},{% endfor %}',
    '{% filter indent(2) %}a\nb{% endfilter %}',
    '{% set t %}{% for i in items %}{{ i }}{% endfor %}{% endset %}{{ t | length }}',
    "{{ items is sequence }} {{ 'x' is sequence }} {{ user is sequence }} {{ 1 is iterable }} {{ none is iterable }}",
    "{{ 'Ab' is upper }} {{ 'A1' is upper }} {{ '1' is lower }}",
    "{{ user['name'] ~ user.get('age') }} {{ user.items() | length }}",
    "{{ msgs | selectattr('role', 'in', ['user']) | list | length }}",
    "{{ words | select('upper') | list }} {{ words | reject('lower') | list }}",
    "{{ [1, none, 0] | select('none') | list }} {{ [1, 2, 3] | select('divisibleby', 2) | list }}",
    '{{ [] | first is undefined }}',
    "{{ {'a': 1} | items | list }}",
    "{{ 'α,β' .split(',') }}",
    "{{ '  a  b  '.split() }} {{ 'a,b,c'.split(',', 1) }} {{ 'a b c'.split(none, 1) }} {{ '  a b  '.rsplit(none, 1) }}",
    "{{ 'abc' | center(6) }}|{{ 'abc' | center(7) }}|{{ 'ab' | center(5) }}",
    '{{ [1, 2] | sum(start=[]) }}',
    "{{ ['a', 'b'] | sum(start='') }}",
    '{{ 2 * (1, 2) }} {{ (1, 2) + (3,) }} {{ [1] + (2,) }}',
    # realistic prompts
    "You are {{ persona | default('a helpful assistant') }}.\n{% if docs %}\nUse these documents:\n{% for d in docs %}\n<doc id=\"{{ loop.index }}\" source=\"{{ d.meta.src | default('unknown') }}\">\n{{ d.body | trim }}\n</doc>\n{% endfor %}\n{% endif %}\nQuestion: {{ name }}?\n",
    "{%- for m in msgs -%}\n{{ m.role | upper }}: {{ m.content }}\n{%- if not loop.last %}\n---\n{% endif -%}\n{%- endfor %}",
    "Answer in JSON matching this schema:\n{{ user | tojson(indent=2) }}\n\nTags: {{ user.tags | join(', ') }}",
    "{% for d in docs | sort(attribute='score', reverse=true) %}{{ loop.index }}. {{ d.title | title }} — {{ '%.2f' | format(d.score) }}\n{% endfor %}",
    "{{ sentence | truncate(25) | upper }} / {{ sentence.split() | map('capitalize') | join(' ') }}",
]

ATOMS = [
    "name", "items", "words", "user", "user.name", "user.age", "user.tags", "docs", "docs[0]", "docs[1].title",
    "empty", "n", "t", "f", "pi", "big", "neg", "text", "uni", "html", "nested.a", "zero", "msgs[0].role",
    "mixed", "sentence", "multiline", "floats", "missing", "user.missing", "1", "0", "-3", "2.5", "'str'", "''",
    "'Mixed Case'", "none", "true", "false", "[1, 2]", "[]", "{'k': 'v'}", "(1, 'a')", "items[1]", "words[-1]",
]
UNARY_FILTERS = [
    "upper", "lower", "title", "capitalize", "trim", "length", "count", "first", "last", "list", "sort", "reverse",
    "join", "string", "int", "float", "abs", "round", "tojson", "wordcount", "e", "sum", "max", "min",
    "items | list", "dictsort", "default", "center", "indent", "batch(2) | list", "slice(2) | list", "join(', ')",
    "default('D')", "default('D', true)", "replace('a', 'X')", "truncate(12)", "round(1)", "int(5)",
    "map('upper') | list", "select('odd') | list", "reject('none') | list", "map('string') | join",
    "sort(reverse=true)", "indent(2, true)", "first | upper", "unique | list",
    "list | length", "string | length", "tojson(indent=1)", "wordcount", "trim('x')",
]
TESTS = [
    "defined", "undefined", "none", "string", "number", "integer", "float", "mapping", "sequence", "iterable",
    "odd", "even", "divisibleby 2", "in [1, 'Ada']", "eq 1", "sameas none", "true", "false", "lower", "upper",
]
BINOPS = ["+", "-", "*", "/", "//", "%", "**", "~", "==", "!=", "<", ">", "<=", ">=", "in", "not in", "and", "or"]


def _expr(rng, depth):
    roll = rng.random()
    if depth <= 0 or roll < 0.3:
        return rng.choice(ATOMS)
    if roll < 0.55:
        return f"{_expr(rng, depth - 1)} | {rng.choice(UNARY_FILTERS)}"
    if roll < 0.75:
        return f"({_expr(rng, depth - 1)} {rng.choice(BINOPS)} {_expr(rng, depth - 1)})"
    if roll < 0.85:
        neg = "not " if rng.random() < 0.3 else ""
        return f"({_expr(rng, depth - 1)} is {neg}{rng.choice(TESTS)})"
    if roll < 0.92:
        return f"({_expr(rng, depth - 1)} if {_expr(rng, depth - 1)} else {_expr(rng, depth - 1)})"
    return f"(not {_expr(rng, depth - 1)})"


def _statement(rng):
    kind = rng.random()
    e = _expr(rng, 2)
    if kind < 0.6:
        return "{{ " + e + " }}"
    if kind < 0.8:
        return "{% if " + e + " %}yes{% else %}no{% endif %}"
    return "{% for x in " + e + " %}[{{ x }}{{ loop.index }}]{% else %}empty{% endfor %}"


def generated(count=400, seed=20240611):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        parts = [_statement(rng) for _ in range(rng.randint(1, 3))]
        sep = rng.choice([" ", "\n", " | ", ""])
        out.append(sep.join(parts) + rng.choice(["", "\n", "\n\n"]))
    return out


TEXTS = ["", " ", "\n", "  \n  ", "a", " b ", "\n\nc\n", "\t", "x\n y"]


def _open(rng, body):
    left = rng.choice(["", "-", "+"])
    right = rng.choice(["", "-", "+"])
    return "{%" + left + " " + body + " " + right + "%}"


def _block(rng, depth):
    """Nested statements with white-space control and text around them."""
    pieces = []
    for _ in range(rng.randint(1, 3)):
        pieces.append(rng.choice(TEXTS))
        roll = rng.random()
        if depth <= 0 or roll < 0.35:
            strip = rng.choice(["", "-"]), rng.choice(["", "-"])
            pieces.append("{{" + strip[0] + " " + rng.choice(["name", "loop.index if loop is defined else 0", "x", "i", "ns.n"]) + " " + strip[1] + "}}")
        elif roll < 0.55:
            pieces.append(_open(rng, "if " + rng.choice(["t", "f", "items", "x is defined", "i is odd"])) + _block(rng, depth - 1)
                          + _open(rng, "else") + _block(rng, depth - 1) + _open(rng, "endif"))
        elif roll < 0.75:
            pieces.append(_open(rng, "for i in " + rng.choice(["items", "empty", "range(2)", "words[:2]"])) + _block(rng, depth - 1)
                          + _open(rng, "endfor"))
        elif roll < 0.85:
            pieces.append(_open(rng, "set x = " + rng.choice(["1", "name", "x ~ 'z'" , "items | length"])))
        elif roll < 0.92:
            pieces.append(_open(rng, "set ns.n = ns.n + 1"))
        else:
            pieces.append("{#" + rng.choice(["", "-"]) + " note " + rng.choice(["", "-"]) + "#}")
        pieces.append(rng.choice(TEXTS))
    return "".join(pieces)


def structural(count=200, seed=7):
    rng = random.Random(seed)
    return ["{% set ns = namespace(n=0) %}" + _block(rng, 3) + rng.choice(["", "\n", "\r\n"]) for _ in range(count)]


def sorted_keys(value):
    """The context as the renderer sees it: object keys in sorted order, at every level."""
    if isinstance(value, dict):
        return {k: sorted_keys(value[k]) for k in sorted(value)}
    if isinstance(value, list):
        return [sorted_keys(v) for v in value]
    return value


def corpus():
    return HAND + generated() + structural()
