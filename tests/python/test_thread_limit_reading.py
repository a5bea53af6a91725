"""Reading the OS's limit on the process's tasks where a reading can go wrong:

- a mount table with many mounts before the pids hierarchy's line (a pod's volumes, a busy host):
  the limit must still be found, so that the blocking pool stops short of it and the program's own
  calls keep working while graph runs wait in place;
- RLIMIT_NPROC, which the kernel does not apply to root (nor to a process with CAP_SYS_RESOURCE or
  CAP_SYS_ADMIN): as root it is no limit, and a rendezvous that needs more threads meets; as an
  ordinary user it is one, and the pool stops short of it.

Each case runs in a child process (child_support); the mount case in a mount namespace of its own
and a pids cgroup of its own (pids_support)."""

import contextlib
import os
import threading
import time

import pytest

from child_support import build_runtime, finished, in_child, one_node_graph
from openai_support import openai_fake  # noqa: F401
from pids_support import ROOT, PidsCap, pids_group
from test_blocking_pool_thread_limit import PROGRAM_TASKS, fetch_then_answer, main_thread_work

NAP_S = 2  # each sleeping run's node holds its place this long (the pool cannot see the wait)
WAIT_S = 120  # a bound on each wait below, never reached when things work

MOUNTS = 40  # tmpfs mounts before the pids hierarchy's line: well over 4 KiB of mount table
MOUNT_ROOM = 600  # tasks the pids limit lets the child start past what it has when it is set
MOUNT_RUNS = 1500

NPROC_ROOM = 300  # RLIMIT_NPROC: the child's threads when it is set, plus this
BARRIER = 600  # runs meeting at one Barrier: more than RLIMIT_NPROC allows
USER_RUNS = 600  # sleeping runs as an ordinary user


def threads_now():
    return len(os.listdir("/proc/self/task"))


class Peak:
    """The highest of `read()` seen, sampled by a thread of its own until stopped."""

    def __init__(self, read):
        self.value, self._stop = read(), threading.Event()

        def sample():
            while not self._stop.is_set():
                self.value = max(self.value, read())
                time.sleep(0.005)

        self._thread = threading.Thread(target=sample)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.value


def napping_graph():
    def node(s):
        time.sleep(NAP_S)
        return {"out": s["i"]}

    return one_node_graph("nap", node)


def pids_limit_past_many_mounts(group, base_url, tmp):
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)

    def check(rc, what):
        if rc != 0:
            raise OSError(ctypes.get_errno(), f"{what}: {os.strerror(ctypes.get_errno())}")

    # A mount namespace of its own (the process is still one thread), with the tmpfs mounts first
    # and then the pids hierarchy mounted anew, so that its line comes after theirs.
    if libc.unshare(0x20000) != 0:  # CLONE_NEWNS
        return {"skip": f"no mount namespace: {os.strerror(ctypes.get_errno())}"}
    check(libc.mount(None, b"/", None, 0x4000 | 0x40000, None), "making mounts private")  # MS_REC | MS_PRIVATE
    for i in range(MOUNTS):
        at = os.path.join(tmp, f"a-volume-with-a-name-as-long-as-a-pod-gives-{i}")
        os.mkdir(at)
        check(libc.mount(b"tmpfs", at.encode(), b"tmpfs", 0, b"size=64k"), "tmpfs")
    check(libc.umount2(ROOT.encode(), 2), "unmounting the pids hierarchy")  # MNT_DETACH
    check(libc.mount(b"cgroup", ROOT.encode(), b"cgroup", 0, b"pids"), "mounting the pids hierarchy")
    with open("/proc/self/mountinfo") as f:
        pids_at = f.read().find(" - cgroup cgroup rw,pids")

    import corvane

    cap = PidsCap(group)
    graph = napping_graph()
    build_runtime()
    peak = Peak(cap.current)
    limit = cap.current() + MOUNT_ROOM
    cap.limit(limit)
    try:
        runs = [graph.stream({"i": i}) for i in range(MOUNT_RUNS)]
        end = time.monotonic() + 2 * NAP_S
        while time.monotonic() < end and corvane._runtime_stats().get("threads_held_back", 0) == 0 \
                and cap.refusals() == 0:
            time.sleep(0.02)
        meanwhile = main_thread_work(base_url, tmp)
        done, wrong = finished(runs, lambda i: i)
        refused = cap.refusals()
        reserve = corvane._runtime_stats().get("thread_reserve")
    finally:
        top = peak.stop()
        cap.lift()
    return {"pids_at": pids_at, "limit": limit, "peak": top, "refused": refused, "done": done, "wrong": wrong,
            "meanwhile": meanwhile, "reserve": reserve}


def test_pids_limit_is_found_past_many_mounts(openai_fake, tmp_path):
    openai_fake.route("POST", "/v1/chat/completions", fetch_then_answer)
    with pids_group() as group:
        got = in_child(pids_limit_past_many_mounts, group, openai_fake.base_url, str(tmp_path), timeout=4 * WAIT_S)
    if "skip" in got:
        pytest.skip(got["skip"])
    print(f"\n{got}")
    assert got["pids_at"] > 4096, got
    # The pool stopped well short of the limit (on the build before, it never read it and grew into
    # it), the program's own calls worked meanwhile, and every run ended right.
    assert got["reserve"] >= 16, got
    assert got["peak"] <= got["limit"] - got["reserve"] + PROGRAM_TASKS, got
    assert got["refused"] == 0, got
    assert got["meanwhile"] == dict.fromkeys(got["meanwhile"], "ok"), got
    assert got["done"] == MOUNT_RUNS, got


def unused_uid():
    """A uid no process runs as (RLIMIT_NPROC counts every task of the user)."""
    used = set()
    for pid in os.listdir("/proc"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/status") as f:
                used.update(int(u) for line in f if line.startswith("Uid:") for u in line.split()[1:])
    return next(u for u in range(61000, 65000) if u not in used)


def nproc_limit(who, uid):
    import resource

    import corvane

    limit = threads_now() + NPROC_ROOM
    resource.setrlimit(resource.RLIMIT_NPROC, (limit, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
    if who == "user":
        # Everything the case needs is imported first: the interpreter's own files may not be
        # readable by that user.
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    peak = Peak(threads_now)
    try:
        if who == "root":
            barrier = threading.Barrier(BARRIER)

            def meet(s):
                barrier.wait(WAIT_S)
                return {"out": s["i"]}

            graph = one_node_graph("meet", meet)
            runs = [graph.stream({"i": i}) for i in range(BARRIER)]
        else:
            graph = napping_graph()
            runs = [graph.stream({"i": i}) for i in range(USER_RUNS)]
        done, wrong = finished(runs, lambda i: i)
    finally:
        top = peak.stop()
    stats = corvane._runtime_stats()
    return {"uid": os.getuid(), "limit": limit, "peak": top, "done": done, "wrong": wrong,
            "stats": {k: stats.get(k) for k in ("peak_blocking_threads", "threads_held_back", "thread_limit_hits",
                                                "thread_reserve")}}


@pytest.mark.parametrize("who", ["root", "user"])
def test_rlimit_nproc_is_a_limit_only_where_the_kernel_applies_it(who):
    if os.geteuid() != 0:
        pytest.skip("needs root (and, for the ordinary user, to become one)")
    got = in_child(nproc_limit, who, unused_uid(), timeout=4 * WAIT_S)
    print(f"\n{who}: {got}")
    assert got["stats"]["thread_limit_hits"] == 0, got
    if who == "root":
        # The kernel does not hold root to the limit: the runs meet, with more threads than it says
        # (on the build before, the pool held back at it and the rendezvous never met).
        assert got["uid"] == 0 and got["done"] == BARRIER, got
        assert got["peak"] > got["limit"], got
    else:
        # An ordinary user is held to it: the pool stops short, and every run ends right.
        assert got["uid"] != 0 and got["done"] == USER_RUNS, got
        assert got["stats"]["threads_held_back"] > 0, got
        assert got["peak"] <= got["limit"] - got["stats"]["thread_reserve"], got
