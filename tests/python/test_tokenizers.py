"""corvane.tokenizers against tiktoken, the reference BPE implementation, fed our own rank tables
(no network): identical counts on a mixed corpus of several megabytes for every encoding, model
name resolution, the message overhead, trimming and the argument errors."""
import concurrent.futures
import hashlib
import os
import pathlib
import shutil

import pytest

from corvane.tokenizers import count_message_tokens, count_tokens, trim_messages

import bpe_corpus

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLES = ["o200k_base", "cl100k_base", "p50k_base", "r50k_base"]
# One model name per encoding.
MODEL_OF = {
    "o200k_base": "gpt-4o",
    "cl100k_base": "gpt-4",
    "p50k_base": "text-davinci-003",
    "p50k_edit": "text-davinci-edit-001",
    "r50k_base": "gpt2",
}


@pytest.fixture(scope="module")
def tiktoken_encoding(tmp_path_factory):
    """`get(name)`: a tiktoken encoding read from data/bpe. tiktoken caches each downloaded table
    under the SHA-1 of its URL in TIKTOKEN_CACHE_DIR; seeding that cache keeps it offline."""
    cache = tmp_path_factory.mktemp("tiktoken-cache")
    for name in TABLES:
        url = f"https://openaipublic.blob.core.windows.net/encodings/{name}.tiktoken"
        shutil.copyfile(ROOT / "data" / "bpe" / f"{name}.tiktoken", cache / hashlib.sha1(url.encode()).hexdigest())
    old = os.environ.get("TIKTOKEN_CACHE_DIR")
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    import tiktoken

    loaded = {}

    def get(name):
        if name not in loaded:
            loaded[name] = tiktoken.get_encoding(name)
        return loaded[name]

    yield get
    if old is None:
        os.environ.pop("TIKTOKEN_CACHE_DIR", None)
    else:
        os.environ["TIKTOKEN_CACHE_DIR"] = old


@pytest.fixture(scope="module")
def corpus():
    docs = bpe_corpus.corpus(total_bytes=4_000_000)
    assert sum(len(d.encode()) for d in docs) >= 4_000_000
    return docs


@pytest.mark.parametrize("encoding", list(MODEL_OF))
def test_counts_equal_tiktoken_on_mixed_corpus(encoding, corpus, tiktoken_encoding):
    ref = tiktoken_encoding(encoding)
    model = MODEL_OF[encoding]
    wrong = []
    for i, doc in enumerate(corpus):
        expected = len(ref.encode(doc, allowed_special="all"))
        got = count_tokens(model, doc)
        if got != expected:
            wrong.append((i, expected, got, doc[:60]))
    assert not wrong, f"{len(wrong)} of {len(corpus)} documents differ, first: {wrong[:3]}"


def test_counts_from_many_threads_equal_the_counts_of_one(corpus):
    # The count runs with the interpreter lock released: threads counting at once over the same
    # encodings (first use included) must each get the single-threaded answer.
    docs = corpus[:120]
    jobs = [(model, doc) for model in MODEL_OF.values() for doc in docs]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        together = list(pool.map(lambda job: count_tokens(*job), jobs))
        messages = [[{"role": "user", "content": doc}, {"role": "assistant", "content": doc[:99]}] for doc in docs]
        together_messages = list(pool.map(lambda m: count_message_tokens("gpt-4o", m), messages))
    assert together == [count_tokens(*job) for job in jobs]
    assert together_messages == [count_message_tokens("gpt-4o", m) for m in messages]


@pytest.mark.parametrize(
    "text",
    [
        "",
        "<|endoftext|>",
        "a<|endoftext|>b<|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>",
        "<|endoftext",  # not a special token: ordinary text
        "x  \n  <|endoftext|>  ",  # segments end at special tokens: trailing blanks on both sides
        "I'm 'ſ 'LL ab'S don’t",
        "e\u0301\u0301X a\u0300b ǅemal \u00a0\u3000\u180e\u200b\u2028x",
        "def f():\r\n\treturn 1234567 // 2\n\n\n   \n",
        "a" * 5000 + " " + "🏳️‍🌈" * 50,
    ],
)
def test_edge_texts_equal_tiktoken(text, tiktoken_encoding):
    for encoding, model in MODEL_OF.items():
        assert count_tokens(model, text) == len(tiktoken_encoding(encoding).encode(text, allowed_special="all")), encoding


SAMPLE = "Hello world!  \n\n      indented <|fim_prefix|> 你好 1234567 don't   x    y\t\t\tz"


@pytest.mark.parametrize(
    "model,encoding",
    [
        ("gpt-4o", "o200k_base"),
        ("chatgpt-4o-latest", "o200k_base"),
        ("gpt-4o-mini-2024", "o200k_base"),
        ("o1-preview", "o200k_base"),
        ("chatgpt-4o-x", "o200k_base"),
        ("gpt-4", "cl100k_base"),
        ("gpt-4-turbo", "cl100k_base"),
        ("gpt-3.5-turbo-0125", "cl100k_base"),
        ("gpt-35-turbo-16k", "cl100k_base"),
        ("ft:gpt-4o-mini:org", "cl100k_base"),  # the "ft:gpt-4" prefix
        ("text-embedding-3-large", "cl100k_base"),
        ("code-cushman-001", "p50k_base"),
        ("code-davinci-edit-001", "p50k_edit"),
        ("ada", "r50k_base"),
        ("gpt-2", "r50k_base"),
        ("o1", None),
        ("gpt-4.1", None),
        ("GPT-4", None),
        ("claude-3-5-sonnet", None),
        ("gpt-4o ", None),
        ("", None),
    ],
)
def test_model_names_select_their_encoding(model, encoding, tiktoken_encoding):
    counts = {name: len(tiktoken_encoding(name).encode(SAMPLE, allowed_special="all")) for name in MODEL_OF}
    counts[None] = (len(SAMPLE.encode()) + 3) // 4
    assert len(set(counts.values())) == len(counts), "the sample must tell the encodings apart"
    assert count_tokens(model, SAMPLE) == counts[encoding]


@pytest.mark.parametrize("text,expected", [("", 0), ("abc", 1), ("abcd", 1), ("abcde", 2), ("😀a", 2), ("é" * 4, 2)])
def test_unknown_model_estimates_from_utf8_length(text, expected):
    assert count_tokens("some-other-model", text) == expected


def test_message_overhead():
    for model in ["gpt-4o", "gpt-4", "gpt2", "unknown"]:
        assert count_message_tokens(model, []) == 2
        assert count_message_tokens(model, [{"role": "user", "content": ""}]) == 6
    convo = [
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "Count these tokens, please."},
        {"role": "assistant", "content": "Sure <|endoftext|>", "name": "ignored"},
    ]
    expected = 2 + sum(count_tokens("gpt-4o", m["content"]) + 4 for m in convo)
    assert count_message_tokens("gpt-4o", convo) == expected


def msgs(*pairs):
    return [{"role": r, "content": c} for r, c in pairs]


def test_trim_keeps_a_fitting_conversation_as_it_was():
    convo = [{"role": "user", "content": "a", "cache": True}, {"role": "system", "content": "s", "x": 1}]
    assert trim_messages("gpt-4", convo, 1000) == msgs(("user", "a"), ("system", "s"))
    assert trim_messages("gpt-4", [], 0) == []


def test_trim_budget_zero_keeps_system_messages_and_the_last_message():
    convo = msgs(("user", "a"), ("system", "s1"), ("assistant", "b"), ("system", "s2"), ("user", "c"), ("tool", "d"))
    assert trim_messages("gpt-4", convo, 0) == msgs(("system", "s1"), ("system", "s2"), ("tool", "d"))
    only_system = msgs(("system", "x"), ("system", "y"))
    assert trim_messages("gpt-4", only_system, 0) == only_system


def test_trim_moves_system_first_and_stops_at_the_first_misfit():
    model = "gpt-4"
    big = "word " * 200
    convo = msgs(("user", "old"), ("system", "sys"), ("user", big), ("assistant", "recent"), ("user", "newest"))

    def count(*pairs):
        return count_message_tokens(model, msgs(*pairs))

    # Room for the system message and the last two, not for the big one: the older small one
    # ("old") would fit, but the walk stops at the big one.
    budget = count(("system", "sys"), ("assistant", "recent"), ("user", "newest")) + 5
    assert count(("system", "sys"), ("user", "old"), ("assistant", "recent"), ("user", "newest")) <= budget
    assert trim_messages(model, convo, budget) == msgs(("system", "sys"), ("assistant", "recent"), ("user", "newest"))
    # A budget exactly equal to a count keeps that message (at most, not below).
    exact = count(("system", "sys"), ("user", big), ("assistant", "recent"), ("user", "newest"))
    assert trim_messages(model, convo, exact) == msgs(("system", "sys"), ("user", big), ("assistant", "recent"),
                                                      ("user", "newest"))
    assert trim_messages(model, convo, exact - 1) == msgs(("system", "sys"), ("assistant", "recent"), ("user", "newest"))
    # Trimmed with a tokenizer-less model too: the estimate drives the same walk.
    assert trim_messages("unknown", msgs(("user", "x" * 40), ("user", "y")), 8) == msgs(("user", "y"))


class NotAList(list):
    pass


UNNAMED = object()  # the error must not name an argument


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: count_message_tokens("m", [{"role": "user", "content": "a"}, "x"]), ValueError, "message must be dict"),
        (lambda: count_message_tokens("m", [{"content": "a"}]), ValueError, "missing 'role'"),
        (lambda: count_message_tokens("m", [{"role": "user"}]), ValueError, "missing 'content'"),
        (lambda: count_message_tokens("m", [{"role": "User", "content": "a"}]), ValueError, "bad role: User"),
        (lambda: count_message_tokens("m", [{"role": "user", "content": [{"type": "text", "text": "a"}]}]),
         TypeError, UNNAMED),
        (lambda: count_message_tokens("m", [{"role": 1, "content": "a"}]), TypeError, UNNAMED),
        (lambda: trim_messages("m", [{"role": "bad", "content": None}], 5), TypeError, UNNAMED),
        (lambda: count_message_tokens("m", ({"role": "user", "content": "a"},)), TypeError, "argument 'messages'"),
        (lambda: trim_messages("m", [], -1), OverflowError, UNNAMED),
        (lambda: trim_messages("m", [], 2**64), OverflowError, UNNAMED),
        (lambda: trim_messages("m", [], "5"), TypeError, "argument 'max_tokens'"),
        (lambda: trim_messages("m", ("x",), "5"), TypeError, "argument 'messages'"),
        (lambda: trim_messages("m", [{"role": "x"}], "5"), TypeError, "argument 'max_tokens'"),
        (lambda: count_tokens(None, "a"), TypeError, "argument 'model'"),
        (lambda: count_tokens("m", b"a"), TypeError, "argument 'text'"),
        (lambda: count_tokens("m"), TypeError, None),
        (lambda: count_tokens("m", "a", text="b"), TypeError, None),
        (lambda: count_tokens("m", "a", extra=1), TypeError, None),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is UNNAMED:
        assert "argument '" not in str(info.value)
    elif text is not None:
        assert str(info.value).startswith(text)


def test_list_subclass_bool_and_index_arguments():
    class Index:
        def __index__(self):
            return 0

    convo = NotAList(msgs(("user", "a"), ("user", "b")))
    assert trim_messages("gpt-4", convo, Index()) == msgs(("user", "b"))
    assert trim_messages("gpt-4", convo, True) == msgs(("user", "b"))
    assert trim_messages("gpt-4", convo, 2**64 - 1) == msgs(("user", "a"), ("user", "b"))


def test_signatures_and_docs():
    assert count_tokens.__text_signature__ == "(model, text)"
    assert count_message_tokens.__text_signature__ == "(model, messages)"
    assert trim_messages.__text_signature__ == "(model, messages, max_tokens)"
    assert count_tokens.__doc__.startswith("Count tokens for `text` under `model`.")
    assert count_message_tokens.__doc__.startswith(
        "Count tokens across a list of message dicts (`{role, content}`). Includes\n"
        "per-message overhead modeled on OpenAI's accounting.")
    assert trim_messages.__doc__.startswith(
        "Drop oldest non-system messages until under `max_tokens`. Always keeps\n"
        "system messages + the last message. Returns the trimmed list of dicts.")
