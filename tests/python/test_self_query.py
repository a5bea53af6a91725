"""SelfQueryRetriever against the OpenAI fake: the request of each model call (system prompt,
user prompt, schema, options), how a reply becomes a query and a filter (null members dropped,
an empty filter searching unfiltered, blank query falling back to the question), the errors that
pass through, and the constructor's check order."""

import json
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

from chroma_support import chroma_url  # noqa: F401
from corvane import embeddings, providers, retrieval as R
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

DEFAULT_PROMPT = (
    "You analyze a user's question against a set of attributes describing a corpus of documents. Output a "
    "JSON object with two keys: `query` (the rewritten search query \u2014 the topic words ONLY, with all "
    "attribute references stripped out) and `filter` (a flat object mapping attribute names to the literal "
    "values mentioned in the question, or an empty object if no attributes are referenced). Use only the "
    "attributes listed; do not invent new ones. Match values to the documented types."
)
ATTRS = [
    {"name": "language", "description": "programming language", "type": "string"},
    {"name": "year", "description": "year of publication", "type": "integer", "extra": 1},
]
QUESTION = "rust articles from 2023 about borrowing"
DOCS = [
    {"content": "borrowing", "id": "r1", "metadata": {"language": "rust", "year": 2023}},
    {"content": "ownership", "id": "r2", "metadata": {"language": "rust", "year": 2021}},
    {"content": "goroutines", "id": "g1", "metadata": {"language": "go", "year": 2023}},
]
QUERY_DESCRIPTION = ("The semantic search query with all attribute references stripped out. If the user's "
                     "question is purely an attribute lookup, this can be empty.")
FILTER_DESCRIPTION = "Attribute filters extracted from the user's question. Empty object if no attributes referenced."


def schema(properties):
    return {
        "additionalProperties": False,
        "properties": {
            "filter": {"additionalProperties": False, "description": FILTER_DESCRIPTION,
                       "properties": properties, "type": "object"},
            "query": {"description": QUERY_DESCRIPTION, "type": "string"},
        },
        "required": ["query", "filter"],
        "type": "object",
    }


class Setup:
    """A retriever over a memory store whose documents are added after it is built (it searches
    the same store), an embedder that records what it embeds, and the fake's requests."""

    def __init__(self, fake, attributes=ATTRS, **kw):
        self.fake = fake
        self.embedded = []
        emb = embeddings.FunctionEmbeddings(lambda ts: self.embedded.extend(ts) or [[1.0, 0.0] for _ in ts], 2)
        store = R.MemoryVectorStore()
        chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)
        self.retriever = R.SelfQueryRetriever(emb, store, chat, "Programming articles", attributes, **kw)
        store.add(DOCS, [[1.0, 0.0]] * len(DOCS))

    def reply(self, *contents):
        for c in contents:
            self.fake.script(Reply.json(F.chat_completion(c)))

    def bodies(self):
        return [r.json() for r in self.fake.requests]


@pytest.fixture()
def sq(openai_fake):
    return Setup(openai_fake)


def user_prompt(attr_lines, question=QUESTION):
    return f"Document contents: Programming articles\n\nAttributes:\n{attr_lines}\nUser question: {question}"


# --------------------------------------------------------------------------------- requests

@pytest.mark.parametrize("kw, attributes, system, user, properties", [
    ({}, ATTRS, DEFAULT_PROMPT,
     user_prompt("  - language (string): programming language\n  - year (integer): year of publication\n"),
     {"language": {"description": "programming language", "type": "string"},
      "year": {"description": "year of publication", "type": "integer"}}),
    ({"system_prompt": None}, [], DEFAULT_PROMPT, user_prompt(""), {}),
    ({"system_prompt": ""}, [{"name": "a", "description": "first", "type": "string"},
                             {"name": "a", "description": "second", "type": "number"}], "",
     user_prompt("  - a (string): first\n  - a (number): second\n"),
     {"a": {"description": "second", "type": "number"}}),
    ({"system_prompt": "Custom \u2013 prompt"}, [{"name": "n", "description": "d", "type": "free text"}],
     "Custom \u2013 prompt", user_prompt("  - n (free text): d\n"), {"n": {"description": "d", "type": "free text"}}),
])
def test_request_of_each_call(openai_fake, kw, attributes, system, user, properties):
    s = Setup(openai_fake, attributes, **kw)
    s.reply('{"query": "q", "filter": {}}', '{"query": "q", "filter": {}}')
    s.retriever.extract_query_and_filter(QUESTION)
    s.retriever.retrieve(QUESTION)
    bodies = s.bodies()
    assert len(bodies) == 2 and bodies[0] == bodies[1]
    body = bodies[0]
    assert body["messages"] == [{"role": "system", "content": system}, {"role": "user", "content": user}]
    assert body["temperature"] == 0.0 and body["max_tokens"] == 512
    assert body["response_format"] == {"type": "json_schema", "json_schema": {
        "name": "SelfQueryExtraction", "schema": schema(properties), "strict": True}}
    # Sorted keys in the schema text as sent.
    sent = json.loads(openai_fake.requests[0].body)["response_format"]["json_schema"]["schema"]
    assert list(sent) == sorted(sent) and list(sent["properties"]["filter"]) == sorted(sent["properties"]["filter"])
    for key in ("top_p", "stop", "seed", "tools", "tool_choice"):
        assert key not in body


def test_default_prompt_length():
    assert len(DEFAULT_PROMPT) == 479 and len(DEFAULT_PROMPT.encode()) == 481


# ---------------------------------------------------------------------------------- replies

ALL = ["r1", "r2", "g1"]


@pytest.mark.parametrize("content, query, flt, embedded, ids", [
    ('{"query": "borrowing", "filter": {"language": "rust"}}', "borrowing", {"language": "rust"}, "borrowing",
     ["r1", "r2"]),
    # null members are dropped: the attribute is not constrained.
    ('{"query": "borrowing", "filter": {"language": "rust", "year": null}}', "borrowing", {"language": "rust"},
     "borrowing", ["r1", "r2"]),
    ('{"query": "x", "filter": {"year": null}}', "x", {}, "x", ALL),
    # Numbers reach the store as numbers; metadata from Python dicts is text, so nothing matches.
    ('{"query": "x", "filter": {"year": 2023}}', "x", {"year": 2023}, "x", []),
    ('{"query": "x", "filter": {"year": "2023", "language": "go"}}', "x", {"year": "2023", "language": "go"},
     "x", ["g1"]),
    ('{"query": "x", "filter": {"tags": ["a", 1], "nested": {"k": 1.5}, "flag": true}}', "x",
     {"tags": ["a", 1], "nested": {"k": 1.5}, "flag": True}, "x", []),
    ('{"query": "x", "filter": {"undeclared": "rust"}}', "x", {"undeclared": "rust"}, "x", []),
    ('{"query": "x", "filter": {}}', "x", {}, "x", ALL),
    ('{"query": "x"}', "x", {}, "x", ALL),
    ('{"query": "x", "filter": ["language"]}', "x", {}, "x", ALL),
    ('{"query": "x", "filter": null}', "x", {}, "x", ALL),
    # A blank query is returned as written; retrieve embeds the question instead.
    ('{"query": "", "filter": {"language": "go"}}', "", {"language": "go"}, QUESTION, ["g1"]),
    ('{"query": " \\u3000\\n", "filter": {}}', " \u3000\n", {}, QUESTION, ALL),
    ('{"query": "  padded  ", "filter": {}}', "  padded  ", {}, "  padded  ", ALL),
    ('{"query": 5, "filter": {"language": "go"}}', "", {"language": "go"}, QUESTION, ["g1"]),
    ('["rust", {"language": "rust"}]', "", {}, QUESTION, ALL),
    ("42", "", {}, QUESTION, ALL),
    ('"rust"', "", {}, QUESTION, ALL),
    (' {"query": "x", "filter": {"language": "go"}, "other": 1}\n', "x", {"language": "go"}, "x", ["g1"]),
])
def test_reply_to_query_and_filter(sq, content, query, flt, embedded, ids):
    sq.reply(content, content)
    got = sq.retriever.extract_query_and_filter(QUESTION)
    assert got == {"query": query, "filter": flt} and list(got) == ["query", "filter"]
    assert sq.embedded == []  # extraction alone embeds nothing
    out = sq.retriever.retrieve(QUESTION, k=5)
    assert sq.embedded == [embedded]
    assert sorted(d["id"] for d in out) == sorted(ids)
    assert len(sq.fake.requests) == 2


@pytest.mark.parametrize("flt, sent", [
    ("{}", None),
    ('{"year": null}', None),
    ('{"year": 2023, "language": "rust", "draft": null}',
     {"must": [{"key": "language", "match": {"value": "rust"}}, {"key": "year", "match": {"value": 2023}}]}),
])
def test_filter_argument_as_the_store_sees_it(openai_fake, qdrant_fake, flt, sent):
    emb = embeddings.FunctionEmbeddings(lambda ts: [[1.0, 0.0] for _ in ts], 2)
    store = R.QdrantVectorStore(qdrant_fake.url, "docs")
    store.ensure_collection(2)
    store.add(DOCS[:1], [[1.0, 0.0]])
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    r = R.SelfQueryRetriever(emb, store, chat, "c", ATTRS)
    openai_fake.script(Reply.json(F.chat_completion('{"query": "x", "filter": %s}' % flt)))
    r.retrieve("q", 3)
    search = qdrant_fake.requests[-1]
    assert search.route == "/collections/docs/points/search" and search.json()["limit"] == 3
    assert search.json().get("filter") == sent


def test_k_passes_to_the_store(sq):
    sq.reply(*['{"query": "x", "filter": {}}'] * 3)
    assert len(sq.retriever.retrieve(QUESTION)) == 3  # k defaults to 4
    assert len(sq.retriever.retrieve(QUESTION, 2)) == 2
    assert sq.retriever.retrieve(QUESTION, k=0) == []
    assert sq.embedded == ["x"] * 3 and len(sq.fake.requests) == 3


@pytest.mark.parametrize("reply, text", [
    (Reply.json(F.chat_completion("")),
     "other: structured output: model returned empty content for schema `SelfQueryExtraction`"),
    (Reply.json(F.chat_completion("query: rust")),
     "other: structured output: model returned non-JSON for schema `SelfQueryExtraction`: "),
    (Reply.json(F.chat_completion('{"query": "x"} trailing')),
     "other: structured output: model returned non-JSON for schema `SelfQueryExtraction`: "),
    (F.error(400, "bad request"), "provider error: "),
])
def test_model_errors_pass_through(sq, reply, text):
    for method in (sq.retriever.extract_query_and_filter, sq.retriever.retrieve):
        sq.fake.script(reply)
        with pytest.raises(RuntimeError) as info:
            method(QUESTION)
        assert str(info.value).startswith(text)
    assert sq.embedded == []


def test_embedder_error_passes_through(openai_fake):
    def embed(ts):
        raise ValueError("embedder down")

    emb = embeddings.FunctionEmbeddings(embed, 2)
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    r = R.SelfQueryRetriever(emb, R.MemoryVectorStore(), chat, "c", [])
    openai_fake.script(Reply.json(F.chat_completion('{"query": "x", "filter": {}}')))
    with pytest.raises(RuntimeError, match="embedder down"):
        r.retrieve("q")


# ------------------------------------------------- a model's filter stays a set of equalities

AUTHORS = [
    {"content": "alice's notes", "id": "a1", "metadata": {"author": "alice"}},
    {"content": "bob's notes", "id": "b1", "metadata": {"author": "bob"}},
]
# What a model might write where an equality filter on alice belongs: on a store that reads "$"-keys
# as operators, each would widen the search to bob's document.
OPERATOR_FILTERS = [
    ({"author": {"$ne": "alice"}}, "the value of `author` holds the operator `$ne`"),
    ({"$or": [{"author": "alice"}, {"author": "bob"}]}, "key `$or` is an operator"),
    ({"author": {"$in": ["alice", "bob"]}}, "the value of `author` holds the operator `$in`"),
    ({"$and": [{"author": {"$ne": "alice"}}, {"author": {"$ne": "carol"}}]}, "key `$and` is an operator"),
    ({"author": {"$nin": ["alice"]}}, "the value of `author` holds the operator `$nin`"),
]
REFUSED = "invalid input: self-query filter: "

CHILD = textwrap.dedent("""
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    from corvane import embeddings, providers, retrieval as R
    chroma, collection, model_url = sys.argv[1:4]
    emb = embeddings.FunctionEmbeddings(lambda ts: [[1.0, 0.0] for _ in ts], 2)
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=model_url)
    attrs = [{"name": "author", "description": "who wrote it", "type": "string"}]
    r = R.SelfQueryRetriever(emb, R.ChromaVectorStore(chroma, collection), chat, "notes", attrs)
    try:
        print(json.dumps({"ids": sorted(d["id"] for d in r.retrieve("notes by alice", 5))}))
    except RuntimeError as e:
        print(json.dumps({"error": str(e)}))
""")


@pytest.fixture(scope="module")
def authors_collection(chroma_url):
    name = "sq_" + uuid.uuid4().hex[:12]
    R.ChromaVectorStore(chroma_url, name).add(AUTHORS, [[1.0, 0.0], [0.9, 0.1]])
    return chroma_url, name


def retrieve_in_child(openai_fake, collection, flt):
    openai_fake.script(Reply.json(F.chat_completion(json.dumps({"query": "notes", "filter": flt}))))
    proc = subprocess.run([sys.executable, "-c", CHILD, *collection, openai_fake.base_url], capture_output=True,
                          text=True, timeout=120, cwd=os.path.dirname(__file__))
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize("flt, text", OPERATOR_FILTERS + [({"author": "alice"}, None)])
def test_model_filters_stay_equalities_on_chroma(openai_fake, authors_collection, flt, text):
    out = retrieve_in_child(openai_fake, authors_collection, flt)
    if text is None:
        assert out == {"ids": ["a1"]}
    else:
        assert out.get("error", "").startswith(REFUSED + text), out


def test_model_filters_are_refused_alike_on_every_store(openai_fake):
    # The same refusal on the in-memory store (which would simply find nothing), before any embedding;
    # the preview still shows what the model wrote.
    embedded = []
    emb = embeddings.FunctionEmbeddings(lambda ts: embedded.extend(ts) or [[1.0, 0.0] for _ in ts], 2)
    store = R.MemoryVectorStore()
    store.add(AUTHORS, [[1.0, 0.0], [0.9, 0.1]])
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)
    r = R.SelfQueryRetriever(emb, store, chat, "notes", [])
    for flt, text in OPERATOR_FILTERS:
        reply = json.dumps({"query": "notes", "filter": flt})
        openai_fake.script(Reply.json(F.chat_completion(reply)), Reply.json(F.chat_completion(reply)))
        assert r.extract_query_and_filter("q")["filter"] == flt
        with pytest.raises(RuntimeError) as info:
            r.retrieve("q")
        assert str(info.value).startswith(REFUSED + text)
    assert embedded == []


# ------------------------------------------------------------------------ argument checks

MODEL_TEXT = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, "
              "BedrockConverseChat, CohereChat, StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, "
              "TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, SelfConsistencyChat, "
              "or MiddlewareChat")
BAD = object()


def good_args(fake):
    emb = embeddings.FunctionEmbeddings(lambda ts: [[1.0] for _ in ts], 1)
    chat = providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)
    return {"embeddings": emb, "store": R.MemoryVectorStore(), "llm": chat, "document_contents": "c",
            "attributes": []}


# Each row breaks one argument and every argument checked after it, so the first check wins.
@pytest.mark.parametrize("bad, exc, text", [
    ({"document_contents": 5, "attributes": (), "system_prompt": 5, "embeddings": BAD},
     TypeError, "argument 'document_contents': "),
    ({"attributes": ({"name": "a"},), "system_prompt": 5, "embeddings": BAD}, TypeError, "argument 'attributes': "),
    ({"system_prompt": b"x", "embeddings": BAD}, TypeError, "argument 'system_prompt': "),
    ({"embeddings": R.MemoryVectorStore(), "store": BAD, "llm": BAD}, TypeError,
     "embeddings must be a Corvane Embeddings type$"),
    ({"store": R.Bm25Index(), "llm": BAD, "attributes": [1]}, TypeError, "store must be a Corvane VectorStore type$"),
    ({"llm": "gpt-4o", "attributes": [1]}, ValueError, MODEL_TEXT + "$"),
    ({"attributes": [ATTRS[0], ["name", "x"]]}, TypeError, "each attribute must be a dict$"),
    ({"attributes": [{"description": "d", "type": "t"}]}, ValueError, "attribute missing 'name'$"),
    ({"attributes": [{"name": "a"}]}, ValueError, "attribute missing 'description'$"),
    ({"attributes": [{"name": "a", "description": "d"}]}, ValueError, "attribute missing 'type'$"),
    ({"attributes": [{"name": None, "description": "d", "type": "t"}]}, TypeError, "(?!argument)"),
    ({"attributes": [{"name": "a", "description": "d", "type": 3}, {}]}, TypeError, "(?!argument)"),
])
def test_constructor_check_order(openai_fake, bad, exc, text):
    args = good_args(openai_fake) | bad
    with pytest.raises(exc, match="^" + text) as info:
        R.SelfQueryRetriever(**args)
    assert type(info.value) is exc
    assert openai_fake.requests == []


@pytest.mark.parametrize("call, exc, text", [
    (lambda r: r.retrieve(5), TypeError, "^argument 'query': "),
    (lambda r: r.retrieve("q", -1), OverflowError, None),
    (lambda r: r.retrieve("q", None), TypeError, "^argument 'k': "),
    (lambda r: r.retrieve("q", 1.5), TypeError, "^argument 'k': "),
    (lambda r: r.extract_query_and_filter(None), TypeError, "^argument 'query': "),
    (lambda r: r.retrieve(), TypeError, None),
    (lambda r: r.extract_query_and_filter("q", 1), TypeError, None),
])
def test_method_argument_errors(sq, call, exc, text):
    with pytest.raises(exc, match=text):
        call(sq.retriever)
    assert sq.fake.requests == []


def test_class_surface():
    cls = R.SelfQueryRetriever
    assert cls.__doc__.startswith("A model derives a metadata filter") and "retriever.retrieve(" in cls.__doc__
    assert cls.__text_signature__ == "(embeddings, store, llm, document_contents, attributes, system_prompt=None)"
    assert cls.retrieve.__text_signature__ == "($self, query, k=4)"
    assert cls.extract_query_and_filter.__text_signature__ == "($self, query)"
    assert "__len__" not in dir(cls) and cls.__repr__ is object.__repr__
