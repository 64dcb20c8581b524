#!/usr/bin/env bash
# Starts and stops the database and object engines that the `engines` tests run the service
# on, all on loopback in one folder:
#
#   scripts/engines.sh start DIR   starts them and writes DIR/engines.env
#   scripts/engines.sh stop DIR    stops whatever start left running and removes DIR
#
# DIR/engines.env holds one NAME=VALUE a line, read by the tests:
#   CORVANE_TEST_PG           URL of a PostgreSQL 15 database the tests may create databases in
#   CORVANE_TEST_S3_ENDPOINT  an S3-compatible store: a single-node RADOS gateway (a monitor, one
#   CORVANE_TEST_S3_REGION    OSD keeping its data in memory, the gateway; authentication off
#   CORVANE_TEST_S3_KEYS      between them) with one S3 user whose key pair, made fresh for
#                             every start, is in the file named by CORVANE_TEST_S3_KEYS
#
# Start-up is bounded (CORVANE_ENGINES_WAIT seconds, default 240): an engine that does not
# answer by then fails the start with the end of its log, and stop is still safe to run. The
# gateway takes about 15 s on a quiet machine; each of its steps that fails is tried once more.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || {
  echo "usage: engines.sh start|stop DIR" >&2
  exit 2
}
wait_s=${CORVANE_ENGINES_WAIT:-240}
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
  # under test, so it skips the syncs. A port taken by someone else makes it try another; it
  # is picked below the ephemeral ports (see free_port).
  for tries in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))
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

began=$SECONDS
# fail WHAT: the gateway's start gives up, with the end of its logs, and leaves nothing running.
fail() {
  echo "engines.sh: $*" >&2
  for l in "$dir"/log/*.log; do
    [ -f "$l" ] || continue
    echo "--- last lines of $l" >&2
    tail -n 15 "$l" >&2
  done
  rgw_stop
  stop_pg
  exit 1
}

left() { echo $((wait_s - (SECONDS - began))); }
# What is left of the wait for one command's own bound: at least a second (0 would be none).
bound() { local l; l=$(left); echo $((l > 1 ? l : 1)); }

# until_ok WHAT COMMAND...: runs COMMAND until it succeeds, within what is left of the wait.
until_ok() {
  local what=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    [ "$(left)" -gt 0 ] || fail "$what did not happen within ${wait_s}s"
    sleep 0.3
  done
}

# twice WHAT COMMAND...: a step that is tried once more when it fails.
twice() {
  local what=$1
  shift
  "$@" >>"$dir/log/steps.log" 2>&1 && return 0
  sleep 1
  "$@" >>"$dir/log/steps.log" 2>&1 || fail "$what failed twice"
}

# Ports are picked below 32768, where the system's ephemeral ports begin: a test's port-0
# listener or outgoing connection cannot take the port between the pick and the bind.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || {
      echo "$p"
      return
    }
  done
  fail "no free loopback port"
}

# stop_pid NAME: ends one daemon by its pid file and waits (bounded) for it to be gone.
stop_pid() {
  local f="$dir/rgw/run/$1.pid" pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

rgw_stop() {
  # The gateway first, then the OSD, then the monitor: each one needs the next one to end
  # cleanly.
  stop_pid client.rgw.a
  stop_pid osd.0
  stop_pid mon.a
}

rgw_start() {
  command -v radosgw >/dev/null || fail "the RADOS gateway is not installed (scripts/deps.sh installs it)"
  local t="$dir/rgw" monport rgwport fsid conf
  rm -rf "$t"
  mkdir -p "$t/run" "$t/mon.a" "$t/osd0" "$dir/log"
  monport=$(free_port)
  rgwport=$(free_port)
  fsid=$(uuidgen)
  conf="$t/ceph.conf"
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$monport]
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc secure
ms client mode = crc secure
osd pool default size = 1
osd pool default min size = 1
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
# The monitor keeps a few MiB; it must not refuse to start on a fuller shared disk.
mon data avail crit = 0
mon data avail warn = 0
run dir = $t/run
log file = $dir/log/\$name.log
admin socket = $t/run/\$name.asok
pid file = $t/run/\$name.pid
keyring = $t/keyring
[mon.a]
mon data = $t/mon.a
public addr = 127.0.0.1
[osd.0]
osd data = $t/osd0
osd objectstore = memstore
# Memory is taken only as objects are stored. A full OSD does not refuse a write, it holds it,
# so every store request of the tests would wait without end: the mount tests store a few GiB
# at once (every rewrite of a block is a new object, kept for the grace period).
memstore device bytes = 8589934592
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgwport
rgw data = $t/rgw.a
EOF
  local c=(-c "$conf")
  twice "the monitor's key" ceph-authtool "${c[@]}" --create-keyring "$t/keyring" --gen-key \
    -n mon. --cap mon 'allow *'
  twice "the admin key" ceph-authtool "${c[@]}" "$t/keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
  twice "the monitor map" monmaptool --create --clobber --addv a "[v2:127.0.0.1:$monport]" \
    --fsid "$fsid" "$t/monmap"
  twice "the monitor's store" ceph-mon "${c[@]}" --mkfs -i a --monmap "$t/monmap" \
    --keyring "$t/keyring"
  twice "the monitor" ceph-mon "${c[@]}" -i a
  local to=(--connect-timeout "$(bound)")
  twice "the OSD's number" timeout "$(bound)" ceph "${c[@]}" "${to[@]}" osd create
  twice "the OSD's store" ceph-osd "${c[@]}" -i 0 --mkfs
  twice "the OSD's place" timeout "$(bound)" ceph "${c[@]}" "${to[@]}" osd crush add osd.0 1 \
    root=default host=localhost
  twice "the OSD" ceph-osd "${c[@]}" -i 0
  twice "the gateway" radosgw "${c[@]}" -n client.rgw.a
  until_ok "the gateway's answer on port $rgwport" curl -s -o /dev/null --max-time 2 \
    "http://127.0.0.1:$rgwport/"
  local ak sk
  ak=$(head -c 10 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
  sk=$(head -c 30 /dev/urandom | od -An -tx1 | tr -d ' \n')
  twice "the S3 user" timeout "$(bound)" radosgw-admin "${c[@]}" user create --uid=test \
    --display-name=test --access-key="$ak" --secret-key="$sk"
  (
    umask 077
    printf '%s\n%s\n' "$ak" "$sk" >"$dir/s3-keys"
    {
      echo "CORVANE_TEST_S3_ENDPOINT=http://127.0.0.1:$rgwport"
      echo "CORVANE_TEST_S3_REGION=us-east-1"
      echo "CORVANE_TEST_S3_KEYS=$dir/s3-keys"
    } >>"$dir/engines.env"
  )
}

case $cmd in
start)
  mkdir -p "$dir"
  rm -f "$dir/engines.env"
  if ! start_pg; then
    stop_pg
    exit 1
  fi
  rgw_start
  ;;
stop)
  rgw_stop
  stop_pg
  rm -rf "$dir"
  ;;
*)
  echo "usage: engines.sh start|stop DIR" >&2
  exit 2
  ;;
esac
