"""A pids cgroup of its own for a test's child process: the OS then refuses the threads (and
processes) the child starts past a given count, as a host or container limit on tasks does.

The parent makes the group (`pids_group()`, a fixture-style context manager that skips the test
where cgroup v1's pids controller cannot be written) and removes it once the child is gone; the
child joins it with `PidsCap(path)` and sets and lifts the limit."""

import contextlib
import os
import signal
import time

import pytest

ROOT = "/sys/fs/cgroup/pids"


@contextlib.contextmanager
def pids_group():
    path = os.path.join(ROOT, f"corvane-test-{os.getpid()}-{time.monotonic_ns()}")
    try:
        os.mkdir(path)
    except OSError as e:
        pytest.skip(f"no pids cgroup to limit threads with ({ROOT}: {e.strerror})")
    try:
        yield path
    finally:
        # What the child left running (a server it started) goes first; a group with tasks in it
        # cannot be removed.
        end = time.monotonic() + 10
        while True:
            with open(os.path.join(path, "cgroup.procs")) as f:
                left = [int(p) for p in f.read().split()]
            if not left:
                break
            for pid in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            if time.monotonic() > end:
                break
            time.sleep(0.05)
        with contextlib.suppress(OSError):
            os.rmdir(path)


class PidsCap:
    """The calling process moved into the group at `path` (with every thread it has and every
    process it starts from then on)."""

    def __init__(self, path):
        self.path = path
        self._write("cgroup.procs", str(os.getpid()))

    def _write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def current(self):
        """Tasks (threads and processes) in the group now."""
        with open(os.path.join(self.path, "pids.current")) as f:
            return int(f.read())

    def refusals(self):
        """Thread or process starts the limit has refused so far."""
        with open(os.path.join(self.path, "pids.events")) as f:
            return int(f.read().split()[1])

    def limit(self, tasks):
        self._write("pids.max", str(tasks))

    def lift(self):
        self._write("pids.max", "max")
