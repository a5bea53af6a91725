"""Graph nodes that call back into blocking corvane methods must never starve the runtime."""
import os
import shutil
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import os, threading
    from corvane.graph import Send, StateGraph

    FAN_OUT = 32

    def pair(fn):
        # Two nodes in one superstep: their run spawns both and waits for them.
        g = StateGraph()
        g.add_node("p", fn)
        g.add_node("q", fn)
        g.set_entry("p")
        g.set_entry("q")
        return g.compile()

    # Two levels of nesting: every outer node blocks in an invoke whose nodes block in another.
    leaf = pair(lambda s: {"parts": [s["i"]]})
    middle = pair(lambda s: {"sums": [sum(leaf.invoke({"i": s["i"], "parts": []})["parts"])]})

    def call_middle(i):
        return sum(middle.invoke({"i": i, "sums": []})["sums"])

    async def via_coroutine(state):
        return {"results": [call_middle(state["i"])]}

    outer = StateGraph(max_parallel=FAN_OUT)
    outer.add_node("fan", lambda s: {"__sends__": [Send("call" if i % 2 else "acall", {"i": i})
                                                  for i in range(FAN_OUT)]})
    outer.add_node("call", lambda s: {"results": [call_middle(s["i"])]})
    outer.add_node("acall", via_coroutine)
    outer.set_entry("fan")
    outer = outer.compile()

    expected = sorted(i * 4 for i in range(FAN_OUT))
    assert sorted(outer.invoke({"results": []})["results"]) == expected

    # The same from several Python threads at once.
    errors = []
    def run():
        try:
            assert sorted(outer.invoke({"results": []})["results"]) == expected
        except Exception as e:
            errors.append(e)
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    assert not errors, errors
    print("cpus", os.sysconf("SC_NPROCESSORS_ONLN"))
    print("ok")
    """
)


def two_cpu_command(script):
    """Runs the script where the runtime sees two processors (so it starts two workers), when the
    machine lets us bind-mount the online-CPU list in a private mount namespace."""
    cmd = [sys.executable, "-c", script]
    unshare = shutil.which("unshare")
    if unshare and os.geteuid() == 0:
        probe = subprocess.run([unshare, "-m", "true"], capture_output=True)
        if probe.returncode == 0:
            fake = os.path.join(os.environ.get("TMPDIR", "/tmp"), "corvane-two-cpus")
            with open(fake, "w") as f:
                f.write("0-1\n")
            inner = " ".join(["mount", "--bind", fake, "/sys/devices/system/cpu/online", "&&", "exec"] +
                             [f"'{c}'" for c in cmd])
            return [unshare, "-m", "sh", "-c", inner]
    return cmd


def test_nodes_calling_blocking_methods_complete_on_two_workers():
    proc = subprocess.run(two_cpu_command(SCRIPT), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("ok")
