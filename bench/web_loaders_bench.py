"""Network loaders beside the usual Python route, against the fakes of tests/fakes on 127.0.0.1.

1. 2,000 small objects loaded from the S3 fake by S3Loader beside boto3 (list_objects_v2 paginator
   and get_object) making the same requests: 2 list pages of 1,000 and 2,000 GETs.
2. A 50,000-URL sitemap through SitemapLoader(max_urls=0) beside urllib plus xml.etree (fetch and
   collect the <loc> values).

Run: .venv/bin/python bench/web_loaders_bench.py
"""

import pathlib
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import boto3  # noqa: E402
import botocore.config  # noqa: E402

from corvane import loaders as L  # noqa: E402
from tests.fakes.s3 import ACCESS_KEY, SECRET_KEY, S3Service  # noqa: E402
from tests.fakes.web import WebService, urlset  # noqa: E402


def timed(fn, rounds=3):
    best, out = float("inf"), None
    for _ in range(rounds):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def s3_bench():
    fake = S3Service().start()
    for i in range(2000):
        fake.put("bench", f"docs/{i:05}.md", f"object {i} " * 8)
    client = boto3.client("s3", endpoint_url=fake.url, aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
                          region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))

    def with_boto3():
        out = []
        for page in client.get_paginator("list_objects_v2").paginate(Bucket="bench", PaginationConfig={"PageSize": 1000}):
            for o in page.get("Contents", []):
                body = client.get_object(Bucket="bench", Key=o["Key"])["Body"].read().decode()
                out.append({"id": f"s3://bench/{o['Key']}", "content": body, "etag": o["ETag"].strip('"')})
        return out

    loader = L.S3Loader(ACCESS_KEY, SECRET_KEY, "us-east-1", "bench", max_files=2000, base_url=fake.url)
    t_ours, ours = timed(loader.load, 2)
    t_peer, peer = timed(with_boto3, 2)
    assert len(ours) == len(peer) == 2000
    fake.stop()
    print(f"S3, 2,000 objects: S3Loader {t_ours:.3f}s, boto3 {t_peer:.3f}s, ratio {t_peer / t_ours:.2f}x")


def sitemap_bench():
    fake = WebService().start()
    fake.page("/sitemap.xml", urlset([f"https://example.test/page/{i}?a=1&b={i}" for i in range(50000)]),
              "application/xml")
    url = fake.url + "/sitemap.xml"

    def with_etree():
        body = urllib.request.urlopen(url).read()
        ns = "{http://www.sitemaps.org/schemas/sitemap/0.9}"
        return [e.text.strip() for e in ET.fromstring(body).iter(ns + "loc") if e.text and e.text.strip()]

    t_ours, ours = timed(L.SitemapLoader(url, max_urls=0).load, 5)
    t_peer, peer = timed(with_etree, 5)
    assert ours == [] and len(peer) == 50000
    fake.stop()
    print(f"sitemap, 50,000 URLs: SitemapLoader {t_ours:.4f}s, urllib+etree {t_peer:.4f}s, ratio {t_peer / t_ours:.2f}x")


if __name__ == "__main__":
    s3_bench()
    sitemap_bench()
