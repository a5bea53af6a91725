"""A pytest plugin, not a test: plays a bound on calls at once broken, from the Python entry points
(corvane itself untouched), so that a check of such a bound can be seen to fail. E.g.

    BROKEN_BOUND=plus1 PYTHONPATH=tests/python .venv/bin/python -m pytest -p broken_bounds \
        tests/python/test_tool_dispatch.py::test_concurrency_bound

BROKEN_BOUND=plus1       every bound passed is one too high (0, which runs as 1, becomes 2)
BROKEN_BOUND=ignored     every bound passed is 2**32
BROKEN_BOUND=after_first every bound holds until the first call has finished; then one call more may
                         start (a place given back twice)

ReactAgent's cap of 16 cannot be passed from Python: its tools are rebuilt so that the first call
(plus1) or every call (ignored) gives its place back to the agent at once while the call runs on, on
a thread of its own: the agent then starts one call more than its cap (or all).

after_first passes every bound as it is (ReactAgent's tools too), and plays the place given back
twice where the checks count the calls (InFlight, for a Python callback or a route of a fake alike):
of each gathering count, the first call to come in after one has finished gives its place back at
once while it runs on. Its answer goes back to corvane straight away, while its time in flight, as
the count sees it (gathered and held like any other call), goes on, on a thread of its own: corvane,
its place free, may start one call more than the bound meanwhile."""

import os
import sys
import threading

from corvane import agents, embeddings, evaluators, graph, retrieval, tools

MODE = os.environ.get("BROKEN_BOUND", "plus1")
assert MODE in ("plus1", "ignored", "after_first"), MODE


def broken(v):
    if MODE == "ignored":
        return 2**32
    return v if v >= 2**32 else max(v, 1) + 1


def rebind(fn, name, pos):
    def wrapper(*args, **kw):
        if name in kw:
            kw[name] = broken(kw[name])
        elif len(args) > pos:
            args = args[:pos] + (broken(args[pos]),) + args[pos + 1:]
        given = kw.get(name, args[pos] if len(args) > pos else "its default")
        print(f"[broken_bounds] {getattr(fn, '__name__', fn)}: {name} {given}", file=sys.stderr)
        return fn(*args, **kw)
    return wrapper


BOUNDS = [
    (agents, "batch_chat", "max_concurrency", 2),
    (agents, "tool_dispatch_concurrent", "max_concurrency", 2),
    (embeddings, "embed_documents_concurrent", "max_concurrency", 3),
    (embeddings, "BedrockEmbeddings", "max_concurrency", 9),
    (retrieval, "LlmExtractCompressor", "max_concurrency", 2),
    (retrieval, "retrieve_concurrent", "max_concurrency", 3),
    (retrieval, "evaluate_generation", "max_concurrency", 2),
    (evaluators, "run_eval", "max_parallel", 3),
    (graph, "StateGraph", "max_parallel", 0),
]

_FunctionTool = tools.FunctionTool
_made = {}  # id(tool) -> (tool, its arguments)


def FunctionTool(*args, **kw):
    t = _FunctionTool(*args, **kw)
    _made[id(t)] = (t, args, kw)
    return t


def _detaching(func):
    count, lock = [0], threading.Lock()

    def call(*a, **kw):
        with lock:
            count[0] += 1
            first = count[0] == 1
        if MODE == "ignored" or first:
            threading.Thread(target=func, args=a, kwargs=kw, daemon=True).start()
            return kw.get("echo")
        return func(*a, **kw)
    return call


def _rebuilt(t):
    if id(t) not in _made:
        return t
    _, args, kw = _made[id(t)]
    args = list(args)
    if "func" in kw:
        kw = dict(kw, func=_detaching(kw["func"]))
    else:
        args[3] = _detaching(args[3])
    print(f"[broken_bounds] ReactAgent tool {args[0]}: places given back early ({MODE})", file=sys.stderr)
    return _FunctionTool(*args, **kw)


_ReactAgent = agents.ReactAgent


def ReactAgent(model, tools_, *args, **kw):
    return _ReactAgent(model, [_rebuilt(t) for t in tools_], *args, **kw)


def after_first():
    import inflight_support

    counted = inflight_support.InFlight
    enter, leave = counted.enter, counted.leave
    early = threading.local()  # the count whose call on this thread gave its place back

    def entering(self):
        with self.cond:
            first = bool(self.gather) and self.done > 0 and not getattr(self, "_gave_back", False)
            self._gave_back = getattr(self, "_gave_back", False) or first
        if not first:
            return enter(self)
        print(f"[broken_bounds] a place given back twice after the first call ({self.gather})", file=sys.stderr)
        early.count = self
        threading.Thread(target=lambda: (enter(self), leave(self)), daemon=True).start()

    def leaving(self):
        if getattr(early, "count", None) is self:
            early.count = None
            return
        leave(self)

    counted.enter, counted.leave = entering, leaving


if MODE == "after_first":
    after_first()
else:
    for mod, attr, name, pos in BOUNDS:
        setattr(mod, attr, rebind(getattr(mod, attr), name, pos))
    tools.FunctionTool = FunctionTool
    agents.ReactAgent = ReactAgent
