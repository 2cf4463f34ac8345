"""Start-up sequence and degraded mode, through the real binary."""
import os
import subprocess
import tempfile
import time
from pathlib import Path

import requests

from conftest import ADMIN_PASSWORD, ADMIN_USER, ROOT, base_env, free_port, find_binary, login

DEGRADED_NOTICE = ("Brantle Workbench esta iniciando el cluster. La base de datos HA aun no esta disponible; "
                   "vuelve a intentarlo en unos minutos o instala el resto de nodos.")


def dead_pg_url():
    return f"postgresql://app:apppw@127.0.0.1:{free_port()}/nothing?connect_timeout=2"


def test_unreachable_database_stops_the_server(tmp_path):
    env = base_env(tmp_path, free_port(), OVELT_DATABASE_URL=dead_pg_url())
    out = subprocess.run([str(find_binary())], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode != 0


def test_degraded_mode(server_factory):
    s = server_factory(env={"OVELT_DATABASE_URL": dead_pg_url(), "OVELT_ALLOW_DB_UNAVAILABLE": "1"}, init=False)
    log = s.log()
    assert "event=startup_database_unavailable mode=degraded" in log
    assert "event=startup_degraded_workers_not_started" in log
    page = requests.get(s.url + "/login")
    assert page.status_code == 200
    assert DEGRADED_NOTICE in page.text
    r = requests.post(s.url + "/login", data={"username": "a", "password": "b"}, allow_redirects=False)
    assert r.status_code == 303 and r.headers["location"] == "/login?error=cluster_starting"
    r = requests.get(s.url + "/api/me", cookies={"ovelt_session": "x" * 43})
    assert r.status_code in (401, 500)


def test_database_that_goes_away_and_comes_back(server_factory, tmp_path):
    script = ROOT / "scripts" / "pg_test_server.sh"
    d = Path(tempfile.mkdtemp(prefix="bw-pg-restart-"))
    os.chmod(d, 0o755)
    port = free_port()
    url = subprocess.run(["bash", str(script), "start", str(d / "c"), str(port)], capture_output=True, text=True,
                         check=True).stdout.strip().splitlines()[-1]
    try:
        s = server_factory(env={"OVELT_DATABASE_URL": url}, backend="sqlite")
        sess = login(s, ADMIN_USER, ADMIN_PASSWORD)
        assert sess.get(s.url + "/api/me").status_code == 200
        subprocess.run(["bash", str(script), "halt", str(d / "c")], check=True, capture_output=True)
        r = sess.get(s.url + "/api/me")
        assert r.status_code == 500
        assert r.json()["detail"]["code"] == "UNEXPECTED_SERVER_ERROR"
        subprocess.run(["bash", str(script), "resume", str(d / "c")], check=True, capture_output=True)
        deadline = time.time() + 30
        while True:
            r = sess.get(s.url + "/api/me")
            if r.status_code == 200 or time.time() > deadline:
                break
            time.sleep(0.2)
        assert r.status_code == 200 and r.json()["username"] == ADMIN_USER
    finally:
        subprocess.run(["bash", str(script), "stop", str(d / "c")], capture_output=True)
