// Bringing the deletion filter up to date after open: the words of its file
// are ORed in, then the deletions stored since it was saved are found in the
// kinds index and their keys added. The filter stays unready until both are
// done, while the writer adds the keys of what it stores meanwhile.
#include "store/deletion_catch_up.h"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "deletion/filter/filter.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "memtable/walks.h"
#include "record/record.h"
#include "store/log_target.h"
#include "store/store.h"
#include "store/deletion_filter_thread.h"
#include "tables/tables.h"

namespace kavro {

namespace {

// Each batch has a snapshot of its own, so none is held open for long.
constexpr size_t kBatchValues = 10'000;
// A walk's bounds hold at most 15 bytes.
constexpr size_t kMaxValueBound = 15;

// Its bound says nothing about this database's deletions.
void log_foreign_file() {
  KLOG(Warn, kStoreLog, "the deletion filter file was saved by another database; rebuilding the filter from the "
                      "stored deletions");
}

}  // namespace

LmdbResult<uint64_t> drain_deletion_kinds(Store& store) {
  return drain_deletion_kinds(store, [](std::string_view) {});
}

LmdbResult<uint64_t> drain_deletion_kinds(Store& store, absl::FunctionRef<void(std::string_view)> visit) {
  if (!store.deletions().filter()) invariant_failed("the store has no deletion filter");
  DeletionFilter& filter = *store.deletions().filter();
  if (filter.ready()) return uint64_t{0};
  const std::optional<uint64_t> walk_from = take_deletion_filter_file(store);
  if (!walk_from) {
    filter.set_ready();
    return uint64_t{0};
  }
  const uint64_t from = *walk_from;
  uint64_t count = 0;
  for (const uint16_t kind : {uint16_t{5}, uint16_t{62}}) {
    const std::string key = kind_key(kind);
    // The last value handled; the next batch starts just after it.
    std::optional<std::string> last;
    while (true) {
      auto txn = store.begin_read();
      if (!txn) return txn.error();
      ValueBounds bounds;
      // The least value above `last`: it with a zero byte after it.
      if (last) bounds.lo = *last + '\0';
      auto cursor = ValueCursor::open(*txn, txn->memtable_view(), store.tables.kinds, key, bounds, false);
      if (!cursor) return cursor.error();
      size_t handled = 0;
      while (handled < kBatchValues) {
        auto next = cursor->next();
        if (!next) return next.error();
        if (!*next) break;
        const std::string_view v = **next;
        // Index values are 10 bytes; a longer one is damage the bound can't pass.
        if (v.size() >= kMaxValueBound) return LmdbError{MDB_CORRUPTED};
        ++handled;
        visit(v);
        if (last) last->assign(v);
        else last.emplace(v);
        auto iv = IndexValue::decode(v);
        if (!iv || iv->seq < from) continue;
        const auto record_key = native_key(iv->seq);
        auto record = txn->get(store.tables.events, key_view(record_key));
        if (!record) return record.error();
        if (!*record) continue;
        auto view = Record::decode_header(**record);
        if (!view) continue;
        for (const auto& k : deletion_filter_keys_of(*view)) filter.insert(k);
        ++count;
      }
      // A batch that isn't full ended the kind's values.
      if (handled < kBatchValues) break;
    }
  }
  filter.set_ready();
  return count;
}

void catch_up_deletion_filter(std::shared_ptr<Store> store) {
  const auto start = std::chrono::steady_clock::now();
  KLOG(Info, kStoreLog, "catching the deletion filter up");
  auto r = drain_deletion_kinds(*store);
  if (!r) {
    // The filter stays unready: every check keeps asking LMDB, saves write nothing.
    KLOG(Error, kStoreLog, "catching the deletion filter up failed: {}", r.error().message());
  } else {
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    KLOG(Info, kStoreLog, "caught the deletion filter up with {} deletions in {}", *r,
         duration_text(static_cast<uint64_t>(took.count())));
  }
  store.reset();
}

void settle_deletion_filter(Store& store, std::string_view store_id, uint64_t next_seq) {
  DeletionFilterSlot& slot = store.deletions().filter_slot();
  if (!slot.filter) invariant_failed("the store has no deletion filter");
  const std::string mark = deletion_filter_mark(store_id);
  if (slot.filter->loaded() && !slot.filter->holds(mark)) {
    log_foreign_file();
    slot.filter = std::make_shared<DeletionFilter>();
    slot.from = 1;
  }
  slot.filter->mark(mark);
  // Its words, and whether they hold the mark, are the catch-up's to read;
  // without a kept file no take may stand in for the walk.
  const bool kept = slot.filter->has_file();
  slot.mark = mark;
  slot.opened_at = kept ? next_seq : UINT64_MAX;
  if (kept) return;
  if (slot.from >= next_seq) slot.filter->set_ready();
}

std::optional<uint64_t> take_deletion_filter_file(Store& store) {
  DeletionFilterSlot& slot = store.deletions().filter_slot();
  switch (slot.filter->take_file(slot.mark)) {
    case DeletionFilter::Taken::no_file:
      break;
    case DeletionFilter::Taken::taken:
      if (slot.from >= slot.opened_at) return std::nullopt;
      break;
    case DeletionFilter::Taken::foreign:
      log_foreign_file();
      [[fallthrough]];
    case DeletionFilter::Taken::unreadable:
      slot.from = 1;
      return uint64_t{1};
  }
  return slot.from.load(std::memory_order_acquire);
}

Status start_deletion_filter_thread(std::shared_ptr<Store> store) {
  try {
    std::thread t([store = std::move(store)]() mutable { catch_up_deletion_filter(std::move(store)); });
    pthread_setname_np(t.native_handle(), "deletion-filter");
    t.detach();
  } catch (const std::system_error& e) {
    return Error("failed to spawn the deletion filter thread", Error::from_errno(e.code().value()));
  }
  return Status();
}

}  // namespace kavro
