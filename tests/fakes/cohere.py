"""A fake of the Cohere v2 API on 127.0.0.1: `/v2/chat` (JSON, and server-sent events when the body
asks to stream) and `/v2/embed`.

Without a script the fake answers like the service: chat echoes the last message's text (streamed
in pieces when asked), embed returns deterministic vectors of each text under each requested
embedding type. Routes live in `ROUTES` (path -> method name), so further endpoints join by adding
an entry and a handler. With `api_key` set, other bearer tokens get the service's 401.
"""

from __future__ import annotations

import json
from typing import Any, Iterable

from .rerank import rerank_hits
from .base import FakeService, RecordedRequest, Reply
from .openai import vector_for


def error(status: int, message: str) -> Reply:
    return Reply.json({"id": "err-fake", "message": message}, status)


def usage(input_tokens: int, output_tokens: int) -> dict:
    return {"billed_units": {"input_tokens": input_tokens, "output_tokens": output_tokens},
            "tokens": {"input_tokens": input_tokens, "output_tokens": output_tokens}}


def chat_reply(text: str = "", tool_calls: list[dict] | None = None, finish_reason: str = "COMPLETE",
               usage_: dict | None = None, tool_plan: str | None = None) -> dict:
    message: dict[str, Any] = {"role": "assistant"}
    if text:
        message["content"] = [{"type": "text", "text": text}]
    if tool_calls:
        message["tool_calls"] = [{"id": t["id"], "type": "function", "function": {
            "name": t["name"], "arguments": t["arguments"] if isinstance(t["arguments"], str) else json.dumps(t["arguments"])}}
            for t in tool_calls]
        message["tool_plan"] = tool_plan or "I will call the tool."
    return {"id": "chat-fake", "message": message, "finish_reason": finish_reason,
            "usage": usage_ if usage_ is not None else usage(5, 3)}


def chat_events(pieces: Iterable[str] = (), tool_calls: list[dict] | None = None, finish_reason: str = "COMPLETE",
                usage_: dict | None = None) -> list[dict]:
    """The events of a streamed answer in the service's order."""
    events: list[dict] = [{"type": "message-start", "id": "chat-fake",
                           "delta": {"message": {"role": "assistant", "content": [], "tool_plan": "", "tool_calls": [],
                                                 "citations": []}}}]
    pieces = list(pieces)
    if pieces:
        events.append({"type": "content-start", "index": 0,
                       "delta": {"message": {"content": {"type": "text", "text": ""}}}})
        for p in pieces:
            events.append({"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": p}}}})
        events.append({"type": "content-end", "index": 0})
    for i, t in enumerate(tool_calls or []):
        args = t["arguments"] if isinstance(t["arguments"], str) else json.dumps(t["arguments"])
        events.append({"type": "tool-call-start", "index": i, "delta": {"message": {"tool_calls": {
            "id": t["id"], "type": "function", "function": {"name": t["name"], "arguments": ""}}}}})
        half = max(1, len(args) // 2)
        for piece in (args[:half], args[half:]):
            events.append({"type": "tool-call-delta", "index": i,
                           "delta": {"message": {"tool_calls": {"function": {"arguments": piece}}}}})
        events.append({"type": "tool-call-end", "index": i})
    events.append({"type": "message-end", "delta": {"finish_reason": finish_reason,
                                                     "usage": usage_ if usage_ is not None else usage(5, 3)}})
    return events


def sse(events: Iterable[Any], split: int | None = None) -> Reply:
    """Events as the service sends them: "event:" named after the type, one JSON data line each."""
    items = []
    for e in events:
        if isinstance(e, str):
            items.append({"data": e})
        else:
            items.append({"event": e.get("type", "message"), "data": json.dumps(e)})
    return Reply.sse(items, split=split)


def embed_reply(texts: list[str], types: list[str], dims: int = 8) -> dict:
    vectors = [vector_for(t, dims) for t in texts]
    embeddings: dict[str, Any] = {}
    for t in types:
        embeddings[t] = vectors if t == "float" else [[int(x * 100) for x in v] for v in vectors]
    return {"id": "embed-fake", "embeddings": embeddings, "texts": texts, "response_type": "embeddings_by_type",
            "meta": {"api_version": {"version": "2"}, "billed_units": {"input_tokens": len(texts)}}}


def _text(m: Any) -> str:
    if not isinstance(m, dict):
        return ""
    c = m.get("content")
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        return "".join(p.get("text", "") for p in c if isinstance(p, dict))
    return ""


class CohereService(FakeService):
    name = "cohere"
    ROUTES = {"/v2/chat": "_chat", "/v2/embed": "_embed", "/v2/rerank": "_rerank"}

    def __init__(self, api_key: str | None = None, embedding_dims: int = 8) -> None:
        super().__init__()
        self.api_key = api_key
        self.embedding_dims = embedding_dims

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        handler = self.ROUTES.get(request.route)
        if request.method != "POST" or handler is None:
            return error(404, f"route {request.method} {request.route} not found")
        if self.api_key is not None and request.header("Authorization") != f"Bearer {self.api_key}":
            return error(401, "invalid api token")
        try:
            body = request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return error(400, "invalid request: body must be a JSON object")
        return getattr(self, handler)(body)

    def _chat(self, body: dict) -> Reply:
        msgs = body.get("messages") or []
        text = "echo: " + (_text(msgs[-1]) if msgs else "")
        if body.get("stream"):
            return sse(chat_events([text[i:i + 4] for i in range(0, len(text), 4)]))
        return Reply.json(chat_reply(text))

    def _embed(self, body: dict) -> Reply:
        if "input_type" not in body:
            return error(400, "invalid request: input_type is required")
        texts = [str(t) for t in body.get("texts") or []]
        return Reply.json(embed_reply(texts, body.get("embedding_types") or ["float"], self.embedding_dims))

    def _rerank(self, body: dict) -> Reply:
        docs = body.get("documents")
        if not isinstance(docs, list) or "query" not in body or "model" not in body:
            return error(400, "invalid request: query, model and documents are required")
        hits = rerank_hits(body["query"], docs, int(body.get("top_n", len(docs))))
        return Reply.json({"results": hits, "model": body["model"]})


SERVICE = CohereService
