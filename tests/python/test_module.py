import subprocess
import sys
import threading

import pytest

import corvane

SUBMODULES = ["providers", "retrieval", "splitters", "loaders", "graph", "tools", "agents", "embeddings",
              "observability", "cache", "tokenizers", "memory", "mcp", "prompts", "parsers", "evaluators",
              "tracing", "store", "middleware", "deep_agent"]


def test_package_tree():
    assert corvane.__version__ == "0.1.2"
    assert corvane.__all__ == ["__version__", "sum_as_string", *SUBMODULES]
    assert corvane.__doc__ in ("", None)
    for name in SUBMODULES:
        mod = getattr(corvane, name)
        assert mod.__name__ == name
        assert sys.modules["corvane." + name] is mod
        assert isinstance(mod.__all__, list)
        for member in mod.__all__:
            obj = getattr(mod, member)
            if isinstance(obj, type):
                assert obj.__module__ == "corvane." + name
                assert obj.__name__ == obj.__qualname__ == member
            elif callable(obj):
                assert obj.__self__ is mod
                assert obj.__module__ == name
    assert corvane.graph.__all__[:2] == ["START", "END"]
    assert corvane.graph.START == "__start__" and corvane.graph.END == "__end__"
    assert not hasattr(corvane.observability, "ResumeFuture")


def test_from_import():
    from corvane.graph import START  # noqa: F401
    ns = {}
    exec("from corvane.graph import *", ns)
    assert {"START", "END"} <= set(ns)


@pytest.mark.parametrize("args,kwargs,want", [
    ((1, 2), {}, "3"),
    ((), {"a": 1, "b": 2}, "3"),
    ((18446744073709551615, 1), {}, "0"),
    ((True, 2), {}, "3"),
    ((0, 0), {}, "0"),
])
def test_sum_as_string(args, kwargs, want):
    assert corvane.sum_as_string(*args, **kwargs) == want


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((-1, 0), {}, OverflowError, None),
    ((1.5, 2), {}, TypeError, "argument 'a': "),
    ((1, "x"), {}, TypeError, "argument 'b': "),
    ((1,), {}, TypeError, None),
    ((1, 2, 3), {}, TypeError, None),
    ((1,), {"a": 2}, TypeError, None),
    ((1,), {"c": 2}, TypeError, None),
    ((2**64, 0), {}, OverflowError, None),
])
def test_sum_as_string_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        corvane.sum_as_string(*args, **kwargs)
    assert type(info.value) is exc
    if text:
        assert str(info.value).startswith(text)


def test_sum_as_string_signature():
    assert corvane.sum_as_string.__text_signature__ == "(a, b)"
    assert corvane.sum_as_string.__self__ is corvane
    assert corvane.sum_as_string.__module__ == "corvane"


def test_reimport_returns_same_package_and_no_runtime_threads():
    code = (
        "import threading, importlib.util, sys\n"
        "import corvane\n"
        "assert not [t for t in threading.enumerate() if t.name == 'corvane-rt']\n"
        "import os\n"
        "names = os.listdir('/proc/self/task')\n"
        "comms = [open(f'/proc/self/task/{n}/comm').read().strip() for n in names]\n"
        "assert 'corvane-rt' not in comms, comms\n"
        "spec = importlib.util.find_spec('corvane')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "assert m is corvane\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_subinterpreter_refused():
    _xx = pytest.importorskip("_xxsubinterpreters")
    interp = _xx.create()
    try:
        with pytest.raises(Exception) as info:
            _xx.run_string(interp, "import corvane")
        assert "sub-interpreters" in str(info.value) or "ImportError" in str(info.value)
    finally:
        _xx.destroy(interp)
