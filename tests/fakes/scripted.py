"""A service with no protocol of its own: it answers only what a test scripts or routes, and
echoes requests on /echo. The HTTP client's own tests use it."""

from __future__ import annotations

from .base import FakeService, RecordedRequest, Reply


class ScriptedService(FakeService):
    name = "scripted"

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.route == "/echo":
            return Reply.json({
                "method": request.method,
                "path": request.path,
                "headers": [[k, v] for k, v in request.headers],
                "body": request.body.decode("utf-8", "replace"),
            })
        return super().handle(request)


SERVICE = ScriptedService
