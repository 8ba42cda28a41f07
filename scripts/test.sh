#!/usr/bin/env bash
# Checks the module layering from the include lines, then builds and runs
# every test: first under AddressSanitizer and UBSan (the asan build, which
# holds the fuzz targets too), then the tests whose threads share state (listed
# below) under ThreadSanitizer, then a short run of each fuzz target on its seed
# corpus, then, in the default build, the program, the benchmarks that tests
# run and the tests the ASan stage left out or that skipped themselves there;
# its CTest summary ends the output. Each test so runs once in one of the two
# builds (and the threaded ones under ThreadSanitizer as well).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# One test more than cores at a time: the tests stand waiting on sockets,
# timers and child processes for a share of their run (the idle share the
# timing lines show), which the further test takes up.
test_jobs=$((jobs + 1))
# A line of timing as each stage ends, in seconds since the run began, with
# the share of this run's cores that stood idle meanwhile (CPU that a build
# beside the stage could have had): where CI's time goes. The builds beside a
# stage say when they ended too.
run_start="$(date +%s)"
stage_start="$run_start"
cores="$(python3 -c 'import os; print(" ".join(f"cpu{c}" for c in sorted(os.sched_getaffinity(0))))')"
cpu_ticks() {
  awk -v cores=" $cores " 'index(cores, " " $1 " ") { for (i = 2; i <= 9; i++) all += $i; idle += $5 + $6 }
    END { print all + 0, idle + 0 }' /proc/stat
}
read -r stage_ticks stage_idle <<< "$(cpu_ticks)"
stage_done() {
  local now ticks idle
  now="$(date +%s)"
  read -r ticks idle <<< "$(cpu_ticks)"
  echo "test.sh: $1 took $((now - stage_start)) s, ending at $((now - run_start)) s;" \
    "idle $(( (idle - stage_idle) * 100 / (ticks - stage_ticks > 0 ? ticks - stage_ticks : 1) ))%" >&2
  stage_start="$now" stage_ticks="$ticks" stage_idle="$idle"
}
export run_start
python3 scripts/check_layering.py
bash scripts/build.sh asan
stage_done "the layering check and the ASan build"
export NO_COLOR=1
# A build that runs beside a test stage, at nice 19: it takes the CPU the
# tests leave idle (waiting on processes, sockets and timers) and yields it
# whenever they want it. Its output is shown when it fails.
bg_pid=""
bg_log="$(mktemp)"
trap '[ -z "$bg_pid" ] || kill "$bg_pid" 2>/dev/null; rm -f "$bg_log" "${asan_report:-}"' EXIT
start_background() {
  (
    nice -n 19 "$@" &
    child=$!
    trap 'kill "$child" 2>/dev/null' TERM
    status=0
    wait "$child" || status=$?
    [ "$status" -ne 0 ] || echo "test.sh: the build beside ended at $(($(date +%s) - run_start)) s"
    exit "$status"
  ) > "$bg_log" 2>&1 &
  bg_pid=$!
}
wait_background() {
  if ! wait "$bg_pid"; then
    cat "$bg_log" >&2
    echo "test.sh: the build beside the tests failed: $*" >&2
    exit 1
  fi
  tail -n 1 "$bg_log" >&2
  bg_pid=""
}
# Only the binaries whose parts run on separate threads, each with a gtest
# filter where only some of its tests do: a whole tree (or a whole binary's
# single-threaded tests) under ThreadSanitizer would cost more CI time than it
# finds. They build beside the ASan tests; of an engine binary with a filter,
# that build compiles only the files of its filtered tests (TSAN_SOURCES in
# skarvel/CMakeLists.txt).
tsan_tests=(
  store_model_test
  "base_test:SpinSharedMutex.*"
  memtable_test
  outgoing_test
  signal_queue_test
  "live_monitors_test:LiveThreads.*:LiveMonitors*:-*SixteenMiB*:*LargeAnswer*"
  runtime_test
  query_task_test
  "req_test:LiveReqTest.*:ReqWireTest.*:-*NeverReads*:*TwentyMiB*:*NostrTools*"
  "json_cache_test:JsonCache.Concurrent*"
  "query_walks_test:IndexWalks.Concurrent*"
  connection_test
  "sentiment_test:SentimentFirstUse.*"
  count_table_test
  "count_req_test:CountEdges.*"
  wait_for_writes_test
  handoff_test
  preparers_test
  tickets_test
  sync_test
  "metrics_test:InitMetrics.*"
  "exposition_test:Rendering.*"
  metrics_server_test
  control_socket_test
  "control_protocol_test:LineLimits.*:-*64MiB*"
  control_client_test
  control_server_test
  signals_test
  event_accept_test
  "http_test:ServeTest.*:Nodelay/*:Kinds/*"
  "pending_records_test:PendingRecords.Concurrent*"
  "acme_client_test:ClientTest.*"
  "ranked_sorts_test:RankedSorts.*"
  "warm_test:WarmTest.*"
  "acme_account_test:AccountTest.*"
  upgrade_test
  "stats_test:StatsTest.PollsAtOnce*:StatsTest.StalePolls*"
  "routes_test:RoutesTest.*:ServedRoutesTest.Curl*:ServedRoutesTest.NostrTools*"
  start_relay_test
  "onion_key_test:OnionKeyFile.OfTwoThreads*"
  "tor_launch_test:LaunchTest.*:TorDaemon.*"
  plugin_test
  plugin_road_test
  "load_client_test:LoadClientConnection.*"
  "planning_test:PlannersTest.*"
  key_ranges_test
  "copy_test:CopyTables.*:WaitForRelayWrites.*"
  "compaction_test:CopyEnvironment.*:CompactDatabase.*"
  "sweep_test:SweepTest.ASweepWithReadAhead*:SweepTest.LeavesWhat*"
  "repack_test:RepackTest.RepacksMainAndBodiesWhileAThreadWrites:RepackTest.ASecondRepack*"
  "release_old_test:ReleaseOld.AReadTransaction*:ReleaseOld.AProcess*:ReleaseOld.TheSpawnedThread*"
  "export_test:ExportTest.AReaderThat*"
  "salvage_test:SalvageInProcess.*"
  "maintenance_cmd_test:WritingRecordsAnew.*:MaintenanceCommand.RepackThroughARelay*"
  "delete_cmd_test:DeleteCommand.TheRelay*"
  "relay_commands_test:RelayCommands.Repack*"
  "offline_deletion_test:OfflineDeletion.AFailureMidSweep*"
  "import_test:ImportHere.*:FeedRelay.*"
  "search_indexer_test:SearchIndexer*:-*Volume.*"
  search_feed_test
  "search_index_open_test:SearchIndexCommitTest.CommitsThePayloadAndPublishesNextSeqOnlyOnceSearchable"
  "search_collectors_test:CollectorColumns.*:RunOnSegments.*:CollectorsAgainstBruteForce.*"
  search_run_test
  snapshot_threads_test
  "search_ranked_test:RankedWordSearch.*"
  "search_count_test:SearchCountOracle.*:SearchCountOnce.*"
  tor_control_test
  tor_tasks_test
  "tls_state_test:StateResolve.ReadersAndAWriterRunTogether"
  "tls_listener_test:-*SilentClient*"
  "plain_http_test:PlainHttpServed.*"
  "obtain_test:ObtainAgainstFakeAuthority.*"
  "skarvel_directory_test:ManagedDirectoryConcurrency.*:*DirectoryContract.TheMetaLockWaits*:WatchCallbackList.*:MetaFileWatcher.AThrowing*:MetaFileWatcher.TheThreadIs*"
  skarvel_executor_test
  "skarvel_store_test:StoreCompressorThread.*"
  "skarvel_indexer_test:SegmentUpdater*:KilledUpdater*:TaskPool*:SegmentWritersInParallel.*:DeleteQueueConcurrency.*"
  "skarvel_index_test:SegmentReaderTest.AFieldsReaderIsOpenedOnce*"
  "skarvel_writer_durability_test:WriterThreads.*:WriterMergeThreads.*"
  "skarvel_writer_test:OperationQueue.*"
  "skarvel_reader_test:ReaderConcurrency.*:SearcherGenerations.AReload*:WarmingTest.MoreThreads*"
  "skarvel_reader_writer_test:ReaderUnderWriter.*"
  "skarvel_search_reference_test:SearchReference.Pruned*"
)
# Configured each time, like scripts/build.sh's, so that a folder made with
# another compiler takes the preset's. The preset's is clang: its
# ThreadSanitizer build took a quarter less CPU than GCC's, and its tests too.
cmake --preset tsan >&2
start_background cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]%%:*}"
# Left to the default build, which runs them all: the command-line tests
# (they start the program hundreds of times) and the browser tests (they
# drive Chromium), whose code the unit tests run under ASan too; the crash
# tests, whose point is what a killed process leaves on disk; and the tests
# whose point is volume (hundreds of thousands of events, millions of values,
# a chain of a million blocks, a COUNT past its hundred thousand hits,
# every code point, a filter past its examining budget, sets of 50,000 ids
# against nostr-tools, the search engine's *Volume suites), which take minutes
# unoptimised and check nothing ASan adds to. Of the reference suites that
# compare many seeded queries with a brute force or another engine, ASan keeps
# one case of each kind and leaves the rest, which walk the same code over more
# data: of the engine's search references the match sets against FTS5; of the
# range routes' agreement the shape that merges shuffled segments and then
# deletes files; of the written-index references the shape that merges often;
# of the writer's runs against a model neither long one (the churn of adds,
# deletes and reopenings, and the churn that merges as it goes: the writer's
# threaded merge test runs its merges under ASan too); and none of the REQ
# answers against brute force, whose inline and task routes the REQ job's own
# cases run under ASan.
# The binaries all of whose tests are left (UNSANITIZED in tests/CMakeLists.txt) aren't built here at all.
asan_skip='^Program\.|Chromium|^WriterCrash\.|^StoreCrash\.|^PowerLoss\.|PurgeCrash\.|/RepackCrash\.|/CompactionCrash\.|TwoHundredThousand|SustainedBatchesLargerThanAMergeTurn|TwoMillionValues|^DeleteQueueTest\.AMillionBlockChain|^Counts\.ValuesOfOtherKindsCountTowardTheLimit|KilledWhileImporting|^RelayCommands\.AnImportWhose|^RelayCommands\.CancelThroughTheRelay|^CaseTables\.AgreeWithPythonsUnicodeDataOnEveryCodePoint|^ReqJobTest\.AFilterExaminingPastTheBudget|^NegentropySync\.HaveAndNeedEqualTheTrueDifferencesAgainstNostrTools|Volume\.|Kill\.'
asan_skip+='|^SearchReference\.(TheShapesHold|PagesAre|PrunedPages|MatchSetsAreXapians)'
asan_skip+='|^Shapes/RangeAgreement\.[^ ]*/(fresh|delete_files|shuffled_merge|stacked_merges)( |$)'
asan_skip+='|^Shapes/WrittenIndex[^ ]*/(DefaultPolicy|FullyMerged|OneSegmentPerCommit)( |$)'
asan_skip+='|^WriterChurn\.AddsDeletesReAdds|^WriterMergeChurn\.MergingAsItGoes|^ReqAnswers\.'
# The model tests run a third of their steps under ASan (KAVRO_MODEL_PERCENT)
# and their whole length again in the default build.
models='^StoreModel\.|^MemtableModel\.ReadsAgree|^JsonCache\.(MatchesAModel|ConcurrentUse)|/RankingModelTest\.'
# What the default stage runs in full, besides what the ASan stage skipped.
default_only="$asan_skip|$models"
asan_report="$(mktemp)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 KAVRO_MODEL_PERCENT=33 \
  ctest --preset asan -j "$test_jobs" --timeout 600 -E "$asan_skip" --output-junit "$asan_report"
stage_done "the ASan tests, the ThreadSanitizer build beside"
# Configured now, so that its list names the binaries only it builds.
cmake --preset default >&2
default_targets="$(python3 scripts/default_stage.py targets build/asan "$default_only" "$asan_report" build/default)"
mapfile -t default_targets <<< "$default_targets"
wait_background "the ThreadSanitizer tests"
stage_done "the wait for the ThreadSanitizer build"
# A binary more than cores at a time (test_jobs); each one's output is shown when it fails,
# and one that hangs is killed after 15 minutes (the ctest stages' limit is
# 10 a test) instead of holding the run to CI's own limit.
tsan_logs="$(mktemp -d)"
run_tsan() {
  local entry="$1" t="${1%%:*}" filter="*"
  [ "$entry" = "$t" ] || filter="${entry#*:}"
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" KAVRO_MODEL_PERCENT="${TSAN_MODEL_PERCENT:-33}" \
      timeout --kill-after=10 900 "build/tsan/tests/$t" --gtest_filter="$filter" > "$tsan_logs/$t.log" 2>&1; then
    cat "$tsan_logs/$t.log"
    echo "tsan: $t FAILED" >&2
    return 1
  fi
  # Each pattern of the filter ran a test: one that no longer names any (a
  # suite renamed, or its file no longer in the binary) would pass by running nothing.
  local unmatched
  unmatched="$(python3 -c '
import fnmatch, re, sys
ran = re.findall(r"^\[ RUN      \] (\S+)", open(sys.argv[2]).read(), re.M)
positive = sys.argv[1].partition("-")[0] or "*"
print(" ".join(p for p in positive.split(":") if p and not any(fnmatch.fnmatchcase(n, p) for n in ran)))
' "$filter" "$tsan_logs/$t.log")"
  if [ -n "$unmatched" ]; then
    cat "$tsan_logs/$t.log"
    echo "tsan: $t FAILED: no test ran of $unmatched" >&2
    return 1
  fi
  echo "tsan: $t passed in $SECONDS s" >&2
}
export -f run_tsan
export tsan_logs
# The default build goes on beside the ThreadSanitizer tests and the fuzz runs.
# Of the benchmarks it builds those that tests run (bench-tested): the others
# only run by hand.
start_background bash scripts/build.sh default kavro-relay bench-tested "${default_targets[@]}"
printf '%s\n' "${tsan_tests[@]}" | xargs -d '\n' -P "$test_jobs" -I{} bash -c 'run_tsan "$1"' _ {}
rm -rf "$tsan_logs"
stage_done "the ThreadSanitizer tests, the default build beside"
# Each fuzz target for 10 s on its seed corpus: a smoke run, that each target
# runs and finds nothing near its seeds; the search is scripts/fuzz.sh run
# for longer (README).
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
stage_done "the fuzz runs"
wait_background "the default build"
stage_done "the wait for the default build"
default_tests="$(python3 scripts/default_stage.py regex build/asan "$default_only" "$asan_report" build/default)"
rm -f "$asan_report"
status=0
ctest --preset default -j "$test_jobs" --timeout 600 -R "$default_tests" || status=$?
stage_done "the default build's tests"
exit "$status"
