// Exact division of u64s by a divisor fixed at run time: a multiply-high and
// shifts in place of a hardware division per value (a shift alone for a
// power of two). The gcd of a column's values is such a divisor.
#pragma once

#include <bit>
#include <cstdint>

#include "skarvel-common/error.h"

namespace skarvel::columnar {

class DividerU64 {
 public:
  // REQUIRES: d > 0.
  explicit DividerU64(uint64_t d) {
    SKARVEL_CHECK(d != 0, "a divider's divisor is not 0");
    shift_ = static_cast<uint8_t>(63 - std::countl_zero(d));
    if ((d & (d - 1)) == 0) {
      magic_ = 0;  // a power of two: n >> shift
      return;
    }
    // m = floor(2^(64+l) / d) + 1 overshoots by less than 2^l / d when
    // d - rem < 2^l; otherwise one more bit of precision is needed, which
    // the "add" form carries through (n - q) / 2 + q.
    using u128 = unsigned __int128;
    const u128 num = static_cast<u128>(1) << (64 + shift_);
    uint64_t m = static_cast<uint64_t>(num / d);
    const uint64_t rem = static_cast<uint64_t>(num % d);
    if (d - rem < (uint64_t{1} << shift_)) {
      add_ = false;
    } else {
      m += m;
      const uint64_t twice_rem = rem + rem;
      if (twice_rem >= d || twice_rem < rem) m += 1;
      add_ = true;
    }
    magic_ = m + 1;
  }

  uint64_t divide(uint64_t n) const {
    if (magic_ == 0) return n >> shift_;
    const uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(magic_) * n) >> 64);
    if (add_) return (((n - q) >> 1) + q) >> shift_;
    return q >> shift_;
  }

 private:
  uint64_t magic_ = 0;
  uint8_t shift_ = 0;
  bool add_ = false;
};

}  // namespace skarvel::columnar
