"""Gmail REST API, the send endpoint: POST /gmail/v1/users/me/messages/send with a bearer token and
{"raw": base64url message}. Decoded messages are kept in `sent`; another token gets the service's
401, a raw that does not decode its 400.

The mailbox: `mailbox` holds full message resources (dicts with "id", "threadId", "labelIds",
"snippet", "payload"), served by messages.list (GET .../users/{user}/messages with maxResults, q and
pageToken: a message matches q when every blank-separated term occurs in its snippet or header
values) and messages.get (GET .../messages/{id}?format=full|metadata|minimal). `repeat_token = True`
makes every list page hand out the first page's token again."""

from __future__ import annotations

import base64
import itertools
import urllib.parse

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
        self.mailbox: list[dict] = []
        self.repeat_token = False

    def reset(self) -> None:
        super().reset()
        self.sent = []
        self._ids = itertools.count(1)
        self.mailbox = []
        self.repeat_token = False

    def _read(self, request: RecordedRequest) -> Reply:
        prefix = "/gmail/v1/users/"
        rest = request.route[len(prefix):]
        user, _, tail = rest.partition("/")
        parts = tail.split("/")
        q = {k: v[-1] for k, v in request.query.items()}
        if parts == ["messages"]:
            matching = [m for m in self.mailbox if self._matches(m, q.get("q", ""))]
            size = max(1, min(int(q.get("maxResults", "100")), 500))
            token = q.get("pageToken")
            start = 0
            if token:
                if not token.startswith("pg~"):
                    return google_error(400, "Invalid pageToken", "invalidArgument")
                start = int(token[3:])
            page = matching[start:start + size]
            out: dict = {"resultSizeEstimate": len(matching)}
            if page:
                out["messages"] = [{"id": m["id"], "threadId": m.get("threadId", m["id"])} for m in page]
            if start + size < len(matching):
                out["nextPageToken"] = f"pg~{size if self.repeat_token else start + size}"
            return Reply.json(out)
        if len(parts) == 2 and parts[0] == "messages":
            wanted = urllib.parse.unquote(parts[1])
            found = next((m for m in self.mailbox if m.get("id") == wanted), None)
            if found is None:
                return google_error(404, "Requested entity was not found.", "notFound")
            fmt = q.get("format", "full")
            if fmt == "full":
                return Reply.json(found)
            out = {k: v for k, v in found.items() if k != "payload"}
            if fmt == "metadata" and "payload" in found:
                out["payload"] = {"mimeType": found["payload"].get("mimeType", ""),
                                  "headers": found["payload"].get("headers", [])}
            return Reply.json(out)
        return google_error(404, "Not Found", "notFound")

    @staticmethod
    def _matches(message: dict, query: str) -> bool:
        values = [message.get("snippet", "")] + [h.get("value", "") for h in message.get("payload", {}).get("headers", [])
                                                 if isinstance(h, dict) and isinstance(h.get("value"), str)]
        text = " ".join(values).lower()
        return all(term.lower() in text for term in query.split())

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method == "GET" and request.route.startswith("/gmail/v1/users/"):
            if self.token is not None and request.header("Authorization") != f"Bearer {self.token}":
                return google_error(401, "Request had invalid authentication credentials.", "authError")
            return self._read(request)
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
