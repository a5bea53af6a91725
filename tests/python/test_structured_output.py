"""with_structured_output and StructuredChatModel against the OpenAI fake: the schema argument and
the name chosen from it, the error table, response_format in the sent body, invoke and
invoke_structured results and errors, repr, and one object shared by threads."""

import threading

import pydantic
import pytest

from corvane import providers
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

USER = [{"role": "user", "content": "hi"}]
PERSON = {"title": "Person", "type": "object",
          "properties": {"name": {"type": "string"}, "age": {"type": "integer"}}, "required": ["name", "age"]}


def chat(fake, model="gpt-4o"):
    return providers.OpenAIChat("sk-test", model, base_url=fake.base_url)


def reply(fake, content):
    fake.script(Reply.json(F.chat_completion(content)))


class City(pydantic.BaseModel):
    name: str
    population: int


class Calls:
    """Counts the calls of its schema methods; each returns its own dict."""

    def __init__(self, **methods):
        self.calls = []
        for attr, result in methods.items():
            setattr(self, attr, self._method(attr, result))

    def _method(self, attr, result):
        def method():
            self.calls.append(attr)
            if isinstance(result, BaseException):
                raise result
            return result
        return method


class RaisingProperty:
    @property
    def model_json_schema(self):
        raise RuntimeError("lookup fails")

    def schema(self):
        return {"title": "FromSchema"}


def sent_format(fake):
    return fake.last_request().json()["response_format"]


# ------------------------------------------------------------------------------ name and schema


@pytest.mark.parametrize("schema, kw, name", [
    (PERSON, {}, "Person"),
    (PERSON, {"name": "Override"}, "Override"),
    ({"type": "object"}, {}, "Output"),
    ({"title": 5}, {}, "Output"),
    ({"title": {"x": 1}}, {"name": None}, "Output"),
])
def test_name_choice(openai_fake, schema, kw, name):
    model = providers.with_structured_output(chat(openai_fake), schema, **kw)
    reply(openai_fake, "{}")
    model.invoke(USER)
    assert sent_format(openai_fake) == {"type": "json_schema",
                                        "json_schema": {"name": name, "schema": schema, "strict": True}}


def test_pydantic_model_class(openai_fake):
    model = providers.with_structured_output(chat(openai_fake), City, strict=False)
    reply(openai_fake, '{"name": "Paris", "population": 2100000}')
    assert model.invoke_structured(USER) == {"name": "Paris", "population": 2100000}
    fmt = sent_format(openai_fake)
    assert fmt == {"type": "json_schema",
                   "json_schema": {"name": "City", "schema": City.model_json_schema(), "strict": False}}


@pytest.mark.parametrize("make, name, calls", [
    (lambda: Calls(schema={"title": "S"}), "S", ["schema"]),
    (lambda: Calls(schema={"title": "S"}, model_json_schema={"title": "M"}), "M", ["model_json_schema"]),
    (lambda: RaisingProperty(), "FromSchema", None),
])
def test_schema_method_order(openai_fake, make, name, calls):
    obj = make()
    model = providers.with_structured_output(chat(openai_fake), obj)
    if calls is not None:
        assert obj.calls == calls  # called once, at wrapping time
    reply(openai_fake, "1")
    model.invoke(USER)
    assert sent_format(openai_fake)["json_schema"]["name"] == name
    if calls is not None:
        assert obj.calls == calls


NOT_SCHEMA = ("schema must be a dict (JSON Schema), a Pydantic model class, or have a "
              ".schema()/.model_json_schema() method")


@pytest.mark.parametrize("args, kw, exc, text", [
    ((), {}, TypeError, None),
    (("SCHEMA",), {"nope": 1}, TypeError, None),
    (("SCHEMA",), {"name": 5}, TypeError, "argument 'name': "),
    (("SCHEMA",), {"strict": 1}, TypeError, "argument 'strict': "),
    (("SCHEMA",), {"name": 5, "strict": 1}, TypeError, "argument 'name': "),
    ((5,), {}, ValueError, NOT_SCHEMA),
    (("a str",), {}, ValueError, NOT_SCHEMA),
    (({1: "x"},), {}, TypeError, None),
    (({"properties": {"a": {2: "x"}}},), {}, TypeError, None),
    ((Calls(model_json_schema=[1]),), {}, ValueError, "schema.model_json_schema() must return a dict"),
    ((Calls(model_json_schema=[1], schema={}),), {}, ValueError, "schema.model_json_schema() must return a dict"),
    ((Calls(schema="x"),), {}, ValueError, "schema.schema() must return a dict"),
    ((Calls(schema={3: 1}),), {}, TypeError, None),
    ((Calls(model_json_schema=KeyError("inner")),), {}, KeyError, "inner"),
])
def test_wrapping_errors(openai_fake, args, kw, exc, text):
    args = tuple(PERSON if a == "SCHEMA" else a for a in args)
    with pytest.raises(exc) as info:
        providers.with_structured_output(chat(openai_fake), *args, **kw)
    if text is not None:
        assert str(info.value).startswith(text) or text in str(info.value)


def test_not_callable_schema_attribute(openai_fake):
    class Odd:
        model_json_schema = 5

        def schema(self):
            return {}

    with pytest.raises(TypeError, match="not callable"):
        providers.with_structured_output(chat(openai_fake), Odd())


def test_model_is_checked_before_the_schema():
    with pytest.raises(ValueError, match="^model must be OpenAIChat, OpenAIResponses, "):
        providers.with_structured_output(object(), 5)


def test_no_constructor_and_repr(openai_fake):
    with pytest.raises(TypeError, match="^No constructor defined for StructuredChatModel$"):
        providers.StructuredChatModel()
    model = providers.with_structured_output(chat(openai_fake, "gpt-4o-mini"), PERSON, name="Other")
    assert repr(model) == "StructuredChatModel(model='gpt-4o-mini')"


def test_structured_model_is_a_chat_model(openai_fake):
    inner = providers.with_structured_output(chat(openai_fake), PERSON)
    outer = providers.with_structured_output(inner, {"title": "Outer"})
    assert repr(outer) == "StructuredChatModel(model='gpt-4o')"
    reply(openai_fake, "[]")
    assert outer.invoke_structured(USER) == []
    assert sent_format(openai_fake)["json_schema"]["name"] == "Person"  # the inner layer sets it last


# ------------------------------------------------------------------------------------ calls


@pytest.mark.parametrize("content, value", [
    ('{"b": 1, "a": [true, null, 2.5]}', {"a": [True, None, 2.5], "b": 1}),
    ("[1, 2]", [1, 2]),
    ("42", 42),
    ('  "text"\n', "text"),
    ("null", None),
])
def test_invoke_structured_values(openai_fake, content, value):
    model = providers.with_structured_output(chat(openai_fake), PERSON)
    reply(openai_fake, content)
    got = model.invoke_structured(USER, temperature=0.25, max_tokens=9)
    assert got == value and type(got) is type(value)
    if isinstance(value, dict):
        assert list(got) == sorted(value)
    body = openai_fake.last_request().json()
    assert (body["temperature"], body["max_tokens"]) == (0.25, 9)
    assert body["response_format"]["type"] == "json_schema"
    reply(openai_fake, content)
    r = model.invoke(USER)
    assert r["text"] == content and r["finish_reason"] == "stop"


def test_empty_content(openai_fake):
    model = providers.with_structured_output(chat(openai_fake), PERSON)
    reply(openai_fake, "")
    assert model.invoke(USER)["text"] == ""
    reply(openai_fake, None)
    with pytest.raises(RuntimeError) as info:
        model.invoke_structured(USER)
    assert str(info.value) == "other: structured output: model returned empty content for schema `Person`"


@pytest.mark.parametrize("content, reader", [
    ('```json\n{"name": "x"}\n```', "expected value at line 1 column 1"),
    ('{"name": "x"} thanks', "trailing characters at line 1 column 15"),
])
def test_non_json_replies(openai_fake, content, reader):
    model = providers.with_structured_output(chat(openai_fake), PERSON)
    expected = (f"other: structured output: model returned non-JSON for schema `Person`: {reader}\n"
                f"--- raw ---\n{content}")
    for method in (model.invoke, model.invoke_structured):
        reply(openai_fake, content)
        with pytest.raises(RuntimeError) as info:
            method(USER)
        assert str(info.value) == expected
    reply(openai_fake, "{}")
    assert model.invoke_structured(USER) == {}  # a failed call leaves the object usable


@pytest.mark.parametrize("args, exc", [
    (("not a list",), TypeError),
    ((["x"],), ValueError),
    ((USER, "hot"), TypeError),
    ((USER, None, -1), OverflowError),
])
def test_argument_errors_before_any_request(openai_fake, args, exc):
    model = providers.with_structured_output(chat(openai_fake), PERSON)
    for method in (model.invoke, model.invoke_structured):
        with pytest.raises(exc):
            method(*args)
    assert openai_fake.requests == []


def test_model_errors_become_runtime_errors(openai_fake):
    model = providers.with_structured_output(chat(openai_fake), PERSON)
    openai_fake.script(F.error(500, "boom", type_="server_error"))
    with pytest.raises(RuntimeError, match="^provider error: 500 Internal Server Error: "):
        model.invoke_structured(USER)


def test_threads_share_one_object(openai_fake):
    # The fake answers each request with its last message's text, which the callers make JSON.
    def echo(request):
        text = request.json()["messages"][-1]["content"]
        return Reply.json(F.chat_completion(text))

    openai_fake.route("POST", "/v1/chat/completions", echo)
    model = providers.with_structured_output(chat(openai_fake), PERSON)
    failures = []

    def worker(t):
        for i in range(50):
            try:
                got = model.invoke_structured([{"role": "user", "content": f'{{"t": {t}, "i": {i}}}'}])
                if got != {"t": t, "i": i}:
                    failures.append(got)
            except Exception as e:  # noqa: BLE001 - every failure is collected and shown
                failures.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert len(openai_fake.requests) == 400
