"""corvane.graph: checkpoints seen from Python — resume, state_history, rewind_to, fork_at, clear_thread."""
import pytest

from corvane.graph import END, StateGraph


def review_graph(calls):
    """draft -> review (interrupt before) -> publish; each node appends its name to "log"."""
    def node(name):
        def run(state):
            calls.append((name, state))
            return {"log": [name]}
        return run

    g = StateGraph()
    for name in ["draft", "review", "publish"]:
        g.add_node(name, node(name))
    g.set_entry("draft")
    g.add_edge("draft", "review")
    g.add_edge("review", "publish")
    g.add_edge("publish", END)
    g.interrupt_before("review")
    return g.compile()


def test_interrupt_then_resume_merges_the_update():
    calls = []
    c = review_graph(calls)
    with pytest.raises(RuntimeError, match="^interrupted at node `review`$"):
        c.invoke({"log": [], "n": 1}, thread_id="t")
    history = c.state_history("t")
    assert [h["step"] for h in history] == [1, 1]
    entry = history[1]
    assert list(entry) == ["thread_id", "step", "state", "next_nodes", "pending_interrupt", "ts_ms"]
    assert entry["thread_id"] == "t"
    assert entry["state"] == {"log": ["draft"], "n": 1}
    assert entry["next_nodes"] == ["review"]
    assert entry["pending_interrupt"] == {"node": "review", "payload": None}
    assert history[0]["pending_interrupt"] is None
    assert isinstance(entry["ts_ms"], int) and entry["ts_ms"] >= history[0]["ts_ms"]

    out = c.resume("t", {"log": ["human"], "n": 2})
    assert out == {"log": ["draft", "human", "review", "publish"], "n": 2}
    assert calls[1] == ("review", {"log": ["draft", "human"], "n": 2})
    # The resumed run numbers its supersteps from 1 again, after the earlier checkpoints.
    assert [h["step"] for h in c.state_history("t")] == [1, 1, 1, 2]
    # Resuming a finished thread runs nothing and returns the stored state merged with the update.
    before = len(calls)
    assert c.resume("t") == out
    assert c.resume("t", {"extra": True}) == dict(out, extra=True)
    assert len(calls) == before


def test_interrupt_after_resumes_with_the_recorded_successors():
    calls = []
    g = StateGraph()
    g.add_node("a", lambda s: calls.append("a") or {"a": 1})
    g.add_node("b", lambda s: calls.append("b") or {"b": 1})
    g.set_entry("a")
    g.add_edge("a", "b")
    g.interrupt_after("a")
    c = g.compile()
    with pytest.raises(RuntimeError, match="^interrupted at node `a`$"):
        c.invoke({}, "t")
    assert c.resume("t") == {"a": 1, "b": 1}
    assert calls == ["a", "b"]


def test_resume_errors():
    c = review_graph([])
    with pytest.raises(RuntimeError) as e:
        c.resume("never-ran")
    assert str(e.value) == "checkpoint error: no checkpoint for never-ran"
    assert c.state_history("never-ran") == []
    assert c.clear_thread("never-ran") is None
    with pytest.raises(TypeError, match="^argument 'update': "):
        c.resume("t", [1])
    with pytest.raises(TypeError, match="^argument 'thread_id': "):
        c.resume(1)


def test_resume_after_a_failed_superstep_runs_it_again():
    attempts = []

    def flaky(state):
        attempts.append(1)
        if len(attempts) == 1:
            raise RuntimeError("first try")
        return {"ok": True}

    g = StateGraph()
    g.add_node("a", lambda s: {"a": 1})
    g.add_node("flaky", flaky)
    g.set_entry("a")
    g.add_edge("a", "flaky")
    c = g.compile()
    with pytest.raises(RuntimeError, match="^node `flaky` failed: RuntimeError: first try$"):
        c.invoke({}, thread_id="f")
    assert c.resume("f") == {"a": 1, "ok": True}


def chain_graph():
    g = StateGraph()
    for i in range(1, 5):
        g.add_node(f"s{i}", lambda s, i=i: {"trail": [i]})
        g.add_edge(f"s{i - 1}" if i > 1 else "__start__", f"s{i}")
    return g.compile()


def test_rewind_to():
    c = chain_graph()
    c.invoke({"trail": []}, thread_id="t")
    assert [h["step"] for h in c.state_history("t")] == [1, 2, 3, 4]
    assert c.rewind_to("t", 4) == 0
    assert c.rewind_to("t", 2) == 2
    history = c.state_history("t")
    assert [h["step"] for h in history] == [1, 2]
    assert history[-1]["state"] == {"trail": [1, 2]}
    # The next resume continues from step 2.
    assert c.resume("t") == {"trail": [1, 2, 3, 4]}
    with pytest.raises(ValueError) as e:
        c.rewind_to("t", 9)
    assert str(e.value) == "checkpoint error: rewind_to: thread `t` has no checkpoint at step 9"
    with pytest.raises(OverflowError):
        c.rewind_to("t", -1)


def test_fork_at():
    c = chain_graph()
    c.invoke({"trail": []}, thread_id="t")
    assert c.fork_at("t", 2, "u") == 2
    forked = c.state_history("u")
    original = c.state_history("t")
    assert [h["thread_id"] for h in forked] == ["u", "u"]
    assert [(h["step"], h["state"], h["ts_ms"]) for h in forked] == [
        (h["step"], h["state"], h["ts_ms"]) for h in original[:2]]
    assert len(original) == 4
    assert c.resume("u") == {"trail": [1, 2, 3, 4]}

    with pytest.raises(ValueError) as e:
        c.fork_at("t", 2, "t")
    assert str(e.value) == "checkpoint error: fork_at: target thread `t` already has checkpoints"
    with pytest.raises(ValueError) as e:
        c.fork_at("t", 9, "v")
    assert str(e.value) == "checkpoint error: fork_at: thread `t` has no checkpoint at step 9"
    with pytest.raises(ValueError, match="already has checkpoints"):
        c.fork_at("t", 9, "u")  # the target check comes first

    c.clear_thread("u")
    assert c.state_history("u") == []
    assert c.fork_at("t", 1, "u") == 1


def test_history_is_sorted_by_step_across_runs():
    c = chain_graph()
    c.invoke({"trail": []}, thread_id="t")
    c.invoke({"trail": []}, thread_id="t")
    assert [h["step"] for h in c.state_history("t")] == [1, 1, 2, 2, 3, 3, 4, 4]
    c.clear_thread("t")
    assert c.state_history("t") == []
