// Index counts, the registers of a set of events, engagement counters, and
// the sets of matching seqs behind the counts the indexes can't answer alone.
#include "query/counts.h"

#include <algorithm>
#include <limits>

#include "base/digest.h"
#include "base/endian.h"
#include "memtable/memtable.h"
#include "query/counters.h"
#include "query/query.h"
#include "query/search_port.h"
#include "record/tag_value.h"
#include "store/hll_store.h"
#include "store/store.h"

namespace kavro {

namespace {

constexpr uint32_t kUntilMax = std::numeric_limits<uint32_t>::max();

// The test subtracts instead of adding, so it can't wrap itself. At the top of the range, max + 1
// stays max, where a plain sum would become 0.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The sum of the keys' value counts, whatever it reaches.
LmdbResult<uint64_t> value_count_sum(Txn& txn, const Scan& scan) {
  return scan_cost_upto(txn, scan, std::numeric_limits<uint64_t>::max());
}

// What count_filter does within its read transaction.
Result<std::optional<CountResult>> count_in(const Store& store, Txn& txn, const Filter& filter, uint64_t budget,
                                            FastCountRoute* route) {
  // An empty optional inside a successful result means that this fast way doesn't apply, which
  // callers must tell apart from an error.
  const std::optional<CountResult> declined;
  auto plan = run_filter_plan(store, txn, filter);
  if (!plan) return plan.error().to_error();
  const Scan& scan = *plan;
  // Without exactness each record would need a test, and without disjoint keys an event could be
  // counted twice. Index values alone can settle neither.
  if (!scan.exact || !scan.disjoint) return declined;

  const bool from_value_counts = filter.since == 0 && filter.until == kUntilMax && !scan.kinds;
  if (!from_value_counts) {
    // One above the budget is as far as the cost has to be known: with a budget of 10 the sum may
    // stop at 11, which declines, while 10 still goes on to the walk.
    auto cost = scan_cost_upto(txn, scan, add_saturating(budget, 1));
    if (!cost) return cost.error().to_error();
    if (*cost > budget) return declined;
  }

  if (filter.first_tag) {
    // Registers are kept per tags key for all its values, so they can't describe a time range, a
    // choice of kinds or another table.
    if (scan.table != store.tables.tags || !from_value_counts) return declined;
    // Registers missing from `hll` are built by walking their key's values.
    uint64_t to_build = 0;
    // Keys with stored registers cost nothing; the others add their number of values. With a
    // budget of 100, two such keys of 60 and 50 reach 110, and the count is declined before
    // anything is built.
    for (const std::string& key : scan.keys) {
      auto stored = txn.get(store.tables.hll, key);
      if (!stored) return stored.error().to_error();
      if (*stored) continue;
      auto n = count_values(txn, txn.memtable_view(), store.tables.tags, key);
      if (!n) return n.error().to_error();
      to_build = add_saturating(to_build, *n);
      if (to_build > budget) return declined;
    }
  }

  CountResult result;
  if (from_value_counts) {
    auto n = value_count_sum(txn, scan);
    if (!n) return n.error().to_error();
    result.count = *n;
  } else {
    // Nothing cancels an answer that costs at most the budget.
    const CancelToken never_cancelled;
    // The walk still has its own kCountWalkLimit, so a budget above that can end in TooExpensive.
    if (auto st = count_filter_scan(txn, filter.since, filter.until, scan, never_cancelled, result.count); !st)
      return std::move(st).error();
  }
  if (filter.first_tag) {
    auto hll = index_registers(store, txn, scan);
    if (!hll) return hll.error().to_error();
    result.hll = *hll;
  }
  // Written only with an answer; a declined or failed count leaves the caller's value as it was.
  if (route) *route = from_value_counts ? FastCountRoute::value_counts : FastCountRoute::range_count;
  return std::optional<CountResult>(std::move(result));
}

// The ids route: each id's live event, tested against the whole filter.
Status seqs_of_ids(const Store& store, Txn& txn, const Filter& filter, const Visibility* visibility,
                   MatchSet& set) {
  return for_each_id_match(store, txn, filter, visibility, [&](uint64_t seq, const RecordView&) { set.insert(seq); });
}

// A plan that isn't exact: its values' seqs not in the set yet, then their
// live records tested against the filter in seq order.
Status seqs_of_checked_scan(const Store& store, Txn& txn, const Filter& filter, const Scan& scan,
                            const CancelToken& token, MatchSet& set) {
  std::vector<uint64_t> candidates;
  auto walked = walk_count_scan(txn, filter.since, filter.until, scan, token, [&](uint64_t seq) {
    // A seq already in the set matched an earlier filter, so its record needn't be read again.
    if (!set.contains(seq)) candidates.push_back(seq);
  });
  if (!walked) return walked;
  // Sorting brings repeats from different keys together, which unique needs to remove them, and
  // puts the reads in seq order.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // The limit applies to distinct events, and is tested before any record is read or counted as
  // examined.
  if (candidates.size() > kCountCandidateLimit) return TooExpensive::into_error();
  query_counters().events_examined.fetch_add(candidates.size(), std::memory_order_relaxed);

  auto reader = RecordReader::open(store, txn);
  if (!reader) return reader.error().to_error();
  for (uint64_t seq : candidates) {
    auto record = reader->read(seq);
    if (!record) return record.error().to_error();
    // A seq without a live record is passed over. On an error, matches found so far stay in the
    // set, so a caller must not use it as a full answer.
    if (*record && filter.matches(**record)) set.insert(seq);
  }
  return {};
}

}  // namespace

Result<std::optional<CountResult>> count_filter(const Store& store, const std::vector<Filter>& filters,
                                                uint64_t budget, FastCountRoute* route) {
  // A budget of 0 turns this way of counting off.
  if (filters.size() != 1 || budget == 0) return std::optional<CountResult>();
  const Filter& filter = filters.front();
  // These filters are refused before a read transaction is opened. Any search is refused, even one
  // without terms.
  if (filter.never || filter.ids || filter.search) return std::optional<CountResult>();
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  return count_in(store, *txn, filter, budget, route);
}

// Merging registers forms a union, so an author found under two keys isn't estimated twice.
LmdbResult<Hll> index_registers(const Store& store, Txn& txn, const Scan& scan) {
  Hll hll;
  for (const std::string& key : scan.keys) {
    auto key_hll = read_hll(store, txn, key);
    if (!key_hll) return key_hll.error();
    hll.merge(*key_hll);
  }
  return hll;
}

// Adds the author of each live record at the offset that belongs to the tag value. An author with
// several events leaves the registers as one event would. Seqs without a record add nothing, so
// the set may be larger than the number of authors fed in.
LmdbResult<Hll> hll_of_seqs(const Store& store, Txn& txn, std::string_view tag_value, const MatchSet& seqs) {
  const unsigned offset = Hll::offset_of_value(tag_value);
  Hll hll;
  auto reader = RecordReader::open(store, txn);
  if (!reader) return reader.error();
  // In seq order the records are read in storage order.
  std::vector<uint64_t> ordered(seqs.begin(), seqs.end());
  std::sort(ordered.begin(), ordered.end());
  for (uint64_t seq : ordered) {
    auto record = reader->read(seq);
    if (!record) return record.error();
    if (*record) hll.add((*record)->pubkey(), offset);
  }
  return hll;
}

// Looks up one tags key per kind and adds their value counts, over all time and without reading a
// record. An event has a single kind, so different kinds don't overlap, but a kind listed twice
// would be added twice.
LmdbResult<uint64_t> count_tag_references(const Store& store, Txn& txn, std::string_view tag_name,
                                          std::string_view tag_value, const std::vector<uint16_t>& kinds) {
  uint64_t sum = 0;
  for (uint16_t kind : kinds) {
    auto n = count_values(txn, txn.memtable_view(), store.tables.tags, tags_key(tag_name, tag_value, kind));
    if (!n) return n.error();
    sum = add_saturating(sum, *n);
  }
  return sum;
}

// Both forms give a key of 32 bytes: an event id is used as it is, and an address is hashed
// together with a fixed prefix. Changing that prefix would change the key of every address, and
// totals stored under the old keys would no longer be found.
std::string zap_target_key(const ZapTarget& target) {
  if (const auto* id = std::get_if<std::array<uint8_t, 32>>(&target))
    return std::string(reinterpret_cast<const char*>(id->data()), id->size());
  std::string text = "zaps of address ";
  text += std::get<std::string>(target);
  unsigned char digest[32];
  sha256(text, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

LmdbResult<EngagementRows> engagement_counters(const Store& store, Txn& txn, std::string_view tag_name,
                                               std::string_view tag_value, const ZapTarget& target) {
  // These stay 0 when the target has no row or the row isn't 24 bytes long.
  uint64_t zap_count = 0, zap_sats = 0;
  auto zaps = txn.get(store.tables.zaps, zap_target_key(target));
  if (!zaps) return zaps.error();
  // ZapTotals: count u64, then the amount in millisatoshi as u128, little-endian.
  if (*zaps && (*zaps)->size() == 24) {
    const char* p = (*zaps)->data();
    zap_count = load_u64le(p);
    // The high half lies at byte 16 and the low half at byte 8. The cast must come before the
    // shift, since shifting a 64-bit value by 64 is undefined.
    const unsigned __int128 msat =
        (static_cast<unsigned __int128>(load_u64le(p + 16)) << 64) | load_u64le(p + 8);
    // Part of a satoshi is dropped: 2,999 millisatoshi give 2. The quotient can still exceed 64
    // bits, so the next step caps it.
    const unsigned __int128 sats = msat / 1000;
    zap_sats = sats > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                           : static_cast<uint64_t>(sats);
  }
  auto comments = count_tag_references(store, txn, tag_name, tag_value, {1, 1111});
  if (!comments) return comments.error();
  // Quotes are always looked up under the "q" tag, whatever tag name the caller uses for the other
  // counts.
  auto quotes = count_tag_references(store, txn, "q", tag_value, {1});
  if (!quotes) return quotes.error();
  auto reposts = count_tag_references(store, txn, tag_name, tag_value, {6, 16});
  if (!reposts) return reposts.error();
  auto reactions = count_tag_references(store, txn, tag_name, tag_value, {7});
  if (!reactions) return reactions.error();
  return EngagementRows{{"comment_cnt", *comments}, {"quote_cnt", *quotes},  {"repost_cnt", *reposts},
                        {"reaction_cnt", *reactions}, {"zap_cnt", zap_count}, {"zap_amount", zap_sats}};
}

// Adds to the set without clearing it, which lets a caller join several filters by passing the
// same one. Ids are tried first, then search terms, then the plan, so a filter with both ids and
// terms takes the ids route.
Status collect_matching_seqs(const Store& store, Txn& txn, const SearchPort* search_index, const Filter& filter,
                             const Visibility* visibility, const CancelToken& token, MatchSet& set,
                             MatchRoute* route) {
  if (filter.ids) {
    if (route) *route = MatchRoute::ids;
    // Only this route is given the visibility. Neither it nor the search route gets the token, so
    // a cancellation during them has to be noticed by the caller.
    return seqs_of_ids(store, txn, filter, visibility, set);
  }
  if (filter.search && !filter.search->terms.empty()) {
    if (route) *route = MatchRoute::search;
    // Search off: no event can be found by its words.
    if (search_index == nullptr) return {};
    return search_index->add_search_matches(store, txn, filter, set);
  }
  // A search without terms comes here as well, and the plan says whether index values are enough
  // for it.
  auto plan = run_filter_plan(store, txn, filter);
  if (!plan) return plan.error().to_error();
  if (plan->exact) {
    if (route) *route = MatchRoute::exact_scan;
    // Even disjoint keys are collected as seqs, not just counted, because the set may already hold
    // matches of other filters.
    return count_scan_set(txn, filter.since, filter.until, *plan, token, set);
  }
  if (route) *route = MatchRoute::checked_scan;
  return seqs_of_checked_scan(store, txn, filter, *plan, token, set);
}

}  // namespace kavro
