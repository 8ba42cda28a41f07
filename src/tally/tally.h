// The tally: a count-min sketch of how often each tags key was inserted, in
// memory only, that tells which keys are popular enough to keep a stored
// HyperLogLog sketch for.
//
// Layout: a blocked count-min sketch. 4 rows of 2^20 u16 counters (8 MiB),
// arranged as 2^17 lines of 64 bytes; a line holds 8 counters of each row. One
// 64-bit hash of the key picks the line (17 bits) and, for each row, one of its
// 8 counters there (3 bits a row), so an insert touches one cache line where
// four independent rows would touch four.
//
// Error bounds, N being the increments since the store opened:
// - Never under-counts: each of a key's counters is at least its own count
//   (or saturated at 65535).
// - Each row is still 2^20 counters wide and a key's counter in it is
//   uniform over them, so the expected overcount of one row, and so of the
//   estimate (the minimum), is at most N / 2^20, as with independent rows.
// - The tail is weaker: the four rows of a key share one line, so they are
//   filled by the same other keys (those of the line, whose increments M
//   average N / 2^17). Given the line, the four counters are independent, each
//   catching a given other key with probability 1/8. Hence, for any a, b > 0,
//     P(overcount > a * b * N / 2^20) <= 1/a + b^-4,
//   against b^-4 at a * b * N / 2^20 for four independent rows: the depth
//   works within a line, the line itself is one draw. A heavy key (count of
//   1000 or more) raises another key's estimate only when it shares its line
//   and all four counters: probability 2^-17 * 8^-4 = 2^-29 per heavy key.
// An overcount only makes the store count a key's values before it needs to
// (the promotion also needs the true count); it never promotes early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/writer_thread.h"

namespace kavro {

class TallySketch {
 public:
  static constexpr size_t kRows = 4;
  static constexpr unsigned kRowBits = 20;
  static constexpr size_t kRowSize = size_t{1} << kRowBits;
  static constexpr uint16_t kMax = 65535;
  // A line: 64 bytes, 8 counters of each row.
  static constexpr size_t kLineCounters = 32;
  static constexpr size_t kPerRowInLine = kLineCounters / kRows;
  static constexpr size_t kLines = kRows * kRowSize / kLineCounters;  // 2^17

  // Where a key's counters are: the one hash of its bytes.
  struct Slot {
    uint64_t hash = 0;
  };
  static Slot slot_of(std::string_view key);

  // All counters zero (8 MiB, pages taken as they are first written, huge
  // ones where the kernel gives them).
  TallySketch();
  TallySketch(const TallySketch&) = delete;
  TallySketch& operator=(const TallySketch&) = delete;

  // Asks the CPU to bring the slot's line in while other work goes on.
  void prefetch(Slot slot) const;
  // Adds one to each of the key's four counters (saturating at 65535) and
  // returns the smallest of their new values.
  uint16_t increment(Slot slot) REQUIRES(writer_thread);
  uint16_t increment(std::string_view key) REQUIRES(writer_thread) { return increment(slot_of(key)); }
  // Any thread, without a lock: the smallest of the key's four counters. May
  // trail a concurrent increment.
  uint16_t estimate(std::string_view key) const;

  // The counter index of the key in row r: its line * 32 + r * 8 + the row's
  // 3 bits of its hash.
  static size_t index_of(std::string_view key, size_t row);

 private:
  struct Free {
    void operator()(uint16_t* p) const;
  };
  std::unique_ptr<uint16_t[], Free> counters_;
};

}  // namespace kavro
