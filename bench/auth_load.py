#!/usr/bin/python3
"""Login and session lookup under load, against nginx in the same run.

  /usr/bin/python3 bench/auth_load.py [--binary build-x/brantle-workbench] [--seconds 10]
                                      [--rounds 3] [--database-url postgresql://...]

Reports:
  1. GET /api/session/status with a valid cookie (one session lookup) against
     nginx answering a fixed small JSON body: requests per second and ratio,
     in interleaved rounds, with the median ratio.
  2. GET /api/me alone: requests per second and p99.
  3. GET /api/me while 20 clients log in over and over: p99 and logins done.
Use a Release build: a Debug build measures the compiler, not the design.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "api"))
from conftest import Server, base_env, find_binary, free_port  # noqa: E402

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def wrk(url, seconds, connections, cookie=None):
    cmd = ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--latency"]
    if cookie:
        cmd += ["-H", "Cookie: ovelt_session=" + cookie]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * UNITS[m.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, int(non2xx.group(1)) if non2xx else 0


def start_nginx(tmp):
    port = free_port()
    conf = Path(tmp) / "nginx.conf"
    conf.write_text(f"""
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy; fastcgi_temp_path {tmp}/fcgi;
  uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ default_type application/json; return 200 '{{"authenticated":true}}'; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-g", "daemon off;"], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            requests.get(f"http://127.0.0.1:{port}/", timeout=1)
            return proc, port
        except requests.RequestException:
            time.sleep(0.05)
    proc.terminate()
    raise RuntimeError("nginx did not start")


def login_cookie(server, user, password):
    r = requests.post(server.url + "/login", data={"username": user, "password": password}, allow_redirects=False)
    assert r.status_code == 303 and "error" not in r.headers["location"], r.headers
    return r.cookies["ovelt_session"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--storm", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--database-url", help="a PostgreSQL URL (default: SQLite in a temporary directory)")
    ap.add_argument("--workers", type=int, help="OVELT_WORKER_THREADS for the server")
    args = ap.parse_args()
    binary = Path(args.binary).resolve() if args.binary else find_binary()

    tmp = tempfile.mkdtemp(prefix="bw-authbench-")
    env = base_env(tmp, free_port(), OVELT_LOG_LEVEL="WARNING")
    if args.workers:
        env["OVELT_WORKER_THREADS"] = str(args.workers)
    if args.database_url:
        env["OVELT_DATABASE_URL"] = args.database_url
    server = Server(env, tmp, binary)
    for user, pw in [("admin", "Bench-admin-1"), ("storm", "Bench-storm-1")]:
        out = server.manage("init", "--admin-user", user, "--admin-password", pw)
        assert out.returncode == 0, out.stderr
    server.start()
    nginx, nginx_port = start_nginx(tmp)
    try:
        cookie = login_cookie(server, "admin", "Bench-admin-1")
        s = args.seconds
        # Interleaved rounds: the machine's speed drifts between runs.
        ratios = []
        for _ in range(args.rounds):
            ng_rps, ng_p99, _ = wrk(f"http://127.0.0.1:{nginx_port}/", s, 64)
            st_rps, st_p99, bad = wrk(server.url + "/api/session/status", s, 64, cookie)
            ratios.append(st_rps / ng_rps)
            print(f"nginx small response            {ng_rps:9.0f} req/s  p99 {ng_p99:7.2f} ms")
            print(f"/api/session/status (lookup)    {st_rps:9.0f} req/s  p99 {st_p99:7.2f} ms  "
                  f"ratio {st_rps / ng_rps:.3f}{'  NON-2XX %d' % bad if bad else ''}")
        print(f"session status ratio, median of {len(ratios)}: {statistics.median(ratios):.3f} (goal >= 0.5)")
        me_rps, me_p99, bad = wrk(server.url + "/api/me", s, 8, cookie)
        print(f"/api/me alone                   {me_rps:9.0f} req/s  p99 {me_p99:7.2f} ms"
              f"{'  NON-2XX %d' % bad if bad else ''}")

        stop = threading.Event()
        done = [0]

        def storm():
            while not stop.is_set():
                r = requests.post(server.url + "/login", data={"username": "storm", "password": "Bench-storm-1"},
                                  allow_redirects=False)
                if r.status_code == 303:
                    done[0] += 1

        threads = [threading.Thread(target=storm, daemon=True) for _ in range(args.storm)]
        for t in threads:
            t.start()
        time.sleep(1)
        me2_rps, me2_p99, bad = wrk(server.url + "/api/me", s, 8, cookie)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        print(f"/api/me during {args.storm} logins storm {me2_rps:9.0f} req/s  p99 {me2_p99:7.2f} ms "
              f"(goal < 10 ms)  logins done {done[0]}{'  NON-2XX %d' % bad if bad else ''}")
    finally:
        nginx.terminate()  # the master stops its workers
        nginx.wait()
        server.stop()


if __name__ == "__main__":
    main()
