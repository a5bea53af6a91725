"""Connection reuse through the HTTP engine, seen from a server that counts its connections: one
thread's calls share one kept-alive connection, however many engine threads there are."""
import json
import socket
import threading

from corvane import providers

REPLY = json.dumps({
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "gpt-4o",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()
USER = [{"role": "user", "content": "hello"}]


class CountingServer:
    """Answers every request with REPLY on a kept-alive connection; counts the connections."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                while len(buf) < length:
                    buf += conn.recv(65536)
                buf = buf[length:]
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(REPLY), REPLY))

    def close(self):
        self.sock.close()


def test_each_thread_reuses_its_connection():
    server = CountingServer()
    try:
        chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=f"http://127.0.0.1:{server.port}/v1")
        for _ in range(20):
            assert chat.invoke(USER)["text"] == "hi"
        assert server.connections == 1

        def calls():
            for _ in range(20):
                chat.invoke(USER)

        threads = [threading.Thread(target=calls) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # One thread at a time per connection at most: never more connections than threads.
        assert server.connections <= 7
    finally:
        server.close()
