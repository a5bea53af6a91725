"""Incoming webhooks. Slack (POST /services/T/B/secret): "ok" as text, or 400 "invalid_payload"
when the JSON has neither "text" nor "blocks"; Discord (POST /api/webhooks/id/token): 204 with no
body, or 400 with its JSON error when "content" is missing; any other path (generic): 200 with the
received JSON echoed. Every payload is kept in `payloads`."""

from __future__ import annotations

import json

from .base import FakeService, RecordedRequest, Reply


class WebhookService(FakeService):
    name = "webhook"

    def __init__(self) -> None:
        super().__init__()
        self.payloads: list = []

    def reset(self) -> None:
        super().reset()
        self.payloads = []

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "POST":
            return super().handle(request)
        try:
            payload = json.loads(request.body)
        except ValueError:
            return Reply.text("invalid_payload", 400)
        self.payloads.append(payload)
        if request.route.startswith("/services/"):
            if not isinstance(payload, dict) or not ("text" in payload or "blocks" in payload):
                return Reply.text("invalid_payload", 400)
            return Reply.text("ok", content_type="text/html")
        if request.route.startswith("/api/webhooks/"):
            if not isinstance(payload, dict) or not payload.get("content"):
                return Reply.json({"message": "Cannot send an empty message", "code": 50006}, 400)
            return Reply(204)
        return Reply.json({"received": payload})


SERVICE = WebhookService
