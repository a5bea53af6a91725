"""BedrockEmbeddings against the Bedrock fake (which checks every signature): the Titan fan-out
(bounded, in input order, every request carried through, the first failing text's error), the
Cohere format, format detection, and the constructor."""

import pytest

from corvane import embeddings
from inflight_support import InFlight
from tests.fakes import bedrock as B
from tests.fakes.base import Reply
from tests.fakes.openai import vector_for

TITAN = "amazon.titan-embed-text-v2:0"
TITAN_ROUTE = "/model/amazon.titan-embed-text-v2%3A0/invoke"


@pytest.fixture()
def fake(fake_service):
    return fake_service(B.BedrockService)


def emb(fake, model_id=TITAN, dimensions=4, **kw):
    kw.setdefault("endpoint_override", fake.url)
    return embeddings.BedrockEmbeddings(kw.pop("key", B.ACCESS_KEY), kw.pop("secret", B.SECRET_KEY), "us-east-1",
                                        model_id, dimensions, **kw)


class Titan:
    """A route handler for Titan requests: fails those of the texts in `fail`; with `gather` = (n,
    total), requests in flight are gathered as for a check of a bound (InFlight), so that a client
    that runs requests side by side shows it without depending on timing; the text `last` is then
    answered once all others have been."""

    def __init__(self, gather, fail=(), last=None):
        self.flight = InFlight(gather)
        self.fail, self.last = fail, last

    def __call__(self, request):
        text = request.json()["inputText"]
        with self.flight:
            if text == self.last:
                self.flight.wait_for(lambda: self.flight.done == self.flight.gather[1] - 1)
            if text in self.fail:
                return Reply.text(f"failed {text}", 500)
            return Reply.json(B.titan_reply(vector_for(text, 4)))


@pytest.mark.parametrize("max_concurrency, bound", [(2, 2), (0, 1), (1, 1), (8, 5)])
def test_titan_fan_out_is_bounded_and_ordered(fake, max_concurrency, bound):
    texts = ["a", "b", "c", "d", "e"]
    # Under a bound past the texts all are in flight at once, and the first is answered last.
    handler = Titan(gather=(bound, len(texts)), last="a" if bound == len(texts) else None)
    fake.route("POST", TITAN_ROUTE, handler)
    assert emb(fake, max_concurrency=max_concurrency).embed_documents(texts) == [vector_for(t, 4) for t in texts]
    assert handler.flight.peak == bound
    assert sorted(r.json()["inputText"] for r in fake.requests) == texts
    assert {"dimensions": 4, "inputText": "a", "normalize": True} in [r.json() for r in fake.requests]


def test_titan_failures_all_requests_finish_first_error_wins(fake):
    fake.route("POST", TITAN_ROUTE, Titan(gather=(2, 5), fail=("b", "d")))
    with pytest.raises(RuntimeError) as info:
        emb(fake, max_concurrency=2).embed_documents(["a", "b", "c", "d", "e"])
    assert str(info.value) == "provider error: bedrock embed 500 Internal Server Error: failed b"
    assert sorted(r.json()["inputText"] for r in fake.requests) == ["a", "b", "c", "d", "e"]


def test_titan_query_and_body(fake):
    model = emb(fake, dimensions=3, normalize=False, session_token=B.SESSION_TOKEN, key=B.TEMP_ACCESS_KEY,
                secret=B.TEMP_SECRET_KEY)
    assert model.embed_query("hi") == vector_for("hi", 3)
    req = fake.last_request()
    assert req.body == b'{"dimensions":3,"inputText":"hi","normalize":false}'
    ours = [k.lower() for k, _ in req.headers if k.lower() in
            ("content-type", "authorization", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token")]
    assert ours == ["content-type", "authorization", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token"]
    assert req.header("x-amz-security-token") == B.SESSION_TOKEN
    assert fake.accepted == [(TITAN_ROUTE, TITAN)]
    emb(fake).embed_query("x")
    assert fake.last_request().header("x-amz-security-token") is None


@pytest.mark.parametrize("reply, error", [
    (Reply.json({"embedding": [1, "x", 2.5]}), [1.0, 2.5]),
    (Reply.json({"embedding": "x"}), "provider error: titan embed: missing `embedding`"),
    (Reply.json({}), "provider error: titan embed: missing `embedding`"),
    (Reply.text("busy", 503), "provider error: bedrock embed 503 Service Unavailable: busy"),
    (Reply.rate_limited(), "rate limited"),
    (Reply.text("{", 200), "provider error: decode: "),
])
def test_titan_replies(fake, reply, error):
    fake.script(reply)
    if isinstance(error, list):
        assert emb(fake).embed_query("t") == error
        return
    with pytest.raises(RuntimeError) as info:
        emb(fake).embed_query("t")
    assert str(info.value).startswith(error)


def test_cohere_format(fake):
    model = emb(fake, model_id="cohere.embed-english-v3", dimensions=8)
    assert model.embed_documents(["a", "b"]) == [vector_for("a", 8), vector_for("b", 8)]
    assert fake.last_request().body == b'{"embedding_types":["float"],"input_type":"search_document","texts":["a","b"]}'
    assert fake.accepted[-1][0] == "/model/cohere.embed-english-v3/invoke"
    fake.script(Reply.json({"embeddings": [[2, 3]]}))
    assert model.embed_query("q") == [2.0, 3.0]
    assert fake.last_request().json() == {"embedding_types": ["float"], "input_type": "search_query", "texts": ["q"]}
    custom = emb(fake, model_id="cohere.embed-english-v3", cohere_input_type_document="classification",
                 cohere_input_type_query="clustering")
    custom.embed_documents(["x"])
    custom.embed_query("y")
    assert [r.json()["input_type"] for r in fake.requests[-2:]] == ["classification", "clustering"]


@pytest.mark.parametrize("reply, error", [
    (Reply.json({"embeddings": {"float": []}}), "provider error: embed_query: empty result"),
    (Reply.json({"embeddings": [[0.5, 1], [2, 3]]}), "provider error: embeddings: expected 1 vectors, got 2"),
    (Reply.json({"embeddings": {"int8": [[1]]}}), "provider error: cohere bedrock embed: missing `embeddings`"),
    (Reply.json({"embeddings": [1]}), "provider error: cohere bedrock embed: row not array"),
])
def test_cohere_format_errors(fake, reply, error):
    fake.script(reply)
    with pytest.raises(RuntimeError, match="^" + error.replace("`", ".") + "$"):
        emb(fake, model_id="cohere.embed-multilingual-v3").embed_query("q")


@pytest.mark.parametrize("model_id", [TITAN, "cohere.embed-english-v3"])
def test_empty_list_sends_nothing(fake, model_id):
    assert emb(fake, model_id=model_id).embed_documents([]) == []
    assert fake.requests == []


@pytest.mark.parametrize("model_id, fmt, sends", [
    ("COHERE.Embed-English-v3", None, "texts"),
    ("us.cohere.embed-english-v3", None, "inputText"),
    ("", None, "inputText"),
    ("cohere.embed-english-v3", "titan", "inputText"),
    ("amazon.titan-embed-text-v1", "COHERE", "texts"),
    ("cohere.x", "Titan", "inputText"),
])
def test_format_detection(fake, model_id, fmt, sends):
    fake.script(Reply.json({"embedding": [1], "embeddings": [[1]]}))
    model = emb(fake, model_id=model_id, format=fmt)
    assert model.name == model_id
    model.embed_query("q")
    assert sends in fake.last_request().json()


@pytest.mark.parametrize("fmt", ["titan ", "", "bert"])
def test_bad_format(fmt):
    with pytest.raises(ValueError) as info:
        embeddings.BedrockEmbeddings("k", "s", "r", "m", 4, format=fmt.upper())
    assert str(info.value) == f"format must be 'titan' or 'cohere', got '{fmt}'"


@pytest.mark.parametrize("kw, exc, text", [
    ({"timeout_s": None}, TypeError, "argument 'timeout_s'"),
    ({"max_concurrency": None}, TypeError, "argument 'max_concurrency'"),
    ({"normalize": None}, TypeError, "argument 'normalize'"),
    ({"normalize": 1}, TypeError, "argument 'normalize'"),
    ({"format": 3}, TypeError, "argument 'format'"),
])
def test_constructor_errors(kw, exc, text):
    with pytest.raises(exc, match="^" + text):
        embeddings.BedrockEmbeddings("k", "s", "r", "m", 4, **kw)
    with pytest.raises(OverflowError):
        embeddings.BedrockEmbeddings("k", "s", "r", "m", -1)


def test_surface():
    e = embeddings.BedrockEmbeddings("k", "s", "us-east-1", "Amazon.Titan", 1024)
    assert (e.name, e.dimensions, repr(e)) == ("Amazon.Titan", 1024, "BedrockEmbeddings(model='Amazon.Titan', dimensions=1024)")
