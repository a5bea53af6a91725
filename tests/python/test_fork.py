"""A child made by fork() (multiprocessing's "fork" start method) after the parent used the runtime,
the HTTP engine and the shared pool: the child builds its own on first use and never hangs; the
parent goes on as before. Each child runs with a bounded wait and is killed if it hangs."""

import gc
import multiprocessing
import os
import queue
import subprocess
import sys
import threading
import time

import pytest

from cache_support import stored_response
from collision_support import cache_texts, random_texts
from corvane import cache, embeddings, providers
from corvane.mcp import McpClient
from corvane.memory import PostgresChatHistory, SqliteChatHistory
from mcp_support import gone, script_args
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401
from pg_support import pg_server_url, pg_url  # noqa: F401
from redis_support import _session_redis_url, redis_client, redis_url  # noqa: F401

USER = [{"role": "user", "content": "hi"}]
TEXTS = [f"text {i}" for i in range(12)]
CHILD_WAIT_S = 30
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = b"corvane:cache:"


def chat(fake, **kw):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url, **kw)


def embedder(fake):
    return embeddings.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 8, base_url=fake.base_url)


def use_both(model, emb, out):
    """What the child (and the parent after it) does: one chat call, one concurrent embedding run."""
    try:
        text = model.invoke(USER)["text"]
        vectors = embeddings.embed_documents_concurrent(emb, TEXTS, 2, 4)
        out.put(("ok", text, vectors == [F.vector_for(t, 8) for t in TEXTS]))
    except BaseException as e:  # reported to the parent, which fails the test with it
        out.put(("error", f"{type(e).__name__}: {e}", False))


def child_env():
    """The environment for a script run with the module of this checkout."""
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_LOG"}
    env["PYTHONPATH"] = ROOT
    return env


def run_child(target, *args):
    """Runs `target(*args, queue)` in a forked child; returns what it put, failing on a hang."""
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    child = ctx.Process(target=target, args=(*args, out))
    child.start()
    try:
        child.join(CHILD_WAIT_S)
        if child.is_alive():
            pytest.fail(f"the forked child hung (no answer within {CHILD_WAIT_S} s)")
        assert child.exitcode == 0
        return out.get(timeout=5)
    finally:
        if child.is_alive():
            child.kill()
            child.join(5)


@pytest.mark.parametrize("parent_used", ["created", "called"])
def test_child_calls_after_parent(openai_fake, parent_used):
    model, emb = chat(openai_fake), embedder(openai_fake)
    if parent_used == "called":
        assert model.invoke(USER)["text"] == "echo: hi"
        embeddings.embed_documents_concurrent(emb, TEXTS, 2, 4)
    assert run_child(use_both, model, emb) == ("ok", "echo: hi", True)
    # The parent's runtime, engine and connections are untouched by the child.
    assert model.invoke(USER)["text"] == "echo: hi"
    assert embeddings.embed_documents_concurrent(emb, TEXTS, 3, 4) == [F.vector_for(t, 8) for t in TEXTS]


def test_child_forked_while_a_call_is_in_flight(openai_fake):
    """Another parent thread is inside an HTTP call (a stalled reply) when the child is made."""
    model, emb = chat(openai_fake), embedder(openai_fake)
    model.invoke(USER)
    openai_fake.script(Reply(fault="stall", before_head=True), Reply.json(F.chat_completion("late")))
    slow = chat(openai_fake, timeout_s=5)
    stalled = len(openai_fake.requests)
    failure = []
    worker = threading.Thread(target=lambda: failure.append(pytest.raises(Exception, slow.invoke, USER)))
    worker.start()
    deadline = time.monotonic() + 10
    while len(openai_fake.requests) == stalled and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(openai_fake.requests) > stalled, "the stalled call never reached the fake"
    # The child's own calls never see the parent's connection: its first call gets the scripted
    # "late" reply, over a connection of its own.
    result = run_child(use_both, model, emb)
    assert result == ("ok", "late", True)
    worker.join(15)
    assert not worker.is_alive() and failure  # the parent's call ended by its own time-out
    assert model.invoke(USER)["text"] == "echo: hi"


def read_stream(stream, out):
    try:
        out.put(("read", next(stream)))
    except RuntimeError as e:
        out.put(("error", str(e)))


def test_stream_started_in_the_parent(openai_fake):
    """Its feed stayed with the parent: the child is told so at once; the parent reads on."""
    openai_fake.script(F.sse(F.chat_chunks(["a", "b", "c"]), split=40))
    stream = chat(openai_fake).stream(USER)
    assert next(stream) == {"type": "delta", "text": "a"}
    assert run_child(read_stream, stream) == (
        "error", "the stream was started before fork() and cannot be read in this process")
    assert [e["text"] for e in stream] == ["b", "c", "abc"]


def grandchild(model, emb, out):
    """A child that itself forks after using everything: generations after the first work too."""
    inner = queue.SimpleQueue()
    use_both(model, emb, inner)
    first = inner.get(timeout=5)
    try:
        second = run_child(use_both, model, emb)
    except BaseException as e:
        second = ("error", f"{type(e).__name__}: {e}", False)
    out.put((first, second))


def test_child_of_a_child(openai_fake):
    model, emb = chat(openai_fake), embedder(openai_fake)
    model.invoke(USER)
    assert run_child(grandchild, model, emb) == (("ok", "echo: hi", True), ("ok", "echo: hi", True))


def hammer_cache(rc, rounds, out):
    """Reads every key many times; a reply meant for another process shows as a wrong value."""
    try:
        for r in range(rounds):
            i = r % 20
            got = rc.get(f"k{i}")
            if got != {"text": f"t{i}", "model": "m"}:
                out.put(("wrong", i, got))
                return
        out.put(("ok",))
    except BaseException as e:
        out.put(("error", f"{type(e).__name__}: {e}"))


def test_redis_connection_is_not_shared(redis_url, redis_client):
    """Parent and child read through one RedisCache at the same time: each over its own connection."""
    for i in range(20):
        redis_client.set(PREFIX + f"k{i}".encode(), stored_response(f"t{i}", "m"))
    rc = cache.RedisCache.connect(redis_url)
    assert rc.get("k0") == {"text": "t0", "model": "m"}
    parent = queue.SimpleQueue()
    reader = threading.Thread(target=hammer_cache, args=(rc, 2000, parent))
    reader.start()
    assert run_child(hammer_cache, rc, 2000) == ("ok",)
    reader.join(30)
    assert parent.get(timeout=5) == ("ok",)


WARM = 1000  # the in-memory cache's capacity, and the texts that warm it
FORKS = 120


def wait_for_child(pid):
    """The child's exit code, or None when it hung (then it is killed)."""
    deadline = time.monotonic() + CHILD_WAIT_S
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


@pytest.mark.parametrize("aim", ["random", "shard"])
def test_children_forked_beside_cache_users_go_on_with_the_cache(aim):
    """A memory cache warmed before the workers fork keeps serving them: the parent forks 120 times
    while 4 threads ask held texts and 2 store new ones (each store gives up an old entry), with
    ordinary texts and texts all of one shard. Each child finds as many texts held as the cache
    holds and asks a new one twice (sent once), in a bounded time; the parent goes on."""
    ground = cache_texts(3 * WARM, namespace="ns", aim="shard") if aim == "shard" else random_texts(3 * WARM)
    warm, new = ground[:WARM], ground[WARM:]
    sent = []
    inner = embeddings.FunctionEmbeddings(lambda ts: sent.extend(ts) or [[1.0, 0.0]] * len(ts), 2, name="ns")
    cached = cache.CachedEmbeddings(inner, cache.MemoryEmbeddingCache(max_capacity=WARM))
    cached.embed_documents(warm)
    held = warm[:16]
    stop = threading.Event()

    def read(k):
        while not stop.is_set():
            cached.embed_documents(held[k::4])

    def store(k):
        for i in range(k, 10**9, 2):
            if stop.is_set():
                return
            cached.embed_query(new[i % len(new)])

    threads = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=store, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    outcomes = []
    try:
        for _ in range(FORKS):
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    # Every look-up comes before the misses are stored: the texts not sent are the
                    # entries the parent held at the fork, as many as the cache holds.
                    before = len(sent)
                    cached.embed_documents(ground)
                    found = len(ground) - (len(sent) - before)
                    before = len(sent)
                    cached.embed_query("the child's own")
                    cached.embed_query("the child's own")
                    code = 0 if found >= WARM and sent[before:] == ["the child's own"] else 1
                finally:
                    os._exit(code)
            outcomes.append(wait_for_child(pid))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert {"hung": outcomes.count(None), "failed": FORKS - outcomes.count(0) - outcomes.count(None)} == \
        {"hung": 0, "failed": 0}
    before = len(sent)
    cached.embed_query("the parent's own")
    cached.embed_query("the parent's own")
    assert sent[before:] == ["the parent's own"]


BUSY_THEN_EXIT = """
import os, signal, sys, threading
from corvane import providers
from corvane.tokenizers import count_tokens

model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=sys.argv[1])
user = [{"role": "user", "content": "hi"}]
stop = threading.Event()

def keep_calling():
    # Short native calls: most of the time these threads wait to take the interpreter lock back.
    while not stop.is_set():
        count_tokens("gpt-4o", "hello world")

count_tokens("gpt-4o", "loads the table once")
threads = [threading.Thread(target=keep_calling, daemon=True) for _ in range(4)]
for t in threads:
    t.start()
for _ in range(5):
    model.invoke(user)
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a hang ends the child, and the test with it
    print(model.invoke(user)["text"], flush=True)
    sys.exit(0)  # an ordinary exit: the exit hooks and the interpreter's finalisation run
_, status = os.waitpid(pid, 0)
stop.set()
for t in threads:
    t.join()
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_child_exits_normally_after_a_busy_fork(openai_fake):
    """Parent threads were coming back from native calls (waiting for the interpreter lock) at the
    fork: the child still calls, and exits through the interpreter's own shutdown."""
    out = subprocess.run([sys.executable, "-c", BUSY_THEN_EXIT, openai_fake.base_url], env=child_env(),
                         capture_output=True, text=True, timeout=90)
    assert (out.returncode, out.stdout) == (0, "echo: hi\n"), out.stderr


TRACED = """
import os, sys
import corvane.tracing as tracing
from corvane.graph import StateGraph
from corvane.providers import OpenAIChat

model = OpenAIChat("sk-test", "gpt-4o-mini", base_url=sys.argv[2])
g = StateGraph()
g.add_node("call", lambda s: {"n": len(model.invoke([{"role": "user", "content": s["who"]}])["text"])})
g.set_entry("call")
g = g.compile()

tracing.init_otlp_http(sys.argv[1], "svc", {})
g.invoke({"who": "parent", "n": 0})  # its span waits in the parent's export queue
pid = os.fork()
if pid == 0:
    __import__("signal").alarm(20)  # a hang ends the child, and the test with it
    g.invoke({"who": "child", "n": 0})
    tracing.shutdown()  # exports the child's span only
    os._exit(0)
_, status = os.waitpid(pid, 0)
g.invoke({"who": "parent again", "n": 0})
tracing.shutdown()
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_span_export_in_a_child(fake_service, openai_fake):
    """Each process exports its own spans: the child's export task is its own, and the spans the
    parent had queued at the fork are exported once, by the parent."""
    from tests.fakes.otlp import OtlpHttpCollector, TRACES_PATH

    collector = fake_service(OtlpHttpCollector)
    out = subprocess.run([sys.executable, "-c", TRACED, collector.url + TRACES_PATH, openai_fake.base_url],
                         env=child_env(), capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stderr
    assert "span export failed" not in out.stderr
    spans = [s for s in collector.spans() if s["name"] == "node"]
    assert len(spans) == 3 and len({s["span_id"] for s in spans}) == 3
    asked = sorted(r.json()["messages"][0]["content"] for r in openai_fake.requests)
    assert asked == ["child", "parent", "parent again"]


def read_then_write(history, rounds, out):
    """Reads the history many times, then adds one message; a reply meant for the other process
    shows as a wrong list or an error."""
    try:
        for _ in range(rounds):
            got = history.messages()
            if [m["content"] for m in got][:1] != ["parent"]:
                out.put(("wrong", got))
                return
        history.append({"role": "user", "content": "child"})
        out.put(("ok",))
    except BaseException as e:
        out.put(("error", f"{type(e).__name__}: {e}"))


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_database_connections_in_a_child(kind, tmp_path, request):
    """A history made before the fork: the child reads and writes over a connection of its own
    while the parent keeps reading over its own."""
    if kind == "sqlite":
        history = SqliteChatHistory.open(str(tmp_path / "h.db"), "s")
    else:
        history = PostgresChatHistory.connect(request.getfixturevalue("pg_url"), "s")
    history.append({"role": "user", "content": "parent"})
    stop = threading.Event()
    errors = []

    def keep_reading():
        while not stop.is_set():
            try:
                assert history.messages()[0]["content"] == "parent"
            except BaseException as e:  # noqa: BLE001
                errors.append(e)
                return

    reader = threading.Thread(target=keep_reading)
    reader.start()
    try:
        assert run_child(read_then_write, history, 300) == ("ok",)
    finally:
        stop.set()
        reader.join(30)
    assert errors == []
    assert [m["content"] for m in history.messages()] == ["parent", "child"]


def text_of(result):
    return result["content"][0]["text"]


def use_mcp_then_drop(holder, out):
    client = holder.pop()  # the child's only reference: dropped below
    try:
        client.call_tool("echo", {"q": 1})
        answer = ("answered",)
    except Exception as e:  # noqa: BLE001
        answer = ("error", str(e))
    del client
    gc.collect()
    out.put(answer)


def test_stdio_mcp_server_stays_the_parents():
    """Its pipes and its reader are the parent's: the child is refused at once, and dropping the
    client there neither kills the server nor disturbs the parent's session."""
    holder = [McpClient.connect_stdio(sys.executable, script_args("echo"))]
    pid = int(text_of(holder[0].call_tool("pid", {})))
    kind, *text = run_child(use_mcp_then_drop, holder)
    assert kind == "error" and "the MCP server was started before fork() and cannot be used in this process" in text[0]
    assert not gone(pid, limit=0.5)
    assert int(text_of(holder[0].call_tool("pid", {}))) == pid
