"""Job routes, the worker and recovery, seen from outside: real server
processes on SQLite and PostgreSQL. The test job kinds (test-noop,
test-sleep, test-fail) and their creation route exist only with
OVELT_TEST_JOB_KINDS=1."""
import re
import time
from pathlib import Path

import pytest
import requests

from conftest import ADMIN_PASSWORD, ADMIN_USER, Server, free_port, login

# Debian's interpreters only: runtime detection at init and start-up probes
# every python on the search path, and pyenv shims cost seconds each.
TEST_KINDS = {"OVELT_TEST_JOB_KINDS": "1", "PATH": "/usr/local/bin:/usr/bin:/bin"}
OTHER_USER, OTHER_PASSWORD = "otra", "Otra-pass-123"


def create(server, session, kind="test-noop", count=1, payload=None, label="prueba"):
    r = server.post("/admin/api/test/jobs", session,
                    json={"kind": kind, "count": count, "payload": payload or {}, "label": label})
    assert r.status_code == 200, r.text
    return r.json()["job_ids"]


def statuses(server, session, ids):
    out = {}
    for i in range(0, len(ids), 100):
        chunk = ids[i:i + 100]
        r = server.get("/admin/api/jobs/status", session, params={"ids": ",".join(chunk)})
        assert r.status_code == 200, r.text
        out.update({j["id"]: j for j in r.json()})
    return out


def wait_for(server, session, ids, pred, timeout=60):
    deadline = time.time() + timeout
    while True:
        views = statuses(server, session, ids)
        if all(i in views and pred(views[i]) for i in ids):
            return views
        if time.time() > deadline:
            pending = [views.get(i, {}).get("status") for i in ids if not (i in views and pred(views[i]))]
            raise AssertionError(f"{len(pending)} jobs not there yet: {pending[:10]}")
        time.sleep(0.1)


def done(view):
    return view["status"] in ("succeeded", "failed", "cancelled")


def log_of(server, job_id):
    return (Path(server.env["OVELT_JOB_LOG_DIR"]) / f"{job_id}.log").read_text()


def sibling(server, tmp_path, name):
    """A second server process on the same database, data and log directories."""
    env = dict(server.env)
    env["OVELT_BIND_PORT"] = str(free_port())
    env["OVELT_LOG_FILE"] = str(tmp_path / name / "server.log")
    (tmp_path / name).mkdir(parents=True, exist_ok=True)
    return Server(env, str(tmp_path / name), server.binary)


@pytest.fixture(scope="module")
def jobs_server(backend, binary, request, tmp_path_factory):
    from conftest import base_env
    tmp = tmp_path_factory.mktemp("jobs")
    env = base_env(tmp, free_port(), **TEST_KINDS)
    if backend == "postgres":
        env["OVELT_DATABASE_URL"] = request.getfixturevalue("pg").new_database()
    s = Server(env, str(tmp), binary)
    for user, pw in ((ADMIN_USER, ADMIN_PASSWORD), (OTHER_USER, OTHER_PASSWORD)):
        out = s.manage("init", "--admin-user", user, "--admin-password", pw)
        assert out.returncode == 0, out.stderr + out.stdout
    s.start()
    yield s
    s.stop()


def test_user_and_admin_routes(jobs_server):
    s = jobs_server
    me, other = login(s, ADMIN_USER, ADMIN_PASSWORD), login(s, OTHER_USER, OTHER_PASSWORD)
    mine = create(s, me, kind="user-r-job", count=3, payload={"runtime": "r", "workspace": "home"})
    theirs = create(s, other, kind="user-python-job", count=1)[0]
    install = create(s, me, kind="test-noop")[0]  # not a script kind
    parked = create(s, me, kind="test-noop", payload={"target_node": "otro-nodo"})[0]  # never claimed here
    wait_for(s, me, mine + [theirs, install], done)

    # Only the caller's script jobs, newest first.
    listed = [j["id"] for j in s.get("/api/jobs", me).json()]
    assert set(mine) <= set(listed) and theirs not in listed and install not in listed
    a, b = mine[0], mine[1]
    r = s.get("/api/jobs/status", me, params={"ids": f" {a} ,,{b},{a},{theirs},{install},nope"})
    assert [j["id"] for j in r.json()] == [a, b]
    assert s.get("/api/jobs/status", me, params={"ids": " , "}).json() == []
    assert s.get("/api/jobs/status", me).json() == []
    view = r.json()[0]
    assert view["kind"] == "user-r-job" and view["runtime"] == "r" and view["workspace"] == "home"
    # No handler for the script kinds in a bare server, or a handler that
    # refuses an empty payload: either way the job failed and says so.
    assert view["status"] == "failed" and view["message"].startswith("Trabajo fallido: ")
    assert view["has_log"] is True and view["log_url"] == f"/admin/api/jobs/{a}/log"

    # Logs through the user routes: own script jobs only.
    r = s.get(f"/api/jobs/{a}/log", me)
    assert r.status_code == 200
    assert r.headers["content-type"].startswith("text/plain")
    assert f'filename="brantle-task-{a}.log"' in r.headers["content-disposition"]
    assert "Created job: prueba (user-r-job)." in r.text and "FAILED Trabajo fallido" in r.text
    for job_id in (theirs, install, "0" * 32):
        for suffix in ("/log", "/log/text"):
            r = s.get(f"/api/jobs/{job_id}{suffix}", me)
            assert (r.status_code, r.json()) == (404, {"detail": "Trabajo no encontrado."})
    prev = s.get(f"/api/jobs/{a}/log/text", me).json()
    assert prev["download_url"] == f"/api/jobs/{a}/log" and prev["filename"] == f"brantle-task-{a}.log"
    assert prev["truncated"] is False and prev["label"] == "prueba" and "Created job" in prev["text"]

    # Administrator views: every kind and owner, with creator names.
    views = {j["id"]: j for j in s.get("/admin/api/jobs", me).json()}
    assert views[theirs]["created_by_username"] == OTHER_USER
    assert views[install]["kind"] == "test-noop" and views[parked]["status"] == "queued"
    assert s.get(f"/admin/api/jobs/{install}", me).json()["created_by_username"] == ADMIN_USER
    r = s.get(f"/admin/api/jobs/{theirs}/log", me)
    assert f'filename="brantle-job-{theirs}.log"' in r.headers["content-disposition"]
    assert s.get(f"/admin/api/jobs/{theirs}/log/text", me).json()["download_url"] == f"/admin/api/jobs/{theirs}/log"
    ids = ",".join([theirs, install, theirs])
    assert [j["id"] for j in s.get("/admin/api/jobs/status", me, params={"ids": ids}).json()] == [theirs, install]
    assert s.get(f"/admin/api/jobs/{'f' * 32}", me).json() == {"detail": "Trabajo no encontrado."}
    assert s.get(f"/admin/api/jobs/{'f' * 32}/log", me).json() == {"detail": "Log no encontrado."}
    assert s.get(f"/admin/api/jobs/{'f' * 32}/log/text", me).status_code == 404

    # Without a log file and output, the download is the synthetic text.
    Path(s.env["OVELT_JOB_LOG_DIR"], f"{parked}.log").unlink()
    r = s.get(f"/admin/api/jobs/{parked}/log", me)
    assert f'filename="brantle-job-{parked}.log"' in r.headers["content-disposition"]
    assert r.text.startswith(f"Brantle Workbench task log\nJob ID: {parked}\nType: test-noop\nLabel: prueba\n"
                             "Status: queued\nMessage: -\nCreated: ")
    assert r.text.endswith("Started: -\nFinished: -\n")
    assert s.get(f"/admin/api/jobs/{parked}/log/text", me).json()["text"] == r.text

    # Anonymous callers get nothing.
    for path in ("/api/jobs", "/api/jobs/status", f"/api/jobs/{a}/log", "/admin/api/jobs"):
        assert s.get(path).status_code == 401, path


def test_clear_history_keeps_active_jobs(jobs_server):
    s = jobs_server
    me = login(s, OTHER_USER, OTHER_PASSWORD)
    finished = create(s, me, kind="user-r-job", count=2)
    wait_for(s, me, finished, done)
    active = create(s, me, kind="user-r-job", payload={"target_node": "otro-nodo"})[0]  # stays queued
    r = s.post("/api/jobs/clear-history", me)
    assert r.status_code == 200 and r.json()["deleted"] >= 2
    assert statuses(s, me, finished) == {}
    assert statuses(s, me, [active])[active]["status"] == "queued"
    for f in finished:  # the log files stay
        assert (Path(s.env["OVELT_JOB_LOG_DIR"]) / f"{f}.log").exists()
    assert s.post("/api/jobs/clear-history", me).json() == {"deleted": 0}


def test_failures_are_recorded_and_the_worker_goes_on(jobs_server):
    s = jobs_server
    me = login(s, ADMIN_USER, ADMIN_PASSWORD)
    bad = create(s, me, kind="test-fail", payload={"error": "sin disco"})[0]
    unknown = create(s, me, kind="no-such-kind")[0]
    pkg = create(s, me, kind="install-package", payload={"version_id": 999999, "packages": ["x"]})[0]
    ok = create(s, me, kind="test-noop")[0]
    views = wait_for(s, me, [bad, unknown, pkg, ok], done)
    assert views[bad]["message"] == "Trabajo fallido: sin disco" and views[bad]["output"] == "sin disco"
    assert views[unknown]["message"] == "Trabajo fallido: Tipo de trabajo no soportado: no-such-kind"
    assert views[pkg]["message"] == "Trabajo fallido: Version R no encontrada para el trabajo."
    assert views[ok]["status"] == "succeeded"


def test_test_kinds_are_off_by_default(server, admin):
    assert server.post("/admin/api/test/jobs", admin, json={"kind": "test-noop"}).status_code in (404, 405)


def test_two_servers_claim_each_job_once(jobs_server, tmp_path):
    a = jobs_server
    b = sibling(a, tmp_path, "b").start()
    try:
        sa = login(a, ADMIN_USER, ADMIN_PASSWORD)
        ids = create(a, sa, count=200, payload={"sleep_ms": 20})
        views = wait_for(a, sa, ids, done, timeout=180)
        assert all(v["status"] == "succeeded" for v in views.values())
        pids = set()
        for job_id in ids:
            runs = re.findall(r"RUNNING Prueba en curso pid=(\d+)", log_of(a, job_id))
            assert len(runs) == 1, (job_id, runs)
            pids.add(int(runs[0]))
        assert pids == {a.proc.pid, b.proc.pid}
    finally:
        b.stop()


def test_killed_server_job_runs_again_and_sibling_job_is_left_alone(jobs_server, tmp_path):
    a = jobs_server
    b = sibling(a, tmp_path, "b2").start()
    try:
        servers = {a.proc.pid: a, b.proc.pid: b}
        sess = login(a, ADMIN_USER, ADMIN_PASSWORD)
        pid_of = lambda v: int(re.search(r"pid=(\d+)", v["message"]).group(1))
        running = lambda v: v["status"] == "running" and "pid=" in v["message"]
        # Each server runs one long job; whichever took the first, the other takes the second.
        first = create(a, sess, kind="test-sleep", payload={"seconds": 600})[0]
        survivor = servers[pid_of(wait_for(a, sess, [first], running)[first])]
        victim_job = create(a, sess, kind="test-sleep", payload={"seconds": 600})[0]
        victim = servers[pid_of(wait_for(a, sess, [victim_job], running)[victim_job])]
        assert victim is not survivor
        old_pid = victim.proc.pid

        victim.kill()
        ss = sv = sess  # one session serves both servers: they share the database
        assert statuses(survivor, ss, [victim_job])[victim_job]["status"] == "running"  # nobody watches heartbeats
        victim.start()
        wait_for(victim, sv, [victim_job], lambda v: running(v) and pid_of(v) == victim.proc.pid)
        assert re.search(rf"event=job_recovered job_id={victim_job}\b", victim.log())
        assert not re.search(rf"event=job_recovered job_id={first}\b", victim.log())
        runs = re.findall(r"RUNNING Durmiendo pid=(\d+)", log_of(a, victim_job))
        assert [int(p) for p in runs] == [old_pid, victim.proc.pid]
        # The live sibling's job is untouched.
        view = statuses(survivor, ss, [first])[first]
        assert view["status"] == "running" and pid_of(view) == survivor.proc.pid
        assert len(re.findall(r"RUNNING Durmiendo", log_of(a, first))) == 1
    finally:
        b.stop()
