#!/usr/bin/env bash
# Probe, run by hand as root (not by CI): closed files outlive a kill -9 of the mount while the
# cache's disk is full. The cache folder is on a small tmpfs filled to a few MiB free; files of
# several MiB (blocks stored as objects of their own, which the mount cannot stage on such a
# disk) are copied in one after the other, the mount process is killed the moment the last copy
# has closed its file, and a new mount on the same cache folder (with the space given back)
# must read every file whose copy succeeded.
#
#   scripts/full_disk_probe.sh                 the corvane of build/ (built if missing)
#   PROBE_BIN=/path/to/corvane scripts/...     another build, e.g. an older commit's
#
# Settings (environment): PROBE_FILES (default 60), PROBE_MIB size of each (default 3),
# PROBE_FS_MIB size of the tmpfs (default 600), PROBE_FREE_MIB free space left on it (default 4),
# PROBE_SERVE_FLAGS flags of `corvane serve` (default "--fault-delay 100ms": a service that takes
# a while, as over a real network, so that blocks still travel when the last file closes).
# Prints one line: "closed N lost L refused R" (refused: copies that failed, which the program
# was told about). Exit status 1 when a closed file is lost.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${PROBE_BIN:-$root/build/cli/corvane}
files=${PROBE_FILES:-60}
mib=${PROBE_MIB:-3}
fsMiB=${PROBE_FS_MIB:-600}
freeMiB=${PROBE_FREE_MIB:-4}
serveFlags=${PROBE_SERVE_FLAGS:---fault-delay 100ms}

say() { echo "full_disk_probe: $*" >&2; }
die() {
  say "$*"
  exit 2
}
[ "$(id -u)" = 0 ] || die "needs root (it mounts a tmpfs)"
[ -x "$bin" ] || cmake --build "$root/build" --target corvane -j 4 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/full-disk.XXXXXX")
mnt=$work/mnt
cachefs=$work/cachefs
mkdir -p "$mnt" "$cachefs" "$work/src"
servePid=
mountPid=

mounted() { grep -qs " $mnt fuse.corvane " /proc/self/mounts; }

cleanup() {
  set +e
  if mounted; then
    timeout 60 "$bin" drive unmount "$mnt" >/dev/null 2>&1 || {
      [ -n "$mountPid" ] && kill -9 "$mountPid" 2>/dev/null
      fusermount3 -u -z "$mnt" 2>/dev/null
    }
  fi
  [ -n "$servePid" ] && kill "$servePid" 2>/dev/null && wait "$servePid" 2>/dev/null
  umount -l "$cachefs" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o size=${fsMiB}m tmpfs "$cachefs"

# shellcheck disable=SC2086
"$bin" serve --data "$work/data" --listen 127.0.0.1:0 $serveFlags >"$work/serve.log" 2>&1 &
servePid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$work/serve.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || die "the service did not start: $(tail -n 3 "$work/serve.log")"

mountDrive() {
  XDG_CACHE_HOME=$cachefs "$bin" drive mount "$mnt" --server "$url" \
    --token-file "$work/data/token" --id probe
  mountPid=$("$bin" drive status --json "$mnt" | jq -r .Pid)
}

for i in $(seq "$files"); do
  head -c $((mib << 20)) /dev/urandom >"$work/src/f$i"
done

mountDrive
# Fill the cache's disk to a few MiB free.
free=$(df -m --output=avail "$cachefs" | tail -n 1)
dd if=/dev/zero of="$cachefs/fill" bs=1M count=$((free - freeMiB)) status=none || true
say "cache disk: $(df -m --output=avail "$cachefs" | tail -n 1) MiB free"

closed=()
refused=0
status=
for i in $(seq "$files"); do
  if cp "$work/src/f$i" "$mnt/f$i" 2>/dev/null; then
    closed+=("$i")
  else
    refused=$((refused + 1))
  fi
  [ "$i" = 5 ] && status=$("$bin" drive status "$mnt" 2>&1 || true)
done
kill -9 "$mountPid"
mountPid=
fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt"
grep -q "disk:" <<<"$status" && say "status before the kill: $(grep disk: <<<"$status")"

rm -f "$cachefs/fill"
mountDrive
lost=0
for i in "${closed[@]}"; do
  cmp -s "$work/src/f$i" "$mnt/f$i" || lost=$((lost + 1))
done
echo "closed ${#closed[@]} lost $lost refused $refused"
[ "$lost" = 0 ]
