"""OTLP trace collectors: over HTTP on the fakes frame (POST protobuf bodies to /v1/traces), and over
gRPC with grpcio's generic handler. Both decode every request with `opentelemetry-proto`; tests read
the decoded requests, or the spans flattened into plain dicts."""

from __future__ import annotations

import threading
from concurrent import futures

from .base import FakeService, RecordedRequest, Reply

TRACES_PATH = "/v1/traces"


def _decode(body: bytes):
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

    return ExportTraceServiceRequest.FromString(body)


def _any_value(v):
    kind = v.WhichOneof("value")
    return getattr(v, kind) if kind else None


def flatten(requests) -> list[dict]:
    """Every span of the decoded requests as a dict: service, scope, name, ids (hex), parent (hex
    or ""), attributes and events (name and attributes), start and end times."""
    spans = []
    for req in requests:
        for rs in req.resource_spans:
            resource = {kv.key: _any_value(kv.value) for kv in rs.resource.attributes}
            for ss in rs.scope_spans:
                for s in ss.spans:
                    spans.append({
                        "service": resource.get("service.name"),
                        "scope": ss.scope.name,
                        "name": s.name,
                        "trace_id": s.trace_id.hex(),
                        "span_id": s.span_id.hex(),
                        "parent": s.parent_span_id.hex(),
                        "kind": s.kind,
                        "start": s.start_time_unix_nano,
                        "end": s.end_time_unix_nano,
                        "attributes": {kv.key: _any_value(kv.value) for kv in s.attributes},
                        "events": [{"name": e.name, "attributes": {kv.key: _any_value(kv.value) for kv in e.attributes}}
                                   for e in s.events],
                    })
    return spans


class OtlpHttpCollector(FakeService):
    name = "otlp"

    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method == "POST" and request.route == TRACES_PATH:
            _decode(request.body)  # a body that does not decode fails the exchange with a 500
            return Reply.text(b"", content_type="application/x-protobuf")
        return super().handle(request)

    def decoded(self) -> list:
        with self._lock:
            bodies = [r.body for r in self.requests if r.route == TRACES_PATH]
        return [_decode(b) for b in bodies]

    def spans(self) -> list[dict]:
        return flatten(self.decoded())


class OtlpGrpcCollector:
    """A TraceService on 127.0.0.1 with a free port; records each request and its metadata."""

    def __init__(self) -> None:
        self.requests: list = []
        self.metadata: list[dict] = []
        self.status = None  # a grpc.StatusCode to fail every call with
        self._cond = threading.Condition()
        self._server = None
        self.port = 0

    def start(self) -> "OtlpGrpcCollector":
        import grpc
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as pb

        def export(request, context):
            with self._cond:
                self.requests.append(request)
                self.metadata.append(dict(context.invocation_metadata()))
                self._cond.notify_all()
            if self.status is not None:
                context.abort(self.status, "refused by the test")
            return pb.ExportTraceServiceResponse()

        handler = grpc.method_handlers_generic_handler(
            "opentelemetry.proto.collector.trace.v1.TraceService",
            {"Export": grpc.unary_unary_rpc_method_handler(
                export,
                request_deserializer=pb.ExportTraceServiceRequest.FromString,
                response_serializer=pb.ExportTraceServiceResponse.SerializeToString)})
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self._server.add_generic_rpc_handlers((handler,))
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()
        return self

    def stop(self) -> None:
        if self._server:
            self._server.stop(None)
            self._server = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def reset(self) -> None:
        with self._cond:
            self.requests.clear()
            self.metadata.clear()
            self.status = None

    def spans(self) -> list[dict]:
        with self._cond:
            return flatten(list(self.requests))


SERVICE = OtlpHttpCollector
