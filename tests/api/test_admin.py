"""Administration of users, projects, members and LDAP groups, through the
real server on SQLite and PostgreSQL; and, with the real provisioning helper
as root, the Linux accounts, quota homes and project access lists behind them."""
import grp
import os
import pwd
import shutil
import sqlite3
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import pytest
import requests

from conftest import sql, ADMIN_PASSWORD, ADMIN_USER, helper_binary, install_test_helper, login

GIB = 1073741824
MIN_QUOTA = 134217728
PASSWORD = "Clave-segura-1"
USAGE_MSG = "La nueva cuota está por debajo del uso actual."
CREATE_MSG = "Usuario y contraseña de al menos 8 caracteres."


# ---- helpers ------------------------------------------------------------------

def call(server, session, method, path, **kw):
    return session.request(method, server.url + path, **kw)


def ok(r):
    assert r.status_code == 200, (r.status_code, r.text)
    return r.json()


def refused(r, status, detail=None):
    assert r.status_code == status, (r.status_code, r.text)
    if detail is not None:
        assert r.json()["detail"] == detail
    return r.json()["detail"]


def unique(prefix):
    return prefix + uuid.uuid4().hex[:6]


def new_user(server, admin, name=None, **fields):
    name = name or unique("u")
    body = {"username": name, "password": PASSWORD, **fields}
    ok(call(server, admin, "POST", "/admin/api/users", json=body))
    return user_by_name(server, admin, name)


def user_by_name(server, admin, name):
    users = ok(call(server, admin, "GET", "/admin/api/users"))
    found = [u for u in users if u["username"] == name]
    return found[0] if found else None


def new_project(server, admin, name=None, **fields):
    return ok(call(server, admin, "POST", "/admin/api/projects", json={"name": name or unique("Proyecto "), **fields}))


def homes(server):
    return Path(server.env["OVELT_WORKSPACE_ROOT"])


def project_root(server):
    return homes(server) / "_projects"


# ---- users ----------------------------------------------------------------------

def test_user_creation_defaults_record_and_log(server, admin):
    name = unique("ana_")
    r = call(server, admin, "POST", "/admin/api/users",
             json={"username": "  " + name.upper() + " ", "password": PASSWORD, "role": "superuser",
                   "full_name": " Ana Perez ", "quota_bytes": 0, "memory_limit_mb": None, "cpu_limit_percent": 50})
    created = ok(r)
    home = homes(server) / name
    assert created == {"username": name, "home_path": str(home), "quota_mode": "app-quota", "cluster_sync": ""}
    assert home.is_dir()

    users = ok(call(server, admin, "GET", "/admin/api/users"))
    assert [u["username"] for u in users] == sorted(u["username"] for u in users)
    me = [u for u in users if u["username"] == ADMIN_USER][0]
    assert me["is_current"] is True
    u = [u for u in users if u["username"] == name][0]
    assert set(u) == {"id", "username", "role", "full_name", "active", "quota_bytes", "memory_limit_mb",
                      "cpu_limit_percent", "max_processes", "home_path", "created_at", "updated_at",
                      "last_login_at", "usage_bytes", "is_current"}
    assert (u["role"], u["full_name"], u["active"], u["quota_bytes"]) == ("user", "Ana Perez", 1, GIB)
    assert (u["memory_limit_mb"], u["cpu_limit_percent"], u["max_processes"]) == (2048, 50, 128)
    assert (u["usage_bytes"], u["is_current"], u["last_login_at"]) == (0, False, None)
    assert u["created_at"] == u["updated_at"] > 0

    (home / "datos.csv").write_bytes(b"x" * 1000)
    assert user_by_name(server, admin, name)["usage_bytes"] == 1000

    # A user must choose a new password at the first sign-in; an administrator need not.
    r = requests.post(server.url + "/login", data={"username": name, "password": PASSWORD}, allow_redirects=False)
    assert r.headers["location"] == "/ide?password=required"
    boss = new_user(server, admin, role="admin")
    assert sql(server, "SELECT must_change_password FROM users WHERE id = ?", boss["id"]) == [("0",)]

    refused(call(server, admin, "POST", "/admin/api/users", json={"username": name, "password": PASSWORD}),
            409, "El usuario ya existe.")
    log = server.log()
    assert f'event=admin_user_created admin=\'{ADMIN_USER}\'' in log and f'username=\'{name}\'' in log
    assert PASSWORD not in log


@pytest.mark.parametrize("body,status,detail", [
    ({"username": "", "password": PASSWORD}, 400, CREATE_MSG),
    ({"username": "   ", "password": PASSWORD}, 400, CREATE_MSG),
    ({"username": "bea", "password": "corta"}, 400, CREATE_MSG),
    ({"username": "bea"}, 400, CREATE_MSG),
    # Seven characters in fourteen bytes: characters are counted, not bytes.
    ({"username": "bea", "password": "ñññññññ"}, 400, CREATE_MSG),
    ({"username": "bea", "password": PASSWORD, "max_processes": -1}, 400, "Limites de usuario no validos."),
    ({"username": "bea", "password": PASSWORD, "quota_bytes": "mucho"}, 400, "Limites de usuario no validos."),
    ({"username": "bea", "password": PASSWORD, "cpu_limit_percent": [1]}, 400, "Limites de usuario no validos."),
    ({"username": "", "password": PASSWORD, "memory_limit_mb": -5}, 400, CREATE_MSG),  # checked in this order
    ({"username": "../fuera", "password": PASSWORD}, 400, None),
    ({"username": "a/b", "password": PASSWORD}, 400, None),
    ({"username": "1abc", "password": PASSWORD}, 400, None),
    ({"username": "bea", "password": PASSWORD, "quota_bytes": 1000}, 400, None),
    ({"username": 7, "password": PASSWORD}, 422, None),
])
def test_user_creation_refusals_create_nothing(server, admin, body, status, detail):
    before = ok(call(server, admin, "GET", "/admin/api/users"))
    entries = sorted(p.name for p in homes(server).parent.iterdir())
    msg = refused(call(server, admin, "POST", "/admin/api/users", json=body), status, detail)
    if status == 400:
        assert msg  # the provisioning refusals carry the helper's own text
    assert ok(call(server, admin, "GET", "/admin/api/users")) == before
    assert sorted(p.name for p in homes(server).parent.iterdir()) == entries
    assert not (homes(server) / "bea").exists()


def test_user_changes_in_order(server, admin):
    u = new_user(server, admin)
    uid, path = u["id"], f"/admin/api/users/{u['id']}"
    patch = lambda body: call(server, admin, "PATCH", path, json=body)  # noqa: E731

    refused(call(server, admin, "PATCH", "/admin/api/users/999999", json={"full_name": "x"}), 404,
            "Usuario no encontrado.")
    refused(call(server, admin, "PATCH", "/admin/api/users/abc", json={}), 422)
    assert ok(patch({})) == {"updated": False}
    # A refused role stops the whole change: the other field is not written.
    refused(patch({"role": "root", "full_name": "Nadie"}), 400, "Rol no válido.")
    assert user_by_name(server, admin, u["username"])["full_name"] == ""

    for bad in (-1, "abc", 1.5, True):
        refused(patch({"memory_limit_mb": bad}), 400, "Limite de usuario no valido.")
    assert ok(patch({"memory_limit_mb": None, "cpu_limit_percent": "", "max_processes": "64",
                     "full_name": "Luis"})) == {"updated": True}
    got = user_by_name(server, admin, u["username"])
    assert (got["memory_limit_mb"], got["cpu_limit_percent"], got["max_processes"], got["full_name"]) == (0, 0, 64, "Luis")

    # Quota: against the current usage first, then the helper's own minimum.
    (homes(server) / u["username"] / "f.bin").write_bytes(b"z" * 500)
    refused(patch({"quota_bytes": 100}), 400, USAGE_MSG)
    refused(patch({"quota_bytes": -1}), 400, USAGE_MSG)
    assert refused(patch({"quota_bytes": 1000}), 400)  # the helper's minimum, in its own words
    refused(patch({"quota_bytes": "mucha"}), 400, "Limite de usuario no valido.")
    ok(patch({"quota_bytes": 2 * GIB}))
    assert user_by_name(server, admin, u["username"])["quota_bytes"] == 2 * GIB

    # Passwords: too short refused; a user must change it again, an admin not.
    refused(patch({"password": "corta"}), 400, "La contraseña debe tener al menos 8 caracteres.")
    sql(server, "UPDATE users SET must_change_password = 0 WHERE id = ?", uid)
    ok(patch({"password": "Otra-clave-2"}))
    assert sql(server, "SELECT must_change_password FROM users WHERE id = ?", uid) == [("1",)]
    ok(patch({"role": "admin"}))  # promoting clears the flag even without a password
    assert sql(server, "SELECT must_change_password, role FROM users WHERE id = ?", uid) == [("0", "admin")]
    ok(patch({"password": "Tercera-clave-3"}))
    assert sql(server, "SELECT must_change_password FROM users WHERE id = ?", uid) == [("0",)]
    ok(patch({"role": "user", "password": "Cuarta-clave-4"}))
    assert sql(server, "SELECT must_change_password FROM users WHERE id = ?", uid) == [("1",)]

    # Blocking: not oneself; another account is locked out at once.
    me = user_by_name(server, admin, ADMIN_USER)
    refused(call(server, admin, "PATCH", f"/admin/api/users/{me['id']}", json={"active": False}), 400,
            "No puedes bloquear tu propio usuario activo.")
    ok(patch({"active": False, "password": PASSWORD}))
    r = requests.post(server.url + "/login", data={"username": u["username"], "password": PASSWORD},
                      allow_redirects=False)
    assert r.headers.get("location", "") not in ("/ide", "/ide?password=required", "/admin")
    assert user_by_name(server, admin, u["username"])["active"] == 0
    assert f'event=admin_user_updated admin=\'{ADMIN_USER}\' user_id={uid}' in server.log()


def test_admin_may_change_own_role_and_non_admins_are_refused(server, admin):
    boss = new_user(server, admin, role="admin")
    s = login(server, boss["username"], PASSWORD)
    ok(call(server, s, "PATCH", f"/admin/api/users/{boss['id']}", json={"role": "user"}))
    refused(call(server, s, "GET", "/admin/api/users"), 403)
    routes = [("GET", "/admin/api/users"), ("POST", "/admin/api/users"), ("PATCH", "/admin/api/users/1"),
              ("DELETE", "/admin/api/users/1"), ("GET", "/admin/api/projects"), ("POST", "/admin/api/projects"),
              ("PATCH", "/admin/api/projects/1"), ("DELETE", "/admin/api/projects/1"),
              ("POST", "/admin/api/projects/1/members"), ("DELETE", "/admin/api/projects/1/members/1"),
              ("GET", "/admin/api/ldap-groups"), ("POST", "/admin/api/ldap-groups"),
              ("PATCH", "/admin/api/ldap-groups/1"), ("DELETE", "/admin/api/ldap-groups/1")]
    for method, path in routes:
        assert call(server, requests.Session(), method, path, json={}).status_code == 401, (method, path)
        assert call(server, s, method, path, json={}).status_code == 403, (method, path)


TEST_KINDS = {"OVELT_TEST_JOB_KINDS": "1"}


def wait_jobs_done(server, admin, ids, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = ok(call(server, admin, "GET", "/admin/api/jobs/status", params={"ids": ",".join(ids)}))
        if all(j["status"] in ("succeeded", "failed", "cancelled") for j in r):
            return
        time.sleep(0.2)
    raise AssertionError("jobs did not finish")


def test_user_deletion(backend, server_factory):
    server = server_factory(env=TEST_KINDS, backend=backend)
    admin = login(server, ADMIN_USER, ADMIN_PASSWORD)
    me = user_by_name(server, admin, ADMIN_USER)
    u = new_user(server, admin, role="admin")
    path = f"/admin/api/users/{u['id']}"

    refused(call(server, admin, "DELETE", path), 422)  # the body must be sent
    refused(call(server, admin, "DELETE", path, json={"destroy": "quizas"}), 422)
    refused(call(server, admin, "DELETE", "/admin/api/users/999999", json={}), 404, "Usuario no encontrado.")
    refused(call(server, admin, "DELETE", f"/admin/api/users/{me['id']}", json={}), 400,
            "No puedes eliminar tu propio usuario.")

    # Active jobs on the user's behalf block the deletion.
    def jobs(labels, seconds):
        ids = []
        for label in labels:
            r = ok(call(server, admin, "POST", "/admin/api/test/jobs",
                        json={"kind": "test-sleep", "label": label, "payload": {"user_id": u["id"], "seconds": seconds}}))
            ids += r["job_ids"]
        return ids
    ids = jobs(["Tarea R 4.4.1"], 2)
    refused(call(server, admin, "DELETE", path, json={}), 409,
            "No se puede eliminar el usuario porque tiene 1 trabajo(s) en cola o ejecucion. Trabajos activos: "
            "Tarea R 4.4.1. Espera a que finalicen antes de eliminarlo.")
    wait_jobs_done(server, admin, ids)
    ids = jobs(["J1", "J2", "J3", "J4"], 1)
    msg = refused(call(server, admin, "DELETE", path, json={}), 409)
    assert "tiene 4 trabajo(s)" in msg and sum(f"J{i}" in msg for i in range(1, 5)) == 3
    wait_jobs_done(server, admin, ids)

    # The account leaves no rows behind, except its jobs, which lose their creator.
    s = login(server, u["username"], PASSWORD)
    own_job = ok(call(server, s, "POST", "/admin/api/test/jobs", json={"kind": "test-noop", "label": "propio"}))["job_ids"]
    wait_jobs_done(server, admin, own_job)
    project = new_project(server, admin)
    ok(call(server, admin, "POST", f"/admin/api/projects/{project['id']}/members", json={"user_id": u["id"]}))
    sql(server, "INSERT INTO auth_identities (provider, subject, user_id, created_at, updated_at) "
                "VALUES ('ldap', ?, ?, 1, 1)", u["username"], u["id"])
    sql(server, "INSERT INTO scheduled_tasks (id, label, owner_user_id, runtime, run_at, created_at, updated_at) "
                "VALUES (?, 'tarea', ?, 'r', 1, 1, 1)", uuid.uuid4().hex, u["id"])
    home = homes(server) / u["username"]
    r = ok(call(server, admin, "DELETE", path, json={}))
    assert r == {"deleted": True, "cluster_sync": ""}
    assert home.is_dir()  # without destroy the home stays
    assert call(server, s, "GET", "/api/me").status_code == 401
    for table, col in (("sessions", "user_id"), ("project_members", "user_id"), ("auth_identities", "user_id"),
                       ("scheduled_tasks", "owner_user_id"), ("users", "id")):
        assert sql(server, f"SELECT COUNT(*) FROM {table} WHERE {col} = ?", u["id"]) == [("0",)], table
    assert sql(server, "SELECT created_by, label FROM jobs WHERE id = ?", own_job[0]) == [("", "propio")]
    assert ok(call(server, admin, "GET", "/admin/api/projects"))[0]["member_count"] == 0
    refused(call(server, admin, "DELETE", path, json={}), 404)

    # destroy removes the home.
    v = new_user(server, admin)
    (homes(server) / v["username"] / "a.txt").write_text("hola")
    r = ok(call(server, admin, "DELETE", f"/admin/api/users/{v['id']}", json={"destroy": True}))
    assert r == {"deleted": True, "cluster_sync": ""}
    assert not (homes(server) / v["username"]).exists()
    assert homes(server).is_dir()
    log = server.log()
    assert f'event=admin_user_deleted admin=\'{ADMIN_USER}\' user_id={v["id"]}' in log
    assert "event=admin_user_workspace_destroyed" in log


# ---- projects ---------------------------------------------------------------------

def test_projects_and_members(server, admin):
    base = unique("Análisis ")
    p = new_project(server, admin, name="  " + base + "  ", description="  Datos de ventas ")
    assert set(p) == {"id", "name", "slug", "description", "path", "active", "created_at", "updated_at",
                      "members", "member_count"}
    assert (p["name"], p["description"], p["active"], p["members"], p["member_count"]) == \
        (base, "Datos de ventas", 1, [], 0)
    assert p["slug"].startswith("analisis-") and Path(p["path"]) == project_root(server) / p["slug"]
    assert Path(p["path"]).is_dir()
    # Same slug from another name: a fresh one, its own directory.
    twin = new_project(server, admin, name=base.upper())
    assert twin["slug"] == p["slug"] + "-2" and Path(twin["path"]).is_dir()
    # Path characters never leave the project root.
    odd = new_project(server, admin, name="../../" + unique("etc"))
    assert Path(odd["path"]).parent == project_root(server)

    create = lambda body: call(server, admin, "POST", "/admin/api/projects", json=body)  # noqa: E731
    name_msg = "El nombre del proyecto debe tener entre 1 y 80 caracteres."
    for bad in ("", "   ", "x" * 81, None):
        refused(create({"name": bad}), 400, name_msg)
    assert ok(create({"name": "ñ" * 80}))["name"] == "ñ" * 80
    refused(create({"name": base}), 409, "Ya existe un proyecto con ese nombre.")

    path = f"/admin/api/projects/{p['id']}"
    refused(call(server, admin, "PATCH", path, json={"name": "y" * 81}), 400, name_msg)
    refused(call(server, admin, "PATCH", path, json={}), 400, "No hay cambios que guardar.")
    refused(call(server, admin, "PATCH", "/admin/api/projects/999999", json={"active": 0}), 404,
            "Proyecto no encontrado.")
    refused(call(server, admin, "PATCH", path, json={"name": twin["name"]}), 409,
            "Ya existe un proyecto con ese nombre.")
    renamed = ok(call(server, admin, "PATCH", path, json={"name": base + " bis", "description": " nueva ",
                                                          "active": False}))
    assert (renamed["name"], renamed["description"], renamed["active"]) == (base + " bis", "nueva", 0)
    assert (renamed["slug"], renamed["path"]) == (p["slug"], p["path"])  # renames keep the directory

    # Members, ordered by user name; adding twice keeps one membership.
    zoe, ana = new_user(server, admin, unique("zoe")), new_user(server, admin, unique("ana"))
    members = f"{path}/members"
    for uid in (zoe["id"], ana["id"], zoe["id"]):
        rec = ok(call(server, admin, "POST", members, json={"user_id": uid}))
    assert [m["username"] for m in rec["members"]] == [ana["username"], zoe["username"]]
    assert rec["member_count"] == 2
    assert set(rec["members"][0]) == {"id", "username", "full_name", "role", "active"}
    for bad in (None, 0, -3, "x", True, 1.5):
        refused(call(server, admin, "POST", members, json={"user_id": bad}), 400, "Usuario requerido.")
    refused(call(server, admin, "POST", members, json={}), 400, "Usuario requerido.")
    refused(call(server, admin, "POST", members, json={"user_id": 999999}), 404, "Usuario no encontrado.")
    refused(call(server, admin, "POST", "/admin/api/projects/999999/members", json={"user_id": zoe["id"]}), 404,
            "Proyecto no encontrado.")
    rec = ok(call(server, admin, "DELETE", f"{members}/{zoe['id']}"))
    assert [m["username"] for m in rec["members"]] == [ana["username"]]
    assert ok(call(server, admin, "DELETE", f"{members}/{zoe['id']}"))["member_count"] == 1
    refused(call(server, admin, "DELETE", f"/admin/api/projects/999999/members/{zoe['id']}"), 404)

    listed = ok(call(server, admin, "GET", "/admin/api/projects"))
    assert [x["name"] for x in listed] == sorted(x["name"] for x in listed)
    assert [x for x in listed if x["id"] == p["id"]][0]["member_count"] == 1
    log = server.log()
    assert f'event=admin_project_member_added admin=\'{ADMIN_USER}\' project_id={p["id"]}' in log
    assert f'event=admin_project_updated admin=\'{ADMIN_USER}\' project_id={p["id"]}' in log


def test_project_deletion_removes_only_inside_the_root(server, admin):
    def delete(project, **body):
        return call(server, admin, "DELETE", f"/admin/api/projects/{project['id']}", json=body)

    p = new_project(server, admin)
    (Path(p["path"]) / "sub").mkdir()
    (Path(p["path"]) / "sub" / "f.txt").write_text("x")
    refused(call(server, admin, "DELETE", f"/admin/api/projects/{p['id']}"), 422)  # the body must be sent
    refused(delete({"id": 999999}), 404, "Proyecto no encontrado.")
    kept = new_project(server, admin)
    assert ok(delete(kept, destroy=False)) == {"deleted": True}
    assert Path(kept["path"]).is_dir()
    assert ok(delete(p)) == {"deleted": True}  # destroy defaults to true
    assert not Path(p["path"]).exists()
    refused(delete(p), 404)

    # Directories stored outside the root, the root itself, or reached through a
    # link out of it are never removed.
    victim = homes(server).parent / unique("victim")
    victim.mkdir()
    (victim / "keep.txt").write_text("importante")
    neighbour = new_project(server, admin)
    link_project = new_project(server, admin)
    shutil.rmtree(link_project["path"])
    os.symlink(victim, link_project["path"])
    cases = [str(victim), str(project_root(server)), str(project_root(server) / ".." / ".." / victim.name),
             "../../" + victim.name]
    for stored in cases:
        q = new_project(server, admin)
        sql(server, "UPDATE projects SET path = ? WHERE id = ?", stored, q["id"])
        assert ok(delete(q)) == {"deleted": True}
    assert ok(delete(link_project)) == {"deleted": True}
    assert (victim / "keep.txt").read_text() == "importante"
    assert project_root(server).is_dir() and Path(neighbour["path"]).is_dir() and Path(kept["path"]).is_dir()
    assert "event=admin_project_directory_kept" in server.log()


# ---- LDAP groups --------------------------------------------------------------------

def test_ldap_groups(server, admin):
    name = unique("grupo-")
    g = ok(call(server, admin, "POST", "/admin/api/ldap-groups",
                json={"name": f"  {name} ", "group_dn": " cn=datos,ou=groups,dc=example,dc=org ", "role": "jefe"}))
    assert set(g) == {"id", "name", "group_dn", "role", "active", "created_at", "updated_at"}
    assert (g["name"], g["group_dn"], g["role"], g["active"]) == (name, "cn=datos,ou=groups,dc=example,dc=org", "user", 1)
    other = ok(call(server, admin, "POST", "/admin/api/ldap-groups",
                    json={"name": "a" + name, "group_dn": "cn=a", "role": "admin"}))
    assert other["role"] == "admin"

    post = lambda body: call(server, admin, "POST", "/admin/api/ldap-groups", json=body)  # noqa: E731
    for body in ({"name": " ", "group_dn": "cn=x"}, {"name": "x"}, {}):
        refused(post(body), 400, "Nombre y DN del grupo requeridos.")
    refused(post({"name": name, "group_dn": "cn=y"}), 409, "Ya existe un grupo LDAP con ese nombre.")

    path = f"/admin/api/ldap-groups/{g['id']}"
    patch = lambda body, p=path: call(server, admin, "PATCH", p, json=body)  # noqa: E731
    refused(patch({"name": "  "}), 400, "Nombre de grupo requerido.")
    refused(patch({"group_dn": ""}), 400, "DN del grupo requerido.")
    refused(patch({"role": "jefe"}), 400, "Rol no valido.")
    refused(patch({}), 400, "No hay cambios que guardar.")
    refused(patch({"active": 0}, "/admin/api/ldap-groups/999999"), 404, "Grupo LDAP no encontrado.")
    refused(patch({"name": other["name"]}), 409, "Ya existe un grupo LDAP con ese nombre.")
    changed = ok(patch({"name": "z" + name, "role": "admin", "active": False, "group_dn": " cn=z "}))
    assert (changed["name"], changed["role"], changed["active"], changed["group_dn"]) == ("z" + name, "admin", 0, "cn=z")

    listed = ok(call(server, admin, "GET", "/admin/api/ldap-groups"))
    assert [x["name"] for x in listed] == sorted(x["name"] for x in listed)
    assert {"z" + name, "a" + name} <= {x["name"] for x in listed}  # inactive groups are listed too
    assert ok(call(server, admin, "DELETE", path)) == {"deleted": True}
    assert ok(call(server, admin, "DELETE", path)) == {"deleted": True}
    assert g["id"] not in [x["id"] for x in ok(call(server, admin, "GET", "/admin/api/ldap-groups"))]
    assert f'event=admin_ldap_group_deleted admin=\'{ADMIN_USER}\' group_id={g["id"]}' in server.log()


# ---- with the real provisioning helper ----------------------------------------------

def mounted(path):
    return subprocess.run(["mountpoint", "-q", str(path)]).returncode == 0


@pytest.fixture
def helper_host():
    """A root-owned copy of the helper behind a sudo-callable wrapper that points
    it at a test configuration with quota images, plus a test group."""
    if os.geteuid() != 0 or not shutil.which("sudo") or not shutil.which("setfacl"):
        pytest.skip("needs root, sudo and setfacl to run the provisioning helper")
    helper = helper_binary()
    if helper is None:
        pytest.skip("the provisioning helper (brantle-provision) is not built")
    tag = str(os.getpid() % 100000)
    base = Path(tempfile.mkdtemp(prefix="bw-adm-", dir="/tmp"))
    os.chmod(base, 0o755)
    group = "bwag" + tag
    subprocess.run(["groupadd", group], check=True)
    wrapper = install_test_helper(helper, base, group, f"bwac{tag}", quota_images=True)
    prefix = "bwa" + tag
    yield {"base": base, "group": group, "prefix": prefix, "wrapper": wrapper}
    for line in Path("/proc/mounts").read_text().splitlines():
        mnt = line.split()[1]
        if mnt.startswith(str(base) + "/"):
            subprocess.run(["umount", "-l", mnt], capture_output=True)
    for entry in pwd.getpwall():
        if entry.pw_name.startswith(prefix):
            subprocess.run(["userdel", entry.pw_name], capture_output=True)
            subprocess.run(["groupdel", entry.pw_name], capture_output=True)
    subprocess.run(["groupdel", group], capture_output=True)
    if not os.environ.get("BW_KEEP_TMP"):
        shutil.rmtree(base, ignore_errors=True)


def acl_users(path):
    out = subprocess.run(["getfacl", "-cp", str(path)], capture_output=True, text=True, check=True).stdout
    return {line.split(":")[1] for line in out.splitlines() if line.startswith("user:") and line.split(":")[1]}


def test_real_accounts_quota_homes_and_project_acls(server_factory, helper_host):
    w = helper_host
    base = w["base"]
    server = server_factory(tmp=str(base / "srv"), init=False, start=False, env={
        "OVELT_REAL_USER_SESSIONS": "1", "OVELT_PROVISION_HELPER": str(w["wrapper"]),
        "OVELT_APP_GROUP": w["group"], "OVELT_APP_USER": "root", "USER": "root",
        "OVELT_WORKSPACE_ROOT": str(base / "homes"), "OVELT_IMAGE_ROOT": str(base / "images"),
        "OVELT_R_ROOT": str(base / "R")})
    # The administrator may get a Linux account too: it carries the test prefix.
    boss = w["prefix"] + "adm"
    out = server.manage("init", "--admin-user", boss, "--admin-password", ADMIN_PASSWORD)
    assert out.returncode == 0, out.stderr + out.stdout
    server.start()
    admin = login(server, boss, ADMIN_PASSWORD)

    name = w["prefix"] + "u"
    created = ok(call(server, admin, "POST", "/admin/api/users",
                      json={"username": name, "password": PASSWORD, "quota_bytes": MIN_QUOTA}))
    home = base / "homes" / name
    image = base / "images" / (name + ".img")
    account = pwd.getpwnam(name)
    assert created["quota_mode"] == "image-quota" and created["home_path"] == str(home)
    # Private to its owner (the group bits show the access-list mask).
    assert home.stat().st_uid == account.pw_uid and (home.stat().st_mode & 0o007) == 0
    assert name in grp.getgrnam(w["group"]).gr_mem
    assert image.stat().st_size == MIN_QUOTA
    loop_mounts = mounted(home)

    # Growing the quota grows the image.
    u = user_by_name(server, admin, name)
    ok(call(server, admin, "PATCH", f"/admin/api/users/{u['id']}", json={"quota_bytes": 2 * MIN_QUOTA}))
    assert image.stat().st_size == 2 * MIN_QUOTA

    # Membership shows up in the project directory's access list, and leaves it.
    p = new_project(server, admin)
    assert name not in acl_users(p["path"])
    ok(call(server, admin, "POST", f"/admin/api/projects/{p['id']}/members", json={"user_id": u["id"]}))
    assert name in acl_users(p["path"])
    ok(call(server, admin, "DELETE", f"/admin/api/projects/{p['id']}/members/{u['id']}"))
    assert name not in acl_users(p["path"])
    ok(call(server, admin, "POST", f"/admin/api/projects/{p['id']}/members", json={"user_id": u["id"]}))
    assert name in acl_users(p["path"])
    # Blocked accounts lose project access until unblocked.
    ok(call(server, admin, "PATCH", f"/admin/api/users/{u['id']}", json={"active": False}))
    assert name not in acl_users(p["path"])
    ok(call(server, admin, "PATCH", f"/admin/api/users/{u['id']}", json={"active": True}))
    assert name in acl_users(p["path"])

    # A member whose name the helper refuses (an account from elsewhere) makes
    # the access list fail: logged, and the request still succeeds.
    ghost = w["prefix"] + "Ghost.X"
    sql(server, "INSERT INTO users (username, password_hash, role, quota_bytes, home_path, created_at, updated_at) "
                "VALUES (?, 'x', 'user', 0, ?, 1, 1)", ghost, str(base / "homes" / ghost))
    gid = user_by_name(server, admin, ghost)["id"]
    rec = ok(call(server, admin, "POST", f"/admin/api/projects/{p['id']}/members", json={"user_id": gid}))
    assert rec["member_count"] == 2
    assert f"event=project_acl_sync_failed project_id={p['id']}" in server.log()
    ok(call(server, admin, "DELETE", f"/admin/api/projects/{p['id']}/members/{gid}"))

    # Deleting with destroy removes the account, the home and its image, and the
    # account's entry in the project's access list.
    r = ok(call(server, admin, "DELETE", f"/admin/api/users/{u['id']}", json={"destroy": True}))
    assert r == {"deleted": True, "cluster_sync": ""}
    with pytest.raises(KeyError):
        pwd.getpwnam(name)
    assert not home.exists() and not image.exists() and not mounted(home)
    assert not {str(account.pw_uid), name} & acl_users(p["path"])
    if not loop_mounts:
        pytest.skip("loop mounting is not available here: the quota image was made but not mounted")
