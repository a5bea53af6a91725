"""A fake of the OpenAI HTTP API: chat completions (JSON and server-sent events), Responses and
embeddings, on 127.0.0.1.

Without a script the fake answers like the real service: the chat endpoints echo the text of the
last message (streamed in pieces when asked to stream), embeddings are deterministic vectors derived
from each text (floats, or packed little-endian float32 in base64 when asked). Tests script exact
replies with `script` and read what was sent from `requests`. The payload builders
(`chat_completion`, `chat_chunks`, `responses_reply`, ...) build the service's real shapes, and
`error`/`sse` the service's error bodies and event streams, so scripted replies look like what the
service sends.
"""

from __future__ import annotations

import base64
import hashlib
import json
import struct
from typing import Any, Iterable

from .base import FakeService, RecordedRequest, Reply

CREATED = 1_700_000_000
FINGERPRINT = "fp_fake0001"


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
# Replies in the service's framing


def error(status: int, message: str, type_: str = "invalid_request_error", code: str | None = None,
          headers: Iterable[tuple[str, str]] = ()) -> Reply:
    """An error reply with the service's error body."""
    return Reply.json({"error": {"message": message, "type": type_, "param": None, "code": code}}, status, headers)


def sse(events: Iterable[Any], done: bool = True, split: int | None = None, stall: bool = False) -> Reply:
    """An event stream of JSON chunks (dicts) or raw data texts, ended with "data: [DONE]" unless
    `done` is false. With `stall` the stream then sends nothing more until the client hangs up."""
    datas = [{"data": e if isinstance(e, str) else json.dumps(e)} for e in events]
    if done:
        datas.append({"data": "[DONE]"})
    r = Reply.sse(datas, split=split)
    if stall:
        r.fault = "stall"
    return r


# ------------------------------------------------------------------------------------------------
# The service

ENDPOINTS = ("/chat/completions", "/responses", "/embeddings")
MEDIA_ENDPOINTS = ("/audio/speech", "/images/generations", "/audio/transcriptions")


def _message_text(m: Any) -> str:
    if not isinstance(m, dict):
        return ""
    c = m.get("content")
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        return "".join(p.get("text", "") for p in c if isinstance(p, dict) and isinstance(p.get("text"), str))
    return ""


class OpenAIService(FakeService):
    """Serves any POST whose path ends in one of ENDPOINTS, so base URLs with other prefixes (the
    presets' "/openai/v1" or "/inference/v1") reach it too. With `api_key` set, requests carrying
    another bearer token get the service's 401."""

    name = "openai"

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
        route = request.route
        if request.method == "POST" and route.endswith(MEDIA_ENDPOINTS):
            return self._media(request)
        if request.method != "POST" or not route.endswith(ENDPOINTS):
            return error(404, f"Invalid URL ({request.method} {route})")
        if self.api_key is not None and request.header("Authorization") != f"Bearer {self.api_key}":
            return error(401, "Incorrect API key provided.", code="invalid_api_key")
        try:
            body = request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return error(400, "We could not parse the JSON body of your request.")
        model = body.get("model", "")
        if route.endswith("/chat/completions"):
            return self._chat(body, model)
        if route.endswith("/responses"):
            items = body.get("input")
            last = items if isinstance(items, str) else (items[-1] if isinstance(items, list) and items else {})
            text = "echo: " + (last if isinstance(last, str) else _message_text(last))
            return Reply.json(responses_reply(text, model=model, request=body))
        inputs = body.get("input")
        texts = [inputs] if isinstance(inputs, str) else list(inputs or [])
        dims = body.get("dimensions") or self.embedding_dims
        vecs = [vector_for(str(t), dims) for t in texts]
        return Reply.json(embeddings_reply(vecs, model=model, base64_=body.get("encoding_format") == "base64",
                                           prompt_tokens=sum(_words(str(t)) for t in texts)))

    def _chat(self, body: dict, model: str) -> Reply:
        msgs = body.get("messages") or []
        text = "echo: " + (_message_text(msgs[-1]) if msgs else "")
        prompt = sum(_words(_message_text(m)) for m in msgs)
        if body.get("stream"):
            include_usage = bool((body.get("stream_options") or {}).get("include_usage"))
            pieces = [text[i:i + 4] for i in range(0, len(text), 4)]
            u = usage(prompt, _words(text)) if include_usage else None
            return sse(chat_chunks(pieces, usage_=u, model=model))
        return Reply.json(chat_completion(text, model=model, usage_=usage(prompt, _words(text))))

    # -- speech, images and transcription ----------------------------------------------------

    def _media(self, request: RecordedRequest) -> Reply:
        if self.api_key is not None and request.header("Authorization") != f"Bearer {self.api_key}":
            return error(401, "Incorrect API key provided.", code="invalid_api_key")
        if request.route.endswith("/audio/transcriptions"):
            return self._transcription(request)
        try:
            body = request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return error(400, "We could not parse the JSON body of your request.")
        if request.route.endswith("/audio/speech"):
            if body.get("voice") not in VOICES:
                return error(400, f"Invalid value: '{body.get('voice')}'. Supported values are: "
                                  + ", ".join(f"'{v}'" for v in VOICES) + ".", code=None)
            if not body.get("input"):
                return error(400, "Input must not be empty.")
            fmt = body.get("response_format", "mp3")
            return Reply(200, speech_bytes(body["input"], fmt), [("Content-Type", SPEECH_TYPES.get(fmt, "audio/mpeg"))])
        prompt = body.get("prompt")
        if not isinstance(prompt, str) or not prompt:
            return error(400, "You must provide a prompt.", code=None)
        n = body.get("n", 1)
        if body.get("response_format") == "b64_json":
            data = [{"b64_json": base64.b64encode(f"png {prompt} {i}".encode()).decode(), "revised_prompt": prompt}
                    for i in range(n)]
        else:
            data = [{"url": f"https://images.test/{i}.png", "revised_prompt": prompt} for i in range(n)]
        return Reply.json({"created": 1700000000, "data": data})

    def _transcription(self, request: RecordedRequest) -> Reply:
        ctype = request.header("Content-Type") or ""
        if not ctype.startswith("multipart/form-data; boundary="):
            return error(400, "Could not parse multipart form")
        parts = parse_multipart(request.body, ctype.split("boundary=", 1)[1])
        if parts is None or "file" not in parts:
            return error(400, "Could not parse multipart form")
        if "model" not in parts:
            return error(400, "you must provide a model parameter")
        audio = parts["file"][1]
        text = f"transcript of {len(audio)} bytes"
        fmt = parts.get("response_format", (None, b"json"))[1].decode()
        if fmt == "text":
            return Reply.text(text + "\n")
        if fmt == "srt":
            return Reply.text(f"1\n00:00:00,000 --> 00:00:01,000\n{text}\n\n")
        if fmt == "verbose_json":
            return Reply.json({"task": "transcribe", "language": parts.get("language", (None, b"english"))[1].decode(),
                               "duration": 1.0, "text": text,
                               "segments": [{"id": 0, "start": 0.0, "end": 1.0, "text": text}]})
        return Reply.json({"text": text})


VOICES = ("alloy", "echo", "fable", "onyx", "nova", "shimmer")
SPEECH_TYPES = {"mp3": "audio/mpeg", "opus": "audio/opus", "aac": "audio/aac", "flac": "audio/flac",
                "wav": "audio/wav", "pcm": "audio/pcm"}


def speech_bytes(text: str, fmt: str) -> bytes:
    """The fake's audio: a fixed header per format and the text, so tests can tell calls apart."""
    return f"{fmt.upper()}\x00".encode() + text.encode()


def parse_multipart(body: bytes, boundary: str) -> dict[str, tuple[str | None, bytes]] | None:
    """name -> (file name or None, bytes) of a multipart/form-data body; None when it is malformed."""
    delim = b"--" + boundary.encode()
    end = b"\r\n" + delim + b"--\r\n"
    if not body.startswith(delim) or not body.endswith(end):
        return None
    out: dict[str, tuple[str | None, bytes]] = {}
    for chunk in body[len(delim):-len(end)].split(b"\r\n" + delim):
        if not chunk.startswith(b"\r\n"):
            return None
        head, sep, data = chunk[2:].partition(b"\r\n\r\n")
        if not sep:
            return None
        disp = next((l for l in head.decode("utf-8", "replace").split("\r\n") if l.lower().startswith("content-disposition:")), "")
        fields = dict(p.strip().split("=", 1) for p in disp.split(";")[1:] if "=" in p)
        name = fields.get("name", "").strip('"')
        filename = fields["filename"].strip('"') if "filename" in fields else None
        out[name] = (filename, data)
    return out


SERVICE = OpenAIService
