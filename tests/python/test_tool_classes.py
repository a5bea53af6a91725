"""Constructors, names, reprs and argument errors of the corvane.tools classes."""

import pytest

from corvane import tools
from corvane.tools import (CachedTool, CalculatorTool, FunctionTool, ListDirectoryTool, PlanningTool,
                           PythonReplTool, ReadFileTool, RetryTool, ShellTool, SqliteQueryTool, TimeoutTool,
                           VirtualFilesystemTool, WriteFileTool)

NOT_A_TOOL = "expected a corvane.tools tool (FunctionTool, BraveSearchTool, ...)"


@pytest.fixture()
def db(tmp_path):
    import sqlite3
    path = tmp_path / "x.db"
    sqlite3.connect(path).close()
    return str(path)


def test_names_and_reprs(tmp_path, db):
    d = str(tmp_path)
    cases = [
        (CalculatorTool(), "calculator", "CalculatorTool()"),
        (ReadFileTool(d), "read_file", "ReadFileTool()"),
        (WriteFileTool(d), "write_file", "WriteFileTool()"),
        (ListDirectoryTool(d), "list_directory", "ListDirectoryTool()"),
        (ShellTool(d, ["ls", "ls", "cat"]), "shell", "ShellTool(allowlist=2)"),
        (SqliteQueryTool(db, ("a", "A"), read_only=False), "sqlite_query", "SqliteQueryTool(allowlist=2, read_only=false)"),
        (SqliteQueryTool(db, []), "sqlite_query", "SqliteQueryTool(allowlist=0, read_only=true)"),
        (PythonReplTool(d), "python_repl", "PythonReplTool()"),
        (PlanningTool(), "planning", "PlanningTool(items=0)"),
        (VirtualFilesystemTool(), "vfs", "VirtualFilesystemTool(files=0, bytes=0)"),
        (TimeoutTool(CalculatorTool(), 1), "calculator", "TimeoutTool(inner=calculator)"),
        (RetryTool(CalculatorTool()), "calculator", "RetryTool(inner=calculator)"),
        (FunctionTool("it's", "d", {}, print), "it's", "FunctionTool(name='it's')"),
    ]
    for tool, name, text in cases:
        assert (tool.name, repr(tool)) == (name, text)
    assert repr(CachedTool(CalculatorTool())) == "CachedTool(inner_size=0)"
    assert SqliteQueryTool(db, [], max_rows=0, max_output_bytes=0, allow_pragma=True).name == "sqlite_query"


def test_shell_constructor_checks(tmp_path):
    f = tmp_path / "file"
    f.write_text("")
    with pytest.raises(ValueError, match=r"^allowed_commands must be non-empty \(no shell access without an explicit allowlist\)$"):
        ShellTool("/nonexistent", [])
    with pytest.raises(RuntimeError, match="^other: ShellTool: cannot stat working_dir /nonexistent: No such file or directory"):
        ShellTool("/nonexistent", ["ls"])
    with pytest.raises(RuntimeError, match=f"^other: ShellTool: working_dir {f} is not a directory$"):
        ShellTool(str(f), ["ls"])
    with pytest.raises(RuntimeError, match=f"^other: PythonReplTool: working_dir {f} is not a directory$"):
        PythonReplTool(str(f))
    with pytest.raises(RuntimeError, match="^other: PythonReplTool: cannot stat working_dir /nonexistent: "):
        PythonReplTool("/nonexistent", python="nothing-checked-here")


@pytest.mark.parametrize("make, exc, text", [
    (lambda d: ShellTool(d, "ls"), TypeError, "argument 'allowed_commands'"),
    (lambda d: ShellTool(__import__("pathlib").Path(d), ["ls"]), TypeError, "argument 'working_dir'"),
    (lambda d: ShellTool(d, ["ls"], timeout_s=1.5), TypeError, "argument 'timeout_s'"),
    (lambda d: ShellTool(d, ["ls"], timeout_s=None), TypeError, "argument 'timeout_s'"),
    (lambda d: ShellTool(d, ["ls"], timeout_s=-1), OverflowError, ""),
    (lambda d: ShellTool(d, ["ls"], bogus=1), TypeError, "bogus"),
    (lambda d: SqliteQueryTool(d, [], read_only=1), TypeError, "argument 'read_only'"),
    (lambda d: PythonReplTool(d, extra_env="PATH"), TypeError, "argument 'extra_env'"),
    (lambda d: ReadFileTool(d, max_bytes=-1), OverflowError, ""),
    (lambda d: RetryTool(CalculatorTool(), max_attempts=-1), OverflowError, ""),
    (lambda d: RetryTool(CalculatorTool(), max_attempts=4294967296), OverflowError,
     "^out of range integral type conversion attempted$"),
    (lambda d: RetryTool("calc"), ValueError, NOT_A_TOOL),
    (lambda d: RetryTool("calc", "3"), TypeError, "argument 'max_attempts'"),  # numbers before the tool
    (lambda d: TimeoutTool(CalculatorTool()), TypeError, "timeout_s"),
    (lambda d: CachedTool(print), ValueError, NOT_A_TOOL),
    (lambda d: VirtualFilesystemTool(max_total_bytes=-5), OverflowError, ""),
])
def test_argument_errors(tmp_path, make, exc, text):
    pattern = text.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.") if text.startswith("expected") else text
    with pytest.raises(exc, match=pattern or None):
        make(str(tmp_path))


def test_sqlite_db_path_checks(tmp_path):
    assert SqliteQueryTool(str(tmp_path), []).name == "sqlite_query"  # a directory passes
    with pytest.raises(RuntimeError, match="^other: SqliteQueryTool: db_path /no/such.db does not exist$"):
        SqliteQueryTool("/no/such.db", ["t"])


def test_retry_and_timeout_bounds_pass_through():
    # max_attempts 0 runs once, multipliers below 1 become 1, negative delays 0: all build.
    for kw in ({"max_attempts": 0}, {"multiplier": 0.5}, {"multiplier": float("nan")}, {"initial_delay_s": -1}):
        assert RetryTool(CalculatorTool(), **kw).name == "calculator"
    assert TimeoutTool(CalculatorTool(), 0.0004).name == "calculator"


def test_class_docs_and_signatures():
    assert ShellTool.__text_signature__ == "(working_dir, allowed_commands, timeout_s=30, max_output_bytes=65536)"
    assert "only PATH, HOME, LANG, LC_ALL and TMPDIR" in ShellTool.__doc__
    assert FunctionTool.__doc__.endswith("Wraps a Python callable with a tool schema. Pass to `ReactAgent` as a tool.")
    assert CachedTool.clear.__doc__.endswith("Drop all entries \u2014 useful for tests + manual invalidation.")
    assert tools.tool.__text_signature__ == "(func, name=None)"

