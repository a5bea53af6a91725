"""No connection error shows a password: malformed PostgreSQL strings (libpq quotes them in its
messages), passwords pasted into a URL unencoded (their '@', '/', '?', '#' make the URL read into
other parts, which the errors quote), a hostile PostgreSQL server that asks for the password in
clear text and repeats it, Redis servers that echo the arguments of an AUTH they refuse (cut, in
quotes or backticks), and malformed trace-export endpoints. Each attempt runs in a child process;
the hostile servers run here, on 127.0.0.1, for one connection each and a few seconds at most."""

import re
import socket
import struct
import threading
import urllib.parse

import pytest

from child_support import in_child as run_in_child
from redis_support import RedisServer, free_port

SECRET = "S3CRETPW"

# Some cases name hosts that do not exist (`.invalid`, or a piece of a raw-pasted password), so the
# machine's resolver is asked. How fast it answers, and which reason it gives, depends on what else
# is resolving on the machine; neither is part of what the URL puts into a text. So each child asks
# it once, with a one-second time-out (glibc's RES_OPTIONS: a time-out reads as a temporary failure),
# and the texts are compared with the resolver's reason as one placeholder.
LOOKUP_ENV = {"RES_OPTIONS": "timeout:1 attempts:1"}
RESOLVER_REASONS = re.compile("Name or service not known|Temporary failure in name resolution|No address associated "
                              "with hostname|Non-recoverable failure in name resolution|System error")


def in_child(fn, *args, timeout=60):
    return run_in_child(fn, *args, timeout=timeout, env=LOOKUP_ENV)


def without_resolver_reason(text):
    return None if text is None else RESOLVER_REASONS.sub("<the resolver's reason>", text)


def error_of(kind, target):
    from corvane import tracing
    from corvane.cache import RedisCache
    from corvane.memory import PostgresChatHistory
    from corvane.retrieval import PgVectorStore

    calls = {
        "history": lambda: PostgresChatHistory.connect(target, "s"),
        "pgvector": lambda: PgVectorStore.connect(target, "t", 3),
        "redis": lambda: RedisCache.connect(target),
        "otlp_http": lambda: tracing.init_otlp_http(target, "s", {}),
        "otlp": lambda: tracing.init_otlp(target),
    }
    try:
        calls[kind]()
    except RuntimeError as e:
        return str(e)
    return None


MALFORMED_DSNS = [
    # (connection string, a part of the libpq message that must remain)
    (f"postgresql://u:{SECRET}@[::1:1/db", 'in URI: "postgresql://***@[::1:1/db"'),
    (f"postgresql://u:{SECRET}%zz@127.0.0.1/db", "invalid percent-encoded token"),
    (f"host=127.0.0.1 password=S3CR {SECRET[4:]}", 'missing "=" after'),
    (f"postgresql://u@127.0.0.1/db?{SECRET}", "URI query parameter"),
    (f"postgresql://127.0.0.1/db?password={SECRET}&bogus=1", "invalid URI query parameter"),
]


@pytest.mark.parametrize("kind", ["history", "pgvector"])
@pytest.mark.parametrize("dsn,kept", MALFORMED_DSNS)
def test_a_malformed_postgres_string_is_not_quoted_with_its_password(kind, dsn, kept):
    text = in_child(error_of, kind, dsn)
    assert text is not None and kept in text
    assert SECRET not in text and SECRET[4:] not in text


class OneShotServer:
    """Serves `answer(conn)` to one connection on 127.0.0.1, then closes; gone after 20 s."""

    def __init__(self, answer):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(20)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(10)
                self.answer(conn)
        except OSError:
            pass
        finally:
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.thread.join(25)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            raise OSError("closed")
        data += more
    return data


def cleartext_pg(conn):
    """Asks for the password in clear text, then refuses the login with it in the message."""
    while True:
        size = struct.unpack("!I", recv_exact(conn, 4))[0]
        body = recv_exact(conn, size - 4)
        if struct.unpack("!I", body[:4])[0] in (80877103, 80877104):  # SSL or GSS encryption asked
            conn.sendall(b"N")
            continue
        break
    conn.sendall(b"R" + struct.pack("!II", 8, 3))
    assert recv_exact(conn, 1) == b"p"
    size = struct.unpack("!I", recv_exact(conn, 4))[0]
    password = recv_exact(conn, size - 4).rstrip(b"\0")
    fields = b"SFATAL\0VFATAL\0C28P01\0Mpassword " + password + b" is wrong\0\0"
    conn.sendall(b"E" + struct.pack("!I", len(fields) + 4) + fields)


def echoing_redis(conn):
    """Refuses AUTH as an unknown command, echoing its arguments as old servers and proxies do."""
    recv_exact(conn, 1)
    conn.recv(4096)
    conn.sendall(f"-ERR unknown command 'AUTH', with args beginning with: 'alice' '{SECRET}' \r\n".encode())


@pytest.mark.parametrize("kind", ["history", "pgvector"])
def test_a_server_repeating_the_postgres_password_is_masked(kind):
    with OneShotServer(cleartext_pg) as server:
        text = in_child(error_of, kind, f"postgresql://u:{SECRET}@127.0.0.1:{server.port}/db?sslmode=disable")
    assert text is not None and "password *** is wrong" in text and SECRET not in text


def test_a_redis_server_echoing_auth_is_masked():
    with OneShotServer(echoing_redis) as server:
        text = in_child(error_of, "redis", f"redis://alice:{SECRET}@127.0.0.1:{server.port}")
    assert text is not None and "unknown command 'AUTH'" in text and SECRET not in text


@pytest.mark.parametrize("kind,endpoint,kept", [
    ("otlp_http", f"http://u:{SECRET}@[::1/v1/traces", "invalid URI `http://***@[::1/v1/traces`"),
    ("otlp_http", f"ftp://u:{SECRET}@127.0.0.1/v1/traces?token={SECRET}",
     "invalid URI `ftp://***@127.0.0.1/v1/traces?***`"),
    ("otlp", f"http://u:{SECRET}@[::1:4317", "invalid URI `http://***@[::1:4317`"),
])
def test_a_malformed_export_endpoint_is_not_quoted_with_its_credentials(kind, endpoint, kept):
    text = in_child(error_of, kind, endpoint)
    assert text is not None and kept in text and SECRET not in text


# Passwords as people paste them into a URL, unencoded.
PASTED = ["p@ssw0rdXYZ", "hunter2/abcXYZ", "Secr3t/Pw99", "ab/Secr3tPw", "Secr3t?Pw99", "Secr3t#Pw99", "k3y+/base64=="]


def pieces(password, size):
    """Every `size`-byte piece of `password`, or the password itself when it is shorter."""
    return {password[i:i + size] for i in range(max(1, len(password) - size + 1))}


def shown(text, password, size):
    return sorted(p for p in pieces(password, size) if p in text)


def closed_port():
    return free_port()  # nothing listens there once the probe socket is closed


@pytest.mark.parametrize("password", PASTED)
@pytest.mark.parametrize("kind", ["history", "pgvector", "otlp_http", "otlp", "redis"])
def test_a_password_pasted_unencoded_shows_no_piece(kind, password):
    if kind in ("history", "pgvector"):
        target = f"postgresql://app:{password}@127.0.0.1:{closed_port()}/db?sslmode=disable&connect_timeout=5"
    elif kind == "redis":
        target = f"redis://app:{password}@127.0.0.1:{closed_port()}"
    else:
        target = f"http://app:{password}@collector.invalid:badport/"
    text = in_child(error_of, kind, target)
    assert text is not None, "the connection did not fail"
    assert shown(text, password, 4) == [], text
    if kind.startswith("otlp"):
        assert "***@collector.invalid:badport/" in text
    elif kind != "redis":  # the host libpq tried, or the part it could not read
        assert '"127.0.0.1"' in text or '"***@127.0.0.1"' in text or 'for connection option "port"' in text, text


def tool_error(name, url):
    from corvane.agents import tool_dispatch_concurrent
    from corvane.tools import HttpRequestTool, WebFetchTool

    tool = WebFetchTool() if name == "web_fetch" else HttpRequestTool(allowed_hosts=["example.org"])
    [out] = tool_dispatch_concurrent([tool], [(name, {"method": "GET", "url": url} if name != "web_fetch" else {"url": url})])
    return out.get("error") if isinstance(out, dict) else None


# With digits first, curl reads the URL as host "app" and port 4711 and sends it there.
@pytest.mark.parametrize("password", PASTED + ["4711/Secr3tPw", "p@ss/w0rdXYZ"])
@pytest.mark.parametrize("name", ["web_fetch", "http_request"])
def test_the_http_client_and_tools_show_no_piece_of_a_pasted_password(name, password):
    text = in_child(tool_error, name, f"http://app:{password}@127.0.0.1:{closed_port()}/x")
    assert text is not None, "the request did not fail"
    assert shown(text, password, 4) == [], text


def echo_auth(quote, sep):
    """A Redis that knows no AUTH: Redis 7 quotes each argument with ', Redis 6 with `, each cut so
    that all fit in 128 characters."""

    def answer(conn):
        data = b""
        while not complete(data):
            more = conn.recv(65536)
            if not more:
                return
            data += more
        args = parse_array(data)
        echoed = ""
        for arg in args[1:]:
            if len(echoed) >= 128:
                break
            echoed += f"{quote}{arg[:128 - len(echoed)]}{quote}{sep}"
        conn.sendall(f"-ERR unknown command {quote}AUTH{quote}, with args beginning with: {echoed}\r\n".encode())

    return answer


def parse_array(data):
    lines = data.split(b"\r\n")
    count = int(lines[0][1:])
    return [lines[2 + 2 * i].decode() for i in range(count)]


def complete(data):
    try:
        lines = data.split(b"\r\n")
        count = int(lines[0][1:])
        return len(lines) >= 2 + 2 * count and all(
            len(lines[2 + 2 * i]) == int(lines[1 + 2 * i][1:]) for i in range(count))
    except (ValueError, IndexError):
        return False


def password_of(size):
    alphabet = "Kq7ZxW2mVb9RtLp4"
    return "".join(alphabet[(i * 7 + i // 16) % len(alphabet)] for i in range(size))


@pytest.mark.parametrize("size", [3, 18, 111, 144])
@pytest.mark.parametrize("user", ["", "alice"])
@pytest.mark.parametrize("quote,sep", [("'", " "), ("`", ", ")], ids=["redis7", "redis6"])
def test_a_redis_echo_of_auth_shows_no_piece_of_the_password(quote, sep, user, size):
    password = password_of(size)
    with OneShotServer(echo_auth(quote, sep)) as server:
        url = f"redis://{user}:{urllib.parse.quote(password, safe='')}@127.0.0.1:{server.port}"
        text = in_child(error_of, "redis", url)
    assert text is not None and "unknown command" in text
    assert shown(text, password, 12) == [], text
    if user:
        assert f"{quote}alice{quote}" in text


@pytest.mark.parametrize("user", ["", "alice"])
def test_the_real_redis_echo_of_auth_shows_no_piece_of_the_password(user):
    password = password_of(144)
    with RedisServer(config='rename-command AUTH ""\n') as server:
        url = f"redis://{user}:{password}@127.0.0.1:{server.port}"
        text = in_child(error_of, "redis", url)
    assert text is not None and "unknown command 'AUTH'" in text
    assert shown(text, password, 12) == [], text


# A user name some hosted services require ("user@server"), unencoded, with a password that libpq
# then reads as the port; a '#' or '?' that makes the rest read as a fragment or a query. Each beside
# the same shape with a password that shares no piece with the message ("integer" holds "inte").
MISREAD = [
    ("postgresql://admin@myserver:{}@127.0.0.1:1/db", "ab%20cd%20ef%20gh", "Zq%20Xw%207V%20bK", ["ab cd ef gh"]),
    ("postgresql://admin@myserver:{}@127.0.0.1:1/db", "2024#WinterPass", "9731#Zq9Xw7VbKm", []),
    ("postgresql://app:{}@127.0.0.1:1/db", '2024?Winter"Pass/x', '9731?Zq9Xw7"VbKm/y', []),
]


@pytest.mark.parametrize("kind", ["history", "pgvector"])
@pytest.mark.parametrize("shape,password,neutral,decoded", MISREAD, ids=["user-at-server", "hash", "query-quote"])
def test_a_password_libpq_reads_into_other_parts_shows_no_piece(kind, shape, password, neutral, decoded):
    text, neutral_text = in_child(errors_of, kind, [shape.format(password), shape.format(neutral)])
    assert text is not None, "the connection did not fail"
    assert text == neutral_text
    for pw in [password, *decoded]:
        assert [p for p in shown(text, pw, 4) if p not in neutral_text] == [], text


# Ordinary development passwords: an error keeps the words of the library's or server's message and
# the user, host, port and database the URL names. Only the password is masked, where it stands.
ORDINARY = ["password1", "mypassword", "dbpass", "devpass", "pass1234", "postgres123", "admin123", "appdb2024",
            "test1234", "5432", "localhost", "example2024", "connection1", "server1", "password", "server"]

RIGHT = "Right-Pw-0"  # the servers' own password: every ordinary one above is wrong for `postgres`


def kept(parts, password):
    """What an error must show: each part, with the password masked where it stands whole in it."""
    return [part.replace(password, "***") for part in parts]


def refused_port():
    """51234 (a port that shares a piece with "test1234") when nothing listens there, else a free port."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", 51234))
            return 51234
        except OSError:
            return free_port()


def errors_of(kind, targets):
    """The errors of connecting to each of `targets`, side by side (a refused Redis is retried)."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(len(targets)) as pool:
        return list(pool.map(lambda t: error_of(kind, t), targets))


@pytest.fixture(scope="module")
def scram_pg():
    from pg_support import PgServer

    with PgServer(password=RIGHT) as server:
        yield server


def set_role_password(server, role, password):
    import psycopg
    from psycopg import sql

    with psycopg.connect(f"postgresql://postgres:{RIGHT}@127.0.0.1:{server.port}/postgres", autocommit=True) as c:
        if not c.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (role,)).fetchone():
            c.execute(sql.SQL("CREATE ROLE {} LOGIN").format(sql.Identifier(role)))
        c.execute(sql.SQL("ALTER ROLE {} PASSWORD {}").format(sql.Identifier(role), sql.Literal(password)))


@pytest.mark.parametrize("password", ORDINARY)
def test_a_postgres_error_keeps_its_words_with_an_ordinary_password(scram_pg, password):
    set_role_password(scram_pg, "admin", password)  # right for `admin`, so that the database is looked up
    pw = urllib.parse.quote(password, safe="")
    port, refused = scram_pg.port, refused_port()
    nosuchdir = f"/tmp/corvane-nosuchdir-{port}"
    cases = [
        (f"postgresql://postgres:{pw}@127.0.0.1:{port}/postgres?sslmode=disable",
         [f'connection to server at "127.0.0.1", port {port} failed',
          'FATAL:  password authentication failed for user "postgres"']),
        (f"postgresql://admin:{pw}@127.0.0.1:{port}/appdb?sslmode=disable", ['FATAL:  database "appdb" does not exist']),
        (f"postgresql://postgres:{pw}@127.0.0.1:{refused}/appdb?connect_timeout=5",
         [f'connection to server at "127.0.0.1", port {refused} failed: Connection refused']),
        (f"postgresql://postgres:{pw}@nosuchhost.invalid:5432/appdb?connect_timeout=5",
         ['could not translate host name "nosuchhost.invalid" to address']),
        (f"postgresql://postgres:{pw}@/appdb?host={nosuchdir}",
         [f'connection to server on socket "{nosuchdir}/.s.PGSQL.5432" failed: No such file or directory']),
    ]
    texts = in_child(errors_of, "history", [dsn for dsn, _ in cases])
    for (dsn, parts), text in zip(cases, texts):
        assert text is not None, dsn
        for part in kept(parts, password):
            assert part in text, (dsn, text)


@pytest.fixture(scope="module")
def auth_redis():
    with RedisServer(config=f"requirepass {RIGHT}\n") as server:
        yield server


NEUTRAL = "Zq9Xw7Vb"  # shares no piece with any message: the text an error shows unmasked


def set_acl_password(server, user, *passwords):
    import redis

    r = redis.Redis(host="127.0.0.1", port=server.port, password=RIGHT)
    r.acl_setuser(user, enabled=True, reset_passwords=True, passwords=[f"+{p}" for p in passwords], keys=["*"],
                  commands=["+@all"])
    r.close()


def same_but_the_password(texts, neutral_texts, password):
    """Each error is the one a neutral password gets, but for the password masked where it stands."""
    for text, neutral in zip(map(without_resolver_reason, texts), map(without_resolver_reason, neutral_texts)):
        assert neutral is not None and NEUTRAL not in neutral
        assert text == neutral.replace(password, "***"), (text, neutral)


REDIS_URLS = ["redis://:{}@127.0.0.1:{port}", "redis://alice:{}@127.0.0.1:{port}", "redis://app:{}@127.0.0.1:{port}/99",
              "redis://:{}@127.0.0.1:{refused}", "redis://:{}@nosuchhost.invalid:6379"]


@pytest.fixture(scope="module")
def redis_ordinary_errors(auth_redis):
    """Each ordinary password's Redis errors and a neutral password's, all from one child side by side
    (a refused connection is retried for seconds: one wait for the whole table)."""
    set_acl_password(auth_redis, "app", *ORDINARY, NEUTRAL)  # right for `app`, so that the database is chosen
    urls = [u.format("{}", port=auth_redis.port, refused=refused_port()) for u in REDIS_URLS]
    passwords = [urllib.parse.quote(p, safe="") for p in ORDINARY] + [NEUTRAL]
    texts = in_child(errors_of, "redis", [u.format(p) for p in passwords for u in urls])
    by_password = [texts[i:i + len(urls)] for i in range(0, len(texts), len(urls))]
    return dict(zip(ORDINARY, by_password)), by_password[-1]


@pytest.mark.parametrize("password", ORDINARY)
def test_a_redis_error_keeps_its_words_with_an_ordinary_password(redis_ordinary_errors, password):
    texts, neutral = redis_ordinary_errors[0][password], redis_ordinary_errors[1]
    assert "WRONGPASS invalid username-password pair" in neutral[0] and "Connection refused" in neutral[3]
    same_but_the_password(texts, neutral, password)


def http_errors(name, urls):
    import re

    from corvane.agents import tool_dispatch_concurrent
    from corvane.tools import HttpRequestTool, WebFetchTool

    tool = WebFetchTool() if name == "web_fetch" else HttpRequestTool(allowed_hosts=["127.0.0.1", "api.example.invalid"])
    calls = [(name, {"url": u} if name == "web_fetch" else {"method": "GET", "url": u}) for u in urls]
    outs = tool_dispatch_concurrent([tool], calls)
    return [re.sub(r"after \d+ ms", "after N ms", out["error"]) if isinstance(out, dict) and "error" in out else None
            for out in outs]


HTTP_URLS = ["http://app:{}@127.0.0.1:{refused}/x", "http://app:{}@api.example.invalid/x"]


@pytest.fixture(scope="module")
def http_ordinary_errors():
    """Per tool, each ordinary password's errors and a neutral password's, from one child each."""
    urls = [u.format("{}", refused=refused_port()) for u in HTTP_URLS]
    passwords = [urllib.parse.quote(p, safe="") for p in ORDINARY] + [NEUTRAL]
    out = {}
    for name in ("web_fetch", "http_request"):
        texts = in_child(http_errors, name, [u.format(p) for p in passwords for u in urls])
        by_password = [texts[i:i + len(urls)] for i in range(0, len(texts), len(urls))]
        out[name] = dict(zip(ORDINARY, by_password)), by_password[-1]
    return out


@pytest.mark.parametrize("password", ORDINARY)
@pytest.mark.parametrize("name", ["web_fetch", "http_request"])
def test_an_http_error_keeps_its_words_with_an_ordinary_password(http_ordinary_errors, name, password):
    texts, neutral = http_ordinary_errors[name][0][password], http_ordinary_errors[name][1]
    assert "Couldn't connect to server" in neutral[0] and "api.example.invalid" in neutral[1], neutral
    same_but_the_password(texts, neutral, password)


# Shapes of password that made a library read the connection string into other parts than a person
# does, or a server cut its echo where a quote of the password broke the pairing. Each error must
# show no 4-byte piece of the password (as written or decoded) and keep the words named (the host
# the URL means included).
def surface_error(surface, url):
    import os
    import tempfile

    from corvane import loaders, providers, tracing
    from corvane.agents import tool_dispatch_concurrent
    from corvane.mcp import McpClient
    from corvane.tools import HttpRequestTool, WebFetchTool

    def raised(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)
        return None

    if surface in ("web_fetch", "http_request", "allowlist"):
        tool = WebFetchTool() if surface == "web_fetch" else HttpRequestTool(
            allowed_hosts=["example.org"] if surface == "allowlist" else [])
        name = "web_fetch" if surface == "web_fetch" else "http_request"
        [out] = tool_dispatch_concurrent([tool], [(name, {"url": url} if name == "web_fetch" else {"method": "GET", "url": url})])
        return out.get("error") if isinstance(out, dict) else None
    if surface == "chat":
        return raised(lambda: providers.OpenAIChat("sk-test", "m", base_url=url).invoke([{"role": "user", "content": "hi"}]))
    if surface == "mcp":
        return raised(lambda: McpClient.connect_http(url))
    if surface == "web_loader":
        return raised(lambda: loaders.WebLoader(url).load())
    if surface in ("exporter", "otlp"):  # the line on standard error for an export that failed, or the refusal
        from corvane.graph import StateGraph

        init = (lambda: tracing.init_otlp_http(url, "s", {})) if surface == "exporter" else (lambda: tracing.init_otlp(url))
        with tempfile.TemporaryFile() as f:
            saved = os.dup(2)
            os.dup2(f.fileno(), 2)
            try:
                if (text := raised(init)) is not None:
                    return text
                g = StateGraph()
                g.add_node("a", lambda s: None)
                g.set_entry("a")
                g.compile().invoke({})
                tracing.shutdown()
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            f.seek(0)
            return f.read().decode(errors="replace") or None
    return error_of(surface, url)


def shows_no_piece(text, password):
    for pw in {password, urllib.parse.unquote(password)}:
        assert shown(text, pw, 4) == [], text


HTTP_SURFACES = ["web_fetch", "http_request", "chat", "mcp", "web_loader", "exporter"]


@pytest.mark.parametrize("kind", ["history", "pgvector"])
@pytest.mark.parametrize("password,kept", [
    ("P@ssw0rd,Secr3tXYZ", ['"***@127.0.0.1"']),    # libpq's host list, cut again on ','
    ("Ab7?SecretPart9/%20/Tail", ["URI query parameter"]),  # quoted as written or decoded
    ("2024#WinterPass", ['connection to server at "127.0.0.1", port 1 failed']),  # the host meant stays
    ("P@ssw0rd/2024#x", ['could not translate host name "***"']),  # the host libpq tried
], ids=["host-list", "decoded-query", "hash-keeps-host", "at-slash-hash"])
def test_a_postgres_password_libpq_misreads_shows_no_piece_and_keeps_the_host(kind, password, kept):
    text = in_child(error_of, kind, f"postgresql://admin:{password}@127.0.0.1:1/db")
    assert text is not None
    shows_no_piece(text, password)
    for part in kept:
        assert part in text, text


@pytest.mark.parametrize("surface", HTTP_SURFACES)
@pytest.mark.parametrize("password", ["P@ssw0rd#2024", "Adm1n@Home#1", "My@Pass?word1", "P@ssw0rd/2024#x"])
def test_a_password_with_at_then_hash_or_query_shows_no_piece_over_http(surface, password):
    url = f"http://app:{password}@api.example.invalid/v1/traces"
    text = in_child(surface_error, surface, url)
    assert text is not None
    shows_no_piece(text, password)
    assert "api.example.invalid" in text, text


@pytest.mark.parametrize("password", ["P@ssw0rd#20 24", "P@ssw0rd?20 24", "2024#Zq9Xw7 VbKm"])
def test_the_exporter_refusing_a_url_with_a_blank_shows_no_piece(password):
    text = in_child(surface_error, "exporter", f"http://app:{password}@collector.invalid/v1/traces")
    assert text is not None and "invalid URI `http://***@collector.invalid/v1/traces`" in text, text
    shows_no_piece(text, password)


@pytest.mark.parametrize("password", ["2024#WinterPass", "?SecretPw99", "#SecretPw99", "P@ssw0rd#2024", "Pass/Word@99"])
def test_the_allowlist_refusal_shows_no_piece_of_the_password(password):
    text = in_child(surface_error, "allowlist", f"http://app:{password}@api.other.invalid/x")
    assert text is not None and "host not in allowlist (url=http://***@api.other.invalid/x)" in text, text
    shows_no_piece(text, password)


def redirect_to(location):
    def answer(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        conn.sendall(f"HTTP/1.1 302 Found\r\nLocation: {location}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())

    return answer


def http_request_to(url, allowed):
    from corvane.agents import tool_dispatch_concurrent
    from corvane.tools import HttpRequestTool

    [out] = tool_dispatch_concurrent([HttpRequestTool(allowed_hosts=allowed)], [("http_request", {"method": "GET", "url": url})])
    return out.get("error") if isinstance(out, dict) else None


@pytest.mark.parametrize("password", ["/SecretPw9Tail", "2024#Zq9Xw7VbKm", "P@ssw0rd#2024"])
def test_a_redirect_refused_by_the_host_check_shows_no_piece_of_its_password(password):
    location = f"http://svc:{password}@internal.example:8080/y"
    with OneShotServer(redirect_to(location)) as server:
        text = in_child(http_request_to, f"http://127.0.0.1:{server.port}/x", ["127.0.0.1"])
    # curl gives the hop as it read it ("http://svc/SecretPw9Tail@…"): the text keeps what it can.
    assert text is not None and "host not in allowlist (url=http://" in text and "@internal.example:8080/y)" in text, text
    shows_no_piece(text, password)


def quoted_password(size, quote):
    """A password of `size` bytes with `quote` a few bytes in: it breaks the pairing of the echo's quotes."""
    return (password_of(5) + quote + password_of(size))[:size]


@pytest.mark.parametrize("size", [40, 120, 163])
@pytest.mark.parametrize("quote,sep", [("'", " "), ("`", ", ")], ids=["redis7", "redis6"])
@pytest.mark.parametrize("mark", ["'", "`", '"'])
def test_a_redis_echo_cut_in_a_quoted_password_shows_no_piece(quote, sep, mark, size):
    password = quoted_password(size, mark)
    with OneShotServer(echo_auth(quote, sep)) as server:
        url = f"redis://alice:{urllib.parse.quote(password, safe='')}@127.0.0.1:{server.port}"
        text = in_child(error_of, "redis", url)
    assert text is not None and f"unknown command {quote}AUTH{quote}" in text
    assert f"{quote}alice{quote}" in text, text
    shows_no_piece(text, password)


def test_the_real_redis_echo_cut_in_a_quoted_password_shows_no_piece():
    password = quoted_password(163, "'")
    with RedisServer(config='rename-command AUTH ""\n') as server:
        text = in_child(error_of, "redis", f"redis://alice:{urllib.parse.quote(password, safe='')}@127.0.0.1:{server.port}")
    assert text is not None and "unknown command 'AUTH'" in text and "'alice'" in text, text
    shows_no_piece(text, password)
