"""The in-memory tools (planning, scratch files, calculator) and the cache, retry and time-out
wrappers, called through dispatch and inspected from Python."""

import threading
import time

import pytest

from corvane.agents import tool_dispatch_concurrent
from corvane.tools import (CachedTool, CalculatorTool, FunctionTool, PlanningTool, RetryTool, TimeoutTool,
                           VirtualFilesystemTool)
from tool_support import call, error


# -------------------------------------------------------------------------------------- planning


def test_planning_flow_and_snapshot():
    plan = PlanningTool()
    assert call(plan, {"action": "list"}) == {
        "items": [], "summary": {"done": 0, "in_progress": 0, "pending": 0, "total": 0}}
    added = call(plan, {"action": "add", "items": ["  ", 5, "a"], "content": " b "})
    assert [(i["id"], i["content"], i["status"]) for i in added["items"]] == [(1, "a", "pending"), (2, " b ", "pending")]
    assert added["items"][0]["created_at_ms"] == added["items"][1]["updated_at_ms"] > 0
    assert call(plan, {"action": "set_status", "id": 1, "status": "completed"})["summary"] == {
        "done": 1, "in_progress": 0, "pending": 1, "total": 2}
    assert call(plan, {"action": "set_status", "id": 2, "status": "canceled"})["summary"] == {
        "done": 1, "in_progress": 0, "pending": 0, "total": 2}
    assert call(plan, {"action": "update", "id": 2, "content": "new"})["items"][1]["content"] == "new"
    snap = plan.snapshot()
    assert [list(d) for d in snap] == [["content", "created_at_ms", "id", "status", "updated_at_ms"]] * 2
    assert repr(plan) == "PlanningTool(items=2)"
    assert plan.clear() == 2 and plan.snapshot() == []
    assert call(plan, {"action": "add", "content": "c"})["items"][0]["id"] == 3


@pytest.mark.parametrize("args, text", [
    ({}, "planning: missing `action`"),
    ([], "planning: missing `action`"),
    ({"action": "LIST"}, "planning: unknown action `LIST`"),
    ({"action": "add", "items": ["", " "]}, "planning(add): provide `items` (list) or `content` (string)"),
    ({"action": "set_status", "status": "done"}, "planning(set_status): missing `id`"),
    ({"action": "set_status", "id": 1}, "planning(set_status): missing `status`"),
    ({"action": "set_status", "id": 1, "status": "DONE"}, "planning: unknown status DONE"),
    ({"action": "update", "id": 2.0, "content": "x"}, "planning(update): missing `id`"),
    ({"action": "update", "id": "2", "content": "x"}, "planning(update): missing `id`"),
    ({"action": "update", "id": 9, "content": "   "}, "planning(update): content is empty"),
    ({"action": "update", "id": 9, "content": "x"}, "planning: no todo with id 9"),
    # An id past 32 bits names no item; its low bits do not pick item 1.
    ({"action": "update", "id": 4294967297, "content": "x"}, "planning: no todo with id 4294967297"),
])
def test_planning_errors(args, text):
    plan = PlanningTool()
    call(plan, {"action": "add", "content": "first"})
    assert error(plan, args) == "invalid input: " + text
    assert [i["content"] for i in plan.snapshot()] == ["first"]


# ------------------------------------------------------------------------------------------- vfs


def test_vfs_paths_actions_and_cap():
    vfs = VirtualFilesystemTool(max_total_bytes=10)
    assert call(vfs, {"action": "write", "path": "notes/a.txt", "content": "123456"}) == {
        "action": "write", "bytes": 6, "path": "notes/a.txt"}
    assert call(vfs, {"action": "read", "path": "  notes\\a.txt "})["content"] == "123456"
    assert call(vfs, {"action": "append", "path": "//x", "content": "ab"})["bytes"] == 2
    assert call(vfs, {"action": "append", "path": "///x", "content": "cd"}) == {"action": "append", "bytes": 4, "path": "/x"}
    assert error(vfs, {"action": "write", "path": "c", "content": "z"}) == (
        "invalid input: vfs: total size cap exceeded (10 bytes max)")
    assert call(vfs, {"action": "write", "path": "notes/a.txt", "content": "abcdef"})["bytes"] == 6
    assert call(vfs, {"action": "list", "prefix": "notes/"}) == {"count": 1, "paths": ["notes/a.txt"]}
    assert call(vfs, {"action": "list"})["paths"] == ["/x", "notes/a.txt"]
    assert call(vfs, {"action": "exists", "path": "x"}) == {"exists": False, "path": "x"}
    assert call(vfs, {"action": "delete", "path": "nope"}) == {"deleted": False, "path": "nope"}
    assert vfs.snapshot() == {"/x": "abcd", "notes/a.txt": "abcdef"}
    assert (vfs.total_bytes(), repr(vfs)) == (10, "VirtualFilesystemTool(files=2, bytes=10)")


@pytest.mark.parametrize("args, text", [
    ({"action": "clear"}, "vfs: unknown action `clear`"),
    ({"path": "a"}, "vfs: missing `action`"),
    ({"action": "read", "path": "missing"}, "vfs: file not found: missing"),
    ({"action": "append", "content": "x"}, "vfs(write): missing `path`"),
    ({"action": "write", "path": "   "}, "vfs: empty path"),
    ({"action": "write", "path": "a..b.txt", "content": "x"}, "vfs: `..` not allowed"),
    ({"action": "write", "path": "a"}, "vfs(write): missing `content`"),
    ({"action": "delete"}, "vfs(delete): missing `path`"),
    ({"action": "exists", "path": 3}, "vfs(exists): missing `path`"),
])
def test_vfs_errors(args, text):
    assert error(VirtualFilesystemTool(), args) == "invalid input: " + text


# ------------------------------------------------------------------------------------ calculator


@pytest.mark.parametrize("expression, result", [
    ("2 + 2 * 3", 8), ("math::sqrt(144)", 12.0), ("7 / 2", 3.5), ("(1, 2), (3, \"x\")", [[1, 2], [3, "x"]]),
    ("1 / 0", None), ("2 < 3 && true", True), ("max(1, 2.5)", 2.5), ("-7 % 3", -1),
])
def test_calculator(expression, result):
    out = call(CalculatorTool(), {"expression": expression})
    assert out == {"result": result} and type(out["result"]) is type(result)


@pytest.mark.parametrize("args, text", [
    ({"expression": 5}, "calculator: missing `expression`"),
    ({"expression": "2 +"}, "calculator: unexpected end of expression"),
    ({"expression": "9223372036854775807 * 2"}, "calculator: integer overflow in 9223372036854775807 * 2"),
    ({"expression": "(" * 300 + "1" + ")" * 300}, "calculator: expression nested deeper than 256 levels"),
])
def test_calculator_errors(args, text):
    assert error(CalculatorTool(), args) == "invalid input: " + text


# ---------------------------------------------------------------------------------------- cached


def counting_tool(name="lookup", fail_on=None):
    calls = []

    def lookup(**kw):
        calls.append(kw)
        if fail_on is not None and kw.get("q") == fail_on:
            raise ValueError("boom")
        return {"echo": kw}

    return FunctionTool(name, "d", {}, lookup), calls


def test_cached_tool_hits_misses_and_inspection():
    inner, calls = counting_tool()
    cached = CachedTool(inner, max_entries=2)
    for args in ({"q": 1, "r": 2}, {"r": 2, "q": 1}, {"q": 1.0, "r": 2}):
        call(cached, args, name="lookup")
    assert len(calls) == 2 and len(cached) == 2
    assert repr(cached) == "CachedTool(inner_size=2)"
    assert cached.clear() is None and len(cached) == 0
    assert not hasattr(cached, "name")


def test_cached_tool_does_not_store_failures():
    inner, calls = counting_tool(fail_on="x")
    cached = CachedTool(inner)
    for _ in range(2):
        assert error(cached, {"q": "x"}, name="lookup") == "other: tool `lookup` failed: ValueError: boom"
    assert len(calls) == 2 and len(cached) == 0


def test_cached_tool_batch_mixes_hits_misses_and_failures_in_call_order():
    inner, calls = counting_tool(fail_on="x")
    cached = CachedTool(inner)
    tool_dispatch_concurrent([cached], [("lookup", {"q": 1}), ("lookup", {"q": 2})])
    batch = [
        (("lookup", {"q": 2}), {"echo": {"q": 2}}),  # hit
        (("lookup", {"q": 3}), {"echo": {"q": 3}}),  # miss
        (("other", {"q": 1}), {"error": "other: unknown tool `other`"}),
        (("lookup", {"q": "x"}), {"error": "other: tool `lookup` failed: ValueError: boom"}),
        (("lookup", {"q": 1}), {"echo": {"q": 1}}),  # hit
    ]
    assert tool_dispatch_concurrent([cached], [c for c, _ in batch]) == [want for _, want in batch]
    assert len(calls) == 4 and len(cached) == 3
    assert tool_dispatch_concurrent([cached], [("lookup", {"q": 1}), ("lookup", {"q": 3})]) == [
        {"echo": {"q": 1}}, {"echo": {"q": 3}}]
    assert len(calls) == 4


# ------------------------------------------------------------------------------- retry / timeout


def held_tool(name="slow"):
    """A tool whose every call waits until `release` is set (a minute at most), so that it overruns
    any deadline under test however slow the machine; the test sets `release` when done."""
    calls, release = [], threading.Event()

    def held(**kw):
        calls.append(kw)
        release.wait(60)
        return "done"

    return FunctionTool(name, "d", {}, held), calls, release


def test_timeout_tool_answers_timeout_at_the_deadline_for_python_tools():
    inner, _, release = held_tool()
    try:
        start = time.monotonic()
        assert error(TimeoutTool(inner, 0.05), {}, name="slow") == "request timed out"
        took = time.monotonic() - start
        # At its deadline: a little later on a busy machine, but not a few times later.
        assert took < 0.25, took
    finally:
        release.set()
    quick, _ = counting_tool(fail_on="x")
    assert error(TimeoutTool(quick, 5), {"q": "x"}, name="lookup") == "other: tool `lookup` failed: ValueError: boom"
    assert call(TimeoutTool(quick, 5), {"q": 1}, name="lookup") == {"echo": {"q": 1}}


def test_retry_around_timeout_retries_overruns():
    # An attempt whose deadline passes before its call has started is dropped unstarted and leaves no
    # call behind: each deadline is long enough for the call to start on a busy machine.
    inner, calls, release = held_tool()
    try:
        retry = RetryTool(TimeoutTool(inner, 0.5), max_attempts=3, initial_delay_s=0.01, max_delay_s=0.01)
        assert error(retry, {}, name="slow") == "request timed out"
        assert len(calls) == 3
    finally:
        release.set()


def test_retry_returns_other_errors_at_once():
    inner, calls = counting_tool(fail_on="x")
    assert error(RetryTool(inner, max_attempts=5), {"q": "x"}, name="lookup").startswith("other: tool `lookup`")
    assert len(calls) == 1


def test_wrappers_share_the_inner_tool_and_name():
    inner, calls = counting_tool("web_search")
    stacked = RetryTool(TimeoutTool(CachedTool(inner), 1.0))
    assert (stacked.name, repr(stacked)) == ("web_search", "RetryTool(inner=web_search)")
    assert repr(TimeoutTool(inner, 1)) == "TimeoutTool(inner=web_search)"
    call(stacked, {"q": 1})
    call(inner, {"q": 2})
    assert calls == [{"q": 1}, {"q": 2}]
