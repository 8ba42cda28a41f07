#include "store/hll_store.h"

#include <array>
#include <vector>

#include "base/endian.h"
#include "base/unix_now.h"
#include "headers/headers.h"
#include "hll/hll.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "store/store.h"
#include "tables/tables.h"
#include "tally/tally.h"

namespace kavro {

namespace {

// A key gets a stored sketch once its tally and its value count both reach this.
constexpr uint64_t kPromoteAt = 1000;
// A read-ahead runs before the writes queued ahead of its own are stored,
// and they may raise the key's count: it reads what promoting reads from 50
// values below kPromoteAt (a count of 950) on, and from a tally one lower
// (949, above 948), as the tally, read without a lock, may trail an
// increment in flight.
constexpr uint64_t kCountReadAheadFrom = kPromoteAt - 50;
constexpr uint16_t kTallyReadAheadFrom = kCountReadAheadFrom - 1;
// The offset cache is emptied whole when it holds this many keys.
constexpr size_t kOffsetCacheLimit = 100'000;

unsigned offset_of_key(std::string_view key) { return Hll::offset_of_value(tags_key_value_text(key)); }

// Counted unless it expired: expiration - 1 (wrapping) at or after now, so 0 always counts.
bool header_counts(uint32_t expiration, uint32_t now) { return static_cast<uint32_t>(expiration - 1) >= now; }

}  // namespace

StoreCounters::StoreCounters() = default;
StoreCounters::~StoreCounters() = default;

HllCounters& StoreCounters::hll() {
  std::call_once(once_, [this] { counters_ = std::make_unique<HllCounters>(); });
  return *counters_;
}

TallySketch& StoreCounters::tally() { return hll().tally; }

LmdbResult<Hll> compute_hll(const Store& store, Txn& txn, std::string_view key) {
  const unsigned offset = offset_of_key(key);
  const uint32_t now = unix_now();
  Hll hll;

  // The seqs first: the scan holds memtable locks while it runs.
  std::vector<uint64_t> seqs;
  auto scanned = scan_values(txn, txn.memtable_view(), store.tables.tags, key, false, [&](std::string_view v) {
    if (v.size() >= 6) seqs.push_back(load_seq48(v.data() + v.size() - 6));
    return true;
  });
  if (!scanned) return scanned.error();

  const std::shared_ptr<HeadersFile>& headers = store.side_files().headers();
  for (uint64_t seq : seqs) {
    // The 72-byte header when the file has it; the record otherwise.
    if (headers) {
      if (std::optional<Header> h = headers->read(seq)) {
        if (header_counts(h->expiration, now)) hll.add(h->pubkey.data(), offset);
        continue;
      }
    }
    const auto k = native_key(seq);
    auto got = txn.get(store.tables.events, key_view(k));
    if (!got) return got.error();
    if (!*got) continue;
    const std::string_view rec = **got;
    if (rec.size() < kRecordFixedSize) continue;
    if (static_cast<uint8_t>(rec[0]) & kRecordFlagExpiration) {
      if (rec.size() < kRecordFixedSize + 4) continue;
      if (load_u32le(rec.data() + kRecordFixedSize) <= now) continue;
    }
    hll.add(reinterpret_cast<const uint8_t*>(rec.data()) + kRecordPubkeyOffset, offset);
  }
  return hll;
}

LmdbResult<Hll> read_hll(const Store& store, Txn& txn, std::string_view key) {
  auto stored = txn.get(store.tables.hll, key);
  if (!stored) return stored.error();
  if (*stored) return Hll::from_stored(**stored);
  return compute_hll(store, txn, key);
}

LmdbStatus update_hll(Store& store, WriteTxn& wtxn, std::string_view key, const uint8_t* pubkey32) {
  Txn& txn = wtxn.txn();
  HllCounters& counters = store.counters().hll();
  // The tally's line comes in while LMDB looks the key up.
  TallySketch& sketch = counters.tally;
  const TallySketch::Slot slot = TallySketch::slot_of(key);
  sketch.prefetch(slot);
  auto stored = txn.get(store.tables.hll, key);
  if (!stored) return stored.error();

  if (*stored) {
    Hll hll = Hll::from_stored(**stored);
    unsigned offset;
    {
      MutexLock lock(counters.offsets_mu);
      auto it = counters.offsets.find(std::string(key));
      if (it != counters.offsets.end()) {
        offset = it->second;
      } else {
        offset = offset_of_key(key);
        if (counters.offsets.size() >= kOffsetCacheLimit) counters.offsets.clear();
        counters.offsets.emplace(std::string(key), static_cast<uint8_t>(offset));
      }
    }
    if (!hll.add(pubkey32, offset)) return {};
    auto put = txn.put(store.tables.hll, key, hll.bytes());
    if (!put) return put.error();
    return {};
  }

  if (sketch.increment(slot) < kPromoteAt) return {};
  auto count = count_values(txn, txn.memtable_view(), store.tables.tags, key);
  if (!count) return count.error();
  if (*count < kPromoteAt) return {};
  // The tags entry of the event being inserted is already written, so it is counted.
  auto hll = compute_hll(store, txn, key);
  if (!hll) return hll.error();
  auto put = txn.put(store.tables.hll, key, hll->bytes());
  if (!put) return put.error();
  return {};
}

LmdbStatus read_ahead_hll(const Store& store, Txn& txn, std::string_view key) {
  if (store.counters().tally().estimate(key) < kTallyReadAheadFrom) return {};
  auto stored = txn.get(store.tables.hll, key);
  if (!stored) return stored.error();
  if (*stored) return {};
  auto count = count_values(txn, txn.memtable_view(), store.tables.tags, key);
  if (!count) return count.error();
  if (*count < kCountReadAheadFrom) return {};
  auto hll = compute_hll(store, txn, key);
  if (!hll) return hll.error();
  return {};
}

}  // namespace kavro
