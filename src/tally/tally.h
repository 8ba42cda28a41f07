// The tally: a count-min sketch of how often each tags key was inserted, in
// memory only, that tells which keys are popular enough to keep a stored
// HyperLogLog sketch for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kavro {

class TallySketch {
 public:
  static constexpr size_t kRows = 4;
  static constexpr unsigned kRowBits = 20;
  static constexpr size_t kRowSize = size_t{1} << kRowBits;
  static constexpr uint16_t kMax = 65535;

  // All counters zero (8 MiB, pages taken as they are first written).
  TallySketch();
  TallySketch(const TallySketch&) = delete;
  TallySketch& operator=(const TallySketch&) = delete;

  // Writer thread only: adds one to each of the key's four counters (saturating
  // at 65535) and returns the smallest of their new values.
  uint16_t increment(std::string_view key);
  // Any thread, without a lock: the smallest of the key's four counters. May
  // trail a concurrent increment.
  uint16_t estimate(std::string_view key) const;

  // The counter index of the key in row r (r * 2^20 + the low 20 bits of its hash).
  static size_t index_of(std::string_view key, size_t row);

 private:
  struct Free {
    void operator()(uint16_t* p) const;
  };
  std::unique_ptr<uint16_t[], Free> counters_;
};

}  // namespace kavro
