"""The request frame the Jina and Voyage fakes share: POST routes looked up in `ROUTES` (path ->
method name, the method taking the JSON body), a bearer key checked when `api_key` is set, and
errors as {"detail": ...}. A subclass names its routes and the text of its 401."""

from __future__ import annotations

from .base import FakeService, RecordedRequest, Reply


def error(status: int, detail: str) -> Reply:
    return Reply.json({"detail": detail}, status)


class KeyedRoutesService(FakeService):
    ROUTES: dict[str, str] = {}
    INVALID_KEY = "Invalid API key"

    def __init__(self, api_key: str | None = None, embedding_dims: int = 8) -> None:
        super().__init__()
        self.api_key = api_key
        self.embedding_dims = embedding_dims

    @property
    def base_url(self) -> str:
        return self.url + "/v1"

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        handler = self.ROUTES.get(request.route)
        if request.method != "POST" or handler is None:
            return error(404, "Not Found")
        if self.api_key is not None and request.header("Authorization") != f"Bearer {self.api_key}":
            return error(401, self.INVALID_KEY)
        try:
            body = request.json()
        except ValueError:
            return error(400, "Invalid JSON")
        return getattr(self, handler)(body)
