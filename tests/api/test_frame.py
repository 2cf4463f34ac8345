"""The HTTP frame and entry point, through the real binary."""
import gzip
import json
import os
import socket
import subprocess
import time

import pytest
import requests

from conftest import base_env, free_port, find_binary, ws_connect

TEST_ROUTES = {"OVELT_TEST_ROUTES": "1"}


@pytest.fixture
def srv(server_factory):
    return server_factory(env=TEST_ROUTES)


def raw_request(port, data, read=65536):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(read)
                if not b:
                    break
                chunks.append(b)
        except socket.timeout:
            pass
        return b"".join(chunks)


def test_version_creates_nothing(tmp_path):
    binary = find_binary()
    env = {"PATH": os.environ["PATH"], "OVELT_DATA_DIR": str(tmp_path / "d"), "OVELT_LOG_FILE": str(tmp_path / "l.log")}
    for arg, extra, line in [
        ("--version", {}, "Brantle Workbench backend 0.5.87"),
        ("version", {"BRANTLE_DESKTOP_MODE": "1"}, "Brantle Desktop backend 0.5.87"),
        ("version", {"OVELT_DESKTOP_MODE": "1", "OVELT_PRODUCT_VERSION": " 2.0 "}, "Brantle Workbench backend 2.0"),
        ("version", {"OVELT_APP_NAME": " Lab ", "BRANTLE_DESKTOP_MODE": "1"}, "Lab backend 0.5.87"),
    ]:
        out = subprocess.run([str(binary), arg], env={**env, **extra}, capture_output=True, text=True, cwd=tmp_path)
        assert out.returncode == 0 and out.stdout.strip() == line
    assert list(tmp_path.iterdir()) == []


def test_manage_needs_a_known_subcommand(tmp_path):
    binary = find_binary()
    env = base_env(tmp_path, free_port())
    for args in (["manage"], ["manage", "frobnicate"]):
        out = subprocess.run([str(binary), *args], env=env, capture_output=True, text=True)
        assert out.returncode == 2, out


@pytest.mark.parametrize("overrides,message", [
    ({"OVELT_BIND_PORT": "80a"}, "OVELT_BIND_PORT"),
    ({"OVELT_SSL_ENABLED": "si", "OVELT_SSL_CERTFILE": "/tmp/c.pem"},
     "OVELT_SSL_CERTFILE y OVELT_SSL_KEYFILE son obligatorios con SSL activo."),
])
def test_start_refusals(tmp_path, overrides, message):
    env = base_env(tmp_path, free_port(), **overrides)
    out = subprocess.run([str(find_binary())], env=env, capture_output=True, text=True, timeout=30)
    assert out.returncode != 0
    assert message in out.stderr


def test_bind_failure_is_fatal(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        env = base_env(tmp_path, port)
        out = subprocess.run([str(find_binary())], env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode != 0
        assert "No se pudo escuchar" in out.stderr


def test_unwritable_log_directory_falls_back_to_stderr(server_factory, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    s = server_factory(env={"OVELT_LOG_FILE": str(blocker / "sub" / "app.log")})
    first = s.stderr().splitlines()[0]
    assert "WARNING brantle_workbench event=log_file_unavailable" in first
    assert requests.get(s.url + "/static/nothing").status_code == 404


def test_errors_have_uniform_bodies(srv):
    r = requests.get(srv.url + "/api/__test__/fail")
    assert r.status_code == 500
    body = r.json()["detail"]
    assert body["code"] == "UNEXPECTED_SERVER_ERROR"
    assert body["request_id"] == r.headers["X-Request-ID"]
    assert "failure for the test" not in r.text
    time.sleep(0.1)
    log = srv.log()
    assert f"event=http_request_failed request_id={body['request_id']}" in log
    assert "failure for the test" in log  # the trace is in the log

    r = requests.get(srv.url + "/api/__test__/int/abc")
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["path", "n"]
    r = requests.post(srv.url + "/api/__test__/echo-json", data=b"{nope", headers={"Content-Type": "application/json"})
    assert r.status_code == 422 and r.json()["detail"][0]["type"] == "json_invalid"
    r = requests.post(srv.url + "/api/__test__/echo-json", data=b'{"a": "\xff"}')
    assert r.status_code == 422
    assert requests.get(srv.url + "/api/nothing").json() == {"detail": "Not Found"}
    assert requests.delete(srv.url + "/api/__test__/fail").status_code == 405


def test_headers_request_ids_and_gzip(srv):
    r = requests.get(srv.url + "/api/__test__/bytes?n=10", headers={"X-Request-ID": "abc.DEF_1-2"})
    assert r.headers["X-Request-ID"] == "abc.DEF_1-2"
    for h, v in {"X-Content-Type-Options": "nosniff", "X-Frame-Options": "SAMEORIGIN",
                 "Referrer-Policy": "same-origin",
                 "Permissions-Policy": "camera=(), microphone=(), geolocation=()",
                 "Cache-Control": "no-store, no-cache, must-revalidate, max-age=0"}.items():
        assert r.headers[h] == v
    r = requests.get(srv.url + "/api/__test__/bytes?n=1", headers={"X-Request-ID": "x" * 65})
    assert len(r.headers["X-Request-ID"]) == 32
    for n, compressed in [(1023, False), (1024, True)]:
        r = requests.get(srv.url + f"/api/__test__/bytes?n={n}", headers={"Accept-Encoding": "gzip"}, stream=True)
        raw = r.raw.read(decode_content=False)
        assert (r.headers.get("Content-Encoding") == "gzip") == compressed
        assert (gzip.decompress(raw) if compressed else raw) == b"a" * n


def test_response_framing_on_the_wire(srv):
    # HTTP/1.0 keep-alive is answered in kind; HEAD has the length and no body;
    # line breaks in a header value never split the head.
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(b"GET /api/__test__/bytes?n=3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        time.sleep(0.3)
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.0 200") or first.startswith(b"HTTP/1.1 200")
        assert b"\r\nConnection: keep-alive\r\n" in first and b"\r\nContent-Length: 3\r\n" in first
        assert first.endswith(b"\r\n\r\naaa")
        s.sendall(b"HEAD /api/__test__/bytes?n=5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = raw_rest(s)
        assert b"\r\nContent-Length: 5\r\n" in head and b"\r\nConnection: close\r\n" in head
        assert head.endswith(b"\r\n\r\n")
    raw = raw_request(srv.port, b"GET /api/__test__/header?v=a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: x\r\n"
                                b"Connection: close\r\n\r\n")
    head = raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    assert b"X-Echo: a  Set-Cookie: x=1" in head and not any(h.lower().startswith(b"set-cookie") for h in head)


def raw_rest(s):
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def test_cheap_reads_run_on_the_loop_and_fall_back_to_the_pool(srv):
    assert requests.get(srv.url + "/api/__test__/inline").json() == {"on_loop": True}
    r = requests.get(srv.url + "/api/__test__/inline?wait=1")
    assert r.status_code == 200 and r.json() == {"on_loop": False}


def test_static_files_and_traversal(srv):
    r = requests.get(srv.url + "/static/app.css?v=1")
    if r.status_code == 200:  # assets are built by the front end
        assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable"
        assert r.headers["Content-Type"].startswith("text/css")
    for path in ["/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt", "/static/..%2fCMakeLists.txt",
                 "/static/%2e%2e%2f%2e%2e%2fetc/passwd", "/static/a%00b", "/static/%ff%fe"]:
        raw = raw_request(srv.port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        status = int(raw.split(b" ", 2)[1])
        assert status in (400, 404), (path, raw[:200])
        assert b"cmake_minimum_required" not in raw and b"root:" not in raw


def test_bad_requests_get_clear_4xx(srv):
    raw = raw_request(srv.port, b"GARBAGE\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 400")
    big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n"
    assert raw_request(srv.port, big).startswith(b"HTTP/1.1 431")
    r = requests.post(srv.url + "/api/__test__/echo-json", data=b"x" * (17 * 1024 * 1024))
    assert r.status_code == 413
    # The server is still there.
    assert requests.get(srv.url + "/api/__test__/bytes?n=1").status_code == 200


def test_streamed_upload_in_pieces(srv):
    body = os.urandom(5 * 1024 * 1024 + 7)
    r = requests.post(srv.url + "/api/__test__/upload", data=body)
    assert r.json() == {"bytes": len(body), "pieces": 6, "largest": 1048576}

    def chunks():
        for _ in range(3):
            yield b"z" * 700000
    r = requests.post(srv.url + "/api/__test__/upload", data=chunks())  # chunked encoding
    assert r.json()["bytes"] == 2100000
    r = requests.post(srv.url + "/api/__test__/upload?refuse=1", data=b"x" * 1000)
    assert r.status_code == 400 and r.json() == {"detail": "rechazado"}


def test_websocket_echo_and_refusal_codes(srv):
    ws = ws_connect(srv, "/ws/__test__/echo")
    ws.send("hola ñ")
    assert ws.recv() == "hola ñ"
    ws.close()
    import websocket
    for code in (4401, 4403, 4404):
        ws = ws_connect(srv, f"/ws/__test__/echo?refuse={code}")
        opcode, data = ws.recv_data(control_frame=True)
        assert opcode == websocket.ABNF.OPCODE_CLOSE
        assert int.from_bytes(data[:2], "big") == code
        ws.close()


def test_desktop_shutdown_guards(server_factory):
    s = server_factory(env=TEST_ROUTES)
    r = requests.post(s.url + "/api/desktop/shutdown")
    assert r.status_code == 404 and r.json() == {"detail": "Recurso no disponible."}
    d = server_factory(env={"BRANTLE_DESKTOP_MODE": "1", **TEST_ROUTES})
    r = requests.post(d.url + "/api/desktop/shutdown", headers={"X-Forwarded-For": "10.1.2.3"})
    assert r.status_code == 403
    assert r.json() == {"detail": "Solo se permite cerrar Brantle Desktop desde este equipo."}
    r = requests.post(d.url + "/api/desktop/shutdown")
    assert r.json() == {"shutting_down": True}
    assert d.proc.wait(timeout=10) == 0
    assert "event=desktop_shutdown_exit" in d.log()


def test_tls_listener(server_factory, tmp_path):
    cert, key = tmp_path / "c.pem", tmp_path / "k.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    s = server_factory(env={"OVELT_SSL_ENABLED": "yes", "OVELT_SSL_CERTFILE": str(cert), "OVELT_SSL_KEYFILE": str(key),
                            **TEST_ROUTES}, start=False)
    s.url = s.url.replace("http://", "https://")
    s.start(wait=False)
    deadline = time.time() + 30
    while True:
        try:
            r = requests.get(s.url + "/api/__test__/bytes?n=3", verify=False, timeout=2)
            break
        except requests.RequestException:
            if time.time() > deadline:
                raise
            time.sleep(0.1)
    assert r.status_code == 200 and r.text == "aaa"
