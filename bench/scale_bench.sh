#!/usr/bin/env bash
# The benchmark at scale, run by hand (not in CI): kavro-scale's two arms
# (through the writer, then plain LMDB puts of the same entries), first with
# the page cache unbounded, then with the process in a memory cgroup of
# LIMIT_MIB, page cache included. One store on the disk at a time per run;
# a run killed at the limit (out of memory) has its store and cgroup removed.
#
# usage: bench/scale_bench.sh [EVENTS (20000000)] [LIMIT_MIB (2048)] [DIR (/tmp)]
#        CACHE=unbounded|bounded|both (both) picks the settings;
#        KAVRO_SCALE names the binary (build/default/bench/kavro-scale);
#        KAVRO_SCALE_ARGS adds arguments (--window 1000, say).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KAVRO_SCALE:-$root/build/default/bench/kavro-scale}
events=${1:-20000000}
limit=${2:-2048}
base=${3:-/tmp}
cache=${CACHE:-both}
[ -x "$bin" ] || { echo "scale_bench.sh: no $bin (cmake --build build/default --target kavro-scale)" >&2; exit 1; }

run() {
  local dir rc pid
  dir=$(mktemp -d "$base/kavro-scale-run-XXXXXX") || exit 1
  # shellcheck disable=SC2086
  "$bin" --events "$events" --dir "$dir" ${KAVRO_SCALE_ARGS:-} "$@" &
  pid=$!
  wait "$pid"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 137 ] && echo "scale_bench.sh: killed (SIGKILL: out of memory at the limit?) $*"
    # What a killed run leaves behind: its store and its memory cgroup.
    find /sys/fs/cgroup/memory -maxdepth 4 -type d -name "kavro-scale-$pid" -exec rmdir {} \; 2>/dev/null
  fi
  rm -rf "$dir"
  return "$rc"
}

status=0
case "$cache" in unbounded|both) run || status=$? ;; esac
case "$cache" in bounded|both) run --cache-limit-mib "$limit" || status=$? ;; esac
exit "$status"
