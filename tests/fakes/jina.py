"""A fake of the Jina AI embeddings API on 127.0.0.1: `/v1/embeddings` with its "task" and
"dimensions" (truncated vectors). Without a script, deterministic vectors of each text. Routes live
in `ROUTES` (path -> method name), so further endpoints join by adding an entry and a handler."""

from __future__ import annotations

from .rerank import rerank_hits
from .base import Reply
from .keyed_routes import KeyedRoutesService, error
from .openai import vector_for

TASKS = ("retrieval.query", "retrieval.passage", "text-matching", "classification", "separation")


def embeddings_reply(vectors: list[list[float]], model: str = "jina-embeddings-v3") -> dict:
    return {"model": model, "object": "list",
            "usage": {"total_tokens": 4 * len(vectors), "prompt_tokens": 4 * len(vectors)},
            "data": [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)]}


class JinaService(KeyedRoutesService):
    name = "jina"
    ROUTES = {"/v1/embeddings": "_embeddings", "/v1/rerank": "_rerank"}
    INVALID_KEY = "Invalid API key"

    def __init__(self, api_key: str | None = None, embedding_dims: int = 16) -> None:
        super().__init__(api_key, embedding_dims)

    def _embeddings(self, body: dict) -> Reply:
        task = body.get("task")
        if task is not None and task not in TASKS:
            return error(422, f"Invalid task {task!r}")
        texts = [str(t) for t in body.get("input") or []]
        dims = body.get("dimensions") or self.embedding_dims
        return Reply.json(embeddings_reply([vector_for(t, dims) for t in texts], body.get("model", "")))

    def _rerank(self, body: dict) -> Reply:
        docs = body.get("documents")
        if not isinstance(docs, list) or "query" not in body or "model" not in body:
            return error(400, "invalid request: query, model and documents are required")
        hits = rerank_hits(body["query"], docs, int(body.get("top_n", len(docs))))
        return Reply.json({"results": hits, "model": body["model"]})


SERVICE = JinaService
