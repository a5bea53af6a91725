"""The Bedrock fake checked with boto3: every operation our models use, the signature check (a
wrong secret gets the service's 403), the stream encoding (boto3 verifies both CRCs of every
message) split and merged across chunks, and exception frames."""

import json

import boto3
import botocore.config
import botocore.exceptions
import pytest

from tests.fakes import bedrock as B


@pytest.fixture()
def fake(fake_service):
    return fake_service(B.BedrockService)


def client(fake, key=B.ACCESS_KEY, secret=B.SECRET_KEY, token=None, url=None):
    return boto3.client("bedrock-runtime", endpoint_url=url or fake.url, region_name="us-east-1",
                        aws_access_key_id=key, aws_secret_access_key=secret, aws_session_token=token,
                        config=botocore.config.Config(retries={"max_attempts": 1}))


@pytest.mark.parametrize("model_id", ["amazon.titan-embed-text-v2:0",
                                      "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.amazon.titan-embed-text-v2:0"])
def test_invoke_model_signed_and_answered(fake, model_id):
    reply = client(fake).invoke_model(modelId=model_id, body=json.dumps({"inputText": "hi", "dimensions": 4}))
    assert json.loads(reply["body"].read())["embedding"] == B.vector_for("hi", 4)
    assert fake.accepted[-1][1] == model_id


def test_wrong_secret_and_missing_token_get_403(fake):
    for c in (client(fake, secret="wrong"), client(fake, key=B.TEMP_ACCESS_KEY, secret=B.TEMP_SECRET_KEY)):
        with pytest.raises(botocore.exceptions.ClientError) as info:
            c.invoke_model(modelId="amazon.titan-embed-text-v2:0", body=b'{"inputText":"x"}')
        assert info.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403
        assert info.value.response["Error"]["Message"] == B.SIGNATURE_MISMATCH
    ok = client(fake, key=B.TEMP_ACCESS_KEY, secret=B.TEMP_SECRET_KEY, token=B.SESSION_TOKEN)
    ok.invoke_model(modelId="amazon.titan-embed-text-v2:0", body=b'{"inputText":"x"}')
    assert fake.accepted == [("/model/amazon.titan-embed-text-v2%3A0/invoke", "amazon.titan-embed-text-v2:0")]


def test_prefix_is_stripped_before_the_check(fake):
    # boto3 signs the path it sends (prefix included), so only the fake's stripping makes it pass:
    # the fake must see a 403 here, as the real service would.
    with pytest.raises(botocore.exceptions.ClientError):
        client(fake, url=fake.url + "/proxy").converse(modelId="m", messages=[{"role": "user", "content": [{"text": "x"}]}])


@pytest.mark.parametrize("split, merge", [(None, False), (3, False), (None, True)])
def test_invoke_stream_frames(fake, split, merge):
    events = B.anthropic_stream_events(["Hel", "lo"], tool_uses=[{"id": "t1", "name": "calc", "input": {"a": 1}}])
    fake.script(B.event_stream([B.chunk_frame(e) for e in events], split=split, merge=merge))
    reply = client(fake).invoke_model_with_response_stream(modelId="anthropic.claude-3", body=b"{}")
    got = [json.loads(ev["chunk"]["bytes"]) for ev in reply["body"]]
    assert got == events


def test_converse_and_its_stream(fake):
    c = client(fake)
    out = c.converse(modelId="meta.llama3:0", messages=[{"role": "user", "content": [{"text": "hi"}]}])
    assert out["output"]["message"]["content"] == [{"text": "echo: hi"}]
    assert out["usage"] == {"inputTokens": 7, "outputTokens": 3, "totalTokens": 10}
    fake.script(B.event_stream(B.converse_stream_frames(["a", "b"], tool_uses=[{"id": "t", "name": "f", "input": {"x": 1}}]),
                               split=5))
    events = list(c.converse_stream(modelId="m", messages=[{"role": "user", "content": [{"text": "hi"}]}])["stream"])
    assert [next(iter(e)) for e in events] == [
        "messageStart", "contentBlockDelta", "contentBlockDelta", "contentBlockStop", "contentBlockStart",
        "contentBlockDelta", "contentBlockDelta", "contentBlockStop", "messageStop", "metadata"]
    assert "".join(e["contentBlockDelta"]["delta"]["toolUse"]["input"] for e in events[5:7]) == '{"x":1}'


def test_exception_frame_reaches_boto3(fake):
    fake.script(B.event_stream([B.event_frame("messageStart", {"role": "assistant"}),
                                B.exception_frame("throttlingException", "slow down")]))
    stream = client(fake).converse_stream(modelId="m", messages=[{"role": "user", "content": [{"text": "x"}]}])["stream"]
    with pytest.raises(botocore.exceptions.EventStreamError) as info:
        list(stream)
    assert "slow down" in str(info.value)


def test_committed_stream_fixture_is_valid():
    """The recorded stream the C++ decoder tests read: botocore accepts every message and CRC."""
    import pathlib

    from botocore.eventstream import EventStreamBuffer

    raw = (pathlib.Path(__file__).resolve().parents[1] / "cpp" / "net" / "data" / "converse_stream.bin").read_bytes()
    buf = EventStreamBuffer()
    buf.add_data(raw)
    messages = list(buf)
    assert len(messages) == 12
    assert messages[0].headers["ts"] == 1700000000000 and messages[0].payload == b'{"role":"assistant"}'
    assert [m.headers[":event-type"] for m in messages[-2:]] == ["messageStop", "metadata"]
