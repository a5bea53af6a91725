"""A raw HTTP/1.1 server for tests that need to see connections: which requests share one, and
what happens when a kept-alive connection is dropped after a request was read."""
import json
import socket
import struct
import threading

# A whole chat completion reply, for servers that stand in for a chat model.
CHAT_REPLY = json.dumps({
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "gpt-4o",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()


def reply(body=b"{}", status="200 OK", headers=(("Content-Type", "application/json"),)):
    head = "".join(f"{k}: {v}\r\n" for k, v in headers)
    return b"HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n%s" % (status.encode(), head.encode(), len(body), body)


class Server:
    """Reads requests (head and Content-Length body) on kept-alive connections and records each as
    (method, path, headers, body, connection number). `answer(request)` gives the reply bytes;
    when `hostile(request)` holds and the request is not the first on its connection, the
    connection is closed (`fault="close"`) or reset (`fault="reset"`) with no reply. With
    `close_after`, each connection is closed after its first reply."""

    def __init__(self, answer, hostile=lambda req: False, fault="close", close_after=False):
        self.answer, self.hostile, self.fault, self.close_after = answer, hostile, fault, close_after
        self.requests = []
        self.lock = threading.Lock()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                number = self.connections
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        conn.settimeout(10)
        buf, served = b"", 0
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data or len(buf) > 1 << 20:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {k.strip().lower(): v.strip() for k, v in (ln.split(":", 1) for ln in lines[1:])}
                length = int(headers.get("content-length", "0"))
                while len(buf) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                req = (method, path, headers, buf[:length], number)
                buf = buf[length:]
                with self.lock:
                    self.requests.append(req)
                if served and self.hostile(req):
                    if self.fault == "reset":
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                conn.sendall(self.answer(req))
                served += 1
                if self.close_after:
                    return
        except OSError:
            return
        finally:
            conn.close()

    def close(self):
        self.sock.close()
