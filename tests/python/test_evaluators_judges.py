"""LlmJudge, PairwiseEvaluator, run_eval and synthesize_eval_cases against the OpenAI fake: the exact
prompts and schemas sent, the reply forms and their errors, the A/B shuffle, the report's shape,
target and scorer failures, cases in flight, and the synthesis filters."""

import asyncio
import json
import os
import subprocess
import sys
import time

import pytest

from corvane import evaluators as E
from corvane import providers as P
from inflight_support import InFlight
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

JUDGE_SYSTEM = ("You are a strict evaluator. Score how well a prediction matches a reference answer on a "
                "0.0\u20131.0 scale based on the given criteria. Return ONLY the JSON object specified by the "
                "schema. Keep reasoning short (\u22642 sentences).")
JUDGE_CRITERIA = ("Does the prediction match the reference answer in meaning and factual content? Paraphrases "
                  "count as correct. Missing key facts, factual errors, or off-topic content should lower the score.")
JUDGE_SCHEMA = ('{"properties":{"reasoning":{"description":"\u22642 sentences explaining the score","type":"string"},'
                '"score":{"description":"0.0 = wrong, 1.0 = fully correct","maximum":1.0,"minimum":0.0,'
                '"type":"number"}},"required":["score","reasoning"],"type":"object"}')
PAIR_SYSTEM = ("You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same input. "
               "Return ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 sentences).")
PAIR_CRITERIA = ("Pick the response that better answers the user's input \u2014 accuracy, completeness, helpfulness, "
                 "and absence of hallucinations matter. Treat tone differences as ties unless the criteria say "
                 "otherwise.")
PAIR_SCHEMA = ('{"properties":{"confidence":{"maximum":1.0,"minimum":0.0,"type":"number"},'
               '"reason":{"description":"\u22642 sentences.","type":"string"},'
               '"winner":{"description":"Which candidate is better, or \'tie\'.","enum":["A","B","tie"],'
               '"type":"string"}},"required":["winner","confidence","reason"],"type":"object"}')
SYNTH_SYSTEM = ("You expand a small set of evaluation seed cases into more cases. The expansion must preserve the "
                "seeds' shape (input format, kind of expected answer, difficulty) while introducing variety. Return "
                "ONLY the JSON object specified by the schema. Do not duplicate any seed. Do not produce empty inputs.")
SYNTH_SCHEMA = ('{"properties":{"cases":{"items":{"properties":{"expected":{"type":["string","null"]},'
                '"input":{"minLength":1,"type":"string"}},"required":["input"],"type":"object"},"type":"array"}},'
                '"required":["cases"],"type":"object"}')


def chat(fake):
    return P.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)


def answer(content):
    return Reply.json(F.chat_completion(content))


def sent(fake, i=-1):
    """(system text, user text, raw response_format text) of a recorded request."""
    req = fake.requests[i]
    body = req.json()
    raw = req.body.decode()
    fmt = raw[raw.index('"response_format":'):]
    return body["messages"][0]["content"], body["messages"][1]["content"], body, fmt


def schema_text(fmt, name):
    return fmt.startswith('"response_format":{"json_schema":{"name":"%s","schema":' % name) or \
        ('"name":"%s"' % name in fmt)


# ------------------------------------------------------------------------------------- LlmJudge


def test_judge_prompt_and_schema(openai_fake):
    openai_fake.script(answer('{"score": 0.9, "reasoning": "same"}'))
    result = E.LlmJudge(chat(openai_fake)).judge("Paris.", "The capital is Paris")
    assert result == {"score": 0.8999999761581421, "reasoning": "same"} and list(result) == ["score", "reasoning"]
    system, user, body, fmt = sent(openai_fake)
    assert system == JUDGE_SYSTEM
    assert user == (f"Criteria:\n{JUDGE_CRITERIA}\n\n---\n\nReference answer:\nThe capital is Paris\n\n---\n\n"
                    "Prediction:\nParis.\n\nScore the prediction.")
    assert body["response_format"] == {"type": "json_schema", "json_schema": {
        "name": "JudgeScore", "schema": json.loads(JUDGE_SCHEMA), "strict": True}}
    assert JUDGE_SCHEMA in fmt  # key order and float forms as written
    assert "temperature" not in body and "max_tokens" not in body and "tools" not in body


def test_judge_empty_criteria_keeps_the_frame(openai_fake):
    openai_fake.script(answer('{"score": 1, "reasoning": "ok"}'))
    E.LlmJudge(chat(openai_fake), criteria="").judge(prediction="p", reference="r")
    assert sent(openai_fake)[1] == "Criteria:\n\n\n---\n\nReference answer:\nr\n\n---\n\nPrediction:\np\n\nScore the prediction."


@pytest.mark.parametrize("reply, result", [
    ('{"score": 1, "reasoning": "ok"}', {"score": 1.0, "reasoning": "ok"}),
    ('{"score": 0.7, "reasoning": "close", "extra": true}', {"score": 0.699999988079071, "reasoning": "close"}),
    ('[0.5, "half"]', {"score": 0.5, "reasoning": "half"}),
    ('{"score": -0.0, "reasoning": "x"}', {"score": -0.0, "reasoning": "x"}),
    ('{"score": 1.2, "reasoning": "x"}', "parse error: LlmJudge: score 1.2 out of [0.0, 1.0]"),
    ('{"score": 2, "reasoning": "x"}', "parse error: LlmJudge: score 2 out of [0.0, 1.0]"),
    ('{"score": -0.25, "reasoning": "x"}', "parse error: LlmJudge: score -0.25 out of [0.0, 1.0]"),
    ('{"score": 1e39, "reasoning": "x"}', "parse error: LlmJudge: score inf out of [0.0, 1.0]"),
    ('{"score": "0.5", "reasoning": "x"}', "parse error: LlmJudge: malformed JudgeScore: invalid type"),
    ('{"reasoning": "x"}', "parse error: LlmJudge: malformed JudgeScore: missing field `score`"),
    ('{"score": 0.5, "reasoning": "x", "score": 0.6}', "parse error: LlmJudge: malformed JudgeScore: duplicate field"),
    ('"0.5"', "parse error: LlmJudge: malformed JudgeScore: invalid type"),
    ("not json", "other: structured output: model returned non-JSON for schema `JudgeScore`"),
])
def test_judge_reply_forms(openai_fake, reply, result):
    openai_fake.script(answer(reply))
    judge = E.LlmJudge(chat(openai_fake))
    if isinstance(result, dict):
        assert judge.judge("p", "r") == result
    else:
        with pytest.raises(RuntimeError) as info:
            judge.judge("p", "r")
        assert str(info.value).startswith(result), str(info.value)


def test_judge_batch_stops_at_the_first_failure(openai_fake):
    judge = E.LlmJudge(chat(openai_fake))
    assert judge.judge_batch([]) == [] and openai_fake.requests == []
    openai_fake.script(answer('{"score": 0.5, "reasoning": "a"}'), answer('{"score": 1.5, "reasoning": "b"}'),
                       answer('{"score": 1, "reasoning": "c"}'))
    with pytest.raises(RuntimeError, match=r"score 1\.5 out of"):
        judge.judge_batch([("p1", "r1"), ("p2", "r2"), ("p3", "r3")])
    assert len(openai_fake.requests) == 2
    openai_fake.reset()
    openai_fake.script(answer('{"score": 0.5, "reasoning": "a"}'), answer('[1, "b"]'))
    assert judge.judge_batch([("p1", "r1"), ("p2", "r2")]) == [{"score": 0.5, "reasoning": "a"},
                                                               {"score": 1.0, "reasoning": "b"}]
    assert "Prediction:\np2" in sent(openai_fake)[1]


@pytest.mark.parametrize("call, exc, text", [
    (lambda j: j.judge_batch("ab"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda j: j.judge_batch([("a",)]), ValueError, "expected tuple of length 2"),
    (lambda j: j.judge_batch([["a", "b"]]), TypeError, "cannot be converted to 'PyTuple'"),
    (lambda j: j.judge("a", 3), TypeError, "argument 'reference'"),
])
def test_judge_argument_errors(openai_fake, call, exc, text):
    with pytest.raises(exc) as info:
        call(E.LlmJudge(chat(openai_fake)))
    assert text in str(info.value)
    assert openai_fake.requests == []


def test_constructors_refuse_non_models():
    for cls in (E.LlmJudge, E.PairwiseEvaluator):
        with pytest.raises(ValueError, match="^model must be OpenAIChat, OpenAIResponses, "):
            cls(object())


# ---------------------------------------------------------------------------------- pairwise


@pytest.mark.parametrize("question, left, right, a, b", [
    ("What is 2+2?", "4", "5", "4", "5"),
    ("What is 2+2?", "5", "4", "4", "5"),
    ("capital of france?", "Paris", "Lyon", "Paris", "Lyon"),
    ("capital of france?", "Lyon", "Paris", "Paris", "Lyon"),
])
def test_pairwise_shuffle_cases(openai_fake, question, left, right, a, b):
    openai_fake.script(answer('{"winner": "A", "confidence": 0.9, "reason": "r"}'))
    verdict = E.PairwiseEvaluator(chat(openai_fake)).compare(question, left, right)
    system, user, body, fmt = sent(openai_fake)
    assert system == PAIR_SYSTEM
    assert user == f"Criteria:\n{PAIR_CRITERIA}\n\nInput:\n{question}\n\nResponse A:\n{a}\n\nResponse B:\n{b}"
    assert PAIR_SCHEMA in fmt and '"name":"PairwiseJudgement"' in fmt
    assert verdict == {"winner": "left" if a == left else "right", "confidence": 0.8999999761581421, "reason": "r"}
    assert list(verdict) == ["winner", "confidence", "reason"]


def test_pairwise_shuffle_matches_cpython_bytes_hash(openai_fake):
    # CPython hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 its keys are zero.
    triples = [(f"q{i}", "l" * i, "r\u00e9" * (i % 5)) for i in range(24)]
    code = ("import sys, json\nfor q, l, r in json.loads(sys.stdin.read()):\n"
            "    b = q.encode() + b'\\xff' + l.encode() + b'\\xff' + r.encode() + b'\\xff'\n"
            "    print(hash(b) & 1)")
    env = dict(os.environ, PYTHONHASHSEED="0")
    bits = subprocess.run([sys.executable, "-c", code], input=json.dumps(triples), capture_output=True, text=True,
                          env=env, check=True).stdout.split()
    ev = E.PairwiseEvaluator(chat(openai_fake), criteria="c")
    for (q, left, right), bit in zip(triples, bits):
        openai_fake.script(answer('{"winner": "tie"}'))
        ev.compare(q, left, right)
        swapped = sent(openai_fake)[1].endswith(f"Response A:\n{right}\n\nResponse B:\n{left}")
        assert swapped == (bit == "0"), (q, left, right)


@pytest.mark.parametrize("reply, result", [
    ('{"winner": "Draw", "confidence": 7}', {"winner": "tie", "confidence": 1.0, "reason": ""}),
    ('{"winner": "B", "confidence": -0.5, "reason": "x"}', {"winner": "right", "confidence": 0.0, "reason": "x"}),
    ('{"winner": "b"}', {"winner": "right", "confidence": 0.0, "reason": ""}),
    ('["NEITHER", 1, "n"]', {"winner": "tie", "confidence": 1.0, "reason": "n"}),
    ('{"winner": " A"}', "other: pairwise: judge returned unknown winner ` a`"),
    ('{"winner": "a", "confidence": "0.9"}', "other: pairwise: bad judgement json: invalid type"),
    ('{"confidence": 0.9}', "other: pairwise: bad judgement json: missing field `winner`"),
    ('{"winner": "a", "winner": "b"}', "other: pairwise: bad judgement json: duplicate field `winner`"),
])
def test_pairwise_verdicts(openai_fake, reply, result):
    openai_fake.script(answer(reply))
    ev = E.PairwiseEvaluator(chat(openai_fake), "  two spaces  ")
    if isinstance(result, dict):
        assert ev.compare("in", "L", "R", randomize_order=False) == result
    else:
        with pytest.raises(RuntimeError) as info:
            ev.compare("in", "L", "R", False)
        assert str(info.value).startswith(result), str(info.value)
    assert sent(openai_fake)[1] == "Criteria:\ntwo spaces\n\nInput:\nin\n\nResponse A:\nL\n\nResponse B:\nR"


def test_pairwise_empty_criteria(openai_fake):
    openai_fake.script(answer('{"winner": "a"}'))
    E.PairwiseEvaluator(chat(openai_fake), "").compare("in", "L", "R", False)
    assert sent(openai_fake)[1].startswith("Criteria:\n\n\nInput:\nin")


# ----------------------------------------------------------------------------------- run_eval


def test_run_eval_report_shape():
    cases = [{"input": "q1", "expected": "A1", "metadata": {"k": [1, 2]}}, {"input": "q2"},
             {"input": "q3", "expected": "", "metadata": None}]
    report = E.run_eval(cases, lambda q: {"q1": " a1 ", "q2": "x", "q3": "y"}[q],
                        [{"name": "levenshtein"}, {"name": "exact_match"}, {"name": "regex", "pattern": r"\d"}])
    assert list(report) == ["per_case", "aggregate"]
    first = report["per_case"][0]
    assert list(first) == ["input", "expected", "output", "scores", "metadata"]
    assert first["metadata"] == {"k": [1, 2]}
    assert list(first["scores"]) == ["exact_match", "levenshtein", "regex"]
    assert first["scores"]["exact_match"] == {"explanation": None, "score": 1.0}
    assert list(first["scores"]["exact_match"]) == ["explanation", "score"]
    assert first["scores"]["levenshtein"]["score"] == 0.25  # " a1 " against "A1": 3 edits over 4
    second = report["per_case"][1]
    assert second["expected"] is None and second["metadata"] is None and "error" not in second
    assert second["scores"]["exact_match"] == {
        "explanation": "scorer error: invalid input: ExactMatchScorer requires `expected`", "score": 0.0}
    assert report["per_case"][2]["expected"] == ""
    agg = report["aggregate"]
    assert list(agg) == ["n_cases", "n_errors", "means"] and agg["n_cases"] == 3 and agg["n_errors"] == 0
    assert agg["means"] == {"exact_match": 1 / 3, "levenshtein": 0.25 / 3, "regex": 1 / 3}
    assert type(agg["means"]["regex"]) is float


def test_run_eval_empty_and_target_not_called():
    calls = []
    assert E.run_eval([], calls.append, [{"name": "exact_match"}]) == {
        "per_case": [], "aggregate": {"n_cases": 0, "n_errors": 0, "means": {}}}
    assert calls == []


async def _coroutine_target(q):
    return q


@pytest.mark.parametrize("target, error", [
    (lambda q: int("nope") if q == "bad" else q,
     "other: target threw: ValueError: invalid literal for int() with base 10: 'nope'"),
    (lambda q: 7 if q == "bad" else q,
     "other: target return type: TypeError: 'int' object cannot be converted to 'PyString'"),
])
def test_run_eval_target_failures(target, error):
    cases = [{"input": "good", "expected": "good"}, {"input": "bad", "expected": "bad"}]
    report = E.run_eval(cases, target, [{"name": "exact_match"}])
    bad = report["per_case"][1]
    assert bad == {"input": "bad", "expected": "bad", "output": None, "scores": {}, "error": error, "metadata": None}
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 1, "means": {"exact_match": 1.0}}


def test_run_eval_coroutine_target_fails_every_case(recwarn):
    report = E.run_eval([{"input": "a"}, {"input": "b"}], _coroutine_target, [{"name": "exact_match"}])
    assert [c["error"] for c in report["per_case"]] == [
        "other: target return type: TypeError: 'coroutine' object cannot be converted to 'PyString'"] * 2
    assert report["aggregate"] == {"n_cases": 2, "n_errors": 2, "means": {}}
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_run_eval_scorer_names_and_errors():
    cases = [{"input": "foo bar"}]
    report = E.run_eval(cases, lambda q: q, [
        {"name": "contains_all", "required": ["zzz"]},
        {"name": "contains_all", "required": ("foo", "bar")},
        {"name": "regex", "pattern": "("},
    ])
    scores = report["per_case"][0]["scores"]
    assert scores["contains_all"]["score"] == 1.0  # the later scorer entry wins
    assert scores["regex"]["score"] == 0.0
    assert scores["regex"]["explanation"].startswith(
        "scorer error: invalid input: RegexScorer pattern: parse error: invalid regex `(`: ")


@pytest.mark.parametrize("args, exc, text", [
    (({}, str, []), TypeError, "argument 'cases'"),
    (([], str, {}), TypeError, "argument 'scorers'"),
    (([1], str, []), ValueError, "each case must be a dict"),
    (([{"expected": "x"}], str, []), ValueError, "case missing `input`"),
    (([{"input": 1}], str, []), TypeError, "'int' object cannot be converted to 'PyString'"),
    (([], str, [1]), ValueError, "each scorer must be a dict"),
    (([], str, [{}]), ValueError, "scorer missing `name`"),
    (([], str, [{"name": "contains_all"}]), ValueError, "contains_all scorer needs `required`"),
    (([], str, [{"name": "regex"}]), ValueError, "regex scorer needs `pattern`"),
    (([], str, [{"name": "llm_judge"}]), ValueError, "llm_judge scorer needs `model`"),
    (([], str, [{"name": "llm_judge", "model": 1}]), ValueError, "model must be OpenAIChat, OpenAIResponses, "),
    (([], str, [{"name": "contains_all", "required": "ab"}]), TypeError, "Can't extract `str` to `Vec`"),
    (([], str, [{"name": "regex", "pattern": None}]), TypeError, "cannot be converted to 'PyString'"),
    (([], str, [{"name": "bleu"}]), ValueError,
     "unknown scorer `bleu` (valid: exact_match, jaccard, levenshtein, contains_all, regex, llm_judge)"),
    (([], str, [], -1), OverflowError, ""),
])
def test_run_eval_argument_errors(args, exc, text):
    calls = []
    target = args[1]
    args = (args[0], lambda q: calls.append(q) or target(q), *args[2:])
    with pytest.raises(exc) as info:
        E.run_eval(*args)
    assert text in str(info.value)
    assert calls == []


@pytest.mark.parametrize("max_parallel", [0, 1, 8])
def test_run_eval_keeps_case_order(max_parallel):
    cases = [{"input": str(i), "expected": str(i)} for i in range(20)]
    report = E.run_eval(cases, lambda q: q, [{"name": "exact_match"}, {"name": "jaccard"}], max_parallel)
    assert [c["output"] for c in report["per_case"]] == [str(i) for i in range(20)]
    assert report["aggregate"]["means"] == {"exact_match": 1.0, "jaccard": 1.0}


def test_run_eval_judges_four_cases_in_flight(openai_fake):
    """With max_parallel 4, the fake gathers the judge requests four at a time and never sees a fifth
    meanwhile; the first case's reply comes last, yet per_case keeps case order, and repeated inputs
    keep their own outputs."""
    total = 8
    flight = InFlight(gather=(4, total))

    def judge_reply(request):
        user = request.json()["messages"][1]["content"]
        prediction = user.split("Prediction:\n", 1)[1].rsplit("\n\nScore the prediction.", 1)[0]
        with flight:
            if prediction == "out-0-1":  # the first case's reply waits until every case's request has come
                flight.wait_for(lambda: flight.entered == total)
        return answer(json.dumps({"score": 0.5, "reasoning": prediction}))

    openai_fake.route("POST", "/v1/chat/completions", judge_reply)
    calls = []

    def target(q):
        calls.append(q)
        return f"out-{q}-{len(calls)}"

    cases = [{"input": "0", "expected": "e"}] + [{"input": "same", "expected": "e"} for _ in range(total - 1)]
    report = E.run_eval(cases, target, [{"name": "llm_judge", "model": chat(openai_fake), "scorer_name": "judge"},
                                        {"name": "exact_match"}], max_parallel=4)
    assert flight.peak == 4
    outputs = [c["output"] for c in report["per_case"]]
    assert outputs == ["out-0-1"] + [f"out-same-{i}" for i in range(2, total + 1)]
    assert [c["scores"]["judge"]["explanation"] for c in report["per_case"]] == outputs
    assert report["aggregate"]["means"] == {"exact_match": 0.0, "judge": 0.5}


def test_run_eval_two_judges_reported_separately(openai_fake):
    openai_fake.script(answer('{"score": 1, "reasoning": "a"}'), answer('{"score": 0, "reasoning": "b"}'))
    report = E.run_eval([{"input": "q", "expected": "e"}, {"input": "r"}], lambda q: q, [
        {"name": "llm_judge", "model": chat(openai_fake), "scorer_name": "strict", "criteria": "c1"},
        {"name": "llm_judge", "model": chat(openai_fake), "criteria": None, "scorer_name": None},
    ], max_parallel=1)
    first, second = report["per_case"]
    assert first["scores"] == {"llm_judge": {"explanation": "b", "score": 0.0},
                               "strict": {"explanation": "a", "score": 1.0}}
    assert second["scores"]["strict"]["explanation"] == "scorer error: invalid input: LlmJudgeScorer requires `expected`"
    assert len(openai_fake.requests) == 2  # the case without expected made no request
    assert sent(openai_fake, 0)[1].startswith("Criteria:\nc1\n\n")
    assert sent(openai_fake, 1)[1].startswith(f"Criteria:\n{JUDGE_CRITERIA}\n\n")


# ------------------------------------------------------------------------------------ synthesis


SEEDS = [{"input": "what is 2+2?", "expected": "4", "metadata": {"secret": "never sent"}}, {"input": "Name a prime"}]


def test_synthesis_prompt_schema_and_filters(openai_fake):
    reply = {"cases": [{"input": "  What is 2+2?"}, {"input": "3+3?", "expected": "6"}, {"input": "   "},
                       ["5+5?", "10"], {"input": "dup", "expected": "  "}, {"input": "dup", "expected": None},
                       ["solo"], {"input": "over", "expected": "limit"}]}
    openai_fake.script(answer(json.dumps(reply)))
    got = E.synthesize_eval_cases(SEEDS, chat(openai_fake), 5, criteria=" digits only ")
    assert got == [{"input": "3+3?", "expected": "6"}, {"input": "5+5?", "expected": "10"}, {"input": "dup"},
                   {"input": "dup"}, {"input": "solo"}]
    system, user, body, fmt = sent(openai_fake)
    assert system == SYNTH_SYSTEM
    assert user == ('Constraints / criteria:\n digits only \n\nSeeds (do NOT duplicate any of these in your output):\n'
                    '[\n  {\n    "input": "what is 2+2?",\n    "expected": "4"\n  },\n  {\n    "input": "Name a prime"\n'
                    '  }\n]\n\nGenerate 5 new cases following the same shape. Output JSON object {"cases": [...]} with '
                    'at most 5 items.')
    assert SYNTH_SCHEMA in fmt and '"name":"EvalSynthBatch"' in fmt and '"strict":true' in fmt
    assert "never sent" not in json.dumps(body)


@pytest.mark.parametrize("reply, got", [
    ({"other": 1}, []),
    ({"cases": []}, []),
    ([], []),
    ({"cases": [{"input": f"q{i}"} for i in range(12)]}, [{"input": f"q{i}"} for i in range(10)]),
])
def test_synthesis_reply_forms(openai_fake, reply, got):
    openai_fake.script(answer(json.dumps(reply)))
    assert E.synthesize_eval_cases(SEEDS, chat(openai_fake), 10, "   ") == got
    assert sent(openai_fake)[1].startswith("Seeds (do NOT duplicate")


@pytest.mark.parametrize("reply", ['"cases"', '{"cases": [{"input": 5}]}', '{"cases": [{"expected": "x"}]}',
                                   '{"cases": [], "cases": []}'])
def test_synthesis_bad_batches(openai_fake, reply):
    openai_fake.script(answer(reply))
    with pytest.raises(RuntimeError, match="^other: synth: bad batch json: "):
        E.synthesize_eval_cases(SEEDS, chat(openai_fake), 3)


@pytest.mark.parametrize("seeds, count, exc, text", [
    ([], 0, RuntimeError, "invalid input: synthesize_eval_cases: need at least one seed"),
    ([], 3, RuntimeError, "invalid input: synthesize_eval_cases: need at least one seed"),
    ([1], 3, ValueError, "each seed must be a dict"),
    ([{"expected": "x"}], 3, ValueError, "seed missing `input`"),
    ({"input": "x"}, 3, TypeError, "argument 'seeds'"),
    (SEEDS, -1, OverflowError, ""),
])
def test_synthesis_argument_errors(openai_fake, seeds, count, exc, text):
    with pytest.raises(exc) as info:
        E.synthesize_eval_cases(seeds, chat(openai_fake), count)
    assert str(info.value).startswith(text)
    assert openai_fake.requests == []


def test_synthesis_zero_target_sends_nothing(openai_fake):
    assert E.synthesize_eval_cases(SEEDS, chat(openai_fake), 0) == []
    assert openai_fake.requests == []
    with pytest.raises(ValueError, match="^model must be OpenAIChat"):
        E.synthesize_eval_cases([{"input": "x"}], object(), 1)
    with pytest.raises(ValueError, match="each seed must be a dict"):  # seeds are checked before the model
        E.synthesize_eval_cases([1], object(), 1)
