"""TtsAudioTool, DalleImageTool and WhisperTranscribeTool through concurrent dispatch against the
OpenAI fake (itself checked with the official client): bodies byte for byte, result shapes, the
OpenAI error-message rule, the speech tool's overwrite guard and the transcription tool's file rules."""

import os
import re
import threading

import openai
import pytest

from corvane.tools import DalleImageTool, TtsAudioTool, WhisperTranscribeTool
from openai_support import Reply, fake_mod as F, openai_fake  # noqa: F401
from tool_support import call, error


@pytest.fixture()
def client(openai_fake):
    return openai.OpenAI(api_key="sk-test", base_url=openai_fake.base_url, max_retries=0, timeout=10)


def test_media_endpoints_answer_the_official_client(openai_fake, client, tmp_path):
    speech = client.audio.speech.create(model="tts-1", voice="alloy", input="hello", response_format="wav")
    assert speech.content == b"WAV\x00hello"
    images = client.images.generate(prompt="a cat", n=2, response_format="b64_json")
    assert len(images.data) == 2 and images.data[0].b64_json
    assert client.images.generate(prompt="a cat").data[0].url == "https://images.test/0.png"
    audio = tmp_path / "clip.mp3"
    audio.write_bytes(b"\x00\x01" * 50)
    with audio.open("rb") as f:
        assert client.audio.transcriptions.create(model="whisper-1", file=f).text == "transcript of 100 bytes"
    with audio.open("rb") as f:
        verbose = client.audio.transcriptions.create(model="whisper-1", file=f, response_format="verbose_json")
    assert verbose.segments[0].text == "transcript of 100 bytes"
    with pytest.raises(openai.BadRequestError, match="Invalid value: 'bob'"):
        client.audio.speech.create(model="tts-1", voice="bob", input="x")


# ---------------------------------------------------------------------------------------------- tts

@pytest.fixture()
def tts(openai_fake):
    return TtsAudioTool("sk-test", base_url=openai_fake.base_url + "//")


def test_tts_request_result_and_file(tts, openai_fake, tmp_path):
    out_path = str(tmp_path / "a.mp3")
    assert call(tts, {"text": "hi", "voice": "alloy", "output_path": out_path}) == {
        "audio_path": out_path, "format": "mp3", "size_bytes": 6}
    req = openai_fake.last_request()
    assert (req.path, req.header("Authorization"), req.header("Content-Type")) == (
        "/v1/audio/speech", "Bearer sk-test", "application/json")
    assert req.body == b'{"input":"hi","model":"tts-1","response_format":"mp3","voice":"alloy"}'
    assert open(out_path, "rb").read() == b"MP3\x00hi"
    for speed, sent in [(1.1, b'"speed":1.100000023841858'), (10, b'"speed":10.0')]:
        call(tts, {"text": " ", "voice": "nova", "output_path": str(tmp_path / f"s{speed}.wav"), "format": "wav",
                   "speed": speed, "model": "tts-1-hd"})
        body = openai_fake.last_request().body
        assert sent in body and b'"input":" "' in body and b'"model":"tts-1-hd"' in body
    openai_fake.script(Reply(200, b""))
    assert call(tts, ["x", "alloy", str(tmp_path / "e.mp3")])["size_bytes"] == 0
    assert os.path.getsize(tmp_path / "e.mp3") == 0


def test_tts_argument_and_cap_errors(openai_fake, tmp_path):
    tool = TtsAudioTool("sk-test", base_url=openai_fake.base_url)
    p = str(tmp_path / "x.mp3")
    assert call(tool, {"text": "a" * 4096, "voice": "alloy", "output_path": p})["size_bytes"] == 4100
    os.remove(p)
    for args, text in [
        ({"text": "a" * 4097, "voice": "alloy", "output_path": p},
         "tts: text length 4097 > cap 4096 (configurable via TtsConfig::with_max_text_len)"),
        ({"text": "\u20ac" * 2000, "voice": "alloy", "output_path": p},
         "tts: text length 6000 > cap 4096 (configurable via TtsConfig::with_max_text_len)"),
        ({"text": "", "voice": "alloy", "output_path": p}, "tts: text must be non-empty"),
        ({"text": "x", "voice": "alloy", "output_path": p, "speed": "1.0"},
         'tts args: invalid type: string "1.0", expected f32'),
        ({"text": "x", "output_path": p}, "tts args: missing field `voice`"),
    ]:
        assert error(tool, args) == f"invalid input: {text}"
    assert len(openai_fake.requests) == 1
    assert error(TtsAudioTool("k", base_url=openai_fake.base_url, max_text_len=3), {"text": "abcd", "voice": "v", "output_path": p}) \
        == "invalid input: tts: text length 4 > cap 3 (configurable via TtsConfig::with_max_text_len)"


@pytest.mark.parametrize("reply, text", [
    (F.error(400, "Bad voice M", code=None), "provider error: tts 400: Bad voice M"),
    (Reply.json({"error": {"message": "M", "code": 7}}, 400), 'provider error: tts 400: {"error":{"message":"M","code":7}}'),
    (Reply.text("upstream down", 502), "provider error: tts 502: upstream down"),
    (F.error(429, "slow down"), "provider error: tts 429: slow down"),
    (Reply.json({"error": {"message": "M"}, "extra": 1}, 401), "provider error: tts 401: M"),
    (Reply.text('{"error": {"message": "M"}} trailing', 400), 'provider error: tts 400: {"error": {"message": "M"}} trailing'),
])
def test_openai_error_message_rule(tts, openai_fake, tmp_path, reply, text):
    openai_fake.script(reply)
    out = str(tmp_path / "never.mp3")
    assert error(tts, {"text": "x", "voice": "alloy", "output_path": out}) == text
    assert not os.path.exists(out)


def test_tts_overwrite_guard(tts, openai_fake, tmp_path):
    precious = tmp_path / "notes.txt"
    precious.write_text("keep me")
    assert error(tts, {"text": "x", "voice": "alloy", "output_path": str(precious)}) == \
        f"invalid input: tts: refusing to overwrite existing file {precious}"
    assert precious.read_text() == "keep me" and openai_fake.requests == []
    old = tmp_path / "old.WAV"                       # the format's extension, in any letter case
    old.write_bytes(b"previous audio, longer than the new")
    assert call(tts, {"text": "new", "voice": "alloy", "output_path": str(old), "format": "wav"})["size_bytes"] == 7
    assert old.read_bytes() == b"WAV\x00new"
    link = tmp_path / "link.mp3"                    # a dangling link is an existing path too
    os.symlink(tmp_path / "elsewhere", link)
    assert error(tts, {"text": "x", "voice": "alloy", "output_path": str(link), "format": "wav"}).startswith(
        "invalid input: tts: refusing to overwrite")
    assert error(tts, {"text": "x", "voice": "alloy", "output_path": str(tmp_path / "no" / "dir.mp3")}).startswith(
        f"other: tts write {tmp_path / 'no' / 'dir.mp3'}: No such file or directory (os error 2)")
    assert len(openai_fake.requests) == 2


def test_tts_never_replaces_a_file_that_appears_meanwhile(tts, openai_fake, tmp_path):
    target = tmp_path / "race.mp3"

    def appear(request):
        target.write_text("someone else's file")
        return Reply(200, b"audio")
    openai_fake.route("POST", "/v1/audio/speech", appear)
    assert error(tts, {"text": "x", "voice": "alloy", "output_path": str(target)}) == \
        f"other: tts write {target}: File exists (os error 17)"
    assert target.read_text() == "someone else's file"


# -------------------------------------------------------------------------------------------- dalle

def test_dalle_request_and_result(openai_fake):
    tool = DalleImageTool("sk-test", base_url=openai_fake.base_url)
    assert call(tool, {"prompt": "a cat"}) == {"images": [{"url": "https://images.test/0.png", "revised_prompt": "a cat"}]}
    req = openai_fake.last_request()
    assert (req.path, req.header("Authorization")) == ("/v1/images/generations", "Bearer sk-test")
    assert req.body == b'{"model":"dall-e-3","prompt":"a cat"}'
    call(tool, {"prompt": "p", "size": "9x9", "quality": "hd", "n": 2, "response_format": "b64_json"})
    assert openai_fake.last_request().json() == {"model": "dall-e-3", "prompt": "p", "size": "9x9", "quality": "hd", "n": 2,
                                                 "response_format": "b64_json"}
    for n in (0, 255):
        openai_fake.script(Reply.json({"created": 1, "data": []}))
        assert call(tool, {"prompt": "p", "n": n}) == {"images": []}
        assert openai_fake.last_request().json()["n"] == n
    openai_fake.script(Reply.json({"created": 1}), Reply.json([1]), Reply.text("not json"))
    assert call(tool, {"prompt": "p"}) == {"images": []}
    assert call(tool, {"prompt": "p"}) == {"images": []}
    assert error(tool, {"prompt": "p"}).startswith("other: dalle parse json: ")
    assert error(tool, {"prompt": ""}) == "provider error: dalle 400: You must provide a prompt."
    before = len(openai_fake.requests)
    for n, text in [(256, "invalid value: integer `256`, expected u8"), (-1, "invalid value: integer `-1`, expected u8"),
                    (2.0, "invalid type: floating point `2.0`, expected u8")]:
        assert error(tool, {"prompt": "p", "n": n}) == f"invalid input: dalle args: {text}"
    assert len(openai_fake.requests) == before


# ------------------------------------------------------------------------------------------ whisper

@pytest.fixture()
def whisper(openai_fake):
    return WhisperTranscribeTool("sk-test", base_url=openai_fake.base_url + "/")


def test_whisper_body_byte_for_byte(whisper, openai_fake, tmp_path):
    audio = tmp_path / "clip.MP3"
    audio.write_bytes(b"\x00\xffRIFF\r\n--x")
    assert call(whisper, {"audio_path": str(audio)}) == "transcript of 11 bytes"
    req = openai_fake.last_request()
    m = re.fullmatch(r"multipart/form-data; boundary=(----corvanewhisper[0-9a-f]{32})", req.header("Content-Type"))
    b = m.group(1).encode()
    assert req.path == "/v1/audio/transcriptions" and req.header("Authorization") == "Bearer sk-test"
    assert req.body == (b"--" + b + b'\r\nContent-Disposition: form-data; name="file"; filename="clip.MP3"\r\n'
                        b"Content-Type: audio/mpeg\r\n\r\n\x00\xffRIFF\r\n--x\r\n"
                        b"--" + b + b'\r\nContent-Disposition: form-data; name="model"\r\n\r\nwhisper-1\r\n'
                        b"--" + b + b"--\r\n")
    call(whisper, {"audio_path": str(audio), "language": "", "prompt": "p", "response_format": "verbose_json"})
    body = openai_fake.last_request().body
    assert body.index(b'name="model"') < body.index(b'name="language"\r\n\r\n\r\n') < body.index(b'name="prompt"') \
        < body.index(b'name="response_format"\r\n\r\nverbose_json\r\n')


@pytest.mark.parametrize("name, content_type, sent_name", [
    ("a.MP3", "audio/mpeg", "a.MP3"), ("x.tar.bak", "application/octet-stream", "x.tar.bak"), ("ogg", "audio/ogg", "ogg"),
    (".flac", "audio/flac", ".flac"), ("v.webm", "audio/webm", "v.webm"), ("m.m4a", "audio/mp4", "m.m4a"),
    ('q"u\r\no.wav', "audio/wav", "q%22u%0D%0Ao.wav"),        # the part head cannot be broken out of
])
def test_whisper_file_names_and_types(whisper, openai_fake, tmp_path, name, content_type, sent_name):
    path = os.path.join(tmp_path, name)
    open(path, "wb").write(b"data")
    call(whisper, {"audio_path": path})
    head = openai_fake.last_request().body.split(b"\r\n\r\n", 1)[0].decode()
    assert f'filename="{sent_name}"\r\nContent-Type: {content_type}' in head


def test_whisper_result_shapes(whisper, openai_fake, tmp_path):
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"12345")
    p = str(audio)
    assert call(whisper, {"audio_path": p, "response_format": "text"}) == "transcript of 5 bytes\n"
    assert call(whisper, {"audio_path": p, "response_format": "verbose_json"})["segments"][0]["end"] == 1.0
    assert error(whisper, {"audio_path": p, "response_format": "srt"}).startswith("other: whisper parse json: ")
    openai_fake.script(Reply.json({"language": "en"}), Reply.json({"text": 5}))
    assert call(whisper, [p]) == {"language": "en"}
    assert call(whisper, [p, None, None, "json"]) == {"text": 5}
    openai_fake.script(F.error(400, "Invalid file format."))
    assert error(whisper, {"audio_path": p}) == "provider error: whisper 400: Invalid file format."


def test_whisper_file_rules(openai_fake, tmp_path):
    tool = WhisperTranscribeTool("sk-test", base_url=openai_fake.base_url, max_file_size_bytes=8)
    exact, over = tmp_path / "exact.mp3", tmp_path / "over.mp3"
    exact.write_bytes(b"x" * 8)
    over.write_bytes(b"x" * 9)
    assert call(tool, {"audio_path": str(exact)}) == "transcript of 8 bytes"
    assert error(tool, {"audio_path": str(over)}) == \
        f"invalid input: whisper: file {over} is 9 bytes (cap 8); refusing to upload"
    missing = tmp_path / "missing.mp3"
    assert error(tool, {"audio_path": str(missing)}) == \
        f"invalid input: whisper read {missing}: No such file or directory (os error 2)"
    assert error(tool, {"audio_path": str(tmp_path)}) == \
        f"invalid input: whisper read {tmp_path}: Is a directory (os error 21)"
    assert error(tool, {"audio_path": "/dev/zero"}) == "invalid input: whisper read /dev/zero: not a regular file"
    assert error(tool, {}) == "invalid input: whisper args: missing field `audio_path`"
    assert len(openai_fake.requests) == 1


def test_whisper_fifo_returns_at_once(whisper, openai_fake, tmp_path):
    fifo = tmp_path / "pipe.mp3"
    os.mkfifo(fifo)
    done = []
    t = threading.Thread(target=lambda: done.append(error(whisper, {"audio_path": str(fifo)})))
    t.start()
    t.join(10)
    if t.is_alive():  # let the call end rather than hang the run
        with open(fifo, "wb"):
            pass
        t.join()
    assert done == [f"invalid input: whisper read {fifo}: not a regular file"]
    assert openai_fake.requests == []


def test_whisper_default_cap_admits_exactly_25_mib(openai_fake, tmp_path):
    tool = WhisperTranscribeTool("sk-test", base_url=openai_fake.base_url)
    big = tmp_path / "big.mp3"
    with open(big, "wb") as f:
        f.truncate(26214400)
    assert call(tool, {"audio_path": str(big)}) == "transcript of 26214400 bytes"
    with open(big, "ab") as f:
        f.write(b"x")
    assert error(tool, {"audio_path": str(big)}) == \
        f"invalid input: whisper: file {big} is 26214401 bytes (cap 26214400); refusing to upload"
