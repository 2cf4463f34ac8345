#!/usr/bin/python3
"""File API throughput and latency, with references measured in the same run.

  /usr/bin/python3 bench/files_bench.py [--dir /tmp/bw-files-bench] [--runs 3] [--skip-big]

1. Download of a 1 GiB file: /files/download vs nginx (one worker, sendfile) serving the same
   file, both read with transfer.py --client sock; server RSS sampled during the runs.
2. Upload of 1 GiB through POST /api/files/upload (curl -F) vs dd bs=1M of the same bytes to the
   same disk; peak server RSS growth during the uploads.
3. Listing a directory of 10,000 entries (GET /api/files), median of 10.
4. A small write (PUT /api/files/content) in a home of 100,000 files, where the quota check walks
   the whole home, against the same write in a near-empty home; median of 10 each.

Needs ~3.5 GB free in --dir. Starts its own server (build*/brantle-workbench, or BW_BUILD_DIR) and
nginx on loopback and stops both by PID.
"""
import argparse
import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
ANCHORS = Path("/work/shared/bench-anchors")
PY = "/usr/bin/python3"
GiB = 1 << 30


def find_binary():
    build = os.environ.get("BW_BUILD_DIR")
    if build and (Path(build) / "brantle-workbench").exists():
        return Path(build) / "brantle-workbench"
    cands = [p for p in ROOT.glob("build*/brantle-workbench") if p.is_file()]
    if not cands:
        sys.exit("brantle-workbench not built")
    return max(cands, key=lambda p: p.stat().st_mtime)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssSampler:
    """Peak RSS of a process while a block runs (sampled every 20 ms)."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def __enter__(self):
        self.start = rss_kib(self.pid)
        self.peak = self.start
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        return self

    def _run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)

    def __exit__(self, *exc):
        self.stop.set()
        self.t.join()
        self.end = rss_kib(self.pid)


def run(cmd, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if out.returncode != 0:
        sys.exit(f"FAILED: {' '.join(map(str, cmd))}\n{out.stdout}\n{out.stderr}")
    return out.stdout


def run_rates(cmd):
    out = run(cmd)
    vals = [float(v) for v in re.findall(r"= ([0-9.]+) MB/s", out)]
    return vals, out


def make_hash(password):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 1000)
    return "pbkdf2_sha256$1000$%s$%s" % (base64.urlsafe_b64encode(salt).decode(),
                                         base64.urlsafe_b64encode(key).decode())


def timed(fn, n=10):
    ts = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        ts.append((time.perf_counter() - t0) * 1000)
    return statistics.median(ts), min(ts), max(ts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/bw-files-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--skip-big", action="store_true", help="only the listing and write-latency parts")
    a = ap.parse_args()

    d = Path(a.dir)
    if d.exists():
        shutil.rmtree(d)
    (d / "root").mkdir(parents=True)
    port = free_port()
    homes = d / "homes"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OVELT_", "BRANTLE_"))}
    env.update({
        "OVELT_BIND_HOST": "127.0.0.1", "OVELT_BIND_PORT": str(port), "OVELT_DATA_DIR": str(d / "data"),
        "OVELT_WORKSPACE_ROOT": str(homes), "OVELT_IMAGE_ROOT": str(d / "images"),
        "OVELT_SHARED_LIB_ROOT": str(d / "r-libs"), "OVELT_SHARED_PYTHON_LIB_ROOT": str(d / "py-libs"),
        "OVELT_PYTHON_ENV_ROOT": str(d / "python-envs"), "OVELT_PYTHON_RUNTIME_ROOT": str(d / "py-rt"),
        "OVELT_R_ROOT": str(d / "R"), "OVELT_ENV_FILE": str(d / "bw.conf"),
        "OVELT_LOG_FILE": str(d / "logs" / "bw.log"), "OVELT_CONFIG_BACKUP_DIR": str(d / "cfg"),
        "OVELT_JOB_LOG_DIR": str(d / "data" / "job-logs"), "OVELT_REAL_USER_SESSIONS": "0",
        "OVELT_PROVISION_HELPER": str(d / "no-helper"), "OVELT_MIN_ROOT_FREE_MB": "1",
        "OVELT_DISK_BLOCK_PERCENT": "100", "OVELT_LOG_LEVEL": "WARNING",
    })
    binary = find_binary()
    run([str(binary), "manage", "init", "--admin-user", "admin", "--admin-password", "Admin-pass-123"], env=env)
    now = int(time.time())
    con = sqlite3.connect(d / "data" / "ovelt.sqlite3")
    con.execute("INSERT INTO users (username, password_hash, role, full_name, active, quota_bytes, memory_limit_mb,"
                " cpu_limit_percent, max_processes, must_change_password, home_path, created_at, updated_at,"
                " last_login_at) VALUES ('bench', ?, 'user', 'Bench', 1, ?, 0, 0, 0, 0, ?, ?, ?, ?)",
                (make_hash("Bench-pass-123"), 64 * GiB, str(homes / "bench"), now, now, now))
    con.commit()
    con.close()

    err = open(d / "server.err", "wb")
    srv = subprocess.Popen([str(binary)], env=env, stdout=err, stderr=subprocess.STDOUT, cwd=d)
    nginx_started = False
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(600):
            try:
                requests.get(base + "/static/__ping__", timeout=1)
                break
            except requests.RequestException:
                time.sleep(0.05)
        s = requests.Session()
        s.trust_env = False
        r = s.post(base + "/login", data={"username": "bench", "password": "Bench-pass-123"}, allow_redirects=False)
        assert r.status_code == 303, r.text
        cookie = "; ".join(f"{k}={v}" for k, v in s.cookies.items())
        home = homes / "bench"
        r = s.get(base + "/api/workspaces")  # creates the home
        assert r.status_code == 200, r.text
        print(f"server pid {srv.pid}, idle RSS {rss_kib(srv.pid) / 1024:.1f} MiB")

        if not a.skip_big:
            big = d / "root" / "big1g.bin"
            run(["dd", "if=/dev/urandom", f"of={big}", "bs=1M", "count=1024"])
            os.link(big, home / "big1g.bin")
            run(["bash", str(ANCHORS / "nginx.sh"), "start", str(d), str(free_port_nginx := free_port())])
            nginx_started = True
            nginx_url = f"http://127.0.0.1:{free_port_nginx}/files/big1g.bin"
            ours_url = f"{base}/files/download?path=big1g.bin"
            # Interleaved so that both see the same machine state.
            ng, us = [], []
            with RssSampler(srv.pid) as dl_rss:
                for _ in range(a.runs):
                    v, _ = run_rates([PY, str(ANCHORS / "transfer.py"), "download", nginx_url, "--runs", "1",
                                      "--client", "sock", "--expect-bytes", str(GiB)])
                    ng += v
                    v, _ = run_rates([PY, str(ANCHORS / "transfer.py"), "download", ours_url, "--runs", "1",
                                      "--client", "sock", "--expect-bytes", str(GiB), "--cookie", cookie])
                    us += v
            mn, mu = statistics.median(ng), statistics.median(us)
            print(f"download 1 GiB: nginx {mn:.0f} MB/s {ng}, ours {mu:.0f} MB/s {us}; ratio {mu / mn:.2f} "
                  f"(goal >= 0.9); server RSS start {dl_rss.start / 1024:.1f} peak {dl_rss.peak / 1024:.1f} "
                  f"end {dl_rss.end / 1024:.1f} MiB")

            src = d / "up1g.bin"
            os.link(big, src)
            dd_rates, dd_out = run_rates([PY, str(ANCHORS / "transfer.py"), "dd", str(home), str(src),
                                          "--runs", str(a.runs)])
            dd_plain, dd_sync = dd_rates[: a.runs], dd_rates[a.runs: 2 * a.runs]
            (home / "uploads").mkdir(exist_ok=True)
            with RssSampler(srv.pid) as up_rss:
                up, _ = run_rates([PY, str(ANCHORS / "transfer.py"), "upload-multipart", f"{base}/api/files/upload",
                                   str(src), "--field", "files", "--form", "path=uploads", "--cookie", cookie,
                                   "--runs", str(a.runs)])
            assert (home / "uploads" / "up1g.bin").stat().st_size == GiB
            md, mu = statistics.median(dd_plain), statistics.median(up)
            ms = statistics.median(dd_sync)
            print(f"upload 1 GiB: dd {md:.0f} MB/s {dd_plain} (with fdatasync {ms:.0f} MB/s {dd_sync}), ours "
                  f"{mu:.0f} MB/s {up}; ratio {mu / md:.2f} (goal >= 0.7; {mu / ms:.2f} against dd+fdatasync); "
                  f"peak RSS growth {(up_rss.peak - up_rss.start) / 1024:.1f} MiB (goal < 16)")
            for p in [home / "uploads" / "up1g.bin", home / "big1g.bin", src, big]:
                p.unlink()

        many = home / "dir10k"
        many.mkdir()
        for i in range(10_000):
            (many / f"file-{i:05d}.txt").write_bytes(b"x")
        (many / "sub").mkdir()
        for i in range(2000):
            (many / "sub" / f"deep-{i}.txt").write_bytes(b"y")
        r = s.get(base + "/api/files", params={"path": "dir10k"})
        assert r.status_code == 200 and len(r.json()["entries"]) == 10_001
        med, lo, hi = timed(lambda: s.get(base + "/api/files", params={"path": "dir10k"}).raise_for_status())
        print(f"listing 10,000 entries: median {med:.1f} ms (min {lo:.1f}, max {hi:.1f})")

        def write():
            s.put(base + "/api/files/content", json={"path": "note.txt", "content": "hola\n" * 20}).raise_for_status()

        shutil.rmtree(many)
        small_med, _, _ = timed(write)
        bulk = home / "bulk"
        for k in range(100):
            sub = bulk / f"d{k:03d}"
            sub.mkdir(parents=True)
            for i in range(1000):
                (sub / f"f{i}.dat").write_bytes(b"z" * 16)
        med, lo, hi = timed(write)
        print(f"write latency: near-empty home {small_med:.1f} ms; home of 100,000 files median {med:.1f} ms "
              f"(min {lo:.1f}, max {hi:.1f})")
    finally:
        if nginx_started:
            subprocess.run(["bash", str(ANCHORS / "nginx.sh"), "stop", str(d)], capture_output=True)
        srv.send_signal(signal.SIGTERM)
        try:
            srv.wait(timeout=10)
        except subprocess.TimeoutExpired:
            srv.kill()
        err.close()
        if os.environ.get("KEEP"):
            print("kept", d)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
