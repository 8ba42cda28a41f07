#include "skarvel-bitpacker/bitpacker.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

namespace skarvel {

uint8_t compute_num_bits(uint64_t max_value) { return static_cast<uint8_t>(64 - std::countl_zero(max_value)); }

void BitPacker::write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out) {
  const uint32_t s = mini_buffer_written_;
  // A shift by 64 would be undefined: at s = 64 the buffer was written out.
  mini_buffer_ |= value << s;
  mini_buffer_written_ = s + num_bits;
  if (mini_buffer_written_ >= 64) {
    uint8_t bytes[8];
    std::memcpy(bytes, &mini_buffer_, 8);
    out.insert(out.end(), bytes, bytes + 8);
    mini_buffer_ = mini_buffer_written_ > 64 ? value >> (64 - s) : 0;
    mini_buffer_written_ -= 64;
  }
}

void BitPacker::flush(std::vector<uint8_t>& out) {
  if (mini_buffer_written_ == 0) return;
  const size_t n = (mini_buffer_written_ + 7) / 8;
  uint8_t bytes[8];
  std::memcpy(bytes, &mini_buffer_, 8);
  out.insert(out.end(), bytes, bytes + n);
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
}

BitUnpacker::BitUnpacker(uint8_t num_bits)
    : mask_(num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << (num_bits & 63)) - 1), num_bits_(num_bits) {
  if (!(num_bits <= 7 * 8 || num_bits == 64)) invariant_failed("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
}

Result<BitUnpacker> BitUnpacker::open(uint64_t num_bits) {
  if (!(num_bits <= 56 || num_bits == 64))
    return SkarvelError::invalid_data(fmt::format("bit width {} is neither 0 to 56 nor 64", num_bits));
  return BitUnpacker(static_cast<uint8_t>(num_bits));
}

uint64_t BitUnpacker::tail_word(uint64_t byte, std::span<const uint8_t> data) {
  if (byte > data.size())
    invariant_failed(fmt::format("range start index {} out of range for slice of length {}", byte, data.size()));
  uint64_t word = 0;
  // Width 0 reads nothing, from data that may be empty (and null).
  if (byte < data.size()) std::memcpy(&word, data.data() + byte, data.size() - byte);
  return word;
}

namespace {

// 32 values of width W from a byte-aligned block (4*W bytes), the one-lane
// layout, which is this bit string's. `room` says whether 8 bytes past the
// block are readable too; without it the block is copied out first, so the
// last value's load stays inside the data.
template <unsigned W>
void unpack32(const uint8_t* in, bool room, uint32_t* out) {
  if constexpr (W == 0) {
    std::fill(out, out + 32, 0u);
  } else {
    uint8_t copy[4 * W + 8] = {};
    const uint8_t* src = in;
    if (!room) {
      std::memcpy(copy, in, 4 * W);
      src = copy;
    }
    constexpr uint64_t mask = (uint64_t{1} << W) - 1;
    for (unsigned j = 0; j < 32; ++j) {
      uint64_t word;
      std::memcpy(&word, src + j * W / 8, 8);
      out[j] = static_cast<uint32_t>((word >> (j * W % 8)) & mask);
    }
  }
}

using Unpack32 = void (*)(const uint8_t*, bool, uint32_t*);

template <size_t... W>
constexpr std::array<Unpack32, sizeof...(W)> unpackers(std::index_sequence<W...>) {
  return {&unpack32<W>...};
}
constexpr auto kUnpack32 = unpackers(std::make_index_sequence<33>());

// Keeps, in place and in order, start + j for each buffer slot j whose value
// lies in [low, high], from slot j and output position pos on; returns the
// count kept.
size_t filter_scalar(uint32_t* buf, size_t j, size_t n, size_t pos, uint32_t start, uint32_t low, uint32_t high) {
  for (; j < n; ++j) {
    const uint32_t v = buf[j];
    buf[pos] = start + static_cast<uint32_t>(j);
    pos += (low <= v) & (v <= high);
  }
  return pos;
}

// Lane k of entry m: the index of the k-th set bit of m, so a permute by it
// packs the matching lanes to the front.
constexpr std::array<std::array<uint32_t, 8>, 256> kCompact = [] {
  std::array<std::array<uint32_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (m & (1u << b)) t[m][k++] = b;
  }
  return t;
}();

__attribute__((target("avx2"))) size_t filter_avx2(uint32_t* buf, size_t n, uint32_t start, uint32_t low,
                                                   uint32_t high) {
  // Unsigned compares as signed ones of the values with their top bit flipped.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(low)), flip);
  const __m256i hi = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(high)), flip);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  size_t pos = 0;
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i v =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + j)), flip);
    const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(lo, v), _mm256_cmpgt_epi32(v, hi));
    const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) & 0xFF;
    const __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(start + j)), lanes);
    const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompact[mask].data()));
    // Writes 8 slots from pos <= j: all of them were read already.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + pos), _mm256_permutevar8x32_epi32(ids, perm));
    pos += static_cast<size_t>(std::popcount(mask));
  }
  return filter_scalar(buf, j, n, pos, start, low, high);
}

}  // namespace

bool range_filter_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

void BitUnpacker::get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                          std::span<const uint8_t> data, std::vector<uint32_t>& out,
                                          RangeFilter filter) const {
  if (num_bits_ > 32) {
    out.clear();
    for (uint32_t r = start; r < end; ++r) {
      const uint64_t v = get(r, data);
      if (low <= v && v <= high) out.push_back(r);
    }
    return;
  }
  if (low > 0xFFFFFFFFu) {
    out.clear();
    return;
  }
  high = std::min<uint64_t>(high, 0xFFFFFFFFu);
  const size_t n = end > start ? end - start : 0;
  out.resize(n);
  if ((static_cast<uint64_t>(start) + n) * num_bits_ > static_cast<uint64_t>(data.size()) * 8)
    invariant_failed("Requested index is out of bounds.");
  uint32_t* buf = out.data();
  // Singly up to the first row that is a multiple of 8, whose bits start on
  // a byte; then blocks of 32; then the rest singly.
  const size_t h = 8 - start % 8;
  size_t i = 0;
  if (n >= h + 32) {
    for (; i < h; ++i) buf[i] = static_cast<uint32_t>(get(start + i, data));
    const Unpack32 unpack = kUnpack32[num_bits_];
    for (; n - i >= 32; i += 32) {
      const uint64_t byte = (start + i) * uint64_t{num_bits_} / 8;
      unpack(data.data() + byte, byte + 4 * num_bits_ + 8 <= data.size(), buf + i);
    }
  }
  for (; i < n; ++i) buf[i] = static_cast<uint32_t>(get(start + i, data));

  if (filter == RangeFilter::Auto) filter = range_filter_has_avx2() ? RangeFilter::Avx2 : RangeFilter::Scalar;
  if (filter == RangeFilter::Avx2 && !range_filter_has_avx2())
    invariant_failed("the AVX2 range filter asked for on a processor without AVX2");
  const auto lo = static_cast<uint32_t>(low);
  const auto hi = static_cast<uint32_t>(high);
  const size_t kept =
      filter == RangeFilter::Avx2 ? filter_avx2(buf, n, start, lo, hi) : filter_scalar(buf, 0, n, 0, start, lo, hi);
  out.resize(kept);
}

}  // namespace skarvel
