"""The wrapper chat classes and the wrapping methods of OpenAIChat, against the OpenAI fake and its
faults: retries, races, fallbacks, deadlines, rate limits, cost and token budgets, PII scrubbing,
prompt-cache marks and self-consistency votes."""

import math
import random
import threading
import time

import pytest

from corvane import providers as P
from corvane import tokenizers
from openai_support import Reply, fake_mod as F, late_and_early_errors, openai_fake, stalled_and_fast  # noqa: F401
from tests.fakes.base import STALL_LIMIT_S

USER = [{"role": "user", "content": "hi"}]
FAST_RETRY = dict(min_delay_ms=1, max_delay_ms=1, jitter=False)


def chat(fake, prefix="", model="gpt-4o", **kw):
    """An OpenAIChat on the fake; `prefix` puts its requests under a path of their own."""
    return P.OpenAIChat("sk-test", model, base_url=fake.url + prefix + "/v1", **kw)


def path(prefix=""):
    return prefix + "/v1/chat/completions"


def answer(text, model="gpt-4o", prompt=9, completion=1, **usage):
    u = F.usage(prompt, completion)
    u.update(usage)
    return Reply.json(F.chat_completion(text, model=model, usage_=u))


STALL = Reply(fault="stall", before_head=True)
# A time-out's error comes within this of the call (its deadline 0.3 s): a little after the deadline
# on a busy machine; a deadline a few times late fails.
DEADLINE_KEPT_S = 1.0
# Twenty calls under no rate limit take this at most: a tenth of a second on a busy machine.
UNLIMITED_CALLS_S = 0.5


def count(fake, prefix=""):
    return sum(1 for r in fake.requests if r.route == path(prefix))


# ------------------------------------------------------------------------------------ with_retry


@pytest.mark.parametrize("fault, requests, ok", [
    (F.error(500, "boom", "server_error"), 2, True),
    (F.error(502, "bad gateway", "server_error"), 2, True),
    (F.error(503, "busy", "server_error"), 2, True),
    (F.error(504, "slow", "server_error"), 2, True),
    (Reply(fault="reset", before_head=True), 2, True),
    (Reply.rate_limited("60"), 2, True),  # paced by the policy, never by Retry-After
    (F.error(400, "bad request"), 1, False),
    (F.error(404, "no such model"), 1, False),
    (Reply.text("not json at all"), 1, False),
])
def test_with_retry_retries_transient_failures_only(openai_fake, fault, requests, ok):
    model = chat(openai_fake)
    model.with_retry(max_times=3, **FAST_RETRY)
    openai_fake.script(fault)
    start = time.monotonic()
    if ok:
        assert model.invoke(USER)["text"] == "echo: hi"
    else:
        with pytest.raises(RuntimeError):
            model.invoke(USER)
    assert count(openai_fake) == requests
    assert time.monotonic() - start < 5


def test_with_retry_retries_a_stall_past_the_client_timeout(openai_fake):
    model = chat(openai_fake, timeout_s=1)
    model.with_retry(max_times=1, **FAST_RETRY)
    openai_fake.script(STALL)
    assert model.invoke(USER)["text"] == "echo: hi"
    assert count(openai_fake) == 2
    assert openai_fake.wait_for("closed")


def test_with_retry_gives_up_after_max_times_with_the_last_error(openai_fake):
    model = chat(openai_fake)
    model.with_retry(max_times=2, **FAST_RETRY)
    openai_fake.route("POST", path(), F.error(503, "still busy", "server_error"))
    with pytest.raises(RuntimeError, match=r"^provider error: 503 Service Unavailable: .*still busy"):
        model.invoke(USER)
    assert count(openai_fake) == 3
    model.with_retry(max_times=0)  # a second layer: 3 inner attempts per outer attempt
    with pytest.raises(RuntimeError):
        model.invoke(USER)
    assert count(openai_fake) == 6


def test_with_retry_schedule_without_jitter(openai_fake):
    times = []

    def busy(request):
        times.append(time.monotonic())
        return F.error(503, "busy", "server_error")

    openai_fake.route("POST", path(), busy)
    model = chat(openai_fake)
    model.with_retry(max_times=4, min_delay_ms=30, max_delay_ms=70, factor=2.0, jitter=False)
    with pytest.raises(RuntimeError):
        model.invoke(USER)
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(gaps) == 4
    for gap, base in zip(gaps, [0.030, 0.060, 0.070, 0.070]):
        assert base - 0.002 <= gap < base + 0.5


def test_with_retry_never_retries_streams(openai_fake):
    model = chat(openai_fake)
    model.with_retry(**FAST_RETRY)
    openai_fake.script(F.error(503, "busy", "server_error"))
    with pytest.raises(RuntimeError, match="503"):
        list(model.stream(USER))
    assert count(openai_fake) == 1


@pytest.mark.parametrize("kwargs, exc, name", [
    (dict(jitter=1), TypeError, "jitter"),
    (dict(jitter=None), TypeError, "jitter"),
    (dict(max_times=None), TypeError, "max_times"),
    (dict(max_times=1.5), TypeError, "max_times"),
    (dict(min_delay_ms="1"), TypeError, "min_delay_ms"),
    (dict(max_delay_ms=None), TypeError, "max_delay_ms"),
    (dict(factor=None), TypeError, "factor"),
    (dict(max_times=-1), OverflowError, None),
    (dict(min_delay_ms=2**64), OverflowError, None),
])
def test_with_retry_argument_errors_leave_the_model_unchanged(openai_fake, kwargs, exc, name):
    model = chat(openai_fake)
    with pytest.raises(exc) as info:
        model.with_retry(**kwargs)
    if name:
        assert str(info.value).startswith(f"argument '{name}': ")
    openai_fake.script(F.error(503, "busy", "server_error"))
    with pytest.raises(RuntimeError):
        model.invoke(USER)
    assert count(openai_fake) == 1


def test_with_retry_accepts_int_factor_and_huge_delays(openai_fake):
    model = chat(openai_fake)
    assert model.with_retry(factor=3, min_delay_ms=2**64 - 1, max_delay_ms=2**64 - 1) is None
    assert model.invoke(USER)["text"] == "echo: hi"


# ------------------------------------------------------------------------------ with_rate_limit


def timed_calls(model, n):
    start = time.monotonic()
    marks = []
    for _ in range(n):
        model.invoke(USER)
        marks.append(time.monotonic() - start)
    return marks


def test_with_rate_limit_lets_the_burst_through_then_spaces_calls(openai_fake):
    # The burst goes at once: at 2 a minute, a wait for a fourth token would take 30 s.
    model = chat(openai_fake)
    model.with_rate_limit(2, burst=3)
    assert timed_calls(model, 3)[2] < 15
    model = chat(openai_fake)
    model.with_rate_limit(600, burst=3)  # 10 per second
    marks = timed_calls(model, 5)
    assert marks[3] >= 0.07 and marks[4] >= 0.17


@pytest.mark.parametrize("burst", [0, 1])
def test_with_rate_limit_burst_zero_is_one(openai_fake, burst):
    # The first call goes at once: at 2 a minute, a wait for its token would take 30 s.
    model = chat(openai_fake)
    model.with_rate_limit(2, burst=burst)
    assert timed_calls(model, 1)[0] < 15
    model = chat(openai_fake)
    model.with_rate_limit(1200, burst=burst)  # 50 ms per call
    assert timed_calls(model, 3)[2] >= 0.09


def test_with_rate_limit_zero_never_waits(openai_fake):
    # A zero read as one call a second would take 19 s.
    model = chat(openai_fake)
    model.with_rate_limit(0, burst=0)
    marks = timed_calls(model, 20)
    assert marks[-1] < UNLIMITED_CALLS_S, marks


def test_with_rate_limit_serves_waiting_threads_in_arrival_order(openai_fake):
    model = chat(openai_fake)
    model.with_rate_limit(1200, burst=1)  # 50 ms per call
    model.invoke(USER)  # the bucket is empty now
    threads = []
    for i in range(5):
        t = threading.Thread(target=model.invoke, args=([{"role": "user", "content": f"t{i}"}],))
        t.start()
        threads.append(t)
        time.sleep(0.01)
    for t in threads:
        t.join()
    order = [r.json()["messages"][-1]["content"] for r in openai_fake.requests[1:]]
    assert order == [f"t{i}" for i in range(5)]


def test_with_rate_limit_takes_a_token_per_stream(openai_fake):
    model = chat(openai_fake)
    model.with_rate_limit(1200, burst=1)
    start = time.monotonic()
    assert "".join(e.get("text", "") for e in model.stream(USER) if e["type"] == "delta") == "echo: hi"
    list(model.stream(USER))
    assert time.monotonic() - start >= 0.045


@pytest.mark.parametrize("args, exc", [
    ((2**32,), OverflowError),
    ((-1,), OverflowError),
    ((60, 2**32), OverflowError),
    (("60",), TypeError),
    ((), TypeError),
])
def test_with_rate_limit_argument_errors(openai_fake, args, exc):
    with pytest.raises(exc):
        chat(openai_fake).with_rate_limit(*args)


def test_wrapping_layers_stack_and_earlier_holders_keep_their_model(openai_fake):
    model = chat(openai_fake)
    race_before = P.RaceChat([model])
    model.with_rate_limit(0)
    model.with_retry(max_times=2, **FAST_RETRY)
    openai_fake.script(F.error(503, "a", "server_error"), F.error(503, "b", "server_error"))
    assert model.invoke(USER)["text"] == "echo: hi"
    assert count(openai_fake) == 3
    assert repr(race_before) == "race(gpt-4o)"
    openai_fake.script(F.error(503, "c", "server_error"))
    with pytest.raises(RuntimeError, match="503"):
        race_before.invoke(USER)  # built before with_retry: no retries
    assert [m for m in dir(model) if m.startswith("with_")] == [
        "with_cache", "with_rate_limit", "with_retry", "with_semantic_cache"]


# --------------------------------------------------------------------------------------- RaceChat


def test_race_returns_the_fast_answer_and_closes_the_stalled_connection(openai_fake):
    stall, fast = stalled_and_fast(lambda request: answer("fast"))
    openai_fake.route("POST", path("/slow"), stall)
    openai_fake.route("POST", path("/fast"), fast)
    race = P.RaceChat([chat(openai_fake, "/slow", model="slow-model"), chat(openai_fake, "/fast", model="fast-model")])
    start = time.monotonic()
    reply = race.invoke(USER)
    assert (reply["text"], reply["model"]) == ("fast", "fast-model")
    assert time.monotonic() - start < STALL_LIMIT_S / 2  # not held until the stalled reply gives up
    assert openai_fake.wait_for("closed")


def test_race_all_failing_lists_the_failures_in_arrival_order(openai_fake):
    late_error, early_error = late_and_early_errors(F.error(500, "late", "server_error"))
    openai_fake.route("POST", path("/a"), late_error)
    openai_fake.route("POST", path("/b"), early_error)
    race = P.RaceChat([chat(openai_fake, "/a"), chat(openai_fake, "/b")])
    with pytest.raises(RuntimeError) as info:
        race.invoke(USER)
    lines = str(info.value).split("\n")
    assert lines[0] == "other: RaceChatModel: all 2 inners failed:"
    assert lines[1].startswith("  - provider error: 400 Bad Request: ") and "early" in lines[1]
    assert lines[2].startswith("  - provider error: 500 Internal Server Error: ") and "late" in lines[2]
    assert len(lines) == 3


def test_race_over_one_model(openai_fake):
    race = P.RaceChat([chat(openai_fake, model="m")])
    assert repr(race) == "race(m)"
    openai_fake.script(F.error(503, "busy", "server_error"))
    with pytest.raises(RuntimeError, match=r"^provider error: 503 "):  # its own error, not composed
        race.invoke(USER)


# ----------------------------------------------------------------------------------- FallbackChat


@pytest.mark.parametrize("first, all_errors, text, requests", [
    (F.error(503, "busy", "server_error"), False, "from b", 2),
    (Reply.rate_limited("60"), False, "from b", 2),
    (F.error(400, "bad"), False, None, 1),
    (F.error(400, "bad"), True, "from b", 2),
])
def test_fallback_moves_on_after_transient_errors(openai_fake, first, all_errors, text, requests):
    openai_fake.route("POST", path("/a"), first)
    openai_fake.route("POST", path("/b"), answer("from b"))
    fb = P.FallbackChat([chat(openai_fake, "/a"), chat(openai_fake, "/b", model="b-model")],
                        fall_through_on_all=all_errors)
    if text:
        reply = fb.invoke(USER)
        assert (reply["text"], reply["model"]) == (text, "b-model")
    else:
        with pytest.raises(RuntimeError, match=r"^provider error: 400 Bad Request: "):
            fb.invoke(USER)
    assert len(openai_fake.requests) == requests


# ------------------------------------------------------------------------------------ TimeoutChat


def test_timeout_fails_near_the_deadline_closes_the_connection_and_recovers(openai_fake):
    t = P.TimeoutChat(chat(openai_fake), 300)
    openai_fake.script(STALL)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        t.invoke(USER)
    elapsed = time.monotonic() - start
    assert str(info.value) == "request timed out"
    assert 0.29 <= elapsed < DEADLINE_KEPT_S, elapsed
    assert openai_fake.wait_for("closed")
    assert t.invoke(USER)["text"] == "echo: hi"


def test_timeout_passes_inner_errors_unchanged(openai_fake):
    openai_fake.script(F.error(400, "bad"))
    with pytest.raises(RuntimeError, match="^provider error: 400 "):
        P.TimeoutChat(chat(openai_fake), 5000).invoke(USER)


# ------------------------------------------------------------------- constructor checks and reprs


class L(list):
    pass


def test_reprs_and_nesting(openai_fake):
    a, c = chat(openai_fake, model="a"), chat(openai_fake, model="c")
    assert repr(P.RaceChat(L([a, c]))) == "race(a, c)"
    assert repr(P.RaceChat([P.FallbackChat([a]), c])) == "race(fallback, c)"
    assert repr(P.FallbackChat([P.TimeoutChat(a, 1500), c])) == "fallback(a, c)"
    assert repr(P.TimeoutChat(a, 0)) == "TimeoutChat()"
    assert repr(P.TokenBudgetChat(a, 10)) == "TokenBudgetChat(inner=a)"
    assert repr(P.PiiScrubbingChat(a)) == "PiiScrubbingChat(inner=a)"
    assert repr(P.PromptCachingChat(a)) == "PromptCachingChat(inner=a)"
    assert repr(P.SelfConsistencyChat(P.CostCappedChat(a, 1))) == "SelfConsistencyChat(inner=a)"
    assert repr(P.CostCappedChat(a, 1)) == "CostCappedChat(inner=a, spent=$0.0000, remaining=$1.0000)"
    assert repr(P.CostCappedChat(a, float("inf"))) == "CostCappedChat(inner=a, spent=$0.0000, remaining=$inf)"
    assert P.RaceChat.__text_signature__ == "(models)"
    assert P.CostCappedChat.reset.__text_signature__ == "($self)"
    for cls in (P.RaceChat, P.FallbackChat, P.TimeoutChat):
        assert not any(m.startswith("with_") for m in dir(cls)) and not hasattr(cls, "stream")


@pytest.mark.parametrize("build, exc, text", [
    (lambda m: P.RaceChat([]), ValueError, "RaceChat: need at least one inner model"),
    (lambda m: P.RaceChat(L()), ValueError, "RaceChat: need at least one inner model"),
    (lambda m: P.RaceChat(()), TypeError, "argument 'models': "),
    (lambda m: P.RaceChat([m, 42]), ValueError, "model must be OpenAIChat, OpenAIResponses, "),
    (lambda m: P.FallbackChat([], 1), TypeError, "argument 'fall_through_on_all': "),
    (lambda m: P.FallbackChat([]), ValueError, "FallbackChat: chain must have at least one model"),
    (lambda m: P.TimeoutChat(m, 2.5), TypeError, "argument 'timeout_ms': "),
    (lambda m: P.TimeoutChat("x", "y"), TypeError, "argument 'timeout_ms': "),
    (lambda m: P.TimeoutChat(m, -1), OverflowError, None),
    (lambda m: P.TimeoutChat("m", 1), ValueError, "model must be "),
    (lambda m: P.CostCappedChat(m, "x"), TypeError, "argument 'max_usd': "),
    (lambda m: P.CostCappedChat(m, 10**400), OverflowError, None),
    (lambda m: P.CostCappedChat(m, 1, prices=[("a", (1, 2))]), TypeError, "argument 'prices': "),
    (lambda m: P.CostCappedChat(None, 1, prices=5), TypeError, "argument 'prices': "),
    (lambda m: P.CostCappedChat(m, 1, {"gpt-4o": [0.15, 0.6]}), TypeError, "'list' object cannot be converted"),
    (lambda m: P.CostCappedChat(m, 1, {"gpt-4o": (1, 2, 3)}), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda m: P.CostCappedChat(m, 1, {5: (1, 2)}), TypeError, "'int' object cannot be converted"),
    (lambda m: P.CostCappedChat(m, 1, {"gpt-4o": (1, "x")}), TypeError, None),
    (lambda m: P.CostCappedChat(m, 1, {"x-model": (float("nan"), 1)}), ValueError,
     "price for 'x-model' must be finite and not negative"),
    (lambda m: P.CostCappedChat(m, 1, {"y": (1, -0.5)}), ValueError, "price for 'y' must be finite and not negative"),
    (lambda m: P.CostCappedChat(m, 1, {"z": (math.inf, 1)}), ValueError,
     "price for 'z' must be finite and not negative"),
    (lambda m: P.TokenBudgetChat(m, -5), OverflowError, None),
    (lambda m: P.TokenBudgetChat(m, 1.0), TypeError, "argument 'max_tokens': "),
    (lambda m: P.TokenBudgetChat(m, 5, 1), TypeError, "argument 'auto_trim': "),
    (lambda m: P.PiiScrubbingChat(m, {}), TypeError, "'dict' object cannot be converted to 'PiiScrubber'"),
    (lambda m: P.PiiScrubbingChat("m", {}), ValueError, "model must be "),
    (lambda m: P.PiiScrubbingChat(m, scrub_system=1), TypeError, "argument 'scrub_system': "),
    (lambda m: P.PromptCachingChat(m, cache_indices="0"), TypeError,
     "argument 'cache_indices': Can't extract `str` to `Vec`"),
    (lambda m: P.PromptCachingChat(m, cache_indices=[-1]), OverflowError, None),
    (lambda m: P.PromptCachingChat(m, cache_indices=[1.5]), TypeError, "argument 'cache_indices': "),
    (lambda m: P.PromptCachingChat(m, cache_indices={1: 2}), TypeError, "argument 'cache_indices': "),
    (lambda m: P.PromptCachingChat(m, cache_last_user_if_over=-1), OverflowError, None),
    (lambda m: P.PromptCachingChat(m, cache_system=None), TypeError, "argument 'cache_system': "),
    (lambda m: P.SelfConsistencyChat(m, temperature=None), TypeError, "argument 'temperature': "),
    (lambda m: P.SelfConsistencyChat(m, samples=-1), OverflowError, None),
    (lambda m: P.SelfConsistencyChat(m, samples="5"), TypeError, "argument 'samples': "),
    (lambda m: P.RaceChat(models=[m], extra=1), TypeError, None),
])
def test_constructor_errors_in_check_order(openai_fake, build, exc, text):
    with pytest.raises(exc) as info:
        build(chat(openai_fake))
    if text:
        assert str(info.value).startswith(text)


def test_invoke_takes_no_response_format(openai_fake):
    with pytest.raises(TypeError):
        P.RaceChat([chat(openai_fake)]).invoke(USER, response_format={"type": "json_object"})
    assert openai_fake.requests == []


# --------------------------------------------------------------------------------- CostCappedChat


def test_cost_cap_charges_refuses_without_a_request_and_resets(openai_fake):
    capped = P.CostCappedChat(chat(openai_fake), 1.0, prices={"gpt-4o": (2.5, 10.0)})
    openai_fake.script(answer("pricey", prompt=480_000, completion=0))  # 1.2 USD
    assert capped.invoke(USER)["text"] == "pricey"
    assert capped.total_usd() == pytest.approx(1.2)
    assert capped.remaining_usd() == 0.0
    with pytest.raises(ValueError) as info:
        capped.invoke(USER)
    assert str(info.value) == "invalid input: CostCappedChatModel: cost cap exceeded ($1.2000 used, $1.0000 limit)"
    assert len(openai_fake.requests) == 1
    capped.reset()
    assert (capped.total_usd(), capped.remaining_usd()) == (0.0, 1.0)
    assert repr(capped) == "CostCappedChat(inner=gpt-4o, spent=$0.0000, remaining=$1.0000)"
    assert capped.invoke(USER)["text"] == "echo: hi"


# The OpenAI model reports its configured name as the response's model; cache multipliers are
# covered by the unit tests (the OpenAI usage carries no cache counts).
@pytest.mark.parametrize("prices, model, usage, usd", [
    ({"gpt-4o": (2.5, 10.0)}, "gpt-4o", (1_000_000, 1_000_000), 12.5),
    ({"gpt-4o": (2.5, 10.0)}, "gpt-4o", (1000, 500), 0.0075),
    ({"gpt-4o": (1.0, 1.0), "gpt-4o-mini": (0.15, 0.6)}, "gpt-4o-mini-2024-07-18", (1000, 500), 0.00045),
    ({"gpt-4o": (2.5, 10.0)}, "GPT-4O", (1000, 500), 0.0075),
    ({}, "gpt-4o", (10**6, 10**6), 0.0),
    ({"gpt-4o": (2.5, 10.0)}, "gpt-4o-mini", (10**6, 10**6), 2.5 + 10.0),  # a custom sheet replaces the default
    (None, "unpriced-internal", (10**6, 10**6), 0.0),
    (None, "gpt-4o-2024-08-06", (1000, 500), 0.0075),
])
def test_cost_cap_prices_the_response_model(openai_fake, prices, model, usage, usd):
    capped = P.CostCappedChat(chat(openai_fake, model=model), 100.0, prices)
    openai_fake.script(answer("x", prompt=usage[0], completion=usage[1]))
    capped.invoke(USER)
    assert capped.total_usd() == pytest.approx(usd, rel=1e-12, abs=0)


@pytest.mark.parametrize("cap", [0, -3, float("nan")])
def test_cost_cap_of_zero_refuses_the_first_call(openai_fake, cap):
    capped = P.CostCappedChat(chat(openai_fake), cap)
    with pytest.raises(ValueError, match=r"\(\$0\.0000 used, \$0\.0000 limit\)$"):
        capped.invoke(USER)
    assert capped.remaining_usd() == 0.0
    assert openai_fake.requests == []


def test_cost_cap_inner_errors_are_value_errors_and_cost_nothing(openai_fake):
    capped = P.CostCappedChat(chat(openai_fake), 1.0)
    openai_fake.script(F.error(500, "boom", "server_error"))
    with pytest.raises(ValueError, match="^provider error: 500 "):
        capped.invoke(USER)
    assert capped.total_usd() == 0.0


def test_cost_cap_loses_no_charge_under_threads(openai_fake):
    openai_fake.route("POST", path(), answer("x", prompt=1000, completion=500))
    capped = P.CostCappedChat(chat(openai_fake), 1e9, {"gpt-4o": (2.5, 10.0)})
    errors = []

    def work():
        try:
            for _ in range(25):
                capped.invoke(USER)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert capped.total_usd() == pytest.approx(200 * 0.0075, rel=1e-9)


# -------------------------------------------------------------------------------- TokenBudgetChat

CONV = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "one two three"},
        {"role": "assistant", "content": "four five"}, {"role": "user", "content": "six"}]


def test_token_budget_strict_and_auto_trim(openai_fake):
    n = tokenizers.count_message_tokens("gpt-4o", CONV)
    P.TokenBudgetChat(chat(openai_fake), n).invoke(CONV)
    assert [m["content"] for m in openai_fake.last_request().json()["messages"]] == [m["content"] for m in CONV]
    with pytest.raises(ValueError) as info:
        P.TokenBudgetChat(chat(openai_fake), n - 1).invoke(CONV)
    assert str(info.value) == (f"invalid input: TokenBudgetChatModel: messages use ~{n} tokens, budget is {n - 1}. "
                               "Trim upstream or enable .auto_trim().")
    assert len(openai_fake.requests) == 1
    with pytest.raises(ValueError, match="messages use ~2 tokens, budget is 0"):
        P.TokenBudgetChat(chat(openai_fake), 0).invoke([])
    P.TokenBudgetChat(chat(openai_fake), 1, auto_trim=True).invoke(CONV)  # still over budget: sent all the same
    assert openai_fake.last_request().json()["messages"] == [{"role": "system", "content": "be brief"},
                                                             {"role": "user", "content": "six"}]


# ------------------------------------------------------------------------------- PiiScrubbingChat

PII_CONV = [{"role": "system", "content": "ops: root@corp.example"},
            {"role": "user", "content": [{"type": "text", "text": "mail me at jane@example.com"},
                                         {"type": "image_url", "image_url": {"url": "https://x/jane@example.com"}}]},
            {"role": "assistant", "content": "noted jane@example.com"}]


@pytest.mark.parametrize("kwargs, system, reply", [
    ({}, "ops: root@corp.example", "answer to bob@example.org"),
    ({"scrubber": None, "scrub_system": True}, "ops: <EMAIL>", "answer to bob@example.org"),
    ({"scrub_outputs": True}, "ops: root@corp.example", "answer to <EMAIL>"),
])
def test_pii_scrubbing_of_the_body_and_the_reply(openai_fake, kwargs, system, reply):
    openai_fake.script(answer("answer to bob@example.org"))
    out = P.PiiScrubbingChat(chat(openai_fake), **kwargs).invoke(PII_CONV)
    sent = openai_fake.last_request().json()["messages"]
    assert sent[0]["content"] == system
    assert sent[1]["content"] == [{"type": "text", "text": "mail me at <EMAIL>"},
                                  {"type": "image_url", "image_url": {"url": "https://x/jane@example.com"}}]
    assert sent[2]["content"] == "noted jane@example.com"
    assert out["text"] == reply


# ------------------------------------------------------------------------------ PromptCachingChat


@pytest.mark.parametrize("kwargs, marked", [
    ({}, {"system": [0], "messages": []}),                                    # first system message only
    ({"cache_system": False}, {"system": [], "messages": []}),
    ({"cache_system": False, "cache_last_user_if_over": 4}, {"system": [], "messages": []}),  # "six": 3 bytes
    ({"cache_system": False, "cache_last_user_if_over": 2}, {"system": [], "messages": [2]}),
    ({"cache_system": False, "cache_indices": [2, 0, 99]}, {"system": [0], "messages": [0]}),
])
def test_prompt_caching_marks_on_the_anthropic_wire(fake_service, kwargs, marked):
    from tests.fakes import anthropic as A

    fake = fake_service(A.AnthropicService)
    conv = [{"role": "system", "content": "be brief"}, {"role": "system", "content": "and kind"}] + CONV[1:]
    model = P.AnthropicChat("sk-ant-test", "claude-x", base_url=fake.base_url)
    P.PromptCachingChat(model, **kwargs).invoke(conv)
    body = fake.last_request().json()

    def marks(blocks_of):
        return [i for i, blocks in enumerate(blocks_of) if any("cache_control" in b for b in blocks)]

    assert marks([[b] for b in body["system"]]) == marked["system"]
    assert marks([m["content"] for m in body["messages"]]) == marked["messages"]


def test_prompt_caching_passes_the_conversation_on(openai_fake):
    # The OpenAI wire format has no cache marker; the marks themselves are covered by the unit tests.
    out = P.PromptCachingChat(chat(openai_fake), cache_indices=(0, 0, 99), cache_last_user_if_over=1).invoke(CONV)
    assert out["text"] == "echo: six"
    assert [m["content"] for m in openai_fake.last_request().json()["messages"]] == [m["content"] for m in CONV]


# ---------------------------------------------------------------------------- SelfConsistencyChat


def sampled(fake, texts):
    """Replies in turn, each with usage (1, 2, 3); requests are answered in arrival order."""
    fake.script(*[answer(t, prompt=1, completion=2) for t in texts])


def test_self_consistency_samples_at_the_fixed_temperature_and_sums_usage(openai_fake):
    sampled(openai_fake, ["4", " 4 ", "Four", "4", "5"])
    out = P.SelfConsistencyChat(chat(openai_fake)).invoke(USER, temperature=0.0, max_tokens=7)
    assert out["text"].strip() == "4"
    assert out["usage"]["prompt"] == 5 and out["usage"]["completion"] == 10 and out["usage"]["total"] == 15
    bodies = [r.json() for r in openai_fake.requests]
    assert len(bodies) == 5
    for body in bodies:
        assert repr(body["temperature"]) == "0.699999988079071"
        assert body["max_tokens"] == 7


SEEN = []


def recording_voter(r):
    SEEN.append(r)
    return "x" if r["text"] == "b" else None


# Replies arrive as a, a, b (samples may take them in any order). The default vote would pick a.
@pytest.mark.parametrize("voter, want", [
    (recording_voter, {"b"}),                                       # a str votes, None abstains
    (lambda r: 1 / 0 if r["text"] == "a" else "y", {"b"}),          # a raising call abstains
    (lambda r: 1, {"a", "b"}),                                      # no str at all: the first sample
    ("not callable", {"a", "b"}),
])
def test_self_consistency_python_voters(openai_fake, voter, want):
    SEEN.clear()
    openai_fake.script(answer("a", prompt=1, completion=2), answer("a", prompt=1, completion=2),
                       answer("b", prompt=1, completion=2))
    out = P.SelfConsistencyChat(chat(openai_fake), samples=3, voter=voter).invoke(USER)
    assert out["text"] in want
    assert (out["usage"]["prompt"], out["usage"]["completion"], out["usage"]["total"]) == (3, 6, 9)
    if voter is recording_voter:
        assert len(SEEN) == 3
        assert all(list(d) == ["text", "model", "usage"] and d["model"] == "gpt-4o"
                   and d["usage"] == {"prompt": 1, "completion": 2, "total": 3} for d in SEEN)


def test_self_consistency_all_failing_raises_the_first_error(openai_fake):
    openai_fake.route("POST", path(), F.error(400, "nope"))
    with pytest.raises(ValueError, match="^provider error: 400 "):
        P.SelfConsistencyChat(chat(openai_fake), samples=3).invoke(USER)
    assert len(openai_fake.requests) == 3
    openai_fake.reset()
    P.SelfConsistencyChat(chat(openai_fake), samples=0).invoke(USER)
    assert len(openai_fake.requests) == 1


# ------------------------------------------------------------------------------------ under load


def test_layered_stack_under_threads_against_faulting_services(openai_fake):
    """FallbackChat([TimeoutChat(RaceChat([a, b]), 2000), c]), 8 threads x 50 calls: every call
    answers or raises one of the errors the layers specify, nothing hangs, and every stalled
    connection is closed."""
    rng = random.Random(17)
    lock = threading.Lock()
    stalls = [0]

    def faulty(choices):
        def reply(request):
            with lock:
                kind = rng.choices([k for k, _ in choices], [w for _, w in choices])[0]
                if kind == "stall":
                    stalls[0] += 1
            return {
                "ok": lambda: answer("fine"),
                "503": lambda: F.error(503, "busy", "server_error"),
                "500": lambda: F.error(500, "boom", "server_error"),
                "429": lambda: Reply.rate_limited("60"),
                "reset": lambda: Reply(fault="reset", before_head=True),
                "stall": lambda: STALL,
            }[kind]()
        return reply

    openai_fake.route("POST", path("/a"), faulty([("ok", 26), ("503", 8), ("reset", 4), ("stall", 1)]))
    openai_fake.route("POST", path("/b"), faulty([("ok", 28), ("500", 6), ("429", 4), ("stall", 1)]))
    openai_fake.route("POST", path("/c"), faulty([("ok", 8), ("503", 2)]))
    stack = P.FallbackChat([P.TimeoutChat(P.RaceChat([chat(openai_fake, "/a"), chat(openai_fake, "/b")]), 2000),
                            chat(openai_fake, "/c")])
    outcomes, unexpected = [], []

    def work():
        for _ in range(50):
            try:
                outcomes.append(stack.invoke(USER)["text"])
            except RuntimeError as e:
                text = str(e)
                # The race failing as a whole is not transient, so the walk stops there; c's own
                # 503 is the last model's error.
                if text.startswith("other: RaceChatModel: all 2 inners failed:\n") or \
                        text.startswith("provider error: 503 Service Unavailable: "):
                    outcomes.append("error")
                else:
                    unexpected.append(text)
            except Exception as e:  # noqa: BLE001
                unexpected.append(repr(e))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert unexpected == []
    assert len(outcomes) == 400
    assert outcomes.count("fine") > 200
    assert openai_fake.wait_for("closed", stalls[0])


def test_wrapping_while_an_invoke_holds_the_object_is_refused(openai_fake):
    # The reply is held until both refusals below were seen: the invoke holds the object all that
    # time, however late a loaded machine runs this thread.
    reply = Reply.json(F.chat_completion("slow"))
    release = threading.Event()

    def held(request):
        release.wait(60)
        return reply

    openai_fake.route("POST", path(), held)
    model = chat(openai_fake)
    t = threading.Thread(target=model.invoke, args=(USER,))
    t.start()
    try:
        assert openai_fake.wait_for("request", timeout=60)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            model.with_retry()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            model.with_rate_limit(60)
    finally:
        release.set()
        t.join()
    model.with_retry()  # free again
