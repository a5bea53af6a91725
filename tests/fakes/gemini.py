"""A fake of the Gemini API on 127.0.0.1: generateContent, streamGenerateContent?alt=sse (CRLF
frames, no end marker) and batchEmbedContents on the public paths (/v1beta/models/{model}:{method},
key from "key=" or "x-goog-api-key"), and generateContent and streamGenerateContent on the Vertex
paths (/v1 or /v1beta1 /projects/{p}/locations/{l}/publishers/google/models/{model}:{method},
bearer token).

Without a script the fake answers like the service: the text of the last content is echoed back
("echo: ..."), streamed in pieces when asked to stream; embeddings are deterministic vectors
derived from each text. Member names are accepted in both the snake_case and the camelCase
spelling, as the service does. The payload builders (`reply`, `candidate`, `stream_chunks`,
`blocked`, ...) build the service's real shapes.
"""

from __future__ import annotations

import json
import re
from typing import Any, Iterable

from .base import FakeService, RecordedRequest, Reply
from .openai import vector_for

MODEL_VERSION = "gemini-2.0-flash-001"

STATUS_NAMES = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
                429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 503: "UNAVAILABLE"}

_PUBLIC = re.compile(r"^/v1beta/models/(?P<model>[^:/]+):(?P<method>[A-Za-z]+)$")
_VERTEX = re.compile(r"^/v1(?:beta1)?/projects/(?P<project>[^/]+)/locations/(?P<location>[^/]+)"
                     r"/publishers/google/models/(?P<model>[^:/]+):(?P<method>[A-Za-z]+)$")


# ------------------------------------------------------------------------------------------------
# Payload builders in the service's shapes


def usage(prompt: int = 4, candidates: int | None = 3, total: int | None = None) -> dict:
    u: dict[str, Any] = {"promptTokenCount": prompt,
                         "promptTokensDetails": [{"modality": "TEXT", "tokenCount": prompt}]}
    if candidates is not None:
        u["candidatesTokenCount"] = candidates
    u["totalTokenCount"] = prompt + (candidates or 0) if total is None else total
    return u


def text(t: str, thought: bool = False) -> dict:
    return {"text": t, "thought": True} if thought else {"text": t}


def function_call(name: str, args: Any = None) -> dict:
    fc: dict[str, Any] = {"name": name}
    if args is not None:
        fc["args"] = args
    return {"functionCall": fc}


def candidate(parts: list[dict] | None, finish: str | None = "STOP") -> dict:
    c: dict[str, Any] = {"index": 0}
    if parts is not None:
        c["content"] = {"parts": parts, "role": "model"}
    if finish is not None:
        c["finishReason"] = finish
    return c


def reply(parts: list[dict] | None = None, finish: str | None = "STOP", usage_: dict | None = None,
          candidates: list[dict] | None = None) -> dict:
    r: dict[str, Any] = {"candidates": candidates if candidates is not None else [candidate(parts or [], finish)]}
    r["usageMetadata"] = usage_ if usage_ is not None else usage()
    r["modelVersion"] = MODEL_VERSION
    r["responseId"] = "resp-fake"
    return r


def blocked(reason: str = "SAFETY") -> dict:
    """A prompt refused by the safety filters: no candidates at all."""
    return {"promptFeedback": {"blockReason": reason, "safetyRatings": [
        {"category": "HARM_CATEGORY_DANGEROUS_CONTENT", "probability": "HIGH", "blocked": True}]},
            "usageMetadata": {"promptTokenCount": 7, "totalTokenCount": 7}, "modelVersion": MODEL_VERSION}


def stream_chunks(pieces: Iterable[str] = (), calls: list[dict] | None = None, finish: str = "STOP",
                  usage_: dict | None = None) -> list[dict]:
    """One chunk per text piece (the last one carrying the finish reason), function calls in a chunk
    of their own; every chunk carries the usage so far, as the service does."""
    u = usage_ if usage_ is not None else usage()
    chunks = [{"candidates": [candidate([text(p)], None)], "usageMetadata": {"promptTokenCount": u["promptTokenCount"],
                                                                            "totalTokenCount": u["promptTokenCount"]},
               "modelVersion": MODEL_VERSION} for p in pieces]
    if calls:
        chunks.append({"candidates": [candidate(calls, None)], "modelVersion": MODEL_VERSION})
    last = {"candidates": [candidate([text("")], finish)], "usageMetadata": u, "modelVersion": MODEL_VERSION}
    chunks.append(last)
    return chunks


def embed_reply(vectors: list[list[float]]) -> dict:
    return {"embeddings": [{"values": v} for v in vectors]}


# ------------------------------------------------------------------------------------------------
# Replies in the service's framing


def error(status: int, message: str, headers: Iterable[tuple[str, str]] = ()) -> Reply:
    return Reply.json({"error": {"code": status, "message": message, "status": STATUS_NAMES.get(status, "UNKNOWN")}},
                      status, headers)


def sse(chunks: Iterable[dict | str], split: int | None = None, stall: bool = False) -> Reply:
    """The service's event stream: each chunk (an object, or raw data text) in a "data: " line
    ended by CRLF CRLF, and nothing after the last one."""
    raw = []
    for c in chunks:
        data = c if isinstance(c, str) else json.dumps(c, separators=(",", ":"))
        raw.append(f"data: {data}\r\n\r\n")
    r = Reply.sse(raw, split=split)
    if stall:
        r.fault = "stall"
    return r


# ------------------------------------------------------------------------------------------------
# The service


def _get(d: Any, *names: str) -> Any:
    """A member under any of its spellings (snake_case or camelCase)."""
    if isinstance(d, dict):
        for n in names:
            if n in d:
                return d[n]
    return None


def _content_text(content: Any) -> str:
    parts = _get(content, "parts") or []
    out = []
    for p in parts:
        if not isinstance(p, dict):
            continue
        if isinstance(p.get("text"), str):
            out.append(p["text"])
        fr = _get(p, "function_response", "functionResponse")
        if isinstance(fr, dict):
            out.append(json.dumps(fr.get("response")))
    return "".join(out)


class GeminiService(FakeService):
    name = "gemini"

    def __init__(self, api_key: str | None = None, access_token: str | None = None, embedding_dims: int = 8) -> None:
        super().__init__()
        self.api_key = api_key
        self.access_token = access_token
        self.embedding_dims = embedding_dims

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "POST":
            return error(404, f"Method not found: {request.method}")
        m = _PUBLIC.match(request.route)
        if m:
            key = (request.query.get("key") or [None])[0] or request.header("x-goog-api-key")
            if not key:
                return error(403, "Method doesn't allow unregistered callers (callers without established "
                                  "identity). Please use API Key or other form of API consumer identity to call "
                                  "this API.")
            if self.api_key is not None and key != self.api_key:
                return error(400, "API key not valid. Please pass a valid API key.")
        else:
            m = _VERTEX.match(request.route)
            if not m:
                return error(404, f"The requested URL {request.route} was not found on this server.")
            auth = request.header("Authorization") or ""
            if not auth.startswith("Bearer ") or (self.access_token is not None and auth != f"Bearer {self.access_token}"):
                return error(401, "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                                  "login cookie or other valid authentication credential.")
        try:
            body = request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return error(400, "Invalid JSON payload received.")
        method = m.group("method")
        if method == "batchEmbedContents" and "project" not in m.groupdict():
            return self._embed(body, m.group("model"))
        if method not in ("generateContent", "streamGenerateContent"):
            return error(404, f"Method not found: {method}")
        contents = body.get("contents")
        if not isinstance(contents, list):
            return error(400, "* GenerateContentRequest.contents: contents is not specified")
        said = "echo: " + (_content_text(contents[-1]) if contents else "")
        u = usage(sum(len(_content_text(c).split()) for c in contents) or 1, len(said.split()))
        if method == "streamGenerateContent":
            if request.query.get("alt") != ["sse"]:
                return error(400, "this fake streams only with alt=sse")
            return sse(stream_chunks([said[i:i + 4] for i in range(0, len(said), 4)], usage_=u))
        return Reply.json(reply([text(said)], usage_=u))

    def _embed(self, body: dict, model: str) -> Reply:
        requests = body.get("requests")
        if not isinstance(requests, list):
            return error(400, "* BatchEmbedContentsRequest.requests: requests is not specified")
        vectors = []
        for i, r in enumerate(requests):
            if _get(r, "model") != f"models/{model}":
                return error(400, f"* BatchEmbedContentsRequest.requests[{i}].model: unexpected model name format")
            dims = _get(r, "output_dimensionality", "outputDimensionality") or self.embedding_dims
            vectors.append(vector_for(_content_text(_get(r, "content")), dims))
        return Reply.json(embed_reply(vectors))


SERVICE = GeminiService
