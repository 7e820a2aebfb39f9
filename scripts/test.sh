#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: first the Windows build's tests under Wine
# (scripts/test_windows.sh); then the normal tree and a sanitizer tree (AddressSanitizer with leak
# checks, and UndefinedBehaviorSanitizer), each built and then tested, the two side by side: every
# test of the normal tree, and the GoogleTest executables and end-to-end runs of the sanitizer tree,
# where any report of any process fails the command. Ends with both CTest summaries and a table of
# the phases (wall and processor seconds of each), the engine client runs of each tree's test
# worlds, the test time of each CTest label and each tree's slowest tests.
#
# On fewer than 4 cores the sanitizer tree is left out (the normal tree always builds and runs every
# test): its build alone takes as long there as the normal tree's, and both together with the tests
# take longer than CI allows. ZEPHLIN_ASAN=1 or 0 says otherwise; ZEPHLIN_ASAN_PODMAN=0 leaves out
# only its Podman tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
started=$(date +%s)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ---- the phase table ------------------------------------------------------------------------------
# timed NAME COMMAND...: runs the command and adds a row "NAME|wall s|processor s" (the command and
# every child it waited for) to the table; answers the command's status.
timed() {
  local name=$1 status=0 wall user sys
  local figures=$scratch/time.$BASHPID
  shift
  /usr/bin/time -f '%e %U %S' -o "$figures" "$@" || status=$?
  read -r wall user sys < <(tail -1 "$figures")
  awk -v name="$name" -v wall="$wall" -v cpu="$user + $sys" \
    'BEGIN { split(cpu, t, / \+ /); printf "%s|%.0f|%.0f\n", name, wall, t[1] + t[2] }' >>"$scratch/phases"
  return "$status"
}
# This run's compiler cache hits and misses, from the counts before and after.
cache_counts() {
  command -v ccache >/dev/null || { echo 0 0; return; }
  ccache --print-stats 2>/dev/null | awk -F'\t' '$1 ~ /^(direct|preprocessed)_cache_hit$/ { hit += $2 }
    $1 == "cache_miss" { miss += $2 } END { print hit + 0, miss + 0 }'
}

# /usr/bin/time itself comes with the packages, so the set-up is timed by hand.
"$here/scripts/setup.sh"
echo "setup|$(($(date +%s) - started))|" >>"$scratch/phases"
. "$here/scripts/ccache.sh"
read -r hits_before misses_before <<<"$(cache_counts)"

timed "Windows build and tests under Wine" "$here/scripts/test_windows.sh"

cores=$(nproc)
build_dir=${ZEPHLIN_BUILD_DIR:-$here/build}
asan_dir=${ZEPHLIN_ASAN_BUILD_DIR:-$here/build-asan}
asan=${ZEPHLIN_ASAN:-$((cores >= 4 ? 1 : 0))}
asan_podman=${ZEPHLIN_ASAN_PODMAN:-1}
asan_podman_flag=ON
if ((asan == 0)); then
  echo "[test] $cores cores: the sanitizer tree is left out (the normal tree runs every test)"
elif ((asan_podman == 0)); then
  asan_podman_flag=OFF
  echo "[test] the sanitizer tree leaves out its Podman tests (the normal tree runs them)"
fi
# Many tests wait on Podman, a server or a child most of their time: on a small machine a few more
# run at once than there are cores.
jobs=$((cores >= 4 ? cores : 4))

# The interface first: the sanitizer tree embeds what the normal tree builds into desktop/ui/dist.
timed "interface build" env ZEPHLIN_BUILD_DIR="$build_dir" "$here/scripts/build.sh" zephlin_ui

normal_log=$build_dir/ctest.log
asan_log=$asan_dir/ctest.log
reports=$asan_dir/sanitizer-reports
supp=$here/desktop/tools/sanitizers

# Each tree is built and then tested; the two trees go side by side, so one tree's links and slow
# units overlap the other's compiles. A tree's tests wait until both builds are over: the sanitizer
# tree's tests are the run's long pole, and with an empty compiler cache its build, starved by the
# normal tree's tests, ended 40 minutes in. Each writes its status: 0 passed, 1 the build failed, 2
# a test failed.
built() {
  touch "$scratch/$1.built"
  if ((asan)); then
    while [[ ! -e $scratch/normal.built || ! -e $scratch/asan.built ]]; do sleep 1; done
  fi
}
normal_tree() {
  if ! timed "normal tree: build" env ZEPHLIN_BUILD_DIR="$build_dir" "$here/scripts/build.sh"; then
    echo 1 >"$scratch/normal.status"
    touch "$scratch/normal.built"
    return
  fi
  built normal
  local status=0
  # The test worlds' `podman` wrapper writes a line per engine client run (and per compose run) here.
  export ZEPHLIN_PODMAN_RUN_LOG=$scratch/engine-runs.normal
  (cd "$build_dir" && timed "normal tree: tests" ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@") 2>&1 |
    tee "$normal_log" || status=2
  echo "$status" >"$scratch/normal.status"
}
asan_tree() {
  if ! timed "sanitizer tree: build" env ZEPHLIN_BUILD_DIR="$asan_dir" ZEPHLIN_SANITIZE=address,undefined \
    ZEPHLIN_CMAKE_ARGS="-DZEPHLIN_PODMAN_TESTS=$asan_podman_flag" "$here/scripts/build.sh"; then
    echo 1 >"$scratch/asan.status"
    touch "$scratch/asan.built"
    return
  fi
  built asan
  # Every process of the sanitizer run (test executables, the program under the end-to-end tests,
  # the fake tools tests start) writes its reports to files here: a report of a child whose exit a
  # test does not look at still fails the run. Each file's name carries its executable's, which is
  # all a report names when its process ends before the stack is written.
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    cd "$asan_dir"
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_exe_name=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=$reports/ubsan"
    # An instrumented crash-harness child takes about 0.3 s to start against 12 ms in the normal
    # tree, which runs the full count of kills: here fewer kills look for memory faults in the
    # same writers, in the time the normal tree takes.
    export ZEPHLIN_CRASH_KILLS=${ZEPHLIN_CRASH_KILLS:-100}
    export ZEPHLIN_PODMAN_RUN_LOG=$scratch/engine-runs.asan
    # The tree holds only what is built with the sanitizers: the interface's and the page
    # scripts' tests and the source checks run in the normal tree alone.
    timed "sanitizer tree: tests" ctest --output-on-failure --parallel "$jobs" --timeout 900 "$@"
  ) 2>&1 | tee "$asan_log" || status=2
  echo "$status" >"$scratch/asan.status"
}
# Both print as they go, the sanitizer tree's lines marked; each tree's tests also go to its log.
normal_tree "$@" &
normal_job=$!
if ((asan)); then
  (asan_tree "$@" 2>&1 | sed -u 's/^/[asan] /') &
  wait "$!" || true
fi
wait "$normal_job" || true
normal_status=$(cat "$scratch/normal.status" 2>/dev/null || echo 1)
asan_status=0
if ((asan)); then asan_status=$(cat "$scratch/asan.status" 2>/dev/null || echo 1); fi
if ((normal_status == 1 || asan_status == 1)); then
  echo "[test] the build failed" >&2
  exit 1
fi

if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "[asan] ---- $(basename "$report") ----"
    cat "$report"
  done
  echo "[asan] sanitizer reports above: $(ls "$reports" | wc -l) process(es)" >&2
  asan_status=2
fi

summary() { sed -n '/tests passed\|tests failed out of/,/^Label Time Summary/p' "$1" | sed '/^Label Time Summary/d'; }
# CTest's own sum of test time per label (podman, reliability, e2e, ui), in processor seconds.
labels() { sed -n '/^Label Time Summary/,/^Total Test time/p' "$1" | sed '/^Label Time Summary/d'; }
# The slowest ten tests, from CTest's lines "  12/1088 Test  #34: name ....   Passed   56.78 sec".
# sed, unlike head, reads to the end: under pipefail a sort cut off by a closed pipe fails the command.
slowest() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && $NF == "sec" { printf "%10.1f s  %s\n", $(NF - 1), $4 }' "$1" |
    sort -rn | sed -n 1,10p
}
echo
echo "==== tests (normal build) ===="
summary "$normal_log"
echo "==== tests (AddressSanitizer + UndefinedBehaviorSanitizer build) ===="
if ((asan == 0)); then
  echo "(left out on $cores cores: the sanitizer tree runs from 4 cores up, or with ZEPHLIN_ASAN=1)"
else
  summary "$asan_log"
  if ((asan_podman == 0)); then echo "(its Podman tests were left out)"; fi
fi

echo
echo "==== phases ($cores cores, $jobs tests at once; the two trees' phases overlap) ===="
printf '%-40s %8s %8s\n' "phase" "wall s" "cpu s"
while IFS='|' read -r name wall cpu; do
  printf '%-40s %8s %8s\n' "$name" "$wall" "$cpu"
done <"$scratch/phases"
printf '%-40s %8s\n' "all" "$(($(date +%s) - started))"
# Lines "podman COMMAND" (a run of the engine's client) and "compose" (a run of the stand-in).
engine_runs() {
  local log=$scratch/engine-runs.$1
  [[ -f $log ]] || { echo "0 engine client runs, 0 compose runs"; return; }
  awk '$1 == "podman" { p++ } $1 == "compose" { c++ } END { printf "%d engine client runs, %d compose runs\n", p, c }' "$log"
}
echo "---- the test worlds' engine clients (the Podman label and the end-to-end worlds) ----"
printf '%-40s %s\n' "normal tree" "$(engine_runs normal)"
if ((asan)); then printf '%-40s %s\n' "sanitizer tree" "$(engine_runs asan)"; fi
echo "---- test time by label, normal tree ----"
labels "$normal_log"
if ((asan)); then
  echo "---- test time by label, sanitizer tree ----"
  labels "$asan_log"
fi
echo "---- slowest tests, normal tree ----"
slowest "$normal_log"
if ((asan)); then
  echo "---- slowest tests, sanitizer tree ----"
  slowest "$asan_log"
fi
# A failed test's own assertions, last, where a reader of the run's tail sees them: CTest prints each
# failed test's output after its result line, among the other tests' lines.
failures() {
  grep -A16 -E ': Failure$|^\[  FAILED  \]|Sanitizer|timed out|\*\*\*Timeout' "$1" | sed -n 1,120p
}
for tree in normal asan; do
  log=$normal_log status=$normal_status
  if [[ $tree == asan ]]; then log=$asan_log status=$asan_status; fi
  if ((status != 0)) && [[ -f $log ]]; then
    echo "---- what the failed tests said, $tree tree ----"
    failures "$log" || true
  fi
done
read -r hits_after misses_after <<<"$(cache_counts)"
echo "---- compiler cache: $((hits_after - hits_before)) hits, $((misses_after - misses_before)) misses ----"
((normal_status == 0 && asan_status == 0))
