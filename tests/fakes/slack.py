"""Slack Web API, the two reading methods: conversations.history (channel, limit, cursor, oldest,
latest; newest first, paged by response_metadata.next_cursor) and conversations.replies (channel,
ts, limit; the parent first). Parameters come in the query string or as a form body, as Slack
accepts both. Tokens go in "Authorization: Bearer"; a wrong one gets Slack's 200 with
{"ok": false, "error": "invalid_auth"}, an unknown channel "channel_not_found".

`channels` maps a channel id to its messages (dicts with "ts", "text", ...); `threads` maps
(channel, parent ts) to the replies (without the parent). `repeat_cursor = True` makes every page
hand out the first page's cursor again."""

from __future__ import annotations

import base64
import urllib.parse

from .base import FakeService, RecordedRequest, Reply

TOKEN = "xoxb-fake-token"


class SlackService(FakeService):
    name = "slack"

    def __init__(self) -> None:
        super().__init__()
        self.token = TOKEN
        self.channels: dict[str, list[dict]] = {}
        self.threads: dict[tuple[str, str], list[dict]] = {}
        self.repeat_cursor = False

    def reset(self) -> None:
        super().reset()
        self.channels = {}
        self.threads = {}
        self.repeat_cursor = False

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        method = request.route.rsplit("/", 1)[-1]
        if method not in ("conversations.history", "conversations.replies"):
            return Reply.json({"ok": False, "error": "unknown_method"}, 404)
        params = {k: v[-1] for k, v in request.query.items()}
        if request.body:
            params.update({k: v[-1] for k, v in urllib.parse.parse_qs(request.body.decode(), keep_blank_values=True).items()})
        if request.header("Authorization") != f"Bearer {self.token}" and params.get("token") != self.token:
            return Reply.json({"ok": False, "error": "invalid_auth"})
        channel = params.get("channel")
        if channel not in self.channels:
            return Reply.json({"ok": False, "error": "channel_not_found"})
        try:
            limit = int(params.get("limit", "100"))
        except ValueError:
            return Reply.json({"ok": False, "error": "invalid_limit"})
        if method == "conversations.replies":
            parent = next((m for m in self.channels[channel] if m.get("ts") == params.get("ts")), None)
            if parent is None:
                return Reply.json({"ok": False, "error": "thread_not_found"})
            replies = self.threads.get((channel, parent["ts"]), [])
            return Reply.json({"ok": True, "messages": ([parent] + replies)[:limit], "has_more": len(replies) + 1 > limit})
        messages = sorted(self.channels[channel], key=lambda m: float(m.get("ts", "0")), reverse=True)
        for bound in ("oldest", "latest"):
            if bound not in params:
                continue
            try:
                limit_ts = float(params[bound])
            except ValueError:
                return Reply.json({"ok": False, "error": f"invalid_ts_{bound}"})
            keep = (lambda ts: ts > limit_ts) if bound == "oldest" else (lambda ts: ts < limit_ts)
            messages = [m for m in messages if keep(float(m.get("ts", "0")))]
        start = 0
        if params.get("cursor"):
            try:
                start = int(base64.b64decode(params["cursor"]).decode().removeprefix("next_ts:"))
            except ValueError:
                return Reply.json({"ok": False, "error": "invalid_cursor"})
        page = messages[start:start + limit]
        more = start + limit < len(messages)
        nxt = limit if self.repeat_cursor else start + limit
        # Slack cursors are base64 and end in "=", which a form encoder writes as %3D.
        cursor = base64.b64encode(f"next_ts:{nxt}".encode()).decode() if more else ""
        return Reply.json({"ok": True, "messages": page, "has_more": more,
                           "response_metadata": {"next_cursor": cursor}})


SERVICE = SlackService
