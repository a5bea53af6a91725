"""FunctionTool and the `tool` decorator: construction, how arguments reach the function, results,
coroutines and the failure texts."""

import asyncio
import functools
import json
from typing import Optional

import pytest

from corvane.tools import FunctionTool, tool
from tool_support import call, error


def recorder():
    seen = []

    def f(*args, **kwargs):
        seen.append((args, kwargs))
        return "ok"

    return f, seen


@pytest.mark.parametrize("parameters", [{"type": "object"}, '{"type": "object"}', "[1, 2]"])
def test_parameters_forms(parameters):
    assert FunctionTool("t", "d", parameters, print).name == "t"


@pytest.mark.parametrize("parameters, exc, text", [
    (42, ValueError, "^parameters must be a dict or a JSON string$"),
    ("{nope", ValueError, "^bad JSON schema: "),
    ({1: "x"}, TypeError, ""),
])
def test_parameters_errors(parameters, exc, text):
    with pytest.raises(exc, match=text or None):
        FunctionTool("t", "d", parameters, print)


def test_name_and_description_must_be_str():
    with pytest.raises(TypeError, match="argument 'name'"):
        FunctionTool(1, "d", {}, print)
    with pytest.raises(TypeError, match="argument 'description'"):
        FunctionTool("t", None, {}, print)


@pytest.mark.parametrize("args, expected", [
    ({"query": "x", "limit": 3}, ((), {"query": "x", "limit": 3})),
    ([1, 2], (([1, 2],), {})),
    (None, ((None,), {})),
    ("text", (("text",), {})),
    (2.5, ((2.5,), {})),
])
def test_arguments_reach_the_function(args, expected):
    f, seen = recorder()
    assert call(FunctionTool("t", "d", {}, f), args) == "ok"
    assert seen == [expected]


@pytest.mark.parametrize("result, expected", [
    ((1, 2), "(1, 2)"), (None, None), ({"a": [1, {"b": True}]}, {"a": [1, {"b": True}]}), ({1, 2}.__class__(), "set()"),
])
def test_results_go_through_py_to_json(result, expected):
    assert call(FunctionTool("t", "d", {}, lambda **kw: result), {}) == expected


def test_coroutine_results_are_run():
    async def fetch(x):
        await asyncio.sleep(0)
        return {"got": x}

    assert call(FunctionTool("fetch", "d", {}, fetch), {"x": 1}) == {"got": 1}


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no")


def raiser(exc):
    def f(**kw):
        raise exc
    return f


@pytest.mark.parametrize("func, text", [
    (raiser(ValueError("boom")), "other: tool `search` failed: ValueError: boom"),
    (raiser(BadStr()), "other: tool `search` failed: BadStr: <exception str() failed>"),
    (lambda: None, "other: tool `search` failed: TypeError: "),
    ("not callable", "other: tool `search` failed: TypeError: 'str' object is not callable"),
    (lambda **kw: {1: 2}, "other: tool `search` failed: TypeError: "),
])
def test_failures(func, text):
    assert error(FunctionTool("search", "d", {}, func), {"q": 1}).startswith(text)


def test_tool_decorator_names_and_calls():
    @tool
    def search(query: str, limit: int = 10) -> list[str]:
        """Search the docs for `query`.

        More text."""
        return [query] * limit

    assert isinstance(search, FunctionTool)
    assert (search.name, repr(search)) == ("search", "FunctionTool(name='search')")
    assert call(search, {"query": "a", "limit": 2}) == ["a", "a"]
    assert tool(search.__class__ and (lambda x: x)).name == "<lambda>"
    assert tool(functools.partial(lambda x: x)).name == "tool"
    assert tool(lambda x: x, name="lookup").name == "lookup"
    assert tool(lambda x: x, name=None).name == "<lambda>"


def test_tool_decorator_errors():
    with pytest.raises(TypeError):
        tool(name="x")  # no decorator-factory form
    with pytest.raises(TypeError, match="argument 'name'"):
        tool(print, name=3)
    with pytest.raises(ValueError, match="no signature found"):
        tool(int)
    with pytest.raises(TypeError, match="not a callable"):
        tool(42)


def test_function_is_released_with_the_last_holder():
    import gc
    import weakref

    class Fn:
        def __call__(self, **kw):
            return 1

    fn = Fn()
    ref = weakref.ref(fn)
    t = FunctionTool("t", "d", {}, fn)
    assert call(t, {}) == 1
    del fn, t
    gc.collect()
    assert ref() is None
