/*
 * Files registered filters under a few keys and, for a new event, gathers the filter numbers found
 * under the event's own keys, so the full match runs only on those. Removal recomputes the keys
 * from the stored filter, so live_keys_of must give the same result at both times. One counter
 * numbers registrations and filters alike, and matching relies on that order to deliver a
 * registration at most once. Matching does not consult a filter's live flag or boundary; it hands
 * the filter to the callback with both.
 */
#include "relay/live/live_index.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "record/tag_value.h"
#include "relay/ws/frame.h"

namespace kavro {

namespace {

// A tag value whose key form is longer than this finds no live filter.
constexpr size_t kMaxLiveTagValueKey = 255;
// Candidate lists up to this length are sorted by insertion.
constexpr size_t kInsertionSortMax = 20;

template <typename Map, typename Key>
void file_under(Map& map, const Key& key, uint64_t n) {
  map[key].insert(n);
}

// A key is dropped with its last number, so no empty entries pile up and for_each_match can skip a
// map that is empty.
template <typename Map, typename Key>
void unfile(Map& map, const Key& key, uint64_t n) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(n);
  if (it->second.empty()) map.erase(it);
}

template <typename Map, typename Key>
void collect(const Map& map, const Key& key, std::vector<uint64_t>& out) {
  auto it = map.find(key);
  if (it != map.end()) it->second.append_to(out);
}

// One filter can be gathered under several keys, for instance through two tags of the event, and
// hash sets give no order. for_each_match needs each number once and ascending: 7, 3, 7 becomes 3,
// 7.
void sort_unique(std::vector<uint64_t>& v) {
  if (v.size() < 2) return;
  if (v.size() <= kInsertionSortMax) {
    for (size_t i = 1; i < v.size(); ++i) {
      const uint64_t x = v[i];
      size_t j = i;
      for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

LiveKey LiveKey::id(const uint8_t* id32) {
  LiveKey k;
  k.variant = Variant::Id;
  std::memcpy(k.bytes.data(), id32, 32);
  return k;
}

LiveKey LiveKey::author(const uint8_t* pubkey32) {
  LiveKey k;
  k.variant = Variant::Author;
  std::memcpy(k.bytes.data(), pubkey32, 32);
  return k;
}

LiveKey LiveKey::of_kind(uint16_t kind) {
  LiveKey k;
  k.variant = Variant::Kind;
  k.kind = kind;
  return k;
}

// Kind and All keys leave `bytes` zero, so without the kind mixed in, all Kind keys would collide.
// The shift keeps the kind clear of the variant's bits: kind 1 hashes to 256 ^ 2 = 258.
size_t LiveKeyHash::operator()(const LiveKey& k) const {
  // Ids and pubkeys are hashes already: their first bytes spread well.
  uint64_t h;
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return static_cast<size_t>(h ^ (uint64_t{k.kind} << 8) ^ static_cast<uint64_t>(k.variant));
}

void Subscribers::insert(uint64_t n) {
  if (set_) {
    set_->insert(n);
    return;
  }
  if (!spilled_.empty()) {
    if (std::find(spilled_.begin(), spilled_.end(), n) != spilled_.end()) return;
    if (spilled_.size() < kSmallMax) {
      spilled_.push_back(n);
      return;
    }
    set_ = std::make_unique<std::unordered_set<uint64_t>>(spilled_.begin(), spilled_.end());
    set_->insert(n);
    // Swapping with an empty vector also frees the storage, which clear() would keep.
    std::vector<uint64_t>().swap(spilled_);
    return;
  }
  const auto end = in_place_.begin() + in_place_count_;
  if (std::find(in_place_.begin(), end, n) != end) return;
  if (in_place_count_ < in_place_.size()) {
    in_place_[in_place_count_++] = n;
    return;
  }
  spilled_.reserve(2 * in_place_.size());
  spilled_.assign(in_place_.begin(), in_place_.end());
  spilled_.push_back(n);
  // The count must be zeroed: if erase later empties `spilled_`, the in-place array is current
  // again, and a stale count would bring the two old numbers back.
  in_place_count_ = 0;
}

void Subscribers::erase(uint64_t n) {
  if (set_) {
    set_->erase(n);
    return;
  }
  if (!spilled_.empty()) {
    spilled_.erase(std::remove(spilled_.begin(), spilled_.end(), n), spilled_.end());
    return;
  }
  const auto end = in_place_.begin() + in_place_count_;
  // The remaining number is shifted down and the new end gives the count: erasing 4 from 4, 9
  // leaves 9 with count 1. An absent number changes nothing.
  in_place_count_ = static_cast<uint8_t>(std::remove(in_place_.begin(), end, n) - in_place_.begin());
}

void Subscribers::append_to(std::vector<uint64_t>& out) const {
  if (set_) {
    out.insert(out.end(), set_->begin(), set_->end());
  } else if (!spilled_.empty()) {
    out.insert(out.end(), spilled_.begin(), spilled_.end());
  } else {
    out.insert(out.end(), in_place_.begin(), in_place_.begin() + in_place_count_);
  }
}

// A matching event must meet every condition of the filter, so filing under one of them is enough
// to find it; matches() checks the rest. The order of choice is ids, authors, tags, kinds, then
// the catch-all key. A filter with authors and kinds is filed under its authors only. An ids or
// authors list that is present but empty gives no key, so no event finds that filter.
LiveKeys live_keys_of(const Filter& filter) {
  LiveKeys keys;
  if (filter.ids) {
    for (const auto& id : *filter.ids) keys.fixed.push_back(LiveKey::id(id.data()));
    return keys;
  }
  if (filter.authors) {
    for (const auto& pk : *filter.authors) keys.fixed.push_back(LiveKey::author(pk.data()));
    return keys;
  }
  if (!filter.tags.empty()) {
    // The condition with the fewest values needs the fewest keys: of one with three values and one
    // with a single value, the latter is used. Ties keep the earlier one.
    const TagCondition* shortest = &filter.tags.front();
    for (const TagCondition& t : filter.tags) {
      if (t.values.size() < shortest->values.size()) shortest = &t;
    }
    // The value goes into the key as it stands, so it must already have the form that append_key
    // produces for the event side, or the lookup misses.
    for (const std::string& v : shortest->values) keys.tags.push_back(tags_key(shortest->name, v, std::nullopt));
    return keys;
  }
  if (!filter.kinds) {
    keys.fixed.push_back(LiveKey::all());
    return keys;
  }
  for (uint16_t k : *filter.kinds) keys.fixed.push_back(LiveKey::of_kind(k));
  return keys;
}

void event_tag_keys(const RecordView& view, std::vector<std::string>& out) {
  out.clear();
  TagWalk walk = Record::reaction_target(view);
  IndexedTag tag{{}, TagValue::text({})};
  std::string value_key;
  while (walk.next(tag)) {
    value_key.clear();
    tag.value.append_key(value_key);
    if (value_key.size() > kMaxLiveTagValueKey) continue;
    out.push_back(tags_key(tag.name, value_key, std::nullopt));
  }
}

bool ShardIndex::add_connection(uint64_t conn_id, ConnectionEntry entry) {
  return connections_.emplace(conn_id, std::move(entry)).second;
}

std::optional<ConnectionEntry> ShardIndex::remove_connection(uint64_t conn_id) {
  auto it = connections_.find(conn_id);
  if (it == connections_.end()) return std::nullopt;
  std::optional<ConnectionEntry> gone(std::move(it->second));
  connections_.erase(it);
  // Filters are removed by number alone, without consulting connections_, so the connection's
  // entry can be erased first.
  for (auto& [id, sub] : gone->subscriptions) remove_live_filters(std::move(sub.filters));
  gone->subscriptions.clear();
  return gone;
}

void ShardIndex::register_subscription(uint64_t conn_id, std::shared_ptr<const std::string> sub_id,
                                       std::vector<Filter> filters, const Visibility& visibility) {
  // The old subscription must go first. The insert_or_assign below would only overwrite its list
  // of numbers, leaving its filters in filters_ and under their keys with nothing left to remove
  // them by.
  unregister_subscription(conn_id, *sub_id);
  if (connections_.find(conn_id) == connections_.end()) return;
  // The registration takes its number before its filters do, so filter numbers of different
  // registrations never interleave: registration 10 may own filters 11 and 12, and the next one is
  // 13 with filter 14.
  const uint64_t registration = next_number();
  auto id_json = std::make_shared<const std::string>(subscription_id_json(*sub_id));
  LiveSubscription sub{sub_id, {}};
  for (Filter& f : filters) {
    if (f.never) continue;
    const uint64_t n = next_number();
    // The keys are computed while `f` is intact, since it is moved into filters_ below.
    const LiveKeys keys = live_keys_of(f);
    for (const LiveKey& k : keys.fixed) file_under(fixed_keys_, k, n);
    for (const std::string& k : keys.tags) file_under(tag_keys_, k, n);
    filters_.emplace(n, LiveFilter{sub_id, id_json, std::move(f), registration, conn_id, false, 0, visibility});
    sub.filters.push_back(n);
  }
  auto entry = connections_.find(conn_id);
  if (entry == connections_.end()) invariant_failed("connected");
  entry->second.subscriptions.insert_or_assign(*sub_id, std::move(sub));
}

void ShardIndex::unregister_subscription(uint64_t conn_id, std::string_view sub_id) {
  auto entry = connections_.find(conn_id);
  if (entry == connections_.end()) return;
  auto sub = entry->second.subscriptions.find(sub_id);
  if (sub == entry->second.subscriptions.end()) return;
  // The numbers are moved out first because the erase destroys the subscription that holds them.
  std::vector<uint64_t> numbers = std::move(sub->second.filters);
  entry->second.subscriptions.erase(sub);
  remove_live_filters(std::move(numbers));
}

void ShardIndex::remove_live_filters(std::vector<uint64_t> numbers) {
  for (uint64_t n : numbers) {
    auto it = filters_.find(n);
    if (it == filters_.end()) continue;
    // The keys come from the filter held in filters_, so its entry is erased only after every key
    // is unfiled.
    const LiveKeys keys = live_keys_of(it->second.filter);
    for (const LiveKey& k : keys.fixed) unfile(fixed_keys_, k, n);
    for (const std::string& k : keys.tags) unfile(tag_keys_, k, n);
    filters_.erase(it);
  }
}

void ShardIndex::mark_subscription_live(uint64_t conn_id, const std::shared_ptr<const std::string>& sub_id,
                                        uint64_t boundary) {
  auto entry = connections_.find(conn_id);
  if (entry == connections_.end()) return;
  auto sub = entry->second.subscriptions.find(*sub_id);
  if (sub == entry->second.subscriptions.end()) return;
  for (uint64_t n : sub->second.filters) {
    auto it = filters_.find(n);
    // This compares pointers, not text. If a client reuses an id while the earlier query still
    // runs, the new filters carry another allocation and stay not live when the old query
    // finishes.
    if (it == filters_.end() || it->second.subscription_id != sub_id) continue;
    it->second.live = true;
    it->second.boundary = boundary;
  }
}

void ShardIndex::for_each_match(const RecordView& view, MatchScratch& scratch,
                                const std::function<void(const LiveFilter&, const ConnectionEntry&)>& deliver) const {
  std::vector<uint64_t>& candidates = scratch.candidates;
  candidates.clear();
  if (!fixed_keys_.empty()) {
    collect(fixed_keys_, LiveKey::id(view.id()), candidates);
    collect(fixed_keys_, LiveKey::author(view.pubkey()), candidates);
    collect(fixed_keys_, LiveKey::of_kind(view.kind()), candidates);
    collect(fixed_keys_, LiveKey::all(), candidates);
  }
  // The event's tags are walked only when at least one filter is filed under a tag key.
  if (!tag_keys_.empty()) {
    event_tag_keys(view, scratch.tag_keys);
    for (const std::string& k : scratch.tag_keys) collect(tag_keys_, k, candidates);
  }
  sort_unique(candidates);
  std::vector<uint64_t>& delivered = scratch.delivered;
  delivered.clear();
  // With filters 11 and 12 of registration 10 both candidates, a delivery through 11 records 10,
  // and 12 is then skipped. If 11 does not match, nothing is recorded and 12 still gets its turn.
  for (uint64_t n : candidates) {
    auto it = filters_.find(n);
    if (it == filters_.end()) continue;
    const LiveFilter& f = it->second;
    // Filter numbers ascend with registration numbers: a REQ's filters are
    // neighbours, so its registration is the last one delivered when it was.
    if (!delivered.empty() && delivered.back() == f.registration) continue;
    if (!f.filter.matches(view)) continue;
    if (!may_see_record(f.visibility, view)) continue;
    auto entry = connections_.find(f.conn_id);
    if (entry == connections_.end()) continue;
    delivered.push_back(f.registration);
    // The callback receives references into the index and runs in the middle of a loop over
    // `scratch`, so it must neither remove entries it is still using nor start another match with
    // the same scratch.
    deliver(f, entry->second);
  }
}

}  // namespace kavro
