#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: first the Windows build's tests under Wine
# (scripts/test_windows.sh), then everything else; ends with CTest's summary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/test_windows.sh"
"$here/scripts/build.sh"
build_dir=${ZEPHLIN_BUILD_DIR:-$here/build}
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
