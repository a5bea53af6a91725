"""Google Drive API version 3 under /drive/v3: files.list (GET /files with pageSize, pageToken,
fields and q), files.get with alt=media (GET /files/{id}?alt=media) and files.export (GET
/files/{id}/export?mimeType=). Bearer token required (else Google's 401). The q language is
served for the clauses a client needs here, joined by "and" with optional parentheses:
"'{id}' in parents", "trashed = false", "name contains '{text}'" and "mimeType = '{type}'"; any
other clause is the service's 400 "Invalid Value".

`files` holds file resources (dicts with "id", "name", "mimeType", ...) plus the fake's own keys
"content" (bytes for alt=media) and "exports" (export MIME type -> text). `repeat_token = True`
makes every page hand out the first page's token again."""

from __future__ import annotations

import re
import urllib.parse

from .base import FakeService, RecordedRequest, Reply
from .gmail import google_error

TOKEN = "ya29.drive-token"
_CLAUSE = re.compile(r"^(?:'([^']*)' in parents|trashed = false|name contains '([^']*)'|mimeType = '([^']*)')$")


def _matches(file: dict, q: str) -> bool | None:
    """Whether the file passes the filter; None when the filter is not understood."""
    if not q:
        return True
    ok = True
    for clause in q.split(" and "):
        clause = clause.strip().removeprefix("(").removesuffix(")").strip()
        m = _CLAUSE.match(clause)
        if not m:
            return None
        parent, name, mime = m.groups()
        if parent is not None and parent not in file.get("parents", []):
            ok = False
        if name is not None and name not in file.get("name", ""):
            ok = False
        if mime is not None and file.get("mimeType") != mime:
            ok = False
    return ok


class DriveService(FakeService):
    name = "gdrive"

    def __init__(self) -> None:
        super().__init__()
        self.token = TOKEN
        self.files: list[dict] = []
        self.repeat_token = False

    def reset(self) -> None:
        super().reset()
        self.files = []
        self.repeat_token = False

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.header("Authorization") != f"Bearer {self.token}":
            return google_error(401, "Request had invalid authentication credentials.", "authError")
        route = request.route.removeprefix("/drive/v3")
        q = {k: v[-1] for k, v in request.query.items()}
        if route == "/files":
            selected = []
            for f in self.files:
                ok = _matches(f, q.get("q", ""))
                if ok is None:
                    return google_error(400, "Invalid Value", "invalid")
                if ok:
                    selected.append(f)
            size = max(1, min(int(q.get("pageSize", "100")), 1000))
            start = int(q["pageToken"].removeprefix("tok:")) if q.get("pageToken") else 0
            page = selected[start:start + size]
            out: dict = {"kind": "drive#fileList",
                         "files": [{k: v for k, v in f.items() if k not in ("content", "exports")} for f in page]}
            if start + size < len(selected):
                out["nextPageToken"] = f"tok:{size if self.repeat_token else start + size}"
            return Reply.json(out)
        parts = route.split("/")
        if len(parts) >= 3 and parts[1] == "files":
            file_id = urllib.parse.unquote(parts[2])
            f = next((f for f in self.files if f["id"] == file_id), None)
            if f is None:
                return google_error(404, f"File not found: {file_id}.", "notFound")
            if len(parts) == 4 and parts[3] == "export":
                text = f.get("exports", {}).get(q.get("mimeType", ""))
                if text is None:
                    return google_error(403, "Export only supports Docs Editors files.", "fileNotExportable")
                return Reply.text(text, 200, f"{q['mimeType']}; charset=utf-8")
            if len(parts) == 3 and q.get("alt") == "media":
                if "content" not in f:
                    return google_error(403, "Only files with binary content can be downloaded.", "fileNotDownloadable")
                return Reply(200, f["content"], [("Content-Type", f.get("mimeType", "application/octet-stream"))])
            if len(parts) == 3:
                return Reply.json({k: v for k, v in f.items() if k not in ("content", "exports")})
        return google_error(404, "Not Found", "notFound")


SERVICE = DriveService
