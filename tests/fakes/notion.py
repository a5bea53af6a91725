"""Notion API (version 2022-06-28): GET /v1/pages/{id}, POST /v1/databases/{id}/query (page_size,
start_cursor) and GET /v1/blocks/{id}/children (page_size, start_cursor). Requests need
"Authorization: Bearer <token>" (else 401 "unauthorized") and a Notion-Version header (else 400
"missing_version"); unknown ids get 404 "object_not_found". Errors use Notion's shape
{"object": "error", "status", "code", "message"}.

`pages` maps a page id to its page object, `blocks` a page id to its block list, `databases` a
database id to its page ids. Lists page by page_size with next_cursor values that are ids, as
Notion's are. `repeat_cursor = True` hands out the first page's cursor again."""

from __future__ import annotations

import json
import urllib.parse

from .base import FakeService, RecordedRequest, Reply

TOKEN = "secret_fake_notion"


def notion_error(status: int, code: str, message: str) -> Reply:
    return Reply.json({"object": "error", "status": status, "code": code, "message": message}, status)


def page_object(page_id: str, title: str | None = None) -> dict:
    props = {"Name": {"id": "title", "type": "title",
                      "title": [] if title is None else [{"type": "text", "plain_text": title,
                                                          "text": {"content": title}}]}}
    return {"object": "page", "id": page_id, "properties": props}


def block(kind: str, text: str = "", **extra) -> dict:
    value = {"rich_text": [{"type": "text", "plain_text": text, "text": {"content": text}}] if text else []}
    value.update(extra)
    return {"object": "block", "type": kind, kind: value, "has_children": False}


class NotionService(FakeService):
    name = "notion"

    def __init__(self) -> None:
        super().__init__()
        self.token = TOKEN
        self.pages: dict[str, dict] = {}
        self.blocks: dict[str, list[dict]] = {}
        self.databases: dict[str, list[str]] = {}
        self.repeat_cursor = False

    def reset(self) -> None:
        super().reset()
        self.pages, self.blocks, self.databases = {}, {}, {}
        self.repeat_cursor = False

    def _page(self, items: list, size: int, cursor: str | None, ids: list[str]) -> dict | Reply:
        start = 0
        if cursor:
            if cursor not in ids:
                return notion_error(400, "validation_error", "start_cursor provided is invalid")
            start = ids.index(cursor)
        chunk = items[start:start + size]
        more = start + size < len(items)
        nxt = ids[size if self.repeat_cursor else start + size] if more else None
        return {"object": "list", "results": chunk, "next_cursor": nxt, "has_more": more}

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.header("Authorization") != f"Bearer {self.token}":
            return notion_error(401, "unauthorized", "API token is invalid.")
        if not request.header("Notion-Version"):
            return notion_error(400, "missing_version", "Notion-Version header failed validation.")
        parts = [urllib.parse.unquote(p) for p in request.route.split("/")[1:]]
        if parts[:1] != ["v1"]:
            return notion_error(404, "invalid_request_url", "Invalid request URL.")
        parts = parts[1:]
        q = {k: v[-1] for k, v in request.query.items()}
        if request.method == "GET" and len(parts) == 2 and parts[0] == "pages":
            page = self.pages.get(parts[1])
            return Reply.json(page) if page else notion_error(404, "object_not_found", f"Could not find page with ID: {parts[1]}.")
        if request.method == "POST" and len(parts) == 3 and parts[0] == "databases" and parts[2] == "query":
            if parts[1] not in self.databases:
                return notion_error(404, "object_not_found", f"Could not find database with ID: {parts[1]}.")
            body = json.loads(request.body or b"{}")
            ids = self.databases[parts[1]]
            out = self._page([self.pages.get(i, {"object": "page", "id": i, "properties": {}}) for i in ids],
                             int(body.get("page_size", 100)), body.get("start_cursor"), ids)
            return out if isinstance(out, Reply) else Reply.json(out)
        if request.method == "GET" and len(parts) == 3 and parts[0] == "blocks" and parts[2] == "children":
            if parts[1] not in self.blocks:
                return notion_error(404, "object_not_found", f"Could not find block with ID: {parts[1]}.")
            items = self.blocks[parts[1]]
            ids = [b.setdefault("id", f"{parts[1]}-b{i}") for i, b in enumerate(items)]
            out = self._page(items, int(q.get("page_size", "100")), q.get("start_cursor"), ids)
            return out if isinstance(out, Reply) else Reply.json(out)
        return notion_error(404, "invalid_request_url", "Invalid request URL.")


SERVICE = NotionService
