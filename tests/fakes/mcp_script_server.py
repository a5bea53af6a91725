"""A stdlib MCP stdio server scripted for what well-behaved servers never do.

    python mcp_script_server.py MODE

It answers "initialize" normally, then per MODE:
  echo      tools/call answers {"content":[{"type":"text","text": <args json>}],"isError":false}
In every mode the tool "pid" answers the server's process id, "err" gets an error reply and
"noresult" a reply without a result.
  reverse   holds the first two tools/call requests and answers them in reverse order
  string_id answers tools/call with the id written as a string
  reuse_id  before answering a tools/call, sends a "ping" request with the pending id and a
            notification; the answer comes only after the client answered the ping
  malformed writes junk lines, blank lines and a line holding two values before each answer
  stderr    writes 4 MB to standard error before each answer
  exit      exits on tools/call without answering
  silent    never answers tools/call
  late      answers the first tools/call after 1 s (the calls sent meanwhile wait in the pipe), then
            each at once, as echo does
  sigpipe   closes standard input and exits on tools/call (a later write fails)
  gather N  holds the tools/call requests until N of them are held, then answers them all
  brief     exits once the client's "initialized" notification arrives (its streams end at once)
  asks N GO lists the tool "ask_first" alone, and holds its calls, adding a line to the file GO.in
            as each arrives; once N are held and the file GO exists, asks the client first for
            each (a ping, or for sampling where the call's argument "kind" says "sampling"), and
            answers the call with what came of it: "pong", or "no sampling: CODE" for an error
"""

import json
import os
import sys
import time

MODE = sys.argv[1]
GATHER = int(sys.argv[2]) if MODE == "gather" else 0
ASKS, GO = (int(sys.argv[2]), sys.argv[3]) if MODE == "asks" else (0, "")
out = sys.stdout


def send(obj) -> None:
    out.write(json.dumps(obj) + "\n")
    out.flush()


def reply(mid, result) -> None:
    send({"jsonrpc": "2.0", "id": mid, "result": result})


def text_result(msg) -> dict:
    return {"content": [{"type": "text", "text": json.dumps(msg.get("params", {}).get("arguments"))}],
            "isError": False}


held = []
waiting_ping = None
asked = {}  # (asks) the id of each request to the client: the call it is for
for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    mid = msg.get("id")
    if method == "initialize":
        reply(mid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                    "serverInfo": {"name": "script", "version": "1"}})
    elif method == "notifications/initialized" and MODE == "brief":
        sys.exit(0)
    elif method is None:
        # A response of the client (to our ping).
        if msg.get("id") in asked:
            call = asked.pop(msg["id"])
            got = "pong" if "result" in msg else f"no sampling: {msg.get('error', {}).get('code')}"
            reply(call["id"], {"content": [{"type": "text", "text": got}], "isError": False})
        elif waiting_ping is not None and msg.get("id") == waiting_ping["id"]:
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"seen": msg}})
            reply(waiting_ping["id"], {"content": [{"type": "text", "text": json.dumps(msg)}], "isError": False})
            waiting_ping = None
    elif method == "tools/list" and MODE == "asks":
        reply(mid, {"tools": [{"name": "ask_first", "inputSchema": {"type": "object"}}]})
    elif method == "tools/list":
        reply(mid, {"tools": [{"name": "echo", "inputSchema": {"type": "object"}},
                              ["triple", None, {"type": "object"}],
                              {"name": "nodesc", "description": None, "inputSchema": None}],
                    "nextCursor": "page-2"})
    elif method == "tools/call":
        name = msg.get("params", {}).get("name")
        if name == "pid":
            reply(mid, {"content": [{"type": "text", "text": str(os.getpid())}], "isError": False})
        elif name == "err":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "bad arguments"}})
        elif name == "noresult":
            send({"jsonrpc": "2.0", "id": mid})
        elif MODE == "echo":
            reply(mid, text_result(msg))
        elif MODE == "asks":
            held.append(msg)
            with open(GO + ".in", "a") as f:
                f.write("in\n")
            if len(held) == ASKS:
                while not os.path.exists(GO):
                    time.sleep(0.01)
                for i, call in enumerate(held):
                    asked[f"ask-{i}"] = call
                    if call["params"]["arguments"]["kind"] == "ping":
                        send({"jsonrpc": "2.0", "id": f"ask-{i}", "method": "ping"})
                    else:
                        send({"jsonrpc": "2.0", "id": f"ask-{i}", "method": "sampling/createMessage",
                              "params": {"messages": [{"role": "user", "content": {"type": "text", "text": "hi"}}],
                                         "maxTokens": 8}})
                held.clear()
        elif MODE == "late":
            if not held:
                held.append(msg)
                time.sleep(1)
            reply(mid, text_result(msg))
        elif MODE == "gather":
            held.append(msg)
            if len(held) == GATHER:
                for m in held:
                    reply(m["id"], text_result(m))
                held.clear()
        elif MODE == "reverse":
            held.append(msg)
            if len(held) == 2:
                for m in reversed(held):
                    reply(m["id"], text_result(m))
                held.clear()
        elif MODE == "string_id":
            reply(str(mid), text_result(msg))
        elif MODE == "reuse_id":
            waiting_ping = msg
            send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}})
            send({"jsonrpc": "2.0", "id": mid, "method": "ping"})
        elif MODE == "malformed":
            out.write("not json\n\n   \t\n{\"a\":1} {\"b\":2}\n")
            reply(mid, text_result(msg))
        elif MODE == "stderr":
            chunk = "x" * 1023 + "\n"
            for _ in range(4096):
                sys.stderr.write(chunk)
            sys.stderr.flush()
            reply(mid, text_result(msg))
        elif MODE == "exit":
            sys.exit(3)
        elif MODE == "sigpipe":
            sys.stdin.close()
            sys.exit(0)
        elif MODE == "silent":
            pass
    elif mid is not None:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "nope"}})
