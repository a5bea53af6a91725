"""A fake of the Bedrock runtime API on 127.0.0.1: the four `/model/{id}/...` operations (InvokeModel
and its response stream, Converse and its stream) for chat, and InvokeModel for the Titan and Cohere
embedding models.

Every request must carry a valid AWS Signature Version 4 for the service "bedrock": the fake checks
it with botocore's `SigV4Auth` over the headers named in SignedHeaders and the test credentials
below, and answers a mismatch with the service's 403 body. Anything before "/model/" in the path is
dropped first, as a forwarding proxy in front of the service would.

Streams are AWS event-stream messages built by `encode_frame` (CRC32 of the prelude and of the
message from zlib), sent in chunks that split and merge messages (`event_stream`). Without a script
the fake answers like the service: chat echoes the last user text, embeddings are deterministic
vectors of each text.
"""

from __future__ import annotations

import base64
import hashlib
import json
import re
import struct
import urllib.parse
import zlib
from typing import Any, Iterable

from .base import FakeService, RecordedRequest, Reply
from .openai import vector_for

# Test credentials: access key id -> (secret, session token or None).
CREDENTIALS: dict[str, tuple[str, str | None]] = {
    "AKIDFAKE": ("fake/secret+key", None),
    "ASIAFAKE": ("temporary/secret", "session-token/abc=="),
}
ACCESS_KEY = "AKIDFAKE"
SECRET_KEY = CREDENTIALS[ACCESS_KEY][0]
TEMP_ACCESS_KEY = "ASIAFAKE"
TEMP_SECRET_KEY, SESSION_TOKEN = CREDENTIALS[TEMP_ACCESS_KEY]

SIGNATURE_MISMATCH = ("The request signature we calculated does not match the signature you provided. Check your "
                      "AWS Secret Access Key and signing method. Consult the service documentation for details.")

# ------------------------------------------------------------------------------------------------
# Event-stream encoding

_TYPES = {bool: None, "byte": 2, "short": 3, "int": 4, "long": 5, "bytes": 6, "string": 7, "timestamp": 8, "uuid": 9}


def encode_header(name: str, value: Any, kind: str = "string") -> bytes:
    """One header: a str value is a string (type 7) unless `kind` says otherwise; True and False are
    types 0 and 1."""
    raw = name.encode()
    out = struct.pack(">B", len(raw)) + raw
    if value is True:
        return out + b"\x00"
    if value is False:
        return out + b"\x01"
    t = _TYPES[kind]
    out += struct.pack(">B", t)
    if t == 2:
        return out + struct.pack(">b", value)
    if t == 3:
        return out + struct.pack(">h", value)
    if t == 4:
        return out + struct.pack(">i", value)
    if t in (5, 8):
        return out + struct.pack(">q", value)
    if t == 9:
        return out + bytes(value)
    data = value.encode() if isinstance(value, str) else bytes(value)
    return out + struct.pack(">H", len(data)) + data


def encode_frame(headers: dict[str, Any] | Iterable[bytes], payload: bytes | str | dict = b"") -> bytes:
    """One message: `headers` as a dict of string headers or as already encoded headers."""
    if isinstance(headers, dict):
        hbytes = b"".join(encode_header(k, v) for k, v in headers.items())
    else:
        hbytes = b"".join(headers)
    if isinstance(payload, dict):
        payload = json.dumps(payload, separators=(",", ":"))
    if isinstance(payload, str):
        payload = payload.encode()
    total = 12 + len(hbytes) + len(payload) + 4
    prelude = struct.pack(">II", total, len(hbytes))
    head = prelude + struct.pack(">I", zlib.crc32(prelude))
    body = head + hbytes + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event_frame(event_type: str, payload: dict, extra_headers: dict[str, str] | None = None) -> bytes:
    """An event message; `extra_headers` (string headers) go before the three the service sends."""
    return encode_frame({**(extra_headers or {}), ":event-type": event_type, ":content-type": "application/json",
                         ":message-type": "event"}, payload)


def exception_frame(exception_type: str, message: str) -> bytes:
    return encode_frame({":exception-type": exception_type, ":content-type": "application/json",
                         ":message-type": "exception"}, {"message": message})


def error_frame(code: str, message: str) -> bytes:
    return encode_frame({":error-code": code, ":error-message": message, ":message-type": "error"})


def chunk_frame(event: dict, extra_headers: dict[str, str] | None = None) -> bytes:
    """An InvokeModel stream message: the Anthropic event as base64 JSON under "bytes"."""
    raw = json.dumps(event, separators=(",", ":")).encode()
    return event_frame("chunk", {"bytes": base64.b64encode(raw).decode(), "p": "abcdefghij"[: len(raw) % 10]},
                       extra_headers)


def event_stream(frames: Iterable[bytes], split: int | None = None, merge: bool = False, status: int = 200) -> Reply:
    """The frames as a streamed body: each frame its own chunk, or all in `split`-byte pieces (so
    messages are cut across chunks), or with `merge` all in one chunk."""
    raw = b"".join(frames)
    if merge:
        chunks = [raw]
    elif split:
        chunks = [raw[i:i + split] for i in range(0, len(raw), split)]
    else:
        chunks = list(frames) if isinstance(frames, list) else [raw]
    return Reply(status, b"", [("Content-Type", "application/vnd.amazon.eventstream")], chunks=chunks)


# ------------------------------------------------------------------------------------------------
# Payloads in the service's shapes


def anthropic_message(text: str = "", tool_uses: list[dict] | None = None, stop_reason: str = "end_turn",
                      input_tokens: int = 10, output_tokens: int = 5, model: str = "claude-3-5-sonnet-20241022",
                      extra_usage: dict | None = None) -> dict:
    content: list[dict] = [{"type": "text", "text": text}] if text else []
    for t in tool_uses or []:
        content.append({"type": "tool_use", "id": t["id"], "name": t["name"], "input": t["input"]})
    usage = {"input_tokens": input_tokens, "output_tokens": output_tokens, **(extra_usage or {})}
    return {"id": "msg_bdrk_fake", "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": stop_reason, "stop_sequence": None, "usage": usage}


def anthropic_stream_events(pieces: Iterable[str] = (), tool_uses: list[dict] | None = None,
                            stop_reason: str = "end_turn", input_tokens: int = 10, output_tokens: int = 2,
                            arg_pieces: int = 2) -> list[dict]:
    """The Anthropic stream events of one answer: text block first (when there are pieces), then
    one tool-use block per tool use with its input JSON cut into `arg_pieces` fragments."""
    events: list[dict] = [{"type": "message_start", "message": {
        "id": "msg_bdrk_fake", "type": "message", "role": "assistant", "model": "claude", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": input_tokens, "output_tokens": 1}}}]
    index = 0
    pieces = list(pieces)
    if pieces:
        events.append({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
        for p in pieces:
            events.append({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": p}})
        events.append({"type": "content_block_stop", "index": 0})
        index = 1
    for t in tool_uses or []:
        events.append({"type": "content_block_start", "index": index,
                       "content_block": {"type": "tool_use", "id": t["id"], "name": t["name"], "input": {}}})
        args = t["input"] if isinstance(t["input"], str) else json.dumps(t["input"], separators=(",", ":"))
        step = max(1, -(-len(args) // arg_pieces))
        for k in range(0, len(args), step):
            events.append({"type": "content_block_delta", "index": index,
                           "delta": {"type": "input_json_delta", "partial_json": args[k:k + step]}})
        events.append({"type": "content_block_stop", "index": index})
        index += 1
    events.append({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                   "usage": {"output_tokens": output_tokens}})
    events.append({"type": "message_stop", "amazon-bedrock-invocationMetrics": {
        "inputTokenCount": input_tokens, "outputTokenCount": output_tokens, "invocationLatency": 5,
        "firstByteLatency": 2}})
    return events


def converse_reply(text: str = "", tool_uses: list[dict] | None = None, stop_reason: str = "end_turn",
                   usage: dict | None = None) -> dict:
    content: list[dict] = [{"text": text}] if text else []
    for t in tool_uses or []:
        content.append({"toolUse": {"toolUseId": t["id"], "name": t["name"], "input": t["input"]}})
    return {"output": {"message": {"role": "assistant", "content": content}}, "stopReason": stop_reason,
            "usage": usage if usage is not None else {"inputTokens": 7, "outputTokens": 3, "totalTokens": 10},
            "metrics": {"latencyMs": 12}}


def converse_stream_frames(pieces: Iterable[str] = (), tool_uses: list[dict] | None = None,
                           stop_reason: str = "end_turn", usage: dict | None = None) -> list[bytes]:
    frames = [event_frame("messageStart", {"role": "assistant", "p": "abc"})]
    index = 0
    pieces = list(pieces)
    if pieces:
        for p in pieces:
            frames.append(event_frame("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": p}, "p": "ab"}))
        frames.append(event_frame("contentBlockStop", {"contentBlockIndex": 0}))
        index = 1
    for t in tool_uses or []:
        frames.append(event_frame("contentBlockStart", {"contentBlockIndex": index, "start": {
            "toolUse": {"toolUseId": t["id"], "name": t["name"]}}}))
        args = t["input"] if isinstance(t["input"], str) else json.dumps(t["input"], separators=(",", ":"))
        half = max(1, len(args) // 2)
        for piece in (args[:half], args[half:]):
            frames.append(event_frame("contentBlockDelta", {"contentBlockIndex": index,
                                                            "delta": {"toolUse": {"input": piece}}}))
        frames.append(event_frame("contentBlockStop", {"contentBlockIndex": index}))
        index += 1
    frames.append(event_frame("messageStop", {"stopReason": stop_reason}))
    frames.append(event_frame("metadata", {
        "usage": usage if usage is not None else {"inputTokens": 7, "outputTokens": 3, "totalTokens": 10},
        "metrics": {"latencyMs": 9}}))
    return frames


def titan_reply(vector: list[float]) -> dict:
    return {"embedding": vector, "embeddingsByType": {"float": vector}, "inputTextTokenCount": 3}


def cohere_embed_reply(rows: list[list[float]], texts: list[str], by_type: bool = True) -> dict:
    return {"id": "emb-fake", "texts": texts, "embeddings": {"float": rows} if by_type else rows,
            "response_type": "embeddings_by_type" if by_type else "embeddings_floats"}


def error(status: int, message: str, error_type: str) -> Reply:
    return Reply.json({"message": message}, status, [("x-amzn-ErrorType", f"{error_type}:http://internal.amazon.com/")])


# ------------------------------------------------------------------------------------------------
# Signature check

_AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                   r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


def check_signature(request: RecordedRequest, path: str) -> str | None:
    """None when the request is signed right for `path`; else why not."""
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    m = _AUTH.match(request.header("authorization") or "")
    if not m:
        return "missing or malformed Authorization"
    key, date, region, service, signed, signature = m.groups()
    if key not in CREDENTIALS:
        return f"unknown access key {key}"
    secret, token = CREDENTIALS[key]
    if service != "bedrock":
        return f"wrong service {service}"
    amz_date = request.header("x-amz-date") or ""
    if not amz_date.startswith(date):
        return "credential date differs from x-amz-date"
    names = signed.split(";")
    if "host" not in names or "x-amz-date" not in names:
        return "host and x-amz-date must be signed"
    if token is not None and (request.header("x-amz-security-token") != token or "x-amz-security-token" not in names):
        return "missing or wrong security token"
    if request.header("x-amz-content-sha256") not in (None, hashlib.sha256(request.body).hexdigest()):
        return "payload hash differs from the body"
    headers = {}
    for name in names:
        value = request.header(name)
        if value is None:
            return f"signed header {name} missing"
        headers[name] = value
    aws = AWSRequest(method=request.method, url=f"http://{headers['host']}{path}", data=request.body, headers=headers)
    aws.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(key, secret, token), service, region)
    canonical = auth.canonical_request(aws)
    expected = auth.signature(auth.string_to_sign(aws, canonical), aws)
    return None if expected == signature else "signature mismatch"


# ------------------------------------------------------------------------------------------------
# The service

_ROUTE = re.compile(r"^/model/(.+)/(invoke|invoke-with-response-stream|converse|converse-stream)$")


def _last_user_text(messages: Any) -> str:
    if not isinstance(messages, list) or not messages:
        return ""
    content = messages[-1].get("content") if isinstance(messages[-1], dict) else None
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict) and isinstance(block.get("text"), str):
            out.append(block["text"])
    return "".join(out)


class BedrockService(FakeService):
    name = "bedrock"

    def __init__(self, embedding_dims: int = 8) -> None:
        super().__init__()
        self.embedding_dims = embedding_dims
        # (route without prefix, model id) of each accepted request, in arrival order.
        self.accepted: list[tuple[str, str]] = []

    def reset(self) -> None:
        super().reset()
        with self._lock:
            self.accepted = []

    def handle(self, request: RecordedRequest) -> Reply:
        # A forwarding proxy's prefix is not part of what the service sees or checks.
        raw = urllib.parse.urlsplit(request.path).path
        cut = raw.find("/model/")
        path = raw[cut:] if cut >= 0 else raw
        if request.method == "POST" and _ROUTE.match(path):
            why = check_signature(request, path)
            if why is not None:
                return error(403, SIGNATURE_MISMATCH, "InvalidSignatureException")
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        m = _ROUTE.match(path)
        if request.method != "POST" or not m:
            return error(404, f"Unknown operation {request.method} {raw}", "UnknownOperationException")
        model_id, operation = urllib.parse.unquote(m.group(1)), m.group(2)
        with self._lock:
            self.accepted.append((path, model_id))
        try:
            body = request.json()
        except ValueError:
            return error(400, "Malformed input request, please reformat your input and try again.",
                         "ValidationException")
        if operation == "invoke":
            return self._invoke(model_id, body)
        if operation == "invoke-with-response-stream":
            text = "echo: " + _last_user_text(body.get("messages"))
            return event_stream([chunk_frame(e) for e in anthropic_stream_events([text[i:i + 5] for i in range(0, len(text), 5)])])
        if operation == "converse":
            return Reply.json(converse_reply("echo: " + _last_user_text(body.get("messages"))))
        text = "echo: " + _last_user_text(body.get("messages"))
        return event_stream(converse_stream_frames([text[i:i + 5] for i in range(0, len(text), 5)]), split=7)

    def _invoke(self, model_id: str, body: dict) -> Reply:
        if "titan-embed" in model_id:
            dims = body.get("dimensions") or self.embedding_dims
            return Reply.json(titan_reply(vector_for(str(body.get("inputText", "")), dims)))
        if model_id.split(".")[-2:-1] == ["cohere"] or model_id.startswith("cohere."):
            texts = [str(t) for t in body.get("texts", [])]
            rows = [vector_for(t, self.embedding_dims) for t in texts]
            return Reply.json(cohere_embed_reply(rows, texts, by_type="embedding_types" in body))
        text = "echo: " + _last_user_text(body.get("messages"))
        return Reply.json(anthropic_message(text))


SERVICE = BedrockService
