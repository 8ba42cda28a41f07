// What a queued deletion covers, and the matcher that asks every queued
// deletion about a record.
#include "pending/pending_deletion.h"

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

// Hash maps whose hash is keyed per process: the ids and pubkeys come from clients.
struct PendingMatcher::Maps {
  // The ids NIP-09 deletions name.
  absl::flat_hash_map<Bytes32, Positions> by_id;
  // Requests to vanish, and NIP-09 deletions naming addresses, by author.
  absl::flat_hash_map<Bytes32, Positions> by_author;
};

PendingMatcher::PendingMatcher() : maps_(std::make_unique<Maps>()) {}
PendingMatcher::~PendingMatcher() = default;

std::shared_ptr<const PendingMatcher> PendingMatcher::empty() {
  static const std::shared_ptr<const PendingMatcher> none = std::make_shared<const PendingMatcher>();
  return none;
}

std::shared_ptr<const PendingMatcher> PendingMatcher::build(std::vector<std::shared_ptr<const Spec>> specs) {
  auto m = std::make_shared<PendingMatcher>();
  for (size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = *specs[i];
    const auto at = static_cast<uint32_t>(i);
    m->watermark_ = std::max(m->watermark_, s.watermark);
    if (const auto* d = std::get_if<DeletionTarget>(&s.target)) {
      for (const Bytes32& id : d->ids) m->maps_->by_id[id].push_back(at);
      if (!d->addresses.empty()) m->maps_->by_author[d->author].push_back(at);
    } else if (const auto* v = std::get_if<VanishTarget>(&s.target)) {
      m->maps_->by_author[v->author].push_back(at);
      m->gift_wraps_ = true;
    } else {
      m->always_.push_back(at);
    }
  }
  m->specs_ = std::move(specs);
  return m;
}

bool PendingMatcher::any_covers(const Positions& at, uint64_t seq, const RecordView& record) const {
  for (uint32_t i : at)
    if (PendingSpec::matches(*specs_[i], seq, record)) return true;
  return false;
}

bool PendingMatcher::hides(uint64_t seq, const RecordView& record) const {
  if (seq >= watermark_) return false;
  const auto& by_id = maps_->by_id;
  const auto& by_author = maps_->by_author;
  Bytes32 key;
  if (!by_id.empty()) {
    std::memcpy(key.data(), record.id(), 32);
    if (auto it = by_id.find(key); it != by_id.end() && any_covers(it->second, seq, record)) return true;
  }
  if (!by_author.empty()) {
    std::memcpy(key.data(), record.pubkey(), 32);
    if (auto it = by_author.find(key); it != by_author.end() && any_covers(it->second, seq, record)) return true;
    if (gift_wraps_ && record.kind() == kGiftWrap) {
      // A gift wrap's signer is a throwaway key; whom it is for is in its p tags.
      const bool for_author = any_p_tag_key(record, [&](const uint8_t* recipient) {
        std::memcpy(key.data(), recipient, 32);
        auto it = by_author.find(key);
        return it != by_author.end() && any_covers(it->second, seq, record);
      });
      if (for_author) return true;
    }
  }
  return any_covers(always_, seq, record);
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
