"""Calling tools from tests the way Python code does: through concurrent tool dispatch."""

from corvane.agents import tool_dispatch_concurrent


def call(tool, args, name=None):
    """One call of `tool` (named `name`, else its own name): the result or {"error": text}."""
    [out] = tool_dispatch_concurrent([tool], [(name or tool.name, args)])
    return out


def error(tool, args, name=None):
    out = call(tool, args, name)
    assert isinstance(out, dict) and list(out) == ["error"], out
    return out["error"]
