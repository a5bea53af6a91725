"""Runs one test case in a child Python process, so that a case that hangs or crashes fails alone
instead of taking the test run with it.

`in_child(fn, *args)` imports the module that defines `fn` (a module-level function) in a fresh
interpreter, calls `fn(*args)` there and returns its result; arguments and result travel as JSON.
An exception in the child fails the case with the child's traceback; a child still running after
`timeout` seconds is killed and fails the case as a hang; `env` is added to the child's environment."""

import json
import os
import subprocess
import sys
import threading

import pytest

__all__ = ["in_child", "script_output", "OUTCOME", "one_node_graph", "build_runtime", "end_with", "unless_done_within"]

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

_CHILD = """
import importlib.util, json, sys
sys.path[:0] = [{here!r}, {root!r}]
spec = importlib.util.spec_from_file_location("case_module", {path!r})
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print(json.dumps(getattr(module, {name!r})(*json.loads(sys.argv[1]))))
"""


def in_child(fn, *args, timeout=60, env=None):
    path = sys.modules[fn.__module__].__file__
    code = _CHILD.format(here=HERE, root=ROOT, path=path, name=fn.__name__)
    try:
        done = subprocess.run([sys.executable, "-c", code, json.dumps(args)], capture_output=True, text=True,
                              timeout=timeout, cwd=ROOT, env=dict(os.environ, **(env or {})))
    except subprocess.TimeoutExpired:
        pytest.fail(f"{fn.__name__}{args!r} did not finish within {timeout} s")
    if done.returncode != 0:
        pytest.fail(f"{fn.__name__}{args!r} failed in the child (exit {done.returncode}):\n{done.stderr[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def end_with(result):
    """In a case's child: ends it at once with `result`, leaving whatever hangs in it."""
    print(json.dumps(result), flush=True)
    os._exit(0)


def unless_done_within(seconds, report):
    """In a case's child: unless the event returned is set within `seconds`, ends the child at once
    with `report()` (what the case saw so far) as its result. A case that stops making progress
    then fails on its figures at its progress bound, not at the child's time-out for a hang."""
    done = threading.Event()

    def watch():
        if not done.wait(seconds):
            end_with(report())

    threading.Thread(target=watch, daemon=True).start()
    return done


def script_output(code, *argv, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with `argv` (and `env` added to the environment); its exit
    must be 0 (a signal fails the case with its stderr), and its last line of output is JSON, returned."""
    done = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# The end of a script for script_output: calls CASES[sys.argv[1]]() and prints its outcome as JSON,
# "result: {repr}" or "{exception type}: {text}".
OUTCOME = """
import json as _json, sys as _sys
try:
    _out = "result: %r" % (CASES[_sys.argv[1]](),)
except BaseException as _e:
    _out = "%s: %s" % (type(_e).__name__, _e)
print(_json.dumps(_out))
"""


def one_node_graph(name, fn):
    """A compiled state graph of the one node `name`, which runs `fn`."""
    from corvane.graph import StateGraph

    g = StateGraph()
    g.add_node(name, fn)
    g.set_entry(name)
    return g.compile()


def finished(streams, want):
    """How many of one-node graph `streams` ended right (their node's update {"out": want(i)}), and a
    few that did not (their events, or the error their read raised)."""
    done, wrong = 0, []
    for i, s in enumerate(streams):
        try:
            events = list(s)
        except RuntimeError as e:
            events = [str(e)]
        if len(events) == 4 and events[2].get("update", {}).get("out") == want(i):
            done += 1
        elif len(wrong) < 3:
            wrong.append(events)
    return done, wrong


def build_runtime():
    """Streams a one-node graph once, so that the runtime is built before what a case counts."""
    list(one_node_graph("warm", lambda s: {"up": True}).stream({}))
