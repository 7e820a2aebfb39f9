#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts zephlin-desktop.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "${ZEPHLIN_BUILD_DIR:-$here/build}/desktop/zephlin-desktop" "$@"
