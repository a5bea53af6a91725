"""The native request signer against botocore's SigV4Auth over a table of requests, signed at the same
instant. Our signer takes the canonical path and query exactly as given, so it is handed what
botocore signs: for services other than S3 that is the sent path encoded once more. (Where the two
differ on purpose, repeated header names and runs of inner spaces, see tests/cpp/net/sigv4_test.cpp.)"""

import datetime
import glob
import hashlib
import json
import pathlib
import subprocess
import urllib.parse

import pytest
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ROOT = pathlib.Path(__file__).resolve().parents[2]
AK, SK, TOKEN = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "FwoGZXIvYXdzEJr//////////wEaDH=="


def tool():
    found = glob.glob(str(ROOT / "build" / "*" / "src" / "net" / "aws_wire_tool"))
    assert found, "aws_wire_tool is built with the C++ tests (scripts/build)"
    return found[0]


CASES = [
    # url (as sent), method, payload, extra headers, token, region, service
    ("https://bedrock-runtime.us-east-1.amazonaws.com/model/amazon.titan-embed-text-v2%3A0/invoke", "POST",
     b'{"inputText":"hi"}', [("content-type", "application/json")], None, "us-east-1", "bedrock"),
    ("https://bedrock-runtime.eu-west-3.amazonaws.com/model/arn%3Aaws%3Abedrock%3Aeu-west-3%3A1%3A"
     "inference-profile/eu.anthropic.claude-3-haiku%3A0/converse", "POST", "{\"text\":\"héllo ✓\"}".encode(),
     [("content-type", "application/json")], TOKEN, "eu-west-3", "bedrock"),
    ("http://127.0.0.1:8080/model/m/invoke", "post", b"", [], None, "us-west-2", "bedrock"),
    ("https://example.amazonaws.com:8443/a%20b/%C3%A9", "GET", b"", [("X-Custom", "  padded value\t")], TOKEN,
     "ap-south-1", "execute-api"),
    ("https://bucket.s3.us-east-1.amazonaws.com/dir/file.txt?list-type=2&prefix=a%2Fb&continuation-token=x%3D%3D",
     "GET", b"", [], None, "us-east-1", "s3"),
    ("https://example.amazonaws.com/", "PUT", bytes(range(256)) * 40,
     [("Content-Type", "application/octet-stream"), ("x-amz-meta-a", "1"), ("Zeta", "z"), ("accept", "*/*")], None,
     "us-east-1", "custom"),
]


def canonical(url, service):
    parts = urllib.parse.urlsplit(url)
    path = parts.path or "/"
    if service != "s3":
        path = urllib.parse.quote(path, safe="/~")
    pairs = sorted((urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                   for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
    host = parts.hostname + (f":{parts.port}" if parts.port and parts.port not in (80, 443) else "")
    return host, path, "&".join(f"{k}={v}" for k, v in pairs)


def botocore_authorization(url, method, payload, headers, token, region, service, amz_date):
    h = dict(headers)
    h["X-Amz-Date"] = amz_date
    h["X-Amz-Content-SHA256"] = hashlib.sha256(payload).hexdigest()
    if token:
        h["X-Amz-Security-Token"] = token
    req = AWSRequest(method=method.upper(), url=url, data=payload, headers=h)
    req.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(AK, SK, token), service, region)
    canon = auth.canonical_request(req)
    signature = auth.signature(auth.string_to_sign(req, canon), req)
    signed = auth.signed_headers(auth.headers_to_sign(req))
    return f"AWS4-HMAC-SHA256 Credential={AK}/{auth.credential_scope(req)}, SignedHeaders={signed}, Signature={signature}"


def test_signatures_agree_with_botocore():
    amz_date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    lines = []
    for url, method, payload, headers, token, region, service in CASES:
        host, path, query = canonical(url, service)
        lines.append(json.dumps({"method": method, "host": host, "path": path, "query": query,
                                 "payload_hex": payload.hex(), "headers": headers, "region": region,
                                 "service": service, "time": amz_date, "access_key": AK, "secret": SK, "token": token}))
    out = subprocess.run([tool(), "sign"], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    ours = [json.loads(line) for line in out.stdout.splitlines()]
    assert len(ours) == len(CASES)
    for case, got in zip(CASES, ours):
        assert got["authorization"] == botocore_authorization(*case, amz_date), case[0]
        assert got["x_amz_content_sha256"] == hashlib.sha256(case[2]).hexdigest()
