#!/usr/bin/env bash
# Builds Corvane Drive and runs every test: the whole suite plainly and under AddressSanitizer
# with UBSan, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
# Every run gets folders of its own, so that runs side by side never share a test's files.
export TEST_TMPDIR
TEST_TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/corvane-test.XXXXXX")/"
trap 'rm -rf "$TEST_TMPDIR"' EXIT

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
ctest --test-dir build --output-on-failure -j "$jobs"

build build-asan -DCORVANE_SANITIZE=address,undefined -DCORVANE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

build build-tsan -DCORVANE_SANITIZE=thread -DCORVANE_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
echo "all tests passed"
