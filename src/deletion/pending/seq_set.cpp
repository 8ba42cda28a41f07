#include "deletion/pending/seq_set.h"

#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <roaring/roaring64map.hh>

namespace kavro {

struct SeqSet::Impl {
  Roaring64Map map;
};

SeqSet::SeqSet() : impl_(std::make_unique<Impl>()) {}
SeqSet::SeqSet(std::initializer_list<uint64_t> seqs) : SeqSet() {
  for (uint64_t s : seqs) insert(s);
}
SeqSet::~SeqSet() = default;
SeqSet::SeqSet(const SeqSet& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
SeqSet& SeqSet::operator=(const SeqSet& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
// A moved-from set is empty, not null.
SeqSet::SeqSet(SeqSet&& o) noexcept : impl_(std::exchange(o.impl_, std::make_unique<Impl>())) {}
SeqSet& SeqSet::operator=(SeqSet&& o) noexcept {
  impl_.swap(o.impl_);
  return *this;
}

void SeqSet::insert(uint64_t seq) { impl_->map.add(seq); }
bool SeqSet::contains(uint64_t seq) const { return impl_->map.contains(seq); }
uint64_t SeqSet::size() const { return impl_->map.cardinality(); }
std::optional<uint64_t> SeqSet::max() const {
  if (impl_->map.isEmpty()) return std::nullopt;
  return impl_->map.maximum();
}
uint64_t SeqSet::count_at_or_below(uint64_t seq) const { return impl_->map.rank(seq); }

std::vector<uint64_t> SeqSet::take_after(std::optional<uint64_t> after, uint64_t limit) const {
  std::vector<uint64_t> out;
  if (limit == 0) return out;
  auto it = impl_->map.begin();
  const auto end = impl_->map.end();
  if (after) {
    if (*after == ~uint64_t{0}) return out;
    // Positioned at the first member above `after`: a sweep's chunks don't walk
    // the members already handled. Right only because no 32-bit bitmap of a
    // set is empty (inserts never make one, and the reader refuses one).
    if (!it.move(*after + 1)) return out;
  }
  for (; it != end && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

void SeqSet::for_each(absl::FunctionRef<bool(uint64_t)> f) const {
  for (auto it = impl_->map.begin(); it != impl_->map.end(); ++it)
    if (!f(*it)) return;
}

std::string SeqSet::serialize() const {
  std::string out(impl_->map.getSizeInBytes(true), '\0');
  out.resize(impl_->map.write(out.data(), true));
  return out;
}

namespace {

// The portable format's constants.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
constexpr uint32_t kMaxContainers = 1u << 16;
constexpr uint32_t kMaxArray = 4096;      // more members make a bitset container
constexpr size_t kBitsetBytes = 8192;
constexpr uint32_t kNoOffsetBelow = 4;    // run-cookie bitmaps with fewer containers have no offsets

// Reads little-endian integers from the bytes, never past their end.
class LeReader {
 public:
  explicit LeReader(std::string_view b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  bool skip(size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool read(T& out) {
    if (left() < sizeof(T)) return false;
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, b_.data() + pos_, sizeof(T));
    T v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | raw[i]);
    out = v;
    pos_ += sizeof(T);
    return true;
  }
  std::string_view at(size_t from, size_t n) const { return b_.substr(from, n); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

Error bad(std::string what) { return Error("not a picked set: " + std::move(what)); }

uint16_t u16_at(std::string_view b, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8);
}

// One 32-bit bitmap in the portable format, checked whole: the cookie, the
// container count, ascending keys, each container's size within the bytes and
// its members consistent with its stated cardinality, and the offsets (when
// the format has them) pointing at the containers.
Status check_bitmap(LeReader& in) {
  // Offsets count from the bitmap's cookie.
  const size_t start = in.pos();
  uint32_t cookie = 0;
  if (!in.read(cookie)) return bad("truncated cookie");
  uint32_t count = 0;
  bool has_runs = false;
  std::string_view run_flags;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    count = (cookie >> 16) + 1;
    const size_t flag_bytes = (count + 7) / 8;
    const size_t at = in.pos();
    if (!in.skip(flag_bytes)) return bad("truncated run flags");
    run_flags = in.at(at, flag_bytes);
  } else if (cookie == kCookieNoRuns) {
    if (!in.read(count)) return bad("truncated container count");
    if (count > kMaxContainers) return bad(fmt::format("{} containers", count));
  } else {
    return bad(fmt::format("cookie {}", cookie));
  }
  if (count == 0) return bad("an empty bitmap");
  if (in.left() / 4 < count) return bad("truncated container keys");
  std::vector<std::pair<uint16_t, uint32_t>> keys(count);  // key, cardinality
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t key = 0, card_less_one = 0;
    (void)in.read(key);
    (void)in.read(card_less_one);
    if (i > 0 && key <= keys[i - 1].first) return bad("container keys out of order");
    keys[i] = {key, uint32_t{card_less_one} + 1};
  }
  const bool has_offsets = !has_runs || count >= kNoOffsetBelow;
  std::vector<uint32_t> offsets;
  if (has_offsets) {
    if (in.left() / 4 < count) return bad("truncated offsets");
    offsets.resize(count);
    for (uint32_t& o : offsets) (void)in.read(o);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (has_offsets && offsets[i] != in.pos() - start) return bad("an offset doesn't point at its container");
    const uint32_t card = keys[i].second;
    const bool run = has_runs && (static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8) & 1);
    const size_t at = in.pos();
    if (run) {
      uint16_t n = 0;
      if (!in.read(n)) return bad("truncated run container");
      if (in.left() / 4 < n) return bad("truncated run container");
      std::string_view runs = in.at(in.pos(), 4 * size_t{n});
      (void)in.skip(runs.size());
      uint64_t members = 0;
      int64_t prev_end = -2;
      for (uint16_t r = 0; r < n; ++r) {
        const uint32_t begin = u16_at(runs, 4 * r), length = u16_at(runs, 4 * r + 2);
        if (begin + length > 0xFFFF) return bad("a run past the container's end");
        if (static_cast<int64_t>(begin) <= prev_end) return bad("runs out of order");
        prev_end = begin + length;
        members += length + 1;
      }
      if (members != card) return bad("a run container's cardinality");
    } else if (card > kMaxArray) {
      if (!in.skip(kBitsetBytes)) return bad("truncated bitset container");
      std::string_view words = in.at(at, kBitsetBytes);
      uint64_t members = 0;
      for (size_t w = 0; w < kBitsetBytes; w += 8) {
        uint64_t word = 0;
        std::memcpy(&word, words.data() + w, 8);
        members += static_cast<uint64_t>(std::popcount(word));
      }
      if (members != card) return bad("a bitset container's cardinality");
    } else {
      if (!in.skip(2 * size_t{card})) return bad("truncated array container");
      std::string_view values = in.at(at, 2 * size_t{card});
      for (uint32_t v = 1; v < card; ++v)
        if (u16_at(values, 2 * v) <= u16_at(values, 2 * (v - 1))) return bad("array values out of order");
    }
  }
  return {};
}

}  // namespace

Result<SeqSet> SeqSet::deserialize(std::string_view bytes) {
  LeReader in(bytes);
  uint64_t count = 0;
  if (!in.read(count)) return bad("truncated bitmap count");
  // Each bitmap takes at least its 4-byte high key and an 8-byte header.
  if (count > in.left() / 12) return bad(fmt::format("{} bitmaps in {} bytes", count, bytes.size()));
  int64_t prev_high = -1;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t high = 0;
    if (!in.read(high)) return bad("truncated high key");
    if (static_cast<int64_t>(high) <= prev_high) return bad("high keys out of order");
    prev_high = high;
    if (auto st = check_bitmap(in); !st) return std::move(st).error();
  }
  if (in.left() != 0) return bad(fmt::format("{} bytes after the set", in.left()));
  // The checks above leave the library's reader nothing to over-read; it
  // reads from an aligned copy.
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  SeqSet out;
  try {
    out.impl_->map = Roaring64Map::readSafe(reinterpret_cast<const char*>(aligned.data()), bytes.size());
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  return out;
}

bool operator==(const SeqSet& a, const SeqSet& b) { return a.impl_->map == b.impl_->map; }

}  // namespace kavro
