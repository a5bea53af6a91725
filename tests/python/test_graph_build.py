"""corvane.graph: the builder, compile checks, Send, rendering and the method signatures."""
import inspect

import pytest

from corvane.graph import END, START, CompiledGraph, GraphStream, Send, StateGraph


def noop(state):
    return None


def outline_graph():
    g = StateGraph()
    g.add_node("b", noop)
    g.add_node("a", noop)
    g.add_conditional_edges("b", lambda s: "a")
    g.add_edge("a", "b")
    g.set_entry("a")
    return g


OUTLINE = (
    "corvane StateGraph\n"
    "  nodes (3):\n"
    "    - Start\n"
    "    - a\n"
    "    - b\n"
    "  edges:\n"
    "    Start -> a\n"
    "    a -> b\n"
    "    b -> ? (conditional)\n"
)
MERMAID = (
    "graph TD\n"
    "    __start__((Start))\n"
    "    a[a]\n"
    "    b[b]\n"
    "    __start__ --> a\n"
    "    a --> b\n"
    "    b_q{?}\n"
    "    b -.-> b_q\n"
)


def test_render_outline_and_mermaid_before_and_after_compile():
    g = outline_graph()
    assert g.to_ascii() == OUTLINE
    assert g.to_mermaid() == MERMAID
    g.add_node("c", noop)  # rendering leaves the builder usable
    g.add_edge("b", END)
    ascii_before = g.to_ascii()
    assert "    - End\n" in ascii_before and "    b -> End\n" in ascii_before
    compiled = g.compile()
    assert compiled.to_ascii() == ascii_before
    assert "    __end__(((End)))\n" in compiled.to_mermaid()
    with pytest.raises(RuntimeError, match="^graph already compiled \u2014 use CompiledGraph.to_ascii$"):
        g.to_ascii()
    with pytest.raises(RuntimeError, match="^graph already compiled \u2014 use CompiledGraph.to_mermaid$"):
        g.to_mermaid()


def test_mermaid_ids_and_sorting():
    g = StateGraph()
    for name in ["zeta", "Alpha", "my node", "1st"]:
        g.add_node(name, noop)
    g.set_entry("zeta")
    g.add_edge("zeta", "zeta")
    g.add_edge("zeta", "zeta")  # the duplicate is drawn once
    assert g.to_mermaid() == (
        "graph TD\n"
        "    n1st[1st]\n"
        "    Alpha[Alpha]\n"
        "    __start__((Start))\n"
        "    my_node[my node]\n"
        "    zeta[zeta]\n"
        "    __start__ --> zeta\n"
        "    zeta --> zeta\n"
    )


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda g: None, "entry point not set"),
        (lambda g: g.set_entry("ghost"), "unknown node `ghost`"),
        (lambda g: (g.add_conditional_edges(START, noop), g.add_conditional_edges("nowhere", noop)),
         "unknown node `nowhere`"),
    ],
)
def test_compile_errors_spend_the_builder(build, message):
    g = StateGraph()
    build(g)
    with pytest.raises(RuntimeError) as e:
        g.compile()
    assert str(e.value) == message
    with pytest.raises(RuntimeError, match="^graph already compiled$"):
        g.compile()


def test_compile_accepts_end_edges_router_entries_and_unknown_interrupts():
    g = StateGraph()
    g.add_node("a", noop)
    g.add_conditional_edges(START, lambda s: "a")
    g.add_edge("a", END)
    g.interrupt_before("not-a-node")
    g.interrupt_after("not-a-node")
    assert isinstance(g.compile(), CompiledGraph)


def test_spent_builder_refuses_every_change():
    g = StateGraph()
    g.add_node("a", noop)
    g.set_entry("a")
    compiled = g.compile()
    calls = [
        lambda: g.add_node("b", noop),
        lambda: g.add_edge("a", "b"),
        lambda: g.add_conditional_edges("a", noop),
        lambda: g.add_subgraph("s", compiled),
        lambda: g.set_entry("a"),
        lambda: g.interrupt_before("a"),
        lambda: g.interrupt_after("a"),
        g.compile,
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^graph already compiled$"):
            call()


def test_argument_errors():
    with pytest.raises(OverflowError):
        StateGraph(max_parallel=-1)
    with pytest.raises(OverflowError):
        StateGraph(recursion_limit=-1)
    g = StateGraph()
    with pytest.raises(TypeError, match="^argument 'name': "):
        g.add_node(1, noop)
    with pytest.raises(TypeError, match="^argument 'to': "):
        g.add_edge("a", None)
    with pytest.raises(TypeError, match="^argument 'sub': 'int' object cannot be converted to 'CompiledGraph'$"):
        g.add_subgraph("s", 5)
    with pytest.raises(TypeError, match="^argument 'goto': "):
        Send(3, {})
    with pytest.raises(TypeError):
        CompiledGraph()
    with pytest.raises(TypeError):
        GraphStream()


def test_send_repr_and_attributes():
    d = {"item": 1}
    s = Send("w", d)
    assert repr(s) == "Send(goto='w', update={'item': 1})"
    assert s.goto == "w"
    assert s.update is d
    with pytest.raises(AttributeError):
        s.goto = "x"

    class BadStr:
        def __str__(self):
            raise ValueError("no")

    assert repr(Send("it's", BadStr())) == "Send(goto='it's', update=?)"


def test_text_signatures():
    expected = {
        StateGraph.add_node: "($self, name, func)",
        StateGraph.add_conditional_edges: "($self, from, router)",
        StateGraph.compile: "($self)",
        CompiledGraph.invoke: "($self, state, thread_id=None)",
        CompiledGraph.resume: "($self, thread_id, update=None)",
        CompiledGraph.fork_at: "($self, thread_id, source_step, new_thread_id)",
    }
    for method, sig in expected.items():
        assert method.__text_signature__ == sig, method
    assert str(inspect.signature(StateGraph)) == "(max_parallel=16, recursion_limit=25)"
    assert str(inspect.signature(Send)) == "(goto, update)"
    assert StateGraph.add_conditional_edges.__doc__ == (
        "Conditional edges: `router` is a Python callable `dict -> str | list[str]`."
    )
