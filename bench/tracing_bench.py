"""Span export throughput over OTLP/HTTP: corvane's span layer and batch processor (driven from
bench/observability_bench.cpp) beside opentelemetry-sdk with its OTLP/HTTP exporter, both sending to
the same local collector (a process of its own that stores the bodies and decodes them with
opentelemetry-proto after the run, to check that every span arrived). Both sides use batches of 512
and a queue large enough to hold every span, so the figure is export throughput, not drops.

Also prints the instrumented-invoke overhead and the bus throughput (observability_bench).

Run: .venv/bin/python bench/tracing_bench.py [N]
"""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "build", "wheel", "bench", "observability_bench")


def collector_main():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    import threading

    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

    bodies = []
    lock = threading.Lock()

    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with lock:
                bodies.append(body)
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", "0")
            self.end_headers()

    srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("PORT", srv.server_address[1], flush=True)
    for line in sys.stdin:
        if line.strip() == "COUNT":
            with lock:
                taken = list(bodies)
                bodies.clear()
            n = 0
            for b in taken:
                req = ExportTraceServiceRequest.FromString(b)
                n += sum(len(ss.spans) for rs in req.resource_spans for ss in rs.scope_spans)
            print("SPANS", n, flush=True)


def sdk_spans_per_s(url, n):
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    provider = TracerProvider(resource=Resource.create({"service.name": "bench"}))
    provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(endpoint=url), max_queue_size=n + 1,
                                                   max_export_batch_size=512))
    tracer = provider.get_tracer("corvane")
    t0 = time.perf_counter()
    for i in range(n):
        with tracer.start_as_current_span("work", attributes={"i": i, "kind": "bench"}):
            pass
    provider.shutdown()
    return n / (time.perf_counter() - t0)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    col = subprocess.Popen([sys.executable, __file__, "--collector"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    port = int(col.stdout.readline().split()[1])
    url = f"http://127.0.0.1:{port}/v1/traces"

    def arrived():
        col.stdin.write("COUNT\n")
        col.stdin.flush()
        return int(col.stdout.readline().split()[1])

    out = subprocess.run([NATIVE, "spans", url, str(n)], capture_output=True, text=True, check=True).stdout
    ours = float(out.split("SPANS_PER_S")[1].split()[0])
    ours_arrived = arrived()
    peer = sdk_spans_per_s(url, n)
    peer_arrived = arrived()
    print(f"OTLP/HTTP export, {n} spans:")
    print(f"  corvane           {ours:12,.0f} spans/s  (arrived {ours_arrived})")
    print(f"  opentelemetry-sdk {peer:12,.0f} spans/s  (arrived {peer_arrived})")
    print(f"  ratio             {ours / peer:12.1f}x")
    col.stdin.close()
    col.wait()
    for mode in ("invoke", "bus"):
        print(subprocess.run([NATIVE, mode], capture_output=True, text=True, check=True).stdout, end="")


if __name__ == "__main__":
    if "--collector" in sys.argv:
        collector_main()
    else:
        main()
