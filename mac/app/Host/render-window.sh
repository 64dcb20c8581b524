#!/usr/bin/env bash
# Draws the window as the Linux stand-in lays it out, into window-linux.png beside this script
# (needs Debian's librsvg2-bin for rsvg-convert). Run after changing the window.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
svg=$(mktemp --suffix=.svg)
trap 'rm -f "$svg"' EXIT
swift run -q CorvaneDrive --render "$svg"
rsvg-convert -z 2 -o "$here/window-linux.png" "$svg"
