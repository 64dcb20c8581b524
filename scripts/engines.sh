#!/usr/bin/env bash
# Starts and stops the database and object engines that the `engines` tests run the service
# on, all on loopback in one folder:
#
#   scripts/engines.sh start DIR   starts them and writes DIR/engines.env
#   scripts/engines.sh stop DIR    stops whatever start left running and removes DIR
#
# DIR/engines.env holds one NAME=VALUE a line, read by the tests:
#   CORVANE_TEST_PG   URL of a PostgreSQL 15 database the tests may create databases in
#
# Start-up is bounded (CORVANE_ENGINES_WAIT seconds, default 120): an engine that does not
# answer by then fails the start with the end of its log, and stop is still safe to run.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || {
  echo "usage: engines.sh start|stop DIR" >&2
  exit 2
}
wait_s=${CORVANE_ENGINES_WAIT:-120}
pgbin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)

# The server programs refuse to run as root; they then run as the postgres account.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

start_pg() {
  [ -x "$pgbin/initdb" ] || {
    echo "engines.sh: PostgreSQL 15 is not installed (scripts/deps.sh installs it)" >&2
    return 1
  }
  # Its own folder directly under the temporary folder: the postgres account must reach it.
  local pg port tries
  pg=$(mktemp -d "${TMPDIR:-/tmp}/corvane-pg.XXXXXX")
  echo "$pg" >"$dir/pg.path"
  [ "$(id -u)" -ne 0 ] || chown postgres "$pg"
  as_pg "$pgbin/initdb" -D "$pg/data" -U corvane --auth=trust -E UTF8 --locale=C >"$pg/initdb.log" 2>&1 || {
    tail -20 "$pg/initdb.log" >&2
    return 1
  }
  # Tests make and drop many small databases: durability of this throw-away cluster is not
  # under test, so it skips the syncs. A port taken by someone else makes it try another.
  for tries in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if as_pg "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t "$wait_s" \
      -o "-h 127.0.0.1 -p $port -k $pg -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400" \
      start >/dev/null; then
      break
    fi
    if ! grep -q "could not bind" "$pg/server.log" || [ "$tries" -eq 5 ]; then
      echo "engines.sh: PostgreSQL did not start within ${wait_s}s:" >&2
      tail -20 "$pg/server.log" >&2
      return 1
    fi
  done
  echo "CORVANE_TEST_PG=postgresql://corvane@127.0.0.1:$port/postgres" >>"$dir/engines.env"
}

stop_pg() {
  local pg
  pg=$(cat "$dir/pg.path" 2>/dev/null) || return 0
  [ -n "$pg" ] || return 0
  if [ -f "$pg/data/postmaster.pid" ]; then
    as_pg "$pgbin/pg_ctl" -D "$pg/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$pg"
}

case $cmd in
start)
  mkdir -p "$dir"
  rm -f "$dir/engines.env"
  if ! start_pg; then
    stop_pg
    exit 1
  fi
  ;;
stop)
  stop_pg
  rm -rf "$dir"
  ;;
*)
  echo "usage: engines.sh start|stop DIR" >&2
  exit 2
  ;;
esac
