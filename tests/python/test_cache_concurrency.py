"""Four processes of four threads each on one SQLite cache file of each kind: no error, every read
decodes to what was stored, one row per distinct key."""

import sqlite3
import subprocess
import sys
import textwrap

from openai_support import openai_fake  # noqa: F401

WORKER = textwrap.dedent("""
    import sys, threading
    from corvane import cache, embeddings, providers

    kind, path, base_url, proc = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    errors = []

    if kind == "llm":
        model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=base_url)
        model.with_cache(cache.SqliteCache(path))

        def work(t):
            for i in range(150):
                k = (proc * 13 + t * 7 + i) % 40
                reply = model.invoke([{"role": "user", "content": f"p{k}"}])
                if reply["text"] != f"echo: p{k}":
                    raise AssertionError(reply)
    else:
        emb = embeddings.FunctionEmbeddings(lambda ts: [[float(len(t)), float(t[1:])] for t in ts], 2, name="n")
        wrapped = cache.CachedEmbeddings(emb, cache.SqliteEmbeddingCache(path))

        def work(t):
            for i in range(300):
                k = (proc * 13 + t * 7 + i) % 100
                if i % 3:
                    v = wrapped.embed_query(f"t{k}")
                    if v != [float(len(f"t{k}")), float(k)]:
                        raise AssertionError(v)
                else:
                    vs = wrapped.embed_documents([f"t{k}", f"t{(k + 1) % 100}"])
                    if vs[0][1] != float(k) or vs[1][1] != float((k + 1) % 100):
                        raise AssertionError(vs)

    def run(t):
        try:
            work(t)
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    print("\\n".join(errors))
    sys.exit(1 if errors else 0)
""")


def run_processes(kind, path, base_url):
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, kind, path, base_url, str(p)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for p in range(4)]
    outputs = [(p.communicate(timeout=120)[0], p.returncode) for p in procs]
    assert [rc for _, rc in outputs] == [0, 0, 0, 0], outputs


def test_response_cache_file(openai_fake, tmp_path):
    path = str(tmp_path / "llm.db")
    run_processes("llm", path, openai_fake.base_url)
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*), count(DISTINCT key) FROM llm_cache").fetchone() == (40, 40)
    assert 40 <= len(openai_fake.requests) < 16 * 150


def test_embedding_cache_file(tmp_path):
    path = str(tmp_path / "emb.db")
    run_processes("emb", path, "")
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*), count(DISTINCT key) FROM embedding_cache").fetchone() == (100, 100)
