"""PdfLoader and DocxLoader on files the tests make with reportlab, fpdf2 and python-docx."""

import pathlib
import random
import zipfile
import zlib

import pytest

from corvane import loaders as L
from pdf_support import pdf_bytes

DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")


def words_of(text):
    return text.split()


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """PDFs made by the tests: reportlab (standard fonts, Flate, several pages), fpdf2 (DejaVu as
    Type0 with ToUnicode; RC4 and AES with an empty user password; a user password), a hand-written
    LZW page, a page with a corrupt stream, a zero-page file and damaged copies."""
    from fpdf import FPDF
    from fpdf.enums import EncryptionMethod
    from reportlab.pdfgen import canvas

    d = tmp_path_factory.mktemp("pdf")
    out = {}

    c = canvas.Canvas(str(d / "rl.pdf"))
    drawn = []
    for page in range(3):
        lines = [f"Page {page + 1} first line", "Second line, with punctuation!", "café naïve — dash “quoted”"]
        c.setFont(["Helvetica", "Times-Roman", "Courier"][page], 12)
        for i, line in enumerate(lines):
            c.drawString(72, 720 - 20 * i, line)
        c.drawString(72, 600, "Word")
        c.drawString(130, 600, "apart")
        c.showPage()
        drawn.append(lines + ["Word", "apart"])
    c.save()
    out["rl"] = (d / "rl.pdf", drawn)

    def fpdf_doc(text):
        p = FPDF()
        p.add_font("DejaVu", fname=str(DEJAVU))
        p.set_font("DejaVu", size=12)
        p.add_page()
        p.multi_cell(0, 10, text)
        return p

    text = "Unicode: Ελληνικά, русский, café. A longer paragraph that wraps over several lines of the page."
    fpdf_doc(text).output(str(d / "fp.pdf"))
    out["fp"] = (d / "fp.pdf", [[text]])
    for name, method in [("rc4", EncryptionMethod.RC4), ("aes", EncryptionMethod.AES_128)]:
        p = fpdf_doc(text)
        p.set_encryption(owner_password="owner", user_password="", encryption_method=method)
        p.output(str(d / f"{name}.pdf"))
        out[name] = (d / f"{name}.pdf", [[text]])
    p = fpdf_doc(text)
    p.set_encryption(owner_password="owner", user_password="secret")
    p.output(str(d / "locked.pdf"))
    out["locked"] = (d / "locked.pdf", None)

    out["lzw"] = (d / "lzw.pdf", [["LZW encoded words here"]])
    (d / "lzw.pdf").write_bytes(hand_pdf([lzw_encode(b"BT /F1 12 Tf 72 720 Td (LZW encoded words here) Tj ET")],
                                         "/LZWDecode"))
    out["corrupt"] = (d / "corrupt.pdf", None)
    (d / "corrupt.pdf").write_bytes(hand_pdf([zlib.compress(b"BT /F1 12 Tf 72 720 Td (fine) Tj ET"),
                                              b"not flate data at all",
                                              zlib.compress(b"BT /F1 12 Tf 72 720 Td (also fine) Tj ET")],
                                             "/FlateDecode"))
    out["zero"] = (d / "zero.pdf", [])
    (d / "zero.pdf").write_bytes(hand_pdf([], None))
    return out


def lzw_encode(data):
    """LZW as PDF writes it: 9- to 12-bit codes, clear 256 first, EOD 257, early change."""
    table = {bytes([i]): i for i in range(256)}
    bits, code_len, next_code = [], 9, 258
    bits.append((256, code_len))
    w = b""
    for ch in data:
        wc = w + bytes([ch])
        if wc in table:
            w = wc
            continue
        bits.append((table[w], code_len))
        table[wc] = next_code
        next_code += 1
        if next_code >= (1 << code_len) - 1 and code_len < 12:
            code_len += 1
        w = bytes([ch])
    if w:
        bits.append((table[w], code_len))
    bits.append((257, code_len))
    acc, n, out = 0, 0, bytearray()
    for code, length in bits:
        acc = (acc << length) | code
        n += length
        while n >= 8:
            n -= 8
            out.append((acc >> n) & 0xFF)
    if n:
        out.append((acc << (8 - n)) & 0xFF)
    return bytes(out)


def hand_pdf(streams, filter_name):
    """A minimal PDF with one page per content stream and one standard font."""
    objs = []

    def add(body):
        objs.append(body)
        return len(objs)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    pages_id = len(objs) + 1 + 2 * len(streams)  # placeholder number, fixed below
    kids = []
    for s in streams:
        f = f" /Filter {filter_name}" if filter_name else ""
        content = add(f"<< /Length {len(s)}{f} >>\nstream\n".encode() + s + b"\nendstream")
        kids.append(add(f"<< /Type /Page /Parent {pages_id} 0 R /MediaBox [0 0 612 792] /Contents {content} 0 R "
                        f"/Resources << /Font << /F1 {font} 0 R >> >> >>".encode()))
    assert add(f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {len(kids)} >>".encode()) == pages_id
    catalog = add(f"<< /Type /Catalog /Pages {pages_id} 0 R >>".encode())
    return pdf_bytes(objs, catalog)


@pytest.mark.parametrize("name", ["rl", "fp", "rc4", "aes", "lzw"])
def test_pdf_words_equal_drawn_and_pypdf(corpus, name):
    import pypdf

    path, drawn = corpus[name]
    docs = L.PdfLoader(str(path)).load()
    reader = pypdf.PdfReader(str(path))
    assert len(docs) == len(drawn) == len(reader.pages)
    for i, (doc, lines, page) in enumerate(zip(docs, drawn, reader.pages), 1):
        assert doc["id"] == f"{path}#p{i}"
        assert doc["metadata"] == {"source": str(path), "page": i, "page_count": len(drawn)}
        assert words_of(doc["content"]) == words_of(" ".join(lines)) == words_of(page.extract_text())


def test_pdf_line_breaks_and_joined_mode(corpus):
    path, drawn = corpus["rl"]
    first = L.PdfLoader(str(path)).load()[0]["content"]
    assert first.splitlines() == drawn[0][:3] + ["Word apart"]
    joined = L.PdfLoader(str(path), per_page=False).load()
    assert len(joined) == 1 and joined[0]["id"] == str(path)
    assert joined[0]["content"].split("\f") == [d["content"] for d in L.PdfLoader(str(path)).load()]
    assert joined[0]["metadata"] == {"source": str(path), "page_count": 3}


def test_pdf_damaged_pages_and_files(corpus, tmp_path, capfd):
    path, _ = corpus["corrupt"]
    pages = L.PdfLoader(str(path)).load()
    assert [p["content"] for p in pages] == ["fine", "", "also fine"]
    assert pages[1]["metadata"]["decode_error"] is True and "decode_error" not in pages[0]["metadata"]
    joined = L.PdfLoader(str(path), per_page=False).load()[0]
    assert joined["content"] == "fine\f\falso fine" and joined["metadata"]["decode_errors"] == [2]
    assert L.PdfLoader(str(corpus["zero"][0])).load() == []
    assert L.PdfLoader(str(corpus["zero"][0]), per_page=False).load() == []

    good = corpus["rl"][0].read_bytes()
    rnd = random.Random(5)
    broken = {
        "random": bytes(rnd.randrange(256) for _ in range(4000)),
        "text": b"just some text, not a PDF",
        "truncated": good[: len(good) // 2],
        "no-xref": good.replace(b"xref", b"xxxx"),
        "flipped": bytes(b ^ 0xFF if 200 < i < 260 else b for i, b in enumerate(good)),
    }
    for name, data in broken.items():
        p = tmp_path / f"{name}.pdf"
        p.write_bytes(data)
        try:
            docs = L.PdfLoader(str(p)).load()
        except RuntimeError as e:
            assert str(e).startswith("pdf load: "), name
        else:
            assert isinstance(docs, list), name
    with pytest.raises(RuntimeError, match="^pdf load: "):
        L.PdfLoader(str(corpus["locked"][0])).load()
    with pytest.raises(RuntimeError, match="^pdf load: "):
        L.PdfLoader(str(tmp_path / "missing.pdf")).load()
    captured = capfd.readouterr()
    assert captured.err == "" and captured.out == ""


def test_pdf_form_xobject_and_cycle(tmp_path):
    """Text drawn through a form XObject is read; a form that draws itself stops at once."""
    content = b"BT /F1 12 Tf 72 720 Td (page) Tj ET /X1 Do"
    form = b"BT /F1 12 Tf 72 700 Td (inside form) Tj ET /X1 Do"
    pdf = hand_pdf([content], None).replace(
        b"/Resources << /Font << /F1 1 0 R >> >>",
        b"/Resources << /Font << /F1 1 0 R >> /XObject << /X1 9 0 R >> >>")
    # Append object 9 (the form, referring to itself) as an incremental update.
    body = (f"9 0 obj\n<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Length {len(form)} "
            f"/Resources << /Font << /F1 1 0 R >> /XObject << /X1 9 0 R >> >> >>\nstream\n").encode() + form + b"\nendstream\nendobj\n"
    off = len(pdf)
    prev = pdf[pdf.rindex(b"startxref") + 10:].split()[0]
    update = body + f"xref\n9 1\n{off:010d} 00000 n \ntrailer\n<< /Size 10 /Root 5 0 R /Prev {prev.decode()} >>\nstartxref\n".encode()
    xref_at = off + len(body)
    path = tmp_path / "form.pdf"
    path.write_bytes(pdf + update + f"{xref_at}\n%%EOF\n".encode())
    assert L.PdfLoader(str(path)).load()[0]["content"].split() == ["page", "inside", "form"]


# -- DOCX -------------------------------------------------------------------------------------------

def make_docx(path, edit=None):
    import docx

    d = docx.Document()
    d.add_paragraph("Hello")
    p = d.add_paragraph("World")
    run = p.add_run()
    run.add_tab()
    run.add_text("after tab")
    run.add_break()
    run.add_text("after break")
    table = d.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "cell one"
    table.cell(0, 1).text = "cell two"
    d.add_paragraph("")
    d.add_paragraph("")
    d.save(str(path))
    if edit:
        with zipfile.ZipFile(path) as z:
            parts = {n: z.read(n) for n in z.namelist()}
        parts["word/document.xml"] = edit(parts["word/document.xml"].decode()).encode()
        with zipfile.ZipFile(path, "w") as z:
            for n, b in parts.items():
                z.writestr(n, b)


def test_docx_text(tmp_path):
    path = tmp_path / "a.docx"
    make_docx(path)
    assert L.DocxLoader(str(path)).load() == [
        {"content": "Hello\nWorld\tafter tab\nafter break\ncell one\ncell two", "id": str(path), "metadata": {"source": str(path)}}]
    # Field code text (w:instrText) is not text; an empty <w:p/> adds nothing, <w:p></w:p> one line feed.
    injected = tmp_path / "b.docx"
    make_docx(injected, lambda xml: xml.replace(
        "<w:t>Hello</w:t>", "<w:t>He&amp;llo</w:t><w:instrText>PAGE</w:instrText>", 1).replace(
        "<w:body>", "<w:body><w:p/><w:p></w:p>", 1))
    assert L.DocxLoader(str(injected)).load()[0]["content"].startswith("\nHe&llo\nWorld")


@pytest.mark.parametrize("make, text", [
    (lambda p: None, "docx open `{p}`: No such file or directory (os error 2)"),
    (lambda p: p.write_text("plain text"), "docx zip: Not a zip archive"),
    (lambda p: zipfile.ZipFile(p, "w").writestr("other.xml", "<x/>"), "docx missing word/document.xml: No such file"),
    (lambda p: make_docx(p, lambda xml: xml.replace("</w:body>", "</w:bod>", 1)), "docx xml parse: "),
    (lambda p: make_docx(p, lambda xml: xml.replace("<w:t>Hello</w:t>", "<w:t>&bogus;</w:t>", 1)),
     "docx xml unescape: unknown entity `&bogus;`"),
])
def test_docx_errors(tmp_path, make, text):
    path = tmp_path / "bad.docx"
    make(path)
    with pytest.raises(RuntimeError) as e:
        L.DocxLoader(str(path)).load()
    assert str(e.value).startswith(text.format(p=path))
