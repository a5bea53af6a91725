"""The shell and Python tools: real child processes, their results, limits and time-outs, the
environment a child sees, and bounded capture."""

import fcntl
import os
import sys
import time

import pytest

from corvane.tools import PythonReplTool, ShellTool
from tool_support import call, error

PY = sys.executable


@pytest.fixture()
def secret_env(monkeypatch):
    monkeypatch.setenv("CORVANE_FAKE_API_KEY", "sk-should-not-leak")
    monkeypatch.setenv("LANG", "C.UTF-8")


# ----------------------------------------------------------------------------------------- shell


def test_shell_runs_allowlisted_programs_verbatim(tmp_path):
    shell = ShellTool(str(tmp_path), ["echo", "sh", "printf"])
    out = call(shell, {"command": "echo", "args": ["-n", 3, "a b", "'q'", "*"]})
    assert out["stdout"] == "-n a b 'q' *\n" or out["stdout"] == "a b 'q' *"
    assert out["args"] == ["-n", "a b", "'q'", "*"]
    assert {k: out[k] for k in ("command", "exit_code", "stderr")} == {"command": "echo", "exit_code": 0, "stderr": ""}
    assert isinstance(out["elapsed_ms"], int)
    assert call(shell, {"command": "sh", "args": ["-c", "exit 3"]})["exit_code"] == 3
    assert call(shell, {"command": "sh", "args": ["-c", "kill -9 $$"]})["exit_code"] is None
    assert call(shell, {"command": "sh", "args": ["-c", "pwd"]})["stdout"] == f"{tmp_path}\n"


@pytest.mark.parametrize("args, text", [
    ({}, "invalid input: shell: missing `command`"),
    ({"command": ["ls"]}, "invalid input: shell: missing `command`"),
    ({"command": "ls"}, "invalid input: shell: 'ls' is not in the allowlist (2 entries)"),
    ({"command": "/bin/echo"}, "invalid input: shell: '/bin/echo' is not in the allowlist (2 entries)"),
])
def test_shell_argument_and_allowlist_errors(tmp_path, args, text):
    assert error(ShellTool(str(tmp_path), ["echo", "echo", "no-such-program-x"]), args) == text


def test_shell_spawn_failure(tmp_path):
    assert error(ShellTool(str(tmp_path), ["no-such-program-x"]), {"command": "no-such-program-x"}) == (
        "other: spawn no-such-program-x: No such file or directory (os error 2)")


def test_shell_child_sees_no_secret_variables(tmp_path, secret_env):
    env = call(ShellTool(str(tmp_path), ["env"]), {"command": "env"})["stdout"]
    names = {line.split("=", 1)[0] for line in env.splitlines()}
    assert "CORVANE_FAKE_API_KEY" not in names
    assert names <= {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"}
    assert "LANG" in names


@pytest.mark.parametrize("size, note", [(64, None), (65, 1), (4096, 4032)])
def test_shell_output_cap(tmp_path, size, note):
    shell = ShellTool(str(tmp_path), ["head"], max_output_bytes=64)
    out = call(shell, {"command": "head", "args": ["-c", str(size), "/dev/zero"]})
    if note is None:
        assert out["stdout"] == "\0" * 64
    else:
        assert out["stdout"] == "\0" * 64 + (
            f"\n... [truncated {note} bytes; raised cap = 64 → use a more targeted command]")


def test_shell_endless_writer_stays_bounded(tmp_path):
    # `yes` writes without end; the cap keeps memory flat and the time limit ends it.
    shell = ShellTool(str(tmp_path), ["yes"], timeout_s=1, max_output_bytes=16)
    start = time.monotonic()
    assert error(shell, {"command": "yes"}) == "other: shell: 'yes' timed out after 1s"
    assert time.monotonic() - start < 5


def test_shell_timeout_with_a_grandchild_holding_the_pipes(tmp_path):
    shell = ShellTool(str(tmp_path), ["sh"], timeout_s=1)
    start = time.monotonic()
    text = error(shell, {"command": "sh", "args": ["-c", "sleep 60 & echo $! > pid; wait"]})
    assert text == "other: shell: 'sh' timed out after 1s"
    assert time.monotonic() - start < 5
    pid = int((tmp_path / "pid").read_text())
    for _ in range(200):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[1][0] in "ZX":
                    break
        except FileNotFoundError:
            break
        time.sleep(0.01)
    else:
        pytest.fail("the grandchild outlived the time-out")


# ---------------------------------------------------------------------------------------- python


def test_python_runs_snippets(tmp_path):
    repl = PythonReplTool(str(tmp_path), python=PY)
    out = call(repl, {"code": "print(1 + 1)"})
    assert {k: out[k] for k in ("exit_code", "stdout", "stderr")} == {"exit_code": 0, "stdout": "2\n", "stderr": ""}
    failed = call(repl, {"code": "raise ValueError('x')"})
    assert failed["exit_code"] == 1 and "ValueError: x" in failed["stderr"]
    assert "EOFError" in call(repl, ["input()"])["stderr"]
    call(repl, {"code": "open('kept.txt', 'w').write('x')"})
    assert (tmp_path / "kept.txt").read_text() == "x"
    assert call(repl, {"code": "   "})["exit_code"] == 0


def test_python_environment(tmp_path, secret_env, monkeypatch):
    monkeypatch.setenv("EXTRA_ONE", "1")
    code = "import os, json; print(json.dumps(sorted(os.environ)))"
    plain = call(PythonReplTool(str(tmp_path), python=PY), {"code": code})["stdout"]
    assert "CORVANE_FAKE_API_KEY" not in plain and "EXTRA_ONE" not in plain and "LANG" in plain
    extra = call(PythonReplTool(str(tmp_path), python=PY, extra_env=["EXTRA_ONE", "EXTRA_ONE"]), {"code": code})
    assert "EXTRA_ONE" in extra["stdout"]


@pytest.mark.parametrize("args, text", [
    ({}, "invalid input: python_repl args: missing field `code`"),
    ({"code": 5}, "invalid input: python_repl args: invalid type: integer `5`, expected a string"),
    ({"code": "1", "timeout_s": -1}, "invalid input: python_repl args: invalid value: integer `-1`, expected u64"),
    ({"code": "1", "timeout_s": 2.5}, "invalid input: python_repl args: invalid type: floating point `2.5`, expected u64"),
    ({"code": "1", "timeout_s": 5.0}, "invalid input: python_repl args: invalid type: floating point `5.0`, expected u64"),
    (["1", 2, 3], "invalid input: python_repl args: invalid length 3, expected 1 to 2 elements"),
    ("print(1)", "invalid input: python_repl args: invalid type: string \"print(1)\", expected struct ReplArgs"),
    ({"code": ""}, "invalid input: python_repl: code must be non-empty"),
])
def test_python_argument_errors(tmp_path, args, text):
    assert error(PythonReplTool(str(tmp_path)), args) == text


def test_python_time_limits(tmp_path):
    repl = PythonReplTool(str(tmp_path), python=PY, timeout_s=1)
    start = time.monotonic()
    assert error(repl, {"code": "import time; time.sleep(30)", "timeout_s": 100}) == (
        "other: python_repl: timed out after 1s")
    assert error(repl, ["import time; time.sleep(30)", 0]) == "other: python_repl: timed out after 0ns"
    assert time.monotonic() - start < 5
    assert call(repl, {"code": "print('ok')", "timeout_s": None})["stdout"] == "ok\n"


def test_python_output_cap_and_missing_interpreter(tmp_path):
    repl = PythonReplTool(str(tmp_path), python=PY, max_output_bytes=10)
    assert call(repl, {"code": "print('x' * 9)"})["stdout"] == "x" * 9 + "\n"
    # A character cut at the cap becomes U+FFFD.
    assert call(repl, {"code": "print('x' + 'é' * 6, end='')"})["stdout"] == (
        "x" + "é" * 4 + "\ufffd\n... [truncated 3 bytes; cap = 10]")
    assert error(PythonReplTool(str(tmp_path), python="no-such-python-x"), {"code": "1"}) == (
        "other: spawn no-such-python-x: No such file or directory (os error 2)")


# ------------------------------------------------------------------------------ host descriptors


@pytest.fixture()
def inheritable_fd(tmp_path):
    """A descriptor of this process left inheritable, numbered 100 or above."""
    fd = os.open(tmp_path / "held.db", os.O_CREAT | os.O_RDWR)
    os.set_inheritable(fd, True)
    high = fcntl.fcntl(fd, fcntl.F_DUPFD, 100)  # inheritable too
    yield high
    os.close(high)
    os.close(fd)


@pytest.mark.parametrize("tool, args", [
    (lambda d: ShellTool(d, ["ls"]), {"command": "ls", "args": ["/proc/self/fd"]}),
    (lambda d: PythonReplTool(d, python=PY), {"code": "import os; print(*os.listdir('/proc/self/fd'))"}),
])
def test_children_get_no_descriptor_of_the_host(tmp_path, inheritable_fd, tool, args):
    out = call(tool(str(tmp_path)), args)
    assert out["exit_code"] == 0, out
    seen = {int(fd) for fd in out["stdout"].split()}
    assert inheritable_fd not in seen
    assert max(seen) <= 3  # the standard three and the one the listing itself opened


def test_a_nul_byte_in_an_argument_fails_the_spawn(tmp_path):
    # Cut at the NUL, the argument would reach the child as another one.
    assert error(ShellTool(str(tmp_path), ["echo"]), {"command": "echo", "args": ["a\x00b"]}) == (
        "other: spawn echo: Invalid argument (os error 22)")
    assert error(PythonReplTool(str(tmp_path), python=PY), {"code": "print(1)\x00import os"}) == (
        f"other: spawn {PY}: Invalid argument (os error 22)")
