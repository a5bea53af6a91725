"""The wrapper embedding classes over OpenAIEmbeddings and the OpenAI fake: race, fallback,
timeout, retrying and rate-limited embeddings, their checks, reprs and nesting."""

import time

import pytest

from corvane import embeddings as E
from openai_support import Reply, fake_mod as F, late_and_early_errors, openai_fake, stalled_and_fast  # noqa: F401
from tests.fakes.base import STALL_LIMIT_S

STALL = Reply(fault="stall", before_head=True)
# A time-out's error comes within this of the call (its deadline 0.25 s): a little after the deadline
# on a busy machine; a deadline a few times late fails.
DEADLINE_KEPT_S = 1.0
# Twenty calls under no rate limit take this at most: a tenth of a second on a busy machine.
UNLIMITED_CALLS_S = 0.5


def emb(fake, prefix="", dims=8, model="text-embedding-3-small"):
    return E.OpenAIEmbeddings("sk-test", model, dims, base_url=fake.url + prefix + "/v1")


def path(prefix=""):
    return prefix + "/v1/embeddings"


def count(fake, prefix=""):
    return sum(1 for r in fake.requests if r.route == path(prefix))


def vectors(texts, dims=8):
    return [F.vector_for(t, dims) for t in texts]


# ---------------------------------------------------------------------------- race and fallback


def test_race_takes_the_first_success_and_drops_the_stalled_request(openai_fake):
    def embedded(request):
        texts = request.json()["input"]
        return Reply.json(F.embeddings_reply(vectors([texts] if isinstance(texts, str) else texts)))

    stall, fast = stalled_and_fast(embedded)
    openai_fake.route("POST", path("/slow"), stall)
    openai_fake.route("POST", path(), fast)
    race = E.RaceEmbeddings([emb(openai_fake, "/slow"), emb(openai_fake)])
    start = time.monotonic()
    assert race.embed_documents(["a", "b"]) == vectors(["a", "b"])
    assert time.monotonic() - start < STALL_LIMIT_S / 2  # not held until the stalled reply gives up
    assert openai_fake.wait_for("closed")
    assert race.embed_query("q") == F.vector_for("q", 8)


def test_race_all_failing_and_one_member(openai_fake):
    late_error, early_error = late_and_early_errors(F.error(503, "late", "server_error"))
    openai_fake.route("POST", path("/a"), late_error)
    openai_fake.route("POST", path("/b"), early_error)
    race = E.RaceEmbeddings([emb(openai_fake, "/a"), emb(openai_fake, "/b")])
    with pytest.raises(RuntimeError) as info:
        race.embed_query("q")
    lines = str(info.value).split("\n")
    assert lines[0] == "other: RaceEmbeddings.embed_query: all 2 inners failed:"
    assert lines[1].startswith("  - provider error: ") and "early" in lines[1]
    assert lines[2].startswith("  - provider error: ") and "late" in lines[2]
    with pytest.raises(RuntimeError, match="^other: RaceEmbeddings.embed_documents: all 2 inners failed:\n"):
        race.embed_documents(["x"])
    with pytest.raises(RuntimeError, match="^provider error: embeddings 400 "):
        E.RaceEmbeddings([emb(openai_fake, "/b")]).embed_query("q")


@pytest.mark.parametrize("first, all_errors, ok", [
    (F.error(503, "busy", "server_error"), False, True),
    (Reply.rate_limited("60"), False, True),
    (Reply(fault="reset", before_head=True), False, True),
    (F.error(400, "bad"), False, False),
    (F.error(400, "bad"), True, True),
])
def test_fallback_walk(openai_fake, first, all_errors, ok):
    openai_fake.route("POST", path("/a"), first)
    fb = E.FallbackEmbeddings([emb(openai_fake, "/a"), emb(openai_fake)], fall_through_on_all=all_errors)
    if ok:
        assert fb.embed_documents(["x", "y"]) == vectors(["x", "y"])
    else:
        with pytest.raises(RuntimeError, match="^provider error: embeddings 400 "):
            fb.embed_documents(["x", "y"])
    assert count(openai_fake) == (1 if ok else 0)  # the backup is asked only when the walk moves on
    assert all(r.json()["input"] == ["x", "y"] for r in openai_fake.requests)  # never split


class L(list):
    pass


@pytest.mark.parametrize("build, exc, text", [
    (lambda e, f: E.RaceEmbeddings([]), ValueError, "RaceEmbeddings: providers list must be non-empty"),
    (lambda e, f: E.FallbackEmbeddings(L()), ValueError, "FallbackEmbeddings: providers list must be non-empty"),
    (lambda e, f: E.RaceEmbeddings((e,)), TypeError, "argument 'providers': "),
    (lambda e, f: E.RaceEmbeddings([e, None]), TypeError, "expected a corvane embeddings class"),
    (lambda e, f: E.FallbackEmbeddings([e], None), TypeError, "argument 'fall_through_on_all': "),
    (lambda e, f: E.FallbackEmbeddings([], 1), TypeError, "argument 'fall_through_on_all': "),
    # every element is taken before widths are compared
    (lambda e, f: E.RaceEmbeddings([e, "x", emb(f, dims=4)]), TypeError, "expected a corvane embeddings class"),
    (lambda e, f: E.FallbackEmbeddings([e, e, emb(f, dims=768)]), ValueError,
     "FallbackEmbeddings: provider #2 has dim 768 but #0 has dim 8. Mixed dimensions would corrupt your vector "
     "index \u2014 use same-family models."),
    (lambda e, f: E.RaceEmbeddings([e, emb(f, dims=16)]), ValueError,
     "RaceEmbeddings: provider #1 has dim 16 but #0 has dim 8. Mixed dimensions + race semantics would silently "
     "corrupt your vector index."),
    (lambda e, f: E.TimeoutEmbeddings("x", "y"), TypeError, "argument 'timeout_ms': "),
    (lambda e, f: E.TimeoutEmbeddings(e, -1), OverflowError, None),
    (lambda e, f: E.TimeoutEmbeddings("x", 5), TypeError, "expected a corvane embeddings class"),
    (lambda e, f: E.RetryingEmbeddings(e, jitter=1), TypeError, "argument 'jitter': "),
    (lambda e, f: E.RetryingEmbeddings(e, max_retries=None), TypeError, "argument 'max_retries': "),
    (lambda e, f: E.RetryingEmbeddings(e, min_delay_ms=-1), OverflowError, None),
    (lambda e, f: E.RetryingEmbeddings("x", factor="2"), TypeError, "argument 'factor': "),
    (lambda e, f: E.RateLimitedEmbeddings(e, 2**32), OverflowError, "out of range integral type conversion"),
    (lambda e, f: E.RateLimitedEmbeddings(e, 60, -1), OverflowError, None),
    (lambda e, f: E.RateLimitedEmbeddings(e, None), TypeError, "argument 'requests_per_minute': "),
])
def test_constructor_errors(openai_fake, build, exc, text):
    with pytest.raises(exc) as info:
        build(emb(openai_fake), openai_fake)
    if text:
        assert str(info.value).startswith(text)


def test_reprs_dimensions_and_nesting(openai_fake):
    e = emb(openai_fake, dims=1024)
    race = E.RaceEmbeddings([e, e])
    assert (repr(race), race.dimensions) == ("RaceEmbeddings(dim=1024)", 1024)
    nested = E.FallbackEmbeddings([race, E.TimeoutEmbeddings(E.RetryingEmbeddings(e), 5000)])
    assert repr(nested) == "FallbackEmbeddings(dim=1024)"
    assert repr(E.TimeoutEmbeddings(nested, 0)) == "TimeoutEmbeddings()"
    assert repr(E.RetryingEmbeddings(nested)) == "RetryingEmbeddings(dim=1024)"
    assert repr(E.RateLimitedEmbeddings(E.RaceEmbeddings([nested]), 60, None)) == "RateLimitedEmbeddings(dim=1024)"
    assert E.RetryingEmbeddings(e, factor=3).dimensions == 1024
    assert E.RetryingEmbeddings.__text_signature__ == (
        "(inner, max_retries=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)")
    assert not hasattr(race, "name")


# ------------------------------------------------------------------------- timeout and retrying


def test_timeout_embeddings(openai_fake):
    t = E.TimeoutEmbeddings(emb(openai_fake), 250)
    openai_fake.script(STALL)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        t.embed_documents(["a", "b"])
    took = time.monotonic() - start
    assert str(info.value) == "request timed out"
    assert 0.24 <= took < DEADLINE_KEPT_S, took
    assert openai_fake.wait_for("closed")
    assert t.embed_query("q") == F.vector_for("q", 8)
    openai_fake.script(F.error(400, "bad"))
    with pytest.raises(RuntimeError, match="^provider error: embeddings 400 "):
        t.embed_query("q")


@pytest.mark.parametrize("fault, requests, ok", [
    (F.error(503, "busy", "server_error"), 3, False),
    (Reply.rate_limited("60"), 3, False),
    (F.error(400, "bad"), 1, False),
])
def test_retrying_embeddings(openai_fake, fault, requests, ok):
    openai_fake.route("POST", path(), fault)
    r = E.RetryingEmbeddings(emb(openai_fake), max_retries=2, min_delay_ms=1, max_delay_ms=2, jitter=False)
    with pytest.raises(RuntimeError):
        r.embed_documents(["a", "b"])
    assert count(openai_fake) == requests
    assert all(x.json()["input"] == ["a", "b"] for x in openai_fake.requests)


def test_retrying_embeddings_recovers_and_zero_retries_call_once(openai_fake):
    openai_fake.script(F.error(502, "x", "server_error"))
    assert E.RetryingEmbeddings(emb(openai_fake), min_delay_ms=1).embed_query("q") == F.vector_for("q", 8)
    assert count(openai_fake) == 2
    openai_fake.reset()
    openai_fake.script(F.error(502, "x", "server_error"))
    with pytest.raises(RuntimeError, match="^provider error: embeddings 502 "):
        E.RetryingEmbeddings(emb(openai_fake), max_retries=0).embed_query("q")
    assert count(openai_fake) == 1


def test_timeout_inside_retry_gives_each_attempt_its_deadline(openai_fake):
    openai_fake.script(STALL)
    layered = E.RetryingEmbeddings(E.TimeoutEmbeddings(emb(openai_fake), 100), max_retries=1, min_delay_ms=1)
    assert layered.embed_query("q") == F.vector_for("q", 8)
    assert count(openai_fake) == 2


# -------------------------------------------------------------------------------- rate limited


def test_rate_limited_embeddings_take_one_token_per_call_whatever_the_batch(openai_fake):
    r = E.RateLimitedEmbeddings(emb(openai_fake), 1200, burst=1)  # 50 ms per call
    start = time.monotonic()
    assert r.embed_documents([]) == []
    assert r.embed_documents([str(i) for i in range(100)]) == vectors([str(i) for i in range(100)])
    assert time.monotonic() - start >= 0.045
    r.embed_query("q")
    assert time.monotonic() - start >= 0.095


@pytest.mark.parametrize("rpm, burst", [(2, 0), (2, None)])
def test_rate_limited_embeddings_capacity(openai_fake, rpm, burst):
    r = E.RateLimitedEmbeddings(emb(openai_fake), rpm, burst)
    start = time.monotonic()
    r.embed_query("a")  # a full bucket: the first call goes at once, even with burst 0
    assert time.monotonic() - start < 15  # a wait for its token would take 30 s


def test_rate_limited_embeddings_rpm_zero_never_waits(openai_fake):
    # A zero read as one call a second would take 19 s.
    r = E.RateLimitedEmbeddings(emb(openai_fake), 0, 0)
    start = time.monotonic()
    for _ in range(20):
        r.embed_query("a")
    took = time.monotonic() - start
    assert took < UNLIMITED_CALLS_S, took


def test_wrappers_over_a_python_callable_offer_embed_documents():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        if len(calls) == 1:
            raise RuntimeError("503 Service Unavailable: try later")  # not a provider error: not retried
        return [[float(len(t)), 1.0] for t in texts]

    f = E.FunctionEmbeddings(embed, 2, name="fn")
    retrying = E.RetryingEmbeddings(f, max_retries=3, min_delay_ms=1)
    with pytest.raises(RuntimeError):
        retrying.embed_documents(["a"])
    assert len(calls) == 1
    layered = E.RateLimitedEmbeddings(E.TimeoutEmbeddings(retrying, 5000), 0)
    assert layered.embed_documents(["ab", "c"]) == [[2.0, 1.0], [1.0, 1.0]]
    assert repr(E.FallbackEmbeddings([layered, f])) == "FallbackEmbeddings(dim=2)"
