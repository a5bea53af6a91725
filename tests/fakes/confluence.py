"""Confluence REST content API: GET /wiki/rest/api/content/{id} (a page object with "id", "title",
"space", "version" and "body.storage") and GET /wiki/rest/api/content?spaceKey=&type=page&limit=
&start= (offset paging with "results", "start", "limit", "size" and "_links.next"). Cloud's basic
authentication (e-mail and API token) and Data Center's bearer personal access token are both
accepted; anything else gets 401. Unknown pages get 404 with Confluence's error object.

`pages` maps an id to (space key, title, storage body, version); a space's pages are those with
its key, in insertion order. Also answers the same paths without the "/wiki" context, as Server
installs do."""

from __future__ import annotations

import base64
import urllib.parse

from .base import FakeService, RecordedRequest, Reply

EMAIL = "me@example.test"
API_TOKEN = "fake-confluence-token"
PAT = "fake-confluence-pat"


def _error(status: int, message: str) -> Reply:
    return Reply.json({"statusCode": status, "data": {"authorized": status != 401, "valid": True, "errors": [],
                                                      "successful": False}, "message": message}, status)


class ConfluenceService(FakeService):
    name = "confluence"

    def __init__(self) -> None:
        super().__init__()
        self.pages: dict[str, tuple[str, str, str, int]] = {}

    def reset(self) -> None:
        super().reset()
        self.pages = {}

    def add(self, page_id: str, space: str, title: str, body: str, version: int = 1) -> None:
        self.pages[page_id] = (space, title, body, version)

    def page_object(self, page_id: str, expand: set[str]) -> dict:
        space, title, body, version = self.pages[page_id]
        out = {"id": page_id, "type": "page", "status": "current", "title": title,
               "_links": {"webui": f"/spaces/{space}/pages/{page_id}"}}
        if "space" in expand:
            out["space"] = {"key": space, "name": space}
        if "version" in expand:
            out["version"] = {"number": version}
        if "body.storage" in expand:
            out["body"] = {"storage": {"value": body, "representation": "storage"}}
        return out

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        auth = request.header("Authorization") or ""
        basic = "Basic " + base64.b64encode(f"{EMAIL}:{API_TOKEN}".encode()).decode()
        if auth not in (basic, f"Bearer {PAT}"):
            return _error(401, "Unauthorized")
        route = request.route.removeprefix("/wiki")
        q = {k: v[-1] for k, v in request.query.items()}
        expand = set(q.get("expand", "").split(","))
        if route.startswith("/rest/api/content/"):
            page_id = urllib.parse.unquote(route[len("/rest/api/content/"):])
            if page_id not in self.pages:
                return _error(404, f"No content found with id: ContentId{{id={page_id}}}")
            return Reply.json(self.page_object(page_id, expand))
        if route == "/rest/api/content":
            start, limit = int(q.get("start", "0")), min(int(q.get("limit", "25")), 100)
            ids = [i for i, p in self.pages.items() if p[0] == q.get("spaceKey")]
            chunk = ids[start:start + limit]
            out = {"results": [self.page_object(i, expand) for i in chunk], "start": start, "limit": limit,
                   "size": len(chunk), "_links": {"base": self.url + "/wiki", "context": "/wiki"}}
            if start + limit < len(ids):
                out["_links"]["next"] = (f"/rest/api/content?spaceKey={q.get('spaceKey')}&type=page&limit={limit}"
                                         f"&start={start + limit}")
            return Reply.json(out)
        return _error(404, "Not found")


SERVICE = ConfluenceService
