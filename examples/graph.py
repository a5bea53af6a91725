"""A state graph: a `Send` fan-out, a checkpoint per superstep, an interrupt, then `resume`.

Runs offline: the nodes are plain Python functions.
"""
from corvane.graph import END, Send, StateGraph

def plan(state):  # a node returns an update; "__sends__" fans out, one task per Send
    return {"__sends__": [Send("research", {"topic": t}) for t in state["topics"]]}

def research(state):  # runs once per Send, with the state plus the Send's update
    return {"notes": [f"{state['topic']}: {len(state['topic'])} letters"]}  # lists append

def draft(state):
    return {"draft": "; ".join(sorted(state["notes"]))}

def publish(state):
    return {"published": state["approved"]}

g = StateGraph()
for name, fn in [("plan", plan), ("research", research), ("draft", draft), ("publish", publish)]:
    g.add_node(name, fn)
g.set_entry("plan")
g.add_edge("research", "draft")
g.add_edge("draft", "publish")
g.add_edge("publish", END)
g.interrupt_before("publish")  # a person approves before publishing
graph = g.compile()

try:
    graph.invoke({"topics": ["graphs", "agents", "retrieval"], "notes": []}, thread_id="run-1")
except RuntimeError as stop:  # an interrupt ends invoke with RuntimeError; the checkpoint stays
    print(stop)
last = graph.state_history("run-1")[-1]  # {thread_id, step, state, next_nodes, pending_interrupt, ts_ms}
print("paused before", last["next_nodes"], "with draft:", last["state"]["draft"])
print(graph.resume("run-1", {"approved": True}))  # the update is merged, then the run goes on
