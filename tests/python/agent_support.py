"""Helpers for the agent tests: a model on the session's OpenAI fake, scripted replies and
Python tools that record their calls."""

import json
import threading
import time

from corvane import providers
from corvane.tools import FunctionTool
from inflight_support import InFlight
from tests.fakes import openai as F
from tests.fakes.base import Reply

ALL_MODEL_CLASSES = (
    "OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, BedrockConverseChat, CohereChat, "
    "StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, TokenBudgetChat, PiiScrubbingChat, "
    "PromptCachingChat, CostCappedChat, SelfConsistencyChat, or MiddlewareChat")
ALL_TOOL_CLASSES = (
    "FunctionTool, BraveSearchTool, TavilySearchTool, CalculatorTool, HttpRequestTool, ReadFileTool, "
    "WriteFileTool, ListDirectoryTool, McpTool, ShellTool, DuckDuckGoSearchTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, "
    "TavilyExtractTool, GmailSendTool, WebFetchTool, TimeoutTool, RetryTool, PlanningTool, "
    "VirtualFilesystemTool, or SubagentTool")


def model(fake):
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url=fake.base_url)


def calls_reply(*calls, content=""):
    """One assistant reply asking for tools; each call is (id, name, arguments)."""
    return Reply.json(F.chat_completion(content, tool_calls=[F.tool_call(i, n, a) for i, n, a in calls]))


def text_reply(text):
    return Reply.json(F.chat_completion(text))


def sent(fake):
    """The bodies of the chat requests the fake received, in order."""
    return [r.json() for r in fake.requests if r.route.endswith("/chat/completions")]


class Recorder:
    """A Python tool that records its calls and how many ran at once; it sleeps `delay` seconds and
    returns `result` (or the argument "echo"), or raises when the argument "fail" is set.

    So that a test sets the order and overlap of calls rather than the machine's speed: a call with
    the argument "after" = n first waits until n calls have left the tool (the engine takes their
    answers a moment later), one with "hold" until `release` is set; with `gather` = (n, total),
    calls in flight are gathered as for a check of a bound (InFlight). Each of these waits ends
    after a minute, so that the test fails on what it sees."""

    def __init__(self, name="rec", result=None, gather=None):
        self.calls = []
        self.result = result
        self.flight = InFlight(gather)
        self.release = threading.Event()
        self.tool = FunctionTool(name, "records its calls", {"type": "object"}, self)

    @property
    def peak(self):
        return self.flight.peak

    def __call__(self, **kw):
        with self.flight.cond:
            self.calls.append(kw)
        with self.flight:
            self.flight.wait_for(lambda: self.flight.done >= kw.get("after", 0))
            if kw.get("hold"):
                self.release.wait(60)
            time.sleep(kw.get("delay", 0))
            if kw.get("fail"):
                raise ValueError(kw["fail"])
            return kw.get("echo", self.result)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)
