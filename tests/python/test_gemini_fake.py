"""The Gemini fake checked with the official `google-genai` client: what the fake serves must parse
as the real service's replies do, so the corvane tests against it test the real wire format."""

import google.oauth2.credentials
import pytest
from google import genai
from google.genai import errors, types

from tests.fakes import gemini as F
from tests.fakes.base import Reply
from tests.fakes.openai import vector_for


@pytest.fixture()
def fake(fake_service):
    return fake_service(F.GeminiService)


@pytest.fixture()
def client(fake):
    return genai.Client(api_key="gm-key", http_options=public_api(fake))


def public_api(fake):
    return types.HttpOptions(base_url=fake.url, api_version="v1beta", timeout=10_000)


def test_generate_content_default_and_scripted(fake, client):
    r = client.models.generate_content(model="gemini-2.0-flash", contents="hi there")
    assert r.text == "echo: hi there"
    assert r.candidates[0].finish_reason == types.FinishReason.STOP
    assert r.usage_metadata.total_token_count == r.usage_metadata.prompt_token_count + r.usage_metadata.candidates_token_count
    req = fake.last_request()
    assert req.route == "/v1beta/models/gemini-2.0-flash:generateContent"
    assert "gm-key" in (req.header("x-goog-api-key"), req.query.get("key", [None])[0])

    fake.script(Reply.json(F.reply([F.text("thinking...", thought=True), F.text("Sure."), F.function_call("lookup", {"q": "x"})])))
    r = client.models.generate_content(model="gemini-2.0-flash", contents="q")
    assert r.function_calls[0].name == "lookup" and r.function_calls[0].args == {"q": "x"}
    assert r.candidates[0].content.parts[0].thought is True


def test_blocked_prompt(fake, client):
    fake.script(Reply.json(F.blocked()))
    r = client.models.generate_content(model="gemini-2.0-flash", contents="bad")
    assert r.candidates is None
    assert r.prompt_feedback.block_reason == types.BlockedReason.SAFETY


def test_stream(fake, client):
    fake.script(F.sse(F.stream_chunks(["Hel", "lo"], calls=[F.function_call("now", {})], finish="STOP"), split=3))
    chunks = list(client.models.generate_content_stream(model="gemini-2.0-flash", contents="hi"))
    assert "".join(c.text or "" for c in chunks) == "Hello"
    assert [fc.name for c in chunks for fc in (c.function_calls or [])] == ["now"]
    assert chunks[-1].candidates[0].finish_reason == types.FinishReason.STOP
    req = fake.last_request()
    assert req.route == "/v1beta/models/gemini-2.0-flash:streamGenerateContent" and req.query["alt"] == ["sse"]
    # The default answer streams too.
    assert "".join(c.text or "" for c in client.models.generate_content_stream(
        model="gemini-2.0-flash", contents="abc")) == "echo: abc"


def test_embed_content(fake, client):
    r = client.models.embed_content(model="text-embedding-004", contents=["a", "bb"],
                                    config=types.EmbedContentConfig(task_type="RETRIEVAL_DOCUMENT",
                                                                    output_dimensionality=4))
    assert [e.values for e in r.embeddings] == [vector_for("a", 4), vector_for("bb", 4)]
    assert fake.last_request().route == "/v1beta/models/text-embedding-004:batchEmbedContents"


@pytest.mark.parametrize("status, exc", [(400, errors.ClientError), (429, errors.ClientError),
                                         (503, errors.ServerError)])
def test_error_statuses(fake, client, status, exc):
    fake.script(F.error(status, "nope"))
    with pytest.raises(exc) as info:
        client.models.generate_content(model="gemini-2.0-flash", contents="x")
    assert info.value.code == status and info.value.message == "nope"


def test_key_checked():
    with F.GeminiService(api_key="right") as fake:
        bad = genai.Client(api_key="wrong", http_options=public_api(fake))
        with pytest.raises(errors.ClientError, match="API key not valid"):
            bad.models.generate_content(model="m", contents="x")


def test_vertex_with_fixed_token():
    with F.GeminiService(access_token="ya29.fixed") as fake:
        def vertex_client(token):
            creds = google.oauth2.credentials.Credentials(token=token)
            return genai.Client(vertexai=True, project="proj", location="us-central1", credentials=creds,
                                http_options=types.HttpOptions(base_url=fake.url, api_version="v1"))
        good = vertex_client("ya29.fixed")
        r = good.models.generate_content(model="gemini-2.0-flash", contents="hi")
        assert r.text == "echo: hi"
        req = fake.last_request()
        assert req.route == "/v1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.0-flash:generateContent"
        assert req.header("Authorization") == "Bearer ya29.fixed"
        other = vertex_client("ya29.other")
        with pytest.raises(errors.ClientError) as info:
            other.models.generate_content(model="gemini-2.0-flash", contents="hi")
        assert info.value.code == 401
