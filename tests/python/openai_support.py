"""Fixtures for the OpenAI tests: the fake service of tests/fakes/openai.py, one per module, with
its script and request log cleared before each test."""

import importlib
import pathlib
import sys

import pytest

_root = str(pathlib.Path(__file__).resolve().parents[2])
if _root not in sys.path:
    sys.path.insert(0, _root)
# Imported by package path: a bare "openai" is the official client.
fake_mod = importlib.import_module("tests.fakes.openai")
Reply = fake_mod.Reply


@pytest.fixture(scope="module")
def _openai_service():
    with fake_mod.OpenAIService() as fake:
        yield fake


@pytest.fixture()
def openai_fake(_openai_service):
    _openai_service.reset()
    yield _openai_service
    _openai_service.reset()


@pytest.fixture()
def openai_fake_keyed():
    with fake_mod.OpenAIService(api_key="sk-right") as fake:
        yield fake
