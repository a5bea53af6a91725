"""A small web site: pages and sitemaps served by path, each a `Reply` (any status, Content-Type
and body bytes). `urlset` and `sitemap_index` write sitemap XML; location values are escaped as
XML requires ("&" as "&amp;")."""

from __future__ import annotations

from xml.sax.saxutils import escape

from .base import FakeService, RecordedRequest, Reply


def urlset(urls: list[str]) -> str:
    body = "".join(f"<url><loc>{escape(u)}</loc></url>\n" for u in urls)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n{body}</urlset>\n')


def sitemap_index(urls: list[str]) -> str:
    body = "".join(f"<sitemap><loc>{escape(u)}</loc></sitemap>\n" for u in urls)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<sitemapindex xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n{body}</sitemapindex>\n')


class WebService(FakeService):
    name = "web"

    def __init__(self) -> None:
        super().__init__()
        self.pages: dict[str, Reply] = {}

    def reset(self) -> None:
        super().reset()
        self.pages = {}

    def page(self, path: str, body: str | bytes, content_type: str = "text/html; charset=utf-8",
             status: int = 200) -> str:
        """Serves `body` at `path` (query included, as requested); returns the page's URL."""
        self.pages[path] = Reply.text(body, status, content_type)
        return self.url + path

    def sitemap(self, path: str, urls: list[str], index: bool = False) -> str:
        return self.page(path, (sitemap_index if index else urlset)(urls), "application/xml")

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        reply = self.pages.get(request.path)
        if reply is not None and request.method in ("GET", "HEAD"):
            return reply
        return Reply.text("<html><body>Not Found</body></html>", 404, "text/html")


SERVICE = WebService
