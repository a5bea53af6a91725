"""A fake of the Anthropic Messages API (POST /v1/messages), JSON and server-sent events, on
127.0.0.1.

Without a script the fake answers like the service: the text of the last message is echoed back
("echo: ..."), streamed in pieces with the service's event names when asked to stream. Requests
must carry "anthropic-version", and "x-api-key" or a bearer token (equal to `api_key` when one is
set), or they get the service's error bodies. The payload builders (`message`, `text`, `thinking`, `tool_use`,
`stream_events`, ...) build the service's real shapes, so scripted replies look like what it sends.
"""

from __future__ import annotations

import json
from typing import Any, Iterable

from .base import FakeService, RecordedRequest, Reply

MODEL_VERSION = "claude-sonnet-4-20250514"

ERROR_TYPES = {400: "invalid_request_error", 401: "authentication_error", 403: "permission_error",
               404: "not_found_error", 413: "request_too_large", 429: "rate_limit_error", 500: "api_error",
               529: "overloaded_error"}


# ------------------------------------------------------------------------------------------------
# Payload builders in the service's shapes


def usage(input_tokens: int = 10, output_tokens: int = 5, cache_creation: int = 0, cache_read: int = 0) -> dict:
    return {"input_tokens": input_tokens, "output_tokens": output_tokens,
            "cache_creation_input_tokens": cache_creation, "cache_read_input_tokens": cache_read,
            "service_tier": "standard"}


def text(t: str) -> dict:
    return {"type": "text", "text": t}


def thinking(t: str, signature: str = "sig-fake") -> dict:
    return {"type": "thinking", "thinking": t, "signature": signature}


def redacted_thinking(data: str = "ZmFrZQ==") -> dict:
    return {"type": "redacted_thinking", "data": data}


def tool_use(id_: str, name: str, input_: Any) -> dict:
    return {"type": "tool_use", "id": id_, "name": name, "input": input_}


def message(content: list[dict], stop_reason: str | None = "end_turn", usage_: dict | None = None,
            model: str = MODEL_VERSION) -> dict:
    return {"id": "msg_fake01", "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": stop_reason, "stop_sequence": None, "usage": usage_ if usage_ is not None else usage()}


def error_body(status: int, message_: str) -> dict:
    return {"type": "error", "error": {"type": ERROR_TYPES.get(status, "api_error"), "message": message_}}


def stream_events(content: list[dict], stop_reason: str | None = "end_turn", usage_: dict | None = None,
                  pieces: int = 2, model: str = MODEL_VERSION, ping: bool = True) -> list[dict]:
    """The events of a streamed answer with these content blocks: message_start, a ping, for each
    block its start, its deltas (text, thinking and tool input cut into `pieces` fragments) and its
    stop, then message_delta and message_stop. Each event is {"event": name, "data": object}."""
    u = usage_ if usage_ is not None else usage()
    start_usage = {**u, "output_tokens": 1}
    events = [{"event": "message_start", "data": {"type": "message_start", "message": {
        **message([], None, start_usage, model), "stop_reason": None}}}]
    if ping:
        events.append({"event": "ping", "data": {"type": "ping"}})

    def cut(s: str) -> list[str]:
        step = max(1, -(-len(s) // pieces))
        return [s[k:k + step] for k in range(0, len(s), step)] or [""]

    for i, block in enumerate(content):
        kind = block["type"]
        if kind == "text":
            start, deltas = {"type": "text", "text": ""}, [{"type": "text_delta", "text": p} for p in cut(block["text"])]
        elif kind == "thinking":
            start = {"type": "thinking", "thinking": ""}
            deltas = [{"type": "thinking_delta", "thinking": p} for p in cut(block["thinking"])]
            deltas.append({"type": "signature_delta", "signature": block.get("signature", "sig-fake")})
        elif kind == "tool_use":
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
            raw = block["input"] if isinstance(block["input"], str) else json.dumps(block["input"])
            deltas = [{"type": "input_json_delta", "partial_json": ""}]
            deltas += [{"type": "input_json_delta", "partial_json": p} for p in cut(raw)]
        else:  # redacted_thinking and anything else arrive whole in their start
            start, deltas = block, []
        events.append({"event": "content_block_start", "data": {"type": "content_block_start", "index": i,
                                                                "content_block": start}})
        for d in deltas:
            events.append({"event": "content_block_delta", "data": {"type": "content_block_delta", "index": i, "delta": d}})
        events.append({"event": "content_block_stop", "data": {"type": "content_block_stop", "index": i}})
    events.append({"event": "message_delta", "data": {"type": "message_delta",
                                                      "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                                      "usage": {"output_tokens": u["output_tokens"]}}})
    events.append({"event": "message_stop", "data": {"type": "message_stop"}})
    return events


def error_event(kind: str = "overloaded_error", message_: str = "Overloaded") -> dict:
    """The event with which the service ends a stream it cannot finish."""
    return {"event": "error", "data": {"type": "error", "error": {"type": kind, "message": message_}}}


# ------------------------------------------------------------------------------------------------
# Replies in the service's framing


def error(status: int, message_: str, headers: Iterable[tuple[str, str]] = ()) -> Reply:
    return Reply.json(error_body(status, message_), status, [("request-id", "req_fake"), *headers])


def sse(events: Iterable[dict | str], split: int | None = None, stall: bool = False) -> Reply:
    """An event stream of {"event", "data"} dicts (data as an object or raw text) or raw texts."""
    out = []
    for e in events:
        if isinstance(e, str):
            out.append(e)
        else:
            d = e["data"]
            out.append({**e, "data": d if isinstance(d, str) else json.dumps(d, separators=(",", ":"))})
    r = Reply.sse(out, split=split)
    r.headers.append(("request-id", "req_fake"))
    if stall:
        r.fault = "stall"
    return r


# ------------------------------------------------------------------------------------------------
# The service


def _message_text(m: Any) -> str:
    c = m.get("content") if isinstance(m, dict) else None
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        out = []
        for b in c:
            if not isinstance(b, dict):
                continue
            if isinstance(b.get("text"), str):
                out.append(b["text"])
            elif b.get("type") == "tool_result" and isinstance(b.get("content"), str):
                out.append(b["content"])
        return "".join(out)
    return ""


class AnthropicService(FakeService):
    name = "anthropic"

    def __init__(self, api_key: str | None = None) -> None:
        super().__init__()
        self.api_key = api_key

    @property
    def base_url(self) -> str:
        return self.url + "/v1"

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "POST" or request.route != "/v1/messages":
            return error(404, f"Not found: {request.method} {request.route}")
        key = request.header("x-api-key")
        auth = request.header("Authorization") or ""
        if key is None and auth.startswith("Bearer "):  # newer clients send the key as a bearer token
            key = auth[len("Bearer "):]
        if key is None:
            return error(401, "x-api-key header is required")
        if self.api_key is not None and key != self.api_key:
            return error(401, "invalid x-api-key")
        if not request.header("anthropic-version"):
            return error(400, "anthropic-version: header is required")
        try:
            body = request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return error(400, "There was an error parsing the body of your request.")
        for field in ("model", "max_tokens", "messages"):
            if field not in body:
                return error(400, f"{field}: Field required")
        msgs = body["messages"]
        reply_text = "echo: " + (_message_text(msgs[-1]) if msgs else "")
        u = usage(sum(len(_message_text(m).split()) for m in msgs) or 1, max(1, len(reply_text.split())))
        if body.get("stream"):
            return sse(stream_events([text(reply_text)], usage_=u, pieces=max(1, len(reply_text) // 4)))
        return Reply.json(message([text(reply_text)], usage_=u), headers=[("request-id", "req_fake")])


SERVICE = AnthropicService
