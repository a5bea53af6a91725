"""DuckDuckGo Instant Answer API: GET /?q=...&format=json. A query holding "paris" gets an abstract
with two plain topics and one group of two; other queries get topics only."""

from __future__ import annotations

from .base import FakeService, RecordedRequest, Reply


def instant_answer(query: str) -> dict:
    topics = [
        {"FirstURL": "https://duckduckgo.com/Paris", "Text": "Paris - Capital of France", "Result": "<a>Paris</a>"},
        {"FirstURL": "https://duckduckgo.com/Paris_Hilton", "Text": "Paris Hilton - American media personality"},
        {"Name": "Places", "Topics": [
            {"FirstURL": "https://duckduckgo.com/Paris_Texas", "Text": "Paris, Texas - City in Texas"},
            {"FirstURL": "https://duckduckgo.com/Paris_Ontario", "Text": "Paris, Ontario"},
        ]},
    ]
    if "paris" in query.lower():
        return {"Heading": "Paris", "AbstractText": "Paris is the capital of France.",
                "AbstractURL": "https://en.wikipedia.org/wiki/Paris", "AbstractSource": "Wikipedia",
                "RelatedTopics": topics, "Type": "A"}
    return {"Heading": "", "AbstractText": "", "AbstractURL": "", "RelatedTopics": topics[1:], "Type": "D"}


class DuckDuckGoService(FakeService):
    name = "duckduckgo"

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "GET" or request.route != "/":
            return super().handle(request)
        q = request.query
        if q.get("format", [""])[0] != "json":
            return Reply.text("<html>not json</html>", content_type="text/html")
        # The real service labels its JSON as javascript.
        r = Reply.json(instant_answer(q.get("q", [""])[0]))
        r.headers = [("Content-Type", "application/x-javascript")]
        return r


SERVICE = DuckDuckGoService
