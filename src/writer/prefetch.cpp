/*
 * Runs an insert's reads early, in a read transaction of its own, and reports where they ended.
 * The insert gate's reads come first; the ranking side's follow only when the gate lets the insert
 * go on. The thread's major fault count, taken before and after, tells the shared state whether
 * reading ahead is paying off.
 */
#include "writer/prefetch.h"

#include "base/unix_now.h"
#include "log/log.h"
#include "store/hooks.h"
#include "store/insert_reads.h"
#include "store/log_target.h"
#include "store/store.h"
#include "writer/phases.h"

namespace kavro {

namespace {

PrefetchEnd failed(const LmdbError& e) {
  KLOG(Debug, kStoreLog, "prefetching failed: {}", e.message());
  return PrefetchEnd::failed;
}

PrefetchEnd end_of(InsertGate::End end) {
  switch (end) {
    case InsertGate::End::go: return PrefetchEnd::done;
    case InsertGate::End::duplicate: return PrefetchEnd::stored;
    case InsertGate::End::deleted: return PrefetchEnd::deleted;
    case InsertGate::End::superseded: return PrefetchEnd::superseded;
  }
  invariant_failed("an insert's end");
}

}  // namespace

PrefetchEnd prefetch_insert(Store& store, PrefetchState& state, std::string_view bytes) {
  const uint64_t faults_before = state.major_faults();
  std::optional<PrefetchEnd> end;
  {
    auto began = store.begin_read();
    if (!began) {
      KLOG(Debug, kStoreLog, "prefetching failed: {}", began.error().message());
      return PrefetchEnd::no_snapshot;
    }
    std::optional<RecordView> decoded = Record::decode_header(bytes);
    if (!decoded) return PrefetchEnd::undecodable;
    auto read = read_as_insert(store, *began, *decoded, unix_now());
    end = read ? end_of(*read) : failed(read.error());
    // What the ranking side will read of the new event.
    if (*end == PrefetchEnd::done && store.derived()) {
      if (auto st = store.derived()->prefetch(store, *began, *decoded); !st) end = failed(st.error());
    }
  }
  // The transaction is dropped by now: did any of its reads come from disk?
  if (state.major_faults() > faults_before) state.note_useful(state.clock());
  return *end;
}

}  // namespace kavro
