#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: first the Windows build's tests under Wine
# (scripts/test_windows.sh); then the normal tree and a sanitizer tree (AddressSanitizer with leak
# checks, and UndefinedBehaviorSanitizer) built side by side; then every test of the normal tree,
# and the GoogleTest executables and end-to-end runs of the sanitizer tree, where any report of any
# process fails the command. Ends with both CTest summaries.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
. "$here/scripts/ccache.sh"
started=$(date +%s)
"$here/scripts/test_windows.sh"

build_dir=${ZEPHLIN_BUILD_DIR:-$here/build}
asan_dir=${ZEPHLIN_ASAN_BUILD_DIR:-$here/build-asan}
built_at=$(date +%s)
# The interface first: the sanitizer tree embeds what the normal tree builds into desktop/ui/dist.
ZEPHLIN_BUILD_DIR=$build_dir "$here/scripts/build.sh" zephlin_ui
# Then both trees at once: the compiles share the cores, and one tree's links and slow units
# overlap the other's compiles.
ZEPHLIN_BUILD_DIR=$build_dir "$here/scripts/build.sh" &
normal_build=$!
(ZEPHLIN_BUILD_DIR=$asan_dir ZEPHLIN_SANITIZE=address,undefined "$here/scripts/build.sh" 2>&1 | sed -u 's/^/[asan] /') &
asan_build=$!
build_status=0
wait "$normal_build" || build_status=1
wait "$asan_build" || build_status=1
if ((build_status != 0)); then
  echo "[test] the build failed" >&2
  exit 1
fi
echo "[test] both trees built in $(($(date +%s) - built_at)) s"

normal_log=$build_dir/ctest.log
asan_log=$asan_dir/ctest.log
normal_status=0
(cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@") 2>&1 | tee "$normal_log" ||
  normal_status=1

# Every process of the sanitizer run (test executables, the program under the end-to-end tests,
# the fake tools tests start) writes its reports to files here: a report of a child whose exit a
# test does not look at still fails the run. Each file's name carries its executable's, which is
# all a report names when its process ends before the stack is written.
reports=$asan_dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
supp=$here/desktop/tools/sanitizers
asan_status=0
(
  cd "$asan_dir"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_exe_name=1:log_path=$reports/asan"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=$reports/ubsan"
  # An instrumented crash-harness child takes about 0.3 s to start against 12 ms in the normal
  # tree, which runs the full count of kills: here fewer kills look for memory faults in the same
  # writers, in the time the normal tree takes.
  export ZEPHLIN_CRASH_KILLS=${ZEPHLIN_CRASH_KILLS:-100}
  # Only what is built with the sanitizers: the interface's and the page scripts' tests run in
  # node and Chromium alone, the include check in Python.
  ctest --output-on-failure --parallel "$(nproc)" --timeout 900 -E '^(shell_pages|include_rules)$' "$@"
) 2>&1 | sed -u 's/^/[asan] /' | tee "$asan_log" || asan_status=1
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "[asan] ---- $(basename "$report") ----"
    cat "$report"
  done
  echo "[asan] sanitizer reports above: $(ls "$reports" | wc -l) process(es)" >&2
  asan_status=1
fi

summary() { sed -n '/tests passed\|tests failed out of/,$p' "$1"; }
echo
echo "==== tests (normal build) ===="
summary "$normal_log"
echo "==== tests (AddressSanitizer + UndefinedBehaviorSanitizer build) ===="
summary "$asan_log"
echo "[test] all steps $(($(date +%s) - started)) s"
((normal_status == 0 && asan_status == 0))
