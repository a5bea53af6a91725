"""The sandboxed file tools: reading, writing and listing under a root, the text-level confinement,
and the resolution beneath the root that keeps symbolic links from leading out of it."""

import os
import threading

import pytest

from corvane.tools import ListDirectoryTool, ReadFileTool, WriteFileTool
from tool_support import call, error


@pytest.fixture()
def root(tmp_path):
    base = tmp_path / "sandbox"
    base.mkdir()
    return base


@pytest.fixture()
def outside(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("top secret")
    return secret


def escape(path, root):
    return f"other: path escapes sandbox: {path} not under {root}"


# --------------------------------------------------------------------------------------- reading


def test_read_paths_are_relative_to_the_root(root):
    (root / "notes.txt").write_text("héllo")
    tool = ReadFileTool(str(root))
    expected = {"bytes": 6, "content": "héllo", "path": "notes.txt"}
    assert call(tool, {"path": "notes.txt"}) == expected
    assert call(tool, {"path": "/notes.txt"}) == dict(expected, path="/notes.txt")
    assert call(tool, {"path": "a/../notes.txt"})["content"] == "héllo"


@pytest.mark.parametrize("size, ok", [(8, True), (9, False)])
def test_read_size_limit(root, size, ok):
    (root / "f").write_bytes(b"x" * size)
    out = call(ReadFileTool(str(root), max_bytes=8), {"path": "f"})
    if ok:
        assert out["bytes"] == 8
    else:
        assert out == {"error": "invalid input: file too large: 9 bytes > max_bytes=8"}


@pytest.mark.parametrize("args, text", [
    ({}, "invalid input: read_file: missing `path`"),
    ({"path": 5}, "invalid input: read_file: missing `path`"),
    ([], "invalid input: read_file: missing `path`"),
])
def test_read_argument_errors(root, args, text):
    assert error(ReadFileTool(str(root)), args) == text


def test_read_failures(root):
    tool = ReadFileTool(str(root))
    (root / "bad.txt").write_bytes(b"ok \xff\xfe")
    (root / "dir").mkdir()
    assert error(tool, {"path": "bad.txt"}) == f"other: read {root}/bad.txt: stream did not contain valid UTF-8"
    assert error(tool, {"path": "dir"}) == f"other: read {root}/dir: Is a directory (os error 21)"
    assert error(tool, {"path": "missing"}) == f"other: stat {root}/missing: No such file or directory (os error 2)"


# --------------------------------------------------------------------------------------- writing


def test_write_creates_parents_and_refuses_to_overwrite(root):
    tool = WriteFileTool(str(root))
    assert call(tool, {"path": "a/b/c.txt", "content": "one"}) == {
        "bytes_written": 3, "overwritten": False, "path": "a/b/c.txt"}
    assert error(tool, {"path": "a/b/c.txt", "content": "two"}) == (
        f"invalid input: refusing to overwrite existing file: {root}/a/b/c.txt (pass overwrite=true)")
    assert error(tool, {"path": "a/b/c.txt", "content": "two", "overwrite": "yes"}).startswith("invalid input: refusing")
    assert (root / "a/b/c.txt").read_text() == "one"
    assert call(tool, {"path": "a/b/c.txt", "content": "two", "overwrite": True})["overwritten"] is True
    assert (root / "a/b/c.txt").read_text() == "two"
    assert call(tool, {"path": "empty", "content": ""})["bytes_written"] == 0
    assert (root / "empty").read_bytes() == b""


@pytest.mark.parametrize("args, text", [
    ({"content": "x"}, "invalid input: write_file: missing `path`"),
    ({"path": "x"}, "invalid input: write_file: missing `content`"),
    ({"path": "x", "content": 3}, "invalid input: write_file: missing `content`"),
])
def test_write_argument_errors(root, args, text):
    assert error(WriteFileTool(str(root)), args) == text


def test_concurrent_writes_of_one_new_file_create_it_once(root):
    # Exclusive creation: of many writers racing for one new path, exactly one succeeds.
    tool = WriteFileTool(str(root))
    from corvane.agents import tool_dispatch_concurrent
    calls = [("write_file", {"path": "race.txt", "content": f"w{i}"}) for i in range(16)]
    results = tool_dispatch_concurrent([tool], calls, max_concurrency=16)
    wins = [r for r in results if "error" not in r]
    assert len(wins) == 1
    assert all(r["error"].startswith("invalid input: refusing to overwrite") for r in results if "error" in r)


# --------------------------------------------------------------------------------------- listing


def test_list_sorted_with_kinds(root):
    (root / "b.txt").write_text("")
    (root / "a").mkdir()
    (root / "link").symlink_to(root / "a")
    (root / "a" / "inner").write_text("")
    tool = ListDirectoryTool(str(root))
    assert call(tool, {}) == {"path": ".", "entries": [
        {"kind": "dir", "name": "a"}, {"kind": "file", "name": "b.txt"}, {"kind": "symlink", "name": "link"}]}
    assert call(tool, {"path": "a"}) == {"path": "a", "entries": [{"kind": "file", "name": "inner"}]}
    assert call(tool, {"path": 7})["path"] == "."
    (root / "empty").mkdir()
    assert call(tool, {"path": "empty"})["entries"] == []
    assert error(tool, {"path": "b.txt"}) == f"other: read_dir {root}/b.txt: Not a directory (os error 20)"


# -------------------------------------------------------------------------------------- escapes


def test_escape_table(root, outside, tmp_path):
    (root / "inside.txt").write_text("fine")
    (root / "sub").mkdir()
    (root / "to_fs_root").symlink_to("/")
    (root / "abs_out").symlink_to(outside)
    (root / "rel_out").symlink_to("../secret.txt")
    (root / "dir_out").symlink_to(tmp_path)
    (root / "sub" / "rel_in").symlink_to("../inside.txt")
    read = ReadFileTool(str(root))
    cases = [
        ("../secret.txt", escape(outside, root)),
        ("../../x", escape(root.parent.parent / "x", root)),
        ("to_fs_root/etc/hostname", escape(f"{root}/to_fs_root/etc/hostname", root)),
        ("abs_out", escape(f"{root}/abs_out", root)),
        ("rel_out", escape(f"{root}/rel_out", root)),
        ("dir_out/secret.txt", escape(f"{root}/dir_out/secret.txt", root)),
    ]
    for path, text in cases:
        assert error(read, {"path": path}) == text, path
    # A relative link that stays inside works; an absolute path is taken relative to the root.
    assert call(read, {"path": "sub/rel_in"})["content"] == "fine"
    assert error(read, {"path": "/etc/hostname"}).startswith(f"other: stat {root}/etc/hostname")

    write = WriteFileTool(str(root))
    assert error(write, {"path": "dir_out/new.txt", "content": "x"}) == escape(f"{root}/dir_out/new.txt", root)
    assert error(write, {"path": "rel_out", "content": "x", "overwrite": True}) == escape(f"{root}/rel_out", root)
    assert not (tmp_path / "new.txt").exists()
    assert outside.read_text() == "top secret"
    assert error(ListDirectoryTool(str(root)), {"path": "dir_out"}) == escape(f"{root}/dir_out", root)


def test_link_swapped_in_mid_call_is_refused(root, outside):
    # A directory inside the root is replaced by a link to outside over and over while reads run:
    # every read either sees the real file or is refused; none returns the secret.
    (root / "d").mkdir()
    (root / "d" / "secret.txt").write_text("inside")
    stop = threading.Event()

    def swapper():
        while not stop.is_set():
            os.rename(root / "d", root / "d_real")
            os.symlink(outside.parent, root / "d")
            os.unlink(root / "d")
            os.rename(root / "d_real", root / "d")

    t = threading.Thread(target=swapper)
    t.start()
    try:
        from corvane.agents import tool_dispatch_concurrent
        results = tool_dispatch_concurrent([ReadFileTool(str(root))],
                                           [("read_file", {"path": "d/secret.txt"})] * 400, max_concurrency=8)
    finally:
        stop.set()
        t.join()
    contents = {r.get("content") for r in results}
    assert "top secret" not in contents
    assert contents <= {"inside", None}


def test_root_must_be_a_directory(tmp_path):
    f = tmp_path / "file"
    f.write_text("")
    with pytest.raises(RuntimeError, match=r"^other: FsRoot: cannot canonicalize /nonexistent/x: No such file"):
        ReadFileTool("/nonexistent/x")
    with pytest.raises(RuntimeError, match=f"^other: FsRoot: {f} is not a directory$"):
        WriteFileTool(str(f))
    with pytest.raises(TypeError, match="argument 'sandbox_root'"):
        ListDirectoryTool(tmp_path)


# ------------------------------------------------------------------------------- hostile paths


@pytest.mark.parametrize("tool, args", [
    (ReadFileTool, {"path": "report.txt\x00.bak"}),
    (WriteFileTool, {"path": "report.txt\x00.bak", "content": "new", "overwrite": True}),
    (ListDirectoryTool, {"path": "sub\x00/../.."}),
])
def test_a_nul_byte_in_a_path_is_refused(root, tool, args):
    (root / "report.txt").write_text("old")
    (root / "sub").mkdir()
    name = tool(str(root)).name
    assert error(tool(str(root)), args) == f"invalid input: {name}: `path` contains a NUL byte"
    assert (root / "report.txt").read_text() == "old"
    assert sorted(p.name for p in root.iterdir()) == ["report.txt", "sub"]


def test_a_nul_byte_in_the_root_is_refused(root):
    with pytest.raises(RuntimeError, match="^other: FsRoot: cannot canonicalize .*: file name contained an unexpected NUL byte$"):
        ListDirectoryTool(str(root) + "\x00/etc")


@pytest.mark.parametrize("tool, args, action, other_end", [
    (ReadFileTool, {"path": "pipe"}, "read", os.O_WRONLY),
    (WriteFileTool, {"path": "pipe", "content": "x", "overwrite": True}, "write", os.O_RDONLY),
])
def test_a_fifo_is_refused_without_waiting_for_its_other_end(root, tool, args, action, other_end):
    fifo = root / "pipe"
    os.mkfifo(fifo)
    results = []
    t = threading.Thread(target=lambda: results.append(call(tool(str(root)), args)), daemon=True)
    t.start()
    t.join(20)
    if t.is_alive():
        # Still waiting in open(): give it its other end so that the test run can go on.
        fd = os.open(fifo, other_end | os.O_NONBLOCK)
        t.join(20)
        os.close(fd)
        pytest.fail(f"{tool.__name__} waited for the other end of a FIFO")
    assert results == [{"error": f"other: {action} {fifo}: not a regular file"}]
