"""Tavily: POST /search and POST /extract with the key inside the JSON body ("api_key"). Search
answers `max_results` results made from the query; extract reads every URL except those holding
"fail", which go to "failed_results". Another key gets the service's 401."""

from __future__ import annotations

from .base import FakeService, RecordedRequest, Reply


class TavilyService(FakeService):
    name = "tavily"

    def __init__(self, api_key: str | None = "tvly-key") -> None:
        super().__init__()
        self.api_key = api_key

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "POST" or request.route not in ("/search", "/extract"):
            return super().handle(request)
        try:
            body = request.json()
        except ValueError:
            return Reply.json({"detail": {"error": "Invalid JSON body."}}, 400)
        if self.api_key is not None and body.get("api_key") != self.api_key:
            return Reply.json({"detail": {"error": "Unauthorized: missing or invalid API key."}}, 401)
        if request.route == "/search":
            query, n = body.get("query", ""), int(body.get("max_results", 5))
            results = [{"title": f"{query} #{i}", "url": f"https://tavily.test/{i}", "content": f"snippet {i} of {query}",
                        "score": 0.9 - i / 100, "raw_content": None} for i in range(n)]
            return Reply.json({"query": query, "answer": None, "images": [], "results": results,
                               "response_time": 0.01})
        urls = body.get("urls", [])
        urls = [urls] if isinstance(urls, str) else urls
        ok = [{"url": u, "raw_content": f"full text of {u}", "images": []} for u in urls if "fail" not in u]
        failed = [{"url": u, "error": "Failed to fetch url"} for u in urls if "fail" in u]
        return Reply.json({"results": ok, "failed_results": failed, "response_time": 0.01})


SERVICE = TavilyService
