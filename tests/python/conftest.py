"""Shared pytest fixtures. Keep each group small; areas add their own below."""

import pathlib
import sys

import pytest

_root = str(pathlib.Path(__file__).resolve().parents[2])
if _root not in sys.path:
    sys.path.insert(0, _root)  # so that `tests.fakes` imports from any working directory


# -- fake services (tests/fakes) -------------------------------------------------------------

@pytest.fixture(scope="session")
def _running_fakes():
    running = {}
    yield running
    for service in running.values():
        service.stop()


@pytest.fixture()
def fake_service(_running_fakes):
    """`fake_service(ServiceClass)`: the session's one running instance of that fake, with its
    script, routes, requests and events cleared for this test."""

    def get(cls):
        service = _running_fakes.get(cls)
        if service is None:
            service = _running_fakes[cls] = cls().start()
        service.reset()
        return service

    return get


@pytest.fixture()
def scripted_fake(fake_service):
    from tests.fakes.scripted import ScriptedService

    return fake_service(ScriptedService)


@pytest.fixture()
def unreachable_url():
    """An http URL on 127.0.0.1 where nothing listens."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture()
def qdrant_fake(fake_service):
    from tests.fakes.qdrant import QdrantService

    return fake_service(QdrantService)


@pytest.fixture()
def weaviate_fake(fake_service):
    from tests.fakes.weaviate import WeaviateService

    return fake_service(WeaviateService)


@pytest.fixture()
def brave_fake(fake_service):
    from tests.fakes.brave import BraveService

    return fake_service(BraveService)


@pytest.fixture()
def tavily_fake(fake_service):
    from tests.fakes.tavily import TavilyService

    return fake_service(TavilyService)


@pytest.fixture()
def duckduckgo_fake(fake_service):
    from tests.fakes.duckduckgo import DuckDuckGoService

    return fake_service(DuckDuckGoService)


@pytest.fixture()
def gmail_fake(fake_service):
    from tests.fakes.gmail import GmailService

    return fake_service(GmailService)


@pytest.fixture()
def webhook_fake(fake_service):
    from tests.fakes.webhook import WebhookService

    return fake_service(WebhookService)


@pytest.fixture()
def web_fake(fake_service):
    from tests.fakes.web import WebService

    return fake_service(WebService)


@pytest.fixture()
def s3_fake(fake_service):
    from tests.fakes.s3 import S3Service

    return fake_service(S3Service)


@pytest.fixture()
def slack_fake(fake_service):
    from tests.fakes.slack import SlackService

    return fake_service(SlackService)


@pytest.fixture()
def notion_fake(fake_service):
    from tests.fakes.notion import NotionService

    return fake_service(NotionService)


@pytest.fixture()
def jira_fake(fake_service):
    from tests.fakes.jira import JiraService

    return fake_service(JiraService)


@pytest.fixture()
def confluence_fake(fake_service):
    from tests.fakes.confluence import ConfluenceService

    return fake_service(ConfluenceService)


@pytest.fixture()
def gdrive_fake(fake_service):
    from tests.fakes.gdrive import DriveService

    return fake_service(DriveService)


@pytest.fixture()
def github_fake(fake_service):
    from tests.fakes.github import GithubService

    return fake_service(GithubService)


@pytest.fixture()
def gitlab_fake(fake_service):
    from tests.fakes.gitlab import GitlabService

    return fake_service(GitlabService)


@pytest.fixture()
def linear_fake(fake_service):
    from tests.fakes.linear import LinearService

    return fake_service(LinearService)
