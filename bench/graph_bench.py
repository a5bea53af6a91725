"""Graph engine overhead: zero-I/O graphs compiled once and invoked in a hot loop, beside the same
Python functions called directly and, for the fan-outs, beside a `ThreadPoolExecutor` running them.

  seq      3-node chain, each node writes one counter key                 (3 node runs per invoke)
  par      fan-out to 5 workers appending to a list, then a summariser    (7 node runs per invoke)
  fan-W    fan-out to W workers (W = 1, 2, 5, 8), then a summariser
  fan-5/1  the 5-way fan-out with max_parallel=1

For each: wall microseconds per invoke, process CPU microseconds per invoke (all threads) and the
calling thread's own CPU per invoke. The peer for fan-W runs the fan node, then the W workers
through one long-lived ThreadPoolExecutor (submit + result), then the summariser. Rounds of ours
and the peer's are interleaved and the medians are printed.
Run: .venv/bin/python bench/graph_bench.py [--quick]
"""
import concurrent.futures
import statistics
import sys
import time

from corvane.graph import Send, StateGraph


def seq_nodes():
    return [lambda s: {"a": 1}, lambda s: {"b": 2}, lambda s: {"c": 3}]


def build_seq():
    g = StateGraph()
    names = ["n0", "n1", "n2"]
    for name, fn in zip(names, seq_nodes()):
        g.add_node(name, fn)
    g.set_entry("n0")
    g.add_edge("n0", "n1")
    g.add_edge("n1", "n2")
    return g.compile()


def direct_seq():
    fns = seq_nodes()

    def run():
        state = {}
        for fn in fns:
            state.update(fn(dict(state)))
        return state

    return run


def make_fan(width):
    def fan(state):
        return {"__sends__": [Send("w", {"i": i}) for i in range(width)]}

    return fan


def worker(state):
    return {"items": [state["i"]]}


def summarise(state):
    return {"count": len(state["items"])}


def build_fan(width, max_parallel=16):
    g = StateGraph(max_parallel=max_parallel)
    g.add_node("fan", make_fan(width))
    g.add_node("w", worker)
    g.add_node("sum", summarise)
    g.set_entry("fan")
    g.add_edge("w", "sum")
    return g.compile()


def direct_fan(width):
    fan = make_fan(width)

    def run():
        state = {"items": []}
        fan(dict(state))
        for i in range(width):
            state["items"].extend(worker(dict(state, i=i))["items"])
        state.update(summarise(dict(state)))
        return state

    return run


def pool_fan(pool, width):
    fan = make_fan(width)

    def run():
        state = {"items": []}
        fan(dict(state))
        futures = [pool.submit(worker, dict(state, i=i)) for i in range(width)]
        for f in futures:
            state["items"].extend(f.result()["items"])
        state.update(summarise(dict(state)))
        return state

    return run


def measure(fn, n):
    """(wall, process CPU, calling-thread CPU) microseconds per call over n calls."""
    w0, c0, t0 = time.perf_counter(), time.process_time(), time.thread_time()
    for _ in range(n):
        fn()
    w1, c1, t1 = time.perf_counter(), time.process_time(), time.thread_time()
    return ((w1 - w0) / n * 1e6, (c1 - c0) / n * 1e6, (t1 - t0) / n * 1e6)


def medians(rows):
    return tuple(statistics.median(r[i] for r in rows) for i in range(3))


def main():
    quick = "--quick" in sys.argv
    rounds = 5 if quick else 11
    scale = 1 if quick else 5
    pool = concurrent.futures.ThreadPoolExecutor(16)

    seq_graph = build_seq()
    assert seq_graph.invoke({}) == {"a": 1, "b": 2, "c": 3}
    workloads = [("seq", 3, 400 * scale, lambda: seq_graph.invoke({}), None, direct_seq())]
    par_graph = build_fan(5)
    workloads.append(("par", 7, 100 * scale, lambda: par_graph.invoke({"items": []}), None, direct_fan(5)))
    for width in (1, 2, 5, 8):
        graph = build_fan(width)
        assert graph.invoke({"items": []})["count"] == width
        workloads.append((f"fan-{width}", width + 2, 100 * scale, lambda g=graph: g.invoke({"items": []}),
                          pool_fan(pool, width), direct_fan(width)))
    serial = build_fan(5, max_parallel=1)
    assert serial.invoke({"items": []})["count"] == 5
    workloads.append(("fan-5/1", 7, 100 * scale, lambda: serial.invoke({"items": []}), pool_fan(pool, 5),
                      direct_fan(5)))

    print(f"medians of {rounds} interleaved rounds; us per invoke (wall / process CPU / calling thread CPU)")
    print(f"{'workload':<9}{'corvane wall':>13}{'cpu':>8}{'caller':>8}   {'pool wall':>10}{'cpu':>8}"
          f"{'caller':>8}   {'direct':>7}  {'wall ratio pool/corvane':>23}  {'cpu/wall':>8}")
    for name, nodes, n, graph_call, pool_call, direct_call in workloads:
        for _ in range(min(n, 200)):  # warm up
            graph_call()
            if pool_call:
                pool_call()
        ours, peer = [], []
        for _ in range(rounds):
            ours.append(measure(graph_call, n))
            if pool_call:
                peer.append(measure(pool_call, n))
        g = medians(ours)
        d = measure(direct_call, n * 10)[0]
        if pool_call:
            p = medians(peer)
            peer_text = f"{p[0]:>10.1f}{p[1]:>8.1f}{p[2]:>8.1f}"
            ratio = f"{p[0] / g[0]:>23.2f}"
        else:
            peer_text, ratio = f"{'-':>10}{'':>8}{'':>8}", f"{'-':>23}"
        print(f"{name:<9}{g[0]:>13.1f}{g[1]:>8.1f}{g[2]:>8.1f}   {peer_text}   {d:>7.2f}  {ratio}  "
              f"{g[1] / g[0]:>8.2f}")
    pool.shutdown()


if __name__ == "__main__":
    main()
