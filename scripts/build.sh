#!/usr/bin/env bash
# Configures and builds everything (program, tests, benchmarks) into build/, or the targets named.
# ZEPHLIN_SANITIZE (address,undefined; thread) makes an instrumented tree instead, which embeds the
# interface a normal tree already built into desktop/ui/dist. ZEPHLIN_CMAKE_ARGS adds settings.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/ccache.sh"
build_dir=${ZEPHLIN_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ZEPHLIN_BUILD_TYPE:-RelWithDebInfo}" \
  -DZEPHLIN_SANITIZE="${ZEPHLIN_SANITIZE:-}" ${ZEPHLIN_CMAKE_ARGS:-} >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" --parallel "${ZEPHLIN_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
