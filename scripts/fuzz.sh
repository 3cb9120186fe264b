#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset) and runs each for the given time,
# starting from its seed corpus in tests/fuzz/<name>/. New inputs the fuzzer
# finds go to build/fuzz/corpus/<name>/, never into the repository; a crash
# or leak lands in build/fuzz/findings/ and makes the script fail.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]    (default: 60 s, every target)
#
# Prints one line per target: executions per second, coverage (edges and
# features, as libFuzzer counts them), and findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in tests/fuzz/*/; do targets+=("$(basename "$d")"); done
fi
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

mkdir -p build/fuzz/findings build/fuzz/logs
failed=0
printf '%-12s %12s %8s %8s %s\n' target "execs/s" cov ft findings
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  log=build/fuzz/logs/$t.log
  rm -f build/fuzz/findings/"$t"-*
  status=0
  # A whole minute of one fuzzing process spreads over both cores poorly;
  # one job is what the figures below are per.
  build/fuzz/fuzz_"$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="build/fuzz/findings/$t-" \
    "$corpus" "tests/fuzz/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  found=$(find build/fuzz/findings -name "$t-*" | wc -l)
  printf '%-12s %12s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "fuzz: $t failed (exit $status); its log: $log" >&2
    tail -n 30 "$log" >&2
  fi
done
exit "$failed"
