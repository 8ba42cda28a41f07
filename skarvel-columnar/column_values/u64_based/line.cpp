#include "skarvel-columnar/column_values/u64_based/line.h"

#include <bit>

#include "skarvel-common/vint.h"

namespace skarvel::columnar {

Line Line::fit(std::span<const uint64_t> ys) {
  SKARVEL_CHECK(!ys.empty() && ys.size() <= 512, "a line is fit on 1 to 512 values");
  const size_t n = ys.size();
  if (n == 1) return {};
  const uint64_t y0 = ys.front();
  const uint64_t dy = ys.back() - y0;
  const uint64_t steps = n - 1;
  Line line;
  if (dy >= (uint64_t{1} << 63) + 1) {
    const uint64_t a = y0 - ys.back();
    line.slope = a >= (uint64_t{1} << 32) ? 0 : ~((a << 32) / steps);
  } else {
    line.slope = dy >= (uint64_t{1} << 32) ? 0 : (dy << 32) / steps;
  }
  // The intercept that makes the smallest residual 0, the lowest row on ties.
  const uint64_t s = y0 - 0xFFFFFFFFull;
  uint64_t best_key = UINT64_MAX;
  uint64_t best = 0;
  bool have = false;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = ys[i] - Line{line.slope, 0}.at(static_cast<uint32_t>(i));
    const uint64_t key = c - s;
    if (!have || key < best_key) {
      best_key = key;
      best = c;
      have = true;
    }
  }
  line.intercept = best;
  return line;
}

void Line::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(slope, out);
  VInt::serialize_into_vec(intercept, out);
}

size_t Line::serialized_len() const { return VInt::len(slope) + VInt::len(intercept); }

Result<Line> Line::deserialize(ByteReader& reader) {
  Line line;
  SKARVEL_ASSIGN_OR_RETURN(line.slope, VInt::deserialize(reader));
  SKARVEL_ASSIGN_OR_RETURN(line.intercept, VInt::deserialize(reader));
  return line;
}

}  // namespace skarvel::columnar
