#!/usr/bin/env bash
# Figures through a real mount, run by hand (not by CI): ordinary programs on a mounted drive
# beside the same programs on the machine's local disk, with the ratio of the two.
#
#   bench/mount_bench.sh                  every workload
#   MBENCH_ONLY="tree empty" bench/...    some of them: big (cp of a 1 GiB file in and out,
#                                         and the CPU of the process serving the mount for the
#                                         copy in), tree (ls -lR and find of 10,000 files),
#                                         empty (10,000 empty files), untar (/usr/include, then
#                                         a cold find and ls -lR of what it made), gitadd (git
#                                         add -A of a copy of /usr/include), fio (random 4 KiB
#                                         reads of a cold 1 GiB file by 4 jobs, random 4 KiB
#                                         writes with an fsync every 32), readers (32 programs
#                                         reading 32 cold files at once: the mount's peak RSS)
#
# It builds the corvane program (Release, in build-mbench), starts `corvane serve` with its
# embedded storage on loopback, and mounts a drive from it with `corvane drive mount` on a
# temporary folder, with a cache folder of its own. "Cold" means unmounted and mounted again
# with a fresh cache folder, with the kernel's page cache dropped (which empties the service's
# cached files too); on the local disk, only the page cache dropped. Written workloads end
# with `sync`; "committed" waits until the mount's status shows nothing unsent.
#
# Settings (environment):
#   MBENCH_RUNS      runs of each figure; the median is shown          (default 1)
#   MBENCH_BIG_MIB   the size of the big file, MiB                      (default 1024)
#   MBENCH_TMP       where the temporary folder goes (the local disk)  (default $TMPDIR or /tmp)
#   MBENCH_KEEP=1    keep the temporary folder (logs, service data, caches)
#   MBENCH_CHECK=0   skip the checks that the data read back is what was written
#   MBENCH_COMMIT_TIMEOUT  seconds to wait for the unsent bytes to reach 0  (default 900)
#   MBENCH_JOBS      parallel jobs of the build                         (default nproc)
#   MBENCH_OBJECTS=s3  the service keeps its objects in a bucket of a single-node RADOS gateway
#                    on loopback (scripts/engines.sh), which the mount reaches directly
#   MBENCH_FLOOR=0   leave out the floor: the passthrough example of the FUSE library
#                    (passthrough_ll, built with gcc from the library's examples), mounted
#                    over a folder of the local disk, which shows what any FUSE file system
#                    pays here; the third column of the table
#   MBENCH_FIO_SECONDS  how long each fio workload runs              (default 20)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-mbench
bin=$build/cli/corvane
runs=${MBENCH_RUNS:-1}
bigMiB=${MBENCH_BIG_MIB:-1024}
only=${MBENCH_ONLY:-big tree empty untar gitadd fio readers}
fioSeconds=${MBENCH_FIO_SECONDS:-20}
check=${MBENCH_CHECK:-1}
commitTimeout=${MBENCH_COMMIT_TIMEOUT:-900}
nfiles=10000

say() { echo "mount_bench: $*" >&2; }
die() {
  say "$*"
  exit 1
}
wants() { [[ " $only " == *" $1 "* ]]; }

[ -e /dev/fuse ] || die "there is no /dev/fuse: nothing can be mounted here"
command -v fusermount3 >/dev/null || die "fusermount3 is missing (apt-get install fuse3)"
if wants fio; then command -v fio >/dev/null || die "fio is missing (apt-get install fio)"; fi

say "building corvane (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target corvane -j "${MBENCH_JOBS:-$(nproc)}" >/dev/null

work=$(mktemp -d "${MBENCH_TMP:-${TMPDIR:-/tmp}}/mount-bench.XXXXXX")
mnt=$work/mnt
local=$work/local
src=$work/src
out=$work/out
mkdir -p "$mnt" "$local" "$src" "$out"
servePid=
engines=
mountPid=
url=
cacheGen=0

mounted() { grep -qs " $mnt fuse.corvane " /proc/self/mounts; }

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  if mounted; then
    say "unmounting $mnt"
    if ! timeout 120 "$bin" drive unmount "$mnt"; then
      say "the unmount did not finish: stopping the mount process; its journal stays behind"
      if [ -n "$mountPid" ]; then
        kill -TERM "$mountPid" 2>/dev/null
        sleep 1
        kill -TERM "$mountPid" 2>/dev/null  # a second signal ends it at once
      fi
      fusermount3 -u -z "$mnt" 2>/dev/null
    fi
  fi
  stopFloor
  if [ -n "$servePid" ]; then
    kill "$servePid" 2>/dev/null
    wait "$servePid" 2>/dev/null
  fi
  [ -z "$engines" ] || "$root/scripts/engines.sh" stop "$engines"
  if [ "${MBENCH_KEEP:-0}" = 1 ] || mounted; then
    say "the temporary folder stays: $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the floor: the FUSE library's passthrough example --------------------------------------

floor=$work/floor
floorSrc=$work/floor.src
floorPid=
floorExample=/usr/share/doc/libfuse3-dev/examples/passthrough_ll.c

floorMounted() { grep -qs " $floor fuse" /proc/self/mounts; }

# Builds the example and mounts it on $floor over $floorSrc, in the foreground of a child.
startFloor() {
  [ "${MBENCH_FLOOR:-1}" = 1 ] || return 0
  if [ ! -r "$floorExample" ] || ! pkg-config --exists fuse3; then
    say "no floor: $floorExample or fuse3's pkg-config is missing (apt-get install libfuse3-dev)"
    return 0
  fi
  # shellcheck disable=SC2046  # pkg-config gives several words
  gcc -O2 -o "$work/passthrough_ll" "$floorExample" $(pkg-config fuse3 --cflags --libs) ||
    die "the passthrough example did not build"
  mkdir -p "$floor" "$floorSrc"
  mountFloor
}

# The example holds a descriptor for every inode the kernel knows: as many as the limit allows.
mountFloor() {
  (
    ulimit -n "$(ulimit -Hn)"
    exec "$work/passthrough_ll" -f -o "source=$floorSrc" "$floor" 2>"$work/floor.log"
  ) &
  floorPid=$!
  for _ in $(seq 100); do
    floorMounted && return 0
    sleep 0.1
  done
  die "the passthrough example did not mount: $(tail -n 3 "$work/floor.log")"
}

stopFloor() {
  if floorMounted; then fusermount3 -u "$floor" 2>/dev/null || fusermount3 -u -z "$floor"; fi
  if [ -n "$floorPid" ]; then
    wait "$floorPid" 2>/dev/null
    floorPid=
  fi
}

# ---- the service and the mount -----------------------------------------------------------

serveArgs=()
if [ "${MBENCH_OBJECTS:-files}" = s3 ]; then
  engines=$work/engines
  say "starting the test gateway"
  "$root/scripts/engines.sh" start "$engines" || die "the test engines did not start"
  s3=$(sed -n 's/^CORVANE_TEST_S3_ENDPOINT=//p' "$engines/engines.env")
  keys=$(sed -n 's/^CORVANE_TEST_S3_KEYS=//p' "$engines/engines.env")
  # The key pair goes to curl in a config read from a pipe, never on a command line.
  curl -fsS -K <(printf 'user = "%s:%s"\n' "$(sed -n 1p "$keys")" "$(sed -n 2p "$keys")") \
    --aws-sigv4 aws:amz:us-east-1:s3 -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
    -X PUT "$s3/bench" >/dev/null || die "the bench bucket could not be made"
  serveArgs=(--objects s3://bench --s3-endpoint "$s3" --s3-keys "$keys")
fi
"$bin" serve --data "$work/data" --listen 127.0.0.1:0 "${serveArgs[@]}" >"$work/serve.log" 2>&1 &
servePid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$work/serve.log")
  [ -n "$url" ] && break
  kill -0 "$servePid" 2>/dev/null || die "the service did not start: $(tail -n 3 "$work/serve.log")"
  sleep 0.1
done
[ -n "$url" ] || die "the service printed no address: $(tail -n 3 "$work/serve.log")"
say "service on $url"

status() { "$bin" drive status --json "$mnt"; }

# Mounts the drive with a fresh cache folder (the previous one is removed).
mountDrive() {
  rm -rf "$work/cache.$cacheGen"
  cacheGen=$((cacheGen + 1))
  metricsPort=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  XDG_CACHE_HOME=$work/cache.$cacheGen "$bin" drive mount "$mnt" --server "$url" \
    --token-file "$work/data/token" --id bench --metrics "127.0.0.1:$metricsPort"
  mountPid=$(status | jq -r .Pid)
}

# One series of the mount's metrics (0 when absent).
metric() {
  curl -fsS "http://127.0.0.1:$metricsPort/metrics" |
    awk -v n="$1" '$1 == n { v = $2 } END { print v + 0 }'
}

# CPU seconds (user and system) process $1 has used so far.
cpuOf() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / hz }' \
    "/proc/$1/stat"
}

unmountDrive() {
  "$bin" drive unmount "$mnt"
  mountPid=
}

# Waits until the mount has nothing unsent.
waitCommitted() {
  local deadline=$((SECONDS + commitTimeout)) s
  for (( ; ; )); do
    s=$(status)
    [ "$(jq -r '.Unsent + .UnsentBytes' <<<"$s")" = 0 ] && return 0
    if ((SECONDS >= deadline)); then
      die "after ${commitTimeout} s the mount still has changes unsent: $s"
    fi
    sleep 0.02
  done
}

dropCaches() {
  sync
  if ! { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
    coldNote="the page cache could not be dropped (not root): cold local figures are warm"
  fi
}
coldNote=

# A cold start: for the drive, mounted again with an empty cache folder; for both, the
# kernel's page cache dropped.
cold() {
  if [ "$1" = "$mnt" ]; then
    unmountDrive
    mountDrive
  fi
  if [ "$1" = "$floor" ]; then
    stopFloor
    mountFloor
  fi
  dropCaches
}

# Settles what the previous step left: written data on the disk, changes with the service.
settle() {
  if [ "$1" = "$mnt" ]; then waitCommitted; fi
  sync
}

# Removes path $1 of base $2 (and, with a third argument, makes it an empty folder), settled.
fresh() {
  rm -rf "$1"
  if [ -n "${3:-}" ]; then mkdir "$1"; fi
  settle "$2"
}

# ---- figures --------------------------------------------------------------------------------

now() { date +%s.%N; }
declare -A fig   # "row|side" -> seconds of each run, space-separated
rows=()
record() {  # row side t0 t1
  [[ " ${rows[*]} " == *" $1 "* ]] || rows+=("$1")
  fig["$1|$2"]+="$(awk -v a="$3" -v b="$4" 'BEGIN { printf "%.3f", b - a }') "
}
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2];
  else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A label
label[cpin]="cp 1 GiB file in (until sync)"
label[cpin_commit]="cp 1 GiB file in (committed)"
label[cpout_cold]="cp 1 GiB file out, cold"
label[cpout_warm]="cp 1 GiB file out, warm"
label[treein]="cp -r 10,000-file tree in (until sync)"
label[treein_commit]="cp -r 10,000-file tree in (committed)"
label[lsR_cold]="ls -lR 10,000-file tree, cold"
label[lsR_warm]="ls -lR 10,000-file tree, warm"
label[find_cold]="find 10,000-file tree, cold"
label[find_warm]="find 10,000-file tree, warm"
label[empty]="create 10,000 empty files (until sync)"
label[empty_commit]="create 10,000 empty files (committed)"
label[untar]="untar /usr/include (until sync)"
label[untar_commit]="untar /usr/include (committed)"
label[cpu_cpin]="CPU of the process serving the mount, cp in (until committed)"

sides() {
  echo "$mnt" "$local"
  if floorMounted; then echo "$floor"; fi
}
side() {
  case $1 in
    "$mnt") echo drive ;;
    "$floor") echo floor ;;
    *) echo local ;;
  esac
}

# The process serving base $1: the mount's, the floor's, none for the local disk.
serverOf() {
  case $1 in
    "$mnt") echo "$mountPid" ;;
    "$floor") echo "$floorPid" ;;
  esac
}

# Times a command run for base $2 as row $1.
timed() {
  local row=$1 b=$2 t0 t1
  shift 2
  t0=$(now)
  "$@"
  t1=$(now)
  record "$row" "$(side "$b")" "$t0" "$t1"
}

# Times a command that writes into base $2: until `sync` returns (row $1), and on the drive on
# until nothing is unsent (row $1_commit; on the local disk the same time).
timedWrite() {
  local row=$1 b=$2 t0 t1 t2
  shift 2
  t0=$(now)
  "$@"
  sync
  t1=$(now)
  if [ "$b" = "$mnt" ]; then waitCommitted; fi
  t2=$(now)
  record "$row" "$(side "$b")" "$t0" "$t1"
  record "${row}_commit" "$(side "$b")" "$t0" "$t2"
}

# Timed: cp of the big file in; on the drive also until committed.
benchBig() {
  local b=$1
  for ((r = 0; r < runs; r++)); do
    fresh "$b/big" "$b"
    cat "$src/big" >/dev/null  # the source read from memory on both sides
    local pid c0
    pid=$(serverOf "$b")
    [ -z "$pid" ] || c0=$(cpuOf "$pid")
    timedWrite cpin "$b" cp "$src/big" "$b/big"
    [ -z "$pid" ] || record cpu_cpin "$(side "$b")" "$c0" "$(cpuOf "$pid")"
  done
  for ((r = 0; r < runs; r++)); do
    rm -f "$out/big"
    cold "$b"
    timed cpout_cold "$b" cp "$b/big" "$out/big"
    if [ "$check" = 1 ]; then cmp "$src/big" "$out/big" || die "$b/big reads back wrong"; fi
    rm -f "$out/big"
    sync
    timed cpout_warm "$b" cp "$b/big" "$out/big"
    rm -f "$out/big"
    sync
  done
}

listlsR() { ls -lR "$1" >"$work/listing"; }
listfind() { find "$1" >"$work/listing"; }

benchTree() {
  local b=$1 n what temp
  fresh "$b/tree" "$b"
  timedWrite treein "$b" cp -r "$src/tree" "$b/tree"
  for ((r = 0; r < runs; r++)); do
    for what in lsR find; do
      cold "$b"
      for temp in cold warm; do
        timed "${what}_$temp" "$b" "list$what" "$b/tree"
        n=$(wc -l <"$work/listing")
        if [ $what = find ] && [ "$n" -ne $((nfiles + 111)) ]; then
          die "find of $b/tree gave $n names, not $((nfiles + 111))"
        fi
      done
    done
  done
}

touchAll() { (cd "$1" && seq -f 'f%05g' "$nfiles" | xargs touch); }

benchEmpty() {
  local b=$1
  for ((r = 0; r < runs; r++)); do
    fresh "$b/empty" "$b" dir
    timedWrite empty "$b" touchAll "$b/empty"
    [ "$(find "$b/empty" -type f | wc -l)" -eq "$nfiles" ] || die "$b/empty misses files"
  done
}

benchUntar() {
  local b=$1
  for ((r = 0; r < runs; r++)); do
    fresh "$b/untar" "$b" dir
    timedWrite untar "$b" tar -xf "$src/include.tar" -C "$b/untar" --no-same-owner
    if [ "$check" = 1 ]; then
      diff -r --no-dereference /usr/include "$b/untar/include" >/dev/null ||
        die "$b/untar/include differs from /usr/include"
    fi
  done
  # A walk of a real tree of many folders, each listed for the first time.
  local what n
  for ((r = 0; r < runs; r++)); do
    for what in find lsR; do
      cold "$b"
      timed "untar_${what}_cold" "$b" "list$what" "$b/untar/include"
      n=$(wc -l <"$work/listing")
      if [ $what = find ] && [ "$n" -ne "$untarNames" ]; then
        die "find of $b/untar/include gave $n names, not $untarNames"
      fi
    done
  done
}

# git add -A of a copy of /usr/include put under git: the copy is made and settled untimed,
# the add is timed until it returns (its objects are then written; on the drive not yet all
# committed, which the next run's settling waits for).
label[gitadd]="git add -A of a copy of /usr/include"
benchGitAdd() {
  local b=$1
  for ((r = 0; r < runs; r++)); do
    # The floor lets go of the descriptors of what earlier workloads made: the tree and its
    # objects take some 17,000.
    if [ "$b" = "$floor" ]; then
      stopFloor
      mountFloor
    fi
    fresh "$b/git" "$b" dir
    tar -xf "$src/include.tar" -C "$b/git" --no-same-owner
    git -C "$b/git" init -q
    settle "$b"
    timed gitadd "$b" git -C "$b/git" -c core.fsync=none add -A
    [ "$(git -C "$b/git" ls-files | wc -l)" -eq "$untarFiles" ] ||
      die "git add in $b/git missed files"
    fresh "$b/git" "$b"
  done
}

# fio's figures, one run per side: "side|name" -> value.
declare -A fioFig
fioJSON() {
  fio --output-format=json --output="$work/fio.json" --ioengine=psync --bs=4k --size=1g \
    --time_based --runtime="$fioSeconds" --filename="$@" >/dev/null
}
fioGet() { jq -r "$1" "$work/fio.json"; }

# fio on base $1: random 4 KiB reads of a cold 1 GiB file by 4 jobs, then random 4 KiB writes
# into it with an fsync every 32 writes, each for MBENCH_FIO_SECONDS. On the drive also the
# bytes fetched from the store per byte read and the bytes the service stored per byte
# written (its data folder's growth until committed).
benchFio() {
  local b=$1 s f0 d0
  s=$(side "$b")
  fresh "$b/fio" "$b"
  cp "$src/fio" "$b/fio"
  settle "$b"
  cold "$b"
  [ "$b" != "$mnt" ] || f0=$(metric corvane_mount_store_read_bytes_total)
  fioJSON "$b/fio" --name=randread --rw=randread --numjobs=4 --group_reporting
  fioFig["$s|riops"]=$(fioGet '.jobs[0].read.iops | floor')
  fioFig["$s|rp99"]=$(fioGet '.jobs[0].read.clat_ns.percentile."99.000000" / 1000 | floor')
  if [ "$b" = "$mnt" ]; then
    fioFig["$s|rfetched"]=$(awk -v a="$f0" -v b="$(metric corvane_mount_store_read_bytes_total)" \
      -v n="$(fioGet '.jobs[0].read.io_bytes')" 'BEGIN { printf "%.1f", (b - a) / (n > 0 ? n : 1) }')
  fi
  settle "$b"
  d0=$(du -sb "$work/data" | cut -f1)
  fioJSON "$b/fio" --name=randwrite --rw=randwrite --fsync=32
  fioFig["$s|wiops"]=$(fioGet '.jobs[0].write.iops | floor')
  fioFig["$s|fp50"]=$(fioGet '.jobs[0].sync.lat_ns.percentile."50.000000" / 1000 | floor')
  fioFig["$s|fp99"]=$(fioGet '.jobs[0].sync.lat_ns.percentile."99.000000" / 1000 | floor')
  if [ "$b" = "$mnt" ]; then
    waitCommitted
    fioFig["$s|wstored"]=$(awk -v a="$d0" -v b="$(du -sb "$work/data" | cut -f1)" \
      -v n="$(fioGet '.jobs[0].write.io_bytes')" 'BEGIN { printf "%.0f", (b - a) / (n > 0 ? n : 1) }')
  fi
  fresh "$b/fio" "$b"
}

# 32 programs reading 32 cold files of 64 MiB each at once from the drive: the time and the
# mount's resident memory before and at its peak (read-ahead holds objects in flight).
readersNote=
benchReaders() {
  local b=$1 i t0 t1 rss0 peak pids=()
  [ "$b" = "$mnt" ] || return 0
  fresh "$b/readers" "$b" dir
  for i in $(seq 32); do head -c 64M /dev/urandom >"$b/readers/f$i"; done
  settle "$b"
  cold "$b"
  rss0=$(awk '/^VmRSS/ { print $2 }' "/proc/$mountPid/status")
  echo 5 >"/proc/$mountPid/clear_refs"  # the peak starts again from now
  t0=$(now)
  for i in $(seq 32); do
    cat "$b/readers/f$i" >/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$mountPid/status")
  readersNote=$(awk -v a="$t0" -v b="$t1" -v r="$rss0" -v p="$peak" 'BEGIN {
    printf "32 readers of 32 cold files of 64 MiB at once: %.2f s (%.0f MiB/s); the mount'"'"'s RSS %.0f MiB before, %.0f MiB at its peak", b - a, 2048 / (b - a), r / 1024, p / 1024 }')
  fresh "$b/readers" "$b"
}

# ---- the inputs -----------------------------------------------------------------------------

if wants big; then
  say "making a ${bigMiB} MiB file of random bytes"
  head -c "$((bigMiB << 20))" /dev/urandom >"$src/big"
  label[cpin]="cp ${bigMiB} MiB file in (until sync)"
  label[cpin_commit]="cp ${bigMiB} MiB file in (committed)"
  label[cpout_cold]="cp ${bigMiB} MiB file out, cold"
  label[cpout_warm]="cp ${bigMiB} MiB file out, warm"
fi
if wants tree; then
  say "making a tree of $nfiles files (10 x 10 folders of 100 files)"
  for i in $(seq 0 9); do
    for j in $(seq 0 9); do
      d=$src/tree/d$i/d$j
      mkdir -p "$d"
      for k in $(seq -w 0 99); do echo "file $i/$j/$k" >"$d/f$k"; done
    done
  done
fi
if wants untar || wants gitadd; then
  tar -C /usr -cf "$src/include.tar" include
  untarFiles=$(tar -tf "$src/include.tar" | grep -vc '/$')
  untarMiB=$(du -m "$src/include.tar" | cut -f1)
  label[untar]="untar /usr/include, $untarFiles files, $untarMiB MiB (until sync)"
  label[untar_commit]="untar /usr/include (committed)"
  untarNames=$(find /usr/include | wc -l)
  untarDirs=$(find /usr/include -type d | wc -l)
  label[untar_find_cold]="find of it ($untarNames names, $untarDirs folders), cold"
  label[untar_lsR_cold]="ls -lR of it, cold"
fi
if wants fio; then
  say "making a 1 GiB file of random bytes for fio"
  head -c 1G /dev/urandom >"$src/fio"
fi
sync

mountDrive
say "drive mounted on $mnt (mount process $mountPid)"
startFloor
loadBefore=$(cut -d' ' -f1 /proc/loadavg)

declare -A title=([big]="cp of the big file in and out" [tree]="ls -lR and find of $nfiles files"
  [empty]="$nfiles empty files" [untar]="untar" [gitadd]="git add -A" [fio]="fio"
  [readers]="32 readers at once")
declare -A run=([big]=benchBig [tree]=benchTree [empty]=benchEmpty [untar]=benchUntar
  [gitadd]=benchGitAdd [fio]=benchFio [readers]=benchReaders)
for b in $(sides); do
  for w in big tree empty untar gitadd fio readers; do
    if wants $w; then
      say "$(side "$b"): ${title[$w]}"
      "${run[$w]}" "$b"
    fi
  done
done

# ---- the table ------------------------------------------------------------------------------

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
fsType=$(df -T "$local" | awk 'NR == 2 { print $2 " on " $1 }')
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (${cpu:-unknown CPU}), kernel $(uname -r),"
echo "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) of memory;" \
  "local disk: $fsType; the service on loopback on the same machine and disk;" \
  "median of $runs run(s); load average $loadBefore before, $(cut -d' ' -f1 /proc/loadavg) after."
[ -n "$coldNote" ] && echo "$coldNote"
echo
# The fastest and slowest run of a figure, "1.20-1.35 s"; empty for a single run.
spread() { ((runs > 1)) && tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
  awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f s", lo, hi }'; }
withFloor=0
[ -n "$floorPid" ] && withFloor=1
floorHead=
((withFloor)) && floorHead=" floor | drive / floor |"
if ((runs > 1)); then
  echo "| workload | drive | local disk | drive / local |$floorHead drive, all runs |"
  echo "|---|---:|---:|---:|$( ((withFloor)) && echo -n '---:|---:|')---:|"
else
  echo "| workload | drive | local disk | drive / local |$floorHead"
  echo "|---|---:|---:|---:|$( ((withFloor)) && echo -n '---:|---:|')"
fi
for row in "${rows[@]}"; do
  d=$(median "${fig["$row|drive"]:-}")
  l=$(median "${fig["$row|local"]:-}")
  fl=$(median "${fig["$row|floor"]:-}")
  sp=$(spread "${fig["$row|drive"]:-}" || true)
  awk -v name="${label[$row]}" -v d="$d" -v l="$l" -v row="$row" -v mib="$bigMiB" \
    -v sp="$sp" -v fl="$fl" -v withFloor="$withFloor" 'BEGIN {
    cell = "%.2f s"
    if (row ~ /^cp(in|out)/) cell = "%.2f s (%.0f MiB/s)"
    if (row ~ /^cpu_/) cell = "%.2f s"
    ds = d == "" ? "-" : sprintf(cell, d, mib / (d > 0 ? d : 1e-9))
    ls = l == "" ? "-" : sprintf(cell, l, mib / (l > 0 ? l : 1e-9))
    r = (d == "" || l == "" || l <= 0) ? "-" : sprintf("%.1f", d / l)
    fcols = ""
    if (withFloor) {
      fs = fl == "" ? "-" : sprintf(cell, fl, mib / (fl > 0 ? fl : 1e-9))
      fr = (d == "" || fl == "" || fl <= 0) ? "-" : sprintf("%.2f", d / fl)
      fcols = sprintf(" %s | %s |", fs, fr)
    }
    printf "| %s | %s | %s | %s |%s%s\n", name, ds, ls, r, fcols, sp == "" ? "" : " " sp " |"
  }'
done
if wants fio; then
  echo
  echo "fio, ${fioSeconds} s each, a 1 GiB file, 4 KiB blocks, psync:"
  echo
  echo "| fio | drive | local disk |$( ((withFloor)) && echo -n ' floor |')"
  echo "|---|---:|---:|$( ((withFloor)) && echo -n '---:|')"
  for k in "riops|random reads, cold, 4 jobs: IOPS" "rp99|random reads: p99 latency, µs" \
    "rfetched|random reads: bytes fetched per byte read" \
    "wiops|random writes, fsync every 32: IOPS" "fp50|random writes: fsync p50, µs" \
    "fp99|random writes: fsync p99, µs" "wstored|random writes: bytes stored per byte written"; do
    f=${k%%|*}
    line="| ${k#*|} | ${fioFig["drive|$f"]:--} | ${fioFig["local|$f"]:--} |"
    ((withFloor)) && line+=" ${fioFig["floor|$f"]:--} |"
    echo "$line"
  done
fi
if [ -n "$readersNote" ]; then
  echo
  echo "$readersNote"
fi
