"""tool_dispatch_concurrent: call forms, result order, the concurrency bound, failure entries,
fail_fast, argument checks and the tool-list extractor."""

import time

import pytest

from corvane.agents import tool_dispatch_concurrent as dispatch
from corvane.tools import CalculatorTool, FunctionTool, PlanningTool
from inflight_support import InFlight

ALL_TOOL_CLASSES = (
    "FunctionTool, BraveSearchTool, TavilySearchTool, CalculatorTool, HttpRequestTool, ReadFileTool, "
    "WriteFileTool, ListDirectoryTool, McpTool, ShellTool, DuckDuckGoSearchTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, "
    "TavilyExtractTool, GmailSendTool, WebFetchTool, TimeoutTool, RetryTool, PlanningTool, "
    "VirtualFilesystemTool, or SubagentTool")


class Recorder:
    """A Python tool that records its calls and how many ran at once; `delay` by argument. With
    `gather` = (n, total), calls in flight are gathered as for a check of a bound (InFlight)."""

    def __init__(self, name="rec", fail=(), gather=None):
        self.calls = []
        self.fail = set(fail)
        self.flight = InFlight(gather)
        self.tool = FunctionTool(name, "records", {}, self)

    @property
    def peak(self):
        return self.flight.peak

    def __call__(self, **kw):
        with self.flight.cond:
            self.calls.append(kw)
        with self.flight:
            time.sleep(kw.get("delay", 0))
        if kw.get("i") in self.fail:
            raise ValueError(f"failed {kw['i']}")
        return kw.get("i")


def test_results_in_call_order_when_later_calls_finish_first():
    rec = Recorder()
    calls = [("rec", {"i": i, "delay": 0.05 - i * 0.01}) for i in range(5)]
    assert dispatch([rec.tool], calls) == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("limit, peak", [(0, 1), (1, 1), (3, 3)])
def test_concurrency_bound(limit, peak):
    rec = Recorder(gather=(peak, 9))
    dispatch([rec.tool], [("rec", {"i": i}) for i in range(9)], max_concurrency=limit)
    assert rec.peak == peak


def test_failure_entries_and_unknown_tools():
    rec = Recorder(fail={1})
    out = dispatch([rec.tool, CalculatorTool()],
                   [("rec", {"i": 0}), {"name": "rec", "args": {"i": 1}}, ("nope", {}), ("calculator", {"expression": "1+1"})])
    assert out == [0, {"error": "other: tool `rec` failed: ValueError: failed 1"},
                   {"error": "other: unknown tool `nope`"}, {"result": 2}]


def test_fail_fast_reports_the_lowest_position_after_every_call_ran():
    rec = Recorder(fail={1, 3})
    # Position 3 fails first in time; position 1 is reported.
    calls = [("rec", {"i": 0}), ("rec", {"i": 1, "delay": 0.05}), ("rec", {"i": 2}), ("rec", {"i": 3}), ("rec", {"i": 4})]
    with pytest.raises(RuntimeError, match=r"^other: tool `rec` failed: ValueError: failed 1$"):
        dispatch([rec.tool], calls, fail_fast=True)
    assert sorted(c["i"] for c in rec.calls) == [0, 1, 2, 3, 4]
    assert dispatch([rec.tool], [("rec", {"i": 0})], fail_fast=True) == [0]


def test_call_forms():
    rec = Recorder()
    out = dispatch([rec.tool], [{"name": "rec"}, ("rec", {"i": 7}), {"name": "rec", "args": {"i": 7}, "other": 1}])
    assert out == [None, 7, 7]
    assert sorted(rec.calls, key=len) == [{}, {"i": 7}, {"i": 7}]  # the calls run side by side, in any order
    # "args": None reaches the function as one positional None.
    seen = []
    t = FunctionTool("t", "d", {}, lambda x: seen.append(x))
    dispatch([t], [{"name": "t", "args": None}])
    assert seen == [None]


def test_tuple_arguments_become_their_str_text():
    seen = []
    t = FunctionTool("t", "d", {}, lambda x: seen.append(x))
    dispatch([t], [("t", (1, "a"))])
    assert seen == ["(1, 'a')"]


def test_later_tool_of_a_name_wins_and_state_is_shared():
    first, second = Recorder("same"), Recorder("same")
    dispatch([first.tool, second.tool], [("same", {"i": 1})])
    assert (first.calls, second.calls) == ([], [{"i": 1}])
    plan = PlanningTool()
    dispatch([plan, plan], [("planning", {"action": "add", "content": "x"})])
    assert [i["content"] for i in plan.snapshot()] == ["x"]


class Boom:
    def __index__(self):
        raise AssertionError("converted too late")


@pytest.mark.parametrize("args, exc, text", [
    (((CalculatorTool(),), []), TypeError, "^argument 'tools': "),
    (([CalculatorTool()], ()), TypeError, "^argument 'calls': "),
    (([], [], 1.5), TypeError, "^argument 'max_concurrency': "),
    (([], [], -1), OverflowError, None),
    (([], [], None), TypeError, "^argument 'max_concurrency': "),
    (([], [], 1, 1), TypeError, "^argument 'fail_fast': "),
    (([print], []), ValueError, "^tools must be " + ALL_TOOL_CLASSES.replace("(", r"\(") + "$"),
    (([CalculatorTool(), 42], []), ValueError, "^tools must be FunctionTool, BraveSearchTool, TavilySearchTool"),
    (([], [("a", 1, 2)]), ValueError, r"^tuple call must be \(name, args\)$"),
    (([], [["a", {}]]), ValueError, r"^each call must be a \(name, args\) tuple or a \{name, args\} dict$"),
    (([], [{"args": {}}]), ValueError, "^missing 'name'$"),
    (([], [(1, {})]), TypeError, None),
    (([], [{"name": 1}]), TypeError, None),
    (([], [("a", {1: 2})]), TypeError, None),
])
def test_argument_and_conversion_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        dispatch(*args)


def test_no_tool_runs_when_a_later_call_is_malformed():
    rec = Recorder()
    with pytest.raises(ValueError):
        dispatch([rec.tool], [("rec", {"i": 1}), ("rec",)])
    assert rec.calls == []
    assert dispatch([rec.tool], []) == []
    with pytest.raises(ValueError, match="^tools must be"):
        dispatch([None], [])


def test_called_from_a_python_tool_running_on_the_runtime():
    # A tool function that itself dispatches: the bridge waits in place on the worker.
    inner = CalculatorTool()
    outer = FunctionTool("outer", "d", {}, lambda e: dispatch([inner], [("calculator", {"expression": e})])[0])
    assert dispatch([outer], [("outer", {"e": f"{i} * 2"}) for i in range(8)]) == [{"result": i * 2} for i in range(8)]
