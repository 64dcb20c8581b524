#!/usr/bin/env bash
# Main job: on a fresh machine, installs what is missing, builds, starts a local drive service
# with its embedded storage in a data folder, and mounts a drive from it on a folder.
#
#   scripts/drive.sh          start (again) and mount
#   scripts/drive.sh stop     unmount once every change is sent, then stop the service
#
# Where things go (override through the environment):
#   CORVANE_DATA    the service's data folder     (default ~/.local/share/corvane/service)
#   CORVANE_MOUNT   the folder the drive mounts on (default ~/CorvaneDrive)
#   CORVANE_LISTEN  the service's address          (default 127.0.0.1:8440)
#   CORVANE_BUILD   the build folder               (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

data=${CORVANE_DATA:-$HOME/.local/share/corvane/service}
mnt=${CORVANE_MOUNT:-$HOME/CorvaneDrive}
listen=${CORVANE_LISTEN:-127.0.0.1:8440}
build=${CORVANE_BUILD:-build}
bin=$PWD/$build/cli/corvane
pidfile=$data/serve.pid

serving() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
mounted() { grep -qs " $(realpath -m "$mnt") fuse.corvane " /proc/self/mounts; }

if [ "${1:-}" = stop ]; then
  if mounted; then "$bin" drive unmount "$mnt"; fi
  if serving; then
    pid=$(cat "$pidfile")
    kill "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -f "$pidfile"
  echo "corvane: stopped"
  exit 0
fi

echo "corvane: installing what is missing and building (this takes a while the first time)"
scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target corvane -j "$(nproc)" >/dev/null

mkdir -p "$data"
chmod 700 "$data"
if ! serving; then
  nohup "$bin" serve --data "$data" --listen "$listen" >>"$data/serve.log" 2>&1 &
  echo $! >"$pidfile"
  # Ready once the token is written and the address answers.
  host=${listen%:*} port=${listen##*:}
  for _ in $(seq 100); do
    if [ -s "$data/token" ] && (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then break; fi
    if ! serving; then
      echo "corvane: the service did not start; its log ($data/serve.log) ends with:" >&2
      tail -n 5 "$data/serve.log" >&2
      exit 1
    fi
    sleep 0.1
  done
fi

mkdir -p "$mnt"
if ! mounted; then
  "$bin" drive mount "$mnt" --server "http://$listen" --token-file "$data/token" --id local
fi

cat <<EOF

The drive is mounted on $mnt; use it as any folder:
  cp -r ~/Documents/notes $mnt/ && ls -l $mnt
State and refused changes:
  $bin drive status $mnt        ($bin drive status --watch $mnt to follow uploads)
  $bin drive conflicts $mnt
Stop (waits until every change is sent):
  scripts/drive.sh stop
The service keeps its data in $data (log: $data/serve.log).
EOF
