"""Linear GraphQL API: POST /graphql with {"query", "variables"}. Serves the issues query (the
"issues(first:, after:, filter:)" connection with pageInfo and nodes) over `issues`, applying
the filter members team.key.eq, state.name.in and labels.some.name.in. The key goes in
"Authorization" as it is; a wrong one gets 400 with {"errors": [{"message": "Authentication
required, not authenticated", "extensions": {"code": "AUTHENTICATION_ERROR"}}]}, as Linear
answers. A query without "issues(" gets a GraphQL validation error. `repeat_cursor = True`
hands out the first page's cursor again."""

from __future__ import annotations

import json

from .base import FakeService, RecordedRequest, Reply

API_KEY = "lin_api_fakekey"


def ln_issue(n: int, team: str = "ENG", state: str = "Backlog", labels: tuple[str, ...] = (),
             description: str | None = "Desc") -> dict:
    return {"id": f"uuid-{n}", "identifier": f"{team}-{n}", "title": f"Issue {n}", "description": description,
            "url": f"https://linear.test/{team}-{n}", "createdAt": "2026-01-01T00:00:00.000Z",
            "updatedAt": "2026-01-02T00:00:00.000Z", "state": {"name": state}, "team": {"name": team.title(), "key": team},
            "labels": {"nodes": [{"name": x} for x in labels]}}


class LinearService(FakeService):
    name = "linear"

    def __init__(self) -> None:
        super().__init__()
        self.issues: list[dict] = []
        self.repeat_cursor = False

    def reset(self) -> None:
        super().reset()
        self.issues = []
        self.repeat_cursor = False

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "POST" or request.route != "/graphql":
            return Reply.json({"errors": [{"message": "Not found"}]}, 404)
        if request.header("Authorization") != API_KEY:
            return Reply.json({"errors": [{"message": "Authentication required, not authenticated",
                                           "extensions": {"code": "AUTHENTICATION_ERROR"}}]}, 400)
        try:
            body = json.loads(request.body)
        except ValueError:
            return Reply.json({"errors": [{"message": "Body is not JSON"}]}, 400)
        if "issues(" not in body.get("query", ""):
            return Reply.json({"errors": [{"message": "Cannot query this field",
                                           "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}}]}, 400)
        v = body.get("variables") or {}
        f = v.get("filter") or {}
        selected = [i for i in self.issues
                    if ("team" not in f or i["team"]["key"] == f["team"]["key"]["eq"])
                    and ("state" not in f or i["state"]["name"] in f["state"]["name"]["in"])
                    and ("labels" not in f or any(x["name"] in f["labels"]["some"]["name"]["in"]
                                                  for x in i["labels"]["nodes"]))]
        first = int(v.get("first", 50))
        start = int(v["after"].removeprefix("cur-")) if v.get("after") else 0
        page = selected[start:start + first]
        more = start + first < len(selected)
        cursor = f"cur-{first if self.repeat_cursor else start + len(page)}" if page else None
        return Reply.json({"data": {"issues": {"pageInfo": {"endCursor": cursor, "hasNextPage": more}, "nodes": page}}})


SERVICE = LinearService
