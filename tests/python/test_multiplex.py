"""agents.multiplex_chat_streams and MultiplexStream against the OpenAI fake."""

import gc
import threading

import pytest

from corvane import agents, providers
from fanout_support import USER, GatedStream, wait_until
from openai_support import fake_mod as F, openai_fake  # noqa: F401

EXHAUSTED = "multiplex stream exhausted"


def chat(fake, name="gpt-4o"):
    return providers.OpenAIChat("sk-test", name, base_url=fake.base_url)


def unreachable():
    return providers.OpenAIChat("sk-test", "gone", base_url="http://127.0.0.1:1/v1")


def exhausted(stream):
    for _ in range(2):
        with pytest.raises(StopIteration, match=EXHAUSTED):
            next(stream)
    return True


def by_label(items):
    out = {}
    for item in items:
        out.setdefault(item["model_label"], []).append(item)
    return out


def test_two_models_tagged_in_order(openai_fake):
    s = agents.multiplex_chat_streams([("a", chat(openai_fake, "m-a")), ("b", chat(openai_fake, "m-b"))],
                                      USER, temperature=0.25, max_tokens=5)
    assert type(s) is agents.MultiplexStream and iter(s) is s
    items = list(s)
    assert exhausted(s)
    groups = by_label(items)
    assert set(groups) == {"a", "b"}
    for label in "ab":
        events = groups[label]
        assert "".join(e["text"] for e in events[:-1]) == "echo: hi"
        assert all(list(e) == ["model_label", "type", "text"] and e["type"] == "delta" for e in events[:-1])
        assert events[-1] == {"model_label": label, "type": "done", "text": "echo: hi", "finish_reason": "stop",
                              "model": f"m-{label}"}
    bodies = [r.json() for r in openai_fake.requests]
    assert sorted(b["model"] for b in bodies) == ["m-a", "m-b"]
    assert all((b["temperature"], b["max_tokens"], b["messages"]) == (0.25, 5, USER) for b in bodies)


class Pair(tuple):
    pass


class Items(list):
    pass


def test_subclasses_of_list_and_tuple(openai_fake):
    items = list(agents.multiplex_chat_streams(Items([Pair(("s", chat(openai_fake)))]), Items(USER)))
    assert items[-1]["model_label"] == "s" and items[-1]["type"] == "done"


def test_tool_call_deltas_carry_none(openai_fake):
    openai_fake.script(F.sse(F.chat_chunks(tool_calls=[F.tool_call("c1", "f", {})], arg_pieces=1)))
    items = list(agents.multiplex_chat_streams([("t", chat(openai_fake))], USER))
    assert items[1] == {"model_label": "t", "type": "tool_call_delta", "index": 0, "id": None, "name": None,
                        "arguments_delta": "{}"}


@pytest.mark.parametrize("label, error_label, error_start", [
    ("down", "down", "stream init: provider error: send: "),
    ("a]b", "a", "b] stream init: provider error: send: "),
    ("", "?", "other: [] stream init: provider error: send: "),
])
def test_model_that_cannot_open(openai_fake, label, error_label, error_start):
    items = list(agents.multiplex_chat_streams([(label, unreachable()), ("ok", chat(openai_fake))], USER))
    groups = by_label(items)
    (error,) = groups[error_label]
    assert list(error) == ["type", "model_label", "error"] and error["type"] == "error"
    assert error["error"].startswith(error_start)
    assert groups["ok"][-1]["type"] == "done"


def test_empty_label_on_events(openai_fake):
    items = list(agents.multiplex_chat_streams([("", chat(openai_fake))], USER))
    assert {e["model_label"] for e in items} == {""} and items[-1]["type"] == "done"


def test_error_during_a_stream(openai_fake):
    openai_fake.script(F.sse([*F.chat_chunks(["x"])[:2], "{not json"], done=False))
    items = list(agents.multiplex_chat_streams([("p", chat(openai_fake))], USER))
    assert items[0] == {"model_label": "p", "type": "delta", "text": "x"}
    assert items[1]["model_label"] == "p" and items[1]["error"].startswith("provider error: sse json: ")


def test_second_next_while_one_waits(openai_fake):
    gated = GatedStream(F.chat_chunks(["a"]), hold_after=0)
    openai_fake.script(gated.reply())
    s = agents.multiplex_chat_streams([("g", chat(openai_fake))], USER)
    got = []
    t = threading.Thread(target=lambda: got.append(next(s)))
    t.start()

    def waiting():
        try:
            iter(s)
            return False
        except RuntimeError as e:
            return str(e) == "Already mutably borrowed"

    assert wait_until(waiting)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(s)
    gated.open()
    t.join(60)
    assert got == [{"model_label": "g", "type": "delta", "text": "a"}]
    assert [e["type"] for e in s] == ["done"]


def test_dropped_stream_ends_the_requests(openai_fake):
    openai_fake.script(F.sse(F.chat_chunks(["a"]), done=False, stall=True))
    s = agents.multiplex_chat_streams([("s", chat(openai_fake))], USER)
    assert next(s)["text"] == "a"
    del s
    gc.collect()
    assert openai_fake.wait_for("closed")


@pytest.mark.parametrize("models, messages, kwargs, exc, text", [
    ((), USER, {}, TypeError, "argument 'models': "),
    ([("a", "M")], tuple(USER), {}, TypeError, "argument 'messages': "),
    ([("a", "M")], USER, {"temperature": "hot"}, TypeError, "argument 'temperature': "),
    ([("a", "M")], USER, {"max_tokens": -1}, OverflowError, ""),
    ([], [{"role": "robot"}], {}, ValueError, "multiplex_chat_streams: need at least one (label, model) pair"),
    ([("a", "M"), ["b", "M"]], USER, {}, ValueError, "each model entry must be a (label, model) tuple"),
    ([("a", "M", 1)], USER, {}, ValueError, "each tuple must be exactly (label, model)"),
    ([(1, "M")], USER, {}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ([("a", "M"), ("b", "nope")], USER, {}, ValueError, "model must be OpenAIChat, "),
    ([("a", "M")], [{"role": "robot", "content": "x"}], {}, ValueError, "bad role: robot"),
])
def test_argument_errors_start_nothing(openai_fake, models, messages, kwargs, exc, text):
    model = chat(openai_fake)
    models = models if not isinstance(models, list) else [tuple(model if x == "M" else x for x in m)
                                                          if isinstance(m, tuple) else m for m in models]
    with pytest.raises(exc) as err:
        agents.multiplex_chat_streams(models, messages, **kwargs)
    assert type(err.value) is exc and str(err.value).startswith(text)
    assert openai_fake.requests == []
