#!/usr/bin/env bash
# Main job: builds, starts a local drive service with embedded storage and mounts a drive.
set -euo pipefail
echo "corvane: the Linux mount is not built yet; run scripts/test.sh for the tests." >&2
exit 1
