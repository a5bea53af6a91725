"""Helpers for the fan-out tests on the OpenAI fake: a chat route that delays and fails by the
content of the last message and counts the requests in flight, and a streamed reply held at a gate."""

import threading
import time

from inflight_support import InFlight
from openai_support import Reply, fake_mod as F

USER = [{"role": "user", "content": "hi"}]


def convo(text):
    return [{"role": "user", "content": text}]


class ChatRoute:
    """Answers chat completions by the last message's text "<ms>" or "<ms>:fail": waits that many
    milliseconds, then replies "echo: <text>" or fails with a 400. Records the peak number of
    requests in flight and the order in which they finished.

    What a test needs of the timing it sets, not a machine's speed: with `order`, a reply whose
    text is listed waits until those before it there have finished; with `gather` = (n, total),
    requests in flight are gathered as for a check of a bound (InFlight). A wait that is never
    met ends after a minute, so that the test fails on what it sees."""

    def __init__(self, order=(), gather=None):
        self._flight = InFlight(gather)
        self._order = list(order)
        self.finished = []

    @property
    def peak(self):
        return self._flight.peak

    def _ready(self, text):
        return text not in self._order or all(t in self.finished for t in self._order[:self._order.index(text)])

    def __call__(self, request):
        body = request.json()
        text = body["messages"][-1]["content"]
        with self._flight:
            try:
                self._flight.wait_for(lambda: self._ready(text))
                ms, _, outcome = text.partition(":")
                time.sleep(int(ms) / 1000)
                if outcome == "fail":
                    return F.error(400, f"refused {text}")
                return Reply.json(F.chat_completion("echo: " + text, model=body["model"]))
            finally:
                with self._flight.cond:
                    self.finished.append(text)

    def install(self, fake):
        fake.route("POST", "/v1/chat/completions", self)
        return self


class GatedStream:
    """A streamed reply: the chunks before `hold_after` go out at once, the rest after `open()`."""

    def __init__(self, chunks, hold_after):
        self._gate = threading.Event()
        self._events = [F.sse([c], done=False).chunks[0] for c in chunks]
        self._events.append(b"data: [DONE]\n\n")
        self._hold_after = hold_after

    def _body(self):
        for i, raw in enumerate(self._events):
            if i == self._hold_after:
                self._gate.wait(60)
            yield raw

    def reply(self):
        r = Reply.sse([])
        r.chunks = self._body()
        return r

    def open(self):
        self._gate.set()


def wait_until(predicate, timeout=60.0):
    """Polls a condition that another thread makes true; False when it never does."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.002)
    return predicate()
