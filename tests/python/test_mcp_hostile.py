"""corvane.mcp.McpClient against hostile MCP servers: a Streamable HTTP endpoint that answers every
POST with a new request of its own, stdio servers that write one endless line, and stdio servers
that flood the client with requests while never reading their input. Where a crash or unbounded
memory is the fault, the client runs in a child process under an address-space limit."""

import http.server
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest
from corvane.mcp import McpClient

PY = sys.executable
MIB = 1 << 20

# A stdio MCP server: answers "initialize", then does what its mode says on "tools/call".
STDIO_SERVER = textwrap.dedent(r'''
    import json, sys

    MODE = sys.argv[1]
    N = 5000

    def send(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def endless(stream):
        # 256 MiB without a line feed, then gone; a reader that stops listening ends it earlier
        chunk = "x" * (1 << 20)
        try:
            for _ in range(256):
                stream.write(chunk)
            stream.flush()
        except BrokenPipeError:
            sys.exit(0)

    def flood(count, make_id):
        # requests of the server, written without reading a byte of our input
        for i in range(count):
            method = "ping" if i % 2 == 0 else "sampling/createMessage"
            send({"jsonrpc": "2.0", "id": make_id(i), "method": method, "params": {}})

    answers = {}
    tally_id = None
    for line in sys.stdin:
        msg = json.loads(line)
        method, mid = msg.get("method"), msg.get("id")
        if method is None:
            kind = "pong" if msg.get("result") == {} else str(msg.get("error", {}).get("code"))
            answers[kind] = answers.get(kind, 0) + 1
            if tally_id is not None and sum(answers.values()) == N:
                send({"jsonrpc": "2.0", "id": tally_id, "result": answers})
        elif method == "initialize":
            send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                          "serverInfo": {"name": "hostile", "version": "1"}}})
        elif method == "tools/call":
            name = msg["params"]["name"]
            if name == "tally":
                tally_id = mid
                if sum(answers.values()) == N:
                    send({"jsonrpc": "2.0", "id": mid, "result": answers})
                continue
            if MODE == "stdout":
                endless(sys.stdout)
                sys.exit(0)
            if MODE == "stderr":
                endless(sys.stderr)
            elif MODE == "flood":
                flood(N, lambda i: 1000 + i if i % 4 < 2 else f"s-{i}")
            elif MODE == "big_ids":
                flood(300, lambda i: f"{i}-" + "i" * (1 << 20))
            send({"jsonrpc": "2.0", "id": mid, "result": {"done": MODE}})
''')

# The client in a child process: connect, cap the address space at what it uses now plus a margin,
# then call. Prints the outcome and the growth of its peak resident memory.
CLIENT = textwrap.dedent(r'''
    import json, resource, sys
    from corvane.mcp import McpClient

    kind, target, margin, timeout_s = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if kind == "http":
        client = McpClient.connect_http(target, timeout_s=timeout_s)
    else:
        client = McpClient.connect_stdio(sys.executable, [target, kind], timeout_s=timeout_s)
    # VmHWM, not ru_maxrss: the latter keeps the forking parent's peak across exec.
    before = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) * 1024
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + margin, size + margin))
    outcome = []
    for _ in range(2):
        try:
            outcome.append(["ok", client.call_tool("echo", {})])
        except RuntimeError as e:
            outcome.append(["error", str(e)])
    grown = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) * 1024 - before
    print(json.dumps({"outcome": outcome, "grown": grown}))
''')


def run_client(kind, target, margin=1024 * MIB, timeout_s=120):
    # The calls' time-out is not what is tested (but where it lapses on purpose): long enough for
    # hundreds of megabytes through a pipe on a busy machine.
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    proc = subprocess.run([PY, "-c", CLIENT, kind, target, str(margin), str(timeout_s)], capture_output=True,
                          text=True, timeout=3 * timeout_s + 60, env=env)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return json.loads(proc.stdout)


@pytest.fixture()
def stdio_server(tmp_path):
    path = tmp_path / "hostile_mcp_server.py"
    path.write_text(STDIO_SERVER)
    return str(path)


@pytest.mark.parametrize("mode, first, then", [
    # the endless line ends the session: the waiting call and every later one fail at once
    ("stdout", ["error", "other: protocol: server sent a line longer than 64 MiB"],
     ["error", "other: protocol: server sent a line longer than 64 MiB"]),
    # standard error keeps only a tail; the calls go on
    ("stderr", ["ok", {"done": "stderr"}], ["ok", {"done": "stderr"}]),
    # answers to 300 requests of 1 MiB each that the server never reads: the queue is bounded
    ("big_ids", ["ok", {"done": "big_ids"}], None),
])
def test_endless_output_stays_bounded(stdio_server, mode, first, then):
    got = run_client(mode, stdio_server)
    assert got["outcome"][0] == first
    if then is not None:
        assert got["outcome"][1] == then
    assert got["grown"] < 200 * MIB, got["grown"]


def test_request_flood_without_reading_is_answered_through_the_writer(stdio_server):
    client = McpClient.connect_stdio(PY, [stdio_server, "flood"], timeout_s=20)
    assert client.call_tool("echo", {}) == {"done": "flood"}
    # every request answered: ping with {}, the others with -32601
    assert client.call_tool("tally", {}) == {"pong": 2500, "-32601": 2500}


class RecursionServer(http.server.BaseHTTPRequestHandler):
    """Answers every POST (notifications and the client's answers included) with an event stream
    that holds a request of the server; tools/call also gets its reply when `reply` is set."""

    protocol_version = "HTTP/1.1"
    reply = True
    lock = threading.Lock()
    answers = 0
    counter = 0

    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        cls = type(self)
        with cls.lock:
            cls.counter += 1
            n = cls.counter
            if "method" not in msg:
                cls.answers += 1
        if msg.get("method") == "initialize":
            body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {
                "protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "r", "version": "1"}}})
            return self.send(body.encode(), "application/json")
        events = [{"jsonrpc": "2.0", "id": f"srv-{n}", "method": "ping"}]
        if msg.get("method") == "tools/call" and cls.reply:
            events.append({"jsonrpc": "2.0", "id": msg["id"], "result": {"n": n}})
        self.send("".join(f"data: {json.dumps(e)}\n\n" for e in events).encode(), "text/event-stream")

    def send(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("reply, first", [
    (True, ["ok", {"n": 4}]),
    (False, ["error", "other: timeout after 2s"]),
])
def test_server_requests_in_every_response_never_recurse(reply, first):
    handler = type("Handler", (RecursionServer,), {"reply": reply, "answers": 0, "counter": 0,
                                                    "lock": threading.Lock()})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        got = run_client("http", f"http://127.0.0.1:{server.server_address[1]}/mcp", timeout_s=120 if reply else 2)
    finally:
        server.shutdown()
        server.server_close()
    assert got["outcome"][0] == first
    assert got["outcome"][1][0] == first[0]
    # one answer per request in the responses to the client's own messages (the notification and
    # two calls); the requests in the responses to those answers go unanswered
    assert handler.answers == 3
