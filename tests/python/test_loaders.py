"""corvane.loaders: file loaders, notebooks, HTML to Markdown, directories and load_concurrent."""

import json
import os
import random
import re
import subprocess
import sys
import threading

import pytest

from corvane import loaders as L

UNKNOWN_CLASS = ("load_concurrent only accepts file loaders: TextLoader, JsonLinesLoader, MarkdownLoader, "
                 "CsvLoader, HtmlLoader, JsonLoader")


@pytest.fixture()
def files(tmp_path, monkeypatch):
    """`files({"name": text or bytes})` writes the files under a temp dir made the working dir."""
    monkeypatch.chdir(tmp_path)

    def write(spec):
        for name, body in spec.items():
            path = tmp_path / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(body, bytes):
                path.write_bytes(body)
            else:
                path.write_text(body, encoding="utf-8", newline="")
        return tmp_path

    return write


def docs(loader):
    return [(d.get("id"), d["content"], d["metadata"]) for d in loader.load()]


# -- text, Markdown, JSON Lines, JSON, CSV -------------------------------------------------------

@pytest.mark.parametrize("body, make, want", [
    ("", lambda: L.TextLoader("f"), [("f", "", {"source": "f"})]),
    ("\ufeffa\r\nb", lambda: L.TextLoader("f"), [("f", "\ufeffa\r\nb", {"source": "f"})]),
    ("# T", lambda: L.MarkdownLoader("f"), [("f", "# T", {"source": "f", "format": "markdown"})]),
    ('{"content": "a", "k": 1, "source": "x"}\n   \n{"content": "b", "n": [1]}\r\n',
     lambda: L.JsonLinesLoader("f"),
     [("f#0", "a", {"k": 1, "source": "f"}), ("f#2", "b", {"n": [1], "source": "f"})]),
    ('{"text": "t"}', lambda: L.JsonLinesLoader("f", "text"), [("f#0", "t", {"source": "f"})]),
    ("null", lambda: L.JsonLoader("f"), []),
    ('{"b": 1, "a": 2}', lambda: L.JsonLoader("f"), [("f", '{"a":2,"b":1}', {"a": 2, "b": 1, "source": "f"})]),
    ('"s"', lambda: L.JsonLoader("f"), [("f", '"s"', {"source": "f"})]),
    ('[{"text": "x", "k": true, "index": 9}, {"text": "y"}, {"text": "z"}]', lambda: L.JsonLoader("f", content_field="text"),
     [("f#0", "x", {"k": True, "source": "f", "index": 0}), ("f#1", "y", {"source": "f", "index": 1}),
      ("f#2", "z", {"source": "f", "index": 2})]),
    ('[1, "two"]', lambda: L.JsonLoader("f", content_field="text"),
     [("f#0", "1", {"source": "f", "index": 0}), ("f#1", '"two"', {"source": "f", "index": 1})]),
    ('{"data": {"items": [{"t": "a"}], "0": "zero"}}', lambda: L.JsonLoader("f", pointer="data.items"),
     [("f#0", '{"t":"a"}', {"t": "a", "source": "f", "index": 0})]),
    ('{"data": [{"t": "a"}, {"t": "b"}]}', lambda: L.JsonLoader("f", pointer="data.+1", content_field="t"),
     [("f", "b", {"source": "f"})]),
    ('{"": {"x": 1}}', lambda: L.JsonLoader("f", pointer=""), [("f", '{"x":1}', {"x": 1, "source": "f"})]),
    ('{"c": "", "n": null, "f": 1.5, "o": {"a": [1, "x", false, {}]}, "u": 18446744073709551615, "i": -3}',
     lambda: L.JsonLoader("f", content_field="c"),
     [("f", "", {"n": None, "f": 1.5, "o": {"a": [1, "x", False, {}]}, "u": 2**64 - 1, "i": -3, "source": "f"})]),
    ("id,text\n1,hello\n", lambda: L.CsvLoader("f", content_column="text"),
     [("f#0", "hello", {"id": "1", "source": "f", "row": 0})]),
    ("a,b\n1,2\n", lambda: L.CsvLoader("f"), [("f#0", "a=1\nb=2", {"a": "1", "b": "2", "source": "f", "row": 0})]),
    ('t,t,u\r\n"x,1","y ""q""",z\r\n\r\n', lambda: L.CsvLoader("f", content_column="t"),
     [("f#0", 'x,1y "q"', {"u": "z", "source": "f", "row": 0})]),
    ("a\tb\n1\t2\n3\t4\n", lambda: L.CsvLoader("f", delimiter="\t", max_rows=1), [("f#0", "a=1\nb=2", {"a": "1", "b": "2", "source": "f", "row": 0})]),
    ("a\n1\n", lambda: L.CsvLoader("f", max_rows=0), []),
    # a byte order mark is not part of the first header; a lone CR ends a record as LF and CR LF do
    ("\ufeffid,text\r\n1,hi\r\n", lambda: L.CsvLoader("f", content_column="text"),
     [("f#0", "hi", {"id": "1", "source": "f", "row": 0})]),
    ("\ufeff", lambda: L.CsvLoader("f"), []),
    ('a,b\r1,2\r\r"x\ry",\ufeff\r\n5,6', lambda: L.CsvLoader("f"),
     [("f#0", "a=1\nb=2", {"a": "1", "b": "2", "source": "f", "row": 0}),
      ("f#1", "a=x\ry\nb=\ufeff", {"a": "x\ry", "b": "\ufeff", "source": "f", "row": 1}),
      ("f#2", "a=5\nb=6", {"a": "5", "b": "6", "source": "f", "row": 2})]),
    ("row,source,a,a\n1,2,3,4\n", lambda: L.CsvLoader("f"),
     [("f#0", "row=1\nsource=2\na=3\na=4", {"a": "4", "source": "f", "row": 0})]),
    ("", lambda: L.CsvLoader("f"), []),
    ('a,b\n"multi\nline",5 "inch"\n', lambda: L.CsvLoader("f", content_column="a"),
     [("f#0", "multi\nline", {"b": '5 "inch"', "source": "f", "row": 0})]),
])
def test_file_loaders(files, body, make, want):
    files({"f": body})
    assert docs(make()) == want


@pytest.mark.parametrize("body, make, text", [
    (b"\xff\xfe", lambda: L.TextLoader("f"), "io: stream did not contain valid UTF-8"),
    ('{"content": "a"}\n[1]\n', lambda: L.JsonLinesLoader("f"), "f: line 1 is not a JSON object"),
    ('{"content": 1}', lambda: L.JsonLinesLoader("f"), "f: line 0 missing string field `content`"),
    ('{"content": "a"}\n\n\n{bad', lambda: L.JsonLinesLoader("f"), "json: key must be a string at line 1 column 2"),
    ('{"data": {"a": 1}}', lambda: L.JsonLoader("f", pointer="data.0"), "f: pointer 'data.0' did not resolve"),
    ('[{"t": 1}]', lambda: L.JsonLoader("f", content_field="t"), "f: element 0 missing string field `t`"),
    ('{"x": 1}', lambda: L.JsonLoader("f", content_field="t"), "f: missing string field `t`"),
    ("{", lambda: L.JsonLoader("f"), "json: EOF while parsing an object at line 1 column 1"),
    ('id,"bo\\dy"\n', lambda: L.CsvLoader("f", content_column="text"), 'f: content_column \'text\' not found in headers ["id", "bo\\\\dy"]'),
    ("", lambda: L.CsvLoader("f", content_column="text"), "f: content_column 'text' not found in headers []"),
    ("a,b\n1,2,3\n", lambda: L.CsvLoader("f"), "csv: line 2: found record with 3 fields, but the header has 2"),
    ('a\n"open\n', lambda: L.CsvLoader("f"), "csv: line 2: quoted field is not closed"),
    ('a\n"x"y\n', lambda: L.CsvLoader("f"), "csv: line 2: unexpected character after a closing quote"),
    ('a\r"x\ry"\r1,2\r', lambda: L.CsvLoader("f"), "csv: line 4: found record with 2 fields, but the header has 1"),
    (b"a\n\xff\n", lambda: L.CsvLoader("f"), "csv: line 2: field 1 is not valid UTF-8"),
])
def test_file_loader_errors(files, body, make, text):
    files({"f": body})
    with pytest.raises(RuntimeError) as e:
        make().load()
    assert str(e.value) == text


def test_missing_files_and_arguments(files):
    files({})
    for loader in [L.TextLoader("nope"), L.MarkdownLoader("nope"), L.JsonLoader("nope"), L.JsonLinesLoader("nope")]:
        with pytest.raises(RuntimeError, match=r"^io: No such file or directory"):
            loader.load()
    with pytest.raises(RuntimeError, match=r"^csv: No such file"):
        L.CsvLoader("nope").load()
    for bad in ["", "ab", "é"]:
        with pytest.raises(ValueError) as e:
            L.CsvLoader("f", delimiter=bad)
        assert str(e.value) == "delimiter must be a single byte (e.g. ',', '\\t', '|')"
    with pytest.raises(TypeError, match="^argument 'delimiter'"):
        L.CsvLoader("f", delimiter=None)
    with pytest.raises(OverflowError):
        L.CsvLoader("f", max_rows=-1)
    with pytest.raises(TypeError, match="^argument 'content_field'"):
        L.JsonLinesLoader("f", content_field=None)
    with pytest.raises(TypeError, match="^argument 'path'"):
        L.TextLoader(b"f")
    L.JsonLoader("f", pointer=None)
    with pytest.raises(ValueError, match=r"^must pass either `path` or `html`$"):
        L.HtmlLoader()
    with pytest.raises(ValueError, match=r"^pass exactly one of `path` or `html`, not both$"):
        L.HtmlLoader("a.html", "<p>x</p>")
    assert docs(L.HtmlLoader(html="")) == [("<inline>", "", {"source": "<inline>"})]


def test_html_loader(files):
    files({"p.html": "<title>  Page &amp; co </title><nav>Menu</nav><p>Body</p>"})
    assert docs(L.HtmlLoader(path="p.html")) == [("p.html", "Page & co\nBody", {"source": "p.html", "title": "Page & co"})]
    assert docs(L.HtmlLoader(html="<nav>Menu</nav><p>Body</p>", strip_boilerplate=False))[0][1] == "Menu\nBody"
    assert "title" not in docs(L.HtmlLoader(html="<title>   </title><p>x</p>"))[0][2]
    with pytest.raises(RuntimeError, match="^io: "):
        L.HtmlLoader(path="missing.html").load()


# -- notebooks --------------------------------------------------------------------------------------

NOTEBOOK = {
    "metadata": {"kernelspec": {"language": "python"}, "language_info": {"name": "py3"}},
    "cells": [
        {"cell_type": "markdown", "source": ["a\n", "b"]},
        {"cell_type": "raw", "source": "raw text"},
        {"cell_type": "code", "source": "print(1)", "outputs": [
            {"output_type": "stream", "text": "1\n"},
            {"output_type": "execute_result", "data": {"text/plain": ["2"]}},
            {"output_type": "display_data", "data": {"image/png": "..."}},
            {"output_type": "error", "evalue": "bad"},
            {"nothing": True},
        ]},
    ],
}


@pytest.mark.parametrize("kw, want", [
    ({}, [("nb#cell-0", "a\nb", {"source": "nb", "cell_index": 0, "cell_type": "markdown", "language": "python"}),
          ("nb#cell-2", "print(1)", {"source": "nb", "cell_index": 2, "cell_type": "code", "language": "python"})]),
    ({"include_outputs": True, "cell_types": ["code"]},
     [("nb#cell-2", "print(1)\n\n--- output ---\n1\n2\n<error: Error: bad>",
       {"source": "nb", "cell_index": 2, "cell_type": "code", "language": "python"})]),
    ({"cell_types": ["raw"]}, [("nb#cell-1", "raw text", {"source": "nb", "cell_index": 1, "cell_type": "raw", "language": "python"})]),
    ({"cell_types": []}, []),
    ({"concat_into_one_doc": True},
     [("nb", "# [cell 0 \u2014 markdown]\na\nb\n\n# [cell 2 \u2014 code]\nprint(1)", {"source": "nb", "n_cells": 2, "language": "python"})]),
])
def test_notebook_modes(files, kw, want):
    files({"nb": json.dumps(NOTEBOOK)})
    assert docs(L.JupyterNotebookLoader("nb", **kw)) == want


def test_notebook_shapes(files):
    files({"empty": "{}", "lang": json.dumps({"metadata": {"language_info": {"name": "julia"}},
                                              "cells": [{"cell_type": "code", "source": None, "outputs": None}]}),
           "image": json.dumps({"cells": [{"cell_type": "code", "source": "x",
                                            "outputs": [{"output_type": "display_data", "data": {"image/png": ""}}]}]})})
    assert docs(L.JupyterNotebookLoader("empty")) == []
    assert docs(L.JupyterNotebookLoader("empty", concat_into_one_doc=True)) == [("empty", "", {"source": "empty", "n_cells": 0})]
    assert docs(L.JupyterNotebookLoader("lang"))[0][1:] == ("", {"source": "lang", "cell_index": 0, "cell_type": "code", "language": "julia"})
    assert docs(L.JupyterNotebookLoader("image", include_outputs=True))[0][1] == "x"


@pytest.mark.parametrize("body, text", [
    ("[]", "json: invalid type: sequence, expected struct Notebook at line 1 column 0"),
    ('{"cells": [{"source": "x"}]}', "json: missing field `cell_type` at line 1 column 26"),
    ('{"cells": [{"cell_type": "code", "source": 1, "cell_type": "x"}]}',
     "json: data did not match any variant of untagged enum SourceField at line 1 column 44"),
    ('{"cells": [{"cell_type": "code", "source": "a", "source": "b"}]}', "json: duplicate field `source` at line 1 column 57"),
    ('{"cells": {}}', "json: invalid type: map, expected a sequence at line 1 column 10"),
    ("{", "json: EOF while parsing an object at line 1 column 1"),
])
def test_notebook_errors(files, body, text):
    files({"nb": body})
    with pytest.raises(RuntimeError) as e:
        L.JupyterNotebookLoader("nb").load()
    assert str(e.value) == text


# -- HTML to Markdown -------------------------------------------------------------------------------

FENCE = "```"


@pytest.mark.parametrize("html, strip, md", [
    ("<h1>Title</h1><p>body</p>", True, "# Title\n\nbody"),
    ("", True, ""),
    ("  plain   text \t here  \nnext   ", True, "plain text here\nnext"),
    ("<nav>Menu</nav><p>Body</p>", True, "Body"),
    ("<nav>Menu</nav><p>Body</p>", False, "Menu\n\nBody"),
    ("<script>x()</script><style>p{}</style><!-- c --><p>Body</p>", False, "Body"),
    ("<ul><li>One</li><li></li><li> Two </li></ul>", True, "- One\n- Two"),
    ("<ol><li>a</li><li></li><li>b</li></ol>", True, "1. a\n2. b"),
    ("<ul><li><a href='/x'>Home</a></li></ul>", True, "- Home"),
    ("<ul><li>one<br>two</li></ul>", True, "- onetwo"),
    ("<ul><li>a<ul><li>b</li></ul></li></ul>", True, "- ab"),
    ("<h3><a href='#x'>Intro</a></h3>", True, "### Intro"),
    ("<h4></h4>", True, "####"),
    ("<b></b>", True, "****"),
    ("<em> x </em>", True, "*x*"),
    ("<code>a  b</code>", True, "`a b`"),
    ("<a href='/u'></a>", True, "[/u](/u)"),
    ("<a href='/u'><img src='i.png' alt='A'></a>", True, "[/u](/u)"),
    ("<a name='top'>Top</a>", True, "Top"),
    ("<img src='a.png' alt='Logo'>", True, "![Logo](a.png)"),
    ("<img alt='x'>", True, "![x]()"),
    ("<img data-src='lazy.png' src='real.png'>", True, "![](lazy.png)"),
    ("<blockquote>Quote\n\n  second</blockquote>", True, "> Quote\n\n> second"),
    ("<blockquote><p>Hello</p></blockquote>", True, ">\n\nHello"),
    ("a<br>b", True, "a\\\nb"),
    ("<p>a</p><hr><p>b</p>", True, "a\n\n---\n\nb"),
    ("<pre><code class='language-py'>x = 1\n</code></pre>", True, FENCE + "\nx = 1\n" + FENCE),
    ("<pre>  a    b\n   c</pre>", True, FENCE + "\n  a    b\n   c\n" + FENCE),
    ("<pre><span>x</span></pre>", True, FENCE + "\n<span>x</span>\n" + FENCE),
    ("<pre>a &amp;lt; b</pre>", True, FENCE + "\na < b\n" + FENCE),
    ("<p>&lt;b&gt;bold&lt;/b&gt;</p>", True, "<b>bold</b>"),
    ("&nbsp;&nbsp;x", True, "x"),
    ("a < b > c", True, "a c"),
    ("x < y", True, "x < y"),
    ("<title>T</title><div>x</div><span>y</span>", True, "x\ny"),
    ("<h2>Unclosed <p>and <script>never closed", True, "Unclosed\n\nand never closed"),
])
def test_html_to_markdown(html, strip, md):
    assert L.html_to_markdown(html, strip) == md


def test_html_to_markdown_code_blocks_in_place():
    html = "".join(f"<p>p{i}</p><pre>code {i}</pre>" for i in range(13))
    md = L.html_to_markdown(html)
    assert md.count(FENCE) == 26
    assert f"p1\n\n{FENCE}\ncode 1\n{FENCE}" in md and f"p12\n\n{FENCE}\ncode 12\n{FENCE}" in md


def test_html_to_markdown_unclosed_tags_stay_linear():
    html = "<h1>x" * 20000 + "<script>" * 20000 + "<a href='u'>" * 20000
    assert len(L.html_to_markdown(html)) < len(html)


# Pages on which a step's pattern, failing at one start, searched the rest of the page again from
# the next start: hours for these sizes before, well under a second each now.
@pytest.mark.parametrize("call, page", [
    ("L.html_to_markdown(html)", "'<a ' * 1_000_000 + '</a>'"),
    ("L.html_to_markdown(html)", "'<a href=\"u' * 300_000 + '</a>'"),
    ("L.html_to_markdown(html)", "'<h1 ' * 1_000_000 + '</h1>'"),
    ("L.html_to_markdown(html)", "'<strong ' * 500_000 + '</b>'"),
    ("L.html_to_markdown(html)", "'<br ' * 500_000"),
    ("L.html_to_markdown(html)", "'<p>a</p><pre>x</pre>' * 200_000"),
    ("L.HtmlLoader(html=html).load()", "'<title ' * 500_000 + '</title>'"),
])
def test_html_hostile_pages_finish(call, page):
    code = f"from corvane import loaders as L\nhtml = {page}\n{call}"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def restore_in_number_order(html):
    """html_to_markdown on pages of letters, digits, NULs, line feeds and bare <pre> blocks: the
    blocks lifted out, line feed runs cut to two, then every placeholder of block 0 replaced, then
    every one of block 1, and so on."""
    blocks = []

    def lift(m):
        blocks.append(f"{FENCE}\n{m.group(1)}\n{FENCE}")
        return f"\n\n\0PRE_BLOCK_{len(blocks) - 1}\0\n\n"

    text = re.sub(r"\n{3,}", "\n\n", re.sub(r"<pre>([a-z]*)</pre>", lift, html))
    for i, block in enumerate(blocks):
        text = text.replace(f"\0PRE_BLOCK_{i}\0", block)
    return text.strip("\n")


def test_html_to_markdown_restores_code_blocks_as_in_number_order():
    # Text imitating placeholders, some sharing a NUL with the next, or with numbers out of range
    # or with leading zeros, among real code blocks.
    pieces = ["a", "\n", "\0", "\0PRE_BLOCK_0", "\0PRE_BLOCK_1", "\0PRE_BLOCK_2", "\0PRE_BLOCK_12", "\0PRE_BLOCK_01",
              "PRE_BLOCK_", "1", "<pre>c</pre>", "<pre>d</pre>", "<pre></pre>"]
    rnd = random.Random(48)
    for _ in range(3000):
        html = "".join(rnd.choice(pieces) for _ in range(rnd.randrange(1, 60)))
        assert L.html_to_markdown(html) == restore_in_number_order(html), repr(html)


def test_html_to_markdown_code_keeps_placeholder_text():
    # A block's code is not searched again: placeholder text in it stays as written, and code that
    # names the next block twice cannot double the page with every block.
    assert L.html_to_markdown("<pre>&#0;PRE_BLOCK_1&#0;</pre><pre>x</pre>") == \
        f"{FENCE}\n\0PRE_BLOCK_1\0\n{FENCE}\n\n{FENCE}\nx\n{FENCE}"
    html = "".join(f"<pre>&#0;PRE_BLOCK_{i + 1}&#0; &#0;PRE_BLOCK_{i + 1}&#0;</pre>" for i in range(40))
    assert len(L.html_to_markdown(html)) < len(html)


def test_transformer():
    t = L.HtmlToMarkdownTransformer()
    assert repr(t) == "HtmlToMarkdownTransformer(strip_boilerplate=true, keep_metadata=true)"
    assert repr(L.HtmlToMarkdownTransformer(keep_metadata=False)) == \
        "HtmlToMarkdownTransformer(strip_boilerplate=true, keep_metadata=false)"
    page = {"content": "<title> My  Page </title><h1>X</h1>", "id": "d1", "metadata": {"source": "u", "title": "old"}, "score": 0.5}
    assert t.transform([page]) == [{"content": "# X", "id": "d1", "metadata": {"source": "u", "title": "My Page"}}]
    assert L.HtmlToMarkdownTransformer(keep_metadata=False).transform([page, {"content": "<p>x</p>", "metadata": {"a": 1}}]) == [
        {"content": "# X", "id": "d1", "metadata": {"title": "My Page"}}, {"content": "x", "metadata": {}}]
    assert t.transform([{"content": "<title> </title>x", "metadata": {"title": "kept"}}])[0]["metadata"] == {"title": "kept"}
    # metadata values keep their kind on the way through
    kinds = {"page": 1, "f": 0.5, "ok": False, "none": None, "tags": ["a", {"b": [2**63]}], "n": -(2**63)}
    assert t.transform([{"content": "x", "metadata": kinds}])[0]["metadata"] == kinds
    assert t.transform([]) == []
    with pytest.raises(TypeError, match="^argument 'docs'"):
        t.transform(({"content": "x"},))
    with pytest.raises(ValueError, match="^doc must be dict$"):
        t.transform(["x"])


# -- directories and load_concurrent ----------------------------------------------------------------

def test_directory_loader(files):
    root = files({"a.TXT": "upper", "b.Md": "md", "c.pdf": "x", "noext": "y", ".env": "z", "sub/d.txt": "deep",
                  "sub/e.tsv": "h\tk\n1\t2\n", "sub/f.ndjson": '{"content": "n"}\n', "g.tar.gz": "gz",
                  "h.HTML": "<p>html</p>"})
    got = {d["id"]: d["content"] for d in L.DirectoryLoader(str(root)).load()}
    assert got == {f"{root}/a.TXT": "upper", f"{root}/b.Md": "md", f"{root}/sub/d.txt": "deep",
                   f"{root}/sub/e.tsv#0": "h=1\nk=2", f"{root}/sub/f.ndjson#0": "n", f"{root}/h.HTML": "html"}
    assert {d["content"] for d in L.DirectoryLoader(".", "*.txt").load()} == {"deep"}
    assert {d["content"] for d in L.DirectoryLoader(".", "**/*.txt").load()} == {"deep"}
    assert {d["content"] for d in L.DirectoryLoader(".", "**/*.[tT][xX][tT]").load()} == {"deep", "upper"}
    assert {d["content"] for d in L.DirectoryLoader(".", "sub/?.txt").load()} == {"deep"}
    assert L.DirectoryLoader(str(root / "missing")).load() == []
    for pattern, why in [("a**b", "recursive wildcards must form a single path component"), ("[a", "invalid range pattern")]:
        with pytest.raises(RuntimeError) as e:
            L.DirectoryLoader(".", pattern).load()
        assert str(e.value).startswith("glob: Pattern syntax error near position ") and str(e.value).endswith(why)


def test_directory_loader_links_and_failures(files):
    root = files({"d/x.txt": "x", "d/ok.json": "[1]", "d/bad.json": "{oops", "d/more.md": "m"})
    os.symlink(root / "d", root / "d" / "loop")
    os.symlink(root / "d" / "x.txt", root / "link.txt")
    assert sorted(d["content"] for d in L.DirectoryLoader(".", "**/*.txt").load()) == ["x"]
    # A link to a directory above it is a loop: the walk cuts it and ends.
    assert sorted(d["content"] for d in L.DirectoryLoader(".", "**/*.txt", follow_symlinks=True).load()) == ["x", "x"]
    with pytest.raises(RuntimeError) as e:
        L.DirectoryLoader(".").load()
    assert str(e.value) == "json: key must be a string at line 1 column 2"


def test_load_concurrent(files):
    files({"a.txt": "A", "b.md": "B", "c.csv": "h\n1\n", "d.json": '{"k": 1}', "e.jsonl": '{"content": "E"}', "f.html": "<p>F</p>"})
    loaders = [L.TextLoader("a.txt"), L.MarkdownLoader("b.md"), L.CsvLoader("c.csv"), L.JsonLoader("d.json"),
               L.JsonLinesLoader("e.jsonl"), L.HtmlLoader(path="f.html")]
    got = L.load_concurrent(loaders, 0)
    assert [[d["content"] for d in entry] for entry in got] == [["A"], ["B"], ["h=1"], ['{"k":1}'], ["E"], ["F"]]
    assert [got[2][0]["metadata"], got[3][0]["metadata"]] == [{"h": "1", "source": "c.csv", "row": 0},
                                                              {"k": 1, "source": "d.json"}]
    # CsvLoader.load builds its dicts by its own route: the same dicts as the documents give
    files({"g.csv": '\ufeffrow,t,source,a,a,t\r"x\r\ny",1,2,3,4,5\r\r\n,,,,,\n'})
    for csv_loader in [L.CsvLoader("g.csv"), L.CsvLoader("g.csv", content_column="t")]:
        assert L.load_concurrent([csv_loader], fail_fast=True)[0] == csv_loader.load()
    assert L.CsvLoader("g.csv", content_column="t").load()[0] == {
        "content": "15", "id": "g.csv#0", "metadata": {"a": "4", "source": "g.csv", "row": 0}}
    mixed = [L.TextLoader("a.txt"), L.TextLoader("missing-1"), L.JsonLoader("a.txt"), L.TextLoader("a.txt")]
    out = L.load_concurrent(mixed, max_concurrency=2)
    assert out[0][0]["content"] == "A" and out[3][0]["content"] == "A"
    assert list(out[1][0]) == ["error"] and out[1][0]["error"].startswith("io: No such file")
    assert out[2] == [{"error": "json: expected value at line 1 column 1"}]
    with pytest.raises(RuntimeError, match="^io: No such file"):
        L.load_concurrent(mixed, fail_fast=True)
    assert L.load_concurrent([]) == []
    for bad in [[L.TextLoader("a.txt"), L.PdfLoader("x.pdf")], ["a.txt"]]:
        with pytest.raises(RuntimeError) as e:
            L.load_concurrent(bad)
        assert str(e.value) == UNKNOWN_CLASS
    with pytest.raises(TypeError, match="^argument 'loaders'"):
        L.load_concurrent((L.TextLoader("a.txt"),), max_concurrency="x")
    with pytest.raises(OverflowError):
        L.load_concurrent([], max_concurrency=-1)
    with pytest.raises(OverflowError):
        L.load_concurrent([L.TextLoader("a.txt")], max_concurrency=2**61)
    with pytest.raises(TypeError, match="^argument 'fail_fast'"):
        L.load_concurrent([], fail_fast=1)


def test_load_concurrent_runs_loads_side_by_side(files):
    """Two loaders read FIFOs: each blocks until a writer opens it, so both must be in flight at once
    for the writers (started only when both readers have opened) to finish."""
    root = files({})
    fifos = [root / "one.txt", root / "two.txt"]
    for f in fifos:
        os.mkfifo(f)
    opened = []

    def writer(path, text):
        with open(path, "w") as fh:  # blocks until the loader opens the FIFO for reading
            opened.append(path)
            fh.write(text)

    threads = [threading.Thread(target=writer, args=(f, f.stem)) for f in fifos]
    for t in threads:
        t.start()
    got = L.load_concurrent([L.TextLoader(str(f)) for f in fifos], max_concurrency=2)
    for t in threads:
        t.join(5)
    assert [entry[0]["content"] for entry in got] == ["one", "two"]


def test_csv_loader_reads_its_file_without_the_interpreter_lock(files):
    """A FIFO fed by a Python thread: the load can only finish if that thread runs while it reads."""
    root = files({})
    os.mkfifo(root / "rows.csv")
    script = (
        "import threading, sys\n"
        "from corvane import loaders as L\n"
        "def feed():\n"
        "    with open('rows.csv', 'w') as f:\n"
        "        f.write('a,b\\n1,2\\n')\n"
        "threading.Thread(target=feed, daemon=True).start()\n"
        "print(L.CsvLoader('rows.csv').load())\n")
    done = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=20)
    assert done.stdout.strip() == str([{"content": "a=1\nb=2", "id": "rows.csv#0",
                                        "metadata": {"a": "1", "b": "2", "row": 0, "source": "rows.csv"}}])
