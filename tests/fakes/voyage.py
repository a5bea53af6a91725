"""A fake of the Voyage AI embeddings API on 127.0.0.1: `/v1/embeddings` with its optional
"input_type" ("query" or "document"). Without a script, deterministic vectors of each text. Routes
live in `ROUTES` (path -> method name), so further endpoints join by adding an entry and a handler."""

from __future__ import annotations

from .rerank import rerank_hits
from .base import FakeService, RecordedRequest, Reply
from .openai import vector_for


def error(status: int, detail: str) -> Reply:
    return Reply.json({"detail": detail}, status)


def embeddings_reply(vectors: list[list[float]], model: str = "voyage-3") -> dict:
    return {"object": "list", "model": model, "usage": {"total_tokens": 3 * len(vectors)},
            "data": [{"object": "embedding", "embedding": v, "index": i} for i, v in enumerate(vectors)]}


class VoyageService(FakeService):
    name = "voyage"
    ROUTES = {"/v1/embeddings": "_embeddings", "/v1/rerank": "_rerank"}

    def __init__(self, api_key: str | None = None, embedding_dims: int = 8) -> None:
        super().__init__()
        self.api_key = api_key
        self.embedding_dims = embedding_dims

    @property
    def base_url(self) -> str:
        return self.url + "/v1"

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        handler = self.ROUTES.get(request.route)
        if request.method != "POST" or handler is None:
            return error(404, "Not Found")
        if self.api_key is not None and request.header("Authorization") != f"Bearer {self.api_key}":
            return error(401, "Provided API key is invalid.")
        try:
            body = request.json()
        except ValueError:
            return error(400, "Invalid JSON")
        return getattr(self, handler)(body)

    def _embeddings(self, body: dict) -> Reply:
        if body.get("input_type") not in (None, "query", "document"):
            return error(400, "Value error, input_type must be None, 'query' or 'document'")
        texts = [str(t) for t in body.get("input") or []]
        return Reply.json(embeddings_reply([vector_for(t, self.embedding_dims) for t in texts], body.get("model", "")))

    def _rerank(self, body: dict) -> Reply:
        docs = body.get("documents")
        if not isinstance(docs, list) or "query" not in body or "model" not in body:
            return error(400, "invalid request: query, model and documents are required")
        hits = rerank_hits(body["query"], docs, int(body.get("top_k", len(docs))))
        tokens = sum(len(str(d).split()) for d in docs) + len(str(body["query"]).split())
        return Reply.json({"object": "list", "data": hits, "model": body["model"], "usage": {"total_tokens": tokens}})


SERVICE = VoyageService
