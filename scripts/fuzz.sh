#!/usr/bin/env bash
# Builds the libFuzzer targets (in the asan preset: clang with ASan and UBSan) and runs
# each for a while on a copy of its seed corpus; fails when a target finds a crash.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

targets=()
for src in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done

[ -f build/asan/build.ninja ] || cmake --preset asan >/dev/null
cmake --build build/asan --target "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="build/asan/fuzz-artifacts"
mkdir -p "$artifacts"

# The targets are single-threaded: one a core at a time.
run_target() {
  local t="$1" name="${1%_fuzz}" corpus="$work/${1%_fuzz}"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$t-")
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  if ! "build/asan/fuzz/$t" "${args[@]}" "$corpus" 2>"$work/$t.log"; then
    tail -n 60 "$work/$t.log" >&2
    echo "fuzz: $t FAILED after ${seconds}s; the input is in $artifacts/" >&2
    return 1
  fi
  echo "fuzz: $t for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$work/$t.log" | tr -s ' ')" >&2
}
export -f run_target
export work artifacts seconds
printf '%s\n' "${targets[@]}" | xargs -d '\n' -P "$(nproc)" -I{} bash -c 'run_target "$1"' _ {}
