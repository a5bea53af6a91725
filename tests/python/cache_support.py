"""Independent references for the cache formats, written from their description: the key JSON texts
(json.dumps for strings, our own float layout), the BLAKE3 keys (PyPI blake3) and the stored response
and vector forms (struct)."""

import json
import math
import struct

import blake3

TAG = b"corvane-cache-v1\0"


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _shortest_digits(x, round_trip):
    """(digits, exponent) of the shortest decimal that `round_trip` maps back to x (x > 0)."""
    for p in range(0, 18):
        text = f"{x:.{p}e}"
        if round_trip(float(text)) == x:
            mant, exp = text.split("e")
            return mant.replace(".", ""), int(exp)
    raise AssertionError(x)


def float_text(x, is_f32):
    if x is None or math.isnan(x) or math.isinf(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(x)
    if x == 0:
        return sign + "0.0"
    digits, exp = _shortest_digits(x, f32 if is_f32 else (lambda v: v))
    digits = digits.rstrip("0") or "0"
    lo, hi = (-6, 12) if is_f32 else (-5, 15)
    if lo <= exp <= hi:
        if exp < 0:
            body = "0." + "0" * (-exp - 1) + digits
        elif exp + 1 >= len(digits):
            body = digits + "0" * (exp + 1 - len(digits)) + ".0"
        else:
            body = digits[:exp + 1] + "." + digits[exp + 1:]
    else:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + ("-" if exp < 0 else "+") + str(abs(exp))
    return sign + body


def jstr(s):
    return json.dumps(s, ensure_ascii=False)


def value_text(v):
    if isinstance(v, bool) or v is None:
        return json.dumps(v)
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return float_text(v, False)
    if isinstance(v, str):
        return jstr(v)
    if isinstance(v, list):
        return "[" + ",".join(value_text(x) for x in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(jstr(k) + ":" + value_text(x) for k, x in items) + "}"


def part_text(part):
    if part["type"] == "text":
        return '{"type":"text","text":' + jstr(part["text"]) + "}"
    if part["type"] == "image_url":
        src = '{"kind":"url","url":' + jstr(part["image_url"]["url"]) + "}"
    else:
        src = ('{"kind":"base64","media_type":' + jstr(part["image"]["media_type"]) + ',"data":'
               + jstr(part["image"]["data"]) + "}")
    return '{"type":"image","source":' + src + "}"


def messages_text(messages):
    """The key's messages text for the message dicts that the chat classes take."""
    out = []
    for m in messages:
        content = m["content"]
        parts = [{"type": "text", "text": content}] if isinstance(content, str) else content
        text = '{"role":' + jstr(m["role"]) + ',"content":[' + ",".join(part_text(p) for p in parts) + "]"
        if m.get("cache") is True:
            text += ',"cache":true'
        out.append(text + "}")
    return "[" + ",".join(out) + "]"


def options_text(temperature=None, max_tokens=None, response_format=None):
    t = "null" if temperature is None else float_text(f32(temperature), True)
    return ('{"temperature":' + t + ',"top_p":null,"max_tokens":' + ("null" if max_tokens is None else str(max_tokens))
            + ',"stop":null,"seed":null,"tools":[],"response_format":'
            + ("null" if response_format is None else value_text(response_format)) + ',"tool_choice":null}')


def llm_key(model, messages, **options):
    m = messages_text(messages).encode()
    o = options_text(**options).encode()
    h = blake3.blake3(TAG + model.encode() + b"\0" + struct.pack("<Q", len(m)) + m + struct.pack("<Q", len(o)) + o)
    return h.hexdigest()


def embedding_key(namespace, text):
    return blake3.blake3(namespace.encode() + b"\0" + text.encode()).hexdigest()


# -- stored forms --------------------------------------------------------------------------------

ROLES = {"system": 0, "user": 1, "assistant": 2, "tool": 3}
FINISH = {"stop": 0, "length": 1, "toolcalls": 2, "contentfilter": 3, "other": 4}


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(b)) + b


def stored_response(text, model, finish="stop", usage=(0, 0, 0, 0, 0), role="assistant", parts=None):
    """The stored form of a response with text parts (`parts` overrides the one text part)."""
    parts = [text] if parts is None else parts
    out = struct.pack("<I", ROLES[role]) + struct.pack("<Q", len(parts))
    for p in parts:
        out += s("text") + s(p)
    out += struct.pack("<Q", 0) + b"\0\0\0" + struct.pack("<I", FINISH[finish]) + struct.pack("<5I", *usage)
    return out + s(model)


def stored_vector(values):
    return b"".join(struct.pack("<f", v) for v in values)
