"""A Streamable HTTP MCP endpoint at /mcp on the fake frame.

Each POST carries one JSON-RPC message. "initialize" answers with a session id header
("sess-1"); notifications and responses of the client get 202 with no body. Requests get their
answer as JSON, or as an event stream when `form` is "sse". Tools: "echo" (the arguments back
as text), "notify_first" (an event stream whose first event is a notification), "ping_first"
(an event stream that first asks the client for a ping; the client's answer is recorded in
`answers`), "ping_then_large" (asks for a ping, and once the answer came writes a result of
`bytes` characters; like a server that handles a session's messages one after another, it
acknowledges the answer only once that result was written, or after `give_up_s`;
`acked_after_result` records, per answer, whether the result was written first), "asks" (asks
for `n` pings, ids "ask-0".., all at once, or with `gap_s` each one `gap_s` after the answer to
the one before came; acknowledges each answer after `ack_s`; answers the call, once all answers
came or after `give_up_s`, with the ids of those that came, as JSON text). A GET (the optional
server stream) is 405. Tests inject faults with `script`."""

import json
import threading
import time

from .base import FakeService, RecordedRequest, Reply, sse_encode

SESSION = "sess-1"


def _result(mid, result):
    return {"jsonrpc": "2.0", "id": mid, "result": result}


class McpHttpService(FakeService):
    name = "mcp_http"

    def __init__(self) -> None:
        super().__init__()
        self.form = "json"
        self.answers = []
        self.acked_after_result = []
        self._came = threading.Condition()
        self._ack_s = 0.0

    def reset(self) -> None:
        super().reset()
        self.form = "json"
        self.answers = []
        self.acked_after_result = []
        self._ack_s = 0.0

    def _came_within(self, ids, limit):
        """Waits till answers to all of `ids` came, at most `limit` seconds; the ids that came."""
        with self._came:
            self._came.wait_for(lambda: all(i in self._answered() for i in ids), limit)
            return [i for i in self._answered() if i in ids]

    def _answered(self):
        return [a.get("id") for a in self.answers]

    def _asks(self, mid, args):
        n, gap_s, give_up_s = args["n"], args.get("gap_s"), args["give_up_s"]
        self._ack_s = args.get("ack_s", 0.0)
        ids = [f"ask-{i}" for i in range(n)]

        def ask(i):
            return sse_encode({"data": {"jsonrpc": "2.0", "id": i, "method": "ping"}})

        def events():
            if gap_s is None:
                yield b"".join(ask(i) for i in ids)
            else:
                for k, i in enumerate(ids):
                    if k:
                        self._came_within([ids[k - 1]], give_up_s)
                        time.sleep(gap_s)
                    yield ask(i)
            came = self._came_within(ids, give_up_s)
            yield sse_encode({"data": _result(mid, {"content": [{"type": "text", "text": json.dumps(came)}],
                                                    "isError": False})})

        return Reply(200, b"", [("Content-Type", "text/event-stream")], chunks=events())

    def _ping_then_large(self, mid, args):
        answered, written = threading.Event(), threading.Event()
        give_up_s = args["give_up_s"]
        self._waiting = (answered, written, give_up_s)

        def events():
            yield sse_encode({"data": {"jsonrpc": "2.0", "id": "srv-large", "method": "ping"}})
            if answered.wait(give_up_s):
                yield sse_encode({"data": _result(mid, {"content": [{"type": "text", "text": "x" * args["bytes"]}],
                                                        "isError": False})})
            written.set()  # the last write returned: the client took what did not fit the buffers

        return Reply(200, b"", [("Content-Type", "text/event-stream")], chunks=events())

    def _ack_once_written(self):
        answered, written, give_up_s = self._waiting
        answered.set()
        self.acked_after_result.append(written.wait(give_up_s))

    def _answer(self, obj, sse=False):
        if sse or self.form == "sse":
            return Reply.sse([{"event": "message", "data": o} for o in (obj if isinstance(obj, list) else [obj])])
        return Reply.json(obj)

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.route != "/mcp":
            return super().handle(request)
        if request.method == "GET":
            return Reply.text("no server stream", 405)
        if request.method == "DELETE":
            return Reply(200)
        msg = request.json()
        method = msg.get("method")
        mid = msg.get("id")
        if method is None or mid is None:
            if method is None:
                with self._came:
                    self.answers.append(msg)
                    self._came.notify_all()
                if msg.get("id") == "srv-large":
                    self._ack_once_written()
                if str(msg.get("id")).startswith("ask-"):
                    time.sleep(self._ack_s)
            return Reply(202)
        if method == "initialize":
            reply = self._answer(_result(mid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                                               "serverInfo": {"name": "mcp-http-fake", "version": "1"}}))
            reply.headers.append(("Mcp-Session-Id", SESSION))
            return reply
        if method == "tools/list":
            return self._answer(_result(mid, {"tools": [
                {"name": "echo", "description": "Echo the arguments.", "inputSchema": {"type": "object"}}]}))
        if method == "tools/call":
            name = msg["params"]["name"]
            text = json.dumps(msg["params"]["arguments"], separators=(",", ":"))
            result = _result(mid, {"content": [{"type": "text", "text": text}], "isError": False})
            if name == "notify_first":
                return self._answer([{"jsonrpc": "2.0", "method": "notifications/progress",
                                      "params": {"progress": 1}}, result], sse=True)
            if name == "ping_then_large":
                return self._ping_then_large(mid, msg["params"]["arguments"])
            if name == "asks":
                return self._asks(mid, msg["params"]["arguments"])
            if name == "ping_first":
                return self._answer([{"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}, result], sse=True)
            return self._answer(result)
        if method == "ping":
            return self._answer(_result(mid, {}))
        return Reply.json({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})


SERVICE = McpHttpService
