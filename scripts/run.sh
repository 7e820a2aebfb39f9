#!/usr/bin/env bash
# Sets up a fresh machine, builds the program (and the interface it embeds, nothing of the tests or
# benchmarks), and starts zephlin-desktop.
#
# With --world it builds the road build of the program and its world instead, and starts the program
# in a window against that world (desktop/tests/e2e/road/try_world.mjs): every outside service a
# local stand-in, the road's moves typed in this terminal, and everything torn down when the program
# ends or Ctrl-C is pressed here.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ZEPHLIN_BUILD_DIR:-$here/build}
if [ "${1:-}" = "--world" ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
    echo "run.sh --world opens Zephlin in a window, and there is no display here (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
    echo "Run it on a virtual display, xvfb-run -a scripts/run.sh --world, or from a desktop session." >&2
    exit 2
  fi
  "$here/scripts/setup.sh"
  "$here/scripts/build.sh" zephlin-desktop-road road_world
  exec node "$here/desktop/tests/e2e/road/try_world.mjs" "$build_dir/desktop/zephlin-desktop-road" \
    "$build_dir/desktop/tests/e2e/road_world"
fi
"$here/scripts/setup.sh"
"$here/scripts/build.sh" zephlin-desktop
exec "$build_dir/desktop/zephlin-desktop" "$@"
