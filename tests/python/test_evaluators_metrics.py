"""corvane.evaluators metrics, trajectories and PiiScrubber: the documented cases, reference tables
against packages of the same definition, argument errors, and PiiScrubbingChat taking a scrubber."""

import json
import math
import random
import struct

import numpy as np
import pytest
from nltk.metrics.distance import jaccard_distance
from rapidfuzz.distance import LCSseq, Levenshtein
from scipy.spatial.distance import cosine as scipy_cosine
from stdnum import luhn

from corvane import evaluators as E
from corvane import providers as P
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401


def f32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


# ------------------------------------------------------------------------------- documented cases


@pytest.mark.parametrize("call, expected", [
    (lambda: E.exact_match("  Paris\n", "paris"), True),
    (lambda: E.exact_match("\u00c9", "\u00e9"), False),
    (lambda: E.exact_match("a b", "a  b"), False),
    (lambda: E.exact_match("", "   "), True),
    (lambda: E.exact_match_strict("Paris", "Paris "), False),
    (lambda: E.exact_match_strict("Paris", "Paris"), True),
    (lambda: E.levenshtein("h\u00e9llo", "hello"), 1),
    (lambda: E.levenshtein("", "abc"), 3),
    (lambda: E.levenshtein("ab", "ba"), 2),
    (lambda: E.levenshtein_ratio("", ""), 1.0),
    (lambda: E.levenshtein_ratio("abc", ""), 0.0),
    (lambda: E.levenshtein_ratio("abcdefg", "abcd"), f32(4 / 7)),
    (lambda: E.jaccard_similarity("", "   "), 1.0),
    (lambda: E.jaccard_similarity("A b", "b a"), 1.0),
    (lambda: E.jaccard_similarity("a b", "b c"), f32(1 / 3)),
    (lambda: E.jaccard_similarity("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"), 1.0),  # final sigma
    (lambda: E.contains_all("abc", []), True),
    (lambda: E.contains_any("abc", []), False),
    (lambda: E.contains_all("abc", ["A"]), False),
    (lambda: E.contains_all("abc", ["", "bc"]), True),
    (lambda: E.contains_any("abc", ("x", "c")), True),
    (lambda: E.json_validity(' {"a": 1} \n'), True),
    (lambda: E.json_validity("{} {}"), False),
    (lambda: E.json_validity(""), False),
    (lambda: E.embedding_cosine([], []), 0.0),
    (lambda: E.embedding_cosine([0, 0], [1.5, 2]), 0.0),
    (lambda: E.embedding_cosine([0.9, 0], [1, 0]), 1.0),
    (lambda: E.luhn_valid("4111 1111 1111 1111"), True),
    (lambda: E.luhn_valid("4111-1111-1111-1111"), True),
    (lambda: E.luhn_valid("4111x1111y1111z1111"), True),
    (lambda: E.luhn_valid("79927398713"), False),  # passes the check, but 11 digits
    (lambda: E.regex_match("order 42", r"\d+"), True),
    (lambda: E.regex_match("order 42", r"^\d+$"), False),
    (lambda: E.regex_match("\u0661\u0662", r"^\d+$"), True),  # \d is Unicode
])
def test_documented_cases(call, expected):
    got = call()
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: E.regex_match("x", "("), ValueError, "parse error: invalid regex `(`: "),
    (lambda: E.embedding_cosine([1, 2], [1, 2, 3]), ValueError,
     "invalid input: embedding_cosine: length mismatch 2 vs 3"),
    (lambda: E.embedding_cosine("ab", [1]), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: E.contains_all("abc", "a"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda: E.levenshtein("a", 1), TypeError, "argument 'b'"),
    (lambda: E.evaluate_trajectory(("a",), []), TypeError, "argument 'actual'"),
    (lambda: E.evaluate_trajectory([], ("a",)), TypeError, "argument 'expected'"),
    (lambda: E.evaluate_trajectory([], [], "Subsequence"), ValueError,
     "unknown policy `Subsequence`; expected one of contains_all, exact_order, subsequence, levenshtein"),
    (lambda: E.evaluate_trajectory([1], []), ValueError, "trajectory entries must be str or dict"),
    (lambda: E.evaluate_trajectory([], [{"input": {}}]), ValueError, "trajectory dict missing `tool` key"),
    (lambda: E.evaluate_trajectory([{"tool": 3}], []), TypeError, "'int' object cannot be converted to 'PyString'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text) or text in str(info.value)


@pytest.mark.parametrize("actual, expected, policy, score", [
    (["search", "read"], [{"tool": "search"}, {"tool": "write", "input": {"q": 1}}], "contains_all", 0.5),
    (["search", "read"], [{"tool": "search"}, {"tool": "write"}], "exact_order", 0.0),
    (["ab"], ["a", "b"], "levenshtein", 1 - 1 / 3),
    (["b", "a"], ["a", "b"], "subsequence", 0.5),
    (["search", "fetch", "search"], ["fetch", "search"], "subsequence", 1.0),
    (["search"], ["search", "search"], "contains_all", 1.0),
    (["Search"], ["search"], "exact_order", 0.0),
    ([{"tool": "a", "input": 1}], [{"tool": "a", "input": 2}], "exact_order", 1.0),
] + [([], [], p, 1.0) for p in ("contains_all", "exact_order", "subsequence", "levenshtein")])
def test_trajectory_cases(actual, expected, policy, score):
    assert E.evaluate_trajectory(actual, expected, policy) == score


def test_trajectory_default_policy_is_subsequence():
    assert E.evaluate_trajectory(["b", "a"], ["a", "b"]) == 0.5


# ---------------------------------------------------------------------------- reference tables

def _texts():
    rng = random.Random(11)
    words = ["Paris", "paris", "caf\u00e9", "\u6771\u4eac", "\u0645\u0631\u062d\u0628\u0627", "\u041c\u043e\u0441\u043a\u0432\u0430",
             "\U0001F600", "the", "The", "cat.", "cat", "\u00df", "\u0130stanbul", "x"]
    pairs = [("", ""), ("", "abc"), ("flaw", "lawn"), ("kitten", "sitting"), ("\u00e9", "e")]
    for _ in range(60):
        a = " ".join(rng.choice(words) for _ in range(rng.randint(0, 6)))
        b = " ".join(rng.choice(words) for _ in range(rng.randint(0, 6)))
        pairs.append((a, b))
    long_a = " ".join(rng.choice(words) for _ in range(120))
    long_b = " ".join(rng.choice(words) for _ in range(110))
    pairs += [(long_a, long_b), (long_a, long_a[::-1]), ("a" * 300, "a" * 150 + "b" + "a" * 149)]
    return pairs


TEXTS = _texts()


def test_levenshtein_against_rapidfuzz():
    for a, b in TEXTS:
        assert E.levenshtein(a, b) == Levenshtein.distance(a, b), (a, b)
        want = 1.0 if not a and not b else f32(Levenshtein.normalized_similarity(a, b))
        assert E.levenshtein_ratio(a, b) == want, (a, b)


def test_jaccard_against_nltk():
    for a, b in TEXTS:
        sa, sb = {w.lower() for w in a.split()}, {w.lower() for w in b.split()}
        # nltk divides by zero for two empty sets; the metric gives 1.0 there.
        want = 1.0 if not sa and not sb else f32(1 - jaccard_distance(sa, sb))
        assert E.jaccard_similarity(a, b) == want, (a, b)


def test_jaccard_lower_cases_as_str_lower():
    # Every cased character of the Basic and Supplementary planes, each pair of neighbours a word.
    chars = [chr(c) for c in range(0x80, 0x1FFFF) if chr(c).lower() != chr(c) and not 0xD800 <= c < 0xE000]
    words = ["x" + a + b for a, b in zip(chars, chars[1:] + chars[:1])] + ["\u039f\u03a3 \u03a3\u039f \u03a3"]
    for w in words:
        assert E.jaccard_similarity(w, w.lower()) == 1.0, ascii(w)


def test_trajectory_against_rapidfuzz():
    rng = random.Random(5)
    names = ["search", "fetch", "read", "write", "\u691c\u7d22", ""]
    for _ in range(200):
        a = [rng.choice(names) for _ in range(rng.randint(0, 6))]
        e = [rng.choice(names) for _ in range(rng.randint(1, 6))]
        assert E.evaluate_trajectory(a, e, "subsequence") == LCSseq.similarity(a, e) / len(e)
        ja, je = "\x1f".join(a), "\x1f".join(e)
        m = max(len(ja), len(je))
        want = 1.0 if m == 0 else 1 - Levenshtein.distance(ja, je) / m
        assert E.evaluate_trajectory(a, e, "levenshtein") == want


def test_luhn_against_stdnum():
    rng = random.Random(3)
    for _ in range(300):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(10, 21)))
        spaced = " ".join(digits[i:i + 4] for i in range(0, len(digits), 4))
        want = 13 <= len(digits) <= 19 and luhn.is_valid(digits)
        assert E.luhn_valid(spaced) == want, digits


def _json_ok(text):
    def refuse(_):
        raise ValueError("constant")
    try:
        json.loads(text, parse_constant=refuse)
        return True
    except ValueError:
        return False


@pytest.mark.parametrize("text", [
    "1", " [1, 2] ", '{"a": [true, false, null]}', '"\\u00e9"', "[1,]", "{'a': 1}", "NaN", "Infinity", "-0",
    "01", "1.", "[" * 127 + "]" * 127, '"a\nb"', "tru", "{\"a\":1}}", "\t\r\n1\n",
])
def test_json_validity_against_json_loads(text):
    assert E.json_validity(text) == _json_ok(text)


@pytest.mark.parametrize("text", ["[" * 128 + "]" * 128, "1e400", '"\\ud800"'])
def test_json_validity_where_it_differs(text):
    # Deeper than 127 levels, beyond the f64 range, lone surrogate escapes: json.loads takes these.
    assert _json_ok(text) and not E.json_validity(text)


def test_cosine_against_scipy_and_a_float32_loop():
    rng = np.random.default_rng(9)
    for n in (1, 3, 64, 1536):
        a = rng.standard_normal(n).astype(np.float32)
        b = rng.standard_normal(n).astype(np.float32)
        got = E.embedding_cosine(a.tolist(), b.tolist())
        dot = na = nb = np.float32(0)
        for x, y in zip(a, b):
            dot = np.float32(dot + x * y)
            na = np.float32(na + x * x)
            nb = np.float32(nb + y * y)
        assert got == float(np.float32(dot / np.float32(np.sqrt(na) * np.sqrt(nb))))
        assert math.isclose(got, 1 - scipy_cosine(a.astype(np.float64), b.astype(np.float64)), abs_tol=1e-5)


# ---------------------------------------------------------------------------------- PiiScrubber

def _scrub(scrubber, text):
    return scrubber.scrub(text)


@pytest.mark.parametrize("kwargs, text, scrubbed, kinds", [
    ({}, "Email jane.doe@example.com or call 555-867-5309", "Email <EMAIL> or call <PHONE>", ["EMAIL", "PHONE"]),
    ({"only_custom": True}, "jane@example.com 555-867-5309", "jane@example.com 555-867-5309", []),
    ({"only_custom": True, "extra_patterns": [("ORDER", r"ORD-\d{6}")]}, "ORD-123456 and jane@example.com ORD-000001",
     "<ORDER> and jane@example.com <ORDER>", ["ORDER", "ORDER"]),
    ({}, "card 4111111111111112 end", "card 4111111111111112 end", []),
    ({"validate_luhn": False}, "card 4111111111111112 end", "card <CREDIT_CARD> end", ["CREDIT_CARD"]),
    ({}, "card 4111 1111 1111 1112", "card <PHONE> 1112", ["PHONE"]),
    ({}, "card 4111 1111 1111 1111", "card <CREDIT_CARD>", ["CREDIT_CARD"]),
    ({"extra_patterns": [("CREDIT_CARD", r"CC:\d+")]}, "CC:4111111111111112", "CC:4111111111111112", []),
    ({"extra_patterns": (("TICKET", "T#[0-9]+"),)}, "see T#42", "see <TICKET>", ["TICKET"]),
])
def test_scrubber_table(kwargs, text, scrubbed, kinds):
    result = E.PiiScrubber(**kwargs).scrub(text)
    assert list(result) == ["scrubbed", "replacements"]
    assert result["scrubbed"] == scrubbed
    assert [r["kind"] for r in result["replacements"]] == kinds
    for r in result["replacements"]:
        assert list(r) == ["kind", "original", "redacted", "start"]
        assert r["redacted"] == f"<{r['kind']}>"
        assert text.encode()[r["start"]:r["start"] + len(r["original"].encode())].decode() == r["original"]


def test_scrubber_offsets_count_bytes():
    result = E.PiiScrubber().scrub("\u00e9 jane@example.com")
    assert result["replacements"][0] == {"kind": "EMAIL", "original": "jane@example.com", "redacted": "<EMAIL>",
                                         "start": 3}


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"extra_patterns": [("X", "(")]}, ValueError, "invalid regex `(`: "),
    ({"extra_patterns": "ab"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"extra_patterns": [("X",)]}, ValueError, "expected tuple of length 2"),
    ({"only_custom": 1}, TypeError, "argument 'only_custom'"),
])
def test_scrubber_constructor_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        E.PiiScrubber(**kwargs)
    assert text in str(info.value)


def test_pii_scrubbing_chat_takes_a_scrubber(openai_fake):
    scrubber = E.PiiScrubber(only_custom=True, extra_patterns=[("ORDER", r"ORD-\d{6}")])
    model = P.PiiScrubbingChat(P.OpenAIChat("sk-test", "gpt-4o", base_url=openai_fake.base_url), scrubber=scrubber)
    openai_fake.script(Reply.json(F.chat_completion("ok")))
    model.invoke([{"role": "user", "content": "ORD-123456 from jane@example.com"}])
    sent = openai_fake.last_request().json()["messages"][0]["content"]
    assert sent == "<ORDER> from jane@example.com"  # only the scrubber's own patterns apply
    with pytest.raises(TypeError, match="cannot be converted to 'PiiScrubber'"):
        P.PiiScrubbingChat(model, scrubber=object())
