// Queued deletions as readers see them: what one queued deletion covers, and
// the matcher that hides what the queued deletions cover before they are
// carried out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <initializer_list>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.h"
#include "deletion/pending/seq_set.h"
#include "filter/filter.h"
#include "record/record.h"

namespace kavro {

using Bytes32 = std::array<uint8_t, 32>;

// The events picked when the deletion was queued.
struct SeqsTarget {
  SharedSeqSet seqs = std::make_shared<const SeqSet>();
  SeqsTarget() = default;
  SeqsTarget(std::initializer_list<uint64_t> s) : seqs(std::make_shared<const SeqSet>(s)) {}
  explicit SeqsTarget(SeqSet s) : seqs(std::make_shared<const SeqSet>(std::move(s))) {}
  explicit SeqsTarget(SharedSeqSet s) : seqs(std::move(s)) {}
};
// A NIP-09 deletion request.
struct DeletionTarget {
  Bytes32 author{};
  std::vector<Bytes32> ids;             // sorted
  std::vector<std::string> addresses;   // address keys, sorted bytewise
  uint32_t until = 0;                   // the request's created_at
};
// A NIP-62 request to vanish.
struct VanishTarget {
  Bytes32 author{};
  uint32_t until = 0;
};
// Whatever a filter matches.
struct FilterTarget {
  // Parsed from `text`, with `until` applied.
  Filter filter;
  // The filter's JSON as the requester wrote it: what is stored and shown.
  std::string text;
  // Replaces the filter's own until when present.
  std::optional<uint32_t> until;

  // Parses the text with the store's tag-index settings, then applies
  // `until` (the filter matches nothing when it falls below since). Errors:
  // "the filter isn't JSON" (the reader's error below it), or the filter's
  // own client-facing reason.
  static Result<FilterTarget> parse(std::string text, std::optional<uint32_t> until,
                                    const std::vector<std::string>& indexed_tags);
};
using SpecTarget = std::variant<FilterTarget, SeqsTarget, DeletionTarget, VanishTarget>;

// One queued deletion. Events stored at or above `watermark` are never covered.
struct Spec {
  uint64_t id = 0;
  uint64_t watermark = 0;
  SpecTarget target;
};

namespace PendingSpec {
// Whether the deletion covers the record stored under `seq`.
bool matches(const Spec& spec, uint64_t seq, const RecordView& record);
}  // namespace PendingSpec

// The queued deletions, immutable once built; the store swaps a new one in
// whole whenever they change. Its deletions are kept in segments of
// decreasing size that later matchers share, so that queueing one more costs
// the entries of the segments it merges (a logarithmic share on average), not
// those of the whole queue.
class PendingMatcher {
 public:
  // No queued deletion: hides nothing.
  static std::shared_ptr<const PendingMatcher> empty();
  static std::shared_ptr<const PendingMatcher> build(std::vector<std::shared_ptr<const Spec>> specs);
  // This matcher's deletions and then `spec`, sharing this one's segments.
  std::shared_ptr<const PendingMatcher> with(std::shared_ptr<const Spec> spec) const;

  PendingMatcher();
  ~PendingMatcher();
  PendingMatcher(const PendingMatcher&) = delete;
  PendingMatcher& operator=(const PendingMatcher&) = delete;

  // Whether a queued deletion covers the record. Cannot fail.
  bool hides(uint64_t seq, const RecordView& record) const;
  // In the order they were given; gathered from the segments on first use.
  const std::vector<std::shared_ptr<const Spec>>& specs() const;
  size_t size() const { return size_; }
  // No queued deletion covers a seq at or above it.
  uint64_t watermark() const { return watermark_; }

 private:
  // by_id, by_author and the deletions asked about every record (pending_deletion.cpp).
  struct Segment;
  // Oldest first, each larger than the next.
  std::vector<std::shared_ptr<const Segment>> segments_;
  size_t size_ = 0;
  uint64_t watermark_ = 0;
  mutable std::once_flag specs_once_;
  mutable std::vector<std::shared_ptr<const Spec>> specs_;
};

}  // namespace kavro
