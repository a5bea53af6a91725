"""The Bedrock and Cohere chat classes and the Bedrock, Cohere, Jina and Voyage embedding classes as
their families' extractors hand them to other bindings: each call reaches the one shared model."""

import pytest

from corvane import agents, embeddings, providers
from tests.fakes import bedrock as B, cohere as C, jina as J, voyage as V
from tests.fakes.openai import vector_for

INPUTS = [[{"role": "user", "content": "one"}], [{"role": "user", "content": "two"}]]


@pytest.mark.parametrize("kind", ["invoke", "converse", "cohere"])
def test_chat_classes_in_batch_chat(fake_service, kind):
    if kind == "cohere":
        fake = fake_service(C.CohereService)
        model = providers.CohereChat("k", "command-r", base_url=fake.url)
    else:
        fake = fake_service(B.BedrockService)
        cls = providers.BedrockChat if kind == "invoke" else providers.BedrockConverseChat
        model = cls(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "m:1", endpoint_override=fake.url)
    out = agents.batch_chat(model, INPUTS, max_concurrency=2)
    assert [r["text"] for r in out] == ["echo: one", "echo: two"]
    assert len(fake.requests) == 2


@pytest.mark.parametrize("kind", ["bedrock", "cohere", "jina", "voyage"])
def test_embedding_classes_in_concurrent_embedding(fake_service, kind):
    if kind == "bedrock":
        fake = fake_service(B.BedrockService)
        e = embeddings.BedrockEmbeddings(B.ACCESS_KEY, B.SECRET_KEY, "us-east-1", "amazon.titan-embed-text-v2:0", 8,
                                         endpoint_override=fake.url)
    elif kind == "cohere":
        fake = fake_service(C.CohereService)
        e = embeddings.CohereEmbeddings("k", "embed-english-v3.0", 8, base_url=fake.url)
    else:
        fake = fake_service(J.JinaService if kind == "jina" else V.VoyageService)
        cls = embeddings.JinaEmbeddings if kind == "jina" else embeddings.VoyageEmbeddings
        e = cls("k", "m", 8, base_url=fake.base_url, **({"output_dimensions": 8} if kind == "jina" else {}))
    texts = ["a", "b", "c"]
    assert embeddings.embed_documents_concurrent(e, texts, chunk_size=1, max_concurrency=2) == \
        [vector_for(t, 8) for t in texts]
    assert len(fake.requests) == 3
