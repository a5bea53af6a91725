"""Brave Search API: GET /res/v1/web/search?q=...&count=... with the key in X-Subscription-Token.
Answers `count` web results made from the query (at most 20), or the service's 401 for another key."""

from __future__ import annotations

from .base import FakeService, RecordedRequest, Reply


def web_results(query: str, count: int) -> list[dict]:
    return [{"title": f"{query} result {i}", "url": f"https://example.test/{i}", "description": f"About {query} ({i})",
             "language": "en", "family_friendly": True} for i in range(count)]


class BraveService(FakeService):
    name = "brave"

    def __init__(self, api_key: str | None = "brave-key") -> None:
        super().__init__()
        self.api_key = api_key

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "GET" or request.route != "/res/v1/web/search":
            return super().handle(request)
        if self.api_key is not None and request.header("X-Subscription-Token") != self.api_key:
            return Reply.json({"type": "ErrorResponse", "error": {"code": "SUBSCRIPTION_TOKEN_INVALID", "status": 401,
                                                                  "detail": "The provided subscription token is invalid."}}, 401)
        q = request.query
        query = q.get("q", [""])[0]
        count = min(int(q.get("count", ["20"])[0] or 20), 20)
        return Reply.json({"type": "search", "query": {"original": query},
                           "web": {"type": "search", "results": web_results(query, count)}})


SERVICE = BraveService
