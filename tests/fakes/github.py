"""GitHub REST API for one token: issues (GET /repos/{o}/{r}/issues with state, labels, per_page and
page; pull requests included with a "pull_request" member), issue comments (GET
/repos/{o}/{r}/issues/{n}/comments), the recursive tree (GET /repos/{o}/{r}/git/trees/{ref}
?recursive=1) and file contents (GET /repos/{o}/{r}/contents/{path}?ref=, base64 in lines of 60
as GitHub sends it). "Authorization: Bearer <token>" or "token <token>"; anything else gets 401
{"message": "Bad credentials"}. Also answers GET /repos/{o}/{r} for clients that ask first.

`repos[(owner, repo)]` holds "issues" (issue dicts; "state" and "labels" filter them),
"comments" (number -> comment dicts) and "files" (ref -> {path: bytes})."""

from __future__ import annotations

import base64
import hashlib
import urllib.parse

from .base import FakeService, RecordedRequest, Reply

TOKEN = "ghp_faketoken"


def gh_issue(n: int, title: str = "T", body: str | None = "B", pr: bool = False, comments: int = 0,
             labels: list | None = None, state: str = "open") -> dict:
    out = {"number": n, "title": title, "body": body, "state": state, "user": {"login": "octo"},
           "labels": labels if labels is not None else [], "comments": comments,
           "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-02T00:00:00Z",
           "html_url": f"https://github.test/o/r/issues/{n}", "id": 1000 + n}
    if pr:
        out["pull_request"] = {"url": f"https://api.github.test/repos/o/r/pulls/{n}"}
    return out


class GithubService(FakeService):
    name = "github"

    def __init__(self) -> None:
        super().__init__()
        self.repos: dict[tuple[str, str], dict] = {}

    def reset(self) -> None:
        super().reset()
        self.repos = {}

    def repo(self, owner: str = "o", name: str = "r") -> dict:
        return self.repos.setdefault((owner, name), {"issues": [], "comments": {}, "files": {}})

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.header("Authorization") not in (f"Bearer {TOKEN}", f"token {TOKEN}"):
            return Reply.json({"message": "Bad credentials", "documentation_url": "https://docs.github.test",
                               "status": "401"}, 401)
        parts = request.route.split("/")
        if len(parts) < 4 or parts[1] != "repos" or (parts[2], parts[3]) not in self.repos:
            return Reply.json({"message": "Not Found", "status": "404"}, 404)
        repo = self.repos[(parts[2], parts[3])]
        rest = parts[4:]
        q = {k: v[-1] for k, v in request.query.items()}
        if not rest:
            return Reply.json({"id": 1, "name": parts[3], "full_name": f"{parts[2]}/{parts[3]}",
                               "owner": {"login": parts[2]}, "default_branch": "main"})
        if rest == ["issues"]:
            state = q.get("state", "open")
            wanted = [w for w in q.get("labels", "").split(",") if w]
            issues = [i for i in repo["issues"] if state == "all" or i.get("state") == state]
            issues = [i for i in issues if all(w in [lb.get("name") for lb in i.get("labels", []) if isinstance(lb, dict)]
                                               for w in wanted)]
            per, page = min(int(q.get("per_page", "30")), 100), int(q.get("page", "1"))
            links = []
            if page * per < len(issues):  # GitHub pages through Link headers
                nxt = dict(q, page=str(page + 1), per_page=str(per))
                links.append(("Link", f'<{self.url}{request.route}?{urllib.parse.urlencode(nxt)}>; rel="next"'))
            return Reply.json(issues[(page - 1) * per:page * per], headers=links)
        if len(rest) == 3 and rest[0] == "issues" and rest[2] == "comments":
            per = min(int(q.get("per_page", "30")), 100)
            return Reply.json(repo["comments"].get(int(rest[1]), [])[:per])
        if len(rest) == 3 and rest[:2] == ["git", "trees"]:
            files = repo["files"].get(rest[2])
            if files is None:
                return Reply.json({"message": "Not Found", "status": "404"}, 404)
            tree, dirs = [], set()
            for path, body in files.items():
                segs = path.split("/")
                for k in range(1, len(segs)):
                    d = "/".join(segs[:k])
                    if d not in dirs:
                        dirs.add(d)
                        tree.append({"path": d, "mode": "040000", "type": "tree", "sha": "d" * 40})
                tree.append({"path": path, "mode": "100644", "type": "blob", "size": len(body),
                             "sha": hashlib.sha1(body).hexdigest()})
            return Reply.json({"sha": "t" * 40, "tree": tree, "truncated": False})
        if rest and rest[0] == "contents":
            path = urllib.parse.unquote("/".join(rest[1:]))
            files = repo["files"].get(q.get("ref", "main"), {})
            if path not in files:
                return Reply.json({"message": "Not Found", "status": "404"}, 404)
            body = files[path]
            encoded = base64.b64encode(body).decode()
            return Reply.json({"type": "file", "encoding": "base64", "size": len(body), "name": path.rsplit("/", 1)[-1],
                               "path": path, "sha": hashlib.sha1(body).hexdigest(),
                               "content": "\n".join(encoded[i:i + 60] for i in range(0, len(encoded), 60)) + "\n",
                               "html_url": f"https://github.test/{parts[2]}/{parts[3]}/blob/{q.get('ref', 'main')}/{path}"})
        return Reply.json({"message": "Not Found", "status": "404"}, 404)


SERVICE = GithubService
