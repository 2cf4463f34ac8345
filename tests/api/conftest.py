"""Black-box test harness: starts the real server binary on a free loopback
port with its own data, workspace, log and configuration paths.

Fixtures:
  backend         "sqlite" or "postgres" (tests using `server` run on both)
  pg              the throwaway PostgreSQL cluster of the session
  server_factory  start(env=None, backend="sqlite", init=True) -> Server
  server          a module-wide server with an administrator, on each backend
  admin           a requests.Session logged in as that administrator
Helpers: login(server, user, password), ws_connect(server, path, session).
"""
import os
import shutil
import sqlite3
import signal
import socket
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import pytest
import requests

ROOT = Path(__file__).resolve().parents[2]
ADMIN_USER = "admin"
ADMIN_PASSWORD = "Admin-pass-123"


def find_binary(name="brantle-workbench"):
    build = os.environ.get("BW_BUILD_DIR")
    if build:
        p = Path(build).resolve() / name
        if p.exists():
            return p
    cands = [p for p in ROOT.glob("build*/" + name) if p.is_file()]
    if not cands:
        pytest.exit(f"{name} not built (set BW_BUILD_DIR)", returncode=1)
    return max(cands, key=lambda p: p.stat().st_mtime)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgCluster:
    """A PostgreSQL 15 cluster for the test session, loopback only."""

    def __init__(self):
        self.owned = not os.environ.get("BW_TEST_PG_DIR")
        if not self.owned:  # a cluster started by the test script for the whole run
            self.dir = os.environ["BW_TEST_PG_DIR"]
            self.port = int(os.environ["BW_TEST_PG_PORT"])
            return
        self.dir = tempfile.mkdtemp(prefix="bw-pg-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        script = ROOT / "scripts" / "pg_test_server.sh"
        out = subprocess.run(["bash", str(script), "start", self.dir, str(self.port)],
                             capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError("PostgreSQL did not start: " + out.stderr + out.stdout)
        self.base_url = out.stdout.strip().splitlines()[-1]

    def psql(self, sql):
        subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/psql",
                        "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-q",
                        "-v", "ON_ERROR_STOP=1", "-c", sql],
                       check=True, capture_output=True, timeout=60)

    def new_database(self):
        name = "t_" + uuid.uuid4().hex[:12]
        self.psql(f"CREATE DATABASE {name} OWNER app")
        return f"postgresql://app:apppw@127.0.0.1:{self.port}/{name}"

    def stop(self):
        if not self.owned:
            return
        script = ROOT / "scripts" / "pg_test_server.sh"
        subprocess.run(["bash", str(script), "stop", self.dir], capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    def __init__(self, env, tmp, binary):
        self.env = env
        self.tmp = tmp
        self.binary = binary
        self.port = int(env["OVELT_BIND_PORT"])
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = Path(env["OVELT_LOG_FILE"])
        self.stderr_path = Path(tmp) / "stderr.log"
        self.proc = None

    def manage(self, *args, input=None, timeout=120):
        return subprocess.run([str(self.binary), "manage", *args], env=self.env, input=input,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, wait=True):
        self._err = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([str(self.binary)], env=self.env, stdout=self._err,
                                     stderr=subprocess.STDOUT, cwd=self.tmp)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}:\n" + self.stderr())
            try:
                requests.get(self.url + "/static/__ping__", timeout=1)
                return
            except requests.RequestException:
                time.sleep(0.05)
        raise RuntimeError("server did not come up:\n" + self.stderr())

    def stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_err", None):
            self._err.close()

    def kill(self):
        self.stop(signal.SIGKILL)

    def restart(self):
        self.stop()
        return self.start()

    def get(self, path, session=None, **kw):
        return (session or requests).get(self.url + path, **kw)

    def post(self, path, session=None, **kw):
        return (session or requests).post(self.url + path, **kw)


def base_env(tmp, port, **overrides):
    tmp = Path(tmp)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OVELT_", "BRANTLE_"))}
    # The server sees the system's interpreters, not a developer's version manager.
    env["PATH"] = ":".join(p for p in os.environ.get("PATH", "/usr/bin:/bin").split(":") if ".pyenv" not in p)
    env.update({
        "OVELT_BIND_HOST": "127.0.0.1",
        "OVELT_BIND_PORT": str(port),
        "OVELT_DATA_DIR": str(tmp / "data"),
        "OVELT_WORKSPACE_ROOT": str(tmp / "homes"),
        "OVELT_IMAGE_ROOT": str(tmp / "images"),
        "OVELT_SHARED_LIB_ROOT": str(tmp / "r-libs"),
        "OVELT_SHARED_PYTHON_LIB_ROOT": str(tmp / "python-libs"),
        "OVELT_PYTHON_ENV_ROOT": str(tmp / "python-envs"),
        "OVELT_PYTHON_RUNTIME_ROOT": str(tmp / "python-runtimes"),
        "OVELT_R_ROOT": str(tmp / "R"),
        "OVELT_ENV_FILE": str(tmp / "brantle-workbench.conf"),
        "OVELT_LOG_FILE": str(tmp / "logs" / "brantle-workbench.log"),
        "OVELT_CONFIG_BACKUP_DIR": str(tmp / "config-backups"),
        "OVELT_JOB_LOG_DIR": str(tmp / "data" / "job-logs"),
        "OVELT_REAL_USER_SESSIONS": "0",
        "OVELT_PROVISION_HELPER": str(tmp / "no-helper"),
        "OVELT_MIN_ROOT_FREE_MB": "1",
        "OVELT_DISK_BLOCK_PERCENT": "100",
        "OVELT_LOG_LEVEL": "DEBUG",
        "PIP_NO_INDEX": "1",
    })
    env.update({k: str(v) for k, v in overrides.items()})
    return env


@pytest.fixture(scope="session")
def pg():
    cluster = PgCluster()
    yield cluster
    cluster.stop()


@pytest.fixture(scope="session")
def binary():
    return find_binary()


@pytest.fixture
def server_factory(binary, request, tmp_path_factory):
    """start(env=None, backend="sqlite", init=True, start=True) -> Server"""
    started = []

    def start(env=None, backend="sqlite", init=True, start=True, tmp=None):
        tmp = tmp or tmp_path_factory.mktemp("srv")
        e = base_env(tmp, free_port())
        if backend == "postgres":
            e["OVELT_DATABASE_URL"] = request.getfixturevalue("pg").new_database()
        e.update({k: str(v) for k, v in (env or {}).items()})
        s = Server(e, str(tmp), binary)
        started.append(s)
        if init:
            out = s.manage("init", "--admin-user", ADMIN_USER, "--admin-password", ADMIN_PASSWORD)
            assert out.returncode == 0, out.stderr + out.stdout
        if start:
            s.start()
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def backend(request):
    return request.param


@pytest.fixture(scope="module")
def server(backend, binary, request, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("srv")
    e = base_env(tmp, free_port())
    if backend == "postgres":
        e["OVELT_DATABASE_URL"] = request.getfixturevalue("pg").new_database()
    s = Server(e, str(tmp), binary)
    out = s.manage("init", "--admin-user", ADMIN_USER, "--admin-password", ADMIN_PASSWORD)
    assert out.returncode == 0, out.stderr + out.stdout
    s.start()
    yield s
    s.stop()


def login(server, username, password, expect_ok=True):
    sess = requests.Session()
    r = sess.post(server.url + "/login", data={"username": username, "password": password},
                  allow_redirects=False)
    if expect_ok:
        assert r.status_code == 303, (r.status_code, r.text)
        assert "error" not in r.headers.get("location", ""), r.headers.get("location")
    return sess


@pytest.fixture
def admin(server):
    return login(server, ADMIN_USER, ADMIN_PASSWORD)


def ws_connect(server, path, session=None, timeout=10, **kw):
    import websocket  # Debian's python3-websocket
    cookie = ""
    if session is not None:
        cookie = "; ".join(f"{c.name}={c.value}" for c in session.cookies)
    url = "ws://127.0.0.1:%d%s" % (server.port, path)
    return websocket.create_connection(url, timeout=timeout, cookie=cookie or None, **kw)


def _sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("'", "''") + "'"


def sql(server, statement, *params):
    """Runs one statement against the server's database with literal
    parameters; returns the rows as tuples of text (null is "")."""
    parts = statement.split("?")
    assert len(parts) == len(params) + 1
    text = parts[0] + "".join(_sql_literal(p) + rest for p, rest in zip(params, parts[1:]))
    url = server.env.get("OVELT_DATABASE_URL")
    if url:
        out = subprocess.run(["psql", url, "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", text],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return [tuple(line.split("\t")) for line in out.stdout.splitlines() if line]
    con = sqlite3.connect(Path(server.env["OVELT_DATA_DIR"]) / "ovelt.sqlite3", timeout=15)
    try:
        rows = [tuple("" if c is None else str(c) for c in r) for r in con.execute(text).fetchall()]
        con.commit()
        return rows
    finally:
        con.close()


def helper_binary():
    """The provisioning helper of the build under test, or None."""
    build = os.environ.get("BW_BUILD_DIR")
    cands = [Path(build) / "brantle-provision"] if build else []
    cands += sorted(ROOT.glob("build*/brantle-provision"), key=lambda p: -p.stat().st_mtime)
    return next((p for p in cands if p.is_file()), None)


def install_test_helper(helper, base, group, cgroup_name, quota_images):
    """A root-owned copy of the helper in `base` with a test configuration, and
    the sudo-callable wrapper that names it (sudo hides the caller's
    environment from the helper). Returns the wrapper."""
    shutil.copy2(helper, base / "brantle-provision")
    conf = base / "provision.conf"
    conf.write_text(f"workspace_root = {base}/homes\nimage_root = {base}/images\napp_group = {group}\n"
                    f"server_user = root\nenv_file = {base}/env.conf\nr_root = {base}/R\n"
                    f"python_env_root = {base}/python-envs\ncgroup_name = {cgroup_name}\n"
                    f"quota_images = {1 if quota_images else 0}\n")
    wrapper = base / "helper"
    wrapper.write_text(f"#!/bin/sh\nexec env -u SUDO_UID BRANTLE_PROVISION_CONFIG={conf} "
                       f"{base}/brantle-provision \"$@\"\n")
    os.chmod(base / "brantle-provision", 0o755)
    os.chmod(wrapper, 0o755)
    os.chmod(conf, 0o644)
    return wrapper
