// Query planning: one candidate scan per index the filter can use, each
// costed by counting the values under its keys, the cheapest kept; and what
// running a plan costs, by the same counts.
#include "query/plan.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "facets/facets.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/store.h"

namespace kavro {

namespace {

// Beyond this many (author, kind) keys the authors scan, which skips other
// kinds by the values' kind suffix, is planned instead.
constexpr uint64_t kMaxAuthorKindKeys = 4096;

template <typename T>
bool contains_sorted(const std::vector<T>& v, const T& x) {
  return std::binary_search(v.begin(), v.end(), x);
}

// A key of a kind the filter leaves out: not among its kinds, or hidden.
bool kind_left_out(const Filter& f, uint16_t kind) {
  if (f.kinds && !contains_sorted(*f.kinds, kind)) return true;
  return contains_sorted(f.hidden_kinds, kind);
}

// The kind a tags or facets key ends with.
uint16_t key_kind(std::string_view key) { return load_u16be(key.data() + key.size() - 2); }

std::string facet_prefix(FacetType type, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(payload.size()));
  out.append(payload);
  return out;
}

std::optional<FacetKeyRange> same_start(std::string key) { return FacetKeyRange{key, key}; }

// The history scan of the one address a filter names, when it names one.
std::optional<Scan> direct_address_scan(const Tables& tables, const Filter& f) {
  if (f.ids || f.search || !f.authors || f.authors->size() != 1 || !f.kinds || f.kinds->size() != 1)
    return std::nullopt;
  const uint16_t kind = f.kinds->front();
  std::string d;
  bool exact = true;
  if (is_replaceable_kind(kind) && f.tags.empty()) {
    d = TagValue::key_from_text("");
  } else if (is_addressable_kind(kind) && f.tags.size() == 1 && f.tags[0].name == "d" &&
             f.tags[0].values.size() == 1) {
    d = f.tags[0].values[0];
    // An event without a d tag has the address of an empty d: records must be tested.
    exact = d != TagValue::key_from_text("");
  } else {
    return std::nullopt;
  }
  Scan scan;
  scan.keys.push_back(address_key(f.authors->front().data(), kind, d));
  scan.table = tables.history;
  scan.exact = exact;
  scan.disjoint = true;
  return scan;
}

// Keeps the cheapest candidate offered, the earlier one among equal costs.
class Cheapest {
 public:
  explicit Cheapest(Txn& txn) : txn_(txn) {}

  LmdbStatus offer(Scan candidate) {
    // Counting stops once the candidate costs as much as the best.
    auto cost = scan_cost_upto(txn_, candidate, best_ ? bound_ : UINT64_MAX);
    if (!cost) return cost.error();
    if (best_ && *cost >= bound_) return {};
    best_ = std::move(candidate);
    bound_ = *cost;
    return {};
  }
  std::optional<Scan>& best() { return best_; }

 private:
  Txn& txn_;
  std::optional<Scan> best_;
  uint64_t bound_ = 0;
};

// The keys of `table` under each start/prefix pair, less those of kinds the
// filter leaves out.
LmdbResult<std::vector<std::string>> listed_keys(Txn& txn, Table table, const Filter& f,
                                                 const std::vector<FacetKeyRange>& ranges) {
  std::vector<std::string> keys;
  for (const FacetKeyRange& r : ranges) {
    auto listed = list_index_keys(txn, table, r.start, r.prefix);
    if (!listed) return listed.error();
    for (std::string& k : *listed)
      if (k.size() >= 2 && !kind_left_out(f, key_kind(k))) keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace

std::optional<FacetKeyRange> encode_filter_value_key(const SearchCondition& c,
                                                     const std::vector<std::string>& indexed_tags) {
  using V = SearchCondition::Variant;
  switch (c.variant) {
    case V::Pow: {
      if (c.negated || c.min == 0) return std::nullopt;
      // Every proof-of-work key of a difficulty of at least min.
      const char min[2] = {static_cast<char>(c.min >> 8), static_cast<char>(c.min & 0xFF)};
      return FacetKeyRange{facet_prefix(FacetType::Pow, std::string_view(min, 2)),
                           std::string(1, static_cast<char>(FacetType::Pow))};
    }
    case V::Media:
      if (!c.value) return std::nullopt;
      return same_start(facet_prefix(FacetType::Media, {}));
    case V::Video:
      if (!c.value) return std::nullopt;
      return same_start(facet_prefix(FacetType::Video, {}));
    case V::Nsfw:
      return std::nullopt;
    case V::Protocol:
      if (c.text.size() > kMaxFacetPayload) return std::nullopt;
      if (!c.negated) {
        if (c.text == "nostr") return std::nullopt;
        return same_start(facet_prefix(FacetType::Protocol, c.text));
      }
      // Not nostr: every event that names a protocol of its own.
      if (c.text != "nostr") return std::nullopt;
      return same_start(std::string(1, static_cast<char>(FacetType::Protocol)));
    case V::Client:
      if (c.negated || c.text.size() > kMaxFacetPayload) return std::nullopt;
      return same_start(facet_prefix(FacetType::Client, c.text));
    case V::Tag:
      if (c.negated || !is_indexed_tag_name(indexed_tags, c.text)) return std::nullopt;
      return same_start(facet_prefix(FacetType::Tag, c.text));
    case V::Language:
      if (c.negated || c.text.size() > kMaxFacetPayload) return std::nullopt;
      return same_start(facet_prefix(FacetType::Language, c.text));
    case V::Sentiment: {
      if (c.negated) return std::nullopt;
      static constexpr std::string_view kWords[] = {"positive", "negative", "neutral"};
      const auto i = static_cast<size_t>(c.sentiment);
      if (i >= std::size(kWords)) return std::nullopt;
      return same_start(facet_prefix(FacetType::Sentiment, kWords[i]));
    }
  }
  return std::nullopt;
}

LmdbResult<QueryPlan> run_filter_plan(const Store& store, Txn& txn, const Filter& f) {
  const Tables& tables = store.tables;
  if (std::optional<Scan> direct = direct_address_scan(tables, f)) return std::move(*direct);

  const bool searching = f.search.has_value();
  const bool tagged = !f.tags.empty();
  Cheapest cheapest(txn);

  if (f.authors && f.kinds) {
    const uint64_t pairs = uint64_t{f.authors->size()} * f.kinds->size();
    if (f.kinds->size() == 1 || pairs <= kMaxAuthorKindKeys) {
      Scan s;
      s.table = tables.author_kinds;
      s.exact = !searching && !tagged;
      for (const auto& author : *f.authors)
        for (uint16_t kind : *f.kinds)
          if (!contains_sorted(f.hidden_kinds, kind)) s.keys.push_back(author_kind_key(author.data(), kind));
      if (auto st = cheapest.offer(std::move(s)); !st) return st.error();
    }
  }

  if (f.authors) {
    Scan s;
    s.table = tables.authors;
    s.kinds = f.kinds;
    s.exact = !searching && !tagged && f.hidden_kinds.empty();
    for (const auto& author : *f.authors) s.keys.emplace_back(reinterpret_cast<const char*>(author.data()), 32);
    if (auto st = cheapest.offer(std::move(s)); !st) return st.error();
  }

  for (const TagCondition& cond : f.tags) {
    std::vector<FacetKeyRange> ranges;
    for (const std::string& value : cond.values) {
      std::string prefix = tags_key(cond.name, value, std::nullopt);
      ranges.push_back({prefix, prefix});
    }
    auto keys = listed_keys(txn, tables.tags, f, ranges);
    if (!keys) return keys.error();
    Scan s;
    s.table = tables.tags;
    s.keys = std::move(keys).value();
    s.exact = !searching && f.tags.size() == 1 && !f.authors;
    s.disjoint = cond.values.size() == 1;
    if (auto st = cheapest.offer(std::move(s)); !st) return st.error();
  }

  if (searching) {
    const Search& search = *f.search;
    const bool only_condition = search.terms.empty() && search.excluded.empty() && search.conditions.size() == 1;
    for (const SearchCondition& c : search.conditions) {
      std::optional<FacetKeyRange> range = encode_filter_value_key(c, store.settings().indexed_tags);
      if (!range) continue;
      auto keys = listed_keys(txn, tables.facets, f, {*range});
      if (!keys) return keys.error();
      Scan s;
      s.table = tables.facets;
      s.keys = std::move(keys).value();
      s.exact = !tagged && !f.authors && only_condition;
      if (auto st = cheapest.offer(std::move(s)); !st) return st.error();
    }
  }

  if (f.kinds) {
    Scan s;
    s.table = tables.kinds;
    s.exact = !f.authors && !searching && !tagged;
    for (uint16_t kind : *f.kinds)
      if (!contains_sorted(f.hidden_kinds, kind)) s.keys.push_back(kind_key(kind));
    if (auto st = cheapest.offer(std::move(s)); !st) return st.error();
  }

  if (cheapest.best()) return std::move(*cheapest.best());

  // Nothing narrows the filter: every event, newest first.
  Scan all;
  all.keys.emplace_back(kListKey);
  all.table = tables.created;
  all.exact = !searching && f.hidden_kinds.empty();
  return all;
}

LmdbResult<uint64_t> scan_cost_upto(Txn& txn, const Scan& scan, uint64_t bound) {
  uint64_t sum = 0;
  for (const std::string& key : scan.keys) {
    if (sum >= bound) break;
    auto n = count_values(txn, txn.memtable_view(), scan.table, key);
    if (!n) return n.error();
    sum = *n > UINT64_MAX - sum ? UINT64_MAX : sum + *n;
  }
  return sum;
}

LmdbResult<uint64_t> estimate_plan_cost(Txn& txn, const QueryPlan& plan, uint64_t limit, uint64_t budget) {
  auto entries = scan_cost_upto(txn, plan, budget == UINT64_MAX ? budget : budget + 1);
  if (!entries) return entries.error();
  // An exact plan's values are matches, so its run ends near the limit.
  return plan.exact ? std::min(limit, *entries) : *entries;
}

}  // namespace kavro
