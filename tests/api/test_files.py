"""Workspaces and the file API, through the real server."""
import base64
import hashlib
import os
import socket
import sqlite3
import subprocess
import threading
import time
import uuid
from pathlib import Path
from urllib.parse import quote

import pytest
import requests

from conftest import sql, ADMIN_PASSWORD, ADMIN_USER, login

OUTSIDE = "Ruta fuera del espacio del usuario."


# ---- fixtures made directly in the database ------------------------------------------------

def make_hash(password):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 1000)
    return "pbkdf2_sha256$1000$%s$%s" % (base64.urlsafe_b64encode(salt).decode(),
                                         base64.urlsafe_b64encode(key).decode())


PASSWORD = "Files-pass-123"


def new_user(server, quota=1 << 30, role="user", home_path=None):
    name = "f" + uuid.uuid4().hex[:10]
    now = int(time.time())
    sql(server, "INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, memory_limit_mb, "
                "cpu_limit_percent, max_processes, must_change_password, home_path, created_at, updated_at) "
                "VALUES (?, ?, ?, 'Test', 1, ?, 0, 0, 0, 0, ?, ?, ?)",
        name, make_hash(PASSWORD), role, quota, home_path or str(Path(server.env["OVELT_WORKSPACE_ROOT"]) / name),
        now, now)
    return name


def user_id(server, name):
    return int(sql(server, "SELECT id FROM users WHERE username = ?", name)[0][0])


def new_project(server, members=(), path=None, name=None):
    name = name or "Proyecto " + uuid.uuid4().hex[:8]
    slug = "p-" + uuid.uuid4().hex[:8]
    now = int(time.time())
    path = path or str(Path(server.env["OVELT_WORKSPACE_ROOT"]) / "_projects" / slug)
    pid = int(sql(server, "INSERT INTO projects (name, slug, description, path, active, created_at, updated_at) "
                          "VALUES (?, ?, 'desc', ?, 1, ?, ?) RETURNING id", name, slug, path, now, now)[0][0])
    for m in members:
        sql(server, "INSERT INTO project_members (project_id, user_id, created_at) VALUES (?, ?, ?)",
            pid, user_id(server, m), now)
    return pid


def home_of(server, name):
    return Path(server.env["OVELT_WORKSPACE_ROOT"]).resolve() / name


class Client:
    """A logged-in user with short helpers for the file routes."""

    def __init__(self, server, name):
        self.server, self.name = server, name
        self.s = login(server, name, PASSWORD)
        self.home = home_of(server, name)

    def get(self, route, **params):
        return self.s.get(self.server.url + route, params=params)

    def put(self, path, content, workspace="home"):
        return self.s.put(self.server.url + "/api/files/content",
                          json={"workspace": workspace, "path": path, "content": content})

    def post(self, route, **body):
        return self.s.post(self.server.url + route, json=body)

    def upload(self, files, path="", workspace=None):
        data = {"path": path}
        if workspace:
            data["workspace"] = workspace
        return self.s.post(self.server.url + "/api/files/upload", data=data,
                           files=[("files", f) for f in files])


@pytest.fixture(scope="module")
def alice(server):
    return Client(server, new_user(server))


def detail(r):
    return (r.status_code, r.json().get("detail"))


# ---- main paths -----------------------------------------------------------------------------

def test_write_read_list_rename_delete(server, alice):
    assert alice.put("src/a.R", "x <- 1\r\ny <- 2\rz").json() == {"path": "src/a.R", "size": 16}
    assert alice.get("/api/files/content", path="src/a.R").json() == {"path": "src/a.R",
                                                                       "content": "x <- 1\ny <- 2\nz"}
    (alice.home / "bin.txt").write_bytes(b"ok \xff\xfe end")
    assert alice.get("/api/files/content", path="bin.txt").json()["content"] == "ok \ufffd\ufffd end"
    assert alice.post("/api/files/folder", path="Zeta/inner").json() == {"path": "Zeta/inner"}
    (alice.home / ".ovelt").mkdir(exist_ok=True)
    (alice.home / "b.txt").write_text("b")
    (alice.home / "dangling").symlink_to(alice.home / "nowhere")

    listing = alice.get("/api/files").json()
    assert listing["path"] == "" and listing["workspace"] == "home"
    names = [e["name"] for e in listing["entries"]]
    assert names == ["src", "Zeta", "b.txt", "bin.txt", "dangling"]
    entry = next(e for e in listing["entries"] if e["name"] == "b.txt")
    assert entry["path"] == "b.txt" and entry["size"] == 1 and not entry["is_dir"]
    assert abs(entry["modified"] - time.time()) < 120
    sub = alice.get("/api/files", path="src").json()
    assert sub["path"] == "src" and [e["path"] for e in sub["entries"]] == ["src/a.R"]
    assert detail(alice.get("/api/files", path="nope")) == (404, "Ruta no encontrada.")
    assert detail(alice.get("/api/files", path="b.txt")) == (400, "La ruta no es una carpeta.")

    assert alice.post("/api/files/rename", source="b.txt", target="moved/c.txt").json() == {"path": "moved/c.txt"}
    assert (alice.home / "moved/c.txt").read_text() == "b"
    assert detail(alice.post("/api/files/rename", source="b.txt", target="x")) == (404, "Origen no encontrado.")
    assert detail(alice.post("/api/files/rename", source="moved/c.txt", target="src/a.R")) == \
        (409, "El destino ya existe.")
    assert (alice.home / "moved/c.txt").read_text() == "b"
    assert (alice.home / "src/a.R").read_bytes() == b"x <- 1\r\ny <- 2\rz"

    assert alice.post("/api/files/delete", path="moved").json() == {"deleted": True}
    assert not (alice.home / "moved").exists()
    assert alice.post("/api/files/delete", path="moved").json() == {"deleted": False}
    assert detail(alice.post("/api/files/delete", path="")) == (400, "No se puede borrar la raíz del usuario.")
    assert detail(alice.post("/api/files/delete", path="src/..")) == (400, "No se puede borrar la raíz del usuario.")


def test_text_reading_rules(server, alice):
    for name in ["notes.Rmd", "script.R", "script.r", "doc.docx", "exact.txt", "over.txt"]:
        (alice.home / name).write_bytes(b"")
    (alice.home / "exact.txt").write_bytes(b"a" * 2097152)
    (alice.home / "over.txt").write_bytes(b"a" * 2097153)
    text_error = (400, "Archivo no textual. Use la vista previa o la descarga.")
    assert detail(alice.get("/api/files/content", path="notes.Rmd")) == text_error
    assert detail(alice.get("/api/files/content", path="doc.docx")) == text_error
    assert alice.get("/api/files/content", path="script.R").status_code == 200
    assert alice.get("/api/files/content", path="script.r").status_code == 200
    assert len(alice.get("/api/files/content", path="exact.txt").json()["content"]) == 2097152
    assert detail(alice.get("/api/files/content", path="over.txt")) == (400, "Archivo demasiado grande.")
    assert detail(alice.get("/api/files/content", path="missing.txt")) == (404, "Archivo no encontrado.")
    assert detail(alice.get("/api/files/content", path="src")) == (404, "Archivo no encontrado.")
    assert alice.get("/api/files/content").status_code == 422


def test_file_responses(server, alice):
    name = "informe ñ €.pdf"
    (alice.home / name).write_bytes(b"%PDF" + bytes(range(256)) * 40)
    (alice.home / "doc.docx").write_bytes(b"PK\x03\x04")
    (alice.home / "page.html").write_text("<script>1</script>")

    r = alice.get("/files/download", path=name)
    assert r.status_code == 200 and r.content == (alice.home / name).read_bytes()
    assert r.headers["content-type"] == "application/octet-stream"
    cd = r.headers["content-disposition"]
    assert cd.startswith("attachment;") and "filename*=UTF-8''informe%20%C3%B1%20%E2%82%AC.pdf" in cd

    r = alice.get("/files/raw", path=name)
    assert r.status_code == 200 and r.headers["content-type"] == "application/pdf"
    assert r.headers["content-disposition"].startswith("inline;")
    assert detail(alice.get("/files/raw", path="doc.docx")) == (400, "Tipo de archivo no previsualizable.")
    assert detail(alice.get("/files/raw", path="none.pdf")) == (404, "Archivo no encontrado.")
    assert alice.get("/api/files/preview", path=name).json() == {"path": name, "name": name,
                                                                  "media_type": "application/pdf"}
    assert detail(alice.get("/api/files/preview", path="doc.docx")) == (400, "Tipo de archivo no previsualizable.")

    r = alice.s.get(server.url + "/files/view/home/doc.docx")
    assert r.status_code == 200 and r.content == b"PK\x03\x04"
    assert r.headers["content-disposition"].startswith("inline;")
    r = alice.s.get(server.url + "/files/view/home/" + quote(name))
    assert r.status_code == 200 and r.headers["content-type"] == "application/pdf"
    assert alice.s.get(server.url + "/files/view/home/nothing.bin").status_code == 404
    # User HTML is shown, but without access to the application's origin.
    r = alice.s.get(server.url + "/files/view/home/page.html")
    assert r.headers["content-type"].startswith("text/html") and "sandbox" in r.headers["content-security-policy"]
    # So is every other type a browser may run scripts in (any XML type can hold XHTML); passive media is not.
    for f, sandboxed in [("feed.atom", True), ("m.mml", True), ("p.svg", True), ("notes.txt", True),
                         ("pic.png", False), (name, False)]:
        if not (alice.home / f).exists():
            (alice.home / f).write_bytes(b"<x/>")
        r = alice.s.get(server.url + "/files/view/home/" + quote(f))
        assert r.status_code == 200, f
        assert ("sandbox" in r.headers.get("content-security-policy", "")) == sandboxed, (f, r.headers)

    size = (alice.home / name).stat().st_size
    r = alice.s.get(server.url + "/files/download", params={"path": name}, headers={"Range": "bytes=10-19"})
    assert r.status_code == 206 and r.content == (alice.home / name).read_bytes()[10:20]
    assert r.headers["content-range"] == f"bytes 10-19/{size}"
    r = alice.s.get(server.url + "/files/view/home/" + quote(name), headers={"Range": "bytes=-4"})
    assert r.status_code == 206 and len(r.content) == 4
    r = alice.s.get(server.url + "/files/download", params={"path": name}, headers={"Range": f"bytes={size}-"})
    assert r.status_code == 416 and r.headers["content-range"] == f"bytes */{size}"


# ---- uploads ----------------------------------------------------------------------------------

def test_uploads(server, alice):
    r = alice.upload([("one.csv", b"a,b\n1,2\n"), ("C:\\Users\\ana\\two.bin", os.urandom(3 << 20)),
                      ("dir/sub/three.txt", b"")], path="up/loads")
    assert r.status_code == 200, r.text
    assert r.json() == {"saved": [{"path": "up/loads/one.csv", "size": 8},
                                  {"path": "up/loads/two.bin", "size": 3 << 20},
                                  {"path": "up/loads/three.txt", "size": 0}]}
    assert (alice.home / "up/loads/one.csv").read_bytes() == b"a,b\n1,2\n"
    assert sorted(p.name for p in (alice.home / "up/loads").iterdir()) == ["one.csv", "three.txt", "two.bin"]

    (alice.home / "plainfile").write_text("x")
    assert detail(alice.upload([("a.txt", b"1")], path="plainfile")) == \
        (400, "La ruta de destino no es una carpeta.")
    assert detail(alice.upload([("x/", b"1")])) == (400, "Nombre de archivo no valido.")
    assert detail(alice.upload([("a.txt", b"1")], path="../elsewhere")) == (400, OUTSIDE)
    assert not (alice.home.parent / "elsewhere").exists()

    url = server.url + "/api/files/upload"
    r = alice.s.post(url, data=b"no boundary here", headers={"Content-Type": "multipart/form-data"})
    assert r.status_code == 400
    body = b"--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cut.txt\"\r\n\r\npartial"
    r = alice.s.post(url, data=body, headers={"Content-Type": "multipart/form-data; boundary=XyZ"})
    assert r.status_code == 400
    assert not (alice.home / "cut.txt").exists()
    assert not [p for p in alice.home.rglob(".ovelt-upload-*")]


def test_upload_quota_keeps_stored_files_and_old_contents(server):
    name = new_user(server, quota=10 << 20)
    c = Client(server, name)
    c.home.mkdir(parents=True, exist_ok=True)
    (c.home / "keep.bin").write_bytes(b"old" * 1000)
    r = c.upload([("first.bin", b"1" * (1 << 20)), ("keep.bin", os.urandom(12 << 20)), ("third.bin", b"3")])
    assert detail(r) == (413, "La subida supera la cuota del usuario.")
    assert (c.home / "first.bin").stat().st_size == 1 << 20
    assert (c.home / "keep.bin").read_bytes() == b"old" * 1000
    assert not (c.home / "third.bin").exists()
    assert not list(c.home.glob(".ovelt-upload-*"))


def test_client_disconnect_mid_upload_leaves_nothing(server, alice):
    (alice.home / "target.bin").write_bytes(b"original")
    cookie = "; ".join(f"{k}={v}" for k, v in alice.s.cookies.items())
    head = ("--B0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"target.bin\"\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(("POST /api/files/upload HTTP/1.1\r\nHost: x\r\nCookie: %s\r\n"
                      "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: %d\r\n\r\n"
                      % (cookie, 50 << 20)).encode())
        sock.sendall(head + b"n" * (3 << 20))
        deadline = time.time() + 20
        while not list(alice.home.glob(".ovelt-upload-*")) and time.time() < deadline:
            time.sleep(0.05)
        assert list(alice.home.glob(".ovelt-upload-*")), "the upload never started"
    deadline = time.time() + 20
    while list(alice.home.glob(".ovelt-upload-*")) and time.time() < deadline:
        time.sleep(0.05)
    assert not list(alice.home.glob(".ovelt-upload-*"))
    assert (alice.home / "target.bin").read_bytes() == b"original"


def test_concurrent_writes_never_mix(server, alice):
    contents = [chr(ord("a") + i) * (300_000 + i) for i in range(6)]
    errors = []

    def writer(text):
        for _ in range(5):
            r = alice.s.put(server.url + "/api/files/content", json={"path": "race.txt", "content": text})
            if r.status_code != 200:
                errors.append(r.text)

    threads = [threading.Thread(target=writer, args=(t,)) for t in contents]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert (alice.home / "race.txt").read_text() in contents
    assert not list(alice.home.glob(".ovelt-tmp-*"))


# ---- quota ------------------------------------------------------------------------------------

def test_write_quota_uses_projected_usage(server):
    name = new_user(server, quota=1000)
    c = Client(server, name)
    assert c.put("big.txt", "b" * 800).status_code == 200
    assert c.put("small.txt", "s" * 100).status_code == 200
    assert detail(c.put("new.txt", "n" * 150)) == (413, "La operación supera la cuota del usuario.")
    assert not (c.home / "new.txt").exists()
    assert c.put("small.txt", "S" * 150).json() == {"path": "small.txt", "size": 150}
    assert c.post("/api/files/folder", path="d").status_code == 200
    sql(server, "UPDATE users SET quota_bytes = 10 WHERE username = ?", name)
    assert detail(c.post("/api/files/folder", path="e")) == (413, "La cuota del usuario está completa.")


# ---- confinement and access -------------------------------------------------------------------

def test_hostile_paths_are_refused_everywhere(server, alice):
    bob = Client(server, new_user(server))
    bob.put("secret.txt", "bob's")
    os.symlink("/etc", alice.home / "etc-link")
    os.symlink(bob.home, alice.home / "bob-link")
    hostile = ["../" + bob.name + "/secret.txt", "/etc/passwd", str(bob.home / "secret.txt"), "etc-link/passwd",
               "bob-link/secret.txt", "a/../../" + bob.name, "x\x00y"]
    for p in hostile:
        calls = [
            alice.get("/api/files", path=p),
            alice.get("/api/files/content", path=p),
            alice.put(p, "pwned"),
            alice.post("/api/files/folder", path=p),
            alice.upload([("f.txt", b"pwned")], path=p),
            alice.post("/api/files/delete", path=p),
            alice.post("/api/files/rename", source=p, target="stolen.txt"),
            alice.post("/api/files/rename", source="src", target=p),
            alice.get("/files/raw", path=p),
            alice.get("/api/files/preview", path=p),
            alice.get("/files/download", path=p),
        ]
        for r in calls:
            assert detail(r) == (400, OUTSIDE), (p, r.request.method, r.request.url)
        if "\x00" not in p:
            r = alice.s.get(server.url + "/files/view/home/" + quote(p.lstrip("/")))
            assert r.status_code >= 400 and b"bob's" not in r.content and b"root:" not in r.content, p
    assert (bob.home / "secret.txt").read_text() == "bob's"
    assert detail(alice.get("/api/files", path="n" * 300)) == (400, "Ruta demasiado larga.")


def test_projects_and_workspace_ids(server, alice):
    bob = Client(server, new_user(server))
    pid = new_project(server, members=[alice.name])
    ws = f"project:{pid}"
    assert alice.put("shared.R", "1", workspace=ws).json() == {"path": "shared.R", "size": 1}
    assert alice.get("/api/files/content", path="shared.R", workspace=str(pid)).json()["content"] == "1"
    assert alice.get("/api/files", workspace=f"  {ws} ").json()["workspace"] == ws
    r = alice.upload([("u.txt", b"u")], workspace=ws)
    assert r.json() == {"saved": [{"path": "u.txt", "size": 1}]}

    no_access = (403, "No tienes acceso a este proyecto.")
    for r in [bob.get("/api/files", workspace=ws), bob.get("/api/files/content", path="shared.R", workspace=ws),
              bob.put("x.R", "1", workspace=ws), bob.post("/api/files/delete", path="shared.R", workspace=ws),
              bob.upload([("x.txt", b"1")], workspace=ws), bob.get("/files/download", path="shared.R", workspace=ws),
              bob.s.get(server.url + f"/files/view/{ws}/shared.R")]:
        assert detail(r) == no_access
    assert detail(alice.get("/api/files", workspace="project:abc")) == (400, "Proyecto no valido.")
    assert detail(alice.get("/api/files", workspace="project:999999")) == no_access

    admin = login(server, ADMIN_USER, ADMIN_PASSWORD)
    r = admin.get(server.url + "/api/files/content", params={"path": "shared.R", "workspace": ws})
    assert r.status_code == 200

    listed = alice.get("/api/workspaces").json()["workspaces"]
    assert listed[0]["id"] == "home" and listed[0]["label"] == "Mi home" and listed[0]["type"] == "home"
    assert listed[0]["path"] == str(alice.home) and listed[0]["quota_bytes"] == 1 << 30
    assert listed[0]["usage_bytes"] > 0
    proj = [w for w in listed if w["id"] == ws]
    assert len(proj) == 1 and proj[0]["type"] == "project" and proj[0]["description"] == "desc"
    assert all(w["id"] != ws for w in bob.get("/api/workspaces").json()["workspaces"])
    admin_ids = [w["id"] for w in admin.get(server.url + "/api/workspaces").json()["workspaces"]]
    assert ws in admin_ids

    # Membership removed: the project is gone for that user, through every route.
    sql(server, "DELETE FROM project_members WHERE project_id = ?", pid)
    assert detail(alice.put("again.R", "1", workspace=ws)) == no_access


def test_stored_paths_are_canonicalised_at_start(server_factory, tmp_path):
    srv = server_factory()
    root = Path(srv.env["OVELT_WORKSPACE_ROOT"]).resolve()
    name = new_user(srv, home_path="/old/root/someone")
    moved = new_project(srv, path="/old/root/_projects/demo")
    outside = new_project(srv, path="/etc")
    srv.restart()
    assert sql(srv, "SELECT home_path FROM users WHERE username = ?", name) == [(str(root / name),)]
    assert sql(srv, "SELECT path FROM projects WHERE id = ?", moved) == [(str(root / "_projects/demo"),)]
    assert sql(srv, "SELECT path FROM projects WHERE id = ?", outside) == [("/etc",)]
    log = srv.log()
    assert "event=user_home_path_canonicalized" in log and "event=project_path_canonicalized" in log
    assert f"event=project_path_canonicalization_skipped project_id={outside}" in log
    admin = login(srv, ADMIN_USER, ADMIN_PASSWORD)
    r = admin.get(srv.url + "/api/files", params={"workspace": f"project:{outside}"})
    assert detail(r) == (400, "La carpeta del proyecto queda fuera de la raiz de proyectos.")
    ids = [w["id"] for w in admin.get(srv.url + "/api/workspaces").json()["workspaces"]]
    assert f"project:{moved}" in ids and f"project:{outside}" not in ids
    assert (root / "_projects/demo").is_dir()


def test_desktop_mode_lists_only_the_home(server_factory):
    srv = server_factory(env={"BRANTLE_DESKTOP_MODE": "1", "BRANTLE_DESKTOP_USER": "escritorio"}, init=False)
    listed = requests.get(srv.url + "/api/workspaces").json()["workspaces"]
    assert len(listed) == 1
    assert listed[0]["id"] == "home" and listed[0]["quota_bytes"] == 0 and listed[0]["usage_bytes"] == 0
    r = requests.put(srv.url + "/api/files/content", json={"path": "x.py", "content": "print(1)"})
    assert r.json() == {"path": "x.py", "size": 8}
