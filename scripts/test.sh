#!/usr/bin/env bash
# Checks the module layering from the include lines, then builds and runs
# every test: first under AddressSanitizer and UBSan, then the tests whose
# threads share state (listed below) under ThreadSanitizer, then a short run of each fuzz target on its seed corpus,
# then the default build, whose CTest summary ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
python3 scripts/check_layering.py
bash scripts/build.sh asan
export NO_COLOR=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j "$jobs" --timeout 600
# Only the binaries whose readers and writers run on separate threads: a whole
# tree under ThreadSanitizer would cost more CI time than it finds.
[ -f build/tsan/build.ninja ] || cmake --preset tsan >&2
tsan_tests=(
  store_model_test
  memtable_test
  outgoing_test
  signal_queue_test
  sentiment_test
)
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}" >&2
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" KAVRO_MODEL_STEPS="${TSAN_MODEL_STEPS:-400}" \
    "build/tsan/tests/$t"
done
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
bash scripts/build.sh default
ctest --preset default -j "$jobs" --timeout 600
