#include "skarvel-columnar/column_values/u64_based/line.h"

#include <bit>

#include "skarvel-common/vint.h"

namespace skarvel::columnar {

Line Line::fit(std::span<const uint64_t> ys) {
  uint64_t residuals[512];
  Line line;
  (void)fit(ys, line, std::span<uint64_t>(residuals, ys.size() <= 512 ? ys.size() : 512));
  return line;
}

uint64_t Line::fit(std::span<const uint64_t> ys, Line& line, std::span<uint64_t> residuals) {
  SKARVEL_CHECK(!ys.empty() && ys.size() <= 512 && residuals.size() == ys.size(), "a line is fit on 1 to 512 values");
  const size_t n = ys.size();
  line = Line{};
  if (n == 1) {
    residuals[0] = ys[0];
    return ys[0];
  }
  const uint64_t y0 = ys.front();
  const uint64_t dy = ys.back() - y0;
  const uint64_t steps = n - 1;
  if (dy >= (uint64_t{1} << 63) + 1) {
    const uint64_t a = y0 - ys.back();
    line.slope = a >= (uint64_t{1} << 32) ? 0 : ~((a << 32) / steps);
  } else {
    line.slope = dy >= (uint64_t{1} << 32) ? 0 : (dy << 32) / steps;
  }
  // The intercept that makes the smallest residual 0: the smallest offset
  // c_i = y_i - slope part, compared as the key c_i - s. A residual is then
  // its key less the smallest key, and the widest the largest less that.
  const uint64_t s = y0 - 0xFFFFFFFFull;
  const Line slope_only{line.slope, 0};
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = ys[i] - slope_only.at(static_cast<uint32_t>(i)) - s;
    residuals[i] = key;
    lo = key < lo ? key : lo;
    hi = key > hi ? key : hi;
  }
  line.intercept = lo + s;
  for (uint64_t& r : residuals) r -= lo;
  return hi - lo;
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
