#!/usr/bin/env bash
# Set-up for a Debian 12 machine, as root. Idempotent: packages already
# present are not fetched again and the build is incremental.
#
#   scripts/setup.sh run    install what the product needs, build, and run the
#                           server on 127.0.0.1:8080 with its data under ./data
#   scripts/setup.sh test   install what the tests need, build, run all tests
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE="${1:-run}"
BUILD_DIR="${BW_BUILD_DIR:-$ROOT/build}"
export DEBIAN_FRONTEND=noninteractive

# What the product needs to build and run.
PRODUCT_PACKAGES=(
  g++ cmake make pkg-config ccache git
  libboost1.74-dev libboost-system1.74-dev nlohmann-json3-dev libsqlite3-dev libpq-dev
  libcurl4-openssl-dev libldap-dev libpam0g-dev libzip-dev libhowardhinnant-date-dev libssl-dev
  libutf8proc-dev libre2-dev libcli11-dev zlib1g-dev libkainjow-mustache-dev media-types tzdata
  r-base-core r-cran-htmlwidgets python3 python3-venv python3-wheel-whl
  bubblewrap sudo acl quota e2fsprogs util-linux mount procps
  googletest libgtest-dev libgmock-dev
)
# What the tests need on top.
TEST_PACKAGES=(
  postgresql-15 slapd ldap-utils python3-pytest python3-requests python3-websocket
  chromium nginx wrk
)

missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}

install_packages() {
  local missing
  missing=$(missing_packages "$@")
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing="$missing nodejs npm"
  fi
  if [ -n "${missing// /}" ]; then
    echo "== installing:" $missing
    local A="apt-get -o DPkg::Lock::Timeout=600 -y -q"
    for i in 1 2 3; do $A update && break || sleep 5; done
    # shellcheck disable=SC2086
    $A install --no-install-recommends $missing
  fi
}

npm_install() {
  local dir="$1"
  [ -f "$dir/package.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "== npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

build() {
  local type="${BW_BUILD_TYPE:-Release}"
  # A shared compiler cache makes rebuilds in other checkouts cheap.
  export CCACHE_BASEDIR="$ROOT"
  npm_install "$ROOT/web"
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$type" >/dev/null
  fi
  cmake --build "$BUILD_DIR" -j"$(nproc)"
}

run_server() {
  local data="$ROOT/data"
  mkdir -p "$data/logs" "$data/homes"
  export OVELT_DATA_DIR="${OVELT_DATA_DIR:-$data}"
  export OVELT_WORKSPACE_ROOT="${OVELT_WORKSPACE_ROOT:-$data/homes}"
  export OVELT_IMAGE_ROOT="${OVELT_IMAGE_ROOT:-$data/images}"
  export OVELT_SHARED_LIB_ROOT="${OVELT_SHARED_LIB_ROOT:-$data/r-libs}"
  export OVELT_SHARED_PYTHON_LIB_ROOT="${OVELT_SHARED_PYTHON_LIB_ROOT:-$data/python-libs}"
  export OVELT_PYTHON_ENV_ROOT="${OVELT_PYTHON_ENV_ROOT:-$data/python-envs}"
  export OVELT_PYTHON_RUNTIME_ROOT="${OVELT_PYTHON_RUNTIME_ROOT:-$data/python-runtimes}"
  export OVELT_R_ROOT="${OVELT_R_ROOT:-$data/R}"
  export OVELT_ENV_FILE="${OVELT_ENV_FILE:-$data/brantle-workbench.conf}"
  export OVELT_LOG_FILE="${OVELT_LOG_FILE:-$data/logs/brantle-workbench.log}"
  export OVELT_BIND_HOST="${OVELT_BIND_HOST:-127.0.0.1}"
  export OVELT_BIND_PORT="${OVELT_BIND_PORT:-8080}"
  # A local run has no privileged helper installed: sessions run as this account.
  export OVELT_REAL_USER_SESSIONS="${OVELT_REAL_USER_SESSIONS:-0}"
  if [ ! -f "$data/.admin-created" ]; then
    echo "== first run: creating the administrator (the password is shown only now)"
    "$BUILD_DIR/brantle-workbench" manage init
    touch "$data/.admin-created"
  fi
  echo "== serving on http://$OVELT_BIND_HOST:$OVELT_BIND_PORT/"
  exec "$BUILD_DIR/brantle-workbench"
}

run_tests() {
  export BW_BUILD_DIR="$BUILD_DIR"
  # Tests use the system's interpreters, not a developer's version manager.
  PATH=$(echo "$PATH" | tr ':' '\n' | grep -v '\.pyenv' | paste -sd: -)
  export PATH
  local status=0
  # One throwaway PostgreSQL cluster for the whole run; unit tests use its
  # database, API tests create a database per server in it.
  local pgdir pgport
  pgdir=$(mktemp -d /tmp/bw-ci-pg.XXXXXX)
  chmod 755 "$pgdir"
  pgport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  export BW_TEST_PG_URL
  BW_TEST_PG_URL=$(bash "$ROOT/scripts/pg_test_server.sh" start "$pgdir/c" "$pgport" | tail -1)
  export BW_TEST_PG_DIR="$pgdir/c" BW_TEST_PG_PORT="$pgport"
  trap 'bash "$ROOT/scripts/pg_test_server.sh" stop "$pgdir/c" >/dev/null 2>&1 || true; rm -rf "$pgdir"' RETURN
  echo "== unit tests"
  (cd "$BUILD_DIR" && ctest --output-on-failure -j2 --timeout 600) || status=1
  echo "== API tests (SQLite and PostgreSQL)"
  local pyrc=0
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/api" || pyrc=$?
  # 5: nothing collected, which is not a failure of the suite.
  if [ "$pyrc" -ne 0 ] && [ "$pyrc" -ne 5 ]; then status=1; fi
  if [ -x "$ROOT/tests/e2e/run.sh" ]; then
    echo "== browser tests"
    npm_install "$ROOT/tests/e2e"
    "$ROOT/tests/e2e/run.sh" || status=1
  fi
  return $status
}

case "$MODE" in
  run)
    install_packages "${PRODUCT_PACKAGES[@]}"
    build
    run_server
    ;;
  test)
    install_packages "${PRODUCT_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build
    run_tests
    ;;
  install-only)
    install_packages "${PRODUCT_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    ;;
  *)
    echo "usage: $0 {run|test}" >&2
    exit 2
    ;;
esac
