#!/usr/bin/env bash
# Builds, then runs every benchmark in build/desktop (each `*_bench` program, the start-up benchmark
# beside its yardsticks and the page round trip in the real window) one after the other, and prints
# one table of their figures, ratios and goals, with the machine's load beside them. Goals are
# printed, never enforced: the command fails only when a benchmark cannot run.
#
#   scripts/bench.sh                 everything
#   scripts/bench.sh pull startup    only the benchmarks whose names contain one of the words
#   ZEPHLIN_BENCH_SKIP_BUILD=1       use the build as it is
#   ZEPHLIN_STARTUP_ROUNDS=15, ZEPHLIN_PAGE_CALLS=3000
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ZEPHLIN_BUILD_DIR:-$here/build}
[[ ${ZEPHLIN_BENCH_SKIP_BUILD:-} == 1 ]] || "$here/scripts/build.sh"
bin="$build_dir/desktop"
out=$(mktemp -d "${TMPDIR:-/tmp}/zephlin-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

filters=("$@")
wanted() {
  ((${#filters[@]} == 0)) && return 0
  for word in "${filters[@]}"; do [[ $1 == *"$word"* ]] && return 0; done
  return 1
}

failed=()
run() {  # name, command...: the figures go to $out/<name>.json, the run's own output to the terminal
  local name=$1
  shift
  wanted "$name" || return 0
  echo "== $name ($(uptime | sed 's/.*load average/load average/'))"
  if ! "$@"; then
    echo "!! $name could not run" >&2
    failed+=("$name")
  fi
}

for program in "$bin"/*_bench; do
  [[ -x $program ]] || continue
  name=$(basename "$program")
  run "$name" env BENCH_JSON="$out/$name.rows.json" \
    "$program" --benchmark_out="$out/$name.gbench.json" --benchmark_out_format=json
done
run startup_bench env BENCH_JSON="$out/startup_bench.rows.json" \
  node "$here/desktop/bench/startup_bench.mjs" "$bin/zephlin-desktop" "$bin/bare_webengine" "${ZEPHLIN_STARTUP_ROUNDS:-15}"
run page_bench env BENCH_JSON="$out/page_bench.rows.json" \
  node "$here/desktop/bench/page_bench.mjs" "$bin/zephlin-desktop" "${ZEPHLIN_PAGE_CALLS:-3000}" "$bin/bare_webengine"

echo
echo "== all figures ($(uptime | sed 's/.*load average/load average/'))"
python3 - "$out" <<'PY'
import json, pathlib, sys
rows = []
for path in sorted(pathlib.Path(sys.argv[1]).iterdir()):
    data = json.loads(path.read_text() or 'null')
    if path.name.endswith('.gbench.json'):
        bench = path.name[: -len('.gbench.json')]
        for b in data.get('benchmarks', []):
            if b.get('run_type') == 'aggregate' and b.get('aggregate_name') != 'median':
                continue
            if b.get('error_occurred'):
                rows.append((bench, b['name'], 'skipped', '', b.get('error_message', '')[:60]))
                continue
            extra = ', '.join(f'{k} {v:g}' for k, v in b.items()
                              if isinstance(v, (int, float)) and k not in (
                                  'family_index', 'per_family_instance_index', 'repetitions', 'repetition_index',
                                  'threads', 'iterations', 'real_time', 'cpu_time'))
            rows.append((bench, b['name'], f"{b['real_time']:.3f}", b.get('time_unit', ''), extra))
    elif path.name.endswith('.rows.json'):
        for r in data or []:
            goal = f"goal at most {r['goal']:g}" if r.get('goal') is not None else ''
            rows.append((r['bench'] + '_bench', r['figure'], f"{r['value']:.3f}", r['unit'], goal))
widths = [max(len(str(r[i])) for r in rows + [('benchmark', 'figure', 'value', 'unit', 'notes')]) for i in range(5)]
line = lambda r: '  '.join(str(c).ljust(w) if i != 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
print(line(('benchmark', 'figure', 'value', 'unit', 'notes')))
print('  '.join('-' * w for w in widths))
for r in rows:
    print(line(r))
PY
if ((${#failed[@]})); then
  echo "could not run: ${failed[*]}" >&2
  exit 1
fi
