#!/usr/bin/env bash
# Cross-builds the Windows list (desktop/cross) with mingw-w64 into its own build folder and runs
# each test executable under Wine, headless, in a fresh private Wine prefix with Wine's own debug
# output off. Prints GoogleTest's summary of each executable and the step's time; fails when a file
# of the list does not compile or a test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ZEPHLIN_WINDOWS_BUILD_DIR:-$here/build-windows}
. "$here/scripts/ccache.sh"
started=$(date +%s)

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ]; then
  echo "[windows] Wine is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

cmake -S "$here/desktop/cross" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/desktop/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
built=$(date +%s)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/zephlin-wine.XXXXXX")
cleanup() {
  WINEPREFIX="$prefix" "${wine%64}server64" -k 2>/dev/null || WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# The prefix is made once, before the first test, so its set-up time is not a test's.
"$wine" wineboot --init >/dev/null 2>&1 || true

failed=()
while read -r test; do
  [ -n "$test" ] || continue
  log="$prefix/$test.log"
  status=0
  (cd "$build_dir" && timeout 600 "$wine" "./$test.exe") >"$log" 2>&1 || status=$?
  echo "[windows] $test"
  if ((status != 0)); then
    cat "$log"
    failed+=("$test")
  else
    # GoogleTest's summary, and each skipped test with the reason it gives (the call Wine lacks).
    tr -d '\r' <"$log" | awk '
      / Skipped$/ { getline reason; next }
      /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { print "    skipped " $4 ": " reason; next }
      /^\[==========\] .* ran/ || /^\[  PASSED  \]/ || /^\[  SKIPPED \] [0-9]+ test/ { print }'
  fi
done < "$build_dir/windows_tests.txt"

ended=$(date +%s)
echo "[windows] build $((built - started)) s, tests $((ended - built)) s, step $((ended - started)) s"
if ((${#failed[@]})); then
  echo "[windows] failed: ${failed[*]}" >&2
  exit 1
fi
