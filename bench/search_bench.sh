#!/usr/bin/env bash
# The search benchmarks at 1M events, run by hand on a quiet machine (not in
# CI): RUNS runs of each half, then the median of every figure beside its
# target (bench_medians.py).
#   reads   kavro-search-run-bench on its plain corpus (in process, 20
#           segments and merged, 1 and 8 threads, beside SQLite FTS5, Xapian
#           and the scan of every record), then kavro-load's "words" scenario
#           over a copy of that store and merged index
#   ranked  the same bench with --engagement 1000000 ("sort:top", "sort:hot"
#           and COUNT with a common word, beside FTS5's count(*)), then
#           kavro-load's "words-ingest" over a copy of that corpus
# A corpus is built on the first run that lacks it and kept under CACHE.
# Pinning is the caller's: taskset -c 0-10 bench/search_bench.sh reads.
#
# usage: bench/search_bench.sh reads|ranked [OUT]
#        OUT (bench-out/search-<half>-<time>) gets each run's output and medians.txt;
#        BUILD (build/default), CACHE (/tmp/kavro-search-run-bench), RUNS (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
half=${1:-}
case "$half" in
  reads) engagement=() corpus=search-run-1000000-64 scenario=words ;;
  ranked) engagement=(--engagement 1000000) corpus=search-run-1000000-64-engagement-1000000 scenario=words-ingest ;;
  *) echo "usage: bench/search_bench.sh reads|ranked [OUT]" >&2; exit 2 ;;
esac
build=${BUILD:-$root/build/default}
cache=${CACHE:-/tmp/kavro-search-run-bench}
runs=${RUNS:-3}
out=${2:-$root/bench-out/search-$half-$(date +%Y%m%d-%H%M%S)}
bench=$build/bench/kavro-search-run-bench
load=$build/bench/kavro-load
relay=$build/src/kavro-relay
for b in "$bench" "$load" "$relay"; do
  [ -x "$b" ] || { echo "search_bench.sh: no $b (cmake --build $build)" >&2; exit 1; }
done
mkdir -p "$out"
"$bench" --cache "$cache" "${engagement[@]}" --build-only >&2
corpus=$cache/$corpus
for run in $(seq 1 "$runs"); do
  echo "search_bench.sh: run $run of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  "$bench" --cache "$cache" "${engagement[@]}" > "$out/inproc-$run.txt"
  "$load" --relay "$relay" --cores 8 --only "$scenario" --words-db "$corpus/data/db" \
    --words-index "$corpus/search-merged" --words "$corpus/words.txt" > "$out/$scenario-$run.txt"
done
python3 "$root/bench/bench_medians.py" "$out" "$runs" "inproc=in process" "$scenario=over WebSocket" | tee "$out/medians.txt"
