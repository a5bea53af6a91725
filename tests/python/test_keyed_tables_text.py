"""Tables that hold a model's reply or a wire message's headers: keys chosen to share one std::hash
value cost what ordinary keys cost, and what a user sees is the same in every process.

The surfaces: `parsers.parse_partial_json` (the keys of a streamed JSON object), the Jaccard score
(`evaluators.jaccard_similarity` and `run_eval`'s "jaccard" scorer: the words of a model's output)
and `BedrockChat.stream` (the headers of one event-stream message, served by the Bedrock fake).
The crafted keys are 48-byte words of [a-z0-9_]: one word each for the Jaccard tokenizer (which
lower-cases and splits at white space), a JSON key as written, a header name as sent. (The Bedrock
stream's content-block indices, integers, are checked in tests/cpp/providers/bedrock_wire_test.cpp.)"""

import json
import random

import pytest

from collision_support import (SIZES, assert_costs_like_random, colliding_keys, prepared, random_keys,
                               same_in_two_processes)
from corvane import evaluators as E
from corvane import parsers, providers
from openai_support import stream_items
from tests.fakes import bedrock as B

COUNT = 40_000
LENGTH = 48
USER = [{"role": "user", "content": "hi"}]


@pytest.fixture(scope="module")
def keys():
    return colliding_keys(COUNT, LENGTH), random_keys(COUNT, LENGTH)


def partial_object(keys):
    """A JSON object still being streamed: one member per key, the closing brace not there yet."""
    return "{" + ",".join(f'"{k}":[]' for k in keys)


def bedrock_frames(header_names, tool_uses=()):
    """An answer whose first message carries a string header per name besides its own three."""
    events = B.anthropic_stream_events(["Hel", "lo"], tool_uses=list(tool_uses),
                                       stop_reason="tool_use" if tool_uses else "end_turn")
    return [B.chunk_frame(e, dict.fromkeys(header_names, "1") if i == 0 else None) for i, e in enumerate(events)]


def bedrock_chat(fake):
    return providers.BedrockChat(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "m", endpoint_override=fake.url)


def partial_json_work(request):
    # The members in byte order, as the reader hands them to the dict: what is timed is the reading
    # and the table of keys, not a sort of the members (n log n scattered reads, for either kind).
    return prepared(lambda k: partial_object(sorted(k)), parsers.parse_partial_json)


def jaccard_work(request):
    return prepared(lambda k: (" ".join(k), " ".join(reversed(k))), lambda ab: E.jaccard_similarity(*ab))


def run_eval_work(request):
    def build(k):
        output, expected = " ".join(k), " ".join(reversed(k))
        return [{"input": "q", "expected": expected}], lambda q: output

    return prepared(build, lambda made: E.run_eval(made[0], made[1], [{"name": "jaccard"}]))


def bedrock_work(request):
    fake = request.getfixturevalue("fake_service")(B.BedrockService)
    chat = bedrock_chat(fake)

    def run(frames):
        fake.script(B.event_stream(frames))
        items = stream_items(chat.stream(USER))
        assert items[-1]["text"] == "Hello", items[-1]

    return prepared(bedrock_frames, run)


@pytest.mark.parametrize("make_work", [partial_json_work, jaccard_work, run_eval_work, bedrock_work], ids=[
    "parse_partial_json", "jaccard_similarity", "run_eval jaccard", "BedrockChat.stream headers"])
def test_crafted_keys_cost_what_random_keys_cost(keys, make_work, request):
    crafted, random_ = keys
    work = make_work(request)
    for n in SIZES:  # built before any timing
        work(crafted[:n])
        work(random_[:n])
    assert_costs_like_random(work, crafted, random_)


# ------------------------------------------------------------------------ the same in two processes


def mixed_keys(count):
    """Crafted and random keys in turn, shuffled the same way every time, with some given twice."""
    keys = [k for pair in zip(colliding_keys(COUNT, LENGTH)[:count], random_keys(COUNT, LENGTH)[:count]) for k in pair]
    random.Random(7).shuffle(keys)
    return keys + keys[: count // 4]


def partial_json_output(count):
    keys = mixed_keys(count)
    text = "{" + ",".join(f'"{k}":{i}' for i, k in enumerate(keys)) + ',"z":"unfinish'
    return parsers.parse_partial_json(text)


def partial_json_expected(count):
    keys = mixed_keys(count)
    last = {k: i for i, k in enumerate(keys)}
    last["z"] = "unfinish"
    return {k: last[k] for k in sorted(last)}  # keys in byte order, a repeated key's last value


def jaccard_output(count):
    keys = mixed_keys(count)
    a, b = keys[: len(keys) * 2 // 3], keys[len(keys) // 3:]
    return [E.jaccard_similarity(" ".join(a), " ".join(b).upper()),
            E.run_eval([{"input": "q", "expected": " ".join(b)}], lambda q: " ".join(a), [{"name": "jaccard"}])]


def jaccard_expected(count):
    keys = mixed_keys(count)
    a, b = set(keys[: len(keys) * 2 // 3]), set(keys[len(keys) // 3:])
    return len(a & b) / len(a | b)


def bedrock_output(count):
    names = mixed_keys(count)
    tool_uses = [{"id": f"tu_{i}", "name": "calc", "input": {"key": n}} for i, n in enumerate(names[:300])]
    with B.BedrockService() as fake:
        fake.script(B.event_stream(bedrock_frames(names, tool_uses)))
        return stream_items(bedrock_chat(fake).stream(USER))


def check_partial_json(out, count):
    assert json.dumps(out) == json.dumps(partial_json_expected(count))


def check_jaccard(out, count):
    score, report = out
    assert score == pytest.approx(jaccard_expected(count), rel=1e-6)
    assert report["aggregate"]["means"]["jaccard"] == pytest.approx(score, rel=1e-6)


def check_bedrock(out, count):
    assert out[0] == {"type": "delta", "text": "Hel"} and out[-1]["finish_reason"] == "toolcalls", (out[0], out[-1])
    deltas = [item for item in out if item["type"] == "tool_call_delta"]
    assert [d["index"] for d in deltas] == sorted(d["index"] for d in deltas)
    arguments = {}
    for d in deltas:
        arguments[d["index"]] = arguments.get(d["index"], "") + d["arguments_delta"]
    assert [json.loads(arguments[i]) for i in range(300)] == [{"key": n} for n in mixed_keys(count)[:300]]


@pytest.mark.parametrize("fn, check", [
    (partial_json_output, check_partial_json),
    (jaccard_output, check_jaccard),
    (bedrock_output, check_bedrock),
], ids=["parse_partial_json", "jaccard", "BedrockChat.stream"])
def test_outputs_are_the_same_in_two_processes(keys, fn, check):  # `keys`: made once, read by the children
    count = 3000
    out = same_in_two_processes(fn, count)
    check(out, count)
