#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs each
# for the given number of seconds, all at once, on seed corpora made by the fixture writers.
#   tools/fuzz.sh SECONDS [TARGET...]     targets: tileset map subtile run whole_run rnc schematic import map_import diff web_record (default: all)
# With DORVILEK_FUZZ_RUNS=N each target also stops once it has run N inputs (a campaign's goal).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: tools/fuzz.sh SECONDS [TARGET...]}
shift
targets=("$@")
((${#targets[@]})) || targets=(tileset map subtile run whole_run rnc schematic import map_import diff web_record)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
out=build/fuzz
"$out/fuzz_seeds" "$out/seeds"
mkdir -p "$out/artifacts"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  "$out/fuzz_$t" "$out/corpus/$t" "$out/seeds/$t" -max_total_time="$seconds" -rss_limit_mb=1024 \
    -malloc_limit_mb=1024 -timeout=10 -max_len=300000 -print_final_stats=1 ${DORVILEK_FUZZ_RUNS:+-runs=$DORVILEK_FUZZ_RUNS} \
    -artifact_prefix="$out/artifacts/$t-" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' || echo '?')
  corpus=$(find "$out/corpus/$t" -type f | wc -l)
  printf 'fuzz %-8s %-6s %12s runs, corpus %s inputs\n' "$t" "$result" "$runs" "$corpus"
  [[ $result == ok ]] || tail -40 "$out/$t.log"
done
exit $status
