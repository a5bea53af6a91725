"""A fake of the OpenAI HTTP API: chat completions (JSON and server-sent events), Responses and
embeddings, on 127.0.0.1.

Without a script the fake answers like the real service: the chat endpoints echo the text of the
last message, embeddings are deterministic vectors derived from each text. Tests script exact
replies per endpoint with `enqueue` (consumed in arrival order) and read what was sent from
`requests`. The payload builders (`chat_completion`, `chat_chunks`, `responses_reply`, ...) build
the service's real shapes, so scripted replies look like what the service sends.
"""

from __future__ import annotations

import base64
import hashlib
import json
import struct
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Iterable

CREATED = 1_700_000_000
FINGERPRINT = "fp_fake0001"


# ------------------------------------------------------------------------------------------------
# Replies


@dataclass
class Reply:
    """One scripted reply: a JSON or raw body, or a server-sent-event stream."""

    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    headers: dict[str, str] = field(default_factory=dict)
    events: list[str] | None = None  # SSE data texts, when the reply is a stream
    done: bool = True  # end the stream with "data: [DONE]"
    raw_stream: bytes | None = None  # bytes sent as the stream body instead of events
    trickle: bool = False  # after the events, keep sending deltas until the client hangs up
    delay_s: float = 0.0  # wait before the status line

    @staticmethod
    def json(obj: Any, status: int = 200, headers: dict[str, str] | None = None) -> "Reply":
        return Reply(status=status, body=json.dumps(obj).encode(), headers=headers or {})

    @staticmethod
    def text(status: int, text: str, content_type: str = "text/plain", headers: dict[str, str] | None = None) -> "Reply":
        return Reply(status=status, body=text.encode(), content_type=content_type, headers=headers or {})

    @staticmethod
    def error(status: int, message: str, type_: str = "invalid_request_error", code: str | None = None,
              headers: dict[str, str] | None = None) -> "Reply":
        return Reply.json({"error": {"message": message, "type": type_, "param": None, "code": code}}, status, headers)

    @staticmethod
    def sse(events: Iterable[Any], done: bool = True, trickle: bool = False) -> "Reply":
        datas = [e if isinstance(e, str) else json.dumps(e) for e in events]
        return Reply(content_type="text/event-stream", events=datas, done=done, trickle=trickle)

    @staticmethod
    def stream_bytes(raw: bytes) -> "Reply":
        return Reply(content_type="text/event-stream", raw_stream=raw)


# ------------------------------------------------------------------------------------------------
# Payload builders in the service's shapes


def _words(text: str) -> int:
    return max(1, len(text.split()))


def usage(prompt: int, completion: int, total: int | None = None) -> dict:
    return {
        "prompt_tokens": prompt,
        "completion_tokens": completion,
        "total_tokens": prompt + completion if total is None else total,
        "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
        "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                      "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0},
    }


def tool_call(id_: str, name: str, arguments: Any) -> dict:
    args = arguments if isinstance(arguments, str) else json.dumps(arguments)
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": args}}


def chat_completion(content: str | None = "", tool_calls: list[dict] | None = None, finish_reason: str | None = None,
                    model: str = "gpt-4o-2024-08-06", usage_: dict | None = None) -> dict:
    message: dict[str, Any] = {"role": "assistant", "content": content, "refusal": None, "annotations": []}
    if tool_calls:
        message["tool_calls"] = tool_calls
    if finish_reason is None:
        finish_reason = "tool_calls" if tool_calls else "stop"
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": CREATED,
        "model": model,
        "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish_reason}],
        "usage": usage_ if usage_ is not None else usage(9, _words(content or "x")),
        "service_tier": "default",
        "system_fingerprint": FINGERPRINT,
    }


def _chunk(delta: dict | None, finish_reason: str | None = None, model: str = "gpt-4o-2024-08-06",
           usage_: Any = "absent") -> dict:
    c: dict[str, Any] = {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "created": CREATED,
        "model": model,
        "system_fingerprint": FINGERPRINT,
        "choices": [] if delta is None else [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}],
    }
    if usage_ != "absent":
        c["usage"] = usage_
    return c


def chat_chunks(pieces: Iterable[str] = (), tool_calls: list[dict] | None = None, finish_reason: str | None = None,
                usage_: dict | None = None, arg_pieces: int = 3, model: str = "gpt-4o-2024-08-06") -> list[dict]:
    """The chunks of a streamed answer: a role chunk, one chunk per text piece, tool calls with their
    arguments cut into `arg_pieces` fragments, the finish chunk, and a usage chunk when given (as
    the service does with stream_options.include_usage)."""
    u = "absent" if usage_ is None else None
    chunks = [_chunk({"role": "assistant", "content": "", "refusal": None}, usage_=u, model=model)]
    for p in pieces:
        chunks.append(_chunk({"content": p}, usage_=u, model=model))
    for i, call in enumerate(tool_calls or []):
        args = call["function"]["arguments"]
        first = {"index": i, "id": call["id"], "type": "function", "function": {"name": call["function"]["name"], "arguments": ""}}
        chunks.append(_chunk({"tool_calls": [first]}, usage_=u, model=model))
        step = max(1, -(-len(args) // arg_pieces))
        for k in range(0, len(args), step):
            chunks.append(_chunk({"tool_calls": [{"index": i, "function": {"arguments": args[k:k + step]}}]}, usage_=u, model=model))
    if finish_reason is None:
        finish_reason = "tool_calls" if tool_calls else "stop"
    chunks.append(_chunk({}, finish_reason, usage_=u, model=model))
    if usage_ is not None:
        chunks.append(_chunk(None, usage_=usage_, model=model))
    return chunks


def responses_reply(text: str | None = None, function_calls: list[dict] | None = None, status: str = "completed",
                    model: str = "gpt-4.1-2025-04-14", usage_: dict | None = None, request: dict | None = None) -> dict:
    output: list[dict] = []
    for i, fc in enumerate(function_calls or []):
        output.append({"type": "function_call", "id": f"fc_{i}", "call_id": fc["call_id"], "name": fc["name"],
                       "arguments": fc["arguments"] if isinstance(fc["arguments"], str) else json.dumps(fc["arguments"]),
                       "status": "completed"})
    if text is not None:
        output.append({"type": "message", "id": "msg_fake", "status": "completed", "role": "assistant",
                       "content": [{"type": "output_text", "text": text, "annotations": [], "logprobs": []}]})
    req = request or {}
    return {
        "id": "resp_fake",
        "object": "response",
        "created_at": CREATED,
        "status": status,
        "background": False,
        "error": None,
        "incomplete_details": {"reason": "max_output_tokens"} if status == "incomplete" else None,
        "instructions": req.get("instructions"),
        "max_output_tokens": req.get("max_output_tokens"),
        "model": model,
        "output": output,
        "parallel_tool_calls": True,
        "previous_response_id": req.get("previous_response_id"),
        "reasoning": {"effort": None, "summary": None},
        "store": True,
        "temperature": req.get("temperature", 1.0),
        "text": {"format": {"type": "text"}},
        "tool_choice": req.get("tool_choice", "auto"),
        "tools": req.get("tools", []),
        "top_p": req.get("top_p", 1.0),
        "truncation": "disabled",
        "usage": usage_ if usage_ is not None else {
            "input_tokens": 11, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": _words(text or "x"), "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 11 + _words(text or "x")},
        "user": None,
        "metadata": {},
    }


def vector_for(text: str, dims: int) -> list[float]:
    """A deterministic unit-free vector for a text (the same text always gives the same vector)."""
    out: list[float] = []
    seed = text.encode()
    counter = 0
    while len(out) < dims:
        digest = hashlib.sha256(seed + counter.to_bytes(4, "little")).digest()
        for k in range(0, len(digest), 4):
            if len(out) == dims:
                break
            # Values with few significant bits survive the f32 round trip exactly.
            out.append((int.from_bytes(digest[k:k + 2], "little") - 32768) / 32768.0)
        counter += 1
    return out


def embeddings_reply(vectors: list[list[float]], model: str = "text-embedding-3-small", base64_: bool = False,
                     prompt_tokens: int = 0) -> dict:
    data = []
    for i, v in enumerate(vectors):
        emb: Any = base64.b64encode(struct.pack(f"<{len(v)}f", *v)).decode() if base64_ else v
        data.append({"object": "embedding", "index": i, "embedding": emb})
    return {"object": "list", "data": data, "model": model,
            "usage": {"prompt_tokens": prompt_tokens, "total_tokens": prompt_tokens}}


# ------------------------------------------------------------------------------------------------
# The service


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]  # lower-cased names
    raw: bytes
    body: Any  # parsed JSON, or None when the body is not JSON


ENDPOINTS = ("/chat/completions", "/responses", "/embeddings")


def _message_text(m: dict) -> str:
    c = m.get("content")
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        return "".join(p.get("text", "") for p in c if isinstance(p, dict))
    return ""


class OpenAIFake:
    """The fake service. Any path ending in one of ENDPOINTS is served, so base URLs with other
    prefixes (the presets' "/openai/v1", "/inference/v1") reach it too."""

    def __init__(self, api_key: str | None = None, embedding_dims: int = 8):
        self.api_key = api_key  # when set, other bearer tokens get the service's 401
        self.embedding_dims = embedding_dims
        self.requests: list[Request] = []
        self.disconnects = 0  # streams the client hung up on
        self.open_streams = 0
        self._scripts: dict[str, deque[Reply]] = {e: deque() for e in ENDPOINTS}
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # --- control -------------------------------------------------------------------------------

    def start(self) -> "OpenAIFake":
        fake = self

        class Handler(_Handler):
            owner = fake

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="openai-fake", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @property
    def origin(self) -> str:
        assert self._server is not None
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def base_url(self) -> str:
        return self.origin + "/v1"

    def enqueue(self, endpoint: str, *replies: Reply) -> None:
        """Scripts the next replies of an endpoint ("/chat/completions", "/responses", "/embeddings")."""
        with self._lock:
            self._scripts[endpoint].extend(replies)

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            for q in self._scripts.values():
                q.clear()
            self.disconnects = 0

    def last(self) -> Request:
        with self._lock:
            return self.requests[-1]

    def wait_for(self, cond, timeout_s: float = 10.0) -> bool:
        end = time.monotonic() + timeout_s
        while time.monotonic() < end:
            with self._lock:
                if cond(self):
                    return True
            time.sleep(0.01)
        return False

    # --- serving -------------------------------------------------------------------------------

    def _record(self, req: Request) -> Reply | None:
        with self._lock:
            self.requests.append(req)
            for e in ENDPOINTS:
                if req.path.endswith(e):
                    q = self._scripts[e]
                    return q.popleft() if q else None
        return None

    def _default(self, req: Request) -> Reply:
        path, body = req.path, req.body
        if not isinstance(body, dict):
            return Reply.error(400, "We could not parse the JSON body of your request.")
        model = body.get("model", "")
        if path.endswith("/chat/completions"):
            msgs = body.get("messages") or []
            text = "echo: " + (_message_text(msgs[-1]) if msgs else "")
            prompt = sum(_words(_message_text(m)) for m in msgs)
            if body.get("stream"):
                include_usage = bool((body.get("stream_options") or {}).get("include_usage"))
                pieces = [text[i:i + 4] for i in range(0, len(text), 4)]
                u = usage(prompt, _words(text)) if include_usage else None
                return Reply.sse(chat_chunks(pieces, usage_=u, model=model))
            return Reply.json(chat_completion(text, model=model, usage_=usage(prompt, _words(text))))
        if path.endswith("/responses"):
            items = body.get("input")
            last = items[-1] if isinstance(items, list) and items else {}
            if isinstance(items, str):
                last = {"content": items}
            text = "echo: " + (_message_text(last) if isinstance(last, dict) else "")
            return Reply.json(responses_reply(text, model=model, request=body))
        if path.endswith("/embeddings"):
            inputs = body.get("input")
            texts = [inputs] if isinstance(inputs, str) else list(inputs or [])
            dims = body.get("dimensions") or self.embedding_dims
            vecs = [vector_for(str(t), dims) for t in texts]
            return Reply.json(embeddings_reply(vecs, model=model, base64_=body.get("encoding_format") == "base64",
                                               prompt_tokens=sum(_words(str(t)) for t in texts)))
        return Reply.error(404, f"Invalid URL (POST {path})")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    owner: OpenAIFake

    def log_message(self, *args) -> None:  # keep test output clean
        pass

    def do_POST(self) -> None:  # noqa: N802
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        req = Request("POST", self.path, {k.lower(): v for k, v in self.headers.items()}, raw, body)
        fake = self.owner
        reply = fake._record(req)
        if reply is None:
            if fake.api_key is not None and req.headers.get("authorization") != f"Bearer {fake.api_key}":
                reply = Reply.error(401, "Incorrect API key provided.", code="invalid_api_key")
            else:
                reply = fake._default(req)
        if reply.delay_s:
            time.sleep(reply.delay_s)
        if reply.events is None and reply.raw_stream is None:
            self._send_whole(reply)
        else:
            self._send_stream(reply)

    def do_GET(self) -> None:  # noqa: N802
        self._send_whole(Reply.error(404, f"Invalid URL (GET {self.path})"))

    def _head(self, reply: Reply, extra: dict[str, str]) -> None:
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("x-request-id", "req_fake")
        for k, v in {**extra, **reply.headers}.items():
            self.send_header(k, v)
        self.end_headers()

    def _send_whole(self, reply: Reply) -> None:
        self._head(reply, {"Content-Length": str(len(reply.body))})
        self.wfile.write(reply.body)

    def _send_stream(self, reply: Reply) -> None:
        fake = self.owner
        with fake._lock:
            fake.open_streams += 1
        try:
            self._head(reply, {"Transfer-Encoding": "chunked", "Cache-Control": "no-cache"})
            if reply.raw_stream is not None:
                self._chunk(reply.raw_stream)
            else:
                for data in reply.events or []:
                    self._chunk(f"data: {data}\n\n".encode())
                if reply.trickle:
                    # Until the client hangs up (or a minute passes): one small delta every 20 ms.
                    tick = json.dumps(_chunk({"content": "."}))
                    end = time.monotonic() + 60
                    while time.monotonic() < end:
                        time.sleep(0.02)
                        self._chunk(f"data: {tick}\n\n".encode())
                if reply.done:
                    self._chunk(b"data: [DONE]\n\n")
            self._chunk(b"")
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            with fake._lock:
                fake.disconnects += 1
            self.close_connection = True
        finally:
            with fake._lock:
                fake.open_streams -= 1

    def _chunk(self, data: bytes) -> None:
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()
