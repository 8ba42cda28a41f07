// What a queued deletion covers, and the matcher that asks every queued
// deletion about a record.
#include "pending/pending_deletion.h"

#include <algorithm>
#include <cstring>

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

std::shared_ptr<const PendingMatcher> PendingMatcher::empty() {
  static const std::shared_ptr<const PendingMatcher> none = std::make_shared<const PendingMatcher>();
  return none;
}

std::shared_ptr<const PendingMatcher> PendingMatcher::build(std::vector<std::shared_ptr<const Spec>> specs) {
  auto m = std::make_shared<PendingMatcher>();
  for (const auto& s : specs) m->watermark_ = std::max(m->watermark_, s->watermark);
  m->specs_ = std::move(specs);
  return m;
}

bool PendingMatcher::hides(uint64_t seq, const RecordView& record) const {
  if (seq >= watermark_) return false;
  for (const auto& s : specs_)
    if (PendingSpec::matches(*s, seq, record)) return true;
  return false;
}

}  // namespace kavro
