#!/usr/bin/env bash
# Builds and runs every test: first under AddressSanitizer and UBSan, then a short
# run of each fuzz target on its seed corpus, then the default build, whose CTest
# summary ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
bash scripts/build.sh asan
export NO_COLOR=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j "$jobs" --timeout 600
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
bash scripts/build.sh default
ctest --preset default -j "$jobs" --timeout 600
