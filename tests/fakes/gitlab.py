"""GitLab REST API version 4 under /api/v4: project issues (GET /projects/{id}/issues with state,
labels, per_page, page), issue notes (GET /projects/{id}/issues/{iid}/notes), the repository
tree (GET /projects/{id}/repository/tree with ref, recursive, per_page, page) and files (GET
/projects/{id}/repository/files/{url-encoded path}?ref=, content in base64). Projects are found
by numeric id or URL-encoded path. "PRIVATE-TOKEN: <token>" or "Authorization: Bearer <token>";
anything else gets 401 {"message": "401 Unauthorized"}. Pages carry GitLab's X-Page, X-Next-Page,
X-Total and X-Total-Pages headers.

`projects[key]` holds "issues" (issue dicts), "notes" (iid -> note dicts) and "files"
(ref -> {path: bytes}); a project is reachable as `key` and as its numeric "id"."""

from __future__ import annotations

import base64
import hashlib
import urllib.parse

from .base import FakeService, RecordedRequest, Reply

TOKEN = "glpat-faketoken"


def gl_issue(iid: int, title: str = "T", description: str | None = "D", state: str = "opened",
             labels: list | None = None) -> dict:
    return {"id": 5000 + iid, "iid": iid, "title": title, "description": description, "state": state,
            "author": {"username": "dev"}, "labels": labels if labels is not None else [],
            "created_at": "2026-01-01T00:00:00.000Z", "updated_at": "2026-01-02T00:00:00.000Z",
            "web_url": f"https://gitlab.test/g/app/-/issues/{iid}"}


def _paged(items: list, q: dict, request: RecordedRequest, base: str) -> Reply:
    per, page = min(int(q.get("per_page", "20")), 100), int(q.get("page", "1"))
    chunk = items[(page - 1) * per:page * per]
    pages = max(1, -(-len(items) // per))
    headers = [("X-Page", str(page)), ("X-Per-Page", str(per)), ("X-Total", str(len(items))),
               ("X-Total-Pages", str(pages)), ("X-Next-Page", str(page + 1) if page < pages else "")]
    if page < pages:
        nxt = dict(q, page=str(page + 1), per_page=str(per))
        headers.append(("Link", f'<{base}{request.route}?{urllib.parse.urlencode(nxt)}>; rel="next"'))
    return Reply.json(chunk, headers=headers)


class GitlabService(FakeService):
    name = "gitlab"

    def __init__(self) -> None:
        super().__init__()
        self.projects: dict[str, dict] = {}

    def reset(self) -> None:
        super().reset()
        self.projects = {}

    def project(self, key: str = "g/app", pid: int = 42) -> dict:
        return self.projects.setdefault(key, {"id": pid, "issues": [], "notes": {}, "files": {}})

    def _find(self, raw: str) -> dict | None:
        key = urllib.parse.unquote(raw)
        return self.projects.get(key) or next((p for p in self.projects.values() if str(p["id"]) == key), None)

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.header("PRIVATE-TOKEN") != TOKEN and request.header("Authorization") != f"Bearer {TOKEN}":
            return Reply.json({"message": "401 Unauthorized"}, 401)
        raw = request.path.split("?", 1)[0]  # the path as sent: encoded slashes still encoded
        if not raw.startswith("/api/v4/projects/"):
            return Reply.json({"error": "404 Not Found"}, 404)
        parts = raw[len("/api/v4/projects/"):].split("/")
        project = self._find(parts[0])
        if project is None:
            return Reply.json({"message": "404 Project Not Found"}, 404)
        rest = parts[1:]
        q = {k: v[-1] for k, v in request.query.items()}
        if not rest:
            return Reply.json({"id": project["id"], "path_with_namespace": next(k for k, v in self.projects.items() if v is project)})
        if rest == ["issues"]:
            state = q.get("state", "all")
            wanted = [w for w in q.get("labels", "").split(",") if w]
            issues = [i for i in project["issues"] if state == "all" or i.get("state") == state]
            issues = [i for i in issues if all(w in i.get("labels", []) for w in wanted)]
            return _paged(issues, q, request, self.url)
        if len(rest) == 3 and rest[0] == "issues" and rest[2] == "notes":
            return _paged(project["notes"].get(int(rest[1]), []), q, request, self.url)
        if rest == ["repository", "tree"]:
            files = project["files"].get(q.get("ref", "main"))
            if files is None:
                return Reply.json({"message": "404 Tree Not Found"}, 404)
            tree, dirs = [], set()
            for path in files:
                segs = path.split("/")
                for k in range(1, len(segs)):
                    d = "/".join(segs[:k])
                    if d not in dirs:
                        dirs.add(d)
                        tree.append({"id": "d" * 40, "name": segs[k - 1], "type": "tree", "path": d, "mode": "040000"})
                tree.append({"id": hashlib.sha1(files[path]).hexdigest(), "name": segs[-1], "type": "blob", "path": path,
                             "mode": "100644"})
            return _paged(tree, q, request, self.url)
        if len(rest) == 3 and rest[:2] == ["repository", "files"]:
            path = urllib.parse.unquote(rest[2])
            body = project["files"].get(q.get("ref", "main"), {}).get(path)
            if body is None:
                return Reply.json({"message": "404 File Not Found"}, 404)
            return Reply.json({"file_name": path.rsplit("/", 1)[-1], "file_path": path, "size": len(body),
                               "encoding": "base64", "content": base64.b64encode(body).decode(),
                               "ref": q.get("ref", "main"), "blob_id": hashlib.sha1(body).hexdigest(),
                               "commit_id": "c" * 40, "last_commit_id": "e" * 40})
        return Reply.json({"error": "404 Not Found"}, 404)


SERVICE = GitlabService
