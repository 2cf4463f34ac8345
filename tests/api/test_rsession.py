"""R consoles over /ws/r with the real R, bubblewrap and server binary."""
import os
import grp
import pwd
import re
import shutil
import socket
import signal
import sqlite3
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import pytest
import requests

from conftest import ADMIN_PASSWORD, ADMIN_USER, helper_binary, install_test_helper, login, ws_connect

import websocket  # Debian's python3-websocket

R = shutil.which("R")
pytestmark = pytest.mark.skipif(R is None, reason="R is not installed")
BANNER = "Brantle Workbench R session ready."
MARKER = re.compile(r"\[\[BRANTLE_PLOT:([^\]\r\n]+)\]\]")


def r_version():
    out = subprocess.run([R, "--version"], capture_output=True, text=True, timeout=60).stdout
    return re.search(r"R version\s+([0-9]+\.[0-9]+\.[0-9]+)", out).group(1)


def register_runtime(server, admin, binary=None, version=None):
    version = version or r_version()
    r = admin.post(server.url + "/admin/api/r-versions",
                   json={"version": version, "binary_path": binary or R, "installed": True, "enabled": True})
    assert r.status_code == 200, r.text
    rows = admin.get(server.url + "/api/r-versions").json()
    return next(x["id"] for x in rows if x["version"] == version)


class Console:
    """A /ws/r socket that accumulates its output."""

    def __init__(self, server, session, query):
        self.ws = ws_connect(server, "/ws/r?" + query, session, timeout=30)
        self.out = ""

    def read_until(self, pattern, timeout=30):
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        start = len(self.out)
        while time.time() < deadline:
            m = rx.search(self.out, start if pattern != BANNER else 0)
            if m:
                return m
            self.ws.settimeout(max(0.05, deadline - time.time()))
            try:
                self.out += self.ws.recv()
            except websocket.WebSocketTimeoutException:
                break
        raise AssertionError(f"{pattern!r} not seen; output so far:\n{self.out[-3000:]}")

    def run(self, code, expect, timeout=30):
        self.ws.send(code + "\n")
        return self.read_until(expect, timeout)

    def close(self):
        self.ws.close()


def close_code(ws):
    """The code of the close frame, skipping any output sent before it."""
    while True:
        try:
            opcode, data = ws.recv_data(control_frame=True)
        except websocket.WebSocketConnectionClosedException:
            return None
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big") if len(data) >= 2 else None


def db_rows(server, sql, *args):
    url = server.env.get("OVELT_DATABASE_URL")
    if url:
        parts = sql.split("?")
        text = parts[0] + "".join(
            (str(a) if isinstance(a, int) else "'" + str(a).replace("'", "''") + "'") + rest
            for a, rest in zip(args, parts[1:]))
        out = subprocess.run(["psql", url, "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", text],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        conv = lambda v: None if v == "" else int(v) if v.lstrip("-").isdigit() else v
        return [tuple(conv(v) for v in line.split("\t")) for line in out.stdout.splitlines() if line]
    with sqlite3.connect(Path(server.env["OVELT_DATA_DIR"]) / "ovelt.sqlite3", timeout=15) as c:
        return c.execute(sql, args).fetchall()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie counts as gone.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except OSError:
        return False


def wait_for(cond, timeout=15, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return False


def make_widget_package(libdir):
    """A minimal htmlwidget package installed into the shared library."""
    src = Path(libdir).parent / "brantledemo-src" / "brantledemo"
    (src / "R").mkdir(parents=True, exist_ok=True)
    (src / "inst" / "htmlwidgets").mkdir(parents=True, exist_ok=True)
    (src / "DESCRIPTION").write_text(textwrap.dedent("""\
        Package: brantledemo
        Version: 0.1.0
        Title: Demo Widget
        Description: A widget for tests.
        License: MIT
        Imports: htmlwidgets
        """))
    (src / "NAMESPACE").write_text("export(demo)\n")
    (src / "R" / "demo.R").write_text(
        'demo <- function() htmlwidgets::createWidget("demo", list(a = 1), package = "brantledemo")\n')
    (src / "inst" / "htmlwidgets" / "demo.js").write_text(
        'HTMLWidgets.widget({name: "demo", type: "output", factory: function(el) '
        '{ return {renderValue: function(x) { el.innerText = "demo"; }, resize: function() {}}; }});\n')
    (src / "inst" / "htmlwidgets" / "demo.yaml").write_text("dependencies:\n")
    os.makedirs(libdir, exist_ok=True)
    out = subprocess.run([R, "CMD", "INSTALL", "--no-test-load", f"--library={libdir}", str(src)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.fixture(scope="module")
def rserver(server_factory_module):
    return server_factory_module()


@pytest.fixture(scope="module")
def server_factory_module(binary, tmp_path_factory, backend, request):
    """One server per backend for the module, R sandboxed with bwrap."""
    from conftest import Server, base_env, free_port
    started = []

    def start(**env):
        tmp = tmp_path_factory.mktemp("rsrv")
        e = base_env(tmp, free_port(), OVELT_R_SESSION_CONTAINER="bwrap", **env)
        if backend == "postgres":
            e["OVELT_DATABASE_URL"] = request.getfixturevalue("pg").new_database()
        s = Server(e, str(tmp), binary)
        out = s.manage("init", "--admin-user", ADMIN_USER, "--admin-password", ADMIN_PASSWORD)
        assert out.returncode == 0, out.stderr + out.stdout
        s.start()
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="module")
def rctx(rserver):
    admin = login(rserver, ADMIN_USER, ADMIN_PASSWORD)
    vid = register_runtime(rserver, admin)
    return rserver, admin, vid


def test_console_is_shared_survives_reconnects_and_captures_output(rctx):
    server, admin, vid = rctx
    q = f"version_id={vid}&workspace=home"
    a = Console(server, admin, q)
    a.read_until(BANNER)
    a.read_until(r"> $")
    b = Console(server, admin, q)
    b.read_until(BANNER)  # replay of the shared tail
    a.run("x <- 41 + 1", r"> $")
    b.ws.send("cat('val', x, '\\n')\n")
    a.read_until(r"val 42")  # typed in one tab, seen in both
    b.read_until(r"val 42")
    (row,) = db_rows(server, "SELECT pid, status, container_mode FROM r_sessions WHERE id = ?",
                     f"u1:whome:r{vid}")
    pid = row[0]
    assert row[1] == "running" and row[2] == "bwrap" and pid_alive(pid)

    # A plot typed in the console: a marker on its own line and a PDF.
    m = a.run("plot(1:10)", r"\r?\n\[\[BRANTLE_PLOT:(outputs/interactive/\d{8}-\d{6}/Rplots\.pdf)\]\]\r?\n")
    home = Path(server.env["OVELT_WORKSPACE_ROOT"]) / ADMIN_USER
    pdf = next(Path(server.env["OVELT_WORKSPACE_ROOT"]).glob("*/" + m.group(1)))
    assert pdf.read_bytes().startswith(b"%PDF") and pdf.stat().st_size > 1000
    first = pdf.stat().st_mtime_ns
    a.run("1 + 1", re.escape(m.group(0).strip()))  # rewritten after the next command
    assert wait_for(lambda: pdf.stat().st_mtime_ns >= first)

    # A device the user opened is left alone.
    before = a.out.count("BRANTLE_PLOT")
    a.run("png(tempfile()); plot(1); invisible(dev.off()); cat('png', 'done\\n')", r"png done")
    a.run("dev.off(); cat('closed\\n')", r"closed")
    a.run("cat('after\\n')", r"after\r?\n")
    # Only the console's own device is ever exported, never the user's png.
    segment = a.out[a.out.rfind("png(tempfile())"):]
    assert all(mk.endswith("/Rplots.pdf") for mk in re.findall(r"\[\[BRANTLE_PLOT:([^\]]*)\]\]", segment))

    a.run('install.packages("foo")',
          r"Error: La instalacion de librerias se gestiona desde el panel de administracion\.")
    a.run("cat(Encoding('\u00f1'), '\u00f1\u20ac\U0001F600', '\\n')", "\u00f1\u20ac\U0001F600")

    # Ctrl-C interrupts a long loop and the session survives.
    a.ws.send("for (i in 1:1e9) y <- i\n")
    time.sleep(0.7)
    a.ws.send("\x03")
    a.run("cat('back', x, '\\n')", r"back 42", timeout=15)

    # All tabs closed, then a new one: the tail is replayed and R is the same.
    a.close()
    b.close()
    c = Console(server, admin, q)
    c.read_until(r"back 42")
    c.run("cat('still', x, '\\n')", r"still 42")
    assert BANNER not in c.out[c.out.find("back 42"):]
    (row,) = db_rows(server, "SELECT pid FROM r_sessions WHERE id = ?", f"u1:whome:r{vid}")
    assert row[0] == pid
    c.close()


def test_quit_restart_widget_page_and_shared_library(rctx):
    server, admin, vid = rctx
    key = f"u1:whome:r{vid}"
    minor = ".".join(r_version().split(".")[:2])
    make_widget_package(Path(server.env["OVELT_SHARED_LIB_ROOT"]) / minor)
    (started, old_pid) = db_rows(server, "SELECT started_at, pid FROM r_sessions WHERE id = ?", key)[0]
    # Quitting R leaves the tab open and silent; the next socket starts a new R
    # (which also picks up the shared library created meanwhile).
    q = Console(server, admin, f"version_id={vid}&workspace=home")
    q.read_until(r"> $")
    q.ws.send('q("no")\n')
    assert wait_for(lambda: db_rows(server, "SELECT status FROM r_sessions WHERE id = ?", key)[0][0] == "ended")
    assert q.ws.connected
    c = Console(server, admin, f"version_id={vid}&workspace=home")
    c.run("cat('fresh', exists('x'), '\\n')", r"fresh FALSE")
    (started2, new_pid, status) = db_rows(server, "SELECT started_at, pid, status FROM r_sessions WHERE id = ?", key)[0]
    assert started2 == started and new_pid != old_pid and status == "running"
    q.close()
    for n in ("001", "002"):
        m = c.run("brantledemo::demo()",
                  r"\[\[BRANTLE_PLOT:(outputs/interactive/\d{8}-\d{6}/brantle-interactive-\d{8}-\d{6}-" + n
                  + r"\.html)\]\]")
        page = next(Path(server.env["OVELT_WORKSPACE_ROOT"]).glob("*/" + m.group(1)))
        assert "demo" in page.read_text()
    c.run("invisible(brantledemo::demo()); cat('quiet\\n')", r"quiet")
    assert "-003.html" not in c.out
    time.sleep(1)
    c.run("cat('no', 'browser\\n')", r"no browser")
    assert "xdg-open" not in c.out  # no desktop browser is started on a server
    c.close()


def test_refusals_and_bad_input(rctx):
    server, admin, vid = rctx
    for query, session, code in [
        (f"version_id={vid}", None, 4401),
        ("", admin, 4404),
        ("version_id=99999", admin, 4404),
        (f"version_id={vid}&workspace=project:abc", admin, 4403),
        (f"version_id={vid}&workspace=project:424242", admin, 4403),
        ("version_id=abc", admin, 1008),
    ]:
        ws = ws_connect(server, "/ws/r?" + query, session)
        assert close_code(ws) == code, query
        ws.close()

    c = Console(server, admin, f"version_id={vid}")
    c.read_until(r"> $")
    c.run("z <- 0", r"> $")
    # A large paste arrives in one frame, more than the terminal takes at once:
    # it reaches R whole and in order while other sockets are served.
    c.ws.send("z <- z + 1\n" * 5000)
    other = Console(server, admin, f"version_id={vid}")
    other.read_until(r"z <- z \+ 1")
    c.run("cat('count', z, '\\n')", r"count 5000", timeout=120)
    # Invalid UTF-8 from R reaches the sockets as replacement characters.
    c.run("cat(rawToChar(as.raw(c(0x41, 0xff, 0x42))), '\\n')", "A\ufffdB")
    # A binary frame ends that socket only; R goes on for the others.
    other.ws.send_binary(b"\x00\x01")
    assert close_code(other.ws) == 1003
    c.run("cat('alive', 1, '\\n')", r"alive 1")
    c.close()


def test_a_client_that_never_reads_is_dropped(rctx):
    server, admin, vid = rctx
    q = f"version_id={vid}"
    reader = Console(server, admin, q)
    reader.ws.close()
    reader.ws = ws_connect(server, "/ws/r?" + q, admin, timeout=30, skip_utf8_validation=True)
    reader.read_until(r"> $")
    sleepy = ws_connect(server, "/ws/r?" + q, admin, timeout=30, skip_utf8_validation=True)
    sleepy.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    # About 40 MB of output: more than the socket buffers and the server's queue
    # for the client that never reads; the other one gets all of it at once.
    reader.ws.send('writeLines(rep(strrep("x", 99), 400000)); cat("all", "done\\n")\n')
    got, tail = 0, ""
    deadline = time.time() + 180
    while "all done" not in tail and time.time() < deadline:
        chunk = reader.ws.recv()
        got += len(chunk)
        tail = (tail + chunk)[-200:]
    assert "all done" in tail and got > 40_000_000
    # The sleeping client was dropped: after what was already buffered, its socket ends.
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
        end = time.time() + 60
        while time.time() < end:
            opcode, _ = sleepy.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                raise websocket.WebSocketConnectionClosedException("closed")
    reader.out = ""
    reader.run("cat('still', 'here\\n')", r"still here")
    reader.close()


@pytest.fixture
def short_idle(server_factory, tmp_path):
    """A server (SQLite) that stops idle consoles after 1 second, R without a sandbox."""
    return server_factory(env={"OVELT_R_SESSION_IDLE_TTL_SECONDS": "1", "OVELT_R_SESSION_CONTAINER": "process"})


def test_idle_stop_and_sigterm_ignored(short_idle, tmp_path):
    server = short_idle
    admin = login(server, ADMIN_USER, ADMIN_PASSWORD)
    vid = register_runtime(server, admin)
    c = Console(server, admin, f"version_id={vid}")
    c.run("cat('pid', Sys.getpid(), '\\n')", r"pid (\d+)")
    pid = int(re.search(r"pid (\d+)", c.out).group(1))
    c.close()
    assert wait_for(lambda: not pid_alive(pid), timeout=10)
    key = f"u1:whome:r{vid}"
    assert wait_for(lambda: db_rows(server, "SELECT status FROM r_sessions WHERE id = ?", key)[0][0] == "ended")
    (started, ended) = db_rows(server, "SELECT started_at, ended_at FROM r_sessions WHERE id = ?", key)[0]
    assert ended >= started

    # The tab closes while R prints without pause: stopped all the same.
    c = Console(server, admin, f"version_id={vid}")
    c.run("cat('pid', Sys.getpid(), '\\n')", r"pid (\d+)")
    pid = int(re.findall(r"pid (\d+)", c.out)[-1])
    c.ws.send("repeat { cat(strrep('y', 500), '\\n'); Sys.sleep(0.0005) }\n")
    time.sleep(0.5)
    c.close()
    assert wait_for(lambda: not pid_alive(pid), timeout=15)

    # An R that ignores SIGTERM: killed with SIGKILL after the grace time.
    wrapper = tmp_path / "R-ignores-term"
    wrapper.write_text(f"#!/bin/sh\ntrap '' TERM\nexec {R} \"$@\"\n")
    wrapper.chmod(0o755)
    stubborn = register_runtime(server, admin, binary=str(wrapper))
    # Same version text: the row was overwritten, its id is unchanged.
    assert stubborn == vid
    c = Console(server, admin, f"version_id={vid}")
    c.run("cat('pid', Sys.getpid(), '\\n')", r"pid (\d+)")
    pid = int(re.findall(r"pid (\d+)", c.out)[-1])
    t0 = time.time()
    c.close()
    assert wait_for(lambda: not pid_alive(pid), timeout=15)
    assert time.time() - t0 >= 2.5  # 1 s idle, then 2 s of grace after SIGTERM
    assert "event=r_session_kill" in server.log()


@pytest.fixture
def helper_world(tmp_path):
    """A root-owned copy of the provisioning helper behind a sudo-callable
    wrapper that points it at a test configuration, plus a test group."""
    if os.geteuid() != 0 or not shutil.which("sudo"):
        pytest.skip("needs root and sudo to run the provisioning helper")
    helper = helper_binary()
    if helper is None:
        pytest.skip("the provisioning helper (brantle-provision) is not built")
    tag = str(os.getpid() % 100000)
    base = Path(tempfile.mkdtemp(prefix="bw-ru-", dir="/tmp"))
    os.chmod(base, 0o755)  # the session user must reach its home below it
    group, user = "bwrg" + tag, "bwru" + tag
    subprocess.run(["groupadd", group], check=True)
    # Users traverse the workspace root through the application group.
    (base / "homes").mkdir()
    os.chown(base / "homes", 0, grp.getgrnam(group).gr_gid)
    os.chmod(base / "homes", 0o710)
    wrapper = install_test_helper(helper, base, group, f"bwrc{tag}", quota_images=False)
    yield {"base": base, "group": group, "user": user, "wrapper": wrapper}
    subprocess.run(["pkill", "-KILL", "-u", user], capture_output=True)
    subprocess.run(["userdel", user], capture_output=True)
    subprocess.run(["groupdel", group], capture_output=True)
    for cg in ("/sys/fs/cgroup/cpu", "/sys/fs/cgroup", "/sys/fs/cgroup/memory"):
        for d in sorted(Path(cg).glob(f"bwrc{tag}/*")) + [Path(cg) / f"bwrc{tag}"]:
            try:
                d.rmdir()
            except OSError:
                pass
    if not os.environ.get("BW_KEEP_TMP"):
        shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("container", ["bwrap", "process"])
def test_real_user_console_through_helper(server_factory, helper_world, container):
    w = helper_world
    server = server_factory(tmp=str(w["base"] / "srv"), init=False, start=False, env={
        "OVELT_REAL_USER_SESSIONS": "1", "OVELT_PROVISION_HELPER": str(w["wrapper"]),
        "OVELT_R_SESSION_CONTAINER": container, "OVELT_APP_GROUP": w["group"],
        "OVELT_WORKSPACE_ROOT": str(w["base"] / "homes"), "OVELT_IMAGE_ROOT": str(w["base"] / "images"),
        "OVELT_R_ROOT": str(w["base"] / "R")})
    out = server.manage("init", "--admin-user", w["user"], "--admin-password", ADMIN_PASSWORD)
    assert out.returncode == 0, out.stderr + out.stdout
    server.start()
    admin = login(server, w["user"], ADMIN_PASSWORD)
    vid = register_runtime(server, admin)
    c = Console(server, admin, f"version_id={vid}")
    c.read_until(BANNER, timeout=60)
    c.run("cat('who', Sys.info()[['effective_user']], '\\n')", r"who (\S+)")
    assert re.search(r"who (\S+)", c.out).group(1) == w["user"]
    profile = w["base"] / "homes" / w["user"] / ".ovelt" / "Rprofile"
    assert profile.stat().st_uid == pwd.getpwnam(w["user"]).pw_uid  # written as the user
    c.ws.send("for (i in 1:1e9) y <- i\n")
    time.sleep(0.7)
    c.ws.send("\x03")
    c.run("cat('back', 6 * 7, '\\n')", r"back 42", timeout=15)
    c.close()
