#!/usr/bin/env bash
# Small writes that wait for fsync, through a real mount, run by hand (not by CI): the latency
# of SQLite one-row commits in WAL mode and of 4 KiB writes followed by fsync, on a mounted
# drive, beside the same on the FUSE passthrough example of libfuse (over a folder of the local
# disk) and on the local disk itself; then the bytes the service stores for 4 KiB writes with
# fsync into a large file.
#
#   bench/fsync_bench.sh
#
# It builds the corvane program (Release, in build-mbench, as bench/mount_bench.sh does) and
# the passthrough example from /usr/share/doc/libfuse3-dev/examples, starts `corvane serve`
# with its embedded storage on loopback and mounts a drive from it with a cache folder of its
# own. Each side runs bench/fsync_lat.py; the sides take turns, run by run.
#
# Settings (environment):
#   FBENCH_RUNS      runs of each side; the medians of the runs' p50 and p99 are shown (default 3)
#   FBENCH_N         commits and fsyncs per run                          (default 200)
#   FBENCH_BIG_MB    size of the large file of the stored-bytes figure, MB (default 40)
#   FBENCH_WRITES    4 KiB writes with fsync into it                     (default 50)
#   FBENCH_TMP       where the temporary folder goes (the local disk)    (default $TMPDIR or /tmp)
#   FBENCH_KEEP=1    keep the temporary folder (logs, service data, caches)
#   FBENCH_CORVANE   a corvane program to use instead of building one
#   FBENCH_BASE      another corvane program (an older build) whose own service and mount
#                    take their turns beside the drive's, run by run, and get a table of their own
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/service.sh"
build=$root/build-mbench
bin=${FBENCH_CORVANE:-$build/cli/corvane}
examples=/usr/share/doc/libfuse3-dev/examples
runs=${FBENCH_RUNS:-3}
n=${FBENCH_N:-200}
bigMB=${FBENCH_BIG_MB:-40}
writes=${FBENCH_WRITES:-50}

say() { echo "fsync_bench: $*" >&2; }
die() {
  say "$*"
  exit 1
}

[ -e /dev/fuse ] || die "there is no /dev/fuse: nothing can be mounted here"
command -v fusermount3 >/dev/null || die "fusermount3 is missing (apt-get install fuse3)"
[ -f "$examples/passthrough_ll.c" ] || die "$examples/passthrough_ll.c is missing (apt-get install libfuse3-dev)"
python3 -c 'import sqlite3' || die "python3 with its sqlite3 module is needed"

if [ -z "${FBENCH_CORVANE:-}" ]; then
  say "building corvane (Release) in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=OFF >/dev/null
  cmake --build "$build" --target corvane -j 4 >/dev/null
fi

work=$(mktemp -d "${FBENCH_TMP:-${TMPDIR:-/tmp}}/fsync-bench.XXXXXX")
mnt=$work/mnt
pt=$work/pt
ptSrc=$work/pt-src
local=$work/local
mkdir -p "$mnt" "$pt" "$ptSrc" "$local"
servePid=
ptPid=
base=${FBENCH_BASE:-}
baseMnt=$work/base-mnt
basePid=

say "building the passthrough example"
gcc -O2 -Wall -o "$work/passthrough_ll" "$examples/passthrough_ll.c" \
  $(pkg-config fuse3 --cflags --libs)

mountedAt() { grep -qs " $1 fuse" /proc/self/mounts; }

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  if mountedAt "$mnt"; then timeout 120 "$bin" drive unmount "$mnt" || fusermount3 -u -z "$mnt"; fi
  if mountedAt "$baseMnt"; then timeout 120 "$base" drive unmount "$baseMnt" || fusermount3 -u -z "$baseMnt"; fi
  if mountedAt "$pt"; then fusermount3 -u "$pt" || fusermount3 -u -z "$pt"; fi
  [ -z "$ptPid" ] || wait "$ptPid" 2>/dev/null
  for pid in "$servePid" "$basePid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "${FBENCH_KEEP:-0}" = 1 ] || mountedAt "$mnt" || mountedAt "$pt" || mountedAt "$baseMnt"; then
    say "the temporary folder stays: $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the service, the drive and the passthrough mount -----------------------------------------

startService "$bin" "$work/data" "$work/serve.log" || exit 1
XDG_CACHE_HOME=$work/cache "$bin" drive mount "$mnt" --server "$url" \
  --token-file "$work/data/token" --id bench
"$work/passthrough_ll" -f -o "source=$ptSrc" "$pt" 2>"$work/passthrough.log" &
ptPid=$!
for _ in $(seq 100); do
  mountedAt "$pt" && break
  sleep 0.1
done
mountedAt "$pt" || die "the passthrough example did not mount: $(tail -n 3 "$work/passthrough.log")"
say "drive on $mnt (service $url), passthrough on $pt"
sides="drive passthrough local"
if [ -n "$base" ]; then
  mainPid=$servePid mainUrl=$url
  startService "$base" "$work/base-data" "$work/base.log" || exit 1
  basePid=$servePid servePid=$mainPid
  mkdir -p "$baseMnt"
  XDG_CACHE_HOME=$work/base-cache "$base" drive mount "$baseMnt" --server "$url" \
    --token-file "$work/base-data/token" --id bench-base
  say "the base build's drive on $baseMnt (service $url)"
  url=$mainUrl
  sides="drive base passthrough local"
fi

status() { "$bin" drive status --json "$mnt"; }
waitCommitted() {
  for _ in $(seq 6000); do
    [ "$(status | jq -r '.Unsent + .UnsentBytes')" = 0 ] && return 0
    sleep 0.02
  done
  die "the mount still has changes unsent: $(status)"
}

# ---- latency ----------------------------------------------------------------------------------

loadBefore=$(cut -d' ' -f1 /proc/loadavg)
declare -A lines  # "side|workload" -> "p50 p99" of each run, one a line
for ((r = 0; r < runs; r++)); do
  order=$sides
  # The two builds swap places every other run, so that neither always runs first.
  if [ -n "$base" ] && ((r % 2)); then order="base drive passthrough local"; fi
  for side in $order; do
    case $side in
      drive) dir=$mnt ;;
      base) dir=$baseMnt ;;
      passthrough) dir=$pt ;;
      local) dir=$local ;;
    esac
    say "run $((r + 1)) of $runs: $side"
    while read -r name total p50 p99 max; do
      lines["$side|$name"]+="$p50 $p99 $total"$'\n'
    done < <(python3 "$root/bench/fsync_lat.py" "$dir" "$n")
  done
done
loadAfter=$(cut -d' ' -f1 /proc/loadavg)

# ---- bytes stored -----------------------------------------------------------------------------

# The service keeps small objects as rows of data/objects/small.db and the others as files
# below data/objects: the objects' own bytes are counted, not the databases nor their logs.
storedBytes() {
  local files rows
  files=$(find "$work/data/objects" -type f ! -name 'small.db*' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  rows=$(python3 -c 'import os, sqlite3, sys
p = sys.argv[1]
print(sqlite3.connect(p).execute("SELECT coalesce(sum(size), 0) FROM names").fetchone()[0] if os.path.exists(p) else 0)' \
    "$work/data/objects/small.db")
  echo $((files + rows))
}
say "stored bytes: a ${bigMB} MB file, then $writes writes of 4 KiB with fsync at random offsets"
head -c "$((bigMB * 1000000))" /dev/urandom >"$work/big"
cp "$work/big" "$mnt/big"
sync "$mnt/big"
waitCommitted
s0=$(storedBytes)
python3 - "$mnt/big" "$writes" "$((bigMB * 1000000))" <<'EOF'
import os, random, sys
path, writes, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(14)
fd = os.open(path, os.O_WRONLY)
for _ in range(writes):
    os.pwrite(fd, os.urandom(4096), rnd.randrange(0, size - 4096) // 4096 * 4096)
    os.fsync(fd)
os.close(fd)
EOF
waitCommitted
s1=$(storedBytes)

# ---- the table --------------------------------------------------------------------------------

median() { sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
  else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$1" '{ print $c }' <<<"${lines["$2|$3"]:-}" | median; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
fsType=$(df -T "$local" | awk 'NR == 2 { print $2 " on " $1 }')
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (${cpu:-unknown CPU}), kernel $(uname -r);"
echo "local disk: $fsType; the service on loopback on the same machine and disk;"
echo "$n commits or fsyncs per run, medians of $runs runs; load average $loadBefore before, $loadAfter after."
echo
echo "| workload | drive p50 | drive p99 | passthrough p50 | passthrough p99 | local p50 | local p99 | drive / passthrough, p50 |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for w in sqlite fsync4k rewrite4k; do
  case $w in
    sqlite) label="SQLite WAL one-row commit" ;;
    fsync4k) label="4 KiB write at the end of a growing file, then fsync" ;;
    rewrite4k) label="4 KiB rewrite of a 4 KiB file, then fsync" ;;
  esac
  awk -v l="$label" -v d50="$(col 1 drive $w)" -v d99="$(col 2 drive $w)" \
    -v p50="$(col 1 passthrough $w)" -v p99="$(col 2 passthrough $w)" \
    -v l50="$(col 1 local $w)" -v l99="$(col 2 local $w)" 'BEGIN {
    printf "| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.1f |\n",
      l, d50, d99, p50, p99, l50, l99, (p50 > 0 ? d50 / p50 : 0) }'
done
if [ -n "$base" ]; then
  echo
  echo "Beside the base build ($base), the same runs:"
  echo
  echo "| workload | drive p50 | base p50 | drive p99 | base p99 | drive / base, p50 |"
  echo "|---|---:|---:|---:|---:|---:|"
  for w in sqlite fsync4k rewrite4k; do
    awk -v l="$w" -v d50="$(col 1 drive $w)" -v d99="$(col 2 drive $w)" \
      -v b50="$(col 1 base $w)" -v b99="$(col 2 base $w)" 'BEGIN {
      printf "| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f |\n",
        l, d50, b50, d99, b99, (b50 > 0 ? d50 / b50 : 0) }'
  done
fi
echo
awk -v a="$s0" -v b="$s1" -v w="$writes" -v mb="$bigMB" 'BEGIN {
  d = b - a
  printf "%d writes of 4 KiB with fsync into a %d MB file: %.0f MiB stored (%.1f MiB a write, %.0f times the bytes written)\n",
    w, mb, d / 1048576, d / w / 1048576, d / (w * 4096) }'
