"""corvane.loaders against hostile input: files built to crash the reader or take the machine
(deep DOCX nesting, PDF ToUnicode and form XObject bombs) and services whose paging never ends
or whose objects are larger than they claim."""

import base64
import itertools
import json
import os
import stat
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest

from corvane import loaders as L
from growth_support import assert_grows_linearly
from pdf_support import pdf_bytes
from tests.fakes.base import Reply
from tests.fakes.gdrive import TOKEN as DRIVE_TOKEN
from tests.fakes.gitlab import TOKEN as GITLAB_TOKEN
from tests.fakes.notion import TOKEN as NOTION_TOKEN
from tests.fakes.s3 import ACCESS_KEY, SECRET_KEY
from tests.fakes.slack import TOKEN as SLACK_TOKEN

GIB = 1 << 30


def run_child(code, limit_bytes=4 * GIB, timeout=120):
    """Runs `code` in a fresh interpreter with its address space capped; returns its stdout as
    JSON. The child prints its peak resident size (KiB) under "maxrss"."""
    prelude = textwrap.dedent(f"""
        import json, resource
        resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))
        from corvane import loaders as L
        def report(**kw):  # VmHWM, not ru_maxrss: the latter keeps the forking parent's peak across exec
            kw["maxrss"] = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
            print(json.dumps(kw))
    """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, timeout=timeout)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    return json.loads(done.stdout)


# -- DOCX ------------------------------------------------------------------------------------------

def test_docx_deep_nesting_is_read_without_recursion(tmp_path):
    depth = 100_000
    xml = ('<?xml version="1.0"?><w:document xmlns:w="x"><w:body>' + "<x>" * depth +
           "<w:p><w:r><w:t>deep</w:t></w:r></w:p>" + "</x>" * depth +
           "<w:p><w:r><w:t>after</w:t></w:r></w:p></w:body></w:document>")
    path = tmp_path / "deep.docx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("word/document.xml", xml)
    assert path.stat().st_size < 4096
    got = run_child(f"""
        docs = L.DocxLoader({str(path)!r}).load()
        report(content=docs[0]["content"])
    """)
    assert got["content"] == "deep\nafter"


@pytest.mark.parametrize("run, want", [
    (b"<w:t>caf\xe9</w:t>", "docx xml unescape: incomplete utf-8 byte sequence from index 3"),
    (b"<w:t>caf\xe9 cr&#232;me</w:t>", "docx xml unescape: invalid utf-8 sequence of 1 bytes from index 3"),
    (b"<w:t><![CDATA[\xff]]></w:t>", "docx xml unescape: invalid utf-8 sequence of 1 bytes from index 0"),
    (b"<w:instrText>caf\xe9</w:instrText><w:t>text</w:t>", "text"),  # outside w:t nothing is read
])
def test_docx_run_text_that_is_not_utf8_fails_with_the_loader_error(tmp_path, run, want):
    path = tmp_path / "latin1.docx"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("word/document.xml", b'<?xml version="1.0" encoding="ISO-8859-1"?><w:document xmlns:w="x">'
                   b"<w:body><w:p><w:r>" + run + b"</w:r></w:p></w:body></w:document>")
    try:
        got = L.DocxLoader(str(path)).load()[0]["content"]
    except RuntimeError as e:
        got = str(e)
    assert got == want


# -- PDF -------------------------------------------------------------------------------------------

def stream(data, extra=b""):
    packed = zlib.compress(data, 9)
    return b"<< /Length %d /Filter /FlateDecode %s >>\nstream\n" % (len(packed), extra) + packed + b"\nendstream"


def pages_pdf(contents, resources):
    """Objects for one page per content stream, sharing `resources`, then Pages and Catalog;
    `contents` may refer to objects placed before them (the caller's `prefix`)."""
    def build(prefix):
        objs = list(prefix)
        pages_id = len(objs) + 2 * len(contents) + 1
        kids = []
        for c in contents:
            objs.append(stream(c))
            objs.append(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources %s >>"
                        % (pages_id, len(objs), resources))
            kids.append(len(objs))
        objs.append(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids)))
        objs.append(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
        return pdf_bytes(objs, len(objs))
    return build


def tounicode_bomb(tmp_path, dest_units):
    """One bfrange over all 65,536 two-byte codes with a destination of `dest_units` UTF-16
    units ("A" repeated): stored per code that would be 65,536 copies."""
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
            b"1 beginbfrange <0000> <FFFF> <" + b"0041" * dest_units + b"> endbfrange\n"
            b"endcmap CMapName currentdict /CMap defineresource pop end end")
    prefix = [
        b"<< /Type /Font /Subtype /Type0 /BaseFont /Bomb /Encoding /Identity-H /DescendantFonts [2 0 R] /ToUnicode 3 0 R >>",
        b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Bomb /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity)"
        b" /Supplement 0 >> /DW 1000 >>",
        stream(cmap),
    ]
    build = pages_pdf([b"BT /F1 12 Tf 72 720 Td <00000001> Tj ET"], b"<< /Font << /F1 1 0 R >> >>")
    path = tmp_path / "tounicode.pdf"
    path.write_bytes(build(prefix))
    return path


def form_bomb(tmp_path, levels=12, fan=10, bomb_pages=1):
    """Form X0 draws X1 `fan` times, X1 draws X2 `fan` times, ...; the last shows one letter.
    The first `bomb_pages` pages draw X0; the last page is ordinary text."""
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    objs = [font]
    for level in range(levels):
        last = level == levels - 1
        content = b"BT /F1 1 Tf (x) Tj ET" if last else b"q /X Do Q\n" * fan
        res = b"<< /Font << /F1 1 0 R >> >>" if last else b"<< /XObject << /X %d 0 R >> >>" % (level + 3)
        objs.append(stream(content, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + res))
    build = pages_pdf([b"/X Do"] * bomb_pages + [b"BT /F1 12 Tf 72 720 Td (fine) Tj ET"],
                      b"<< /Font << /F1 1 0 R >> /XObject << /X 2 0 R >> >>")
    path = tmp_path / "forms.pdf"
    path.write_bytes(build(objs))
    return path


def test_pdf_tounicode_range_is_mapped_lazily(tmp_path):
    units = 10_000  # 10,000 characters per code: 655 MB if every code of the range were stored
    path = tounicode_bomb(tmp_path, units)
    assert path.stat().st_size < 2048
    got = run_child(f"""
        before = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
        docs = L.PdfLoader({str(path)!r}).load()
        report(content=docs[0]["content"], before=before)
    """)
    # Code 0 maps to the destination, code 1 to it with the last unit counted up by one.
    assert got["content"] == "A" * units + "A" * (units - 1) + "B"
    assert got["maxrss"] - got["before"] < 100 * 1024


def test_pdf_form_bomb_becomes_a_decode_error_page(tmp_path):
    path = form_bomb(tmp_path)
    assert path.stat().st_size < 8192
    pages = L.PdfLoader(str(path)).load()
    assert [p["content"] for p in pages] == ["", "fine"]
    assert str(pages[0]["metadata"]["decode_error"]).lower() == "true"
    assert "decode_error" not in pages[1]["metadata"]
    # A form drawn many times, well within the budget, keeps all its text.
    small = form_bomb(tmp_path, levels=3, fan=4)
    assert L.PdfLoader(str(small)).load()[0]["content"].count("x") == 16


def test_pdf_page_over_the_work_budget_becomes_a_decode_error_page(tmp_path):
    """20 million cheap operators (a form of 1,000 drawn 20,000 times) stay under the content
    byte cap but over the work budget."""
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    form = stream(b"q " * 1000, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792]")
    build = pages_pdf([b"BT /F1 12 Tf 72 720 Td (start) Tj ET\n" + b"/X Do\n" * 20_000, b"BT /F1 12 Tf (fine) Tj ET"],
                      b"<< /Font << /F1 1 0 R >> /XObject << /X 2 0 R >> >>")
    path = tmp_path / "busy.pdf"
    path.write_bytes(build([font, form]))
    pages = L.PdfLoader(str(path)).load()
    assert [p["content"] for p in pages] == ["", "fine"]
    assert str(pages[0]["metadata"]["decode_error"]).lower() == "true"


def test_pdf_pages_sharing_one_heavy_content_stream_share_the_file_budget(tmp_path):
    """20 pages draw one stream of 64 MiB (mostly blanks, 64 KB compressed): the file's 1 GiB of
    decoded content covers 16 of them; the others become decode_error pages."""
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    content = stream(b" " * ((64 << 20) - 1024) + b"BT /F1 12 Tf (p) Tj ET")
    objs = [font, content]
    kids = []
    for _ in range(20):
        objs.append(b"<< /Type /Page /Parent 23 0 R /MediaBox [0 0 612 792] /Contents 2 0 R /Resources << /Font << /F1 1 0 R >> >> >>")
        kids.append(len(objs))
    objs.append(b"<< /Type /Pages /Kids [%s] /Count 20 >>" % b" ".join(b"%d 0 R" % k for k in kids))
    objs.append(b"<< /Type /Catalog /Pages 23 0 R >>")
    path = tmp_path / "shared.pdf"
    path.write_bytes(pdf_bytes(objs, 24))
    pages = L.PdfLoader(str(path)).load()
    assert [p["content"] for p in pages] == ["p"] * 16 + [""] * 4
    assert [i for i, p in enumerate(pages, 1) if "decode_error" in p["metadata"]] == [17, 18, 19, 20]


def page_chain_pdf(path, depth, catalog_at_bottom=False):
    """One page under `depth` nested /Pages nodes, each << /Kids [next] /Count 1 >>; the font is
    inherited from the top node. With `catalog_at_bottom` the catalog names the lowest node, the
    top being reached through the /Parent links."""
    font, content, first = 1, 2, 3  # the nodes are objects first .. first + depth - 1
    page, catalog = first + depth, first + depth + 1
    objs = [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            stream(b"BT /F1 12 Tf 72 720 Td (deep page) Tj ET")]
    for n in range(first, page):
        parent = b"" if n == first else b" /Parent %d 0 R" % (n - 1)
        res = b" /Resources << /Font << /F1 %d 0 R >> >>" % font if n == first else b""
        objs.append(b"<< /Type /Pages /Kids [%d 0 R] /Count 1%s%s >>" % (n + 1, parent, res))
    objs.append(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>" % (page - 1, content))
    objs.append(b"<< /Type /Catalog /Pages %d 0 R >>" % (page - 1 if catalog_at_bottom else first))
    path.write_bytes(pdf_bytes(objs, catalog))
    return path


@pytest.mark.parametrize("depth, catalog_at_bottom, want", [
    (1000, False, "deep page"),
    (1024, True, "deep page"),
    (1025, False, "pdf load: page tree nested deeper than 1024 levels"),
    (50_000, False, "pdf load: page tree nested deeper than 1024 levels"),
    (50_000, True, "pdf load: page tree nested deeper than 1024 levels"),
])
def test_pdf_deep_page_tree_gives_its_text_or_the_load_error(tmp_path, depth, catalog_at_bottom, want):
    path = page_chain_pdf(tmp_path / "deep.pdf", depth, catalog_at_bottom)
    got = run_child(f"""
        try:
            report(text=[d["content"] for d in L.PdfLoader({str(path)!r}).load()])
        except RuntimeError as e:
            report(text=str(e))
    """)
    assert got["text"] == ([want] if want == "deep page" else want)


def test_pdf_pages_inherit_the_resources_of_their_nearest_node(tmp_path):
    """Root (font F1) -> [A (font F2) -> [p1, p2], B -> [p3]]: pages under A must not take the
    root's resources, nor p3 those that A's pages found first."""
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    objs = [font, stream(b"BT /F2 12 Tf (under A) Tj ET"), stream(b"BT /F1 12 Tf (under root) Tj ET"),
            b"<< /Type /Pages /Kids [5 0 R 8 0 R] /Count 3 /Resources << /Font << /F1 1 0 R >> >> >>",
            b"<< /Type /Pages /Parent 4 0 R /Kids [6 0 R 7 0 R] /Count 2 /Resources << /Font << /F2 1 0 R >> >> >>",
            b"<< /Type /Page /Parent 5 0 R /Contents 2 0 R >>",
            b"<< /Type /Page /Parent 5 0 R /Contents 3 0 R >>",
            b"<< /Type /Pages /Parent 4 0 R /Kids [9 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 8 0 R /Contents 3 0 R >>",
            b"<< /Type /Catalog /Pages 4 0 R >>"]
    path = tmp_path / "inherit.pdf"
    path.write_bytes(pdf_bytes(objs, 10))
    assert [p["content"] for p in L.PdfLoader(str(path)).load()] == ["under A", "", "under root"]


@pytest.mark.parametrize("kids", ["F N", "N F"])
def test_pdf_inherited_resources_do_not_depend_on_the_page_order(tmp_path, kids):
    """1,500 nodes linked by /Parent, the font on the top one; page N hangs 500 links below it and
    page F 1,499 (past the 1,024-link climb). Whichever page is read first, N finds the font and F
    does not: a climb cut at the limit must not leave "none" on the nodes it never got past."""
    font, chain = 1, 1500
    first = 4  # objects: font, N's content, F's content, the chain, page N, page F, the pages, the catalog
    page_n, page_f = first + chain, first + chain + 1
    pages, catalog = page_f + 1, page_f + 2
    objs = [b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            stream(b"BT /F1 12 Tf (near) Tj ET"), stream(b"BT /F1 12 Tf (far) Tj ET")]
    for n in range(first, first + chain):
        objs.append(b"<< /Type /Pages /Parent %d 0 R >>" % (n - 1) if n > first else
                    b"<< /Type /Pages /Resources << /Font << /F1 %d 0 R >> >> >>" % font)
    objs.append(b"<< /Type /Page /Parent %d 0 R /Contents 2 0 R >>" % (first + 499))
    objs.append(b"<< /Type /Page /Parent %d 0 R /Contents 3 0 R >>" % (first + chain - 1))
    order = {"N": page_n, "F": page_f}
    objs.append(b"<< /Type /Pages /Kids [%s] /Count 2 >>" % b" ".join(b"%d 0 R" % order[k] for k in kids.split()))
    objs.append(b"<< /Type /Catalog /Pages %d 0 R >>" % pages)
    path = tmp_path / "chain.pdf"
    path.write_bytes(pdf_bytes(objs, catalog))
    got = {kid: d["content"] for kid, d in zip(kids.split(), L.PdfLoader(str(path)).load())}
    assert got == {"N": "near", "F": ""}


# -- notebooks -------------------------------------------------------------------------------------

@pytest.mark.parametrize("where", ['{"cells": [], %s}', '{"cells": [{"cell_type": "code", %s}]}'])
def test_notebook_members_cost_in_proportion_to_their_number(tmp_path, where):
    """Each member is checked against those before it for a duplicate: in one pass 8 times the
    members cost about 8 to 11 times as much; compared with each earlier one, 60 times or more."""
    loaders = {}
    for n in (2_500, 20_000):
        path = tmp_path / f"{n}.ipynb"
        path.write_text(where % ", ".join(f'"member{i}": {i}' for i in range(n)))
        loaders[n] = L.JupyterNotebookLoader(str(path))
    assert_grows_linearly(lambda n: loaders[n].load(), 2_500, 20_000, bound=20)


# -- folders ---------------------------------------------------------------------------------------

def test_directory_loader_passes_over_fifos_and_devices(tmp_path):
    """Named as text files, a FIFO would be waited on for ever and a device like /dev/zero read
    until memory runs out; only files are loaded."""
    (tmp_path / "a.txt").write_text("alpha")
    os.mkfifo(tmp_path / "fifo.txt")
    os.symlink(tmp_path / "fifo.txt", tmp_path / "link.txt")
    try:
        os.mknod(tmp_path / "zero.txt", stat.S_IFCHR | 0o600, os.makedev(1, 5))
    except PermissionError:
        pass  # no right to make devices here: the FIFO still shows the fault
    for follow in (False, True):
        got = run_child(f"""
            report(content=[d["content"] for d in L.DirectoryLoader({str(tmp_path)!r}, follow_symlinks={follow}).load()])
        """, timeout=60)
        assert got["content"] == ["alpha"]


# -- service JSON nested without end ----------------------------------------------------------------

def test_deeply_nested_service_json_fails_cleanly(gmail_fake):
    """Gmail's MIME parts are walked recursively: 100,000 levels must fail, not crash."""
    part = '{"mimeType":"multipart/mixed","parts":[' * 100_000 + "]}" * 100_000
    gmail_fake.route("GET", "/gmail/v1/users/me/messages", Reply.json({"messages": [{"id": "m1"}]}))
    gmail_fake.route("GET", "/gmail/v1/users/me/messages/m1",
                     Reply.text('{"id":"m1","payload":' + part + "}", 200, "application/json"))
    got = run_child(f"""
        try:
            L.GmailLoader("t", base_url={gmail_fake.url!r}).load()
            report(error=None)
        except RuntimeError as e:
            report(error=str(e))
    """)
    assert got["error"] == "http: error decoding response body: nesting deeper than 512 levels"


# -- ids a service lists that are dot segments ---------------------------------------------------------

# Per service: the listing route and its answer naming the ids "." and "..", the routes that serve
# those ids when their dots stay in their own segment, the loader, and each document's content.
LISTED_DOT_IDS = [
    ("notion_fake",
     [("POST", "/v1/databases/db/query",
       Reply.json({"results": [{"object": "page", "id": i} for i in ("..", ".")], "has_more": False}))]
     + [("GET", f"/v1/blocks/{p}/children", Reply.json({"results": [
         {"type": "paragraph", "paragraph": {"rich_text": [{"plain_text": f"page {p}"}]}}], "has_more": False}))
        for p in ("%2E%2E", "%2E")],
     lambda f: L.NotionLoader.from_database(NOTION_TOKEN, "db", base_url=f.url + "/v1"),
     ["page %2E%2E", "page %2E"]),
    ("gmail_fake",
     [("GET", "/gmail/v1/users/me/messages", Reply.json({"messages": [{"id": ".."}, {"id": "."}]}))]
     + [("GET", f"/gmail/v1/users/me/messages/{p}", Reply.json({"id": i, "snippet": f"mail {p}"}))
        for i, p in (("..", "%2E%2E"), (".", "%2E"))],
     lambda f: L.GmailLoader("t", base_url=f.url),
     ["mail %2E%2E", "mail %2E"]),
    ("gdrive_fake",
     [("GET", "/drive/v3/files", Reply.json({"files": [{"id": i, "mimeType": "text/plain"} for i in ("..", ".")]}))]
     + [("GET", f"/drive/v3/files/{p}", Reply.text(f"file {p}")) for p in ("%2E%2E", "%2E")],
     lambda f: L.GoogleDriveLoader(DRIVE_TOKEN, base_url=f.url + "/drive/v3"),
     ["file %2E%2E", "file %2E"]),
    ("gitlab_fake",
     [("GET", "/api/v4/projects/42/repository/tree", Reply.json([{"type": "blob", "path": p} for p in ("..", ".")]))]
     + [("GET", f"/api/v4/projects/42/repository/files/{p}",
         Reply.json({"file_path": p, "content": base64.b64encode(f"blob {p}".encode()).decode(), "encoding": "base64"})) for p in ("%2E%2E", "%2E")],
     lambda f: L.GitLabFilesLoader(GITLAB_TOKEN, "42", base_url=f.url + "/api/v4", exclude_paths=[]),
     ["blob %2E%2E", "blob %2E"]),
]


@pytest.mark.parametrize("fixture, routes, make, contents", LISTED_DOT_IDS, ids=["notion", "gmail", "gdrive", "gitlab"])
def test_listed_dot_segment_ids_stay_in_their_segment(request, fixture, routes, make, contents):
    """An id ".." in a URL path would otherwise be resolved by the client and reach the endpoint
    above it, with the caller's token."""
    fake = request.getfixturevalue(fixture)
    for method, path, reply in routes:
        fake.route(method, path, reply)
    docs = make(fake).load()
    assert [d["content"] for d in docs] == contents
    served = {path for _, path, _ in routes}
    assert [r.path for r in fake.requests if r.route not in served] == []


# -- a page whose parsed form outgrows the memory --------------------------------------------------

def test_large_json_page_under_a_memory_cap_fails_cleanly(slack_fake):
    """78 MB of tiny messages parse to about 1.1 GB: the process must live and say so."""
    message = b'{"type":"message","text":"x","ts":"1.0"},'
    body = b'{"ok":true,"messages":[' + message * 2_000_000 + b'{}]}'
    assert 75_000_000 < len(body) < 85_000_000
    slack_fake.route("GET", "/api/conversations.history", Reply(200, body, [("Content-Type", "application/json")]))
    got = run_child(f"""
        try:
            docs = L.SlackLoader({SLACK_TOKEN!r}, "C1", base_url={slack_fake.url + "/api/"!r}, max_messages=None).load()
            report(error=None, count=len(docs))
        except (MemoryError, RuntimeError) as e:
            report(error=type(e).__name__ + ": " + str(e))
    """, limit_bytes=int(1.3 * GIB))
    # MemoryError from the parse, or, when even the body does not fit, the client's error.
    assert got["error"] is not None, got
    assert got["error"].startswith("MemoryError") or "out of memory holding the body" in got["error"], got


# -- paging that never ends --------------------------------------------------------------------------

def endless_slack(cursor_bytes):
    counter = itertools.count()

    def reply(request):
        n = next(counter)
        cursor = f"{n:08d}".ljust(cursor_bytes, "c")
        return Reply.json({"ok": True, "messages": [{"type": "message", "ts": f"{n}.0", "text": ""}],
                           "has_more": True, "response_metadata": {"next_cursor": cursor}})
    return reply


def endless_github(request):
    return Reply.json([{"title": "no number", "state": "open"}] * 100)


def endless_gmail(request):
    page = int(request.query.get("pageToken", ["0"])[-1]) + 1
    return Reply.json({"messages": [], "nextPageToken": str(page), "resultSizeEstimate": 0})


def endless_confluence(request):
    return Reply.json({"results": [], "size": 25, "_links": {"next": "/more"}})


def endless_s3(request):
    token = int(request.query.get("continuation-token", ["0"])[-1]) + 1
    return Reply.text(f"<ListBucketResult><IsTruncated>true</IsTruncated>"
                      f"<NextContinuationToken>{token}</NextContinuationToken></ListBucketResult>", 200, "application/xml")


@pytest.mark.parametrize("fixture, routes, handler, make, error", [
    ("slack_fake", ["/api/conversations.history"], endless_slack(50_000),
     lambda f: L.SlackLoader(SLACK_TOKEN, "C1", base_url=f.url + "/api/"),
     "slack conversations.history: paging did not end"),
    ("slack_fake", ["/api/conversations.history"], endless_slack(70_000),
     lambda f: L.SlackLoader(SLACK_TOKEN, "C1", base_url=f.url + "/api/"),
     "slack conversations.history: page cursor longer than 65536 bytes"),
    ("github_fake", ["/repos/o/r/issues"], endless_github,
     lambda f: L.GithubIssuesLoader("t", "o", "r", base_url=f.url), "github issues: paging did not end"),
    ("gmail_fake", ["/gmail/v1/users/me/messages"], endless_gmail,
     lambda f: L.GmailLoader("t", base_url=f.url), "gmail messages.list: paging did not end"),
    ("confluence_fake", ["/wiki/rest/api/content"], endless_confluence,
     lambda f: L.ConfluenceLoader.from_space_bearer(f.url, "t", "DOC"), "confluence content: paging did not end"),
    ("s3_fake", ["/bk"], endless_s3,
     lambda f: L.S3Loader(ACCESS_KEY, SECRET_KEY, "us-east-1", "bk", base_url=f.url), "s3 list: paging did not end"),
], ids=["slack", "slack-long-cursor", "github", "gmail", "confluence", "s3"])
def test_endless_paging_stops_with_an_error(request, fixture, routes, handler, make, error):
    fake = request.getfixturevalue(fixture)
    for path in routes:
        fake.route("GET", path, handler)
    with pytest.raises(RuntimeError) as e:
        make(fake).load()
    assert str(e.value).startswith(error), str(e.value)
    # The barren rule ends it after 100 pages; the long cursor at once.
    assert len(fake.requests) <= 101


def test_paging_that_adds_a_little_each_page_still_ends_within_the_limit(slack_fake):
    counter = itertools.count()

    def reply(request):
        n = next(counter)
        return Reply.json({"ok": True, "messages": [{"type": "message", "ts": f"{n}.0", "text": f"m{n}"}],
                           "has_more": True, "response_metadata": {"next_cursor": f"c{n}"}})
    slack_fake.route("GET", "/api/conversations.history", reply)
    # One message per page of 100 while 5,000 are wanted: far more pages than the limit needs.
    with pytest.raises(RuntimeError, match=r"^slack conversations.history: paging did not end: \d+ pages for \d+ documents$"):
        L.SlackLoader(SLACK_TOKEN, "C1", base_url=slack_fake.url + "/api/", max_messages=5000).load()
    assert len(slack_fake.requests) < 1000
    # With a limit that pages can reach, the same service loads normally.
    slack_fake.reset()
    slack_fake.route("GET", "/api/conversations.history", reply)
    assert len(L.SlackLoader(SLACK_TOKEN, "C1", base_url=slack_fake.url + "/api/", max_messages=30).load()) == 30


# -- S3 object larger than its listing says ----------------------------------------------------------

def test_s3_object_larger_than_listed_is_skipped(s3_fake):
    listing = "".join(f"<Contents><Key>{k}</Key><Size>10</Size></Contents>" for k in ("a.txt", "big.txt", "edge.txt"))
    s3_fake.route("GET", "/bk", Reply.text(f"<ListBucketResult><IsTruncated>false</IsTruncated>{listing}</ListBucketResult>",
                                           200, "application/xml"))
    s3_fake.route("GET", "/bk/a.txt", Reply.text("small"))
    big = Reply.text(b"")
    big.chunks = [b"x" * (1 << 20)] * 300  # 300 MB if read whole
    s3_fake.route("GET", "/bk/big.txt", big)
    s3_fake.route("GET", "/bk/edge.txt", Reply.text("y" * 4096))  # exactly the limit: kept
    docs = L.S3Loader(ACCESS_KEY, SECRET_KEY, "us-east-1", "bk", base_url=s3_fake.url,
                      max_file_size_bytes=4096).load()
    assert [(d["id"], len(d["content"])) for d in docs] == [("s3://bk/a.txt", 5), ("s3://bk/edge.txt", 4096)]
