"""corvane.observability: CostTracker fed by `instrument` against the OpenAI fake, default_prices,
Progress and its observers, ResumeRegistry and its futures, ShutdownSignal."""

import gc
import threading
import time

import pytest

import corvane.observability as obs
from corvane.providers import OpenAIChat
from tests.python.openai_support import Reply, fake_mod, openai_fake  # noqa: F401  (fixture)

USER = [{"role": "user", "content": "hi"}]
KEYS = ["calls", "prompt_tokens", "completion_tokens", "usd"]


def eventually(cond, timeout=10.0):
    """Polls `cond` until it holds (bounded); delivery from the bus is asynchronous."""
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True


def reply(prompt, completion, model="served-model"):
    return Reply.json(fake_mod.chat_completion("ok", model=model, usage_=fake_mod.usage(prompt, completion)))


def chat(fake, model="gpt-4o-mini-2024-07-18"):
    return OpenAIChat("sk-test", model, base_url=fake.base_url)


# ------------------------------------------------------------------------------ CostTracker

def test_instrumented_invokes_are_priced_under_the_configured_name_by_the_longest_key(openai_fake):
    t = obs.CostTracker(obs.default_prices())
    m = chat(openai_fake)
    assert m.instrument(t) is None
    openai_fake.script(reply(1000, 500), reply(2000, 0))
    m.invoke(USER)
    m.invoke(USER)
    assert eventually(lambda: t.snapshot()["calls"] == 2)
    snap = t.snapshot()
    assert list(snap) == KEYS + ["per_model"]
    cost = 0.15 * (1000 / 1e6) + 0.6 * (500 / 1e6) + 0.15 * (2000 / 1e6)
    assert snap == {"calls": 2, "prompt_tokens": 3000, "completion_tokens": 500, "usd": cost,
                    "per_model": {"gpt-4o-mini-2024-07-18": {"calls": 2, "prompt_tokens": 3000,
                                                               "completion_tokens": 500, "usd": cost}}}
    assert list(snap["per_model"]["gpt-4o-mini-2024-07-18"]) == KEYS
    assert t.usd() == cost
    assert repr(t) == "CostTracker(calls=2, usd=$0.0008)"


def test_failed_calls_and_streams_add_nothing(openai_fake):
    t = obs.CostTracker({"gpt-4o-mini": (1.0, 2.0)})
    m = chat(openai_fake)
    m.instrument(t)
    openai_fake.script(fake_mod.error(400, "bad request"))
    with pytest.raises(RuntimeError):
        m.invoke(USER)
    items = list(m.stream(USER))  # reports Started only: no usage reaches the tracker
    assert items[-1]["type"] == "done"
    openai_fake.script(reply(10, 20))
    m.invoke(USER)  # events arrive in order: once this one counts, the earlier ones were seen
    assert eventually(lambda: t.snapshot()["calls"] == 1)
    snap = t.snapshot()
    assert (snap["prompt_tokens"], snap["completion_tokens"]) == (10, 20)
    assert snap["usd"] == 1.0 * (10 / 1e6) + 2.0 * (20 / 1e6)


def test_two_instrument_calls_report_to_both_trackers(openai_fake):
    first, second = obs.CostTracker({}), obs.CostTracker({})
    m = chat(openai_fake, "unpriced-model")
    m.instrument(first)
    openai_fake.script(reply(1, 1))
    m.invoke(USER)
    m.instrument(second)
    openai_fake.script(reply(5, 5))
    m.invoke(USER)
    assert eventually(lambda: first.snapshot()["calls"] == 2 and second.snapshot()["calls"] == 1)
    assert first.snapshot()["prompt_tokens"] == 6
    assert second.snapshot()["per_model"] == {
        "unpriced-model": {"calls": 1, "prompt_tokens": 5, "completion_tokens": 5, "usd": 0.0}}


def test_events_still_buffered_are_delivered_when_the_model_is_released(openai_fake):
    t = obs.CostTracker({})
    m = chat(openai_fake)
    m.instrument(t)
    openai_fake.script(reply(3, 4))
    m.invoke(USER)
    del m
    gc.collect()
    assert eventually(lambda: t.snapshot()["calls"] == 1)


def test_reset_keeps_the_prices(openai_fake):
    t = obs.CostTracker({"gpt-4o": (2.5, 10.0)})
    m = chat(openai_fake, "gpt-4o")
    m.instrument(t)
    openai_fake.script(reply(1_000_000, 0), reply(0, 1_000_000))
    m.invoke(USER)
    assert eventually(lambda: t.usd() == 2.5)
    assert t.reset() is None
    assert t.snapshot() == {"calls": 0, "prompt_tokens": 0, "completion_tokens": 0, "usd": 0.0, "per_model": {}}
    m.invoke(USER)
    assert eventually(lambda: t.usd() == 10.0)


def test_instrument_refuses_what_is_not_a_tracker(openai_fake):
    m = chat(openai_fake)
    with pytest.raises(TypeError, match="tracker"):
        m.instrument({"gpt-4o": (1, 1)})


@pytest.mark.parametrize(
    "prices, error",
    [
        ([("gpt-4o", (1.0, 2.0))], TypeError),  # not a dict
        ({"m": [1.0, 2.0]}, TypeError),          # a list is not a tuple
        ({"m": (1.0,)}, ValueError),
        ({"m": (1.0, 2.0, 3.0)}, ValueError),
        ({"m": (1.0, "x")}, TypeError),
        ({1: (1.0, 2.0)}, TypeError),
        (None, TypeError),
    ],
)
def test_cost_tracker_price_errors(prices, error):
    with pytest.raises(error) as e:
        obs.CostTracker(prices)
    assert ("prices" in str(e.value)) == (not isinstance(prices, dict))


def test_cost_tracker_accepts_ints_and_float_convertibles():
    class Half:
        def __float__(self):
            return 0.5

    t = obs.CostTracker({"m": (1, Half())})
    assert repr(t) == "CostTracker(calls=0, usd=$0.0000)"
    assert obs.CostTracker({}).snapshot()["per_model"] == {}


def test_default_prices_is_a_fresh_dict_each_call():
    a = obs.default_prices()
    assert len(a) == 47
    assert a["gpt-4o-mini"] == (0.15, 0.6)
    assert a["text-embedding-3-small"] == (0.02, 0.0)
    a["gpt-4o-mini"] = (9.0, 9.0)
    del a["gpt-4o"]
    b = obs.default_prices()
    assert b["gpt-4o-mini"] == (0.15, 0.6) and "gpt-4o" in b
    obs.CostTracker(b)  # the shape the tracker accepts


# --------------------------------------------------------------------------------- Progress

def test_progress_set_without_observers_is_kept():
    # The value is always stored, so later readers never see a stale one.
    p = obs.Progress({"b": 1, "a": 2})
    assert list(p.snapshot()) == ["a", "b"]
    assert p.observer_count() == 0
    p.set({"step": 1})
    assert p.snapshot() == {"step": 1}
    o = p.observer()
    assert o.snapshot() == {"step": 1}
    assert p.observer_count() == 1 and repr(p) == "Progress(observers=1)"
    p.set({"step": 2})
    assert p.snapshot() == o.snapshot() == {"step": 2}
    del o
    gc.collect()
    assert p.observer_count() == 0
    assert obs.Progress((1, 2)).snapshot() == "(1, 2)"


def test_progress_wait_changed_collapses_writes_and_reports_the_close():
    p = obs.Progress(0)
    o = p.observer()
    assert repr(o) == "ProgressObserver()"
    p.set(1)
    p.set(2)
    assert o.wait_changed() is True
    result = []
    t = threading.Thread(target=lambda: result.append(o.wait_changed()))
    t.start()
    t.join(0.05)
    assert t.is_alive()  # nothing new: it blocks
    p.set(2)  # the same value still counts as a change
    t.join(10)
    assert result == [True]
    t = threading.Thread(target=lambda: result.append(o.wait_changed()))
    t.start()
    t.join(0.05)
    del p
    gc.collect()
    t.join(10)
    assert result == [True, False]
    assert o.wait_changed() is False
    assert o.snapshot() == 2


def test_one_waiter_per_observer():
    p = obs.Progress("x")
    o = p.observer()
    t = threading.Thread(target=o.wait_changed)
    t.start()
    assert eventually(lambda: _snapshot_closed(o))
    assert o.wait_changed() is False
    p.set("y")
    t.join(10)
    assert o.snapshot() == "y"


def _snapshot_closed(o):
    try:
        o.snapshot()
        return False
    except RuntimeError as e:
        assert str(e) == "observer closed"
        return True


def test_progress_conversion_errors_and_no_constructor():
    with pytest.raises(TypeError):
        obs.Progress({1: "a"})
    p = obs.Progress(1)
    with pytest.raises(TypeError):
        p.set({2: "b"})
    assert p.snapshot() == 1
    with pytest.raises(TypeError):
        obs.ProgressObserver()


# --------------------------------------------------------------------------- ResumeRegistry

def test_resume_registry_round_trip_and_errors():
    r = obs.ResumeRegistry()
    assert repr(r) == "ResumeRegistry(pending=0)" and r.pending_ids() == []
    f = r.register("t1")
    assert repr(f) == "ResumeFuture()"
    with pytest.raises(RuntimeError) as e:
        r.register("t1")
    assert str(e.value) == "other: thread `t1` is already pending a resume"
    assert r.pending_count() == 1 and r.pending_ids() == ["t1"]
    with pytest.raises(TypeError):
        r.resume("t1", {1: "x"})
    assert r.pending_count() == 1
    r.resume("t1", {"approve": True})
    assert f.await_resume() == {"approve": True}
    with pytest.raises(RuntimeError) as e:
        r.resume("t1", 1)
    assert str(e.value) == "other: no pending resume for `t1`"
    with pytest.raises(RuntimeError, match="^await_resume can only be called once$"):
        f.await_resume()
    r.register("t1")  # released at once, without waiting
    assert r.resume("t1", 5) is None and r.pending_count() == 0


def test_cancel_wakes_the_waiter_with_none():
    r = obs.ResumeRegistry()
    f = r.register("t1")
    out = []
    t = threading.Thread(target=lambda: out.append(f.await_resume()))
    t.start()
    t.join(0.05)
    assert t.is_alive()
    assert r.cancel("t1") is True
    t.join(10)
    assert out == [None]
    assert r.cancel("t1") is False
    with pytest.raises(RuntimeError, match="only be called once"):
        f.await_resume()


def test_thread_id_must_be_a_str():
    r = obs.ResumeRegistry()
    for call in (lambda: r.register(1), lambda: r.resume(None, 1), lambda: r.cancel(b"x")):
        with pytest.raises(TypeError, match="thread_id"):
            call()
    assert not hasattr(obs, "ResumeFuture")  # made only by register
    with pytest.raises(TypeError):
        type(r.register("t9"))()


# --------------------------------------------------------------------------- ShutdownSignal

def test_shutdown_signal_wakes_every_waiter():
    s = obs.ShutdownSignal()
    assert repr(s) == "ShutdownSignal(signaled=false)" and s.is_signaled() is False
    ts = [threading.Thread(target=s.wait) for _ in range(8)]
    for t in ts:
        t.start()
    time.sleep(0.02)
    assert all(t.is_alive() for t in ts)
    assert s.signal() is None
    for t in ts:
        t.join(10)
    assert not any(t.is_alive() for t in ts)
    assert s.is_signaled() is True and repr(s) == "ShutdownSignal(signaled=true)"
    s.signal()
    assert s.wait() is None  # after the signal: at once
