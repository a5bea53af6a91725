"""Jira REST API version 3, the search resource: POST /rest/api/3/search with {"jql", "startAt",
"maxResults", "fields"} (GET with the same query parameters also works, as the service allows).
Credentials: Basic (e-mail and API token, Cloud) or Bearer (personal access token, Data Center);
anything else gets 401 with the body "Unauthorized". The fake matches no JQL: every issue in
`issues` is a result. `short_pages` caps the issues of one page below maxResults, as a busy
server may. Also answers GET /rest/api/2/serverInfo and the field list, for clients that ask
first."""

from __future__ import annotations

import base64
import json

from .base import FakeService, RecordedRequest, Reply

EMAIL = "me@example.test"
API_TOKEN = "fake-api-token"
PAT = "fake-personal-access-token"


def issue(n: int, summary: str = "Title", description: object = None, **fields) -> dict:
    f = {"summary": summary, "description": description, "status": {"name": "To Do"},
         "priority": {"name": "Medium"}, "issuetype": {"name": "Task"}, "assignee": {"displayName": "Ann"},
         "reporter": {"displayName": "Bob"}, "labels": ["x"], "components": [{"name": "core"}],
         "created": "2026-01-01T00:00:00.000+0000", "updated": "2026-01-02T00:00:00.000+0000"}
    f.update(fields)
    return {"id": str(10000 + n), "key": f"KEY-{n}", "self": f"/rest/api/3/issue/{10000 + n}", "fields": f}


class JiraService(FakeService):
    name = "jira"

    def __init__(self) -> None:
        super().__init__()
        self.issues: list[dict] = []
        self.short_pages: int | None = None

    def reset(self) -> None:
        super().reset()
        self.issues = []
        self.short_pages = None

    def _authorized(self, request: RecordedRequest) -> bool:
        auth = request.header("Authorization") or ""
        basic = "Basic " + base64.b64encode(f"{EMAIL}:{API_TOKEN}".encode()).decode()
        return auth in (basic, f"Bearer {PAT}")

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if not self._authorized(request):
            return Reply.text("Unauthorized", 401, "text/plain")
        if request.route == "/rest/api/2/serverInfo":
            return Reply.json({"baseUrl": self.url, "version": "9.12.0", "versionNumbers": [9, 12, 0],
                               "deploymentType": "Server", "serverTitle": "Fake Jira"})
        if request.route in ("/rest/api/2/field", "/rest/api/3/field"):
            names = ["summary", "description", "status", "priority", "issuetype", "assignee", "reporter", "labels",
                     "components", "created", "updated"]
            return Reply.json([{"id": n, "key": n, "name": n.capitalize(), "custom": False, "navigable": True,
                                "searchable": True, "clauseNames": [n]} for n in names])
        if request.route not in ("/rest/api/3/search", "/rest/api/2/search"):
            return Reply.json({"errorMessages": ["Not found"], "errors": {}}, 404)
        if request.method == "POST":
            body = json.loads(request.body or b"{}")
        else:
            body = {k: v[-1] for k, v in request.query.items()}
        start = int(body.get("startAt", 0))
        size = min(int(body.get("maxResults", 50)), 100)
        if self.short_pages is not None:
            size = min(size, self.short_pages)
        page = self.issues[start:start + size]
        return Reply.json({"expand": "names,schema", "startAt": start, "maxResults": size, "total": len(self.issues),
                           "issues": page})


SERVICE = JiraService
