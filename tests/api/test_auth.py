"""Accounts and login sessions, through the real server."""
import base64
import hashlib
import os
import re
import sqlite3
import subprocess
import time
import uuid
from pathlib import Path

import pytest
import requests

from conftest import sql, ADMIN_PASSWORD, ADMIN_USER, login

REPLACED_MESSAGE = ("Por seguridad, tu sesión se ha cerrado porque se ha iniciado sesión con tu usuario en otro "
                    "dispositivo o navegador. Si no has sido tú, contacta con el administrador.")


# ---- direct database access (both engines) ---------------------------------------------

def make_hash(password, iterations=26000):
    """The stored format, made independently of the server."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return "pbkdf2_sha256$%d$%s$%s" % (iterations, base64.urlsafe_b64encode(salt).decode(),
                                       base64.urlsafe_b64encode(key).decode())


def create_user(server, password, role="user", must_change=0, active=1, iterations=26000):
    name = "u" + uuid.uuid4().hex[:10]
    now = int(time.time())
    sql(server, "INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, memory_limit_mb, "
                "cpu_limit_percent, max_processes, must_change_password, home_path, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0, ?, ?, ?, ?)",
        name, make_hash(password, iterations), role, "Test", active, 1 << 30, must_change,
        str(Path(server.env["OVELT_WORKSPACE_ROOT"]) / name), now, now)
    return name


def post_login(server, username, password, sess=None):
    return (sess or requests.Session()).post(server.url + "/login", data={"username": username, "password": password},
                                             allow_redirects=False)


# ---- login, cookie, status ----------------------------------------------------------------

def test_login_sets_the_session_cookie_and_answers_me(server):
    r = post_login(server, ADMIN_USER, ADMIN_PASSWORD)
    assert r.status_code == 303 and r.headers["location"] == "/admin"
    cookie = r.headers["set-cookie"]
    m = re.match(r"ovelt_session=([A-Za-z0-9_-]{43});", cookie)
    assert m, cookie
    attrs = {}
    for a in cookie.split(";")[1:]:
        k, _, v = a.strip().partition("=")
        attrs[k.lower()] = v.lower()
    assert attrs == {"max-age": "86400", "path": "/", "httponly": "", "samesite": "lax"}  # no Secure by default
    token = m.group(1)
    # Only the digest is stored.
    digest = hashlib.sha256(token.encode()).hexdigest()
    assert sql(server, "SELECT COUNT(*) FROM sessions WHERE token_hash = ?", digest) == [("1",)]
    assert sql(server, "SELECT COUNT(*) FROM sessions WHERE token_hash = ?", token) == [("0",)]

    sess = requests.Session()
    sess.cookies.set("ovelt_session", token)
    assert sess.get(server.url + "/api/session/status").json() == {"authenticated": True}
    me = sess.get(server.url + "/api/me").json()
    assert me["username"] == ADMIN_USER and me["role"] == "admin"
    assert me["quota_bytes"] > 0 and me["home_path"].endswith("/" + ADMIN_USER)
    assert "password_hash" not in sess.get(server.url + "/admin").text
    last_login = sql(server, "SELECT last_login_at FROM users WHERE username = ?", ADMIN_USER)[0][0]
    assert last_login and abs(int(last_login) - time.time()) < 60

    log = server.log()
    assert "event=login_success provider=local username='admin'" in log
    assert ADMIN_PASSWORD not in log and token not in log


def test_failed_logins(server):
    inactive = create_user(server, "Inactiva-123", active=0)
    for username, password in [(ADMIN_USER, "wrong-password"), ("nadie-" + uuid.uuid4().hex[:6], "whatever1"),
                               (inactive, "Inactiva-123"), (ADMIN_USER.upper(), ADMIN_PASSWORD)]:
        r = post_login(server, username, password)
        assert (r.status_code, r.headers.get("location")) == (303, "/login?error=1"), username
        assert "set-cookie" not in r.headers
        assert "event=login_failed username='%s'" % username in server.log()
    # Missing or empty fields are validation errors.
    for data in [{"username": ADMIN_USER}, {"password": "x"}, {"username": "", "password": "x"},
                 {"username": ADMIN_USER, "password": ""}]:
        r = requests.post(server.url + "/login", data=data, allow_redirects=False)
        assert r.status_code == 422, data
    page = requests.get(server.url + "/login?error=1")
    assert page.status_code == 200 and 'id="login-error"' in page.text


@pytest.mark.parametrize("cookie", [None, "", "not a token", "x" * 42, "x" * 44, "A" * 43, "é" * 43])
def test_unusable_cookies_have_no_session(server, cookie):
    headers = {"Cookie": "ovelt_session=" + cookie} if cookie is not None else {}
    r = requests.get(server.url + "/api/me", headers=headers)
    assert r.status_code == 401
    assert r.json()["detail"] == {"code": "NO_SESSION", "message": "No hay una sesión activa."}
    assert r.headers["cache-control"] == "no-store, no-cache, must-revalidate, max-age=0"
    assert requests.get(server.url + "/api/session/status", headers=headers).json() == {
        "authenticated": False, "reason": "NO_SESSION", "message": "No hay una sesión activa."}


def test_status_polls_see_changes_made_by_other_processes_at_once(server):
    # Status answers may be remembered while the database is unchanged; a
    # commit from outside the server must count from the very next request.
    name = create_user(server, "Clave-segura-1")
    sess = login(server, name, "Clave-segura-1")
    digest = hashlib.sha256(sess.cookies["ovelt_session"].encode()).hexdigest()

    def status():
        return sess.get(server.url + "/api/session/status").json().get("reason")

    steps = [
        ("UPDATE users SET active = 0 WHERE username = ?", name, "USER_DISABLED"),
        ("UPDATE users SET active = 1 WHERE username = ?", name, None),
        ("UPDATE sessions SET expires_at = 1 WHERE token_hash = ?", digest, "SESSION_EXPIRED"),
        ("UPDATE sessions SET expires_at = 4102444800, revoked_at = 1, revoked_reason = 'closed' "
         "WHERE token_hash = ?", digest, "SESSION_CLOSED"),
        ("DELETE FROM sessions WHERE token_hash = ?", digest, "NO_SESSION"),
    ]
    assert [status(), status()] == [None, None]
    for statement, param, expected in steps:
        sql(server, statement, param)
        assert [status(), status()] == [expected, expected], statement


def test_a_new_login_replaces_the_older_session(server):
    name = create_user(server, "Clave-segura-1")
    a = login(server, name, "Clave-segura-1")
    b = login(server, name, "Clave-segura-1")
    assert b.get(server.url + "/api/me").status_code == 200
    r = a.get(server.url + "/api/me")
    assert r.status_code == 401 and r.json()["detail"] == {"code": "SESSION_REPLACED", "message": REPLACED_MESSAGE}
    assert a.get(server.url + "/api/session/status").json()["reason"] == "SESSION_REPLACED"

    # The next page load goes to the login page with the notice; the cookie is dropped.
    r = a.get(server.url + "/", allow_redirects=False)
    assert r.status_code == 303
    m = re.fullmatch(r"/login\?notice=session_replaced&notice_ts=(\d+)", r.headers["location"])
    assert m and abs(int(m.group(1)) - time.time()) < 60
    assert re.match(r'ovelt_session=(""|);', r.headers["set-cookie"]) and "Max-Age=0" in r.headers["set-cookie"]
    assert REPLACED_MESSAGE in requests.get(server.url + r.headers["location"]).text
    stale = int(time.time()) - 121
    assert REPLACED_MESSAGE not in requests.get(
        server.url + "/login?notice=session_replaced&notice_ts=%d" % stale).text
    for bad_ts in ["", "-5", "abc", str(int(time.time()) + 300)]:
        assert REPLACED_MESSAGE not in requests.get(
            server.url + "/login", params={"notice": "session_replaced", "notice_ts": bad_ts}).text

    rows = sql(server, "SELECT s.revoked_reason, s.revoked_at IS NULL FROM sessions s JOIN users u ON u.id = s.user_id "
                       "WHERE u.username = ? ORDER BY s.id", name)
    assert [r[0] for r in rows] == ["replaced", ""]


def test_session_states(server):
    name = create_user(server, "Clave-segura-2")
    sess = login(server, name, "Clave-segura-2")
    token = sess.cookies["ovelt_session"]
    digest = hashlib.sha256(token.encode()).hexdigest()
    now = int(time.time())
    cases = [
        ("UPDATE sessions SET expires_at = ? WHERE token_hash = ?", (now, digest), "SESSION_EXPIRED"),
        # Revocation is tested before expiry.
        ("UPDATE sessions SET revoked_at = ?, revoked_reason = 'replaced' WHERE token_hash = ?", (now, digest),
         "SESSION_REPLACED"),
        ("UPDATE sessions SET revoked_reason = 'admin' WHERE token_hash = ?", (digest,), "SESSION_CLOSED"),
        ("UPDATE sessions SET revoked_at = NULL, revoked_reason = '', expires_at = ? WHERE token_hash = ?",
         (now + 3600, digest), None),
        ("UPDATE users SET active = 0 WHERE username = ?", (name,), "USER_DISABLED"),
    ]
    for statement, params, code in cases:
        sql(server, statement, *params)
        r = sess.get(server.url + "/api/me")
        if code is None:
            assert r.status_code == 200
        else:
            assert r.status_code == 401 and r.json()["detail"]["code"] == code, (code, r.text)
            assert r.json()["detail"]["message"]


def test_logout_deletes_the_session(server):
    name = create_user(server, "Clave-segura-3")
    sess = login(server, name, "Clave-segura-3")
    digest = hashlib.sha256(sess.cookies["ovelt_session"].encode()).hexdigest()
    r = sess.post(server.url + "/logout", allow_redirects=False)
    assert (r.status_code, r.headers["location"]) == (303, "/login")
    assert "ovelt_session=" in r.headers["set-cookie"] and "Max-Age=0" in r.headers["set-cookie"]
    assert sql(server, "SELECT COUNT(*) FROM sessions WHERE token_hash = ?", digest) == [("0",)]
    assert requests.post(server.url + "/logout", allow_redirects=False).status_code == 303


def test_roles_and_pages(server):
    name = create_user(server, "Clave-segura-4")
    user = login(server, name, "Clave-segura-4")
    r = user.get(server.url + "/admin")
    assert r.status_code == 403 and r.json()["detail"] == "Solo administradores."
    assert user.get(server.url + "/ide").status_code == 200
    assert user.get(server.url + "/", allow_redirects=False).headers["location"] == "/ide"
    admin = login(server, ADMIN_USER, ADMIN_PASSWORD)
    assert admin.get(server.url + "/", allow_redirects=False).headers["location"] == "/admin"
    assert admin.get(server.url + "/admin").status_code == 200
    r = requests.get(server.url + "/", allow_redirects=False)
    assert r.headers["location"] == "/login"
    assert requests.get(server.url + "/ide").status_code == 401


def test_password_change_is_required_first(server):
    name = create_user(server, "Temporal-123", must_change=1)
    r = post_login(server, name, "Temporal-123")
    assert r.headers["location"] == "/ide?password=required"
    sess = requests.Session()
    sess.cookies.set("ovelt_session", r.cookies["ovelt_session"])
    r = sess.get(server.url + "/api/me")
    assert r.status_code == 428 and r.json()["detail"] == {
        "code": "PASSWORD_CHANGE_REQUIRED", "message": "Debes cambiar la contraseña inicial antes de continuar."}
    assert sess.get(server.url + "/ide").status_code == 200

    def change(current, new, repeat):
        return sess.post(server.url + "/api/me/password",
                         json={"current_password": current, "new_password": new, "repeat_password": repeat})

    # Failures in order: length (in characters), match, current password.
    for args, status, detail in [
        (("wrong", "1234567", "1234567"), 400, "La nueva contraseña debe tener al menos 8 caracteres."),
        (("wrong", "ñññññññ", "ñññññññ"), 400, "La nueva contraseña debe tener al menos 8 caracteres."),
        (("wrong", "Nueva-clave-1", "Nueva-clave-2"), 400, "Las contraseñas no coinciden."),
        (("wrong", "Nueva-clave-1", "Nueva-clave-1"), 403, "La contraseña actual no es correcta."),
    ]:
        r = change(*args)
        assert (r.status_code, r.json()["detail"]) == (status, detail), args
    r = sess.post(server.url + "/api/me/password", json={})
    assert r.status_code == 400
    r = change("Temporal-123", "ñññññññ8", "ñññññññ8")
    assert r.status_code == 200 and r.json() == {"updated": True}
    assert sql(server, "SELECT must_change_password FROM users WHERE username = ?", name) == [("0",)]
    assert sess.get(server.url + "/api/me").status_code == 200  # the session continues
    assert post_login(server, name, "ñññññññ8").headers["location"] == "/ide"
    assert post_login(server, name, "Temporal-123").headers["location"] == "/login?error=1"


def test_stored_hashes_from_elsewhere(server):
    """Hashes of other iteration counts verify; malformed ones fail like a wrong password."""
    name = create_user(server, "Otra-cuenta-1", iterations=1000)
    assert post_login(server, name, "Otra-cuenta-1").headers["location"] == "/ide"
    for bad in ["", "pbkdf2_sha256$1000$bad", "md5$1$abc$def", "pbkdf2_sha256$x$AAAA$AAAA"]:
        sql(server, "UPDATE users SET password_hash = ? WHERE username = ?", bad, name)
        r = post_login(server, name, "Otra-cuenta-1")
        assert (r.status_code, r.headers["location"]) == (303, "/login?error=1"), bad


# ---- management commands -----------------------------------------------------------------

def test_manage_init_twice_keeps_the_password(server_factory):
    srv = server_factory(init=False, start=False)
    first = srv.manage("init", "--admin-user", "jefa")
    assert first.returncode == 0, first.stderr
    lines = dict(line.split("=", 1) for line in first.stdout.splitlines())
    assert lines["ADMIN_USER"] == "jefa" and re.fullmatch(r"[A-Za-z0-9_-]{19}", lines["ADMIN_PASSWORD"])
    second = srv.manage("init", "--admin-user", "jefa")
    again = dict(line.split("=", 1) for line in second.stdout.splitlines())
    assert second.returncode == 0 and again["ADMIN_PASSWORD"] != lines["ADMIN_PASSWORD"]
    srv.start()
    assert post_login(srv, "jefa", lines["ADMIN_PASSWORD"]).headers["location"] == "/admin"
    assert post_login(srv, "jefa", again["ADMIN_PASSWORD"]).headers["location"] == "/login?error=1"
    row = sql(srv, "SELECT role, full_name, active, must_change_password, quota_bytes FROM users WHERE username = ?",
              "jefa")
    assert row == [("admin", "Administrator", "1", "0", "1073741824")]


def test_manage_set_password(server_factory):
    srv = server_factory()
    out = srv.manage("set-password", "nadie", input="Nueva-clave-9\n")
    assert out.returncode == 1 and "Usuario no encontrado." in out.stderr
    out = srv.manage("set-password", ADMIN_USER, input="Nueva-clave-9\n")
    assert out.returncode == 0 and "Contraseña actualizada." in out.stdout, out.stderr
    assert "Nueva-clave-9" not in out.stdout + out.stderr
    assert post_login(srv, ADMIN_USER, "Nueva-clave-9").headers["location"] == "/admin"
    assert post_login(srv, ADMIN_USER, ADMIN_PASSWORD).headers["location"] == "/login?error=1"


# ---- desktop and degraded modes ---------------------------------------------------------------

def test_desktop_mode_needs_no_login(server_factory):
    srv = server_factory(env={"BRANTLE_DESKTOP_MODE": "1", "BRANTLE_DESKTOP_USER": "escritorio"}, init=False)
    for method, path in [("GET", "/"), ("GET", "/login"), ("POST", "/logout")]:
        r = requests.request(method, srv.url + path, allow_redirects=False)
        assert (r.status_code, r.headers["location"]) == (303, "/ide"), path
    r = requests.post(srv.url + "/login", data={"username": "x", "password": "y"}, allow_redirects=False)
    assert r.headers["location"] == "/ide" and "set-cookie" not in r.headers
    assert requests.get(srv.url + "/api/session/status").json() == {"authenticated": True, "desktop_mode": True}
    me = requests.get(srv.url + "/api/me").json()
    assert me["username"] == "escritorio" and me["role"] == "admin"
    assert me["quota_bytes"] == 0 and me["usage_bytes"] == 0
    assert requests.get(srv.url + "/ide").status_code == 200
    assert requests.get(srv.url + "/admin").status_code == 200
    assert (Path(srv.env["OVELT_WORKSPACE_ROOT"]) / "escritorio").is_dir()
    row = sql(srv, "SELECT role, full_name, quota_bytes, must_change_password FROM users WHERE username = ?",
              "escritorio")
    assert row == [("admin", "Local Desktop User", "0", "0")]
    # A changed row is repaired at the next start.
    sql(srv, "UPDATE users SET role = 'user', quota_bytes = 5 WHERE username = ?", "escritorio")
    srv.restart()
    assert requests.get(srv.url + "/api/me").json()["role"] == "admin"


def test_degraded_mode_refuses_logins(server_factory):
    srv = server_factory(env={"OVELT_DATABASE_URL": "postgresql://app:pw@127.0.0.1:9/none",
                              "OVELT_ALLOW_DB_UNAVAILABLE": "1"}, init=False)
    r = post_login(srv, ADMIN_USER, ADMIN_PASSWORD)
    assert (r.status_code, r.headers["location"]) == (303, "/login?error=cluster_starting")
    assert "event=login_rejected reason=database_unavailable username='admin'" in srv.log()
    page = requests.get(srv.url + "/login")
    assert page.status_code == 200 and "iniciando el cluster" in page.text
