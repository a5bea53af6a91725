"""A Qdrant server's REST API for vector stores: collections created by PUT (409 when present),
points upserted with plain or named vectors, cosine search with equality filters, exact count and
delete by id. Unknown collections answer 404; the search endpoint refuses a "using" member, as the
real one does."""

from __future__ import annotations

import math
import threading
import urllib.parse

from .base import FakeService, RecordedRequest, Reply


def cosine(a, b):
    if len(a) != len(b):
        return None
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 0.0 if na == 0 or nb == 0 else dot / (na * nb)


def error(status, text):
    return Reply.json({"status": {"error": text}, "time": 0.0}, status)


class QdrantService(FakeService):
    name = "qdrant"

    def __init__(self) -> None:
        super().__init__()
        self.collections: dict[str, dict] = {}
        self._data_lock = threading.Lock()

    def reset(self) -> None:
        super().reset()
        with self._data_lock:
            self.collections.clear()

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        parts = request.route.split("/")
        if len(parts) < 3 or parts[1] != "collections":
            return super().handle(request)
        name = urllib.parse.unquote(parts[2])
        rest = "/".join(parts[3:])
        with self._data_lock:
            if rest == "" and request.method == "PUT":
                if name in self.collections:
                    return error(409, f"Wrong input: Collection `{name}` already exists!")
                self.collections[name] = {"config": request.json()["vectors"], "points": {}}
                return Reply.json({"result": True, "status": "ok", "time": 0.0})
            coll = self.collections.get(name)
            if coll is None:
                return error(404, f"Not found: Collection `{name}` doesn't exist!")
            body = request.json()
            if rest == "points" and request.method == "PUT":
                for p in body["points"]:
                    coll["points"][str(p["id"])] = p
                return Reply.json({"result": {"operation_id": 1, "status": "completed"}, "status": "ok", "time": 0.0})
            if rest == "points/search" and request.method == "POST":
                return self._search(coll, body)
            if rest == "points/count" and request.method == "POST":
                return Reply.json({"result": {"count": len(coll["points"])}, "status": "ok", "time": 0.0})
            if rest == "points/delete" and request.method == "POST":
                for i in body["points"]:
                    coll["points"].pop(str(i), None)
                return Reply.json({"result": {"operation_id": 2, "status": "completed"}, "status": "ok", "time": 0.0})
        return super().handle(request)

    def _search(self, coll, body) -> Reply:
        if "using" in body:
            return error(400, "Format error in JSON body: unknown field `using`")
        vector, name = body["vector"], None
        if isinstance(vector, dict):
            name, vector = vector["name"], vector["vector"]
        hits = []
        for pid, p in coll["points"].items():
            stored = p["vector"]
            if isinstance(stored, dict):
                if name is None or name not in stored:
                    return error(400, "Wrong input: Vector params for  are not specified in config")
                stored = stored[name]
            elif name is not None:
                return error(400, f"Wrong input: Not existing vector name error: {name}")
            payload = p.get("payload") or {}
            clauses = (body.get("filter") or {}).get("must", [])
            if any(payload.get(c["key"], object()) != c["match"]["value"] for c in clauses):
                continue
            score = cosine(vector, stored)
            if score is None:
                return error(400, "Wrong input: Vector dimension error")
            hits.append({"id": p["id"], "version": 0, "score": score, "payload": payload})
        hits.sort(key=lambda h: -h["score"])
        return Reply.json({"result": hits[: body["limit"]], "status": "ok", "time": 0.0})


SERVICE = QdrantService
