"""Helpers for the fan-out tests on the OpenAI fake: a chat route that delays and fails by the
content of the last message and counts the requests in flight, and a streamed reply held at a gate."""

import threading
import time

from openai_support import Reply, fake_mod as F

USER = [{"role": "user", "content": "hi"}]


def convo(text):
    return [{"role": "user", "content": text}]


class ChatRoute:
    """Answers chat completions by the last message's text "<ms>" or "<ms>:fail": waits that many
    milliseconds, then replies "echo: <text>" or fails with a 400. Records the peak number of
    requests in flight and the order in which they finished."""

    def __init__(self):
        self._lock = threading.Lock()
        self._now = 0
        self.peak = 0
        self.finished = []

    def __call__(self, request):
        body = request.json()
        text = body["messages"][-1]["content"]
        with self._lock:
            self._now += 1
            self.peak = max(self.peak, self._now)
        try:
            ms, _, outcome = text.partition(":")
            time.sleep(int(ms) / 1000)
            if outcome == "fail":
                return F.error(400, f"refused {text}")
            return Reply.json(F.chat_completion("echo: " + text, model=body["model"]))
        finally:
            with self._lock:
                self._now -= 1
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
                self._gate.wait(10)
            yield raw

    def reply(self):
        r = Reply.sse([])
        r.chunks = self._body()
        return r

    def open(self):
        self._gate.set()


def wait_until(predicate, timeout=5.0):
    """Polls a condition that another thread makes true; False when it never does."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.002)
    return predicate()
