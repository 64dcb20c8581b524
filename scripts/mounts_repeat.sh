#!/usr/bin/env bash
# Runs the mount tests of several mounts changing one folder at once many times, as CI cannot:
#   scripts/mounts_repeat.sh [BUILD_DIR] [RUNS] [AT_ONCE] [STEPS]
# BUILD_DIR (default build) holds fuse/mount_test; RUNS (default 200) runs of both tests,
# AT_ONCE (default 4) side by side; STEPS (default 300) random steps of each mount, where the
# suite takes fewer. Each run has folders of its own; the output of a failed run is kept under
# OUT (default a fresh folder in /tmp) and named at the end, with the count of differences and
# the load average. Exits 1 when any run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
atonce=${3:-4}
steps=${4:-300}
bin=$build/fuse/mount_test
[ -x "$bin" ] || { echo "mounts_repeat: no $bin; build it first" >&2; exit 2; }
out=${OUT:-$(mktemp -d /tmp/mounts-repeat.XXXXXX)}
mkdir -p "$out"
filter='MountTest.TwoMountsChangingOneFolderAtOnceEndAlike:MountTest.ThreeMountsChangingOneFolderThroughARestartEndAlike'

one() {  # one RUN: both tests once; leaves RUN.log only when it failed
  local run=$1 tmp
  tmp=$(mktemp -d /tmp/mounts-repeat-run.XXXXXX)
  if TEST_TMPDIR=$tmp/ CORVANE_MOUNT_STEPS=$steps ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    timeout --kill-after=30 900 "$bin" --gtest_filter="$filter" >"$out/$run.log" 2>&1; then
    rm -f "$out/$run.log"
  else
    echo "run $run failed: $out/$run.log"
  fi
  rm -rf "$tmp"
}

began=$SECONDS
echo "mounts_repeat: $runs runs of $bin, $atonce at once, $steps steps; load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
  while [ "$(jobs -rp | wc -l)" -ge "$atonce" ]; do wait -n; done
  one "$run" &
done
wait
failed=$(find "$out" -name '*.log' | wc -l)
echo "mounts_repeat: $((runs - failed)) passed, $failed failed in $((SECONDS - began)) s;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg); failed runs' output in $out"
[ "$failed" -eq 0 ]
