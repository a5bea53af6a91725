"""QdrantVectorStore and WeaviateVectorStore beside qdrant-client (REST) and weaviate-client 3.x,
each against nginx answering canned bytes (so the client is what is measured): an upsert of 10k x
384 in batches of 1,000 and 1,000 searches with k = 10 on 1 and 8 threads.

Figures are microseconds per call (per document for upserts; 8 threads: wall time / calls); ratio =
peer / corvane (above 1: corvane is faster).

Run: .venv/bin/python bench/remote_canned_bench.py [--quick]
"""
import contextlib
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from fixed_server import free_port, nginx_binary, skipped_without_nginx  # noqa: E402

QUICK = "--quick" in sys.argv
N_DOCS = 2_000 if QUICK else 10_000
N_QUERIES = 200 if QUICK else 1_000
DIM, K, BATCH = 384, 10, 1_000

QDRANT_SEARCH = {"result": [{"id": str(uuid.UUID(int=i)), "version": 0, "score": 0.9 - i / 100,
                             "payload": {"__content": f"doc {i}", "n": str(i)}} for i in range(K)],
                 "status": "ok", "time": 0.001}
QDRANT_UPSERT = {"result": {"operation_id": 1, "status": "completed"}, "status": "ok", "time": 0.001}
WEAVIATE_GET = {"data": {"Get": {"Article": [{"__content": f"doc {i}", "_additional": {
    "id": str(uuid.UUID(int=i)), "distance": i / 100}} for i in range(K)]}}}


@contextlib.contextmanager
def canned(routes, workers=4):
    """nginx answering each path (exact match) with its file, whatever the method."""
    nginx = nginx_binary()
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        locations = []
        for i, (path, body) in enumerate(routes.items()):
            with open(os.path.join(tmp, f"r{i}.json"), "wb") as f:
                f.write(body)
            locations.append(f"""
        location = {path} {{ error_page 405 =200 /r{i}.json; root {tmp}; types {{ }}
            default_type application/json; try_files /r{i}.json =404; }}
        location = /r{i}.json {{ root {tmp}; types {{ }} default_type application/json; }}""")
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; master_process on; worker_processes {workers}; pid {tmp}/nginx.pid;
error_log {tmp}/error.log crit; events {{ worker_connections 4096; }}
http {{ access_log off; client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi; uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
    keepalive_requests 100000000; keepalive_timeout 120s; client_body_buffer_size 4m;
    client_max_body_size 64m;
    server {{ listen 127.0.0.1:{port} reuseport backlog=4096; {''.join(locations)} }} }}
""")
        proc = subprocess.Popen([nginx, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise SystemExit(f"nginx did not start: {proc.stderr.read().decode()}")
                    time.sleep(0.02)
            yield f"http://127.0.0.1:{port}"
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def threaded(fn, items, n_threads):
    chunks = [items[i::n_threads] for i in range(n_threads)]

    def body(chunk):
        for q in chunk:
            fn(q)

    ts = [threading.Thread(target=body, args=(c,)) for c in chunks]
    t = time.perf_counter()
    for th in ts:
        th.start()
    for th in ts:
        th.join()
    return (time.perf_counter() - t) / len(items) * 1e6


def upsert_time(fn, n):
    t = time.perf_counter()
    for i in range(0, n, BATCH):
        fn(i)
    return (time.perf_counter() - t) / n * 1e6


def row(name, ours, peer):
    print(f"{name:<44} corvane {ours:10.1f} us   peer {peer:10.1f} us   ratio {peer / ours:6.2f}", flush=True)


def main():
    if skipped_without_nginx("Qdrant and Weaviate against canned replies (nginx)"):
        return
    rnd = random.Random(7)
    vecs = [[rnd.uniform(-1, 1) for _ in range(DIM)] for _ in range(N_DOCS)]
    queries = [[rnd.uniform(-1, 1) for _ in range(DIM)] for _ in range(N_QUERIES)]
    ids = [str(uuid.UUID(int=i + 1)) for i in range(N_DOCS)]
    docs = [{"content": f"doc {i}", "id": ids[i], "metadata": {"n": str(i)}} for i in range(N_DOCS)]

    from corvane.retrieval import QdrantVectorStore, WeaviateVectorStore
    from qdrant_client import QdrantClient
    from qdrant_client.models import PointStruct

    routes = {"/collections/docs/points/search": json.dumps(QDRANT_SEARCH).encode(),
              "/collections/docs/points": json.dumps(QDRANT_UPSERT).encode()}
    with canned(routes) as url:
        ours = QdrantVectorStore(url, "docs")
        peer = QdrantClient(url=url, prefer_grpc=False, check_compatibility=False)
        o = upsert_time(lambda i: ours.add(docs[i:i + BATCH], vecs[i:i + BATCH]), N_DOCS)
        p = upsert_time(lambda i: peer.upsert("docs", points=[
            PointStruct(id=ids[j], vector=vecs[j], payload={"__content": docs[j]["content"], **docs[j]["metadata"]})
            for j in range(i, min(i + BATCH, N_DOCS))]), N_DOCS)
        row(f"qdrant upsert {N_DOCS} x {DIM} (per doc)", o, p)
        for n in (1, 8):
            o = threaded(lambda q: ours.similarity_search(q, K), queries, n)
            p = threaded(lambda q: peer.search("docs", query_vector=q, limit=K, with_payload=True), queries, n)
            row(f"qdrant {N_QUERIES} searches k={K}, {n} thread(s)", o, p)

    import weaviate

    batch_reply = json.dumps([{"id": ids[j], "result": {"status": "SUCCESS"}} for j in range(BATCH)]).encode()
    routes = {"/v1/graphql": json.dumps(WEAVIATE_GET).encode(), "/v1/batch/objects": batch_reply,
              "/v1/meta": b'{"version":"1.24.0","hostname":"http://[::]:8080","modules":{}}',
              "/v1/.well-known/ready": b"{}",
              "/v1/schema": b'{"classes":[]}'}
    with canned(routes) as url:
        ours = WeaviateVectorStore(url, "Article")
        peer = weaviate.Client(url, startup_period=None)
        o = upsert_time(lambda i: ours.add(docs[i:i + BATCH], vecs[i:i + BATCH]), N_DOCS)

        peer.batch.configure(batch_size=BATCH, dynamic=False, num_workers=1)  # one request per BATCH objects

        def peer_batch(i):
            for j in range(i, min(i + BATCH, N_DOCS)):
                peer.batch.add_data_object({"__content": docs[j]["content"], **docs[j]["metadata"]}, "Article",
                                           ids[j], vecs[j])
            peer.batch.flush()

        p = upsert_time(peer_batch, N_DOCS)
        row(f"weaviate batch {N_DOCS} x {DIM} (per doc)", o, p)

        def peer_search(q):
            (peer.query.get("Article", ["__content"]).with_near_vector({"vector": q}).with_limit(K)
             .with_additional(["id", "distance"]).do())

        for n in (1, 8):
            o = threaded(lambda q: ours.similarity_search(q, K), queries, n)
            p = threaded(peer_search, queries, n)
            row(f"weaviate {N_QUERIES} searches k={K}, {n} thread(s)", o, p)


if __name__ == "__main__":
    main()
