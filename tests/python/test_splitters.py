"""corvane.splitters: the seven splitter classes, their reprs, clamps and errors, chunk documents."""

import json
import math
import random
import subprocess
import sys
import threading

import pytest

from corvane import embeddings, splitters as s
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401

R, C, T = s.RecursiveCharacterSplitter, s.CodeSplitter, s.TokenTextSplitter
M, H, J = s.MarkdownHeaderSplitter, s.HtmlHeaderSplitter, s.JsonSplitter

UNKNOWN = ("unknown language: '{}' (supported: python, rust, javascript, typescript, go, java, cpp, ruby, "
           "php, markdown, html)")
CODE = "import os\n\ndef a():\n    return 1\n\nclass B:\n    def m(self):\n        pass\n"
MD = "Intro\n# A\ntext a\n## B\ntext b\n# C\ntext c"
HTML = "<p>Intro</p><h1>Title</h1><p>Body one</p><h2>Sub</h2><p>Body two</p>"


@pytest.mark.parametrize("splitter, text, chunks", [
    # recursive: separators, merging, overlap, windows, blanks
    (R(2, 0), "a\n\nb", ["a", "\nb"]),
    (R(10, 3), "one two three four five six", ["one two", "two three", "ree four five", "ive six"]),
    (R(4, 1), "abcdefghij", ["abcd", "defg", "ghij"]),
    (R(5, 0), "12345", ["12345"]),
    (R(5, 0), "123456", ["12345", "6"]),
    (R(), "", []),
    (R(3, 0), "  \n \n\n  ", []),
    (R(), "short text", ["short text"]),
    # multi-byte: windows and tails move to character boundaries, a window ends after a character
    (R(4, 2), "ééééé", ["éé", "éé", "éé", "éé"]),
    (R(3, 1), "ab€cd", ["ab€", "€", "cd"]),
    (R(6, 2), "aé bé cé dé", ["aé", "é bé", "é cé", "é dé"]),
    # code
    (C("python", 30), CODE, ["import os\n\n", "def a():\n    return 1\n\n", "class B:\n",
                             "    def m(self):\n        pass\n"]),
    (C("PY"), CODE, [CODE]),
    (C("python", 20), "x = 1\ndef αβ():\n    return 1\n", ["x = 1\n", "def αβ():", "\n    return 1\n"]),
    (C("markdown", 12), "# T\n\nsome words here", R.for_language("md", 12, 0).split_text("# T\n\nsome words here")),
    (C("python"), "\n\n\n", []),
    (C("rust", 40), "use x;\npub fn a() {}\nimpl B {\n    fn c() {}\n}\n",
     ["use x;\npub fn a() {}\nimpl B {\n", "    fn c() {}\n}\n"]),
    # tokens (an unknown model counts a token per four bytes)
    (T(4, 0, "no-model"), "alpha beta gamma delta", ["alpha beta ", "gamma delta"]),
    (T(4, 5, "no-model"), "alpha beta gamma delta epsilon", ["alpha beta ", "ta gamma ", "ma delta epsilon"]),
    (T(2, 0, "no-model"), "abcdefghijklmnopqrstuvwxyz", ["abcdefg", "hijklmn", "opqrstuv", "wxyz"]),
    (T(1, 0, "no-model"), " " * 9, ["   ", "   ", "   "]),
    (T(100), "fits easily", ["fits easily"]),
    (T(), "", []),
    # Markdown
    (M(), MD, ["Intro\n", "# A\ntext a\n", "## B\ntext b\n", "# C\ntext c\n"]),
    (M(strip_headers=True), MD, ["Intro\n", "text a\n", "text b\n", "text c\n"]),
    (M(), "x\n#### Deep\ny", ["x\n#### Deep\ny\n"]),
    (M(0), MD, [MD + "\n"]),
    (M(), "#Title\n#\tTitle\n# \n####### Seven\n   ## Real\nz", ["#Title\n#\tTitle\n# \n####### Seven\n", "   ## Real\nz\n"]),
    (M(), "# A\n# B\nb", ["# A\n", "# B\nb\n"]),
    (M(strip_headers=True), "# A\n# B\nb", ["b\n"]),
    (M(), "\n\n# A\nx", ["\n\n# A\nx\n"]),
    (M(), "a\r\n# B\r\nb\r\n", ["a\n", "# B\nb\n"]),
    # HTML
    (H(), HTML, ["Intro", "Title\nBody one", "Sub\nBody two"]),
    (H(strip_headers=True), HTML, ["Intro", "Body one", "Body two"]),
    (H(), "<h1>T</h1><h4>Deep</h4><p>x</p>", ["T Deep\nx"]),
    (H(), "<div>no headings<br/>here</div>", ["no headings\nhere"]),
    (H(), "<script>s()</script><style>p{}</style><!-- c --><p>a&nbsp;&nbsp;b x &amp;lt; y</p><pre>pre</pre>",
     ["a b x &lt; y\npre"]),
    (H(), "<H2>Upper</H2>body", ["Upper body"]),
    (H(), "<h1>A</h1><img src=x><h1>B</h1>b", ["A", "B b"]),
    (H(), "", []),
])
def test_split_text(splitter, text, chunks):
    assert splitter.split_text(text) == chunks


def test_chunks_respect_size_and_boundaries():
    text = "".join(("\n\n" if i % 7 == 0 else "\n" if i % 3 == 0 else " ") + f"wörd€{i}" for i in range(3000))
    for size, overlap in [(50, 10), (97, 13), (7, 3), (1, 0)]:
        for chunk in R(size, overlap).split_text(text):
            # A chunk is at most size + overlap, plus the rest of a character a window ends inside.
            assert len(chunk.encode()) <= size + overlap + 3


@pytest.mark.parametrize("make, text", [
    (lambda: R(0, 5), "RecursiveCharacterSplitter(chunk_size=1, chunk_overlap=0)"),
    (lambda: R(100, 500), "RecursiveCharacterSplitter(chunk_size=100, chunk_overlap=99)"),
    (lambda: R.for_language("MD"), "RecursiveCharacterSplitter(chunk_size=1000, chunk_overlap=200)"),
    (lambda: C("python", 0, 10), "CodeSplitter(chunk_size=1, chunk_overlap=0)"),
    (lambda: C("c++", 5, 10), "CodeSplitter(chunk_size=5, chunk_overlap=4)"),
    (lambda: T(), 'TokenTextSplitter(chunk_size=512, chunk_overlap=50, model="gpt-4o")'),
    (lambda: T(0, 50, 'a"b\\\n'), 'TokenTextSplitter(chunk_size=1, chunk_overlap=0, model="a\\"b\\\\\\n")'),
    (lambda: T(10, 50), 'TokenTextSplitter(chunk_size=10, chunk_overlap=9, model="gpt-4o")'),
    (lambda: M(), "MarkdownHeaderSplitter(max_depth=3, strip_headers=false)"),
    (lambda: M(0, True), "MarkdownHeaderSplitter(max_depth=0, strip_headers=true)"),
    (lambda: M(255), "MarkdownHeaderSplitter(max_depth=255, strip_headers=false)"),
    (lambda: H(0), "HtmlHeaderSplitter(max_depth=1, strip_headers=false)"),
    (lambda: H(9), "HtmlHeaderSplitter(max_depth=6, strip_headers=false)"),
    (lambda: J(10), "JsonSplitter(max_chunk_size=64)"),
    (lambda: J(), "JsonSplitter(max_chunk_size=2000)"),
])
def test_reprs_and_clamps(make, text):
    assert repr(make()) == text


def test_language_names():
    python = C("python", 30).split_text(CODE)
    assert C("Python", 30).split_text(CODE) == python and C("PY", 30).split_text(CODE) == python
    assert R.for_language("md").split_text("# a\n\nb") == ["# a\n\nb"]
    assert type(R().for_language("golang")) is R
    for name, shown in [("Kotlin", "kotlin"), (" python", " python"), ("", "")]:
        with pytest.raises(ValueError) as e:
            C(name)
        assert str(e.value) == UNKNOWN.format(shown)
        with pytest.raises(ValueError) as e:
            R.for_language(name)
        assert str(e.value) == UNKNOWN.format(shown)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: T(chunk_size=None), TypeError, "argument 'chunk_size'"),
    (lambda: T(chunk_size=-1), OverflowError, None),
    (lambda: R(chunk_overlap=1.5), TypeError, "argument 'chunk_overlap'"),
    (lambda: C(3), TypeError, "argument 'language'"),
    (lambda: M(300), OverflowError, None),
    (lambda: M(strip_headers=1), TypeError, "argument 'strip_headers'"),
    (lambda: H(max_depth="3"), TypeError, "argument 'max_depth'"),
    (lambda: J(-1), OverflowError, None),
    (lambda: R().split_text(b"x"), TypeError, "argument 'text'"),
    (lambda: R().split_documents(({"content": "x"},)), TypeError, "argument 'docs'"),
    (lambda: M().split_documents(None), TypeError, "argument 'docs'"),
    (lambda: R().split_documents([{"id": "a"}]), ValueError, "missing 'content'"),
    (lambda: R().split_documents([{"content": "x", "id": None}]), TypeError, None),
    (lambda: R().split_documents([{"content": "x"}, "y"]), ValueError, "doc must be dict"),
    (lambda: R().split_documents([{"content": "x", "metadata": None}]), ValueError, "metadata must be dict"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text:
        assert str(e.value).startswith(text)


def test_json_splitter():
    assert J(64).split_text("not json") == ["not json"]
    assert J(64).split_text('{"a": 1}') == ['{"_path":"","_root":{"a":1}}']
    assert J().split_text("[]") == ['{"_path":"","_root":[]}']
    assert J().split_text(" 42 ") == ['{"_path":"","_root":42}']
    assert J().split_text("[1] x") == ["[1] x"]
    doc = {"title": "t" * 30, "items": [{"k": "v" * 24}] * 4, "meta": {"x": "y" * 50}}
    chunks = J(64).split_text(json.dumps(doc))
    assert [json.loads(c)["_path"] for c in chunks] == ["items"] * 4 + ["meta", ""]
    assert json.loads(chunks[0]) == {"_path": "items", "items": [{"k": "v" * 24}]}
    assert json.loads(chunks[5]) == {"_path": "", "title": "t" * 30}
    walked = J(64).split_text(json.dumps([1, 2, 3, {"name": "n" * 70, "b": 1}]))
    assert [json.loads(c)["_path"] for c in walked] == ["", "[3]", "[3].name"]
    big = J().split_text(json.dumps("s" * 5000))
    assert len(big) == 1 and len(big[0]) > 5000
    own = J(64).split_text(json.dumps({"_path": "mine", "v": "w" * 70}))
    assert json.loads(own[0])["_path"] == "mine"
    deep = "[" * 10000 + "]" * 10000  # past the reader's depth limit: not JSON, returned whole
    assert J().split_text(deep) == [deep]
    assert not hasattr(J(), "split_documents")


@pytest.mark.parametrize("splitter, content, want", [
    (R(10, 3), "one two three four five six",
     [("one two", "doc7#0"), ("two three", "doc7#1"), ("ree four five", "doc7#2"), ("ive six", "doc7#3")]),
    (M(), MD, [("Intro\n", "doc7#0"), ("# A\ntext a\n", "doc7#1"), ("## B\ntext b\n", "doc7#2"), ("# C\ntext c\n", "doc7#3")]),
    (H(), HTML, [("Intro", "doc7#0"), ("Title\nBody one", "doc7#1"), ("Sub\nBody two", "doc7#2")]),
    (C("python", 30), CODE, [("import os\n\n", "doc7#0"), ("def a():\n    return 1\n\n", "doc7#1"),
                             ("class B:\n", "doc7#2"), ("    def m(self):\n        pass\n", "doc7#3")]),
    (T(1, 0, "no-model"), "    x", [("  ", "doc7#0"), ("  x", "doc7#1")]),
])
def test_chunk_documents(splitter, content, want):
    src = {"content": content, "id": "doc7", "score": 0.5, "metadata": {"chunk_index": 9, "n": 3, "source_id": "x"}}
    got = splitter.split_documents([src])
    assert [(d["content"], d["id"]) for d in got] == want
    for i, d in enumerate(got):
        assert list(d) == ["content", "id", "metadata"]
        assert d["metadata"]["chunk_index"] == str(i) and d["metadata"]["source_id"] == "doc7"
        assert d["metadata"]["n"] == "3"
    anonymous = splitter.split_documents([{"content": content}])
    assert all("id" not in d and "source_id" not in d["metadata"] for d in anonymous)
    assert [d["metadata"]["chunk_index"] for d in anonymous] == [str(i) for i in range(len(want))]


def test_header_metadata():
    md = M().split_documents([{"content": MD, "id": "d"}])
    assert [{k: v for k, v in d["metadata"].items() if k.startswith("h")} for d in md] == [
        {}, {"h1": "A"}, {"h1": "A", "h2": "B"}, {"h1": "C"}]
    assert M().split_documents([{"content": "\n\n# A\nx"}])[0]["content"] == "# A\nx\n"
    html = H(strip_headers=True).split_documents([{"content": HTML, "id": "d", "metadata": {"h1": "old"}}])
    assert [(d["content"], d["metadata"].get("h1"), d["metadata"].get("h2")) for d in html] == [
        ("Intro", "old", None), ("Body one", "Title", None), ("Body two", "Title", "Sub")]
    one = H().split_documents([{"content": "<p>plain</p>", "id": "g"}])
    assert [(d["id"], d["content"], d["metadata"]["chunk_index"]) for d in one] == [("g#0", "plain", "0")]
    assert H().split_documents([{"content": "<h1>A</h1><img><h1>B</h1>b"}])[1]["metadata"]["chunk_index"] == "1"


# Unicode White_Space: what a blank section may hold.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def markdown_sections(text, max_depth, strip_headers):
    """The Markdown header splitter's split_text, written out plainly: line by line, the blank test
    on the whole buffer at every heading."""
    lines = text.split("\n")
    ended = [True] * (len(lines) - 1) + [False]  # whether a line feed ended the line
    if lines[-1] == "":
        lines.pop()
    out, buffer = [], ""
    for line, fed in zip(lines, ended):
        if fed and line.endswith("\r"):
            line = line[:-1]
        body = line.lstrip(WHITE)
        hashes = len(body) - len(body.lstrip("#"))
        starts = (1 <= hashes <= 6 and body[hashes:hashes + 1] == " " and body[hashes:].lstrip(WHITE) != ""
                  and hashes <= max_depth)
        if starts:
            if buffer.strip(WHITE):
                out.append(buffer)
                buffer = ""
            if strip_headers:
                continue
        buffer += line + "\n"
    if buffer.strip(WHITE):
        out.append(buffer)
    return out


def test_markdown_sections_match_the_plain_rule_on_random_text():
    rng = random.Random(48)
    pieces = ["# A", "## B b", "#### D", "####### G", "#x", "# ", "#\tT", "  ## C", "\u3000# E", "text", "",
              " ", "\t", "\u3000", "\x85", "\u2007\u200a", "\r", "x\r", "é"]
    for _ in range(400):
        text = "".join(rng.choice(pieces) + rng.choice(["\n", "\n", "\r\n", ""]) for _ in range(rng.randrange(12)))
        for depth in (0, 1, 3, 6):
            for strip in (False, True):
                assert M(depth, strip).split_text(text) == markdown_sections(text, depth, strip), (text, depth, strip)


def test_markdown_blank_run_between_headings_in_a_child():
    """Headings left out with only blank lines between them: the blank text carried from heading to
    heading is not scanned again at each one (at this size that took minutes)."""
    code = ("from corvane.splitters import MarkdownHeaderSplitter as M\n"
            "n = 400_000\n"
            "assert M(3, True).split_text('# A\\n\\n' * n) == []\n"
            "assert M(3, True).split_text('# A\\n\\n' * n + 'x') == ['\\n' * n + 'x\\n']\n"
            "print('ok')\n")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("split_text of 400,000 stripped headings did not finish within 60 s")
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


def test_split_documents_keeps_input_order():
    docs = [{"content": " ".join(f"w{i}-{j}" for j in range(i % 40 + 1)), "id": f"d{i}"} for i in range(200)]
    for splitter in [R(30, 5), C("python", 30), T(3, 0, "no-model"), M(), H()]:
        got = splitter.split_documents(docs)
        expected = [c for d in docs for c in splitter.split_text(d["content"])]
        if isinstance(splitter, R):
            expected = [c for c in expected if c.strip()]
        assert [d["content"] for d in got] == expected
        assert [d["metadata"]["source_id"] for d in got] == sorted(
            (d["metadata"]["source_id"] for d in got), key=lambda x: int(x[1:]))
    assert R().split_documents([]) == []


def test_splitters_from_threads():
    splitter, text = R(40, 8), "lorem ipsum dolor sit amet " * 500
    want = splitter.split_text(text)
    results = []
    threads = [threading.Thread(target=lambda: results.append(splitter.split_text(text))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 8


# -- semantic chunker over the OpenAI fake, whose embedding replies are scripted per test --------

FIVE = "One one. Two two. Three three. Four four. Five five."


def unit_vectors(distances):
    out, angle = [[1.0, 0.0]], 0.0
    for d in distances:
        angle += math.acos(1.0 - d)
        out.append([math.cos(angle), math.sin(angle)])
    return out


def chunker(fake, **kw):
    return s.SemanticChunker(embeddings.OpenAIEmbeddings("k", "m", 2, base_url=fake.base_url), **kw)


@pytest.mark.parametrize("kw, chunks", [
    ({"breakpoint_percentile": 50}, ["One one. Two two.", "Three three.", "Four four. Five five."]),
    ({"breakpoint_percentile": 50, "min_sentences_per_chunk": 2}, ["One one. Two two.", "Three three. Four four. Five five."]),
    ({"breakpoint_percentile": 100}, [FIVE]),
    ({"breakpoint_percentile": float("nan")}, [FIVE]),
])
def test_semantic_chunker_cuts(openai_fake, kw, chunks):
    openai_fake.script(Reply.json(F.embeddings_reply(unit_vectors([0.1, 0.2, 0.9, 0.15]))))
    assert chunker(openai_fake, **kw).split_text(FIVE) == chunks
    assert openai_fake.last_request().json()["input"] == [
        "One one. Two two.", "One one. Two two. Three three.", "Two two. Three three. Four four.",
        "Three three. Four four. Five five.", "Four four. Five five."]


def test_semantic_chunker_without_model_calls(openai_fake):
    c = chunker(openai_fake)
    assert c.split_text("") == [] and c.split_text(" \n ") == []
    assert c.split_text("  One sentence only.  ") == ["  One sentence only.  "]
    assert c.split_text("?! ... --") == ["?! ... --"]
    assert c.split_documents([]) == []
    assert openai_fake.requests == []


def test_semantic_chunker_documents_and_errors(openai_fake):
    c = chunker(openai_fake, buffer_size=0)
    openai_fake.script(Reply.json(F.embeddings_reply(unit_vectors([0.5]))))
    docs = c.split_documents([{"content": "A a. B b.", "id": "note3"}, {"content": "Solo."}])
    assert docs == [{"content": "A a. B b.", "id": "note3#0", "metadata": {"chunk_index": "0", "source_id": "note3"}},
                    {"content": "Solo.", "metadata": {"chunk_index": "0"}}]
    openai_fake.script(Reply.json(F.embeddings_reply(unit_vectors([0.1, 0.2]))))
    with pytest.raises(RuntimeError, match=r"^provider error: embeddings: expected 4 vectors, got 3$"):
        c.split_text("A a. B b. C c. D d.")  # a hosted model refuses the short reply itself
    short = s.SemanticChunker(embeddings.FunctionEmbeddings(lambda ts: unit_vectors([0.1, 0.2]), 2), buffer_size=0)
    with pytest.raises(RuntimeError, match=r"^other: embeddings count mismatch: got 3, expected 4$"):
        short.split_text("A a. B b. C c. D d.")
    openai_fake.script(Reply.json(F.embeddings_reply(unit_vectors([0.5]))), F.error(500, "down"))
    with pytest.raises(RuntimeError, match="^provider error: "):
        c.split_documents([{"content": "A a. B b."}, {"content": "C c. D d."}, {"content": "E e. F f."}])


@pytest.mark.parametrize("kw, text", [
    ({}, "SemanticChunker(buffer_size=1, breakpoint_percentile=95, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": 150, "min_sentences_per_chunk": 0, "buffer_size": 0},
     "SemanticChunker(buffer_size=0, breakpoint_percentile=100, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": -5}, "SemanticChunker(buffer_size=1, breakpoint_percentile=0, min_sentences_per_chunk=1)"),
    ({"breakpoint_percentile": 97.5}, "SemanticChunker(buffer_size=1, breakpoint_percentile=97.5, min_sentences_per_chunk=1)"),
])
def test_semantic_chunker_repr(openai_fake, kw, text):
    assert repr(chunker(openai_fake, **kw)) == text


def test_semantic_chunker_with_a_python_embedder():
    """A FunctionEmbeddings embedder is called back from the chunker's thread with every window."""
    seen = []

    def embed(texts):
        seen.append(list(texts))
        return [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0]][: len(texts)]

    chunker = s.SemanticChunker(embeddings.FunctionEmbeddings(embed, 2), buffer_size=0, breakpoint_percentile=0)
    assert chunker.split_text("A a. B b. C c.") == ["A a. B b.", "C c."]
    assert seen == [["A a.", "B b.", "C c."]]


def test_semantic_chunker_argument_errors(openai_fake):
    text = ("embeddings must be one of FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
            "GeminiEmbeddings, or BedrockEmbeddings")
    jina = embeddings.JinaEmbeddings("k", "m", 2, base_url=openai_fake.base_url) if hasattr(embeddings, "JinaEmbeddings") else None
    for bad in [None, lambda t: [0.0], "x", jina]:
        with pytest.raises(TypeError) as e:
            s.SemanticChunker(bad)
        assert str(e.value) == text
    with pytest.raises(TypeError, match="^argument 'breakpoint_percentile'"):
        chunker(openai_fake, breakpoint_percentile="95")
    with pytest.raises(OverflowError):
        chunker(openai_fake, buffer_size=-1)
