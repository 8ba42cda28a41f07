// Deletion requests by filter, age or ids, and the events they select now.
#include "deletion/select/select.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.h"
#include "base/unix_now.h"
#include "json/json.h"
#include "query/ranked.h"
#include "query/search_port.h"
#include "query/whole_scans.h"
#include "store/store.h"

namespace kavro {

namespace {

// Sorts other than these two are ranked: with a limit, select_events gives them to
// run_ranked_filter.
bool is_ranked(Sort s) { return s != Sort::Relevance && s != Sort::New; }

// Asks the JSON as it was written, not the parsed Filter, so a key counts as given whatever its
// value.
bool has_member(const json::Value& object, std::string_view key) {
  const auto& members = object.as_object();
  return std::any_of(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
}

// One event per author, the newest (created_at, then seq); the newest pairs
// first, at most the filter's limit.
Result<SeqSet> newest_per_author(const Store& store, Txn& txn, const Filter& filter) {
  // The scan must see every match: a limit of 2 left on it would count events, not authors. Both
  // settings are applied below instead, the limit last. The caller has checked that `search` is
  // set.
  Filter all = filter.clone();
  all.limit.reset();
  all.search->distinct_author = false;
  const Search& s = *all.search;
  // A search that only asked for distinct authors has nothing left to match, so the scan runs on
  // the plain filter.
  if (s.terms.empty() && s.excluded.empty() && s.conditions.empty() && !is_ranked(s.sort)) all.search.reset();

  auto hits = scan_filter_all(store, txn, all);
  if (!hits) return hits.error().to_error();
  using Newest = std::pair<uint32_t, uint64_t>;  // created_at, seq
  absl::flat_hash_map<Bytes32, Newest> newest;
  for (const FilterHit& hit : *hits) {
    auto record = store.live_record(txn, hit.seq);
    if (!record) return record.error().to_error();
    // A hit without a live record is passed over, so it can't stand as its author's newest and
    // hide an older live event.
    if (!*record) continue;
    Bytes32 author;
    std::copy_n((*record)->pubkey(), author.size(), author.begin());
    const Newest candidate{(*record)->created_at(), hit.seq};
    auto [it, fresh] = newest.try_emplace(author, candidate);
    // Pairs compare by created_at, then seq: (100, 7) replaces (100, 5), and (101, 2) replaces
    // both.
    if (!fresh && candidate > it->second) it->second = candidate;
  }
  std::vector<Newest> pairs;
  pairs.reserve(newest.size());
  for (const auto& [author, pair] : newest) pairs.push_back(pair);
  std::sort(pairs.begin(), pairs.end(), [](const Newest& a, const Newest& b) { return a > b; });
  // Cut only after sorting, so the authors with the most recent events stay: with a limit of 2,
  // (300, 4), (200, 9) and (100, 1) leave seqs 4 and 9.
  if (filter.limit && *filter.limit < pairs.size()) pairs.resize(*filter.limit);
  SeqSet out;
  for (const Newest& p : pairs) out.insert(p.second);
  return out;
}

// The filter as a REQ runs a word search: the kinds whose text the index
// leaves out are not searched (but by an autocomplete, which reads names).
Filter without_unsearched_kinds(const Filter& filter, const std::vector<uint16_t>& excluded) {
  // `excluded` must be sorted, as the binary search below relies on it, and the filter must have a
  // search.
  Filter f = filter.clone();
  if (f.search->autocomplete || excluded.empty()) return f;
  auto is_excluded = [&](uint16_t kind) { return std::binary_search(excluded.begin(), excluded.end(), kind); };
  // With no kinds listed, the excluded ones are merged into the hidden ones, sorted and without
  // repeats: hidden 5, 9 and excluded 5, 7 become 5, 7, 9.
  if (!f.kinds) {
    f.hidden_kinds.insert(f.hidden_kinds.end(), excluded.begin(), excluded.end());
    std::sort(f.hidden_kinds.begin(), f.hidden_kinds.end());
    f.hidden_kinds.erase(std::unique(f.hidden_kinds.begin(), f.hidden_kinds.end()), f.hidden_kinds.end());
    return f;
  }
  std::erase_if(*f.kinds, is_excluded);
  // When every listed kind was excluded nothing can match, and select_through_index returns before
  // searching.
  if (f.kinds->empty()) f.never = true;
  return f;
}

// Call it only when selects_through_index holds: the search and the limit are both dereferenced
// without a check.
Result<SeqSet> select_through_index(const Store& store, Txn& txn, const Filter& filter, const SearchPort& search) {
  const Filter searched = without_unsearched_kinds(filter, search.text_excluded_kinds());
  SeqSet out;
  if (searched.never) return out;
  auto hits = search.search(store, txn, searched, *searched.limit, unix_now());
  if (!hits) return std::move(hits).error();
  for (const SearchHit& hit : *hits) out.insert(hit.seq);
  return out;
}

}  // namespace

// The limit is required because it is passed to the search as the number of hits wanted. A filter
// naming ids takes the other paths of select_events.
bool selects_through_index(const Filter& filter) {
  return filter.search && !filter.search->terms.empty() && !filter.ids && filter.limit;
}

// Builds the filter from its JSON text, an age, or both. An age alone starts from an empty object,
// so it selects by time only.
Result<Filter> deletion_spec_from_args(std::optional<std::string_view> filter_text, std::optional<uint64_t> age,
                                       uint32_t now, const std::vector<std::string>& indexed_tags) {
  json::Value object = json::Value::object({});
  if (filter_text) {
    auto parsed = json::parse(*filter_text);
    if (!parsed) return Error("the filter isn't JSON", std::move(parsed).error());
    if (parsed->type() != json::Type::Object)
      return Error("the filter isn't JSON", json::invalid_type(*parsed, "a map"));
    object = std::move(parsed).value();
  } else if (!age) {
    return Error("delete needs --filter, --age, or both");
  }
  auto filter = Filter::parse(object, indexed_tags, std::numeric_limits<uint64_t>::max());
  if (!filter) return filter;
  if (age) {
    if (has_member(object, "until")) return Error("--age and a filter with until can't be used together");
    // An age of 100 at 1000 gives an until of 900. An age greater than `now` gives 0, where the
    // unsigned subtraction would wrap to a huge time.
    filter->until = *age > now ? 0 : static_cast<uint32_t>(now - *age);
    // The age can put until before the filter's own since, such as 950 against 900, which leaves
    // no time to match.
    if (filter->since > filter->until) filter->never = true;
  }
  return filter;
}

// A limit or one event per author depends on what is stored at the moment, so those events are
// picked now and the target holds their seqs. Other filters stay filters, kept both as text and
// parsed.
Result<SpecTarget> deletion_target_from_filter(const Store& store, Filter filter,
                                               std::optional<std::string_view> filter_text, bool age_given,
                                               const SearchPort* search) {
  if (filter.limit || (filter.search && filter.search->distinct_author)) {
    auto picked = select_events(store, filter, search);
    if (!picked) return std::move(picked).error();
    return SpecTarget(SeqsTarget(std::move(picked).value()));
  }
  FilterTarget target;
  target.text = filter_text ? std::string(*filter_text) : std::string("{}");
  // The text doesn't contain the bound that came from the age, so it is stored beside it. It is
  // read before the filter is moved away.
  if (age_given) target.until = filter.until;
  target.filter = std::move(filter);
  return SpecTarget(std::move(target));
}

// Tries the paths in order, all in one read transaction: the word index, the ranked run, one event
// per author, then the plain scan. The first that fits wins, so a word search with a limit goes to
// the index even when it also asks for distinct authors. A null `search` leaves out the index
// path.
Result<SeqSet> select_events(const Store& store, const Filter& filter, const SearchPort* search) {
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  if (search && selects_through_index(filter)) return select_through_index(store, *txn, filter, *search);
  // Without a limit a ranking would change only the order, and the result is a set, so such a
  // filter goes on to the paths below.
  if (filter.search && is_ranked(filter.search->sort) && filter.limit) {
    auto ranked = run_ranked_filter(store, *txn, filter, *filter.limit, unix_now(), CancelToken());
    if (!ranked) return std::move(ranked).error();
    SeqSet out;
    for (const StoredMatch& m : *ranked) out.insert(m.seq);
    return out;
  }
  if (filter.search && filter.search->distinct_author) return newest_per_author(store, *txn, filter);
  auto hits = scan_filter_all(store, *txn, filter);
  if (!hits) return hits.error().to_error();
  SeqSet out;
  for (const FilterHit& hit : *hits) out.insert(hit.seq);
  return out;
}

// Capital hex digits are accepted by lowering a copy, while the error quotes the line as it was
// given.
Result<Bytes32> parse_event_id_line(std::string_view line) {
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto id = parse_hex32(lower)) return *id;
  return Error(fmt::format("{} isn't an event id: 64 hex digits", quoted(line)));
}

// An id that isn't stored is skipped without an error, so the set can be smaller than the list. A
// failed lookup ends the whole selection.
Result<SeqSet> select_by_ids(const Store& store, const std::vector<Bytes32>& ids) {
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  SeqSet out;
  for (const Bytes32& id : ids) {
    auto seq = store.seq_of_id(*txn, id.data());
    if (!seq) return seq.error().to_error();
    if (*seq) out.insert(**seq);
  }
  return out;
}

}  // namespace kavro
