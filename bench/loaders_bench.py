"""Document loaders beside the usual Python route.

1. 1,000 mixed files (txt, md, json, jsonl, csv, html) through DirectoryLoader, plus PdfLoader and
   DocxLoader called from 8 threads, beside a ThreadPoolExecutor running json, csv, pypdf and
   python-docx over the same files.
2. Single thread: PDF pages/s beside pypdf; DOCX beside python-docx; CsvLoader over 100,000 rows
   beside csv.DictReader building the same document dicts (checked equal; interleaved rounds,
   medians); html_to_markdown beside markdownify and html2text.
3. Hostile PDFs (the files of tests/python/test_loaders_hostile.py): a 4-page form XObject bomb
   and a ToUnicode range bomb, each checked against a generous time bound.

Run: .venv/bin/python bench/loaders_bench.py   (needs reportlab, python-docx, pypdf, markdownify, html2text)
"""

import concurrent.futures as cf
import csv
import json
import pathlib
import random
import statistics
import sys
import tempfile
import time

from corvane import loaders as L


def timed(fn, rounds=3):
    best, out = float("inf"), None
    for _ in range(rounds):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def side_by_side(fns, rounds=7):
    """Median seconds of each function, the functions taking turns in every round. Each result is
    dropped after its clock stops and before the next call, so that no call pays for freeing a
    result or for the objects an earlier one kept."""
    times = [[] for _ in fns]
    for _round in range(rounds):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            out = fn()
            times[i].append(time.perf_counter() - t)
            del out
    return [statistics.median(t) for t in times]


def python_csv_documents(path, content_column):
    """What CsvLoader(path, content_column).load() returns, built with csv.DictReader."""
    source = str(path)
    out = []
    with open(path, newline="", encoding="utf-8") as f:
        for row, record in enumerate(csv.DictReader(f)):
            content = record.pop(content_column)
            record["source"] = source
            record["row"] = row
            out.append({"content": content, "id": f"{source}#{row}", "metadata": record})
    return out


def words(rnd, n):
    return " ".join(rnd.choice(["alpha", "beta", "gamma", "delta", "naïve", "café", "lorem", "ipsum"]) for _ in range(n))


def make_corpus(root, rnd):
    from docx import Document
    from reportlab.pdfgen import canvas

    html_page = "<html><head><title>T</title></head><body>" + "".join(
        f"<h2>Section {i}</h2><p>{words(rnd, 40)} <a href='/x{i}'>link</a></p><ul><li>{words(rnd, 5)}</li></ul>"
        for i in range(20)) + "</body></html>"
    for i in range(1000):
        kind = i % 6
        p = root / f"d{i % 10}" / f"f{i}.{['txt', 'md', 'json', 'jsonl', 'csv', 'html'][kind]}"
        p.parent.mkdir(exist_ok=True)
        if kind < 2:
            p.write_text(words(rnd, 300))
        elif kind == 2:
            p.write_text(json.dumps([{"text": words(rnd, 20), "n": j} for j in range(20)]))
        elif kind == 3:
            p.write_text("\n".join(json.dumps({"content": words(rnd, 20), "n": j}) for j in range(20)))
        elif kind == 4:
            p.write_text("id,text\n" + "\n".join(f'{j},"{words(rnd, 10)}"' for j in range(30)))
        else:
            p.write_text(html_page)
    pdf = root / "doc.pdf"
    c = canvas.Canvas(str(pdf))
    for page in range(40):
        c.setFont("Helvetica", 10)
        for line in range(50):
            c.drawString(40, 800 - 15 * line, words(rnd, 12))
        c.showPage()
    c.save()
    docx_path = root / "doc.docx"
    d = Document()
    for _ in range(800):
        d.add_paragraph(words(rnd, 30))
    d.save(str(docx_path))
    big_csv = root / "big.csv"
    big_csv.write_text("id,name,text,score\n" + "\n".join(f'{j},n{j},"{words(rnd, 8)}",{j * 0.5}' for j in range(100000)))
    return pdf, docx_path, big_csv, html_page


def python_load(path):
    s = path.suffix
    if s in (".txt", ".md", ".html"):
        return [path.read_text()]
    if s == ".json":
        return [json.dumps(x) for x in json.loads(path.read_text())]
    if s == ".jsonl":
        return [json.loads(line)["content"] for line in path.read_text().splitlines() if line.strip()]
    if s == ".csv":
        with open(path, newline="") as f:
            return [r for r in csv.DictReader(f)]
    return []


def main():
    import docx
    import html2text
    import markdownify
    import pypdf

    rnd = random.Random(3)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        pdf, docx_path, big_csv, html_page = make_corpus(root, rnd)
        files = sorted(p for p in root.rglob("d*/*"))

        t_dir, docs = timed(lambda: L.DirectoryLoader(str(root), "d*/*").load())
        with cf.ThreadPoolExecutor(8) as pool:
            t_py_dir, _ = timed(lambda: list(pool.map(python_load, files)))
        print(f"1,000 mixed files: DirectoryLoader {t_dir * 1e3:.0f} ms ({len(docs)} docs), "
              f"ThreadPoolExecutor(8) with json/csv {t_py_dir * 1e3:.0f} ms -> {t_py_dir / t_dir:.1f}x "
              f"(html read raw by the peer, converted to text by us)")

        with cf.ThreadPoolExecutor(8) as pool:
            t_mix, _ = timed(lambda: list(pool.map(lambda i: (L.PdfLoader(str(pdf)) if i % 2 else L.DocxLoader(str(docx_path))).load(), range(16))))
            t_mix_py, _ = timed(lambda: list(pool.map(
                lambda i: [pg.extract_text() for pg in pypdf.PdfReader(str(pdf)).pages] if i % 2
                else "\n".join(p.text for p in docx.Document(str(docx_path)).paragraphs), range(16))))
        print(f"8 threads, 8 PDFs + 8 DOCX: corvane {t_mix * 1e3:.0f} ms, pypdf/python-docx {t_mix_py * 1e3:.0f} ms "
              f"-> {t_mix_py / t_mix:.1f}x")

        t_pdf, pages = timed(lambda: L.PdfLoader(str(pdf)).load())
        t_pypdf, _ = timed(lambda: [pg.extract_text() for pg in pypdf.PdfReader(str(pdf)).pages], rounds=1)
        print(f"PDF, {len(pages)} pages: {len(pages) / t_pdf:.0f} pages/s vs pypdf {len(pages) / t_pypdf:.0f} pages/s "
              f"-> {t_pypdf / t_pdf:.1f}x")

        t_docx, _ = timed(lambda: L.DocxLoader(str(docx_path)).load())
        t_pydocx, _ = timed(lambda: "\n".join(p.text for p in docx.Document(str(docx_path)).paragraphs))
        print(f"DOCX, 800 paragraphs: corvane {t_docx * 1e3:.1f} ms vs python-docx {t_pydocx * 1e3:.1f} ms "
              f"-> {t_pydocx / t_docx:.1f}x")

        load_csv = lambda: L.CsvLoader(str(big_csv), content_column="text").load()  # noqa: E731
        rows = load_csv()
        assert rows == python_csv_documents(big_csv, "text")
        n_rows = len(rows)
        del rows  # a result kept alive would make every garbage collection of the timed calls longer
        t_csv, t_dict = side_by_side([load_csv, lambda: python_csv_documents(big_csv, "text")])
        print(f"CSV, {n_rows} rows as documents: CsvLoader {t_csv * 1e3:.0f} ms vs csv.DictReader "
              f"{t_dict * 1e3:.0f} ms (median of 7, interleaved) -> {t_dict / t_csv:.2f}x")

        t_md, _ = timed(lambda: L.html_to_markdown(html_page))
        t_mdf, _ = timed(lambda: markdownify.markdownify(html_page))
        t_h2t, _ = timed(lambda: html2text.html2text(html_page))
        print(f"html_to_markdown, {len(html_page) // 1000} KB page: corvane {t_md * 1e3:.2f} ms vs markdownify "
              f"{t_mdf * 1e3:.2f} ms ({t_mdf / t_md:.1f}x), html2text {t_h2t * 1e3:.2f} ms ({t_h2t / t_md:.1f}x)")


def hostile_pdfs():
    # The bombs are built by the hostile-input tests, which import their helpers (pdf_support, the
    # fakes under tests/) as pytest's own path gives them.
    root = pathlib.Path(__file__).resolve().parent.parent
    sys.path[:0] = [str(root), str(root / "tests" / "python")]
    from test_loaders_hostile import form_bomb, tounicode_bomb

    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        forms = form_bomb(root, bomb_pages=4)
        t_forms, pages = timed(lambda: L.PdfLoader(str(forms)).load(), rounds=1)
        bad = sum(1 for p in pages if "decode_error" in p["metadata"])
        print(f"PDF form bomb, 4 pages of 12 levels x 10 draws ({forms.stat().st_size} bytes): {t_forms:.2f} s, "
              f"{bad} decode_error pages; bound 20 s")
        assert t_forms < 20, t_forms
        tu = tounicode_bomb(root, 10_000)
        t_tu, _ = timed(lambda: L.PdfLoader(str(tu)).load(), rounds=1)
        print(f"PDF ToUnicode range bomb ({tu.stat().st_size} bytes, 655 MB of text if stored per code): {t_tu * 1e3:.1f} ms; "
              f"bound 2 s")
        assert t_tu < 2, t_tu


if __name__ == "__main__":
    main()
    hostile_pdfs()
