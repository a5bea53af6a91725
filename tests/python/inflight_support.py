"""Counting calls in flight, for the checks of a bound on how many run at once.

A check of a bound must see the bound met however slowly a busy machine starts the calls, and must
see one call more when the bound is one too high or ignored. So calls are gathered: each waits until
n are in flight (or all those left), which a right bound always reaches; the first n gathered then
wait a short while more for an (n+1)-th. Under a right bound it never comes and the wait is paid
once per check; under a wrong one it starts meanwhile, off the interpreter lock, and the peak shows
it. Without that wait the n-th call could leave without giving up the interpreter lock, and the
(n+1)-th never be counted."""

import threading
import time

EXTRA_WAIT = 0.3  # for an (n+1)-th call, once per check
WAIT = 60.0  # a wait that is never met ends, so that the test fails on what it sees


class InFlight:
    """Counts calls in flight (`enter`/`leave`, or `with`) and keeps the peak, the calls entered and
    those done. With `gather` = (n, total), a call entering waits as above; a check of the bound
    then asserts `peak == n`. Recorders wait on further conditions of their own with `wait_for`."""

    def __init__(self, gather=None):
        self.cond = threading.Condition()
        self.gather = gather
        self.now = 0
        self.peak = 0
        self.entered = 0
        self.done = 0
        self._extra_until = None

    def enter(self):
        with self.cond:
            self.now += 1
            self.entered += 1
            self.peak = max(self.peak, self.now)
            self.cond.notify_all()
            if not self.gather:
                return
            n, total = self.gather
            self.cond.wait_for(lambda: self.now >= min(n, total - self.done), timeout=WAIT)
            if n >= total or self.now < n:
                return  # no call could come beyond n, or the gathering failed and the test will say so
            if self._extra_until is None:
                self._extra_until = time.monotonic() + EXTRA_WAIT
            self.cond.wait_for(lambda: self.peak > n, timeout=max(0.0, self._extra_until - time.monotonic()))

    def leave(self):
        with self.cond:
            self.now -= 1
            self.done += 1
            self.cond.notify_all()

    def wait_for(self, predicate, timeout=WAIT):
        with self.cond:
            return self.cond.wait_for(predicate, timeout=timeout)

    def __enter__(self):
        self.enter()
        return self

    def __exit__(self, *exc):
        self.leave()
