#!/usr/bin/env bash
# Runs the browser tests.
#
# Against a running server:
#   BW_URL             server address, e.g. http://127.0.0.1:8000
#   BW_ADMIN_USER      administrator user name
#   BW_ADMIN_PASSWORD  its password
# Without BW_URL the script starts the built server itself (BW_BUILD_DIR, or
# the newest build*/brantle-workbench) on a free loopback port with scratch
# data, workspace and log paths, and stops it afterwards.
#
# `run.sh serve` only starts that server and waits (for working on the pages).
#
# Optional: BW_CHROMIUM (default /usr/bin/chromium), BW_R_BINARY (default
# /usr/lib/R/bin/R, registered as the R runtime the console uses).
# Screenshots go to tests/e2e/artifacts/.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
cd "$HERE"

if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
mkdir -p artifacts

SERVER_PID=""
SCRATCH=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$SCRATCH" ]; then
    cp "$SCRATCH/stderr.log" artifacts/server-stderr.log 2>/dev/null || true
    cp "$SCRATCH/logs/brantle-workbench.log" artifacts/server.log 2>/dev/null || true
    rm -rf "$SCRATCH"
  fi
}
trap cleanup EXIT

if [ -z "${BW_URL:-}" ]; then
  BIN=""
  if [ -n "${BW_BUILD_DIR:-}" ] && [ -x "$BW_BUILD_DIR/brantle-workbench" ]; then
    BIN="$BW_BUILD_DIR/brantle-workbench"
  else
    BIN="$(ls -t "$ROOT"/build*/brantle-workbench 2>/dev/null | head -n1 || true)"
  fi
  if [ -z "$BIN" ]; then
    echo "brantle-workbench is not built (set BW_BUILD_DIR or BW_URL)" >&2
    exit 1
  fi
  SCRATCH="$(mktemp -d /tmp/bw-e2e.XXXXXX)"
  chmod 755 "$SCRATCH"
  PORT="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  export OVELT_BIND_HOST=127.0.0.1 OVELT_BIND_PORT="$PORT"
  export OVELT_DATA_DIR="$SCRATCH/data" OVELT_WORKSPACE_ROOT="$SCRATCH/homes" OVELT_IMAGE_ROOT="$SCRATCH/images"
  export OVELT_SHARED_LIB_ROOT="$SCRATCH/r-libs" OVELT_SHARED_PYTHON_LIB_ROOT="$SCRATCH/python-libs"
  export OVELT_PYTHON_ENV_ROOT="$SCRATCH/python-envs" OVELT_PYTHON_RUNTIME_ROOT="$SCRATCH/python-runtimes"
  export OVELT_R_ROOT="$SCRATCH/R" OVELT_ENV_FILE="$SCRATCH/brantle-workbench.conf"
  export OVELT_LOG_FILE="$SCRATCH/logs/brantle-workbench.log" OVELT_CONFIG_BACKUP_DIR="$SCRATCH/config-backups"
  export OVELT_JOB_LOG_DIR="$SCRATCH/data/job-logs" OVELT_REAL_USER_SESSIONS=0
  export OVELT_PROVISION_HELPER="$SCRATCH/no-helper" OVELT_MIN_ROOT_FREE_MB=1 OVELT_DISK_BLOCK_PERCENT=100
  export PIP_NO_INDEX=1
  export BW_ADMIN_USER=admin BW_ADMIN_PASSWORD="E2e-admin-$RANDOM$RANDOM"
  "$BIN" manage init --admin-user "$BW_ADMIN_USER" --admin-password "$BW_ADMIN_PASSWORD" >"$SCRATCH/init.log" 2>&1 \
    || { cat "$SCRATCH/init.log" >&2; exit 1; }
  (cd "$SCRATCH" && exec "$BIN" >"$SCRATCH/stderr.log" 2>&1) &
  SERVER_PID=$!
  export BW_URL="http://127.0.0.1:$PORT"
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "$BW_URL/static/__ping__" && break
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "the server exited during start-up:" >&2
      cat "$SCRATCH/stderr.log" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

if [ "${1:-}" = serve ]; then
  [ -n "$SERVER_PID" ] || { echo "serve needs no BW_URL" >&2; exit 2; }
  echo "serving on $BW_URL as $BW_ADMIN_USER / $BW_ADMIN_PASSWORD (Ctrl+C stops)"
  wait "$SERVER_PID"
  exit 0
fi

: "${BW_ADMIN_USER:?set BW_ADMIN_USER}"
: "${BW_ADMIN_PASSWORD:?set BW_ADMIN_PASSWORD}"
if ! curl -fsS -o /dev/null "$BW_URL/static/dist/ide.js"; then
  echo "The server at $BW_URL serves no front-end bundle (static/dist/ide.js); build the 'web' target first." >&2
  exit 1
fi
status=0
if [ -d "$ROOT/web/node_modules/esbuild" ]; then
  echo "== front-end unit tests"
  (cd "$ROOT/web" && npm test --silent) || status=1
fi
echo "== browser tests against $BW_URL"
node --test --test-concurrency=1 workbench.test.mjs || status=1
exit $status
