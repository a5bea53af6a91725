"""S3 with path-style addressing: ListObjectsV2 (GET /{bucket}?list-type=2) and GetObject
(GET /{bucket}/{key}). Every request must carry a valid AWS Signature Version 4 for the service
"s3" made with the fake's credentials and its own host and port, else 403 with the service's
SignatureDoesNotMatch or InvalidAccessKeyId error body. Listings page by max-keys with opaque
continuation tokens; values are XML-escaped as S3 writes them (ETag quotes as "&quot;").
`repeat_token = True` makes every page hand out the first page's token again."""

from __future__ import annotations

import base64
import datetime
import hashlib
import hmac
import urllib.parse
from xml.sax.saxutils import escape

from .base import FakeService, RecordedRequest, Reply

ACCESS_KEY = "AKIDFAKEEXAMPLE"
SECRET_KEY = "fake/secret+key"


def _s3_error(status: int, code: str, message: str) -> Reply:
    body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{escape(message)}</Message>'
            f'<RequestId>4442587FB7D0A2F9</RequestId></Error>')
    return Reply.text(body, status, "application/xml")


def _uri_encode(text: str) -> str:
    return urllib.parse.quote(text, safe="-_.~")


def _canonical_query(raw: str) -> str:
    pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True)
    return "&".join(f"{_uri_encode(k)}={_uri_encode(v)}" for k, v in sorted(pairs))


def _sign_key(secret: str, date: str, region: str) -> bytes:
    key = ("AWS4" + secret).encode()
    for part in (date, region, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


class S3Service(FakeService):
    name = "s3"

    def __init__(self) -> None:
        super().__init__()
        self.access_key = ACCESS_KEY
        self.secret_key = SECRET_KEY
        self.session_token: str | None = None
        self.buckets: dict[str, dict[str, bytes]] = {}
        self.repeat_token = False

    def reset(self) -> None:
        super().reset()
        self.buckets = {}
        self.session_token = None
        self.repeat_token = False

    def put(self, bucket: str, key: str, body: str | bytes) -> None:
        self.buckets.setdefault(bucket, {})[key] = body.encode() if isinstance(body, str) else body

    # -- signature ------------------------------------------------------------------------
    def _check_signature(self, request: RecordedRequest) -> Reply | None:
        auth = request.header("Authorization") or ""
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return _s3_error(403, "AccessDenied", "Access Denied")
        fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(",") if "=" in p)
        try:
            key_id, date, region, service, term = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
            given = fields["Signature"]
        except (KeyError, ValueError):
            return _s3_error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
        if key_id != self.access_key:
            return _s3_error(403, "InvalidAccessKeyId",
                             "The AWS Access Key Id you provided does not exist in our records.")
        if self.session_token is not None and request.header("x-amz-security-token") != self.session_token:
            return _s3_error(403, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        if "host" not in signed or request.header("host") != f"127.0.0.1:{self.port}":
            return _s3_error(403, "SignatureDoesNotMatch", "The host is not signed or is not this server")
        amz_date = request.header("x-amz-date") or ""
        payload_hash = request.header("x-amz-content-sha256") or ""
        if payload_hash != hashlib.sha256(request.body).hexdigest() and payload_hash != "UNSIGNED-PAYLOAD":
            return _s3_error(400, "XAmzContentSHA256Mismatch", "The provided x-amz-content-sha256 header does not match")
        parts = urllib.parse.urlsplit(request.path)
        canonical_headers = "".join(f"{h}:{' '.join((request.header(h) or '').split())}\n" for h in signed)
        canonical = "\n".join([request.method, parts.path, _canonical_query(parts.query), canonical_headers,
                               ";".join(signed), payload_hash])
        scope = f"{date}/{region}/{service}/{term}"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        expected = hmac.new(_sign_key(self.secret_key, date, region), to_sign.encode(), hashlib.sha256).hexdigest()
        if service != "s3" or not hmac.compare_digest(expected, given):
            return _s3_error(403, "SignatureDoesNotMatch",
                             "The request signature we calculated does not match the signature you provided.")
        return None

    # -- requests -------------------------------------------------------------------------
    def handle(self, request: RecordedRequest) -> Reply:
        scripted = self.scripted(request)
        if scripted is not None:
            return scripted
        if request.method != "GET":
            return _s3_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")
        refused = self._check_signature(request)
        if refused is not None:
            return refused
        path = urllib.parse.unquote(request.route)
        bucket, _, key = path[1:].partition("/")
        objects = self.buckets.get(bucket)
        if objects is None:
            return _s3_error(404, "NoSuchBucket", "The specified bucket does not exist")
        if not key:
            return self._list(bucket, objects, request)
        body = objects.get(key)
        if body is None:
            return _s3_error(404, "NoSuchKey", "The specified key does not exist.")
        return Reply(200, body, [("Content-Type", "application/octet-stream"),
                                 ("ETag", f'"{hashlib.md5(body).hexdigest()}"'),
                                 ("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT")])

    def _list(self, bucket: str, objects: dict[str, bytes], request: RecordedRequest) -> Reply:
        q = {k: v[-1] for k, v in request.query.items()}
        if q.get("list-type") != "2":
            return _s3_error(400, "InvalidArgument", "Only ListObjectsV2 is served here")
        prefix = q.get("prefix", "")
        max_keys = max(0, min(int(q.get("max-keys", "1000")), 1000))
        keys = sorted(k for k in objects if k.startswith(prefix))
        start = 0
        if "continuation-token" in q:
            try:
                token = q["continuation-token"]
                if not token.startswith("1+/"):
                    raise ValueError(token)
                after = base64.b64decode(token[3:], validate=True).decode()
            except ValueError:
                return _s3_error(400, "InvalidArgument", "The continuation token provided is incorrect")
            start = next((i for i, k in enumerate(keys) if k > after), len(keys))
        page = keys[start:start + max_keys]
        truncated = start + max_keys < len(keys)
        out = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
               f"<Name>{escape(bucket)}</Name><Prefix>{escape(prefix)}</Prefix><KeyCount>{len(page)}</KeyCount>",
               f"<MaxKeys>{max_keys}</MaxKeys><IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
        if "continuation-token" in q:
            out.append(f"<ContinuationToken>{escape(q['continuation-token'])}</ContinuationToken>")
        if truncated:
            last = (keys[max_keys - 1] if self.repeat_token else page[-1])
            # Real tokens are base64 text too; the "+" and "/" make clients encode them.
            token = "1+/" + base64.b64encode(last.encode()).decode()
            out.append(f"<NextContinuationToken>{escape(token)}</NextContinuationToken>")
        for k in page:
            body = objects[k]
            out.append(f"<Contents><Key>{escape(k)}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                       f"<ETag>&quot;{hashlib.md5(body).hexdigest()}&quot;</ETag><Size>{len(body)}</Size>"
                       "<StorageClass>STANDARD</StorageClass></Contents>")
        out.append("</ListBucketResult>")
        return Reply.text("".join(out), 200, "application/xml")


SERVICE = S3Service
