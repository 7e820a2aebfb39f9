#!/usr/bin/env bash
# Sets up a fresh machine, builds the program (and the interface it embeds, nothing of the tests or
# benchmarks), and starts zephlin-desktop.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" zephlin-desktop
exec "${ZEPHLIN_BUILD_DIR:-$here/build}/desktop/zephlin-desktop" "$@"
