"""agents.broadcast_chat_stream, BroadcastHandle and BroadcastSubscriber against the OpenAI fake."""

import gc

import pytest

from corvane import agents, providers
from fanout_support import USER, GatedStream, wait_until
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

EXHAUSTED = "broadcast subscriber exhausted"


@pytest.fixture()
def model(openai_fake):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)


def delta(text):
    return {"type": "delta", "text": text}


def done(text):
    return {"type": "done", "text": text, "finish_reason": "stop", "model": "gpt-4o"}


def exhausted(sub):
    for _ in range(2):
        with pytest.raises(StopIteration, match=EXHAUSTED):
            next(sub)
    return True


def walk(items, events):
    """Checks a subscriber's items against the events the stream sent: a contiguous run of them that
    ends with the last, each gap announced by one "lagged" dict that counts exactly the events it
    skips and is followed by the next event still held. No items at all is the run that starts past
    the end. Returns where the run starts and the positions of the lag notices among the items."""
    for k, item in enumerate(items):
        if item.get("type") == "lagged":
            assert list(item) == ["type", "skipped"] and item["skipped"] > 0, items
            assert k + 1 < len(items) and items[k + 1].get("type") != "lagged", items
    if not items:
        return len(events), []
    lead = items[0]["skipped"] if items[0].get("type") == "lagged" else 0
    first = items[1 if lead else 0]
    assert first in events, items
    start = events.index(first) - lead
    assert start >= 0, items
    at, lags = start, []
    for k, item in enumerate(items):
        if item.get("type") == "lagged":
            at += item["skipped"]
            lags.append(k)
        else:
            assert at < len(events) and item == events[at], (k, items)
            at += 1
    assert at == len(events), items  # nothing missing without its notice, and the end reached
    return start, lags


def test_subscribers_share_events_over_the_lifecycle(model, openai_fake):
    gated = GatedStream(F.chat_chunks(["a", "b", "c"]), hold_after=1)
    openai_fake.script(gated.reply())
    h = agents.broadcast_chat_stream(model, USER, temperature=0.5, max_tokens=9)
    assert type(h) is agents.BroadcastHandle
    assert h.receiver_count() == 0 and repr(h) == "BroadcastHandle(receivers=0)"
    first, second = h.subscribe(), h.subscribe()
    assert type(first) is agents.BroadcastSubscriber and iter(first) is first
    assert h.receiver_count() == 2 and repr(h) == "BroadcastHandle(receivers=2)"
    gated.open()
    expected = [delta("a"), delta("b"), delta("c"), done("abc")]
    assert list(first) == expected and list(second) == expected
    assert exhausted(first) and exhausted(second)
    assert wait_until(lambda: h.receiver_count() == 0)
    assert repr(h) == "BroadcastHandle(receivers=0)"
    assert exhausted(h.subscribe())  # after the end
    body = openai_fake.last_request().json()
    assert (body["stream"], body["temperature"], body["max_tokens"]) == (True, 0.5, 9)


def test_late_subscriber_misses_earlier_events(model, openai_fake):
    gated = GatedStream(F.chat_chunks(["a", "b", "c"]), hold_after=3)  # role chunk, a, b
    openai_fake.script(gated.reply())
    h = agents.broadcast_chat_stream(model, USER)
    early = h.subscribe()
    assert [next(early), next(early)] == [delta("a"), delta("b")]
    late = h.subscribe()
    gated.open()
    assert list(late) == [delta("c"), done("abc")]
    assert list(early) == [delta("c"), done("abc")]


def test_tool_call_deltas_carry_none(model, openai_fake):
    openai_fake.script(F.sse(F.chat_chunks(tool_calls=[F.tool_call("c1", "f", {})], arg_pieces=1)))
    h = agents.broadcast_chat_stream(model, USER)
    items = list(h.subscribe())
    assert items[:2] == [
        {"type": "tool_call_delta", "index": 0, "id": "c1", "name": "f", "arguments_delta": ""},
        {"type": "tool_call_delta", "index": 0, "id": None, "name": None, "arguments_delta": "{}"},
    ]
    assert items[2]["finish_reason"] == "toolcalls"


def test_error_mid_stream_reaches_every_subscriber(model, openai_fake):
    gated = GatedStream([*F.chat_chunks(["a"])[:2], "{not json"], hold_after=0)
    openai_fake.script(gated.reply())
    h = agents.broadcast_chat_stream(model, USER)
    subs = [h.subscribe(), h.subscribe()]
    gated.open()
    for sub in subs:
        items = list(sub)
        assert items[0] == delta("a") and items[1]["type"] == "error" and list(items[1]) == ["type", "error"]
        assert items[1]["error"].startswith("provider error: sse json: ")
        assert len(items) == 2 and exhausted(sub)


@pytest.mark.parametrize("quick", [True, False], ids=["quick", "delayed"])
@pytest.mark.parametrize("capacity, n_pieces", [(64, 5), (2, 99)], ids=["fits", "overflows"])
def test_three_subscribers_made_at_once(model, openai_fake, quick, capacity, n_pieces):
    # Three subscribers made one after another, then read one after another, 100 rounds. A quick
    # reply streams from the start, so the pump may send some events, or all, before the second
    # and third subscribe; a delayed one holds its first event until all three have subscribed.
    pieces = [f"p{i} " for i in range(n_pieces)]
    events = [delta(p) for p in pieces] + [done("".join(pieces))]
    fits = len(events) <= capacity
    for _ in range(100):
        gated = GatedStream(F.chat_chunks(pieces), hold_after=0)
        openai_fake.script(gated.reply())
        if quick:
            gated.open()
        h = agents.broadcast_chat_stream(model, USER, capacity=capacity)
        subs = [h.subscribe(), h.subscribe(), h.subscribe()]
        gated.open()
        for k, sub in enumerate(subs):
            items = list(sub)
            assert exhausted(sub) and h.receiver_count() == 0
            start, lags = walk(items, events)
            if k == 0 or not quick:  # made before the first event: every event
                assert start == 0, items
            if fits:
                assert lags == []
            elif not quick and k > 0:
                assert lags  # read only after the first reached its end: the ring overflowed
        late = h.subscribe()  # after the end
        assert h.receiver_count() == 0 and exhausted(late)


def paced(chunks, slow):
    """The stream's chunks, the first `slow` of them 4 ms apart so that a subscriber's feed task
    keeps up until its delivery channel is full; the rest at once."""
    import time
    raws = [F.sse([c], done=False).chunks[0] for c in chunks] + [b"data: [DONE]\n\n"]
    for i, raw in enumerate(raws):
        if i < slow:
            time.sleep(0.004)
        yield raw


@pytest.mark.parametrize("capacity, ring", [(4, 4), (0, 1)])
def test_lagging_subscriber(model, openai_fake, capacity, ring):
    pieces = [f"w{i} " for i in range(100)]
    reply = Reply.sse([])
    reply.chunks = paced(F.chat_chunks(pieces), 70)
    openai_fake.script(reply)
    h = agents.broadcast_chat_stream(model, USER, capacity=capacity)
    sub = h.subscribe()
    assert wait_until(lambda: h.receiver_count() == 0, timeout=60)  # the stream has ended unread
    items = list(sub)
    events = [delta(p) for p in pieces] + [done("".join(pieces))]
    # 64 wait in the delivery channel and the feed task may hold one more. How many the feed task
    # moved there before the ring overran it depends on how often it got a CPU (on a busy machine
    # it may fall behind early, or not run before the end at all), so there may be notices before
    # the last one; each counts exactly what the ring overwrote.
    start, lags = walk(items, events)
    assert start == 0 and lags  # the reader fell far behind
    last = lags[-1]
    assert last - (len(lags) - 1) <= 65  # events before the last gap: the channel's and the feed's
    assert items[last + 1:] == events[-ring:]  # then the ring's newest, in order


def test_dropped_handle_closes_the_connection(model, openai_fake):
    openai_fake.script(F.sse(F.chat_chunks(["a"]), done=False, stall=True))
    h = agents.broadcast_chat_stream(model, USER)
    del h
    gc.collect()
    assert openai_fake.wait_for("closed")


def test_stream_that_cannot_open(model, openai_fake):
    openai_fake.script(F.error(500, "down"))
    with pytest.raises(RuntimeError, match="^provider error: .*down"):
        agents.broadcast_chat_stream(model, USER)


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("M", tuple(USER)), {}, TypeError, "argument 'messages': "),
    (("M", USER), {"capacity": -1}, OverflowError, ""),
    (("M", USER), {"capacity": None}, TypeError, "argument 'capacity': "),
    (("M", USER), {"capacity": 2**63 + 1}, ValueError, "invalid input: broadcast capacity 9223372036854775809 is too large"),
    (("M", USER), {"temperature": "hot"}, TypeError, "argument 'temperature': "),
    (("M", USER), {"max_tokens": 2**32}, OverflowError, ""),
    (("M", tuple(USER)), {"capacity": -1}, TypeError, "argument 'messages': "),
    (("bad", [{"role": "robot"}]), {}, ValueError, "model must be OpenAIChat, "),
    (("M", [{"role": "robot", "content": "x"}]), {}, ValueError, "bad role: robot"),
])
def test_argument_errors_send_nothing(model, openai_fake, args, kwargs, exc, text):
    args = tuple(model if a == "M" else a for a in args)
    with pytest.raises(exc) as err:
        agents.broadcast_chat_stream(*args, **kwargs)
    assert type(err.value) is exc and str(err.value).startswith(text)
    assert openai_fake.requests == []


def test_no_constructors():
    for cls in (agents.BroadcastHandle, agents.BroadcastSubscriber):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
