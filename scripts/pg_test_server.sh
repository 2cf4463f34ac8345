#!/bin/sh
# Throwaway PostgreSQL 15 cluster for tests, on loopback only.
#
#   pg_test_server.sh start DIR PORT   create DIR, initdb, start; prints the URL
#   pg_test_server.sh stop DIR         stop the server and remove DIR
#   pg_test_server.sh halt DIR         stop the server, keep DIR (restart tests)
#   pg_test_server.sh resume DIR       start a halted server again on its port
#
# Durability is switched off (fsync, full_page_writes, synchronous_commit):
# the data is thrown away after the run. Run as root (the server then runs as
# the postgres user) or as an ordinary user. DIR must be reachable by the
# postgres user, so use a path under /tmp.
set -eu

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

usage() {
    echo "usage: $0 start DIR PORT | stop DIR | halt DIR | resume DIR" >&2
    exit 2
}

as_pg() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

run_server() {
    dir=$1
    port=$(cat "$dir/port")
    as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
        start >/dev/null
}

stop_server() {
    dir=$1
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null
    fi
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2

case "$cmd" in
start)
    [ $# -eq 3 ] || usage
    port=$3
    case "$port" in '' | *[!0-9]*) echo "invalid port: $port" >&2; exit 2 ;; esac
    if [ ! -x "$PGBIN/initdb" ]; then
        echo "PostgreSQL 15 server binaries not found in $PGBIN (package postgresql-15)" >&2
        exit 1
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ -e "$dir/data" ]; then
        echo "$dir/data already exists" >&2
        exit 1
    fi
    echo "$port" >"$dir/port"
    # The superuser password is random and never printed: only the app role is used.
    head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/pw"
    chmod 600 "$dir/pw"
    if [ "$(id -u)" = 0 ]; then
        chown -R postgres: "$dir"
        if ! runuser -u postgres -- test -w "$dir"; then
            echo "$dir is not reachable by the postgres user (use a directory under /tmp)" >&2
            exit 1
        fi
    fi
    as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pw" -A scram-sha-256 \
        --auth-local=trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
    }
    run_server "$dir" || {
        cat "$dir/log" >&2
        exit 1
    }
    as_pg "$PGBIN/psql" -h "$dir" -p "$port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
        -c "CREATE ROLE app LOGIN PASSWORD 'apppw'" -c "CREATE DATABASE appdb OWNER app" >/dev/null
    echo "postgresql://app:apppw@127.0.0.1:$port/appdb"
    ;;
stop)
    [ -d "$dir" ] || exit 0
    stop_server "$dir"
    rm -rf "$dir"
    ;;
halt)
    stop_server "$dir"
    ;;
resume)
    run_server "$dir"
    ;;
*)
    usage
    ;;
esac
