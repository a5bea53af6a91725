"""No repr or str shows a secret, nor does a loader's error. Every class, static constructor and
preset of the module that takes a URL or a key is made from the class table of the module (so a new
one is covered, or fails here for want of a value to pass), with a password in each of its URLs and
as each key: a generated table of passwords (ordinary, each of @ : / ? # %, several of them, valid
and broken escapes, unicode, 1 to 3 bytes, 150 bytes and more), each pasted raw and percent-encoded.
Its repr, its str, the repr of a list holding it (or the error that made it fail) are set beside a
neutral twin's, as the connection errors are (test_connection_secret_twins): no piece of the
password, no word lost, the URL's host shown. Then every loader among them loads from a refused port
on 127.0.0.1 and from small servers of the test's own, and its error is set beside its twin's."""

import http.server
import inspect
import re
import threading
import urllib.parse

import pytest

from redis_support import free_port
from test_connection_secret_twins import SEED, cases, check, generated, pasted
from test_connection_secrets import in_child

URL_PARAMS = {"url", "base_url", "endpoint_override", "sitemap_url"}
KEY_PARAMS = {"api_key", "token", "access_token", "api_token", "bearer_token", "access_key_id", "secret_access_key",
              "session_token"}
# What the other required parameters get.
FILL = {"model": "m", "model_id": "m", "dimensions": 3, "region": "us-east-1", "jql": "project = X", "owner": "o",
        "repo": "r", "project": "p", "channel_id": "C1", "page_ids": ["p1"], "database_id": "d1", "space_key": "S",
        "email": "bot@jira.example", "collection": "c", "class": "C", "bucket": "b", "location": "us-central1"}
# What an optional key needs beside it.
COMPANIONS = {"api_token": {"email"}}
# Makers left out: `connect*` connect before there is an object (their errors are the connection
# errors' tables, the objects' reprs are below), and `tracing` sets up the process's one exporter.
LEFT_OUT = {"connect", "connect_http", "connect_stdio"}
URL_SHAPES = {"https://bot:{}@jira.example": "jira.example", "http://bot:{}@127.0.0.1:8080/api/v1": "127.0.0.1:8080"}


def submodules():
    import corvane

    return [m for m in (getattr(corvane, n) for n in dir(corvane)) if inspect.ismodule(m) and not m.__name__.endswith("tracing")]


def parameters_of(fn):
    """{name: required} from the text signature (`class` is a parameter name there), or None."""
    text = getattr(fn, "__text_signature__", None)
    if not text:
        return None
    names = [p.strip() for p in text.strip("()").split(",") if p.strip()]
    return {n.split("=")[0]: "=" not in n for n in names if n not in ("$self", "$cls", "$type", "/", "*")} | (
        {"self": True} if "$self" in names else {})


def makers():
    """(name with the keys it is given) -> (callable, signature, keys) for each maker that takes a URL or
    a key: given every required key, and then each optional key alone beside them (a loader that takes
    either of two logins refuses both at once)."""
    found = {}
    for module in submodules():
        for name, value in vars(module).items():
            if name.startswith("_"):
                continue
            prefix = module.__name__.removeprefix("corvane.")
            candidates = [(f"{prefix}.{name}", value)]
            if isinstance(value, type):
                candidates += [(f"{prefix}.{name}.{attr}", getattr(value, attr)) for attr, raw in vars(value).items()
                               if isinstance(raw, staticmethod) or type(raw).__name__ == "builtin_function_or_method"]
            for full, fn in candidates:
                params = parameters_of(fn)
                if full.rsplit(".", 1)[1] in LEFT_OUT or params is None or "self" in params:
                    continue
                keys = [k for k in params if k in KEY_PARAMS]
                if not keys and not set(params) & URL_PARAMS:
                    continue
                required = {k for k in keys if params[k]}
                found[full] = (fn, params, required)
                for k in keys:
                    if k not in required:
                        found[f"{full}+{k}"] = (fn, params, required | {k})
    return found


def arguments(params, keys, url, password):
    args = {}
    for name, required in params.items():
        if name in URL_PARAMS:
            args[name] = url
        elif name in KEY_PARAMS:
            if name in keys:
                args[name] = password
        elif required or any(name in COMPANIONS.get(k, ()) for k in keys):
            assert name in FILL, f"no value to pass for the parameter {name!r}: add it to FILL"
            args[name] = FILL[name]
    return args


def made(maker, url, password):
    """The texts a person sees of what a maker makes: repr, str, repr of a list; or the error."""
    fn, params, keys = maker
    try:
        obj = fn(**arguments(params, keys, url, password))
    except (RuntimeError, ValueError, TypeError) as e:
        return f"{type(e).__name__}: {e}"
    return re.sub(r" at 0x[0-9a-f]+", " at 0x…", " | ".join([repr(obj), str(obj), repr([obj])]))


def test_every_maker_that_takes_a_url_or_a_key_is_covered():
    found = makers()
    for name in ["loaders.JiraIssuesLoader+bearer_token", "loaders.ConfluenceLoader.from_space_cloud",
                 "loaders.NotionLoader.from_pages", "providers.OpenAIChat", "providers.ollama_chat",
                 "retrieval.QdrantVectorStore", "tools.WebhookTool", "embeddings.tei_embeddings", "loaders.S3Loader",
                 "retrieval.WeaviateVectorStore+api_key"]:
        assert name in found, sorted(found)


@pytest.mark.parametrize("shape", list(URL_SHAPES))
def test_no_repr_or_str_shows_a_password(shape):
    host = URL_SHAPES[shape]
    texts = {}
    hosts_lost = []
    for name, maker in makers().items():
        for case in cases(54):
            pw, twin, raw = case
            real = made(maker, shape.format(pasted(pw, raw)), pw)
            neutral = made(maker, shape.format(pasted(twin, raw)), twin)
            texts[(case, name)] = (real, neutral)
            if not raw and "://" in neutral and host not in real:
                hosts_lost.append(f"{name} {pw!r}: {real}")
    check("repr", texts)
    assert not hosts_lost, "\n".join(hosts_lost[:10])


def test_the_issue_example_repr_shows_the_url_as_an_error_quotes_it():
    from corvane.loaders import ConfluenceLoader, JiraIssuesLoader

    jira = JiraIssuesLoader("https://bot:S3cretPw9@jira.example", "project = X", bearer_token="tok-S3cret")
    confluence = ConfluenceLoader.from_space_bearer("https://bot:S3cretPw9@wiki.example/confluence", "tok-S3cret", "S")
    assert repr(jira) == str(jira) == 'JiraIssuesLoader(base_url="https://***@jira.example", jql="project = X")'
    assert repr([jira]) == f"[{jira!r}]"
    assert repr(confluence) == 'ConfluenceLoader(base_url="https://***@wiki.example/confluence")'


class Replying(http.server.ThreadingHTTPServer):
    """Answers every request on 127.0.0.1 with `status` and `body`."""

    daemon_threads = True

    def __init__(self, status, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                size = int(self.headers.get("Content-Length") or 0)
                if size:
                    self.rfile.read(size)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()


def load_items(shapes, loaders, picked):
    """((case, "loader/failure"), real item, twin item) for each case, loader and failure."""
    out = []
    for how, shape in shapes.items():
        for name in loaders:
            for case in picked:
                pw, twin, raw = case
                out.append(((tuple(case), f"{name}/{how}"), (name, shape.format(pasted(pw, raw)), pw),
                            (name, shape.format(pasted(twin, raw)), twin)))
    return out


def load_outcomes(shapes, loaders, picked, workers=32):
    """Each loader's load() from each URL with each password, real and twin: its error, or how many
    documents it gave."""
    from concurrent.futures import ThreadPoolExecutor

    found = makers()

    def one(item):
        name, url, password = item
        fn, params, keys = found[name]
        try:
            loader = fn(**arguments(params, keys, url, password))
            return f"{len(loader.load())} documents"
        except RuntimeError as e:
            return str(e)

    items = [item for _, real, twin in load_items(shapes, loaders, picked) for item in (real, twin)]
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, items))


def test_no_loader_error_shows_a_password():
    loaders = sorted(n for n, (_, params, _) in makers().items() if n.startswith("loaders.") and set(params) & URL_PARAMS)
    assert len(loaders) >= 15, loaders
    # Each of @ : / ? # % alone, and one password of each other kind.
    chosen = {pw for i, pw in enumerate(generated(54, SEED)) if i % 9 == 0 or i < 9}
    picked = [c for c in cases(54) if c[0] in chosen]
    with Replying(500, b'{"error": "internal"}') as failing, Replying(200, b"<html>not json</html>") as garbled:
        shapes = {"refused": f"http://bot:{{}}@127.0.0.1:{free_port()}/base",
                  "status-500": f"http://bot:{{}}@127.0.0.1:{failing.port}/base",
                  "not-json": f"http://bot:{{}}@127.0.0.1:{garbled.port}/base"}
        out = in_child(load_outcomes, shapes, loaders, picked, timeout=240)
    keys = [key for key, _, _ in load_items(shapes, loaders, picked)]
    texts = {k: (out[2 * i], out[2 * i + 1]) for i, k in enumerate(keys)}
    check("load", texts)
    assert any("500" in t for t, _ in texts.values()) and any("Couldn't connect" in t for t, _ in texts.values())


CONNECTED = ["Ordinary9Pw", "P@ss:w/rd?x#y%zz", "Pässwörd日本語9"]  # each right for its login


def connected_texts(pg_port, redis_port):
    from corvane.cache import RedisCache
    from corvane.memory import PostgresChatHistory
    from corvane.retrieval import PgVectorStore

    out = {}
    for i, pw in enumerate(CONNECTED):
        enc = urllib.parse.quote(pw, safe="")
        dsn = f"postgresql://role{i}:{enc}@127.0.0.1:{pg_port}/postgres?sslmode=disable"
        for name, obj in [("history", PostgresChatHistory.connect(dsn, "s")), ("pgvector", PgVectorStore.connect(dsn, f"t{i}", 3)),
                          ("redis", RedisCache.connect(f"redis://user{i}:{enc}@127.0.0.1:{redis_port}"))]:
            out[f"{name} {pw}"] = re.sub(r" at 0x[0-9a-f]+", "", " | ".join([repr(obj), str(obj), repr([obj])]))
    return out


def test_objects_made_by_connecting_show_no_password():
    """The makers left out above, connected with each password right for its login."""
    import psycopg
    import redis
    from psycopg import sql

    from pg_support import PgServer
    from redis_support import RedisServer

    admin = "Admin-Pw-0"
    with PgServer(password=admin) as pg, RedisServer(config=f"requirepass {admin}\n") as rs:
        with psycopg.connect(f"postgresql://postgres:{admin}@127.0.0.1:{pg.port}/postgres", autocommit=True) as c:
            c.execute("CREATE EXTENSION IF NOT EXISTS vector")
            for i, pw in enumerate(CONNECTED):
                c.execute(sql.SQL("CREATE ROLE {} LOGIN SUPERUSER PASSWORD {}").format(sql.Identifier(f"role{i}"), sql.Literal(pw)))
        r = redis.Redis(host="127.0.0.1", port=rs.port, password=admin)
        for i, pw in enumerate(CONNECTED):
            r.acl_setuser(f"user{i}", enabled=True, passwords=[f"+{pw}"], keys=["*"], commands=["+@all"])
        r.close()
        texts = in_child(connected_texts, pg.port, rs.port)
    assert len(texts) == 3 * len(CONNECTED)
    for what, text in texts.items():
        pw = what.split(" ", 1)[1]
        for form in {pw, urllib.parse.quote(pw, safe="")}:
            assert not any(form[i:i + 4] in text for i in range(len(form) - 3)), (what, text)
