// Bringing the deletion filter up to date at open: the deletions stored since
// its file was saved are found in the kinds index and their keys added.
#include <chrono>
#include <optional>
#include <string>

#include "base/text.h"
#include "deletions/filter.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "store/store.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay::store";
// Each batch has a snapshot of its own, so none is held open for long.
constexpr size_t kBatchValues = 10'000;

}  // namespace

LmdbResult<uint64_t> drain_deletion_kinds(Store& store) {
  if (!store.deletion_filter()) invariant_failed("the store has no deletion filter");
  DeletionFilter& filter = *store.deletion_filter();
  if (filter.ready()) return uint64_t{0};
  const uint64_t from = store.deletion_filter_from();
  uint64_t count = 0;
  for (const uint16_t kind : {uint16_t{5}, uint16_t{62}}) {
    const std::string key = kind_key(kind);
    // The last value handled; a later batch resumes after it. The merged scan
    // has no start bound, so the values up to it are passed over again: they
    // are sorted, which keeps this correct at the price of a walk from the
    // start per batch.
    std::optional<std::string> last;
    while (true) {
      auto txn = store.begin_read();
      if (!txn) return txn.error();
      size_t handled = 0;
      bool more = false;
      std::optional<LmdbError> failed;
      auto st = scan_values(*txn, txn->memtable_view(), store.tables.kinds, key, false, [&](std::string_view v) {
        if (last && v <= std::string_view(*last)) return true;
        if (handled == kBatchValues) {
          more = true;
          return false;
        }
        ++handled;
        if (last) last->assign(v);
        else last.emplace(v);
        auto iv = IndexValue::decode(v);
        if (!iv || iv->seq < from) return true;
        const auto record_key = native_key(iv->seq);
        auto record = txn->get(store.tables.events, key_view(record_key));
        if (!record) {
          failed = record.error();
          return false;
        }
        if (!*record) return true;
        auto view = Record::decode_header(**record);
        if (!view) return true;
        for (const auto& k : deletion_filter_keys_of(*view)) filter.insert(k);
        ++count;
        return true;
      });
      if (!st) return st.error();
      if (failed) return *failed;
      if (!more) break;
    }
  }
  filter.set_ready();
  return count;
}

void catch_up_deletion_filter(std::shared_ptr<Store> store) {
  const auto start = std::chrono::steady_clock::now();
  KLOG(Info, kTarget, "catching the deletion filter up");
  auto r = drain_deletion_kinds(*store);
  if (!r) {
    // The filter stays unready: every check keeps asking LMDB, saves write nothing.
    KLOG(Error, kTarget, "catching the deletion filter up failed: {}", r.error().message());
  } else {
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    KLOG(Info, kTarget, "caught the deletion filter up with {} deletions in {}", *r,
         duration_text(static_cast<uint64_t>(took.count())));
  }
  store.reset();
}

void Store::settle_deletion_filter(std::string_view store_id, uint64_t next_seq) {
  if (!deletion_filter_) invariant_failed("the store has no deletion filter");
  const std::string mark = deletion_filter_mark(store_id);
  if (deletion_filter_->loaded() && !deletion_filter_->holds(mark)) {
    // Its bound says nothing about this database's deletions.
    KLOG(Warn, kTarget, "the deletion filter file was saved by another database; rebuilding the filter from the "
                        "stored deletions");
    deletion_filter_ = std::make_shared<DeletionFilter>();
    deletion_filter_from_ = 1;
  }
  deletion_filter_->mark(mark);
  if (deletion_filter_from_ >= next_seq) deletion_filter_->set_ready();
}

}  // namespace kavro
