#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang with ASan and UBSan) and runs
# each for a while on a copy of its seed corpus; fails when a target finds a crash.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

targets=()
for src in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="build/fuzz/artifacts"
mkdir -p "$artifacts"

status=0
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$t-")
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "build/fuzz/fuzz/$t" "${args[@]}" "$corpus" 2>"$work/$t.log"; then
    tail -n 60 "$work/$t.log" >&2
    echo "fuzz: $t FAILED; the input is in $artifacts/" >&2
    status=1
  else
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$t.log" >&2 || true
  fi
done
exit "$status"
