"""Gmail REST API, the send endpoint: POST /gmail/v1/users/me/messages/send with a bearer token and
{"raw": base64url message}. Decoded messages are kept in `sent`; another token gets the service's
401, a raw that does not decode its 400."""

from __future__ import annotations

import base64
import itertools

from .base import FakeService, RecordedRequest, Reply


def google_error(status: int, message: str, reason: str) -> Reply:
    return Reply.json({"error": {"code": status, "message": message, "errors": [{"message": message, "domain": "global",
                                                                                  "reason": reason}],
                                 "status": {401: "UNAUTHENTICATED", 400: "INVALID_ARGUMENT"}.get(status, "UNKNOWN")}},
                      status)


class GmailService(FakeService):
    name = "gmail"

    def __init__(self, token: str | None = "ya29.token") -> None:
        super().__init__()
        self.token = token
        self.sent: list[bytes] = []
        self._ids = itertools.count(1)

    def reset(self) -> None:
        super().reset()
        self.sent = []
        self._ids = itertools.count(1)

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "POST" or request.route != "/gmail/v1/users/me/messages/send":
            return super().handle(request)
        if self.token is not None and request.header("Authorization") != f"Bearer {self.token}":
            return google_error(401, "Request had invalid authentication credentials.", "authError")
        try:
            raw = request.json()["raw"]
            message = base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4))
        except (ValueError, KeyError, TypeError):
            return google_error(400, "Invalid value for ByteString", "invalidArgument")
        self.sent.append(message)
        n = next(self._ids)
        return Reply.json({"id": f"18c{n:013x}", "threadId": f"18c{n:013x}", "labelIds": ["SENT"]})


SERVICE = GmailService
