"""Connection reuse through the HTTP engine, seen from a server that counts its connections: one
thread's calls share one kept-alive connection, however many engine threads there are."""
import threading

from corvane import providers
from http_support import CHAT_REPLY as REPLY, Server, reply

USER = [{"role": "user", "content": "hello"}]


def test_each_thread_reuses_its_connection():
    server = Server(lambda req: reply(REPLY))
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
