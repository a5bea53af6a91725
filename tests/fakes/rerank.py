"""The scoring rule the fake rerank routes share: a document's relevance is the share of the
query's distinct lowercase words that occur among its own words; ties keep the input order. The
answer holds the best `count` documents as {"index", "relevance_score"} hits."""

from __future__ import annotations


def rerank_hits(query: str, documents: list, count: int) -> list[dict]:
    words = {w for w in str(query).lower().split()}
    scored = []
    for i, doc in enumerate(documents):
        own = set(str(doc).lower().split())
        score = len(words & own) / len(words) if words else 0.0
        scored.append((score, i))
    scored.sort(key=lambda p: (-p[0], p[1]))
    return [{"index": i, "relevance_score": s} for s, i in scored[:max(count, 0)]]
