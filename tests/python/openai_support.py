"""Fixtures for the OpenAI tests: the fake service of tests/fakes/openai.py, one per module, with
its script and request log cleared before each test."""

import importlib
import pathlib
import sys

import pytest

_tests = str(pathlib.Path(__file__).resolve().parents[1])
if _tests not in sys.path:
    sys.path.insert(0, _tests)
# Imported by package path: a bare "openai" would be the official client.
fake_mod = importlib.import_module("fakes.openai")


@pytest.fixture(scope="module")
def _openai_fake_server():
    fake = fake_mod.OpenAIFake().start()
    yield fake
    fake.stop()


@pytest.fixture()
def openai_fake(_openai_fake_server):
    _openai_fake_server.reset()
    yield _openai_fake_server
    _openai_fake_server.reset()


@pytest.fixture()
def openai_fake_keyed():
    fake = fake_mod.OpenAIFake(api_key="sk-right").start()
    yield fake
    fake.stop()
