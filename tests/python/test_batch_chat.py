"""agents.batch_chat against the OpenAI fake: order, bounds, isolated and fail-fast failures, argument
and conversion errors."""

import pytest

from corvane import agents, providers
from fanout_support import ChatRoute, convo
from openai_support import openai_fake  # noqa: F401

MODEL_REFUSED = (
    "model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, "
    "BedrockConverseChat, CohereChat, StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, "
    "TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, SelfConsistencyChat, "
    "or MiddlewareChat")


class Convo(list):
    pass


@pytest.fixture()
def route(openai_fake):
    return ChatRoute().install(openai_fake)


def routed(openai_fake, **kw):
    return ChatRoute(**kw).install(openai_fake)


@pytest.fixture()
def model(openai_fake):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)


def test_entries_in_input_order_when_later_ones_finish_first(model, openai_fake):
    texts = ["60", "30", "0"]
    route = routed(openai_fake, order=["0", "30", "60"])
    out = agents.batch_chat(model, [convo(t) for t in texts])
    assert route.finished == ["0", "30", "60"]
    assert [e["text"] for e in out] == ["echo: 60", "echo: 30", "echo: 0"]
    assert list(out[0]) == ["text", "finish_reason", "usage", "model"]
    assert out[0]["finish_reason"] == "stop" and out[0]["model"] == "gpt-4o"
    assert list(out[0]["usage"]) == ["prompt", "completion", "total", "cache_creation", "cache_read"]


@pytest.mark.parametrize("limit, peak", [(0, 1), (1, 1), (3, 3), (2**64 - 1, 8)])
def test_calls_in_flight_bounded(model, openai_fake, limit, peak):
    # Replies are held until as many calls as allowed are in flight: one more would show in the peak.
    route = routed(openai_fake, gather=(peak, 8))
    out = agents.batch_chat(model, [convo("0") for _ in range(8)], max_concurrency=limit)
    assert len(out) == 8 and route.peak == peak


def test_failures_isolated(model, route, openai_fake):
    out = agents.batch_chat(model, Convo([convo("0"), Convo(convo("0:fail")), convo("0")]), 2, False)
    assert [list(e) for e in out] == [["text", "finish_reason", "usage", "model"], ["error"],
                                      ["text", "finish_reason", "usage", "model"]]
    assert out[1]["error"].startswith("provider error: ") and "refused 0:fail" in out[1]["error"]


def test_fail_fast_raises_lowest_position_after_every_call(model, openai_fake):
    texts = ["0", "80:fail", "0", "0:fail", "0"]
    route = routed(openai_fake, order=["0:fail", "80:fail"])  # position 3 fails first in time
    with pytest.raises(RuntimeError) as err:
        agents.batch_chat(model, [convo(t) for t in texts], max_concurrency=8, fail_fast=True)
    assert "refused 80:fail" in str(err.value) and str(err.value).startswith("provider error: ")
    assert route.finished.index("0:fail") < route.finished.index("80:fail")
    assert sorted(route.finished) == sorted(texts)
    assert [e["text"] for e in agents.batch_chat(model, [convo("0")], fail_fast=True)] == ["echo: 0"]


def test_empty_batch(model, openai_fake):
    assert agents.batch_chat(model, [], max_concurrency=0) == []
    assert openai_fake.requests == []


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("M", (convo("0"),)), {}, TypeError, "argument 'inputs': "),
    (("M", [convo("0")]), {"max_concurrency": -1}, OverflowError, ""),
    (("M", [convo("0")]), {"max_concurrency": 2**64}, OverflowError, ""),
    (("M", [convo("0")]), {"max_concurrency": None}, TypeError, "argument 'max_concurrency': "),
    (("M", [convo("0")]), {"max_concurrency": 1.5}, TypeError, "argument 'max_concurrency': "),
    (("M", [convo("0")]), {"fail_fast": 1}, TypeError, "argument 'fail_fast': "),
    (("M", [convo("0")]), {"fail_fast": None}, TypeError, "argument 'fail_fast': "),
    (("M", (convo("0"),)), {"max_concurrency": -1}, TypeError, "argument 'inputs': "),
    (("M", [convo("0")]), {"max_concurrency": -1, "fail_fast": 1}, OverflowError, ""),
    (("bad", [convo("0"), "x"]), {}, ValueError, MODEL_REFUSED),
    ((providers.ChatStream, [convo("0")]), {}, ValueError, MODEL_REFUSED),
    (("M", [convo("0"), (convo("0")[0],)]), {}, ValueError, "each input must be a list of message dicts"),
    (("M", [convo("0"), convo("0"), [{"role": "robot", "content": "x"}]]), {}, ValueError, "bad role: robot"),
    (("M",), {}, TypeError, ""),
])
def test_argument_and_conversion_errors_send_nothing(model, openai_fake, args, kwargs, exc, text):
    args = tuple(model if a == "M" else a for a in args)
    with pytest.raises(exc) as err:
        agents.batch_chat(*args, **kwargs)
    assert type(err.value) is exc and str(err.value).startswith(text)
    if text == MODEL_REFUSED:
        assert str(err.value) == MODEL_REFUSED
    assert openai_fake.requests == []


def test_keywords_and_signature(model, route):
    out = agents.batch_chat(inputs=[convo("0")], model=model, fail_fast=False, max_concurrency=1)
    assert out[0]["text"] == "echo: 0"
    assert agents.batch_chat.__text_signature__ == "(model, inputs, max_concurrency=8, fail_fast=False)"
