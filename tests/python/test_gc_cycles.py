"""Reference cycles through corvane objects. An object that keeps Python callables reports them to
the cycle collector, so a Python object that holds a graph, tool, embedder, memory or agent built
from its own methods is freed by gc.collect(); objects in use are never cleared, and an object the
collector cleared fails with a clear error instead of crashing."""

import ctypes
import gc
import weakref

import pytest

from agent_support import calls_reply, text_reply
from corvane import providers
from corvane.agents import ReactAgent
from corvane.cache import CachedEmbeddings, MemoryEmbeddingCache, SemanticCache
from corvane.embeddings import FunctionEmbeddings, RetryingEmbeddings
from corvane.graph import Send, StateGraph
from corvane.mcp import McpServer
from corvane.memory import TokenBufferMemory, VectorStoreMemory
from corvane.prompts import LengthBasedExampleSelector
from corvane.retrieval import MemoryVectorStore, VectorRetriever
from corvane.splitters import SemanticChunker
from corvane.tools import FunctionTool, SubagentTool, TimeoutTool, tool
from openai_support import openai_fake  # noqa: F401
from tool_support import call

MB = 1 << 20
OWNERS = 40


class Owner:
    """A plain Python object carrying 1 MB, so that a leak shows."""

    def __init__(self):
        self.blob = bytearray(MB)


class GraphOwner(Owner):
    def __init__(self, url):
        super().__init__()
        g = StateGraph()
        g.add_node("a", self.step)
        g.set_entry("a")
        self.graph = g.compile()

    def step(self, state):
        return {"size": len(self.blob)}

    def use(self, fake):
        assert self.graph.invoke({}) == {"size": MB}


class ToolOwner(Owner):
    def __init__(self, url):
        super().__init__()
        self.search = tool(self.lookup)

    def lookup(self, query: str) -> int:
        """Looks the query up."""
        return len(self.blob) + len(query)

    def use(self, fake):
        assert call(self.search, {"query": "ab"}) == MB + 2


class EmbeddingsOwner(Owner):
    def __init__(self, url):
        super().__init__()
        self.embeddings = FunctionEmbeddings(self.embed, 2)

    def embed(self, texts):
        return [[float(len(self.blob)), 0.0] for _ in texts]

    def use(self, fake):
        assert self.embeddings.embed_query("x") == [float(MB), 0.0]


class MemoryOwner(Owner):
    def __init__(self, url):
        super().__init__()
        self.memory = TokenBufferMemory(100, self.count)

    def count(self, message):
        return len(self.blob) // MB

    def use(self, fake):
        self.memory.append({"role": "user", "content": "hi"})
        assert self.memory.messages() == [{"role": "user", "content": "hi"}]


class AgentOwner(Owner):
    def __init__(self, url):
        super().__init__()
        owner = self

        @tool
        def whoami(q: str) -> str:
            """Names the agent."""
            return type(owner.agent).__name__

        self.agent = ReactAgent(providers.OpenAIChat("sk-test", "gpt-4o", base_url=url), [whoami])

    def use(self, fake):
        fake.script(calls_reply(("c1", "whoami", {"q": "?"})), text_reply("done"))
        messages = self.agent.invoke("who?")["messages"]
        assert messages[2]["content"] == "ReactAgent" and messages[-1]["content"] == "done"


CYCLES = [GraphOwner, ToolOwner, EmbeddingsOwner, MemoryOwner, AgentOwner]


@pytest.mark.parametrize("kind", CYCLES, ids=lambda k: k.__name__)
def test_owner_cycles_are_collected(kind, openai_fake):
    gc.collect()
    owners = [kind(openai_fake.base_url) for _ in range(OWNERS)]
    owners[0].use(openai_fake)
    refs = [weakref.ref(o) for o in owners]
    del owners
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


# The same objects over callables that are part of no cycle: usable after a collection while
# referenced, freed by reference counting alone once dropped. Each row: the builder, a maker of a
# fresh callable, and a use of the built object.
def compiled_graph(node):
    g = StateGraph()
    g.add_node("a", node)
    g.set_entry("a")
    return g.compile()


CONTROLS = {
    "graph": (compiled_graph, lambda: lambda state: {"n": 1}, lambda c: c.invoke({}) == {"n": 1}),
    "tool": (tool, lambda: lambda q: q + "!", lambda t: call(t, {"q": "x"}) == "x!"),
    "embeddings": (lambda f: FunctionEmbeddings(f, 1), lambda: lambda texts: [[1.0] for _ in texts],
                   lambda e: e.embed_query("x") == [1.0]),
    "memory": (lambda f: TokenBufferMemory(10, f), lambda: lambda message: 1,
               lambda m: m.append({"role": "user", "content": "a"}) is None and len(m.messages()) == 1),
}


@pytest.mark.parametrize("name", list(CONTROLS))
def test_objects_without_cycles_live_while_referenced(name):
    build, make, works = CONTROLS[name]
    function = make()
    ref = weakref.ref(function)
    obj = build(function)
    del function
    gc.collect()
    assert works(obj) and ref() is not None
    del obj
    assert ref() is None


def test_a_collection_inside_a_call_keeps_what_the_call_uses():
    holder = []

    class Dropping(GraphOwner):
        def step(self, state):
            holder.clear()  # the running call now holds the last references to the cycle
            gc.collect()
            return {"size": len(self.blob)}

    holder.append(Dropping(None))
    ref = weakref.ref(holder[0])
    assert holder[0].graph.invoke({}) == {"size": MB}
    assert holder == []
    gc.collect()
    assert ref() is None


# --------------------------------------------------------------------- what each object reports

def reports(obj, target):
    return any(r is target for r in gc.get_referents(obj))


def embedder(f):
    return FunctionEmbeddings(f, 2)


def model_with_hook(f):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url="http://127.0.0.1:9", on_request=f)


def wrapped_model(f):
    m = model_with_hook(f)
    m.with_retry()
    return m


def graph_builder(f):
    g = StateGraph()
    g.add_node("a", lambda s: {})
    g.add_conditional_edges("a", f)
    return g


def routed_graph(f):
    g = graph_builder(f)
    g.set_entry("a")
    return g.compile()


def parent_graph(f):
    g = StateGraph()
    g.add_subgraph("sub", routed_graph(f))
    return g


REPORTERS = {
    "StateGraph.add_conditional_edges": graph_builder,
    "CompiledGraph": routed_graph,
    "StateGraph.add_subgraph": parent_graph,
    "GraphStream": lambda f: routed_graph(f).stream({}),
    "AgentEventStream": lambda f: ReactAgent(model_with_hook(f), []).stream("hi"),
    "Send": lambda f: Send("a", f),
    "FunctionTool": lambda f: FunctionTool("t", "d", {}, f),
    "TimeoutTool": lambda f: TimeoutTool(FunctionTool("t", "d", {}, f), 5),
    "FunctionEmbeddings": embedder,
    "RetryingEmbeddings": lambda f: RetryingEmbeddings(embedder(f)),
    "CachedEmbeddings": lambda f: CachedEmbeddings(embedder(f), MemoryEmbeddingCache()),
    "SemanticCache": lambda f: SemanticCache(embedder(f)),
    "VectorRetriever": lambda f: VectorRetriever(embedder(f), MemoryVectorStore()),
    "SemanticChunker": lambda f: SemanticChunker(embedder(f)),
    "VectorStoreMemory": lambda f: VectorStoreMemory(embedder(f)),
    "OpenAIChat(on_request)": model_with_hook,
    "OpenAIChat.with_retry": wrapped_model,
    "OpenAIChat.with_semantic_cache": lambda f: (lambda m: (m.with_semantic_cache(SemanticCache(embedder(f))), m)[1])(
        providers.OpenAIChat("sk-test", "gpt-4o", base_url="http://127.0.0.1:9")),
    "FallbackChat": lambda f: providers.FallbackChat([wrapped_model(f)]),
    "SelfConsistencyChat(voter)": lambda f: providers.SelfConsistencyChat(model_with_hook(print), voter=f),
    "ReactAgent(tools)": lambda f: ReactAgent(model_with_hook(print), [FunctionTool("t", "d", {}, f)]),
    "ReactAgent(model)": lambda f: ReactAgent(model_with_hook(f), []),
    "SubagentTool": lambda f: SubagentTool("s", "d", ReactAgent(model_with_hook(f), [])),
    "TokenBufferMemory": lambda f: TokenBufferMemory(10, f),
    "LengthBasedExampleSelector": lambda f: LengthBasedExampleSelector([], 10, counter=f),
    "McpServer(tools)": lambda f: McpServer([FunctionTool("t", "d", {}, f)]),
    "McpServer(resources)": lambda f: McpServer([], resources=[{"uri": "mem://a", "reader": f}]),
}


@pytest.mark.parametrize("name", list(REPORTERS))
def test_objects_report_what_they_keep(name):
    def f(*args, **kwargs):
        return None

    obj = REPORTERS[name](f)
    assert reports(obj, f)
    assert reports(obj, type(obj))


def test_classes_without_python_objects_stay_out_of_the_collector():
    from corvane.embeddings import OpenAIEmbeddings
    from corvane.retrieval import Bm25Index
    from corvane.tools import CalculatorTool
    for obj in (OpenAIEmbeddings("sk-test", "m", 2, base_url="http://127.0.0.1:9"), Bm25Index(), CalculatorTool(),
                MemoryVectorStore(), MemoryEmbeddingCache()):
        assert not gc.is_tracked(obj)
    assert gc.is_tracked(FunctionEmbeddings(print, 1))


# ---------------------------------------------------------------------------- cleared objects

def clear(obj):
    """Runs the type's tp_clear, as the collector does on a cycle it frees."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    slot = get_slot(type(obj), 51)  # Py_tp_clear
    assert slot
    assert ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(obj) == 0


CLEARED = "object is no longer usable: the garbage collector cleared it to break a reference cycle"


def test_a_cleared_object_fails_cleanly_and_shares_nothing_it_broke():
    def hook(model, body):
        pass

    model = model_with_hook(hook)
    agent = ReactAgent(model, [])
    clear(model)
    assert not reports(model, hook) and reports(agent, hook)
    for use in (lambda: model.invoke([{"role": "user", "content": "x"}]), model.with_retry, lambda: repr(model),
                lambda: ReactAgent(model, []), lambda: providers.RaceChat([model])):
        with pytest.raises(RuntimeError, match="^OpenAIChat " + CLEARED + "$"):
            use()
    clear(model)  # twice is harmless
    del model
    gc.collect()
    assert reports(agent, hook)


USES = {
    "CompiledGraph": lambda g: g.invoke({}),
    "FunctionTool": lambda t: t.name,
    "FunctionEmbeddings": lambda e: e.embed_query("x"),
    "TokenBufferMemory": lambda m: m.messages(),
    "Send": lambda s: s.update,
}


@pytest.mark.parametrize("name", list(USES))
def test_cleared_objects_of_each_kind(name):
    obj = REPORTERS[name](lambda *a, **k: None)
    clear(obj)
    with pytest.raises(RuntimeError, match="^" + type(obj).__name__ + " " + CLEARED):
        USES[name](obj)
    if name == "FunctionTool":
        with pytest.raises(RuntimeError, match=CLEARED):
            call(obj, {})
    if name == "Send":
        g = StateGraph()
        g.add_node("a", lambda s: {"__sends__": [obj]})
        g.add_node("b", lambda s: {})
        g.set_entry("a")
        with pytest.raises(RuntimeError, match="node `a` failed: RuntimeError: Send " + CLEARED):
            g.compile().invoke({})
    del obj
    gc.collect()
