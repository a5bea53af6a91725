"""HydeRetriever and MultiQueryRetriever: the model requests (over the OpenAI fake), the paraphrase
parser, the HyDE merge, the multi-query fan-out and merge, and the constructors' checks.

The base retriever is a VectorRetriever over a MemoryVectorStore of three documents with the unit
vectors e1, e2, e3; each query text is embedded to the vector `VECTORS` gives it (an unknown text
fails), so a query's scores are known, and every query the base sees is recorded."""

import threading
import time

import pytest

from corvane import embeddings, providers, retrieval as R
from tests.fakes.base import Reply
from tests.python.openai_support import fake_mod, openai_fake  # noqa: F401

HYDE_PROMPT = (
    "You are a concise subject-matter assistant. Given a user question, write a short passage (2–4 sentences) "
    "that would directly answer it. Write in the style of an encyclopedia entry — declarative sentences, "
    "domain-specific vocabulary, no hedging. Do NOT preface with 'Sure' or 'Here is an answer'. Do NOT include "
    "the question. Output ONLY the hypothetical answer passage."
)
MULTI_QUERY_PROMPT = (
    "You are an assistant that rewrites a search query into N alternative phrasings. Output ONE phrasing per line, "
    "no numbering, no commentary, no blank lines. The phrasings should preserve the user's intent but use "
    "different words and sentence structure to maximize the chance of matching documents that use varied "
    "vocabulary."
)

VECTORS = {
    "q": [0.0, 0.6, 0.8],        # A 0.0, B 0.6, C 0.8
    "passage": [0.8, 0.6, 0.0],  # A 0.8, B 0.6, C 0.0
    "para": [0.0, 0.8, 0.6],     # A 0.0, B 0.8, C 0.6
    "only a": [1.0, 0.0, 0.0],
    "": [0.6, 0.0, 0.8],
}


class Base:
    """The recording base retriever; `hold` runs a function (say, a wait) before a query is embedded
    and recorded."""

    def __init__(self):
        self.queries = []
        self.hold = {}
        store = R.MemoryVectorStore()
        store.add([{"content": c, "id": c} for c in "ABC"], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])

        def embed(texts):
            for t in texts:
                if t in self.hold:
                    self.hold[t]()
                self.queries.append(t)
            return [VECTORS[t] for t in texts]  # KeyError: this branch fails

        self.retriever = R.VectorRetriever(embeddings.FunctionEmbeddings(embed, 3), store)


@pytest.fixture()
def base():
    return Base()


@pytest.fixture()
def llm(openai_fake):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url)


def reply(text):
    return Reply.json(fake_mod.chat_completion(text))


def scored(docs):
    return [(d["id"], pytest.approx(d["score"], abs=1e-6)) for d in docs]


def body(system, user, max_tokens):
    return {"model": "gpt-4o", "stream": False, "temperature": 0.0, "max_tokens": max_tokens,
            "messages": [{"role": "system", "content": system}, {"role": "user", "content": user}]}


def test_default_prompts_are_byte_exact():
    assert len(HYDE_PROMPT.encode()) == 373 and len(MULTI_QUERY_PROMPT.encode()) == 322


# ------------------------------------------------------------------------------- model requests

@pytest.mark.parametrize("make,call,expected", [
    (lambda b, m: R.HydeRetriever(b, m), lambda r: r.generate_hypothetical("  why?\n"),
     body(HYDE_PROMPT, "Question:   why?\n", 256)),
    (lambda b, m: R.HydeRetriever(b, m, system_prompt=None), lambda r: r.retrieve("q", 1),
     body(HYDE_PROMPT, "Question: q", 256)),
    (lambda b, m: R.HydeRetriever(b, m, system_prompt=""), lambda r: r.generate_hypothetical("q"),
     body("", "Question: q", 256)),
    (lambda b, m: R.MultiQueryRetriever(b, m), lambda r: r.generate_queries("reset password"),
     body(MULTI_QUERY_PROMPT, "Rewrite the following query into 4 alternative phrasings.\n\nQuery: reset password", 512)),
    (lambda b, m: R.MultiQueryRetriever(b, m, num_variations=0, system_prompt="own"), lambda r: r.retrieve("q", 1),
     body("own", "Rewrite the following query into 1 alternative phrasings.\n\nQuery: q", 512)),
    (lambda b, m: R.MultiQueryRetriever(b, m, 7, False, ""), lambda r: r.generate_queries("é"),
     body("", "Rewrite the following query into 7 alternative phrasings.\n\nQuery: é", 512)),
], ids=["hyde-preview", "hyde-retrieve", "hyde-empty-prompt", "mq-preview", "mq-zero-variations", "mq-empty-prompt"])
def test_model_request(openai_fake, base, llm, make, call, expected):
    openai_fake.script(reply("passage"))
    call(make(base.retriever, llm))
    [request] = openai_fake.requests
    assert request.json() == expected


# ------------------------------------------------------------------------------------------ HyDE

@pytest.mark.parametrize("text,hypothetical", [
    ("\n\n  passage \t\n", "passage"),
    ("two\n\nlines", "two\n\nlines"),
    ("\u3000 \n", ""),
])
def test_hypothetical_is_trimmed(openai_fake, base, llm, text, hypothetical):
    openai_fake.script(reply(text), reply(text))
    hyde = R.HydeRetriever(base.retriever, llm, include_original=False)
    assert hyde.generate_hypothetical("q") == hypothetical
    if hypothetical in VECTORS:
        hyde.retrieve("q", 1)
        assert base.queries == [hypothetical]  # an empty passage is searched too


@pytest.mark.parametrize("include_original,k,expected,searched", [
    # passage: A .8, B .6, C 0; q: C .8, B .6, A 0. B and, at k 3, every document come back once,
    # as the passage search gave them; equal scores keep the passage's results first.
    (True, 2, [("A", 0.8), ("C", 0.8)], ["passage", "q"]),
    (True, 3, [("A", 0.8), ("B", 0.6), ("C", 0.0)], ["passage", "q"]),
    (True, 1, [("A", 0.8)], ["passage", "q"]),
    (True, 0, [], ["passage", "q"]),
    (False, 2, [("A", 0.8), ("B", 0.6)], ["passage"]),
])
def test_hyde_merge_and_sort(openai_fake, base, llm, include_original, k, expected, searched):
    openai_fake.script(reply("passage"))
    hyde = R.HydeRetriever(base.retriever, llm, include_original=include_original)
    got = hyde.retrieve("q", k)
    assert scored(got) == [(i, pytest.approx(s, abs=1e-6)) for i, s in expected]
    assert base.queries == searched


@pytest.mark.parametrize("model_reply,query,text", [
    (fake_mod.error(400, "bad prompt"), "q", "bad prompt"),
    ("missing", "q", "KeyError"),   # the passage search fails
    ("passage", "unknown", "KeyError"),  # the second search fails; the first one's results are dropped
])
def test_hyde_failures_pass_through(openai_fake, base, llm, model_reply, query, text):
    openai_fake.script(model_reply if isinstance(model_reply, Reply) else reply(model_reply))
    with pytest.raises(RuntimeError, match=text):
        R.HydeRetriever(base.retriever, llm).retrieve(query, 2)


def test_hyde_model_error_is_unwrapped(openai_fake, base, llm):
    openai_fake.script(fake_mod.error(400, "bad prompt"))
    with pytest.raises(RuntimeError) as caught:
        R.HydeRetriever(base.retriever, llm).generate_hypothetical("q")
    assert not str(caught.value).startswith("other:") and "bad prompt" in str(caught.value)
    assert base.queries == []


# ----------------------------------------------------------------------------------- multi-query

@pytest.mark.parametrize("text,queries", [
    ("1. first\n2) second\n- first\n\n\u2022 third\n", ["first", "second", "third"]),
    ("1. one\n2) two\n- three\n\n\u2022 four\n1. one", ["one", "two", "three", "four"]),
    ("a\r\nb\r\n\r\n  c  \n", ["a", "b", "c"]),
    ("2024 was a year\n42\n3.5 percent\n7)x\n12 . y", ["2024 was a year", "42", "3.5 percent", "7)x", "12 . y"]),
    ("* - 1. nested\n-  spaced\n- \n1. \n\u2022\u3000wide", ["- 1. nested", "spaced", "-", "1.", "\u2022\u3000wide"]),
    ("-no space\n*\n\u2022x\n10. ten\n- 3) x", ["-no space", "*", "\u2022x", "ten", "x"]),
    ("Same\nsame\nSame", ["Same", "same"]),
    ("", []),
    ("\n \n\t\n", []),
])
def test_paraphrase_parser(openai_fake, base, llm, text, queries):
    openai_fake.script(reply(text))
    assert R.MultiQueryRetriever(base.retriever, llm, num_variations=1).generate_queries("q") == queries


def test_generate_queries_wraps_the_model_error(openai_fake, base, llm):
    openai_fake.script(fake_mod.error(400, "bad prompt"))
    with pytest.raises(RuntimeError, match="^other: multi_query llm: .*bad prompt"):
        R.MultiQueryRetriever(base.retriever, llm).generate_queries("q")


@pytest.mark.parametrize("include_original,model_reply,searched", [
    (True, "para\nq\nonly a", ["q", "para", "only a"]),   # the repeated query is searched once
    (False, "para\nq", ["para", "q"]),
    (True, "", ["q"]),
    (False, "\n \n", ["q"]),
    (True, fake_mod.error(400, "bad prompt"), ["q"]),        # a model failure: the query alone
    (False, fake_mod.error(400, "bad prompt"), ["q"]),
])
def test_multi_query_searches(openai_fake, base, llm, include_original, model_reply, searched):
    openai_fake.script(model_reply if isinstance(model_reply, Reply) else reply(model_reply))
    got = R.MultiQueryRetriever(base.retriever, llm, include_original=include_original).retrieve("q", 3)
    assert sorted(base.queries) == sorted(searched)
    assert {d["id"] for d in got} == {"A", "B", "C"}


@pytest.mark.parametrize("model_reply,held,until,k,expected", [
    # The original query's branch starts first but finishes after the paraphrase's: the
    # paraphrase's copies win (B at 0.8, not 0.6), and the original adds only A.
    ("para", "q", "para", 3, [("B", 0.8), ("C", 0.6), ("A", 0.0)]),
    # "only a" finishes last: its best document (A at 1.0) comes after the first k and is cut, not
    # sorted to the front.
    ("only a", "only a", "q", 2, [("C", 0.8), ("B", 0.6)]),
])
def test_multi_query_merges_in_completion_order(openai_fake, base, llm, model_reply, held, until, k, expected):
    # The held branch waits until the other has embedded, then a moment more for its search to end.
    other_embedded = threading.Event()
    base.hold[until] = other_embedded.set
    base.hold[held] = lambda: (other_embedded.wait(10), time.sleep(0.2))
    openai_fake.script(reply(model_reply))
    got = R.MultiQueryRetriever(base.retriever, llm).retrieve("q", k)
    assert scored(got) == [(i, pytest.approx(s, abs=1e-6)) for i, s in expected]
    assert base.queries == [until, held]


@pytest.mark.parametrize("query,model_reply,k,outcome", [
    ("unknown", "x\ny", 3, "other: multi_query: all 3 branches failed (first: "),
    ("q", "x\ny", 0, "other: multi_query: all 2 branches failed (first: "),  # q finds nothing at k 0
    ("unknown", "x\npara", 3, ["A", "B", "C"]),  # one branch finds something: no error
    ("q", "para", 0, []),                        # every branch finds nothing: no error either
])
def test_multi_query_branch_failures(openai_fake, base, llm, query, model_reply, k, outcome):
    openai_fake.script(reply(model_reply))
    mq = R.MultiQueryRetriever(base.retriever, llm)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as caught:
            mq.retrieve(query, k)
        assert str(caught.value).startswith(outcome) and "KeyError" in str(caught.value)
    else:
        assert sorted(d["id"] for d in mq.retrieve(query, k)) == outcome


# ------------------------------------------------------------------------------- constructors

class NotAModel:
    pass


@pytest.mark.parametrize("build,exc,text", [
    # HydeRetriever: include_original, system_prompt, base, llm
    (lambda b, m: R.HydeRetriever("no base", NotAModel(), include_original=1), TypeError, "^argument 'include_original'"),
    (lambda b, m: R.HydeRetriever("no base", NotAModel(), include_original=None), TypeError, "^argument 'include_original'"),
    (lambda b, m: R.HydeRetriever("no base", NotAModel(), system_prompt=3), TypeError, "^argument 'system_prompt'"),
    (lambda b, m: R.HydeRetriever("no base", NotAModel()), TypeError,
     r"^base must be a Corvane Retriever \(VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
     r"ParentDocumentRetriever / MultiQueryRetriever / HydeRetriever\)$"),
    (lambda b, m: R.HydeRetriever(R.EnsembleRetriever([b, b]), m), TypeError, "^base must be a Corvane Retriever"),
    (lambda b, m: R.HydeRetriever(R.RaceRetriever([b]), m), TypeError, "^base must be a Corvane Retriever"),
    (lambda b, m: R.HydeRetriever(b, NotAModel()), ValueError, "^model must be OpenAIChat, "),
    # MultiQueryRetriever: num_variations, include_original, system_prompt, base, llm
    (lambda b, m: R.MultiQueryRetriever("no base", NotAModel(), -1, 1, 3), OverflowError, None),
    (lambda b, m: R.MultiQueryRetriever("no base", NotAModel(), "4", 1, 3), TypeError, "^argument 'num_variations'"),
    (lambda b, m: R.MultiQueryRetriever("no base", NotAModel(), None), TypeError, "^argument 'num_variations'"),
    (lambda b, m: R.MultiQueryRetriever("no base", NotAModel(), 4, 1, 3), TypeError, "^argument 'include_original'"),
    (lambda b, m: R.MultiQueryRetriever("no base", NotAModel(), 4, True, 3), TypeError, "^argument 'system_prompt'"),
    (lambda b, m: R.MultiQueryRetriever(R.HydeRetriever(b, m), NotAModel()), TypeError,
     r"^base must be a Corvane Retriever \(VectorRetriever / Bm25Index / RerankingRetriever / HybridRetriever / "
     r"ParentDocumentRetriever / MultiQueryRetriever\)$"),
    (lambda b, m: R.MultiQueryRetriever(R.RaceRetriever([b]), m), TypeError, "^base must be a Corvane Retriever"),
    (lambda b, m: R.MultiQueryRetriever(b, NotAModel()), ValueError, "^model must be OpenAIChat, "),
    # both are refused where any retriever is taken
    (lambda b, m: R.RaceRetriever([R.MultiQueryRetriever(b, m)]), TypeError, "^retriever must be VectorRetriever"),
    (lambda b, m: R.RaceRetriever([R.HydeRetriever(b, m)]), TypeError, "^retriever must be VectorRetriever"),
    # methods
    (lambda b, m: R.HydeRetriever(b, m).retrieve("q", -1), OverflowError, None),
    (lambda b, m: R.HydeRetriever(b, m).retrieve("q", None), TypeError, "^argument 'k'"),
    (lambda b, m: R.MultiQueryRetriever(b, m).retrieve(None), TypeError, "^argument 'query'"),
    (lambda b, m: R.MultiQueryRetriever(b, m).generate_queries(1), TypeError, "^argument 'query'"),
    (lambda b, m: R.HydeRetriever(b, m).generate_hypothetical(b"q"), TypeError, "^argument 'query'"),
])
def test_checks(openai_fake, base, llm, build, exc, text):
    with pytest.raises(exc, match=text):
        build(base.retriever, llm)
    assert openai_fake.requests == [] and base.queries == []


def test_accepted_bases_and_shapes(openai_fake, base, llm):
    mq = R.MultiQueryRetriever(base.retriever, llm, include_original=False)
    hyde = R.HydeRetriever(mq, llm, include_original=False)
    nested = R.HydeRetriever(hyde, llm, False, None)
    R.MultiQueryRetriever(mq, llm)
    R.MultiQueryRetriever(R.Bm25Index(), llm)
    emb = embeddings.FunctionEmbeddings(lambda ts: [[1.0, 0.0, 0.0] for _ in ts], 3)
    for b in (mq, hyde):
        R.MaxMarginalRelevanceRetriever(b, emb)
    assert R.MultiQueryRetriever.__text_signature__ == "(base, llm, num_variations=4, include_original=True, system_prompt=None)"
    assert R.HydeRetriever.__text_signature__ == "(base, llm, include_original=True, system_prompt=None)"
    assert R.HydeRetriever.__doc__ in (None, "")
    assert R.MultiQueryRetriever.__doc__.startswith("MultiQueryRetriever — LLM paraphrases the query into N variations, runs\n")
    assert R.HydeRetriever.retrieve.__text_signature__ == "($self, query, k=4)"
    assert R.HydeRetriever.generate_hypothetical.__doc__ == (
        "Generate the hypothetical answer without retrieving — useful for\npreviewing / caching outside the retrieval path.")
    assert R.MultiQueryRetriever.generate_queries.__doc__ == (
        "Generate paraphrases without retrieving — useful for previewing /\ncaching the LLM output outside the retrieval path.")
    # HyDE over HyDE over multi-query: passage, a passage for that passage, then its paraphrases
    # (none: the query alone); k defaults to 4.
    openai_fake.script(reply("passage"), reply("para"), reply(""))
    assert scored(nested.retrieve("q")) == [("B", pytest.approx(0.8)), ("C", pytest.approx(0.6)), ("A", 0.0)]
    assert [r.json()["max_tokens"] for r in openai_fake.requests] == [256, 256, 512]
    assert base.queries == ["para"]
