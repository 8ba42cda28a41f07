// A set of sequence numbers, held as a 64-bit Roaring bitmap: the events a
// deletion picked or planned. Millions of members stay compact, and a shared
// set is never changed once shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "base/error.h"

namespace kavro {

class SeqSet {
 public:
  SeqSet();
  SeqSet(std::initializer_list<uint64_t> seqs);
  ~SeqSet();
  SeqSet(const SeqSet& o);
  SeqSet& operator=(const SeqSet& o);
  SeqSet(SeqSet&& o) noexcept;
  SeqSet& operator=(SeqSet&& o) noexcept;

  void insert(uint64_t seq);
  bool contains(uint64_t seq) const;
  uint64_t size() const;
  bool empty() const { return size() == 0; }
  // The greatest member, none when empty.
  std::optional<uint64_t> max() const;
  // The members at or below seq.
  uint64_t count_at_or_below(uint64_t seq) const;
  // The members above `after` (every member without it), ascending, at most
  // `limit` of them.
  std::vector<uint64_t> take_after(std::optional<uint64_t> after, uint64_t limit) const;
  // Calls f with each member in ascending order until it returns false.
  void for_each(absl::FunctionRef<bool(uint64_t)> f) const;

  // The portable serialization of 64-bit Roaring bitmaps.
  std::string serialize() const;
  // Checks the bytes before the bitmap reader sees them: bad bytes are an
  // error, never an over-read.
  static Result<SeqSet> deserialize(std::string_view bytes);

  friend bool operator==(const SeqSet& a, const SeqSet& b);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using SharedSeqSet = std::shared_ptr<const SeqSet>;

}  // namespace kavro
