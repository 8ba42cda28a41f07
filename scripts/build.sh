#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), installing what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
jobs="$(nproc)"
[ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >&2
cmake --build --preset "$preset" -j "$jobs" >&2
