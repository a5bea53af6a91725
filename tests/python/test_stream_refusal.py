"""Streams whose threads the operating system refuses: a stream ends normally only once everything
it was to deliver has come through; a stream cut short says so, with an error item where it carries
them (multiplex) or an exception from the read in progress (graph), after what was sent before.

Each case runs in a child process in a pids cgroup of its own (pids_support), whose limit makes the
OS refuse the threads the child starts past a given count; the limit is lifted at the end and
everything must run again."""

import os
import sys
import threading
import time

import pytest

from child_support import HERE, in_child
from fanout_support import USER
from openai_support import openai_fake  # noqa: F401
from pids_support import PidsCap, pids_group

MCP_SERVER = os.path.join(os.path.dirname(HERE), "fakes", "mcp_script_server.py")
STEPS = 200  # steps of the graph's run: 2 events each, with graph_start and graph_end 402 in all
HOLD_AT = 10  # the run holds at this step (its 64-event channel not yet full) until refused work waits
PAST_FULL = 40  # a step the run reaches unread only once its sends no longer wait
WAIT_S = 60  # a bound on each wait below, never reached when things work
REFUSED = "runtime: the operating system refused a thread to run a blocking task: "


def wait_for(predicate):
    end = time.monotonic() + WAIT_S
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def mcp_connector():
    """A thread that connects an MCP client once its event is set: the client's readers go to the
    blocking pool, where a job the OS refuses a thread waits for one. Returns the event, the dict
    that gets "client" or "error", and the thread."""
    from corvane.mcp import McpClient

    connect_now, connected = threading.Event(), {}

    def connect():
        connect_now.wait(WAIT_S)
        try:
            connected["client"] = McpClient.connect_stdio(sys.executable, [MCP_SERVER, "brief"], timeout_s=20)
        except RuntimeError as e:
            connected["error"] = str(e)

    connector = threading.Thread(target=connect)
    connector.start()
    return connect_now, connected, connector


def graph_stream_cut_by_refusal(group):
    from corvane.graph import END, StateGraph

    cap = PidsCap(group)
    go = threading.Event()
    reached = [0]

    def step(s):
        n = s.get("n", 0) + 1
        if n == HOLD_AT:
            go.wait(WAIT_S)
        reached[0] = max(reached[0], n)
        return {"n": n}

    g = StateGraph(recursion_limit=1000)
    g.add_node("step", step)
    g.add_conditional_edges("step", lambda s: "step" if s["n"] < STEPS else END)
    g.set_entry("step")
    loop = g.compile()

    # An MCP client's readers go to the blocking pool, where a job the OS refuses a thread waits
    # for one: its thread is made before the limit, its server process is the one task let in.
    connect_now, connected, connector = mcp_connector()

    stream = loop.stream({})
    events = [next(stream)["type"]]  # the run has its thread; it holds at HOLD_AT
    cap.limit(cap.current() + 1)
    connect_now.set()
    readers_queued = wait_for(lambda: cap.refusals() >= 1)
    go.set()
    # Unread, the run fills its channel and then waits to send: the wait cannot give its place up
    # to the queued readers, so that send fails, and the run goes on only if nothing waits again.
    past_full = wait_for(lambda: reached[0] >= PAST_FULL)
    error = None
    try:
        for event in stream:
            events.append(event["type"])
    except RuntimeError as e:
        error = str(e)
    after_error = [e["type"] for e in stream]
    cap.lift()

    again = [e["type"] for e in loop.stream({})]
    connector.join(WAIT_S)
    return {"readers_queued": readers_queued, "past_full": past_full, "count": len(events), "last": events[-1],
            "error": error, "after_error": after_error, "connected": sorted(connected), "connect_error": connected.get("error"),
            "again": [len(again), again[0], again[-1]], "invoke": loop.invoke({})["n"]}


def test_a_graph_stream_whose_sends_are_refused_a_thread_ends_with_an_error():
    with pids_group() as group:
        got = in_child(graph_stream_cut_by_refusal, group, timeout=3 * WAIT_S)
    assert got["readers_queued"] and got["past_full"], got
    # What was sent before the lost send comes first (never all of it), then the read raises.
    assert 1 < got["count"] < 2 * STEPS + 2 and got["last"] != "graph_end", got
    assert got["error"] is not None and got["error"].startswith(REFUSED), got
    assert got["after_error"] == [], got
    assert got["connected"] == ["client"], got
    assert got["again"] == [2 * STEPS + 2, "graph_start", "graph_end"] and got["invoke"] == STEPS, got


LABELS = "abc"


def multiplex_under_cap(group, base_url, margin):
    from corvane import agents, providers

    cap = PidsCap(group)
    models = [(label, providers.OpenAIChat("sk-test", f"m-{label}", base_url=base_url)) for label in LABELS]
    models[0][1].invoke(USER)  # the runtime and the HTTP engine are up before the limit
    cap.limit(cap.current() + margin)
    items, error = [], None
    try:
        for item in agents.multiplex_chat_streams(models, USER):
            items.append(item)
    except RuntimeError as e:
        error = str(e)
    refused = cap.refusals()
    cap.lift()
    after = list(agents.multiplex_chat_streams(models, USER))
    return {"items": items, "error": error, "refused": refused, "after": after}


def outcome_by_model(items):
    """Per label: "done" when its stream came through whole ("echo: hi" and a done event), else
    the error texts it got."""
    out = {}
    for label in LABELS:
        mine = [i for i in items if i.get("model_label") == label]
        done = [i for i in mine if i["type"] == "done"]
        text = "".join(i["text"] for i in mine if i["type"] == "delta")
        if done and done[0]["text"] == "echo: hi" and text == "echo: hi":
            out[label] = "done"
        else:
            out[label] = [i["error"] for i in mine if i["type"] == "error"]
    return out


# Threads let in past what the process had: none (the merged stream's own feed is refused), one
# (the feed runs, every model's pump is refused), and up to enough for all.
@pytest.mark.parametrize("margin", range(0, 8))
def test_multiplex_under_refusal_gives_each_model_that_could_not_run_an_error_item(openai_fake, margin):
    with pids_group() as group:
        got = in_child(multiplex_under_cap, group, openai_fake.base_url, margin, timeout=WAIT_S)
    if got["error"] is not None:
        # The merged stream itself was refused its thread: the first read says so.
        assert got["error"].startswith(REFUSED) and got["items"] == [], got
    else:
        for label, outcome in outcome_by_model(got["items"]).items():
            assert outcome == "done" or (outcome and all("refused a thread" in e for e in outcome)), (label, got)
        assert all(i["model_label"] in LABELS for i in got["items"]), got
    assert got["refused"] > 0 or margin >= 2, got  # with one thread to spare or none, something was refused
    assert outcome_by_model(got["after"]) == {label: "done" for label in LABELS}, got


LONG = "x" * 4000  # echoed back by the fake in 4-character deltas: 1,000 of them, far past any channel
WHOLE = "echo: " + LONG


def open_stream(kind, base_url, keep):
    from corvane import agents, providers

    chat = providers.OpenAIChat("sk-test", "m", base_url=base_url)
    msgs = [{"role": "user", "content": LONG}]
    if kind == "chat":
        return chat.stream(msgs)
    if kind == "agent":
        return agents.ReactAgent(chat, []).stream_tokens(LONG)
    if kind == "broadcast":
        keep.append(agents.broadcast_chat_stream(chat, msgs, capacity=4096))
        return keep[-1].subscribe()
    assert kind == "multiplex"
    return agents.multiplex_chat_streams([("a", chat)], msgs)


def text_of(kind, items):
    """The reply's text, once the stream carried all of it (its final event says it was whole)."""
    deltas = "".join(i.get("text") or "" for i in items if i.get("type") in ("delta", "token_delta"))
    if kind == "agent":
        whole = any(i["type"] == "final" for i in items)
    else:
        whole = any(i["type"] == "done" and i.get("text") == WHOLE for i in items)
    return deltas if whole else None


def stream_cut_by_refusal(group, kind, base_url):
    """A long stream read one item at a time, whose producer must wait again once MCP readers the
    OS refused a thread lie queued: that wait cannot give its place up, and fails."""
    cap = PidsCap(group)
    connect_now, connected, connector = mcp_connector()
    keep = []
    stream = open_stream(kind, base_url, keep)
    items = [next(stream)]
    cap.limit(cap.current() + 1)
    connect_now.set()
    readers_queued = wait_for(lambda: cap.refusals() >= 1)
    queued_at = cap.refusals()
    # The producer is paused on its full channel or still going: read on, one item at a time, until
    # it must wait again (the channels hold far fewer than the 1,000 deltas), which fails.
    error = None
    try:
        for item in stream:
            items.append(item)
            if cap.refusals() > queued_at:
                break
        for item in stream:
            items.append(item)
    except RuntimeError as e:
        error = str(e)
    cap.lift()
    again = list(open_stream(kind, base_url, keep))
    connector.join(WAIT_S)
    return {"readers_queued": readers_queued, "count": len(items),
            "text": text_of(kind, items), "error": error,
            "error_items": [i["error"] for i in items if i.get("type") == "error"],
            "again": text_of(kind, again) == WHOLE, "connected": sorted(connected),
            "connect_error": connected.get("error")}


@pytest.mark.parametrize("kind", ["chat", "agent", "broadcast", "multiplex"])
def test_a_stream_whose_producer_is_refused_a_thread_never_ends_short_in_silence(openai_fake, kind):
    with pids_group() as group:
        got = in_child(stream_cut_by_refusal, group, kind, openai_fake.base_url, timeout=3 * WAIT_S)
    assert got["readers_queued"], got
    # Where its producer had to wait while the queued readers had no thread and nothing else of the
    # runtime's would come back to them, the stream was cut short, and says so: an exception from
    # the read in progress, or an error item where it carries them. Where a thread of the runtime's
    # was to come back to them (a broadcast's upstream feed, still in its transfer), the readers
    # waited for it and the stream came through whole.
    said = ([got["error"]] if got["error"] else []) + got["error_items"]
    if got["text"] is not None:
        assert got["text"] == WHOLE, got
        assert not any("refused a thread" in s for s in said), got
    else:
        assert any("refused a thread" in s for s in said), got
    assert got["again"] and got["connected"] == ["client"], got
