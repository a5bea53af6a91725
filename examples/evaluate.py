"""An evaluation: a system under test run on a few cases, scored by two text scorers and a judge model.

The judge needs an OpenAI-compatible chat endpoint: OPENAI_API_KEY, and OPENAI_BASE_URL for another server.
"""
import os
from corvane.evaluators import run_eval
from corvane.providers import OpenAIChat

def system_under_test(question):  # any callable from the case's input to an output string
    return {"2+2": "4", "capital of France": "Paris", "largest planet": "Saturn"}.get(question, "")

cases = [  # {"input", "expected"?, "metadata"?}
    {"input": "2+2", "expected": "4"},
    {"input": "capital of France", "expected": "Paris"},
    {"input": "largest planet", "expected": "Jupiter"},
]
judge = OpenAIChat(os.environ["OPENAI_API_KEY"], "gpt-4o-mini", base_url=os.environ.get("OPENAI_BASE_URL"))
report = run_eval(cases, system_under_test, [
    {"name": "exact_match"},
    {"name": "levenshtein"},
    {"name": "llm_judge", "model": judge, "scorer_name": "judge"},  # scores 0..1 with its reasoning
], max_parallel=1)

# {"per_case": [{"input", "expected", "output", "scores": {name: {"explanation", "score"}}, "metadata"}],
#  "aggregate": {"n_cases", "n_errors", "means": {name: mean score}}}
for case in report["per_case"]:
    scores = {name: round(s["score"], 2) for name, s in case["scores"].items()}
    print(f"{case['input']!r:22} -> {case['output']!r:9} {scores}")
print("means:", report["aggregate"]["means"], "errors:", report["aggregate"]["n_errors"])
