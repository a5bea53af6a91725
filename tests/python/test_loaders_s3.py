"""corvane.loaders.S3Loader against the S3 fake (checked with boto3) and a real moto server."""

import concurrent.futures
import datetime
import os
import socket
import subprocess
import sys
import urllib.request

import pytest

from corvane import loaders as L
from tests.fakes.base import Reply
from tests.fakes.s3 import ACCESS_KEY, SECRET_KEY

boto3 = pytest.importorskip("boto3")
import botocore.auth  # noqa: E402
import botocore.awsrequest  # noqa: E402
import botocore.config  # noqa: E402
import botocore.credentials  # noqa: E402


def loader(fake, **kw):
    kw.setdefault("base_url", fake.url)
    return L.S3Loader(ACCESS_KEY, SECRET_KEY, "us-east-1", "bk", **kw)


def lists(fake):
    return [r.path for r in fake.requests if "?" in r.path]


def gets(fake):
    return [r.path for r in fake.requests if "?" not in r.path]


def listing(contents, truncated="false", token=None):
    blocks = "".join(f"<Contents>{c}</Contents>" for c in contents)
    tok = f"<NextContinuationToken>{token}</NextContinuationToken>" if token else ""
    return Reply.text(f"<ListBucketResult><IsTruncated>{truncated}</IsTruncated>{tok}{blocks}</ListBucketResult>",
                      200, "application/xml")


# -- the fake speaks S3 ------------------------------------------------------------------------------

def test_fake_answers_boto3(s3_fake):
    for i in range(5):
        s3_fake.put("bk", f"d/k{i}&x.txt", f"body {i}")
    client = boto3.client("s3", endpoint_url=s3_fake.url, aws_access_key_id=ACCESS_KEY,
                          aws_secret_access_key=SECRET_KEY, region_name="us-east-1",
                          config=botocore.config.Config(s3={"addressing_style": "path"}))
    pages = list(client.get_paginator("list_objects_v2").paginate(Bucket="bk", Prefix="d/",
                                                                   PaginationConfig={"PageSize": 2}))
    assert len(pages) == 3
    assert [o["Key"] for p in pages for o in p["Contents"]] == [f"d/k{i}&x.txt" for i in range(5)]
    assert pages[0]["Contents"][0]["ETag"].startswith('"')
    assert client.get_object(Bucket="bk", Key="d/k3&x.txt")["Body"].read() == b"body 3"
    bad = boto3.client("s3", endpoint_url=s3_fake.url, aws_access_key_id=ACCESS_KEY, aws_secret_access_key="wrong",
                       region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))
    with pytest.raises(Exception, match="SignatureDoesNotMatch"):
        bad.list_objects_v2(Bucket="bk")


def test_signature_matches_botocore(s3_fake, monkeypatch):
    s3_fake.session_token = "session/token=="
    s3_fake.put("bk", "a b/c.md", "x")
    docs = loader(s3_fake, session_token="session/token==", prefix="a b/").load()
    assert [d["id"] for d in docs] == ["s3://bk/a b/c.md"]
    creds = botocore.credentials.Credentials(ACCESS_KEY, SECRET_KEY, "session/token==")
    for r in s3_fake.requests:
        assert [k.lower() for k, _ in r.headers][:1] == ["host"]
        when = datetime.datetime.strptime(r.header("x-amz-date"), "%Y%m%dT%H%M%SZ")
        # botocore signs at its own clock's reading: hold that clock at the instant our request was signed,
        # or a request sent just before a second turns over is checked against the next second's key.
        monkeypatch.setattr(botocore.auth, "get_current_datetime", lambda when=when: when)
        aws = botocore.awsrequest.AWSRequest(method="GET", url=s3_fake.url + r.path)
        signer = botocore.auth.S3SigV4Auth(creds, "s3", "us-east-1")
        aws.headers["X-Amz-Content-SHA256"] = r.header("x-amz-content-sha256")
        signer.add_auth(aws)
        assert r.header("Authorization") == aws.headers["Authorization"]
        assert r.header("x-amz-security-token") == "session/token=="


# -- requests -----------------------------------------------------------------------------------------

def test_first_request_and_documents(s3_fake):
    s3_fake.put("bk", "dir a/k&1.md", "one")
    s3_fake.put("bk", "dir a/k2.md", "two")
    docs = loader(s3_fake).load()
    assert lists(s3_fake) == ["/bk?list-type=2&max-keys=500"]
    assert s3_fake.requests[0].header("host") == f"127.0.0.1:{s3_fake.port}"
    assert gets(s3_fake) == ["/bk/dir%20a/k%261.md", "/bk/dir%20a/k2.md"]
    assert docs[0] == {"content": "one", "id": "s3://bk/dir a/k&1.md",
                       "metadata": {"key": "dir a/k&1.md", "size": 3, "last_modified": "2026-01-01T00:00:00.000Z",
                                    "etag": "f97c5d29941bfb1b2fdab0874906ab82", "bucket": "bk",
                                    "source": "s3://bk/dir a/k&1.md"}}


def test_paging_prefix_token_and_caps(s3_fake):
    for i in range(7):
        s3_fake.put("bk", f"p q/{i}.md", str(i))
    s3_fake.put("bk", "other.md", "no")
    docs = loader(s3_fake, prefix="p q/", max_files=3).load()
    assert [d["content"] for d in docs] == ["0", "1", "2"]
    assert lists(s3_fake) == ["/bk?list-type=2&max-keys=3&prefix=p%20q%2F"]  # cap reached: no next page

    s3_fake.requests.clear()
    # The page size stays max_files; the excluded key leaves room for one object of page two.
    docs = loader(s3_fake, prefix="p q/", max_files=5, exclude_paths=["/0."]).load()
    assert [d["content"] for d in docs] == ["1", "2", "3", "4", "5"]
    assert len(lists(s3_fake)) == 2 and gets(s3_fake)[-1] == "/bk/p%20q/5.md"
    second = lists(s3_fake)[1]
    # The token (it holds "+" and "/") is encoded and sorts first.
    assert second.startswith("/bk?continuation-token=1%2B%2F") and second.endswith("&list-type=2&max-keys=5&prefix=p%20q%2F")

    s3_fake.requests.clear()
    assert loader(s3_fake, max_files=0).load() == []
    assert [r.path for r in s3_fake.requests] == ["/bk?list-type=2&max-keys=1"]

    s3_fake.requests.clear()
    assert len(loader(s3_fake, max_files=2500).load()) == 8
    assert lists(s3_fake) == ["/bk?list-type=2&max-keys=1000"]


@pytest.mark.parametrize("kwargs, want", [
    ({}, ["a.MD", "b.txt", "c.markdown", "e.md"]),
    ({"extensions": ["MD"]}, ["a.MD", "e.md"]),
    ({"extensions": ("TXT", ".Md")}, ["a.MD", "b.txt", "e.md"]),
    ({"exclude_paths": []}, ["a.MD", "b.txt", "c.markdown", "d/.git/x.md", "d/node_modules/y.md", "e.md"]),
    ({"exclude_paths": [""]}, []),
    ({"exclude_paths": ["a.", "e"]}, ["b.txt", "c.markdown", "d/.git/x.md"]),
    ({"max_file_size_bytes": 2}, ["a.MD", "e.md"]),
])
def test_filters(s3_fake, kwargs, want):
    for key, body in [("a.MD", "aa"), ("b.txt", "bbb"), ("c.markdown", "ccc"), ("d/.git/x.md", "x"),
                      ("d/node_modules/y.md", "y"), ("e.md", "")]:
        s3_fake.put("bk", key, body)
    docs = loader(s3_fake, **kwargs).load()
    assert [d["metadata"]["key"] for d in docs] == want
    assert len(gets(s3_fake)) == len(want)  # filtered objects are never fetched


def test_keys_with_dot_segments_load_their_own_bytes(s3_fake):
    """S3 resolves no "." or ".." in a key: the path goes out as built and signed, never rewritten
    by the client into another key or out of the bucket."""
    keys = {"a/../b.txt": "dots a", "./c.txt": "dot c", "../other/secret.txt": "dots up",
            "b.txt": "plain b", "c.txt": "plain c", "x/./y/..": "trailing"}
    for key, body in keys.items():
        s3_fake.put("bk", key, body)
    s3_fake.put("other", "secret.txt", "not in bk")
    docs = loader(s3_fake).load()
    assert {d["metadata"]["key"]: d["content"] for d in docs} == keys
    assert sorted(gets(s3_fake)) == sorted(f"/bk/{k}" for k in keys)


def test_listing_values(s3_fake):
    s3_fake.route("GET", "/bk/a", Reply.text("A"))
    s3_fake.route("GET", "/bk/a&b", Reply.text("AB"))
    s3_fake.route("GET", "/bk/big", Reply.text("B"))
    s3_fake.route("GET", "/bk/c", Reply.text("C"))
    s3_fake.script(listing([
        "<Key>a</Key><ETag>\"\"e1\"</ETag><LastModified>t&amp;1</LastModified>",  # no Size: 0, never filtered
        "<Key>a&amp;b</Key><Size>+2</Size><ETag>&quot;e2&quot;</ETag>",
        "<Key></Key><Size>1</Size>",
        "<Size>1</Size>",
        "<Key>big</Key><Size>99999999999999999999</Size>",  # overflow reads as 0
        "<Key>c</Key><Size>1x</Size>",
    ], truncated=" TRUE ", token=None))
    docs = loader(s3_fake, max_file_size_bytes=1).load()
    assert [(d["metadata"]["key"], d["metadata"]["size"], d["metadata"]["etag"], d["metadata"]["last_modified"])
            for d in docs] == [("a", 0, "e1", "t&1"), ("big", 0, "", ""), ("c", 0, "", "")]
    assert gets(s3_fake) == ["/bk/a", "/bk/big", "/bk/c"]  # "+2" > 1: not fetched


def test_truncation_flag_and_token(s3_fake):
    s3_fake.route("GET", "/bk/a", Reply.text("A"))
    pages = [listing(["<Key>a</Key>"], truncated="\n TRUE ", token="t&amp;1/+"),
             listing(["<Key>a</Key>"], truncated="yes", token="t2")]
    s3_fake.route("GET", "/bk", lambda request: pages.pop(0))
    assert len(loader(s3_fake).load()) == 2
    assert lists(s3_fake)[1] == "/bk?continuation-token=t%261%2F%2B&list-type=2&max-keys=500"


def test_skips_and_failures(s3_fake):
    s3_fake.put("bk", "a.md", "A")
    s3_fake.put("bk", "b.md", b"\xff\xfe")
    s3_fake.put("bk", "c.md", "C")
    s3_fake.route("GET", "/bk/c.md", Reply.text("<Error><Code>NoSuchKey</Code></Error>", 404, "application/xml"))
    assert [d["content"] for d in loader(s3_fake).load()] == ["A"]

    with pytest.raises(RuntimeError) as e:
        L.S3Loader(ACCESS_KEY, "wrong-secret", "us-east-1", "bk", base_url=s3_fake.url).load()
    assert str(e.value).startswith("s3 list 403: <?xml")
    assert "SignatureDoesNotMatch" in str(e.value) and "wrong-secret" not in str(e.value)

    cases = [
        ([Reply.rate_limited("30", "<Error><Code>SlowDown</Code></Error>")], "s3 list 429: <Error><Code>SlowDown</Code></Error>"),
        ([Reply(fault="reset", before_head=True)] * 3, "s3 list send: "),
        ([Reply(200, b"<ListBucketResult>", fault="truncate")], "s3 list read: "),
        ([listing(["<Key>a.md</Key>"]), Reply(200, b"partial", fault="reset")], "s3 get read: "),
        # A GET that dies before any answer on a reused connection is tried once more on a new one.
        ([listing(["<Key>a.md</Key>"])] + [Reply(fault="reset", before_head=True)] * 3, "s3 get send: "),
    ]
    for replies, text in cases:
        s3_fake.reset()
        s3_fake.put("bk", "a.md", "A")
        s3_fake.script(*replies)
        with pytest.raises(RuntimeError) as e:
            loader(s3_fake).load()
        assert str(e.value).startswith(text), (text, str(e.value))
    s3_fake.reset()
    with pytest.raises(RuntimeError, match="(?s)^s3 list 404: .*NoSuchBucket"):
        L.S3Loader(ACCESS_KEY, SECRET_KEY, "us-east-1", "nobucket", base_url=s3_fake.url).load()


def test_repeated_continuation_token_fails(s3_fake):
    for i in range(5):
        s3_fake.put("bk", f"{i}.md", str(i))
    s3_fake.repeat_token = True
    with pytest.raises(RuntimeError, match="^s3 list: page cursor repeated$"):
        loader(s3_fake, max_files=2, exclude_paths=["0", "1", "2", "3"]).load()


def test_two_threads_share_one_loader(s3_fake):
    for i in range(20):
        s3_fake.put("bk", f"k{i:02}.md", f"v{i}")
    one = loader(s3_fake)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda _: one.load(), range(2)))
    assert results[0] == results[1] and len(results[0]) == 20


@pytest.mark.parametrize("kwargs, error, text", [
    ({"extensions": "md"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"exclude_paths": ".git/"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"extensions": [1]}, TypeError, ""),
    ({"max_files": None}, TypeError, ""),
    ({"max_file_size_bytes": -1}, OverflowError, ""),
    ({"timeout_s": 2.5}, TypeError, ""),
])
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error) as e:
        L.S3Loader("id", "secret", "r", "b", **kwargs)
    assert text in str(e.value)


def test_repr_hides_credentials():
    text = repr(L.S3Loader("AKID", "s3cr3t", "eu-west-1", "bk", session_token="tok3n"))
    assert "bk" in text and "s3cr3t" not in text and "tok3n" not in text


# -- a real S3-compatible server --------------------------------------------------------------------

@pytest.fixture(scope="session")
def moto_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    exe = os.path.join(os.path.dirname(sys.executable), "moto_server")
    proc = subprocess.Popen([exe, "-H", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen(url + "/moto-api/", timeout=1)
                break
            except OSError:
                if proc.poll() is not None:
                    pytest.fail("moto_server exited")
                import time
                time.sleep(0.05)
        yield url
    finally:
        proc.kill()
        proc.wait()


def test_reads_moto(moto_url):
    client = boto3.client("s3", endpoint_url=moto_url, aws_access_key_id="testing", aws_secret_access_key="testing",
                          region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))
    client.create_bucket(Bucket="real")
    # Over 1,000 keys under a prefix holding "/" and a space: two pages of 1,000. Only the few
    # Markdown objects are fetched, which keeps the test short.
    keys = [f"docs/a b/{i:04}.txt" for i in range(1001)] + ["docs/a b/0500.md", "docs/a b/x&y.md", "docs/a b/z.md",
                                                             "other/z.md"]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda k: client.put_object(Bucket="real", Key=k, Body=f"text of {k}".encode()), keys))
    docs = L.S3Loader("testing", "testing", "us-east-1", "real", prefix="docs/a b/", extensions=["md"],
                      max_files=5000, base_url=moto_url).load()
    assert [d["metadata"]["key"] for d in docs] == ["docs/a b/0500.md", "docs/a b/x&y.md", "docs/a b/z.md"]
    amp = docs[1]
    assert amp["content"] == "text of docs/a b/x&y.md" and amp["id"] == "s3://real/docs/a b/x&y.md"
    assert amp["metadata"]["etag"] == client.head_object(Bucket="real", Key="docs/a b/x&y.md")["ETag"].strip('"')
    assert amp["metadata"]["size"] == len("text of docs/a b/x&y.md")
    # The whole bucket, capped: the first 1,000 keys in order come from one page.
    docs = L.S3Loader("testing", "testing", "us-east-1", "real", max_files=3, base_url=moto_url).load()
    assert [d["metadata"]["key"] for d in docs] == ["docs/a b/0000.txt", "docs/a b/0001.txt", "docs/a b/0002.txt"]
