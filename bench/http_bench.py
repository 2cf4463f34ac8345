#!/usr/bin/python3
"""HTTP frame benchmark: wrk against our server and, in the same run, against
nginx serving the same bytes (small JSON, a 404, a 1 MiB static file, a 5 KB
JSON with gzip). Prints req/s, p50/p99 and the ratio to nginx per route.

    /usr/bin/python3 bench/http_bench.py [--build build] [--duration 10] [--runs 3]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(url, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            urllib.request.urlopen(url, timeout=1)
            return
        except urllib.error.HTTPError:
            return
        except Exception:
            time.sleep(0.1)
    raise RuntimeError("not up: " + url)


def parse_ms(v):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", v)
    if not m:
        raise ValueError("unexpected latency figure: " + v)
    n, u = float(m.group(1)), m.group(2)
    return {"us": n / 1000, "ms": n, "s": n * 1000, "m": n * 60000}[u]


def wrk(url, duration, headers=(), conns=64):
    cmd = ["timeout", str(duration + 15), "wrk", "-t1", f"-c{conns}", f"-d{duration}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    if "Requests/sec" not in out or not re.search(r"^\s*50%\s+\S+", out, re.M):
        raise RuntimeError("wrk failed for " + url + ":\n" + out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = parse_ms(re.search(r"^\s*50%\s+(\S+)", out, re.M).group(1))
    p99 = parse_ms(re.search(r"^\s*99%\s+(\S+)", out, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50": p50, "p99": p99, "non2xx": int(bad.group(1)) if bad else 0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="bw-bench-"))
    os.chmod(tmp, 0o755)  # nginx workers run as an unprivileged account
    assets = tmp / "assets"
    (assets / "static").mkdir(parents=True)
    (assets / "templates").mkdir()
    blob = os.urandom(1024 * 1024)
    (assets / "static" / "bench1m.bin").write_bytes(blob)

    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVELT_")}
    env.update({
        "OVELT_BIND_HOST": "127.0.0.1", "OVELT_BIND_PORT": str(port), "OVELT_DATA_DIR": str(tmp / "data"),
        "OVELT_WORKSPACE_ROOT": str(tmp / "homes"), "OVELT_LOG_FILE": str(tmp / "server.log"),
        "OVELT_LOG_LEVEL": "INFO", "OVELT_TEST_ROUTES": "1", "OVELT_ASSET_ROOT": str(assets),
        "OVELT_REAL_USER_SESSIONS": "0", "OVELT_SHARED_LIB_ROOT": str(tmp / "rl"),
        "OVELT_SHARED_PYTHON_LIB_ROOT": str(tmp / "pl"), "OVELT_PYTHON_ENV_ROOT": str(tmp / "pe"),
        "OVELT_ENV_FILE": str(tmp / "conf"), "OVELT_PROVISION_HELPER": str(tmp / "none"),
    })
    server = subprocess.Popen([str(Path(a.build) / "brantle-workbench")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    wait_http(base + "/api/__test__/json")
    big = urllib.request.urlopen(base + "/api/__test__/json?big=1").read()
    small = urllib.request.urlopen(base + "/api/__test__/json").read()
    (tmp / "www").mkdir()
    (tmp / "www" / "big.json").write_bytes(big)
    (tmp / "www" / "small.json").write_bytes(small)
    shutil.copy(assets / "static" / "bench1m.bin", tmp / "www" / "bench1m.bin")

    nport = free_port()
    nd = tmp / "nginx"
    (nd / "logs").mkdir(parents=True)
    (nd / "nginx.conf").write_text(f"""
worker_processes 1; daemon on; pid {nd}/nginx.pid; error_log {nd}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  client_body_temp_path {nd}/body; proxy_temp_path {nd}/proxy; fastcgi_temp_path {nd}/fcgi;
  uwsgi_temp_path {nd}/uwsgi; scgi_temp_path {nd}/scgi;
  types {{ application/json json; application/octet-stream bin; }}
  gzip on; gzip_comp_level 5; gzip_min_length 1024; gzip_types application/json;
  server {{ listen 127.0.0.1:{nport}; root {tmp}/www; }}
}}
""")
    subprocess.run(["nginx", "-c", str(nd / "nginx.conf"), "-p", str(nd)], check=True)
    nbase = f"http://127.0.0.1:{nport}"
    wait_http(nbase + "/small.json")

    cases = [
        ("small JSON", base + "/api/__test__/json", nbase + "/small.json", ()),
        ("404", base + "/nope", nbase + "/nope", ()),
        ("1 MiB static", base + "/static/bench1m.bin", nbase + "/bench1m.bin", ()),
        ("5 KB JSON gzip", base + "/api/__test__/json?big=1", nbase + "/big.json", ("Accept-Encoding: gzip",)),
    ]
    results = {}
    try:
        for name, ours, ref, headers in cases:
            runs = {"ours": [], "nginx": []}
            for _ in range(a.runs):  # interleaved so both see the same machine state
                runs["ours"].append(wrk(ours, a.duration, headers))
                runs["nginx"].append(wrk(ref, a.duration, headers))
                if name != "404" and (runs["ours"][-1]["non2xx"] or runs["nginx"][-1]["non2xx"]):
                    raise RuntimeError(f"{name}: error answers during the run")
            results[name] = {k: {m: statistics.median(r[m] for r in v) for m in ("rps", "p50", "p99")}
                             for k, v in runs.items()}
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
        subprocess.run(["nginx", "-c", str(nd / "nginx.conf"), "-p", str(nd), "-s", "quit"])
        time.sleep(0.5)
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{'route':<16} {'ours req/s':>11} {'p99 ms':>8} {'nginx req/s':>12} {'p99 ms':>8} {'ratio':>6}")
    for name, r in results.items():
        o, n = r["ours"], r["nginx"]
        print(f"{name:<16} {o['rps']:>11.0f} {o['p99']:>8.2f} {n['rps']:>12.0f} {n['p99']:>8.2f} "
              f"{o['rps'] / n['rps']:>6.2f}")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
