"""Request signing and event-stream decoding beside botocore.

- signing: one Authorization per request for a Bedrock POST with a 1 KB and a 100 KB payload, our
  signer (tests/cpp/net/aws_wire_tool) beside botocore's `SigV4Auth.add_auth`.
- decoding: messages per second over a recorded Converse stream (the Bedrock fake's encoder), our
  `decode_event_stream_frame` beside botocore's `EventStreamBuffer`; both must see the same frames.

Run after scripts/build: .venv/bin/python bench/aws_bench.py
"""
import glob
import json
import os
import subprocess
import sys
import time

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.eventstream import EventStreamBuffer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from tests.fakes import bedrock as B  # noqa: E402

TOOL = glob.glob(os.path.join(ROOT, "build", "*", "src", "net", "aws_wire_tool"))[0]
URL = "https://bedrock-runtime.us-east-1.amazonaws.com/model/amazon.titan-embed-text-v2%3A0/invoke"


def ours(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=True).stdout


def botocore_sign(size, n):
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    payload = b"x" * size
    t0 = time.perf_counter()
    for _ in range(n):
        req = AWSRequest(method="POST", url=URL, data=payload, headers={"content-type": "application/json"})
        SigV4Auth(creds, "bedrock", "us-east-1").add_auth(req)
    return (time.perf_counter() - t0) / n * 1e9


def recorded_stream():
    text = "The quick brown fox jumps over the lazy dog. " * 40
    frames = B.converse_stream_frames([text[i:i + 8] for i in range(0, len(text), 8)],
                                      tool_uses=[{"id": "t1", "name": "search", "input": {"q": "fox " * 20}}])
    return b"".join(frames)


def botocore_decode(raw, n):
    frames = 0
    t0 = time.perf_counter()
    for _ in range(n):
        buf = EventStreamBuffer()
        buf.add_data(raw)
        for _msg in buf:
            frames += 1
    return (time.perf_counter() - t0) / frames * 1e9, frames // n


def main():
    print("signing (ns per request)")
    for size in (1024, 100 * 1024):
        n_peer = 2000 if size < 10000 else 300
        peer = botocore_sign(size, n_peer)
        mine = float(ours("bench-sign", size, 20000 if size < 10000 else 2000).split()[0])
        print(f"  {size // 1024:>4} KB payload: corvane {mine:10.0f}  botocore {peer:10.0f}  ratio {peer / mine:6.1f}x")

    raw = recorded_stream()
    path = os.path.join(ROOT, "build", "aws_bench_stream.bin")
    with open(path, "wb") as f:
        f.write(raw)
    # Same results: every message's headers and payload agree.
    buf = EventStreamBuffer()
    buf.add_data(raw)
    peer_msgs = [({k: v for k, v in m.headers.items() if isinstance(v, str)}, m.payload) for m in buf]
    mine_msgs = [json.loads(line) for line in ours("decode", path).splitlines()]
    assert [(m["headers"], m["payload"].encode()) for m in mine_msgs] == peer_msgs, "decoders disagree"
    peer_ns, frames = botocore_decode(raw, 50)
    mine_ns = float(ours("bench-decode", path, 2000).split()[0])
    print(f"decoding a recorded Converse stream ({frames} messages, {len(raw)} bytes; ns per message)")
    print(f"  corvane {mine_ns:10.0f}  botocore {peer_ns:10.0f}  ratio {peer_ns / mine_ns:6.1f}x")
    print(f"  messages/s: corvane {1e9 / mine_ns:,.0f}  botocore {1e9 / peer_ns:,.0f}")


if __name__ == "__main__":
    main()
