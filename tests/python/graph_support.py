"""Building small graphs for the graph tests."""

from corvane.graph import StateGraph


def compile_graph(nodes, edges=(), entry=None, routers=(), **kw):
    """A compiled graph of `nodes` (name -> function), entered at `entry` or the first node."""
    g = StateGraph(**kw)
    for name, fn in nodes.items():
        g.add_node(name, fn)
    for a, b in edges:
        g.add_edge(a, b)
    for a, r in routers:
        g.add_conditional_edges(a, r)
    g.set_entry(entry or next(iter(nodes)))
    return g.compile()
