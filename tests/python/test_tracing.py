"""corvane.tracing: span export over OTLP/HTTP and OTLP/gRPC (decoded with opentelemetry-proto),
to standard output, the argument errors, and dead or stalled collectors.

Every export runs in a child interpreter: the span subscriber and its level filter are installed once
per process, so each scenario needs a fresh one."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import corvane.tracing as tracing
from tests.fakes.otlp import OtlpGrpcCollector, OtlpHttpCollector, TRACES_PATH
from tests.python.openai_support import openai_fake  # noqa: F401  (fixture)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A graph whose outer node calls a model and then runs an inner graph: node spans nest (the inner
# run happens on the outer node's thread), and the model's diagnostics become span events.
GRAPH = textwrap.dedent(
    """
    import os, sys
    import corvane.tracing as tracing
    from corvane.graph import StateGraph
    from corvane.providers import OpenAIChat

    model = OpenAIChat("sk-test", "gpt-4o-mini", base_url=os.environ["OPENAI_URL"])

    inner = StateGraph()
    inner.add_node("inner", lambda s: {"n": 1})
    inner.set_entry("inner")
    inner = inner.compile()

    def outer_node(state):
        model.invoke([{"role": "user", "content": "hi"}])
        inner.invoke({"n": 0})
        return {"n": 2}

    outer = StateGraph()
    outer.add_node("outer", outer_node)
    outer.set_entry("outer")
    outer = outer.compile()
    """
)


def run_child(body, env=None, timeout=60):
    env = {**os.environ, "PYTHONPATH": ROOT, **(env or {})}
    env.pop("CORVANE_LOG", None) if "CORVANE_LOG" not in (env or {}) else None
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture()
def http_collector(fake_service):
    return fake_service(OtlpHttpCollector)


@pytest.fixture(scope="module")
def grpc_collector():
    c = OtlpGrpcCollector().start()
    yield c
    c.stop()


def graph_spans_ok(spans, service):
    by_name = {s["name"]: s for s in spans}
    assert {"node"} == set(by_name), spans
    nodes = {s["attributes"]["name"]: s for s in spans}
    assert set(nodes) == {"outer", "inner"}
    outer, inner = nodes["outer"], nodes["inner"]
    for s in (outer, inner):
        assert s["service"] == service
        assert s["scope"] == "corvane"
        assert len(s["trace_id"]) == 32 and s["trace_id"] != "0" * 32
        assert len(s["span_id"]) == 16 and s["span_id"] != "0" * 16
        assert s["kind"] == 1  # internal
        assert 0 < s["start"] <= s["end"]
        assert s["attributes"]["step"] == 1
    assert outer["parent"] == ""
    assert inner["parent"] == outer["span_id"]
    assert inner["trace_id"] == outer["trace_id"]
    assert inner["span_id"] != outer["span_id"]
    return outer, inner


def test_otlp_http_exports_a_graph_run_with_ids_parents_attributes_events_and_headers(http_collector, openai_fake):
    out = run_child(
        GRAPH + f"""
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "svc-http", {{"x-team": "blue", "authorization": "Bearer t"}})
outer.invoke({{"n": 0}})
tracing.shutdown()
""",
        env={"OPENAI_URL": openai_fake.base_url, "CORVANE_LOG": "info,corvane_providers_openai=debug"},
    )
    assert out.returncode == 0, out.stderr
    assert "span export failed" not in out.stderr
    reqs = [r for r in http_collector.requests if r.route == TRACES_PATH]
    assert len(reqs) == 1
    r = reqs[0]
    assert r.method == "POST"
    assert r.header("content-type") == "application/x-protobuf"
    assert r.header("x-team") == "blue"
    assert r.header("authorization") == "Bearer t"
    outer, inner = graph_spans_ok(http_collector.spans(), "svc-http")
    # The model's debug event, recorded inside the outer node's span, is one of its span events.
    events = [e for e in outer["events"] if e["name"] == "openai invoke"]
    assert len(events) == 1
    assert events[0]["attributes"] == {"level": "DEBUG", "target": "corvane_providers_openai", "model": "gpt-4o-mini"}
    assert inner["events"] == []


@pytest.mark.parametrize(
    "log, expect_events",
    [
        (None, 0),                         # default "info": the debug event is filtered out
        ("not a=valid=filter!!", 0),       # unparsable: falls back to "info"
        ("debug", 1),
        ("info,corvane_providers=debug", 0),  # a prefix counts only at a module-path boundary
        ("warn,corvane_graph=info,corvane_providers_openai=debug", 1),
    ],
)
def test_the_level_filter_variable(http_collector, openai_fake, log, expect_events):
    env = {"OPENAI_URL": openai_fake.base_url}
    if log is not None:
        env["CORVANE_LOG"] = log
    out = run_child(GRAPH + f"""
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "svc", {{}})
outer.invoke({{"n": 0}})
tracing.shutdown()
""", env=env)
    assert out.returncode == 0, out.stderr
    outer, _ = graph_spans_ok(http_collector.spans(), "svc")
    assert len([e for e in outer["events"] if e["name"] == "openai invoke"]) == expect_events


def test_otlp_http_with_no_headers_sends_none_extra(http_collector):
    out = run_child(f"""
import corvane.tracing as tracing
from corvane.graph import StateGraph
g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "svc", {{}})
g.invoke({{}})
tracing.shutdown()
""")
    assert out.returncode == 0, out.stderr
    (r,) = [r for r in http_collector.requests if r.route == TRACES_PATH]
    names = sorted(k.lower() for k, _ in r.headers)
    assert names == ["accept", "content-length", "content-type", "host"], names


def test_otlp_grpc_exports_the_same_spans(grpc_collector, openai_fake):
    grpc_collector.reset()
    out = run_child(GRAPH + f"""
tracing.init_otlp("{grpc_collector.url}", "svc-grpc")
outer.invoke({{"n": 0}})
tracing.shutdown()
""", env={"OPENAI_URL": openai_fake.base_url})
    assert out.returncode == 0, out.stderr
    assert "span export failed" not in out.stderr
    assert len(grpc_collector.requests) == 1
    # The server refuses calls without "te: trailers" or the gRPC content type, so success shows both.
    assert "corvane-otlp-grpc" in grpc_collector.metadata[0]["user-agent"]
    graph_spans_ok(grpc_collector.spans(), "svc-grpc")


def test_otlp_grpc_refusal_is_reported_as_dropped_spans(grpc_collector):
    import grpc

    grpc_collector.reset()
    grpc_collector.status = grpc.StatusCode.UNAVAILABLE
    out = run_child(f"""
import corvane.tracing as tracing
from corvane.graph import StateGraph
g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
tracing.init_otlp("{grpc_collector.url}")
g.invoke({{}})
tracing.shutdown()
""")
    assert out.returncode == 0, out.stderr
    assert "span export failed (grpc-status 14: refused by the test); 1 spans dropped so far" in out.stderr


def test_init_stdout_prints_each_span_as_it_ends():
    # The child waits on stdin after the run: the span must be on stdout before any shutdown.
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys
            import corvane.tracing as tracing
            from corvane.graph import StateGraph
            g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
            tracing.init_stdout()
            g.invoke({})
            print("RUN DONE", flush=True)
            sys.stdin.readline()
        """)],
        env={**os.environ, "PYTHONPATH": ROOT}, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        while not lines or lines[-1] != "RUN DONE\n":
            line = child.stdout.readline()
            assert line, "child ended early"
            lines.append(line)
        text = "".join(lines)
        assert "\tName         : node\n" in text
        assert 'String("corvane")' in text  # the default service name
        assert "\t\t ->  name: String(\"a\")\n" in text
    finally:
        child.stdin.close()
        child.wait(timeout=30)


def test_dead_collector_drops_spans_reports_once_per_export_and_the_next_init_works(http_collector, openai_fake):
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    dead_port = s.getsockname()[1]
    s.close()  # nothing listens there now
    out = run_child(GRAPH + f"""
import time
tracing.init_otlp_http("http://127.0.0.1:{dead_port}/v1/traces", "dead", {{}})
for _ in range(3):
    outer.invoke({{"n": 0}})
t0 = time.monotonic()
tracing.shutdown()
print("SHUTDOWN", time.monotonic() - t0)
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "alive", {{}})
outer.invoke({{"n": 0}})
tracing.shutdown()
""", env={"OPENAI_URL": openai_fake.base_url})
    assert out.returncode == 0, out.stderr
    failures = [l for l in out.stderr.splitlines() if "span export failed" in l]
    assert len(failures) == 1, out.stderr  # one line per failed export, not per span
    assert failures[0].endswith("; 6 spans dropped so far")
    assert float(out.stdout.split("SHUTDOWN")[1]) < 5
    graph_spans_ok(http_collector.spans(), "alive")


def test_stalled_collector_never_holds_up_the_graph(http_collector, openai_fake):
    from tests.fakes.base import Reply

    # 600 node spans: the first full batch (512) goes out at once and stalls; the run must finish
    # regardless, and shutdown returns within the export time-out (5 s).
    http_collector.route("POST", TRACES_PATH, Reply(200, b"", [], fault="stall", before_head=True))
    out = run_child(f"""
import time
import corvane.tracing as tracing
from corvane.graph import StateGraph
g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "stalled", {{}})
t0 = time.monotonic()
for _ in range(600):
    g.invoke({{}})
print("RUN", time.monotonic() - t0)
t0 = time.monotonic()
tracing.shutdown()
print("SHUTDOWN", time.monotonic() - t0)
""", timeout=60)
    assert out.returncode == 0, out.stderr
    run = float(out.stdout.split("RUN")[1].split()[0])
    shut = float(out.stdout.split("SHUTDOWN")[1])
    assert http_collector.wait_for("request", 1)
    assert run < 4, out.stdout  # not held by the stalled export
    assert shut < 5.5, out.stdout
    assert "spans dropped so far" in out.stderr


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tracing.init_otlp(None), "endpoint"),
        (lambda: tracing.init_otlp(service_name=3), "service_name"),
        (lambda: tracing.init_stdout(None), "service_name"),
        (lambda: tracing.init_langsmith(None), "api_key"),
        (lambda: tracing.init_langsmith("k", project_name=b"p"), "project_name"),
        (lambda: tracing.init_otlp_http(None, "s", {}), "endpoint"),
        (lambda: tracing.init_otlp_http("http://127.0.0.1:9/v1/traces", "s", [("a", "b")]), "headers"),
    ],
)
def test_argument_type_errors_name_the_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_a_header_value_that_is_not_a_str_raises_typeerror_and_installs_nothing():
    with pytest.raises(TypeError) as e:
        tracing.init_otlp_http("http://127.0.0.1:9/v1/traces", "s", {"a": 1})
    assert "headers" not in str(e.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: tracing.init_otlp("not a uri"),
        lambda: tracing.init_otlp("ftp://127.0.0.1:4317"),
        lambda: tracing.init_otlp_http("127.0.0.1 no scheme", "s", {}),
    ],
)
def test_an_endpoint_that_is_not_a_uri_is_an_exporter_error(call):
    with pytest.raises(RuntimeError, match=r"^otlp exporter build: invalid URI"):
        call()


def test_shutdown_is_harmless_without_init_and_twice():
    assert tracing.shutdown() is None
    assert tracing.shutdown() is None


def test_a_failed_init_leaves_the_earlier_installation_working(http_collector):
    out = run_child(f"""
import corvane.tracing as tracing
from corvane.graph import StateGraph
g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "first", {{}})
try:
    tracing.init_otlp("::bad::")
except RuntimeError as e:
    print("ERR", e)
g.invoke({{}})
tracing.shutdown()
tracing.shutdown()
""")
    assert out.returncode == 0, out.stderr
    assert "ERR otlp exporter build:" in out.stdout
    spans = http_collector.spans()
    assert [s["service"] for s in spans] == ["first"]


def test_a_second_init_replaces_the_first_and_spans_reach_the_new_exporter(http_collector):
    out = run_child(f"""
import corvane.tracing as tracing
from corvane.graph import StateGraph
g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "first", {{}})
g.invoke({{}})
tracing.init_otlp_http("{http_collector.url}{TRACES_PATH}", "second", {{}})  # flushes the first
g.invoke({{}})
tracing.shutdown()
""")
    assert out.returncode == 0, out.stderr
    assert [s["service"] for s in http_collector.spans()] == ["first", "second"]


def test_otlp_grpc_several_batches_over_one_exporter(grpc_collector):
    grpc_collector.reset()
    out = run_child(f"""
import corvane.tracing as tracing
from corvane.graph import StateGraph
g = StateGraph(); g.add_node("a", lambda s: None); g.set_entry("a"); g = g.compile()
tracing.init_otlp("{grpc_collector.url}")
for _ in range(1100):
    g.invoke({{}})
tracing.shutdown()
""")
    assert out.returncode == 0, out.stderr
    assert "span export failed" not in out.stderr
    assert len(grpc_collector.requests) >= 3  # batches of at most 512
    spans = grpc_collector.spans()
    assert len(spans) == 1100 and len({s["span_id"] for s in spans}) == 1100
    assert {s["service"] for s in spans} == {"corvane"}
