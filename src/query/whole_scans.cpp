// Whole-match scans: a filter's plan walked key by key in ascending order
// from since to until, the hits sorted by seq and checked against the
// records unless the plan is exact; the versions of a replaceable address;
// one key's seqs up to a second.
#include "query/whole_scans.h"

#include <algorithm>

#include "base/endian.h"
#include "query/plan.h"
#include "store/record_reads.h"
#include "store/store.h"

namespace kavro {

namespace {

// A hit while it is gathered: created_at orders the hits for a limit.
struct Hit {
  uint64_t seq = 0;
  uint32_t created_at = 0;
  std::optional<uint16_t> kind;
};

bool by_seq(const Hit& a, const Hit& b) { return a.seq < b.seq; }
bool newest_first(const Hit& a, const Hit& b) {
  return a.created_at != b.created_at ? a.created_at > b.created_at : a.seq > b.seq;
}

// Short lists (the common case of a deletion naming a few events) by
// insertion sort, longer ones by std::sort.
template <typename Less>
void sort_hits(std::vector<Hit>& hits, Less less) {
  if (hits.size() > 20) {
    std::sort(hits.begin(), hits.end(), less);
    return;
  }
  for (size_t i = 1; i < hits.size(); ++i)
    for (size_t j = i; j > 0 && less(hits[j], hits[j - 1]); --j) std::swap(hits[j], hits[j - 1]);
}

void sort_unique_by_seq(std::vector<Hit>& hits) {
  sort_hits(hits, by_seq);
  hits.erase(std::unique(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.seq == b.seq; }),
             hits.end());
}

std::string_view checked_index_value(std::string_view v) {
  if (v.size() < IndexValue::kSize) invariant_failed("an index value of at least 10 bytes");
  return v;
}

uint64_t seq_of_value(std::string_view v) { return load_seq48(checked_index_value(v).data() + 4); }

// The linked record under seq, decoded, when the filter matches it; none when
// it is absent, unlinked, broken or doesn't match.
LmdbResult<std::optional<RecordView>> matching_record(const Store& store, Txn& txn, uint64_t seq,
                                                      const Filter& filter) {
  auto record = linked_record(store.tables, txn, seq);
  if (!record) return record.error();
  if (!*record) return std::optional<RecordView>();
  std::optional<RecordView> view = Record::decode_header(**record);
  if (!view || !filter.matches(*view)) return std::optional<RecordView>();
  return view;
}

// Any linked version under each id that matches.
LmdbStatus hits_of_ids(const Store& store, Txn& txn, const Filter& filter, std::vector<Hit>& hits) {
  for (const auto& id : *filter.ids) {
    auto found = store.seq_of_id(txn, id.data());
    if (!found) return found.error();
    if (!*found) continue;
    const uint64_t seq = **found;
    auto view = matching_record(store, txn, seq, filter);
    if (!view) return view.error();
    if (*view) hits.push_back({seq, (*view)->created_at(), (*view)->kind()});
  }
  return {};
}

// The plan's keys walked from since to until; records are left unread.
LmdbStatus hits_of_plan(const Tables& tables, Txn& txn, const Filter& filter, const QueryPlan& plan,
                        std::vector<Hit>& hits) {
  const std::string start = second_bound(filter.since, '\x00');
  const std::string end = second_bound(filter.until, '\xff');
  const Table t = plan.table;
  // These tables' keys end in the kind of the events listed under them.
  const bool key_has_kind = t == tables.author_kinds || t == tables.kinds || t == tables.tags || t == tables.facets;
  for (const std::string& key : plan.keys) {
    std::optional<uint16_t> key_kind;
    if (key_has_kind && key.size() >= 2) key_kind = load_u16be(key.data() + key.size() - 2);
    auto st = walk_key_values(txn, t, key, start, end, [&](std::string_view v) {
      checked_index_value(v);
      std::optional<uint16_t> kind = key_kind;
      if (v.size() >= AuthorValue::kSize) {
        kind = load_u16be(v.data() + IndexValue::kSize);
        if (plan.kinds && !std::binary_search(plan.kinds->begin(), plan.kinds->end(), *kind)) return;
      }
      hits.push_back({seq_of_value(v), load_u32be(v.data()), kind});
    });
    if (!st) return st.error();
  }
  return {};
}

}  // namespace

LmdbResult<std::vector<FilterHit>> scan_filter_all(const Store& store, Txn& txn, const Filter& filter) {
  std::vector<FilterHit> out;
  if (filter.never) return out;
  std::vector<Hit> hits;
  if (filter.ids) {
    if (auto st = hits_of_ids(store, txn, filter, hits); !st) return st.error();
    sort_unique_by_seq(hits);
  } else {
    auto plan = run_filter_plan(store, txn, filter);
    if (!plan) return plan.error();
    if (auto st = hits_of_plan(store.tables, txn, filter, *plan, hits); !st) return st.error();
    // By seq, the records are read in storage order.
    sort_unique_by_seq(hits);
    if (!plan->exact) {
      size_t kept = 0;
      for (const Hit& h : hits) {
        auto view = matching_record(store, txn, h.seq, filter);
        if (!view) return view.error();
        if (*view) hits[kept++] = {h.seq, h.created_at, (*view)->kind()};
      }
      hits.resize(kept);
    }
  }
  if (filter.limit && hits.size() > *filter.limit) {
    sort_hits(hits, newest_first);
    hits.resize(*filter.limit);
    sort_hits(hits, by_seq);
  }
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back({h.seq, h.kind});
  return out;
}

LmdbResult<ReplaceableVersions> collect_replaceable_versions(const Store& store, Txn& txn, uint64_t seq,
                                                             const Filter& filter) {
  ReplaceableVersions out;
  auto view = matching_record(store, txn, seq, filter);
  if (!view) return view.error();
  if (!*view) return out;
  out.seqs.push_back(seq);
  std::optional<std::string> address = Record::replaceable_address(**view);
  if (!address) return out;
  auto current = txn.get(store.tables.replaceable, *address);
  if (!current) return current.error();
  // An older version stands alone: the current one is matched on its own.
  if (!*current || read_u64be(**current) != seq) return out;

  std::vector<uint64_t> versions;
  auto st = walk_key_values(txn, store.tables.history, *address, std::string(IndexValue::kSize, '\x00'),
                            std::string(IndexValue::kSize, '\xff'),
                            [&](std::string_view v) { versions.push_back(seq_of_value(v)); });
  if (!st) return st.error();
  for (uint64_t other : versions) {
    if (other == seq) continue;
    auto older = matching_record(store, txn, other, filter);
    if (!older) return older.error();
    if (*older) out.seqs.push_back(other);
  }
  out.address = std::move(address);
  return out;
}

LmdbStatus scan_index_prefix(Txn& txn, Table table, std::string_view key, uint32_t until,
                             std::vector<uint64_t>& seqs) {
  return walk_key_values(txn, table, key, std::string(IndexValue::kSize, '\x00'), second_bound(until, '\xff'),
                         [&](std::string_view v) { seqs.push_back(seq_of_value(v)); });
}

std::vector<std::shared_ptr<const Spec>> snapshot_specs(const Store& store) {
  // The matcher goes at the end of the statement; the specs stay shared.
  return store.deletions().matcher()->specs();
}

}  // namespace kavro
