"""Counting calls in flight, for the checks of a bound on how many run at once.

A check of a bound must see the bound met however slowly a busy machine starts the calls, and must
see one call more when the bound is one too high, ignored, or broken only later in the run (a place
given back twice once a call has finished). So calls are gathered: each waits until n are in flight
(or all those left), which a right bound always reaches. And every time n are in flight while calls
are still to come, that moment is held a short while for an (n+1)-th: a call leaving then waits
before it gives its place up, however the calls came and went before. Under a right bound the
(n+1)-th never comes and the wait is paid once a batch; under a wrong one it starts meanwhile, off
the interpreter lock, and the peak shows it. Without that wait the n-th call could leave without
giving up the interpreter lock, and the (n+1)-th never be counted.

The first batch waits longest: the code under test may still be starting the threads its calls run
on. Loaded runs (8 at a time on two busy cores) saw the (n+1)-th of a wrong bound come at most 27 ms
after n had gathered in a first batch and 15 ms in a later one."""

import threading
import time

FIRST_EXTRA_WAIT = 0.3  # for an (n+1)-th call, the first time n are in flight
EXTRA_WAIT = 0.1  # each later time
WAIT = 60.0  # a wait that is never met ends, so that the test fails on what it sees


class InFlight:
    """Counts calls in flight (`enter`/`leave`, or `with`) and keeps the peak, the calls entered and
    those done. With `gather` = (n, total), calls are gathered and held as above; a check of the
    bound then asserts `peak == n`. Recorders wait on further conditions of their own with `wait_for`."""

    def __init__(self, gather=None):
        self.cond = threading.Condition()
        self.gather = gather
        self.now = 0
        self.peak = 0
        self.entered = 0
        self.done = 0
        self._hold_until = None  # when the moment n were last reached has been held long enough

    def enter(self):
        with self.cond:
            self.now += 1
            self.entered += 1
            self.peak = max(self.peak, self.now)
            self.cond.notify_all()
            if not self.gather:
                return
            n, total = self.gather
            if self.now == n:
                wait = EXTRA_WAIT if self._hold_until else FIRST_EXTRA_WAIT
                self._hold_until = time.monotonic() + wait
            self.cond.wait_for(lambda: self.now >= min(n, total - self.done), timeout=WAIT)

    def leave(self):
        with self.cond:
            if self.gather:
                n, total = self.gather
                if self.now == n and self.entered < total:  # an (n+1)-th could still come
                    self.cond.wait_for(lambda: self.peak > n, timeout=max(0.0, self._hold_until - time.monotonic()))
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
