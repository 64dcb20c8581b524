#!/usr/bin/env bash
# Installs the Debian packages a fresh machine lacks for building and testing Corvane Drive.
set -euo pipefail
pkgs=(cmake make g++ clang libclang-rt-14-dev pkg-config libcurl4-openssl-dev libsqlite3-dev
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3 sqlite3 libpq-dev postgresql
  # The Debian package and its checks (scripts/package.sh).
  dpkg-dev lintian
  # The S3-compatible store of the engine tests (scripts/engines.sh): a single-node gateway.
  radosgw ceph-mon ceph-osd uuid-runtime curl)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q || true
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
