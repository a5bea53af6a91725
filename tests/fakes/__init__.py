"""Fake services for the tests: real HTTP servers on 127.0.0.1 speaking each service's wire format.

`base` holds the frame (FakeService, Reply, RecordedRequest); each other module is one service.
Run one on its own with `python3 tests/fakes NAME --port 0` (see __main__.py).
"""

from .base import FakeService, RecordedRequest, Reply, sse_encode

__all__ = ["FakeService", "RecordedRequest", "Reply", "sse_encode"]
