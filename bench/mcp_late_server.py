"""An MCP stdio server whose echo tool answers after `delay_ms` (from the call's arguments), with any
number of calls in flight: the replies go out from one thread, in the order they fall due."""
import heapq
import json
import sys
import threading
import time

out = sys.stdout
lock = threading.Condition()
due = []  # (when, seq, line)


def write(line):
    out.write(line)
    out.flush()


def sender():
    while True:
        with lock:
            while not due or due[0][0] > time.monotonic():
                lock.wait(None if not due else due[0][0] - time.monotonic())
            _, _, line = heapq.heappop(due)
            write(line)


threading.Thread(target=sender, daemon=True).start()
seq = 0
for line in sys.stdin:
    msg = json.loads(line)
    mid = msg.get("id")
    if mid is None or "method" not in msg:
        continue
    method = msg["method"]
    delay = 0.0
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "late", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "description": "echo after delay_ms", "inputSchema": {
            "type": "object", "properties": {"text": {"type": "string"}, "delay_ms": {"type": "number"}},
            "required": ["text"]}}]}
    elif method == "tools/call":
        args = msg["params"]["arguments"]
        delay = args.get("delay_ms", 0) / 1000
        result = {"content": [{"type": "text", "text": args.get("text", "")}], "isError": False}
    else:
        result = {}
    reply = json.dumps({"jsonrpc": "2.0", "id": mid, "result": result}) + "\n"
    with lock:
        seq += 1
        heapq.heappush(due, (time.monotonic() + delay, seq, reply))
        lock.notify()
