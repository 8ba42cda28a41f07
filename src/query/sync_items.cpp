/*
 * Collects the (created_at, id) pairs a filter matches by one of three routes: a lookup by id, a
 * merged scan bounded by the filter's limit, or a whole walk of the plan's index keys. The whole
 * walk first gathers bare seqs, then turns them into items, from event headers when the plan is
 * exact and from records checked against the filter when it is not. The routes append to one
 * vector, which collect_sync_items sorts and cuts when there is a limit and then measures against
 * the maximum.
 */
#include "query/sync_items.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/endian.h"
#include "headers/headers.h"
#include "query/counters.h"
#include "store/event_header.h"
#include "store/read_context.h"
#include "store/store.h"
#include "store/warm.h"

namespace kavro {

namespace {

// How far ahead of the seq being read the exhaustive walk touches a header.
constexpr size_t kHeaderReadAhead = 16;
// The limited walk may examine this many records past the maximum.
constexpr uint64_t kLimitedExamineSlack = 1000;

// memcmp compares unsigned bytes, so at equal times an id starting with 0x80 sorts after one
// starting with 0x7f.
bool item_less(const NegentropyItem& a, const NegentropyItem& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return std::memcmp(a.id.data(), b.id.data(), a.id.size()) < 0;
}

NegentropyItem item_of(const RecordView& record) {
  NegentropyItem item;
  item.created_at = record.created_at();
  std::memcpy(item.id.data(), record.id(), item.id.size());
  return item;
}

Status items_of_ids(const Store& store, Txn& txn, const Filter& filter, const std::optional<Visibility>& visibility,
                    std::vector<NegentropyItem>& items) {
  return for_each_id_match(store, txn, filter, visibility ? &*visibility : nullptr,
                           [&](uint64_t, const RecordView& record) { items.push_back(item_of(record)); });
}

Status items_of_limited_walk(const Store& store, Txn& txn, const Filter& filter, uint64_t maximum,
                             const CancelToken& token, std::vector<NegentropyItem>& items) {
  auto plan = run_filter_plan(store, txn, filter);
  if (!plan) return plan.error().to_error();
  // Saturates rather than wraps: a maximum of 500 gives 1500, and one close to UINT64_MAX gives
  // UINT64_MAX instead of a tiny budget.
  const uint64_t budget = maximum > UINT64_MAX - kLimitedExamineSlack ? UINT64_MAX : maximum + kLimitedExamineSlack;
  std::vector<StoredMatch> candidates;
  auto examined = merge_scans(store, txn, filter, *plan, *filter.limit, budget, token, candidates);
  if (!examined) return examined.error().to_error();
  // Over budget or cancelled, the candidates are dropped, since a partial set would pass for the
  // whole one.
  if (*examined > budget) return TooExpensive::into_error();
  if (token.is_cancelled()) return Cancelled::into_error();
  sort_and_truncate_candidates(candidates, *filter.limit);
  extend_sync_items(items, candidates);
  return {};
}

void sort_seqs_unique(std::vector<uint64_t>& seqs) {
  if (seqs.size() > 20) {
    std::sort(seqs.begin(), seqs.end());
  } else {
    for (size_t i = 1; i < seqs.size(); ++i)
      for (size_t j = i; j > 0 && seqs[j] < seqs[j - 1]; --j) std::swap(seqs[j], seqs[j - 1]);
  }
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
}

Status items_of_exhaustive_walk(const Store& store, Txn txn, const Filter& filter, uint64_t maximum,
                                const CancelToken& token, std::vector<NegentropyItem>& items) {
  auto plan = run_filter_plan(store, txn, filter);
  if (!plan) return plan.error().to_error();
  const Scan& scan = *plan;

  IndexSeqCollector c;
  // Both lists must be sorted, as collect_index_seq searches them by halves. The collector borrows
  // the pointer, so the plan and the filter have to outlive it.
  if (scan.kinds) c.kinds = &*scan.kinds;
  else if (filter.kinds) c.kinds = &*filter.kinds;
  c.maximum = maximum;
  c.token = &token;
  const std::string start = second_bound(filter.since, '\x00'), end = second_bound(filter.until, '\xff');
  for (const std::string& key : scan.keys) {
    auto st = walk_key_values_while(txn, scan.table, key, start, end,
                                    [&](std::string_view v) { return collect_index_seq(c, v); });
    if (!st) return st.error().to_error();
    // A walk stopped by its callback is no error, so the flags tell why it ended. The collector is
    // shared by the keys: with a maximum of 1000 and two keys of 600 entries, the second key's
    // 401st entry stops the run.
    if (c.too_many) return TooExpensive::into_error();
    if (c.cancelled) return Cancelled::into_error();
  }

  std::vector<uint64_t>& seqs = c.seqs;
  // Without a headers file every header read falls back to the record.
  const bool headers_cover = store.side_files().headers() && store.side_files().headers_filed();
  // Several keys may list one event twice, and record reads go best in seq order. An exact plan
  // with one key and a headers file needs neither, so its seqs stay in index order.
  if (!(scan.exact && headers_cover && scan.keys.size() == 1)) sort_seqs_unique(seqs);
  if (!scan.exact || !headers_cover) read_records_parallel(store, seqs);
  query_counters().events_examined.fetch_add(seqs.size(), std::memory_order_relaxed);

  // The context reads through a shared handle; the store outlives this run.
  auto ctx = read_context(std::shared_ptr<const Store>(std::shared_ptr<const Store>(), &store), std::move(txn));
  if (!ctx) return ctx.error().to_error();
  std::optional<RecordReader> reader;
  // The transaction was moved into the context, so the reader has to open on ctx->txn.
  if (!scan.exact) {
    auto opened = RecordReader::open(store, ctx->txn);
    if (!opened) return opened.error().to_error();
    reader.emplace(std::move(opened).value());
  }
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (i % 256 == 0 && token.is_cancelled()) return Cancelled::into_error();
    if (scan.exact) {
      auto header = read_event_header(*ctx, seqs[i]);
      if (!header) return header.error().to_error();
      if (ctx->headers && i + kHeaderReadAhead < seqs.size() && seqs[i + kHeaderReadAhead] != 0)
        (void)ctx->headers->read(seqs[i + kHeaderReadAhead]);
      // A seq without a header gives no item and is not an error.
      if (*header) items.push_back({(*header)->created_at, (*header)->id});
    } else {
      auto record = reader->read(seqs[i]);
      if (!record) return record.error().to_error();
      // An inexact plan may list events the filter does not match, so the record decides.
      if (*record && filter.matches(**record)) items.push_back(item_of(**record));
    }
  }
  return {};
}

}  // namespace

bool collect_index_seq(IndexSeqCollector& c, std::string_view value) {
  // Counted before the kind test, so skipped entries use up the maximum too.
  ++c.looked_at;
  // A value is a 4-byte time, a 6-byte seq and, in the 12-byte form, a 2-byte kind at offset 10.
  // Shorter values carry no kind and pass untested.
  const bool skipped = value.size() == 12 && c.kinds &&
                       !std::binary_search(c.kinds->begin(), c.kinds->end(), load_u16be(value.data() + 10));
  if (!skipped) {
    if (value.size() < 10) invariant_failed("an index value of at least 10 bytes");
    c.seqs.push_back(load_seq48(value.data() + 4));
  }
  if (c.looked_at > c.maximum) {
    c.too_many = true;
    return false;
  }
  if (c.looked_at % 256 == 0 && c.token && c.token->is_cancelled()) {
    c.cancelled = true;
    return false;
  }
  return true;
}

void extend_sync_items(std::vector<NegentropyItem>& items, std::span<const StoredMatch> candidates) {
  items.reserve(items.size() + candidates.size());
  for (const StoredMatch& m : candidates) items.push_back(item_of(m.record));
}

void sort_sync_items(std::vector<NegentropyItem>& items) {
  if (items.size() > 20) {
    std::stable_sort(items.begin(), items.end(), item_less);
    return;
  }
  for (size_t i = 1; i < items.size(); ++i)
    for (size_t j = i; j > 0 && item_less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
}

Result<std::vector<NegentropyItem>> collect_sync_items(const Store& store, Txn txn, const Filter& filter,
                                                       uint64_t maximum, const std::optional<Visibility>& visibility,
                                                       const CancelToken& token) {
  std::vector<NegentropyItem> items;
  if (filter.never) return items;
  if (filter.ids) {
    // Ids go first, even when the filter also has a limit; that limit is applied below.
    if (Status st = items_of_ids(store, txn, filter, visibility, items); !st) return st.error();
  } else if (filter.limit && *filter.limit <= maximum) {
    if (Status st = items_of_limited_walk(store, txn, filter, maximum, token, items); !st) return st.error();
  } else {
    if (Status st = items_of_exhaustive_walk(store, std::move(txn), filter, maximum, token, items); !st)
      return st.error();
  }
  if (filter.limit) {
    // The order is ascending, so the cut keeps the oldest: times 30, 10, 20 with a limit of 2
    // leave 10 and 20. It comes before the maximum test, so 50 matches cut to 10 pass a maximum of
    // 20.
    sort_sync_items(items);
    if (items.size() > *filter.limit) items.resize(*filter.limit);
  }
  if (items.size() > maximum) return TooExpensive::into_error();
  return items;
}

}  // namespace kavro
