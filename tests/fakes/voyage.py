"""A fake of the Voyage AI embeddings API on 127.0.0.1: `/v1/embeddings` with its optional
"input_type" ("query" or "document"). Without a script, deterministic vectors of each text. Routes
live in `ROUTES` (path -> method name), so further endpoints join by adding an entry and a handler."""

from __future__ import annotations

from .rerank import rerank_hits
from .base import Reply
from .keyed_routes import KeyedRoutesService, error
from .openai import vector_for


def embeddings_reply(vectors: list[list[float]], model: str = "voyage-3") -> dict:
    return {"object": "list", "model": model, "usage": {"total_tokens": 3 * len(vectors)},
            "data": [{"object": "embedding", "embedding": v, "index": i} for i, v in enumerate(vectors)]}


class VoyageService(KeyedRoutesService):
    name = "voyage"
    ROUTES = {"/v1/embeddings": "_embeddings", "/v1/rerank": "_rerank"}
    INVALID_KEY = "Provided API key is invalid."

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
