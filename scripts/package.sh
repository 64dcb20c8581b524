#!/usr/bin/env bash
# Builds the Debian package of corvane from a plain build folder (default: build) and checks
# it: installed with dpkg into a throwaway root, its corvane --version runs there, its files
# are where mount(8), man and systemd look, apt-get resolves its dependencies on this
# machine, and lintian finds no error in it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target corvane manpages changelog
rm -f "$dir"/corvane_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/corvane_*.deb)
echo "package.sh: built $deb"

root=$(mktemp -d "${TMPDIR:-/tmp}/corvane-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# Only the package's own files are unpacked here; its dependencies are this machine's.
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >/dev/null 2>&1
out=$(LD_LIBRARY_PATH= "$root/usr/bin/corvane" --version)
echo "package.sh: installed: $out"
case "$out" in "corvane "*" (commit "*")") ;; *) echo "package.sh: unexpected version: $out" >&2; exit 1 ;; esac
for f in usr/sbin/mount.corvane usr/sbin/mount.fuse.corvane usr/share/man/man1/corvane.1.gz \
  usr/share/man/man1/corvane-drive.1.gz usr/share/man/man1/corvane-serve.1.gz \
  usr/share/man/man8/mount.corvane.8.gz usr/share/man/man8/mount.fuse.corvane.8.gz usr/share/bash-completion/completions/corvane \
  usr/lib/systemd/system/corvane-serve.service usr/lib/systemd/user/corvane-drive@.service; do
  [ -e "$root/$f" ] || { echo "package.sh: $f is missing from the package" >&2; exit 1; }
done
[ "$("$root/usr/sbin/mount.corvane" --version)" = "$out" ]

# What apt-get install ./corvane_*.deb would do on this machine, without doing it.
apt-get install -s -q "./$deb" >"$root/apt.log" 2>&1 || { cat "$root/apt.log" >&2; exit 1; }
echo "package.sh: apt-get resolves its dependencies"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$root/lintian.log" 2>&1 || true
  cat "$root/lintian.log"
  if grep -q '^E: ' "$root/lintian.log"; then
    echo "package.sh: lintian found errors" >&2
    exit 1
  fi
  echo "package.sh: lintian found no error"
else
  echo "package.sh: no lintian here (scripts/deps.sh installs it)" >&2
  exit 1
fi
