"""Every path a caller hands the module: one holding a NUL byte is refused before anything is opened.
The system would see the path cut at the NUL: a loader would read another file than the one named
(past a check of its extension), a database would be created under another name. Loaders and the
prompt files raise ValueError, as open() does; the tools, databases and programs keep their own
RuntimeError texts, which name the path they refused."""

import os

import pytest

from corvane import loaders as L
from corvane import providers
from corvane.cache import SqliteCache, SqliteEmbeddingCache
from corvane.deep_agent import create_deep_agent
from corvane.mcp import McpClient
from corvane.memory import SqliteChatHistory
from corvane.prompts import load_agents_md, load_skills_dir
from corvane.tools import (ListDirectoryTool, PythonReplTool, ReadFileTool, ShellTool, SqliteQueryTool,
                           WriteFileTool)
from tool_support import error


def run_python(tool):
    # The interpreter is only spawned by a call, which reports the failure as its result.
    raise RuntimeError(error(tool, {"code": "print(1)"}))


def agent_model():
    return providers.OpenAIChat("sk-test", "gpt-4o", base_url="http://127.0.0.1:9")


# (what the path names before its NUL: a file, a folder or nothing, the call given that path)
CASES = {
    "TextLoader": ("file", lambda p: L.TextLoader(p).load()),
    "MarkdownLoader": ("file", lambda p: L.MarkdownLoader(p).load()),
    "HtmlLoader": ("file", lambda p: L.HtmlLoader(path=p).load()),
    "JsonLoader": ("file", lambda p: L.JsonLoader(p).load()),
    "JsonLinesLoader": ("file", lambda p: L.JsonLinesLoader(p).load()),
    "CsvLoader": ("file", lambda p: L.CsvLoader(p).load()),
    "JupyterNotebookLoader": ("file", lambda p: L.JupyterNotebookLoader(p).load()),
    "PdfLoader": ("file", lambda p: L.PdfLoader(p).load()),
    "DocxLoader": ("file", lambda p: L.DocxLoader(p).load()),
    "DirectoryLoader": ("folder", lambda p: L.DirectoryLoader(p, glob="**/*").load()),
    "load_agents_md": ("file", load_agents_md),
    "load_skills_dir": ("folder", load_skills_dir),
    "agents_md_path": ("file", lambda p: create_deep_agent(agent_model(), agents_md_path=p)),
    "skills_dir": ("folder", lambda p: create_deep_agent(agent_model(), skills_dir=p)),
}

# The same, refused by the object's own open or check with its RuntimeError.
OWN_ERROR = {
    "SqliteCache": ("nothing", SqliteCache),
    "SqliteEmbeddingCache": ("nothing", SqliteEmbeddingCache),
    "SqliteChatHistory": ("nothing", lambda p: SqliteChatHistory.open(p, "s")),
    "SqliteQueryTool": ("file", lambda p: SqliteQueryTool(p, ["t"])),
    "ReadFileTool": ("folder", ReadFileTool),
    "WriteFileTool": ("folder", WriteFileTool),
    "ListDirectoryTool": ("folder", ListDirectoryTool),
    "ShellTool": ("folder", lambda p: ShellTool(p, ["ls"])),
    "PythonReplTool": ("folder", PythonReplTool),
    "PythonReplTool python": ("file", lambda p: run_python(PythonReplTool(os.path.dirname(p), python=p))),
    "McpClient.connect_stdio": ("file", lambda p: McpClient.connect_stdio(p, timeout_s=5)),
}


@pytest.mark.parametrize("name", [*CASES, *OWN_ERROR])
def test_a_path_holding_a_nul_byte_is_refused(tmp_path, name):
    kind, call = CASES[name] if name in CASES else OWN_ERROR[name]
    target = tmp_path / "target"
    if kind == "file":
        target.write_text('{"content": "secret"}\n')
    elif kind == "folder":
        target.mkdir()
        (target / "secret.md").write_text("secret")
    before = sorted(os.listdir(tmp_path))
    expected = (ValueError, "^embedded null byte$") if name in CASES else (RuntimeError, "^other: ")
    with pytest.raises(expected[0], match=expected[1]):
        call(str(target) + "\0.txt")
    assert sorted(os.listdir(tmp_path)) == before
