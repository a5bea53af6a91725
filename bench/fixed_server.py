"""A fixed-reply HTTP server for the benchmarks: nginx from Debian, started on 127.0.0.1 with a
temporary configuration, answering every request to /v1/chat/completions with the same JSON body
(and /sse/v1/chat/completions with the same SSE body). It is fast enough not to be what a client is measured by.

    with fixed_server(reply=b"...", sse=b"...") as port: ...
"""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX_PATHS = ("/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx")


def find_nginx():
    return shutil.which("nginx") or next((p for p in NGINX_PATHS if os.access(p, os.X_OK)), None)


def nginx_binary():
    found = find_nginx()
    if not found:
        raise SystemExit("nginx is missing: this benchmark needs nginx as its fixed-reply server "
                         "(apt-get install nginx-light)")
    return found


def skipped_without_nginx(part):
    """True, having said so, when `part` cannot run for want of nginx."""
    if find_nginx():
        return False
    print(f"{part}: skipped, nginx is missing (apt-get install nginx-light to run it)")
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def fixed_server(reply, sse=b"", workers=4):
    nginx = nginx_binary()
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)  # nginx's workers may run as another user
        (reply_file, sse_file) = (os.path.join(tmp, "reply.json"), os.path.join(tmp, "stream.sse"))
        with open(reply_file, "wb") as f:
            f.write(reply)
        with open(sse_file, "wb") as f:
            f.write(sse)
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process on;
worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/error.log crit;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 120s;
    client_body_buffer_size 64k;
    server {{
        listen 127.0.0.1:{port} reuseport backlog=4096;
        # A POST to a static file is refused by nginx: the files are sent with error_page 405.
        location = /v1/chat/completions {{
            error_page 405 =200 /reply.json;
            root {tmp};
            types {{ }} default_type application/json;
            try_files /reply.json =404;
        }}
        location = /reply.json {{ root {tmp}; types {{ }} default_type application/json; }}
        location = /sse/v1/chat/completions {{
            error_page 405 =200 /stream.sse;
            root {tmp};
            types {{ }} default_type text/event-stream;
            try_files /stream.sse =404;
        }}
        location = /stream.sse {{ root {tmp}; types {{ }} default_type text/event-stream; }}
    }}
}}
""")
        proc = subprocess.Popen([nginx, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise SystemExit(f"nginx did not start: {proc.stderr.read().decode()}")
                    time.sleep(0.02)
            yield port
        finally:
            proc.terminate()
            proc.wait(timeout=10)
