"""Under a limit on the process's tasks, a streamed model reply comes back by itself (the HTTP engine
ends its wait), so work beside streaming calls waits in line for their threads, within the runtime's
share, and the program keeps its reserve; and a wait refused its thread is never reported as a
cancel.

- Broadcast chat streams in a container (pids.max set before the program starts), all opened at once
  and read round-robin: every stream whole, the tasks within the share, and the program's own thread
  and subprocess.run right at every probe.
- Chat streams dripping while the limit is lowered to the process's tasks + 1 or + 0: new graph
  streams wait for the streams' threads and are right; at + 1 the program's own thread and child
  are right meanwhile.
- Graph streams whose node waits for a retriever's children (tasks of the runtime's, joined one by
  one or as a set, each in a model call of its own), the limit lowered to the process's tasks + 0:
  new graph streams wait for the children's threads and are right, but for the one that meets the
  refusal itself.
- A graph whose start fans out to a node that sleeps and one that reads a dripping chat stream, under
  tasks + 0 while more graph streams are opened: each stream right, or ended by the refusal's text;
  none ends "cancelled".

Each case runs in a child process of its own (a pids cgroup, or an ordinary user under RLIMIT_NPROC),
side by side. With CORVANE_THREAD_CASES=full: the figures first reported (60 streams in a container
of 64 and 90 in one of 96, replies that drip for 10 s, the RLIMIT_NPROC forms, 5 fan-out rounds)."""

import concurrent.futures
import contextlib
import os
import threading
import time

import pytest

from child_support import build_runtime, in_child, one_node_graph
from openai_support import dripped_text, dripping_chat, openai_fake  # noqa: F401
from tests.fakes import openai as openai_mod
from tests.fakes.base import Reply
from pids_support import PidsCap, pids_group
from test_blocking_pool_thread_limit import PROGRAM_TASKS, main_thread_work
from test_thread_room_back import UID_BASE, _as_ordinary_user
from test_thread_wait_on_program import REFUSED

FULL = os.environ.get("CORVANE_THREAD_CASES") == "full"
PIECES = 10  # pieces of each dripping reply
WAIT_S = 60  # a bound on each case, never reached when things work
PROBE = ["python_thread", "subprocess_run"]  # the program's own calls, at each probe
# pids.max, streams opened at once, seconds each reply drips.
CONTAINERS = [(64, 60, 2), (96, 90, 2)] if FULL else [(64, 60, 1)]
CHATS, CHAT_DRIP_S = (20, 10) if FULL else (20, 3)  # chat streams dripping beside the lowered limit
NEW_STREAMS = 5  # graph streams opened beside them
FAN_OUT_ROUNDS = 5 if FULL else 2


def drip(seconds):
    return [{"role": "user", "content": f"drip {PIECES} {seconds}"}]


def sample_peak(tasks, peak, done):
    while not done.is_set():
        peak[0] = max(peak[0], tasks())
        time.sleep(0.005)


def broadcasts_in_a_container(group, base_url, container, streams, drip_s):
    """`streams` broadcast chat streams, each subscribed once and dripping for `drip_s`, opened at
    once in a container of pids.max `container` and read round-robin; the program probes its own
    thread and child meanwhile."""
    import corvane
    from corvane import agents
    from corvane.providers import OpenAIChat

    cap = PidsCap(group)
    cap.limit(container)
    chat = OpenAIChat("sk-test", "m", base_url=base_url)
    chat.invoke([{"role": "user", "content": "hi"}])  # the HTTP engine is up
    build_runtime()
    reserve = corvane._runtime_stats()["thread_reserve"]
    peak, done, probes = [0], threading.Event(), []

    def probe():
        for at in (0.3, drip_s, 2 * drip_s):
            time.sleep(max(0.0, started + at - time.monotonic()))
            probes.append(main_thread_work(base_url, "/tmp", PROBE))

    helpers = [threading.Thread(target=sample_peak, args=(cap.current, peak, done)), threading.Thread(target=probe)]
    started = time.monotonic()
    for t in helpers:
        t.start()
    subs = [agents.broadcast_chat_stream(chat, drip(drip_s)).subscribe() for _ in range(streams)]
    texts, ends, odd = [""] * streams, [None] * streams, []
    live = list(range(streams))
    while live:
        for i in list(live):
            try:
                item = next(subs[i])
            except StopIteration:
                live.remove(i)
                continue
            except RuntimeError as e:
                odd.append(str(e))
                live.remove(i)
                continue
            if item["type"] == "delta":
                texts[i] += item["text"]
            elif item["type"] == "done":
                ends[i] = item["text"]
            else:
                odd.append(item)
    took = time.monotonic() - started
    helpers[1].join(WAIT_S)
    done.set()
    helpers[0].join()
    whole = sum(1 for t, e in zip(texts, ends) if t == e == dripped_text(PIECES))
    return {"whole": whole, "odd": [str(o) for o in odd[:3]], "peak": peak[0], "share": container - reserve,
            "probes": probes, "took": round(took, 1), "refused": cap.refusals()}


def test_broadcast_streams_in_a_container_wait_for_their_threads(openai_fake):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups")
    openai_fake.route("POST", "/v1/chat/completions", dripping_chat)
    with contextlib.ExitStack() as stack:
        groups = [stack.enter_context(pids_group()) for _ in CONTAINERS]
        with concurrent.futures.ThreadPoolExecutor(len(CONTAINERS)) as pool:
            futures = [pool.submit(in_child, broadcasts_in_a_container, group, openai_fake.base_url, *c,
                                   timeout=4 * WAIT_S) for group, c in zip(groups, CONTAINERS)]
            got = {c: f.result() for c, f in zip(CONTAINERS, futures)}
    for c, g in got.items():
        print(f"\n{c}: {g}")
    for (container, streams, _), g in got.items():
        # Every stream came through whole; the runtime stayed within its share (the program's own
        # few threads aside), and the program's thread and child were right whenever it asked.
        assert g["whole"] == streams and g["odd"] == [], g
        assert g["peak"] <= g["share"] + PROGRAM_TASKS, g
        assert g["probes"] == [dict.fromkeys(PROBE, "ok")] * 3, g


def read_to_the_end(stream, texts, i, odd):
    """Reads chat `stream` to its end, adding its text to texts[i]."""
    try:
        for item in stream:
            texts[i] += item["text"] if item["type"] == "delta" else ""
    except RuntimeError as e:
        odd.append(str(e))


def chat_streams_beside_a_lowered_limit(group, base_url, margin, uid):
    """CHATS chat streams dripping for CHAT_DRIP_S, each read by a thread of the program's, the limit
    lowered to the process's tasks + `margin` (a pids group, or RLIMIT_NPROC as an ordinary user):
    NEW_STREAMS graph streams opened then, and at margin 1 the program's own thread and child."""
    import resource

    from corvane.providers import OpenAIChat

    if group is None:
        import subprocess  # noqa: F401 (imported while the interpreter's own files can be read)
        _as_ordinary_user(uid)
    else:
        cap = PidsCap(group)
    chat = OpenAIChat("sk-test", "m", base_url=base_url)
    chat.invoke([{"role": "user", "content": "hi"}])
    build_runtime()
    graph = one_node_graph("node", lambda s: {"out": s["i"]})
    chats = [chat.stream(drip(CHAT_DRIP_S)) for _ in range(CHATS)]
    texts, odd = [next(c)["text"] for c in chats], []  # each stream's thread is in its reply
    readers = [threading.Thread(target=read_to_the_end, args=(c, texts, i, odd)) for i, c in enumerate(chats)]
    for t in readers:
        t.start()
    if group is not None:
        cap.limit(cap.current() + margin)
    else:
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + margin, hard))
    opened = time.monotonic()
    new = [graph.stream({"i": i}) for i in range(NEW_STREAMS)]
    probe = main_thread_work(base_url, "/tmp", PROBE) if margin >= 1 else None
    right = 0
    for i, s in enumerate(new):
        try:
            events = list(s)
            right += [e["type"] for e in events][-1] == "graph_end" and events[2]["update"] == {"out": i}
        except RuntimeError as e:
            odd.append(str(e))
    took = time.monotonic() - opened
    for t in readers:
        t.join(WAIT_S)
    if group is not None:
        cap.lift()
    else:
        resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
    return {"whole": sum(t == dripped_text(PIECES) for t in texts), "right": right, "odd": odd[:3],
            "probe": probe, "took": round(took, 1)}


def test_new_work_waits_for_streamed_replies_under_a_lowered_limit(openai_fake):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups and an ordinary user of its own")
    openai_fake.route("POST", "/v1/chat/completions", dripping_chat)
    cases = [(margin, "pids") for margin in (0, 1)] + ([(margin, "nproc") for margin in (0, 1)] if FULL else [])
    with contextlib.ExitStack() as stack:
        groups = {c: stack.enter_context(pids_group()) if c[1] == "pids" else None for c in cases}
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            futures = {c: pool.submit(in_child, chat_streams_beside_a_lowered_limit, groups[c], openai_fake.base_url,
                                      c[0], UID_BASE + 400 + i, timeout=4 * WAIT_S)
                       for i, c in enumerate(cases)}
            got = {c: f.result() for c, f in futures.items()}
    for c, g in got.items():
        print(f"\n{c}: {g}")
    for c, g in got.items():
        # The new streams waited for the streamed replies' threads, none refused, and all came right;
        # with a task to spare the program's own thread and child were right meanwhile.
        assert g["whole"] == CHATS and g["right"] == NEW_STREAMS and g["odd"] == [], (c, g)
        assert g["probe"] in (None, dict.fromkeys(PROBE, "ok")) and (g["probe"] is not None) == (c[0] >= 1), (c, g)


WAITING, CHILD_S = 8, 2  # graph streams each waiting on a retriever's two children; seconds a child's call takes


def slow_embeddings(arrivals):
    """A route for the embeddings endpoint: the usual answer, its body's last bytes sent CHILD_S late;
    each request's arrival is a line added to the file in folder `arrivals` named as its first input."""
    def route(request):
        import json

        with open(os.path.join(arrivals, request.json()["input"][0]), "a") as f:
            f.write("in\n")
        body = json.dumps(openai_mod.embeddings_reply([openai_mod.vector_for(t, 8) for t in request.json()["input"]]))
        return Reply(200, b"", [("Content-Type", "application/json")], chunks=[body[:-1].encode(), body[-1:].encode()],
                     chunk_delay=CHILD_S)

    return route


def children_beside_a_lowered_limit(group, base_url, arrivals, kind):
    """WAITING graph streams, each node waiting for the two children of retriever `kind` (tasks of the
    runtime's: an EnsembleRetriever joins each, a RaceRetriever waits for the next of its set), each
    child's query embedding a model call of CHILD_S; the limit lowered to the process's tasks + 0 once
    every child is in its call, and NEW_STREAMS graph streams opened then."""
    from corvane import embeddings as E, retrieval as R

    cap = PidsCap(group)
    build_runtime()
    store = R.MemoryVectorStore()
    store.add([{"content": "x", "id": "only"}], [[1.0] * 8])
    embed = E.OpenAIEmbeddings("sk-test", "text-embedding-3-small", 8, base_url=base_url)
    retriever = getattr(R, kind)([R.VectorRetriever(embed, store) for _ in range(2)])
    waiting = one_node_graph("node", lambda s: {"ids": [d["id"] for d in retriever.retrieve(kind, 1)]})
    streams = [waiting.stream({}) for _ in range(WAITING)]
    heads = [next(s) for s in streams]  # each run has started
    deadline = time.monotonic() + WAIT_S

    def in_calls():
        with open(os.path.join(arrivals, kind)) as f:
            return len(f.readlines())

    while in_calls() < 2 * WAITING and time.monotonic() < deadline:
        time.sleep(0.01)
    calls = in_calls()
    cap.limit(cap.current())
    new = [one_node_graph("n", lambda s: {"out": s["i"]}).stream({"i": i}) for i in range(NEW_STREAMS)]
    right, refused, odd = 0, 0, []
    for i, s in enumerate(new):
        try:
            events = list(s)
            right += events[-1]["type"] == "graph_end" and events[2]["update"] == {"out": i}
        except RuntimeError as e:
            refused += REFUSED in str(e)
            odd.append(str(e))
    found = 0
    for head, s in zip(heads, streams):
        try:
            events = [head, *s]
            found += events[-1]["type"] == "graph_end" and events[2]["update"] == {"ids": ["only"]}
        except RuntimeError as e:
            odd.append(str(e))
    cap.lift()
    return {"in_calls": calls, "right": right, "refused": refused, "found": found, "odd": odd[:3]}


def test_new_work_waits_for_tasks_in_their_calls(openai_fake, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups")
    kinds = ["EnsembleRetriever", "RaceRetriever"]
    for kind in kinds:
        (tmp_path / kind).write_text("")
    openai_fake.route("POST", "/v1/embeddings", slow_embeddings(str(tmp_path)))
    with contextlib.ExitStack() as stack:
        groups = [stack.enter_context(pids_group()) for _ in kinds]
        with concurrent.futures.ThreadPoolExecutor(len(kinds)) as pool:
            futures = [pool.submit(in_child, children_beside_a_lowered_limit, group, openai_fake.base_url,
                                   str(tmp_path), kind, timeout=4 * WAIT_S) for group, kind in zip(groups, kinds)]
            got = {kind: f.result() for kind, f in zip(kinds, futures)}
    for kind, g in got.items():
        print(f"\n{kind}: {g}")
    for kind, g in got.items():
        # The nodes' waits on their children come back with the children's calls: the new streams
        # waited in line for their threads and came right, but for the one that met the refusal
        # itself as it was submitted (a reading before the limit was lowered still showed room).
        assert g["in_calls"] == 2 * WAITING and g["found"] == WAITING, (kind, g)
        assert g["right"] + g["refused"] == NEW_STREAMS and g["refused"] <= 1, (kind, g)


def fan_out_beside_more_streams(group, base_url):
    """A graph whose start fans out to `a` (sleeps 1 s) and `b` (reads a chat stream dripping for 2 s),
    streamed; the limit lowered to the process's tasks + 0 once both run, and two more graph streams
    opened then. Each stream's events, or the error its read raised after them."""
    from corvane.graph import START, StateGraph
    from corvane.providers import OpenAIChat

    cap = PidsCap(group)
    chat = OpenAIChat("sk-test", "m", base_url=base_url)
    chat.invoke([{"role": "user", "content": "hi"}])
    build_runtime()

    def b(s):
        return {"b": "".join(i["text"] for i in chat.stream(drip(2)) if i["type"] == "delta")}

    g = StateGraph()
    g.add_node("a", lambda s: (time.sleep(1), {"a": 1})[1])
    g.add_node("b", b)
    g.add_edge(START, "a")
    g.add_edge(START, "b")
    fan = g.compile()
    first = fan.stream({})
    events = [next(first)]
    time.sleep(0.4)  # both nodes run, b in its reply
    cap.limit(cap.current())
    more = [one_node_graph("n", lambda s: {"out": s["i"]}).stream({"i": i}) for i in range(2)]
    got = []
    for s, head in ((first, events), *((m, []) for m in more)):
        try:
            got.append({"events": head + list(s), "raised": None})
        except RuntimeError as e:
            got.append({"events": head, "raised": str(e)})
    cap.lift()
    return got


def test_a_refused_wait_is_never_reported_as_a_cancel(openai_fake):
    if os.geteuid() != 0:
        pytest.skip("needs root for pids cgroups")
    openai_fake.route("POST", "/v1/chat/completions", dripping_chat)
    with contextlib.ExitStack() as stack:
        groups = [stack.enter_context(pids_group()) for _ in range(FAN_OUT_ROUNDS)]
        with concurrent.futures.ThreadPoolExecutor(FAN_OUT_ROUNDS) as pool:
            futures = [pool.submit(in_child, fan_out_beside_more_streams, group, openai_fake.base_url,
                                   timeout=2 * WAIT_S) for group in groups]
            rounds = [f.result() for f in futures]
    for r in rounds:
        print(f"\n{r}")
    for first, *more in rounds:
        for s in (first, *more):
            errors = [e["error"] for e in s["events"] if e["type"] == "node_error"]
            # No node ends "cancelled": nothing cancelled it.
            assert "cancelled" not in errors, s
            # Right, or ended by the refusal after what it delivered, never short in silence.
            if s["raised"] is not None or errors:
                assert REFUSED in str(s["raised"]) and all(REFUSED in e for e in errors), s
            else:
                assert s["events"][-1]["type"] == "graph_end", s
        if first["raised"] is None:
            ends = {e["node"]: e["update"] for e in first["events"] if e["type"] == "node_end"}
            assert ends == {"a": {"a": 1}, "b": {"b": dripped_text(PIECES)}}, first
