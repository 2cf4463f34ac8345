#!/usr/bin/python3
"""R console over /ws/r against the same work on a bare pseudo-terminal, in one run.

  keys   keystroke round trip at an idle R prompt: one character sent, time to its echo
         (then an untimed Backspace). Reference: the same R on a pty read directly.
  cat    R printing a large character vector as fast as it can, MB/s at the WebSocket client.
         References: `cat` of the very same bytes through a fresh pty (4096-byte reads), and the
         same R command on a bare pty (R itself writes far slower than cat).
  memory server RSS per idle console with 100 consoles open (the interpreter excluded: the
         consoles run a stand-in that only echoes, so the figure is the server's own cost).

Starts its own server (the newest build*/brantle-workbench, or BW_BUILD_DIR) on loopback with
temporary paths. Usage: /usr/bin/python3 bench/ws_r_bench.py [--runs 3] [--samples 1000]
"""
import argparse
import os
import pty
import re
import select
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "api"))
from conftest import ADMIN_PASSWORD, ADMIN_USER, Server, base_env, find_binary, free_port, login  # noqa: E402

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r")
R = "/usr/bin/R"
CAT_CMD = 'writeLines(rep(strrep("0123456789", 8), 250000))'  # 81 bytes x 250000 = 20 MB


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class Ws:
    """Handshake and sending by websocket-client; frames read by a small parser over a large
    receive buffer (websocket-client's own reader would be the bottleneck)."""

    def __init__(self, url, cookie):
        import websocket
        self.ws = websocket.create_connection(url, timeout=30, cookie=cookie, skip_utf8_validation=True)
        self.sock = self.ws.sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.pos = 0

    def send(self, text):
        self.ws.send(text)

    def recv_bytes(self, timeout):
        deadline = time.perf_counter() + timeout
        while True:
            b, p = self.buf, self.pos
            avail = len(b) - p
            if avail >= 2:
                n, h = b[p + 1] & 0x7F, 2
                if n == 126 and avail >= 4:
                    n, h = int.from_bytes(b[p + 2:p + 4], "big"), 4
                elif n == 127 and avail >= 10:
                    n, h = int.from_bytes(b[p + 2:p + 10], "big"), 10
                if ((b[p + 1] & 0x7F) < 126 or h > 2) and avail >= h + n:
                    op = b[p] & 0x0F
                    payload = bytes(b[p + h:p + h + n])
                    self.pos = p + h + n
                    if self.pos > (1 << 20):
                        del self.buf[:self.pos]
                        self.pos = 0
                    if op == 8:
                        raise EOFError("closed")
                    if op in (1, 0, 2):
                        return payload
                    continue
            left = deadline - time.perf_counter()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk

    def close(self):
        self.ws.close()


class Pty:
    def __init__(self, argv, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(argv[0], argv, dict(os.environ, **(env or {})))

    def send(self, text):
        os.write(self.fd, text.encode())

    def recv_bytes(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            raise TimeoutError
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            raise EOFError("eio")
        if not data:
            raise EOFError("eof")
        return data

    def close(self):
        try:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def read_until(t, pred, timeout=30, acc=b""):
    deadline = time.perf_counter() + timeout
    while not pred(acc):
        acc += t.recv_bytes(deadline - time.perf_counter())
    return acc


def prompt_back(acc):
    return ANSI.sub("", acc[-64:].decode("utf-8", "replace")).endswith("> ")


def keys(t, samples, warmup=30):
    read_until(t, prompt_back)
    lat = []
    for i in range(samples + warmup):
        ch = chr(ord("a") + i % 26)
        t0 = time.perf_counter()
        t.send(ch)
        read_until(t, lambda b: ch.encode() in b, 10)
        if i >= warmup:
            lat.append((time.perf_counter() - t0) * 1000)
        t.send("\x7f")
        read_until(t, lambda b: b"\x08" in b, 10)
    return lat


def throughput(t, capture=None):
    """Run right after keys(): R is idle at its prompt."""
    t.send(CAT_CMD + "\n")
    t0 = time.perf_counter()
    got = 0
    tail = b""
    chunks = [] if capture is not None else None
    while True:
        data = t.recv_bytes(120)
        got += len(data)
        if chunks is not None:
            chunks.append(data)
        tail = (tail + data)[-64:]
        if got > 20_000_000 and prompt_back(tail):
            break
    dt = time.perf_counter() - t0
    if capture is not None:
        Path(capture).write_bytes(b"".join(chunks))
    return got / dt / 1e6


def pty_cat(path):
    size = os.path.getsize(path)
    p = Pty(["cat", str(path)])
    t0 = time.perf_counter()
    got = 0
    try:
        while True:
            got += len(p.recv_bytes(60))
    except EOFError:
        pass
    dt = time.perf_counter() - t0
    p.close()
    return size / dt / 1e6


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--consoles", type=int, default=100)
    ap.add_argument("--container", default="bwrap")
    a = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="bw-rbench-"))
    server = Server(base_env(tmp, free_port(), OVELT_R_SESSION_CONTAINER=a.container, OVELT_LOG_LEVEL="INFO"),
                    str(tmp), find_binary())
    out = server.manage("init", "--admin-user", ADMIN_USER, "--admin-password", ADMIN_PASSWORD)
    assert out.returncode == 0, out.stderr
    server.start()
    try:
        admin = login(server, ADMIN_USER, ADMIN_PASSWORD)
        cookie = "; ".join(f"{c.name}={c.value}" for c in admin.cookies)
        version = re.search(r"R version\s+(\d+\.\d+\.\d+)",
                            os.popen(f"{R} --version").read()).group(1)
        r = admin.post(server.url + "/admin/api/r-versions",
                       json={"version": version, "binary_path": R, "installed": True, "enabled": True})
        assert r.status_code == 200, r.text
        vid = next(x["id"] for x in admin.get(server.url + "/api/r-versions").json() if x["version"] == version)
        url = f"ws://127.0.0.1:{server.port}/ws/r?version_id={vid}&workspace=home"
        r_env = {"TERM": "xterm-256color", "LC_ALL": "C.UTF-8"}

        print(f"R console bench: container={a.container}, {a.runs} runs, {a.samples} keystrokes per run")
        ws_p50, ws_p99, pty_p50, pty_p99 = [], [], [], []
        ws_mb, cat_mb, rpty_mb = [], [], []
        capture = tmp / "r-output.bin"
        for run in range(a.runs):
            ws = Ws(url, cookie)
            lat = keys(ws, a.samples)
            ws_p50.append(pct(lat, 50))
            ws_p99.append(pct(lat, 99))
            ws_mb.append(throughput(ws, capture))
            ws.close()
            p = Pty([R, "--quiet", "--no-save", "--no-restore"], r_env)
            lat = keys(p, a.samples)
            pty_p50.append(pct(lat, 50))
            pty_p99.append(pct(lat, 99))
            rpty_mb.append(throughput(p))
            p.close()
            cat_mb.append(pty_cat(capture))
            print(f"  run {run + 1}: keys ws p50 {ws_p50[-1]:.3f} p99 {ws_p99[-1]:.3f} ms | "
                  f"pty p50 {pty_p50[-1]:.3f} p99 {pty_p99[-1]:.3f} ms | "
                  f"output ws {ws_mb[-1]:.1f} MB/s, R on pty {rpty_mb[-1]:.1f}, pty cat {cat_mb[-1]:.1f}")
        med = statistics.median
        print(f"keystroke round trip over /ws/r: p50 {med(ws_p50):.3f} ms, p99 {med(ws_p99):.3f} ms "
              f"(goal p99 < 2 ms); bare pty p50 {med(pty_p50):.3f}, p99 {med(pty_p99):.3f} ms")
        ratios = [w / c for w, c in zip(ws_mb, cat_mb)]
        print(f"output throughput: /ws/r {med(ws_mb):.1f} MB/s vs pty cat of the same bytes {med(cat_mb):.1f} MB/s: "
              f"ratio {med(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f}; goal >= 0.5); "
              f"R itself on a bare pty {med(rpty_mb):.1f} MB/s, ratio to it "
              f"{med([w / r for w, r in zip(ws_mb, rpty_mb)]):.2f}")

        # Memory: consoles that are distinct sessions (one runtime row each) running a stand-in
        # interpreter, so that only the server's own memory per console is counted.
        # Below the home, so that the sandbox shows them too.
        stand_dir = Path(server.env["OVELT_WORKSPACE_ROOT"]) / ADMIN_USER / "standins"
        stand_dir.mkdir()
        ids = []
        for i in range(a.consoles):
            v = f"9.{i // 100}.{i % 100}"
            f = stand_dir / f"R-{v}"
            f.write_text(f'#!/bin/sh\n[ "$1" = --version ] && {{ echo "R version {v}"; exit 0; }}\n'
                         'echo "Brantle stand-in ready."; exec cat\n')
            f.chmod(0o755)
            r = admin.post(server.url + "/admin/api/r-versions",
                           json={"version": v, "binary_path": str(f), "installed": True, "enabled": True})
            assert r.status_code == 200, r.text
        for x in admin.get(server.url + "/api/r-versions").json():
            if x["version"].startswith("9."):
                ids.append(x["id"])
        time.sleep(1)
        before = rss_kib(server.proc.pid)
        socks = []
        for vid in ids:
            s = Ws(f"ws://127.0.0.1:{server.port}/ws/r?version_id={vid}", cookie)
            read_until(s, lambda b: b"stand-in ready" in b)
            socks.append(s)
        time.sleep(2)
        after = rss_kib(server.proc.pid)
        threads = len(os.listdir(f"/proc/{server.proc.pid}/task"))
        print(f"server memory: {before} KiB before, {after} KiB with {len(socks)} idle consoles: "
              f"{(after - before) / max(1, len(socks)):.1f} KiB per console (goal < 64 KiB); "
              f"{threads} server threads")
        for s in socks:
            s.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
