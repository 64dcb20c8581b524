#!/usr/bin/env bash
# Builds Corvane Drive and runs every test: the whole suite plainly and under AddressSanitizer
# with UBSan, and the concurrency tests under ThreadSanitizer.
#
# CORVANE_TEST_BUDGET (seconds, default 4800) bounds the whole run: a stage that would go past
# it is cut, so a hang ends in a failure with the output so far instead of no answer at all.
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${CORVANE_TEST_BUDGET:-4800}
start=$SECONDS
scripts/deps.sh
jobs=$(nproc)
# Every run gets folders of its own, so that runs side by side never share a test's files.
export TEST_TMPDIR
TEST_TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/corvane-test.XXXXXX")/"
trap 'rm -rf "$TEST_TMPDIR"' EXIT

# stage NAME COMMAND...: runs one step within what is left of the budget and says how long it
# took, so that a slow stage shows in the log.
stage() {
  local name=$1 began=$SECONDS left
  shift
  left=$((budget - (SECONDS - start)))
  if [ "$left" -le 0 ]; then
    echo "test.sh: no time left for $name (budget ${budget}s)" >&2
    return 1
  fi
  echo "test.sh: $name (at $((SECONDS - start))s, ${left}s left)"
  if ! timeout --kill-after=30 "$left" bash -c '"$@"' stage "$@"; then
    echo "test.sh: $name failed after $((SECONDS - began))s" >&2
    return 1
  fi
  echo "test.sh: $name took $((SECONDS - began))s"
}

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
export -f build
export jobs

stage "plain build" build build
stage "plain suite" ctest --test-dir build --output-on-failure -j "$jobs"
stage "package" scripts/package.sh build

# The macOS module and host app, built on Linux against stand-ins of the platform frameworks and
# tested against the core of the plain build.
swift=$(command -v swift || echo /opt/swift/usr/bin/swift)
if [ -x "$swift" ]; then
  export CORVANE_BUILD=$PWD/build PATH="$(dirname "$swift"):$PATH"
  stage "Swift build" bash -c 'cd mac && swift build -j "$jobs"'
  stage "Swift tests" bash -c 'cd mac && swift test -j "$jobs"'
else
  echo "test.sh: no Swift toolchain found; the Swift package in mac/ is not built"
fi

# The sanitizer builds compile at -O1 with line tables only: about a third less build time on a
# small machine, and stack traces still name files and lines.
sanitized=(-DCORVANE_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
stage "ASan+UBSan build" build build-asan -DCORVANE_SANITIZE=address,undefined "${sanitized[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage "ASan+UBSan suite" ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "TSan build" build build-tsan -DCORVANE_SANITIZE=thread "${sanitized[@]}"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/scripts/tsan.supp" \
  stage "TSan concurrency tests" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
echo "all tests passed in $((SECONDS - start))s"
