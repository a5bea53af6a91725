"""A Weaviate server's v1 API for vector stores: classes created by POST /v1/schema (422 when
present) and dropped by DELETE /v1/schema/{class}; objects written by POST /v1/batch/objects, deleted
by DELETE /v1/objects/{class}/{id} (404 when absent); GraphQL Get with nearVector (cosine distance),
typed Equal filters joined by And, and Aggregate meta count. GraphQL is read whitespace-insensitively."""

from __future__ import annotations

import json
import math
import re
import threading
import urllib.parse

from .base import FakeService, RecordedRequest, Reply

_GET = re.compile(
    r"^\{\s*Get\s*\{\s*(\w+)\s*\(\s*nearVector\s*:\s*\{\s*vector\s*:\s*\[([^\]]*)\]\s*\}\s*,\s*limit\s*:\s*(\d+)"
    r"\s*(?:,\s*where\s*:\s*(.*?))?\s*\)\s*\{\s*__content\s+_additional\s*\{\s*id\s+distance\s*\}\s*\}\s*\}\s*\}\s*$",
    re.S)
_AGGREGATE = re.compile(r"^\{\s*Aggregate\s*\{\s*(\w+)\s*\{\s*meta\s*\{\s*count\s*\}\s*\}\s*\}\s*\}\s*$", re.S)


def graphql_input_to_json(text: str):
    """A GraphQL input value (objects with bare keys, enum values, lists, JSON scalars) as Python."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif c.isalpha() or c == "_":
            j = i
            while j < len(text) and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            rest = text[j:].lstrip()
            if rest.startswith(":") or word not in ("true", "false", "null"):
                out.append(json.dumps(word))
            else:
                out.append(word)
            i = j
        else:
            out.append(c)
            i += 1
    return json.loads("".join(out))


def _matches(props, where) -> bool:
    op = where["operator"]
    if op == "And":
        return all(_matches(props, w) for w in where.get("operands", []))
    if op != "Equal":
        raise ValueError(f"operator {op}")
    (key,) = where["path"]
    if key not in props:
        return False
    stored = props[key]
    for member, kind in (("valueBoolean", bool), ("valueInt", int), ("valueNumber", float), ("valueString", str),
                         ("valueText", str)):
        if member in where:
            want = where[member]
            if kind is int and (isinstance(stored, bool) or not isinstance(stored, int)):
                return False
            if kind is bool and not isinstance(stored, bool):
                return False
            return stored == want
    raise ValueError("no value member")


def _distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(y * y for y in b))
    return 1.0 if na == 0 or nb == 0 else 1.0 - dot / (na * nb)


class WeaviateService(FakeService):
    name = "weaviate"

    def __init__(self) -> None:
        super().__init__()
        self.classes: dict[str, dict] = {}
        self._data_lock = threading.Lock()

    def reset(self) -> None:
        super().reset()
        with self._data_lock:
            self.classes.clear()

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        parts = request.route.split("/")
        with self._data_lock:
            if request.route == "/v1/schema" and request.method == "POST":
                spec = request.json()
                if spec["class"] in self.classes:
                    return Reply.json({"error": [{"message": f"class name {spec['class']!r} already exists"}]}, 422)
                self.classes[spec["class"]] = {"schema": spec, "objects": {}}
                return Reply.json(spec)
            if len(parts) == 4 and parts[1:3] == ["v1", "schema"] and request.method == "DELETE":
                self.classes.pop(urllib.parse.unquote(parts[3]), None)
                return Reply(200)
            if len(parts) == 5 and parts[1:3] == ["v1", "objects"] and request.method == "DELETE":
                cls = self.classes.get(urllib.parse.unquote(parts[3]))
                if cls is None or cls["objects"].pop(urllib.parse.unquote(parts[4]), None) is None:
                    return Reply(404)
                return Reply(204)
            if request.route == "/v1/batch/objects" and request.method == "POST":
                return self._batch(request.json()["objects"])
            if request.route == "/v1/graphql" and request.method == "POST":
                return self._graphql(request.json()["query"])
        return super().handle(request)

    def _batch(self, objects) -> Reply:
        out = []
        for o in objects:
            cls = self.classes.get(o["class"])
            if cls is None:
                out.append({"class": o["class"], "id": o["id"], "result": {
                    "errors": {"error": [{"message": f"class {o['class']!r} not present in schema"}]}}})
                continue
            cls["objects"][o["id"]] = {"properties": o["properties"], "vector": o["vector"]}
            out.append({"class": o["class"], "id": o["id"], "properties": o["properties"],
                        "result": {"status": "SUCCESS"}})
        return Reply.json(out)

    def _graphql(self, query: str) -> Reply:
        m = _AGGREGATE.match(query)
        if m:
            cls = self.classes.get(m.group(1))
            if cls is None:
                return self._unknown(m.group(1), "AggregateObjectsObj")
            return Reply.json({"data": {"Aggregate": {m.group(1): [{"meta": {"count": len(cls["objects"])}}]}}})
        m = _GET.match(query)
        if not m:
            return Reply.json({"data": None, "errors": [{"message": "Syntax Error GraphQL request"}]})
        name, vector_text, limit, where_text = m.groups()
        cls = self.classes.get(name)
        if cls is None:
            return self._unknown(name, "GetObjectsObj")
        vector = [float(x) for x in vector_text.split(",")] if vector_text.strip() else []
        where = graphql_input_to_json(where_text) if where_text else None
        hits = []
        for oid, o in cls["objects"].items():
            if where is not None and not _matches(o["properties"], where):
                continue
            hits.append((_distance(vector, o["vector"]), oid, o))
        hits.sort(key=lambda h: h[0])
        result = [{"__content": o["properties"].get("__content"), "_additional": {"id": oid, "distance": d}}
                  for d, oid, o in hits[: int(limit)]]
        return Reply.json({"data": {"Get": {name: result}}})

    @staticmethod
    def _unknown(name, type_name) -> Reply:
        return Reply.json({"data": None, "errors": [
            {"locations": [{"column": 9, "line": 1}],
             "message": f'Cannot query field "{name}" on type "{type_name}".', "path": None}]})


SERVICE = WeaviateService
