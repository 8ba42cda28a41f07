// What a queued deletion covers, and the matcher that asks every queued
// deletion about a record.
#include "deletion/pending/pending_deletion.h"

#include <algorithm>
#include <cstring>

#include <absl/container/flat_hash_map.h>

#include "json/json.h"
#include "record/tag_value.h"

namespace kavro {

namespace {

constexpr uint16_t kGiftWrap = 1059;

bool same_key(const uint8_t* a, const Bytes32& b) { return std::memcmp(a, b.data(), 32) == 0; }

bool covers(const SeqsTarget& t, uint64_t seq, const RecordView&) { return t.seqs->contains(seq); }

bool covers(const DeletionTarget& t, uint64_t, const RecordView& r) {
  Bytes32 id;
  std::memcpy(id.data(), r.id(), 32);
  if (std::binary_search(t.ids.begin(), t.ids.end(), id) && Record::vanish_covers(t.author.data(), r)) return true;
  if (t.addresses.empty() || !same_key(r.pubkey(), t.author) || r.created_at() > t.until) return false;
  std::optional<std::string> address = Record::replaceable_address(r);
  // std::string orders by unsigned bytes, as the list is sorted.
  return address && std::binary_search(t.addresses.begin(), t.addresses.end(), *address);
}

bool covers(const VanishTarget& t, uint64_t, const RecordView& r) {
  if (r.created_at() > t.until) return false;
  // The author's own events, deletion requests and requests to vanish included.
  if (same_key(r.pubkey(), t.author)) return true;
  // A gift wrap someone else signed, addressed to the author in a p tag.
  return r.kind() == kGiftWrap && Record::vanish_covers(t.author.data(), r);
}

bool covers(const FilterTarget& t, uint64_t, const RecordView& r) { return t.filter.matches(r); }

}  // namespace

bool PendingSpec::matches(const Spec& spec, uint64_t seq, const RecordView& record) {
  if (seq >= spec.watermark) return false;
  return std::visit([&](const auto& target) { return covers(target, seq, record); }, spec.target);
}

// One run of queued deletions and their lookup maps; hash maps whose hash is
// keyed per process: the ids and pubkeys come from clients.
struct PendingMatcher::Segment {
  using Positions = std::vector<uint32_t>;  // into specs, in specs order
  std::vector<std::shared_ptr<const Spec>> specs;
  uint64_t watermark = 0;
  // The ids NIP-09 deletions name.
  absl::flat_hash_map<Bytes32, Positions> by_id;
  // Requests to vanish, and NIP-09 deletions naming addresses, by author.
  absl::flat_hash_map<Bytes32, Positions> by_author;
  // Filter and picked-set deletions: asked about every record.
  Positions always;
  // A request to vanish is queued: gift wraps are also looked up by their p tags.
  bool gift_wraps = false;

  explicit Segment(std::vector<std::shared_ptr<const Spec>> all) : specs(std::move(all)) {
    for (size_t i = 0; i < specs.size(); ++i) {
      const Spec& s = *specs[i];
      const auto at = static_cast<uint32_t>(i);
      watermark = std::max(watermark, s.watermark);
      if (const auto* d = std::get_if<DeletionTarget>(&s.target)) {
        for (const Bytes32& id : d->ids) by_id[id].push_back(at);
        if (!d->addresses.empty()) by_author[d->author].push_back(at);
      } else if (const auto* v = std::get_if<VanishTarget>(&s.target)) {
        by_author[v->author].push_back(at);
        gift_wraps = true;
      } else {
        always.push_back(at);
      }
    }
  }

  // Whether a spec at one of the positions covers the record.
  bool any_covers(const Positions& at, uint64_t seq, const RecordView& record) const {
    for (uint32_t i : at)
      if (PendingSpec::matches(*specs[i], seq, record)) return true;
    return false;
  }

  bool hides(uint64_t seq, const RecordView& record, const Bytes32& id, const Bytes32& pubkey) const {
    if (seq >= watermark) return false;
    if (!by_id.empty()) {
      if (auto it = by_id.find(id); it != by_id.end() && any_covers(it->second, seq, record)) return true;
    }
    if (!by_author.empty()) {
      if (auto it = by_author.find(pubkey); it != by_author.end() && any_covers(it->second, seq, record))
        return true;
      if (gift_wraps && record.kind() == kGiftWrap) {
        // A gift wrap's signer is a throwaway key; whom it is for is in its p tags.
        Bytes32 key;
        const bool for_author = any_p_tag_key(record, [&](const uint8_t* recipient) {
          std::memcpy(key.data(), recipient, 32);
          auto it = by_author.find(key);
          return it != by_author.end() && any_covers(it->second, seq, record);
        });
        if (for_author) return true;
      }
    }
    return any_covers(always, seq, record);
  }
};

PendingMatcher::PendingMatcher() = default;
PendingMatcher::~PendingMatcher() = default;

std::shared_ptr<const PendingMatcher> PendingMatcher::empty() {
  static const std::shared_ptr<const PendingMatcher> none = std::make_shared<const PendingMatcher>();
  return none;
}

std::shared_ptr<const PendingMatcher> PendingMatcher::build(std::vector<std::shared_ptr<const Spec>> specs) {
  auto m = std::make_shared<PendingMatcher>();
  if (specs.empty()) return m;
  auto segment = std::make_shared<const Segment>(std::move(specs));
  m->size_ = segment->specs.size();
  m->watermark_ = segment->watermark;
  m->segments_.push_back(std::move(segment));
  return m;
}

std::shared_ptr<const PendingMatcher> PendingMatcher::with(std::shared_ptr<const Spec> spec) const {
  auto m = std::make_shared<PendingMatcher>();
  m->size_ = size_ + 1;
  m->watermark_ = std::max(watermark_, spec->watermark);
  m->segments_ = segments_;
  std::vector<std::shared_ptr<const Spec>> tail{std::move(spec)};
  // Like a binary counter: a segment no larger than the one it joins is merged
  // with it, so sizes halve from the oldest on and there are few of them.
  while (!m->segments_.empty() && m->segments_.back()->specs.size() <= tail.size()) {
    std::vector<std::shared_ptr<const Spec>> joined = m->segments_.back()->specs;
    joined.insert(joined.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    tail = std::move(joined);
    m->segments_.pop_back();
  }
  m->segments_.push_back(std::make_shared<const Segment>(std::move(tail)));
  return m;
}

const std::vector<std::shared_ptr<const Spec>>& PendingMatcher::specs() const {
  std::call_once(specs_once_, [this] {
    specs_.reserve(size_);
    for (const auto& s : segments_) specs_.insert(specs_.end(), s->specs.begin(), s->specs.end());
  });
  return specs_;
}

bool PendingMatcher::hides(uint64_t seq, const RecordView& record) const {
  if (seq >= watermark_) return false;
  Bytes32 id;
  Bytes32 pubkey;
  std::memcpy(id.data(), record.id(), 32);
  std::memcpy(pubkey.data(), record.pubkey(), 32);
  for (const auto& s : segments_)
    if (s->hides(seq, record, id, pubkey)) return true;
  return false;
}

Result<FilterTarget> FilterTarget::parse(std::string text, std::optional<uint32_t> until,
                                         const std::vector<std::string>& indexed_tags) {
  auto value = json::parse(text);
  if (!value) return Error("the filter isn't JSON", std::move(value).error());
  // A deletion's filter lists as many values as its requester wrote.
  auto filter = Filter::parse(*value, indexed_tags, ~uint64_t{0});
  if (!filter) return std::move(filter).error();
  FilterTarget t{std::move(filter).value(), std::move(text), until};
  if (until) {
    t.filter.until = *until;
    if (*until < t.filter.since) t.filter.never = true;
  }
  return t;
}

}  // namespace kavro
