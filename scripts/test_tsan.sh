#!/usr/bin/env bash
# ThreadSanitizer run of the tests that need no window, outside CI: builds build-tsan/ with
# ZEPHLIN_SANITIZE=thread and runs its GoogleTest executables there, but the test that starts the
# desktop program (Qt WebEngine is not built for ThreadSanitizer). Every process writes its reports
# to build-tsan/sanitizer-reports/; prints CTest's summary, then each kind of report with its count
# and the project frame it names first. Fails when a test fails or any report is written.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/ccache.sh"
build_dir=${ZEPHLIN_TSAN_BUILD_DIR:-$here/build-tsan}
started=$(date +%s)
# A sanitizer tree embeds the interface that a normal tree built.
[ -f "$here/desktop/ui/dist/index.html" ] || "$here/scripts/build.sh" zephlin_ui
ZEPHLIN_BUILD_DIR=$build_dir ZEPHLIN_SANITIZE=thread "$here/scripts/build.sh"
built=$(date +%s)

reports=$build_dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
(
  cd "$build_dir"
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$here/desktop/tools/sanitizers/tsan.supp"
  ctest --output-on-failure --parallel "$(nproc)" --timeout 900 \
    -E '^(e2e_.*|ui\..*|shell_pages|include_rules|Program\..*)$' "$@"
) 2>&1 | tee "$build_dir/ctest.log" || status=1
ended=$(date +%s)

count=$(find "$reports" -type f | wc -l)
echo "[tsan] build $((built - started)) s, tests $((ended - built)) s"
echo "[tsan] processes with reports: $count"
if ((count > 0)); then
  status=1
  # Each kind of warning, and the first frame of ours in it (desktop/src or desktop/testing).
  cat "$reports"/* | awk '
    /^WARNING: ThreadSanitizer:/ { kind = $0; sub(/ \(pid=[0-9]+\)$/, "", kind); frame = ""; next }
    kind != "" && frame == "" && /desktop\/(src|testing)\// { frame = $NF; sub(/.*desktop\//, "desktop/", frame) }
    /^SUMMARY: ThreadSanitizer:/ && kind != "" { print kind " @ " (frame == "" ? "(no frame of ours)" : frame); kind = "" }
  ' | sort | uniq -c | sort -rn
fi
exit "$status"
