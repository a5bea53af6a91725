"""corvane.middleware: chains, reprs, argument errors, and what a MiddlewareChat sends to the model,
seen by the OpenAI fake through a wrapper class that takes it as its model."""

import pytest

import corvane.middleware as mw
from corvane.providers import FallbackChat, OpenAIChat, TimeoutChat
from tests.python.openai_support import fake_mod, openai_fake  # noqa: F401  (fixture)

CONVERSATION = [
    {"role": "user", "content": "u1"},
    {"role": "assistant", "content": "a1"},
    {"role": "user", "content": "u2"},
    {"role": "assistant", "content": "a2"},
    {"role": "user", "content": "u3"},
]


def chat(fake):
    return OpenAIChat("sk-test", "gpt-4o-mini", base_url=fake.base_url)


def chain_of(*items):
    c = mw.MiddlewareChain()
    for item in items:
        c.append(item)
    return c


def sent_messages(fake):
    return [(m["role"], m["content"]) for m in fake.last_request().json()["messages"]]


def test_chain_with_returns_itself_and_names_in_order():
    c = mw.MiddlewareChain()
    assert repr(c) == "MiddlewareChain()" and len(c) == 0
    assert c.with_(mw.LoggingMiddleware()) is c
    assert c.with_(mw.MessageWindowMiddleware(4)) is c
    assert c.names() == ["logging", "message_window"]
    assert repr(c) == "MiddlewareChain(logging, message_window)"
    assert c.append(mw.SystemPromptMiddleware("p")) is None
    assert len(c) == 3


@pytest.mark.parametrize(
    "obj, text",
    [
        (mw.LoggingMiddleware(), "LoggingMiddleware()"),
        (mw.MessageWindowMiddleware(0), "MessageWindowMiddleware(keep_last=0)"),
        (mw.SystemPromptMiddleware('say "hi"\n\\'), 'SystemPromptMiddleware("say \\"hi\\"\\n\\\\")'),
        (mw.SystemPromptMiddleware("x" * 100), 'SystemPromptMiddleware("' + "x" * 40 + '")'),
        (mw.SystemPromptMiddleware("é" * 50), 'SystemPromptMiddleware("' + "é" * 40 + '")'),
    ],
)
def test_middleware_reprs(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize("bad", [mw.MiddlewareChain(), len, "logging", None])
def test_append_refuses_what_is_not_a_middleware_and_keeps_the_chain(bad):
    c = chain_of(mw.LoggingMiddleware())
    for call in (c.append, c.with_):
        with pytest.raises(ValueError) as e:
            call(bad)
        assert str(e.value) == ("expected a corvane middleware instance (LoggingMiddleware, "
                                "MessageWindowMiddleware, SystemPromptMiddleware)")
    assert c.names() == ["logging"]


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: mw.SystemPromptMiddleware(3), TypeError),
        (lambda: mw.MessageWindowMiddleware("2"), TypeError),
        (lambda: mw.MessageWindowMiddleware(-1), OverflowError),
        (lambda: mw.MessageWindowMiddleware(2**64), OverflowError),
        (lambda: mw.MiddlewareChain(1), TypeError),
    ],
)
def test_constructor_errors(make, error):
    with pytest.raises(error) as e:
        make()
    if error is OverflowError:
        assert "keep_last" not in str(e.value)


def test_middleware_chat_construction_checks_the_chain_first(openai_fake):
    with pytest.raises(TypeError, match="chain"):
        mw.MiddlewareChat("not a model", [])
    with pytest.raises(ValueError, match="^model must be OpenAIChat, .*MiddlewareChat$"):
        mw.MiddlewareChat("not a model", mw.MiddlewareChain())
    m = mw.MiddlewareChat(chat(openai_fake), mw.MiddlewareChain())
    assert m.names() == ["gpt-4o-mini"]
    assert repr(m) == "MiddlewareChat(model=gpt-4o-mini)"
    assert not hasattr(m, "invoke")
    nested = mw.MiddlewareChat(m, mw.MiddlewareChain())  # a MiddlewareChat is itself a model
    assert nested.names() == ["gpt-4o-mini"]


@pytest.mark.parametrize(
    "chain, expected",
    [
        ([], [("user", "u1"), ("assistant", "a1"), ("user", "u2"), ("assistant", "a2"), ("user", "u3")]),
        (["prompt", 2], [("system", "be brief"), ("assistant", "a2"), ("user", "u3")]),
        ([2, "prompt"], [("system", "be brief"), ("assistant", "a2"), ("user", "u3")]),
        ([0], [("user", "u3")]),  # keep_last 0 keeps one
        (["logging", "logging"], [("user", "u1"), ("assistant", "a1"), ("user", "u2"), ("assistant", "a2"),
                                  ("user", "u3")]),
    ],
)
def test_what_the_model_receives_through_a_wrapper(openai_fake, chain, expected):
    def make(item):
        if item == "prompt":
            return mw.SystemPromptMiddleware("be brief")
        if item == "logging":
            return mw.LoggingMiddleware()
        return mw.MessageWindowMiddleware(item)

    m = mw.MiddlewareChat(chat(openai_fake), chain_of(*map(make, chain)))
    out = TimeoutChat(m, 10_000).invoke(CONVERSATION)
    assert out["text"] == "echo: u3"
    assert sent_messages(openai_fake) == expected


def test_an_existing_system_message_is_kept_and_no_prompt_is_added(openai_fake):
    m = mw.MiddlewareChat(chat(openai_fake), chain_of(mw.SystemPromptMiddleware("other")))
    TimeoutChat(m, 10_000).invoke([{"role": "user", "content": "u"}, {"role": "system", "content": "mine"}])
    assert sent_messages(openai_fake) == [("user", "u"), ("system", "mine")]


def test_a_chain_extended_later_does_not_reach_the_built_model(openai_fake):
    c = chain_of(mw.MessageWindowMiddleware(1))
    m = mw.MiddlewareChat(chat(openai_fake), c)
    c.append(mw.SystemPromptMiddleware("late"))
    assert c.names() == ["message_window", "system_prompt"]
    TimeoutChat(m, 10_000).invoke(CONVERSATION)
    assert sent_messages(openai_fake) == [("user", "u3")]


def test_model_errors_pass_through_unchanged(openai_fake):
    m = mw.MiddlewareChat(chat(openai_fake), chain_of(mw.LoggingMiddleware()))
    openai_fake.script(fake_mod.error(400, "nope"))
    with pytest.raises(RuntimeError, match="nope"):
        FallbackChat([m]).invoke(CONVERSATION)
