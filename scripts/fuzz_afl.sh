#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers on a developer's machine (never in CI).
#
#   scripts/fuzz_afl.sh [seconds per target] [target ...]
#
# Builds the fuzz driver (desktop/fuzz/fuzz_driver_main.cpp) with AFL++'s GCC plugin compiler in
# build-afl/, then runs afl-fuzz on each target (all of them when none is named) for the given time
# (default 60 s), starting from its committed corpus in desktop/fuzz/corpus/<target>/. Prints each
# target's executions per second and copies every crashing input it found into that corpus as
# crash-<id>; such an input fails the normal test run until the fault is fixed.
#
# Debian's GCC plugin refuses a compiler build other than the one it was made with ("GCC and plugin
# have incompatible versions"); the script then says so and uses AFL++'s assembler instrumentation
# (afl-g++) instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$here/build-afl"
out="$build/afl-out"

compiler=afl-g++-fast
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' > "$probe/probe.cpp"
if ! AFL_QUIET=1 "$compiler" -std=c++23 "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "[afl] $compiler cannot compile here (its GCC plugin does not load); using afl-g++"
  compiler=afl-g++
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$(command -v "$compiler")" -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
AFL_QUIET=1 cmake --build "$build" --target fuzz_driver --parallel 2
driver="$build/desktop/fuzz/fuzz_driver"

if (($# == 0)); then
  mapfile -t targets < <(find "$here/desktop/fuzz/corpus" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
else
  targets=("$@")
fi

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export ZEPHLIN_FUZZ_SCRATCH="$build/afl-scratch"
for target in "${targets[@]}"; do
  corpus="$here/desktop/fuzz/corpus/$target"
  rm -rf "$out/$target"
  mkdir -p "$out/$target"
  echo "[afl] $target for ${seconds}s"
  afl-fuzz -i "$corpus" -o "$out/$target" -V "$seconds" -t 2000 -m none -- "$driver" "$target" >"$out/$target.log" 2>&1 || {
    echo "[afl] afl-fuzz failed for $target; the end of its log:"
    tail -20 "$out/$target.log"
    continue
  }
  stats="$out/$target/default/fuzzer_stats"
  execs=$(awk -F: '/^execs_done/ {gsub(/ /, "", $2); print $2}' "$stats")
  rate=$(awk -F: '/^execs_per_sec/ {gsub(/ /, "", $2); print $2}' "$stats")
  paths=$(awk -F: '/^corpus_count/ {gsub(/ /, "", $2); print $2}' "$stats")
  crashes=0
  for crash in "$out/$target"/default/crashes/id:*; do
    [ -f "$crash" ] || continue
    crashes=$((crashes + 1))
    cp "$crash" "$corpus/crash-$(sha256sum "$crash" | cut -c1-16)"
  done
  echo "[afl] $target: $execs executions, $rate per second, $paths inputs in the queue, $crashes crashing inputs copied into $corpus"
done
