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
import threading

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
# Makers left out: `connect*` connect before there is an object (their errors are the connection
# errors' tables, the objects' reprs are below), and `tracing` sets up the process's one exporter.
LEFT_OUT = {"connect", "connect_http", "connect_stdio"}
URL_SHAPES = {"https://bot:{}@jira.example": "jira.example", "http://bot:{}@127.0.0.1:8080/api/v1": "127.0.0.1:8080"}


def submodules():
    import corvane

    return [m for m in (getattr(corvane, n) for n in dir(corvane)) if inspect.ismodule(m) and m.__name__ != "corvane.tracing"]


def signature_of(fn):
    try:
        return inspect.signature(fn)
    except (TypeError, ValueError):
        return None


def makers():
    """(name with the keys it is given) -> (callable, signature, keys) for each maker that takes a URL or
    a key: given every required key, and then each optional key alone beside them (a loader that takes
    either of two logins refuses both at once)."""
    found = {}
    for module in submodules():
        for name, value in vars(module).items():
            if name.startswith("_"):
                continue
            candidates = [(f"{module.__name__}.{name}", value)]
            if isinstance(value, type):
                candidates += [(f"{module.__name__}.{name}.{attr}", getattr(value, attr)) for attr, raw in vars(value).items()
                               if isinstance(raw, staticmethod) or type(raw).__name__ == "builtin_function_or_method"]
            for full, fn in candidates:
                sig = signature_of(fn) if callable(fn) else None
                if full.rsplit(".", 1)[1] in LEFT_OUT or sig is None or "self" in sig.parameters:
                    continue
                keys = [k for k in sig.parameters if k in KEY_PARAMS]
                if not keys and not set(sig.parameters) & URL_PARAMS:
                    continue
                required = {k for k in keys if sig.parameters[k].default is inspect.Parameter.empty}
                found[full] = (fn, sig, required)
                for k in keys:
                    if k not in required:
                        found[f"{full}+{k}"] = (fn, sig, required | {k})
    return found


def arguments(sig, keys, url, password):
    args = {}
    for name, p in sig.parameters.items():
        if name in URL_PARAMS:
            args[name] = url
        elif name in KEY_PARAMS:
            if name in keys:
                args[name] = password
        elif p.default is inspect.Parameter.empty:
            assert name in FILL, f"no value to pass for the parameter {name!r}: add it to FILL"
            args[name] = FILL[name]
    return args


def made(maker, url, password):
    """The texts a person sees of what a maker makes: repr, str, repr of a list; or the error."""
    fn, sig, keys = maker
    try:
        obj = fn(**arguments(sig, keys, url, password))
    except (RuntimeError, ValueError, TypeError) as e:
        return f"{type(e).__name__}: {e}"
    return " | ".join([repr(obj), str(obj), repr([obj])])


def test_every_maker_that_takes_a_url_or_a_key_is_covered():
    found = makers()
    for name in ["corvane.loaders.JiraIssuesLoader", "corvane.loaders.ConfluenceLoader.from_space_cloud",
                 "corvane.loaders.NotionLoader.from_pages", "corvane.providers.OpenAIChat", "corvane.providers.ollama_chat",
                 "corvane.retrieval.QdrantVectorStore", "corvane.tools.WebhookTool", "corvane.embeddings.tei_embeddings"]:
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


def load_outcomes(urls_and_passwords, workers=32):
    """Each loader's load() from each URL with each password: its error, or how many documents."""
    from concurrent.futures import ThreadPoolExecutor

    found = makers()

    def one(item):
        name, url, password = item
        fn, sig, keys = found[name]
        try:
            loader = fn(**arguments(sig, keys, url, password))
            return f"{len(loader.load())} documents"
        except RuntimeError as e:
            return str(e)

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, urls_and_passwords))


def test_no_loader_error_shows_a_password():
    loaders = sorted(n for n, (fn, sig, _) in makers().items() if n.startswith("corvane.loaders.") and set(sig.parameters) & URL_PARAMS)
    assert len(loaders) >= 15, loaders
    # Each of @ : / ? # % alone, and one password of each other kind.
    chosen = {pw for i, pw in enumerate(generated(54, SEED)) if i % 9 == 0 or i < 9}
    picked = [c for c in cases(54) if c[0] in chosen]
    with Replying(500, b'{"error": "internal"}') as failing, Replying(200, b"<html>not json</html>") as garbled:
        shapes = {"refused": f"http://bot:{{}}@127.0.0.1:{free_port()}/base",
                  "status-500": f"http://bot:{{}}@127.0.0.1:{failing.port}/base",
                  "not-json": f"http://bot:{{}}@127.0.0.1:{garbled.port}/base"}
        items, keys = [], []
        for how, shape in shapes.items():
            for name in loaders:
                for case in picked:
                    pw, twin, raw = case
                    keys.append((case, f"{name}/{how}"))
                    items += [(name, shape.format(pasted(pw, raw)), pw), (name, shape.format(pasted(twin, raw)), twin)]
        out = in_child(load_outcomes, items, timeout=240)
    texts = {k: (out[2 * i], out[2 * i + 1]) for i, k in enumerate(keys)}
    check("load", texts)
    assert any("500" in t for t, _ in texts.values()) and any("Couldn't connect" in t for t, _ in texts.values())
