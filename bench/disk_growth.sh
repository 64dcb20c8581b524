#!/usr/bin/env bash
# Disk growth through real mounts, run by hand (not by CI): two mounts of one drive, each with a
# cache folder of its own, write at random places of the same files for a while; every
# GROWTH_EVERY seconds one line gives each mount's journal and cache folder size, its unsent
# bytes, and the service's data folder. The run stops early when the disk holding the temporary
# folder has less than GROWTH_MIN_FREE_GIB free (the service keeps every object it was given).
#
#   bench/disk_growth.sh                        the corvane of build/
#   GROWTH_BIN=/path/to/corvane bench/...       another build, e.g. an older commit's
#
# Settings (environment): GROWTH_SECONDS (default 1800), GROWTH_EVERY (default 30),
# GROWTH_WRITERS per mount (default 2), GROWTH_PAUSE seconds each writer waits between writes
# (default 0; the service's data folder grows by up to a block per write), GROWTH_CACHE_MIB
# cache limit of each mount (default 256), GROWTH_MIN_FREE_GIB (default 20), GROWTH_TMP where
# the temporary folder goes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/service.sh"
bin=${GROWTH_BIN:-$root/build/cli/corvane}
seconds=${GROWTH_SECONDS:-1800}
every=${GROWTH_EVERY:-30}
writers=${GROWTH_WRITERS:-2}
cacheMiB=${GROWTH_CACHE_MIB:-256}
minFree=${GROWTH_MIN_FREE_GIB:-20}
pause=${GROWTH_PAUSE:-0}

say() { echo "disk_growth: $*" >&2; }
die() {
  say "$*"
  exit 2
}
[ -x "$bin" ] || die "no corvane at $bin"

work=$(mktemp -d "${GROWTH_TMP:-${TMPDIR:-/tmp}}/disk-growth.XXXXXX")
servePid=
pids=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait "${pids[@]}" 2>/dev/null
  for m in a b; do
    if grep -qs " $work/mnt$m fuse.corvane " /proc/self/mounts; then
      timeout 300 "$bin" drive unmount "$work/mnt$m" >/dev/null 2>&1 ||
        fusermount3 -u -z "$work/mnt$m"
    fi
  done
  [ -n "$servePid" ] && kill "$servePid" 2>/dev/null && wait "$servePid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

startService "$bin" "$work/data" "$work/serve.log" || exit 2

for m in a b; do
  mkdir -p "$work/mnt$m" "$work/cache$m"
  XDG_CACHE_HOME=$work/cache$m "$bin" drive mount "$work/mnt$m" --server "$url" \
    --token-file "$work/data/token" --id "$m" -o "cache=$cacheMiB" 2>/dev/null ||
    XDG_CACHE_HOME=$work/cache$m "$bin" drive mount "$work/mnt$m" --server "$url" \
      --token-file "$work/data/token" --id "$m"
done
mkdir -p "$work/mnta/shared"

# One writer: pieces of up to 1 MiB at random offsets below 64 MiB of 16 shared files.
writer() {
  # exec: the writer's pid is python's own, so that the cleanup's kill ends it.
  exec python3 - "$1" "$2" "$pause" <<'EOF'
import os, random, sys, time
folder, seed, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(seed)
while True:
    path = os.path.join(folder, "f%d" % rng.randrange(16))
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.pwrite(fd, os.urandom(rng.randrange(1, 1 << 20)), rng.randrange(64 << 20))
        finally:
            os.close(fd)
        time.sleep(pause)
    except OSError:
        time.sleep(0.05)  # the other mount may not list the folder yet
EOF
}

for m in a b; do
  for w in $(seq "$writers"); do
    writer "$work/mnt$m/shared" "$RANDOM" &
    pids+=($!)
  done
done

bytesOf() { du -sb "$1" 2>/dev/null | cut -f1; }
journalOf() {
  find "$1" -path '*/log/*' -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'
}
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }

echo "# load $(cut -d' ' -f1-3 /proc/loadavg); $writers writers per mount pausing ${pause} s, cache limit ${cacheMiB} MiB"
echo "# seconds  journal_a  journal_b  cache_a  cache_b  unsent_a  unsent_b  service_data  (MiB)"
start=$SECONDS
while ((SECONDS - start < seconds)); do
  sleep "$every"
  line="$((SECONDS - start))"
  for m in a b; do line+=" $(mib "$(journalOf "$work/cache$m")")"; done
  for m in a b; do line+=" $(mib "$(bytesOf "$work/cache$m")")"; done
  for m in a b; do
    line+=" $(mib "$("$bin" drive status --json "$work/mnt$m" | jq -r .UnsentBytes)")"
  done
  line+=" $(mib "$(bytesOf "$work/data")")"
  echo "$line"
  free=$(df -B1G --output=avail "$work" | tail -n 1)
  if ((free < minFree)); then
    echo "# stopped: ${free} GiB free on the disk; load $(cut -d' ' -f1-3 /proc/loadavg)"
    break
  fi
done
