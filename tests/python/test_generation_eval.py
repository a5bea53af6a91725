"""evaluate_generation against the OpenAI fake as the judge: the request of each judge call, the
verdict read from a reply, the averages (correctness over judged cases only), results in case
order whatever the completion order, judge failures graded 0.0, and the argument checks."""

import threading

import pytest

from corvane import providers, retrieval as R
from inflight_support import InFlight
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

SYSTEM = ("You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if it is not. "
          "No explanation. No punctuation.")
ROUTE = "/v1/chat/completions"


def faithfulness(block, answer):
    return (f"CONTEXTS:\n{block}\n\nANSWER:\n{answer}\n\nCriterion: every factual claim in the ANSWER is supported "
            "by the CONTEXTS. Reply 1 if supported, 0 if any claim is unsupported or contradicted.")


def relevance(query, answer):
    return (f"QUERY:\n{query}\n\nANSWER:\n{answer}\n\nCriterion: the ANSWER directly addresses the QUERY (not "
            "off-topic, not evasive). Reply 1 if it does, 0 otherwise.")


def correctness(query, reference, answer):
    return (f"QUERY:\n{query}\n\nREFERENCE ANSWER:\n{reference}\n\nCANDIDATE ANSWER:\n{answer}\n\nCriterion: the "
            "CANDIDATE conveys the same essential information as the REFERENCE (paraphrase + extra detail OK; "
            "missing or wrong information NOT ok). Reply 1 if equivalent, 0 otherwise.")


def judge(fake):
    return providers.OpenAIChat("sk-test", "gpt-4o-mini", base_url=fake.base_url)


def criterion(prompt):
    if prompt.startswith("CONTEXTS:"):
        return "faithfulness"
    return "correctness" if "REFERENCE ANSWER:" in prompt else "relevance"


class Judge:
    """Routes every judge call to a reply chosen by (criterion, answer) and records the prompts. With
    `gather` = (n, total), calls in flight are gathered as for a check of a bound (InFlight)."""

    def __init__(self, fake, verdicts, default="1", gather=None):
        self.verdicts = verdicts
        self.default = default
        self.prompts = []
        self.lock = threading.Lock()
        self.flight = InFlight(gather)
        self.hold = {}  # answer -> Event to wait for before replying
        fake.route("POST", ROUTE, self.handle)

    def handle(self, request):
        prompt = request.json()["messages"][1]["content"]
        answer = prompt.rsplit("ANSWER:\n", 1)[1].split("\n\nCriterion:")[0]
        kind = criterion(prompt)
        with self.lock:
            self.prompts.append((kind, answer))
        with self.flight:
            if answer in self.hold:
                assert self.hold[answer].wait(30)
            reply = self.verdicts.get((kind, answer), self.default)
            return reply if isinstance(reply, Reply) else Reply.json(F.chat_completion(reply))


def case(query="q", answer="a", contexts=(), **kw):
    return {"query": query, "answer": answer, "contexts": list(contexts), **kw}


# --------------------------------------------------------------------------------- requests

@pytest.mark.parametrize("c, prompts", [
    (case("Who?", "Ada", ["alpha", "beta"], reference_answer="Ada Lovelace"),
     [faithfulness("[1] alpha\n\n[2] beta", "Ada"), relevance("Who?", "Ada"),
      correctness("Who?", "Ada Lovelace", "Ada")]),
    (case("Q", "A", []), [faithfulness("", "A"), relevance("Q", "A")]),
    (case("Q", "A", ("only",), reference_answer=""), [faithfulness("[1] only", "A"), relevance("Q", "A"),
                                                      correctness("Q", "", "A")]),
])
def test_requests_of_one_case(openai_fake, c, prompts):
    openai_fake.script(*[Reply.json(F.chat_completion("1"))] * len(prompts))
    R.evaluate_generation(judge(openai_fake), [c])
    bodies = [r.json() for r in openai_fake.requests]
    assert [b["messages"] for b in bodies] == [
        [{"role": "system", "content": SYSTEM}, {"role": "user", "content": p}] for p in prompts]
    for b in bodies:
        assert b["temperature"] == 0.0 and b["max_tokens"] == 8
        for key in ("response_format", "top_p", "stop", "seed", "tools", "tool_choice"):
            assert key not in b
    if not c["contexts"]:
        assert prompts[0].startswith("CONTEXTS:\n\n\nANSWER:\n")


@pytest.mark.parametrize("reply, verdict", [
    ("1", 1.0), (" 1\n", 1.0), ("10", 1.0), ("1.", 1.0), ("1 - supported", 1.0),
    ("YES", 1.0), ("yes", 1.0), ("Yes, it is supported.", 1.0), ("\u3000yEs\u2028", 1.0),
    ("0", 0.0), ("0.9", 0.0), ("No", 0.0), ("Y", 0.0), ("ye", 0.0), ("true", 0.0), ("Supported", 0.0),
    ("", 0.0), (" \n\t", 0.0), ("The answer is 1", 0.0), ("\uff11", 0.0),
    (F.error(500, "judge down", "server_error"), 0.0), (F.error(429, "slow down"), 0.0),
])
def test_verdict_of_a_reply(openai_fake, reply, verdict):
    Judge(openai_fake, {}, default=reply)
    rep = R.evaluate_generation(judge(openai_fake), [case(reference_answer="r")])
    assert rep["per_case"] == [{"query": "q", "faithfulness": verdict, "answer_relevance": verdict,
                                "correctness": verdict}]
    assert len(openai_fake.requests) == 3


# ---------------------------------------------------------------------------------- reports

def test_averages_count_correctness_over_judged_cases_only(openai_fake):
    Judge(openai_fake, {("faithfulness", "a2"): "0", ("relevance", "a3"): "0", ("correctness", "a1"): "1"})
    rep = R.evaluate_generation(judge(openai_fake), [
        case("q1", "a1", reference_answer="r"), case("q2", "a2"), case("q3", "a3")])
    assert list(rep) == ["n_cases", "faithfulness_macro", "answer_relevance_macro", "correctness_macro", "per_case"]
    assert rep["n_cases"] == 3
    assert rep["faithfulness_macro"] == pytest.approx(2 / 3) and rep["answer_relevance_macro"] == pytest.approx(2 / 3)
    assert rep["correctness_macro"] == 1.0
    assert [list(p) for p in rep["per_case"]] == [["query", "faithfulness", "answer_relevance", "correctness"]] * 3
    assert [p["correctness"] for p in rep["per_case"]] == [1.0, None, None]


@pytest.mark.parametrize("cases, skip, calls, macro", [
    ([case(reference_answer="r"), case(reference_answer="r")], True, 4, None),
    ([case(), case()], False, 4, None),
    ([case(reference_answer="r"), case()], False, 5, 0.0),
])
def test_skipped_correctness(openai_fake, cases, skip, calls, macro):
    Judge(openai_fake, {}, default=Reply.json(F.chat_completion("0")))
    rep = R.evaluate_generation(judge(openai_fake), cases, skip_correctness=skip)
    assert len(openai_fake.requests) == calls
    assert rep["correctness_macro"] == macro
    if macro is None:
        assert all(p["correctness"] is None for p in rep["per_case"])


def test_results_follow_case_order_when_later_cases_finish_first(openai_fake):
    j = Judge(openai_fake, {("faithfulness", "first"): "1", ("relevance", "first"): "0",
                            ("faithfulness", "b"): "0", ("relevance", "b"): "1",
                            ("faithfulness", "second"): "0", ("relevance", "second"): "0"})
    # The first case answers only after both other cases have been judged.
    j.hold["first"] = release = threading.Event()
    done = []

    def track(request, inner=j.handle):
        reply = inner(request)
        with j.lock:
            done.append(request.json()["messages"][1]["content"])
            if sum("ANSWER:\nb\n" in p or "ANSWER:\nsecond\n" in p for p in done) == 4:
                release.set()
        return reply

    openai_fake.route("POST", ROUTE, track)
    rep = R.evaluate_generation(judge(openai_fake), [case("A", "first"), case("B", "b"), case("A", "second")])
    assert rep["per_case"] == [
        {"query": "A", "faithfulness": 1.0, "answer_relevance": 0.0, "correctness": None},
        {"query": "B", "faithfulness": 0.0, "answer_relevance": 1.0, "correctness": None},
        {"query": "A", "faithfulness": 0.0, "answer_relevance": 0.0, "correctness": None},
    ]
    assert rep["n_cases"] == 3 and rep["faithfulness_macro"] == pytest.approx(1 / 3)


@pytest.mark.parametrize("max_concurrency, most", [(0, 1), (1, 1), (2**61, None), (2**64 - 1, None)])
def test_max_concurrency_is_a_plain_cap(openai_fake, max_concurrency, most):
    j = Judge(openai_fake, {}, gather=(most, 8) if most else None)
    rep = R.evaluate_generation(judge(openai_fake), [case(f"q{i}") for i in range(4)], max_concurrency)
    assert rep["faithfulness_macro"] == 1.0 and len(openai_fake.requests) == 8
    if most is not None:
        assert j.flight.peak == most


def test_empty_cases_fail_without_a_call(openai_fake):
    with pytest.raises(RuntimeError, match="^other: evaluate_generation: empty cases$"):
        R.evaluate_generation(judge(openai_fake), [])
    assert openai_fake.requests == []


# ------------------------------------------------------------------------ argument checks

MODEL_TEXT = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, "
              "BedrockConverseChat, CohereChat, StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, "
              "TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, CostCappedChat, SelfConsistencyChat, "
              "or MiddlewareChat")
BAD = object()


# Each row breaks one argument and every argument checked after it, so the first check wins.
@pytest.mark.parametrize("kw, exc, text", [
    ({"cases": (case(),), "max_concurrency": "x", "judge": BAD}, TypeError, "^argument 'cases': "),
    ({"max_concurrency": 1.5, "skip_correctness": 1, "judge": BAD}, TypeError, "^argument 'max_concurrency': "),
    ({"max_concurrency": -1, "judge": BAD}, OverflowError, None),
    ({"skip_correctness": 1, "judge": BAD}, TypeError, "^argument 'skip_correctness': "),
    ({"skip_correctness": None}, TypeError, "^argument 'skip_correctness': "),
    ({"judge": R.MemoryVectorStore(), "cases": [[]]}, ValueError, "^" + MODEL_TEXT + "$"),
    ({"cases": [case(), ["q", "a"]]}, ValueError, "^each case must be a dict$"),
    ({"cases": [{"answer": "a", "contexts": []}]}, ValueError, "^missing 'query'$"),
    ({"cases": [{"query": "q", "contexts": []}]}, ValueError, "^missing 'answer'$"),
    ({"cases": [{"query": "q", "answer": "a"}]}, ValueError, "^missing 'contexts'$"),
    ({"cases": [case(query=1)]}, TypeError, "^(?!argument)"),
    ({"cases": [case(answer=None)]}, TypeError, "^(?!argument)"),
    ({"cases": [{"query": "q", "answer": "a", "contexts": "ctx"}]}, TypeError, "^(?!argument)"),
    ({"cases": [case(contexts=["x", 2])]}, TypeError, "^(?!argument)"),
    ({"cases": [case(reference_answer=None)]}, TypeError, "^(?!argument)"),
])
def test_argument_check_order(openai_fake, kw, exc, text):
    args = {"judge": judge(openai_fake), "cases": [case()]} | kw
    with pytest.raises(exc, match=text) as info:
        R.evaluate_generation(**args)
    assert type(info.value) is exc
    assert openai_fake.requests == []


def test_contexts_as_tuple_and_extra_keys(openai_fake):
    openai_fake.script(*[Reply.json(F.chat_completion("1"))] * 2)
    rep = R.evaluate_generation(judge(openai_fake), [{"query": "q", "answer": "a", "contexts": ("x", "y"),
                                                      "note": 1}])
    assert rep["per_case"][0]["faithfulness"] == 1.0
    assert openai_fake.requests[0].json()["messages"][1]["content"] == faithfulness("[1] x\n\n[2] y", "a")


def test_signature():
    assert R.evaluate_generation.__text_signature__ == "(judge, cases, max_concurrency=8, skip_correctness=False)"
