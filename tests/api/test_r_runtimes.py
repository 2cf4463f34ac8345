"""R runtime administration, the public list, installs and the IDE page."""
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

R = shutil.which("R")


def real_version():
    out = subprocess.run([R, "--version"], capture_output=True, text=True, timeout=60).stdout
    return re.search(r"R version\s+([0-9]+\.[0-9]+\.[0-9]+)", out).group(1)


def admin_rows(server, admin):
    r = admin.get(server.url + "/admin/api/r-versions")
    assert r.status_code == 200, r.text
    return {row["version"]: row for row in r.json()}


@pytest.fixture(scope="module")
def scripts(tmp_path_factory):
    d = tmp_path_factory.mktemp("rbins")

    def make(name, body, mode=0o755):
        p = d / name
        p.write_text("#!/bin/sh\n" + body + "\n")
        p.chmod(mode)
        return str(p)

    return {
        "v9": make("R-9.1.0", 'echo "R version 9.1.0 (2030-01-01)"'),
        "v9b": make("R-9.2.0", 'echo "R version 9.2.0 (2030-01-01)"'),
        "noexec": make("R-noexec", "exit 0", 0o644),
        "fail": make("R-fail", "echo boom >&2; exit 3"),
        "odd": make("R-odd", "echo hello"),
        "dir": str(d),
    }


@pytest.mark.skipif(R is None, reason="R is not installed")
def test_registration_rules(server, admin, scripts):
    v = real_version()
    two_parts = ".".join(v.split(".")[:2])
    cases = [
        ({"version": "x.y", "binary_path": R, "installed": True}, 400, "Version R no valida."),
        ({"version": "9.0.0", "binary_path": "  "}, 400, "Binario R requerido."),
        ({"version": "9.0.0", "binary_path": R, "enabled": True}, 400, "Instala R antes de activarla."),
        # R reports three parts and the comparison is exact.
        ({"version": two_parts, "binary_path": R, "installed": True}, 400,
         f"El binario indica R {v}, pero la version configurada es {two_parts}."),
        ({"version": "9.0.0", "binary_path": "/no/such/R", "installed": True}, 400,
         "No existe el binario R: /no/such/R"),
        ({"version": "9.0.0", "binary_path": scripts["dir"], "installed": 1}, 400,
         "La ruta R no apunta a un fichero ejecutable: " + scripts["dir"]),
        ({"version": "9.0.0", "binary_path": scripts["noexec"], "installed": True}, 400,
         "El binario R no tiene permisos de ejecucion: " + scripts["noexec"]),
        ({"version": "9.0.0", "binary_path": scripts["fail"], "installed": True}, 400, "boom"),
        ({"version": "9.0.0", "binary_path": scripts["odd"], "installed": True}, 400,
         "No se pudo detectar la version del binario R."),
        ({"version": two_parts, "binary_path": R, "installed": False}, 200, None),
        ({"version": " 9.1.0 ", "binary_path": scripts["v9"] + " ", "installed": True, "enabled": True}, 200, None),
    ]
    for body, status, detail in cases:
        r = admin.post(server.url + "/admin/api/r-versions", json=body)
        assert r.status_code == status, (body, r.text)
        if detail:
            assert r.json() == {"detail": detail}, body
        else:
            assert r.json() == {"saved": True}
    rows = admin_rows(server, admin)
    assert rows[two_parts]["source"] == "manual" and rows[two_parts]["installed"] == 0
    assert rows["9.1.0"]["binary_path"] == scripts["v9"] and rows["9.1.0"]["usable"] is True
    assert "9.0.0" not in rows

    # Saving an existing version overwrites the row but keeps its source.
    catalogued = next(x for x in rows.values() if x["source"] != "manual" and x["installed"] == 0)
    r = admin.post(server.url + "/admin/api/r-versions",
                   json={"version": catalogued["version"], "binary_path": "/opt/x/R", "installed": False})
    assert r.status_code == 200
    again = admin_rows(server, admin)[catalogued["version"]]
    assert again["source"] == catalogued["source"] and again["binary_path"] == "/opt/x/R"
    assert again["id"] == catalogued["id"]


def test_patch_rules(server, admin, scripts):
    r = admin.post(server.url + "/admin/api/r-versions",
                   json={"version": "9.2.0", "binary_path": scripts["v9b"], "installed": True, "enabled": True})
    assert r.status_code == 200, r.text
    rid = admin_rows(server, admin)["9.2.0"]["id"]
    url = f"{server.url}/admin/api/r-versions/{rid}"

    def row():
        return admin_rows(server, admin)["9.2.0"]

    assert admin.patch(url, json={}).json() == {"updated": False}  # installed: nothing written
    r = admin.patch(url, json={"binary_path": scripts["odd"]})
    assert r.status_code == 400 and r.json()["detail"] == "No se pudo detectar la version del binario R."
    assert row()["binary_path"] == scripts["v9b"]
    assert admin.patch(url, json={"installed": False}).json() == {"updated": True}
    assert (row()["installed"], row()["enabled"]) == (0, 0)
    r = admin.patch(url, json={"enabled": True})
    assert r.status_code == 400 and r.json() == {"detail": "Instala R antes de activarla."}
    # Not installed: any PATCH (an empty one too) writes enabled 0; a path is written unchecked.
    assert admin.patch(url, json={"binary_path": "/not/checked"}).json() == {"updated": True}
    assert row()["binary_path"] == "/not/checked" and row()["enabled"] == 0
    assert admin.patch(url, json={}).json() == {"updated": True}
    r = admin.patch(url, json={"installed": True, "binary_path": scripts["v9b"], "enabled": True})
    assert r.json() == {"updated": True} and row()["usable"] is True

    assert admin.patch(f"{server.url}/admin/api/r-versions/999999", json={}).json() == {
        "detail": "Version R no encontrada."}
    assert admin.patch(f"{server.url}/admin/api/r-versions/abc", json={}).status_code == 422


def test_public_list_follows_the_binary(server, admin, scripts, tmp_path):
    binary = tmp_path / "R-9.3.0"
    binary.write_text('#!/bin/sh\necho "R version 9.3.0"\n')
    binary.chmod(0o755)
    r = admin.post(server.url + "/admin/api/r-versions",
                   json={"version": "9.3.0", "binary_path": str(binary), "installed": True, "enabled": True})
    assert r.status_code == 200, r.text
    public = admin.get(server.url + "/api/r-versions").json()
    versions = [x["version"] for x in public]
    assert "9.3.0" in versions and versions == sorted(versions, reverse=True)
    assert set(public[0]) == {"id", "version", "binary_path", "installed", "enabled", "binary_exists", "usable"}
    assert all(x["usable"] for x in public)

    # The IDE page lists the same runtimes in the same order.
    page = admin.get(server.url + "/ide")
    assert page.status_code == 200
    ctx = json.loads(re.search(r'<script[^>]*type="application/json"[^>]*>(.*?)</script>', page.text, re.S).group(1))
    assert [x["version"] for x in ctx["r_versions"]] == versions

    binary.unlink()
    assert "9.3.0" not in [x["version"] for x in admin.get(server.url + "/api/r-versions").json()]
    row = admin_rows(server, admin)["9.3.0"]
    assert row["binary_exists"] is False and row["usable"] is False and row["enabled"] == 1
    all_versions = list(admin_rows(server, admin))
    assert all_versions == sorted(all_versions)


def test_install_requests(server, admin):
    post = lambda body: admin.post(server.url + "/admin/api/r-versions/install", json=body)
    assert post({}).json() == {"detail": "Versión requerida."} and post({}).status_code == 400
    r = post({"version": "7.7.7"})
    assert r.status_code == 404 and r.json() == {"detail": "Versión R no encontrada."}
    r = post({"version": "9.2.0"})  # installed by an earlier test
    assert r.json() == {"installed": True, "message": "R 9.2.0 ya estaba instalado."}

    rows = admin_rows(server, admin)
    target = next(v for v, x in rows.items() if x["installed"] == 0 and re.fullmatch(r"\d+\.\d+\.\d+", v))
    r = post({"version": target})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["status"] == "queued" and body["job_id"]
    # Without a provisioning helper the job fails and the row stays as it was.
    deadline = time.time() + 30
    job = {}
    while time.time() < deadline:
        job = admin.get(f"{server.url}/admin/api/jobs/{body['job_id']}").json()
        if job.get("status") in ("failed", "succeeded"):
            break
        time.sleep(0.2)
    assert job["status"] == "failed", job
    assert job["message"] == f"No se pudo instalar R {target}."
    assert job["kind"] == "install-r" and job["label"] == target and job["output"]
    assert admin_rows(server, admin)[target]["installed"] == 0
