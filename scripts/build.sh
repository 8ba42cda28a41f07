#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), installing what is missing first.
#   scripts/build.sh [preset [target...]]   (no target: everything)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
[ $# -eq 0 ] || shift
# The relay preset builds the relay alone: it needs only the relay's packages.
if [ "$preset" = relay ]; then bash scripts/setup.sh relay; else bash scripts/setup.sh; fi
jobs="$(nproc)"
# Configured each time, so that a build folder made before a preset changed
# (its compiler, say) takes the preset's settings again.
cmake --preset "$preset" >&2
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build --preset "$preset" -j "$jobs" "${targets[@]}" >&2
