/*
 * Compares the peer's ranges of a sorted item list with ours and writes the ranges that still need
 * work. reconcile checks the version byte and hands the rest to Responder, which reads range after
 * range through MessageReader, finds the matching slice of items and answers with a skip, a finer
 * split or an id list. Bounds are delta-coded in both directions, so ranges must be read and
 * written in order. A reply that grows too large ends in one fingerprint over the remaining items.
 */
#include "negentropy/reconcile.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/digest.h"
#include "base/endian.h"

namespace kavro {

namespace {

enum Mode : uint64_t { kSkip = 0, kFingerprint = 1, kIdList = 2 };
constexpr size_t kIdSize = 32;
constexpr size_t kFingerprintSize = 16;
constexpr size_t kBuckets = 16;
// Replies are kept this far below the frame size limit.
constexpr uint64_t kFrameMargin = 200;

bool item_less(const ReconcileItem& a, const ReconcileItem& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.id < b.id;
}

bool below(const ReconcileItem& item, const NegentropyBound& bound) {
  if (item.timestamp != bound.timestamp) return item.timestamp < bound.timestamp;
  return item.id < bound.prefix;  // the padding zeros make a shared prefix not below
}

// Reads one message front to back; every read checks what is left.
class MessageReader {
 public:
  explicit MessageReader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool done() const { return p_ == end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // Each byte adds seven bits, high group first, and a clear top bit ends the number: 0x82 0x2c
  // gives 2 * 128 + 44 = 300.
  std::optional<NegentropyError> varint(uint64_t& value) {
    value = 0;
    for (;;) {
      if (done()) return NegentropyError::truncated();
      const uint8_t b = static_cast<uint8_t>(*p_++);
      value = (value << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) return std::nullopt;
      // Seven more bits would not fit.
      if (value >= (uint64_t{1} << 57)) return NegentropyError::overflow();
    }
  }

  std::optional<NegentropyError> bytes(size_t n, const char*& out) {
    if (remaining() < n) return NegentropyError::truncated();
    out = p_;
    p_ += n;
    return std::nullopt;
  }

  // Zero stands for infinity, so a delta travels as one more than its value: after 100, a 6 gives
  // 105. A sum past the maximum is held at infinity, and each later timestamp then stays there.
  std::optional<NegentropyError> timestamp(uint64_t& previous, uint64_t& out) {
    uint64_t v;
    if (auto e = varint(v)) return e;
    if (v == 0) {
      out = kNegentropyInfinity;
    } else {
      const uint64_t delta = v - 1;
      out = previous > kNegentropyInfinity - delta ? kNegentropyInfinity : previous + delta;
    }
    previous = out;
    return std::nullopt;
  }

  std::optional<NegentropyError> bound(uint64_t& previous, NegentropyBound& out) {
    if (auto e = timestamp(previous, out.timestamp)) return e;
    uint64_t len;
    if (auto e = varint(len)) return e;
    if (len > kIdSize) return NegentropyError::bad_bound();
    const char* prefix;
    if (auto e = bytes(len, prefix)) return e;
    // The whole prefix is cleared because below compares all 32 bytes, not prefix_len of them.
    out.prefix = {};
    std::memcpy(out.prefix.data(), prefix, len);
    out.prefix_len = static_cast<uint8_t>(len);
    return std::nullopt;
  }

 private:
  const char* p_;
  const char* end_;
};

void append_id(std::string& out, const ReconcileItem& item) {
  out.append(reinterpret_cast<const char*>(item.id.data()), kIdSize);
}

void append_fingerprint(std::string& out, std::span<const ReconcileItem> items) {
  const auto fp = range_fingerprint(items);
  out.append(reinterpret_cast<const char*>(fp.data()), fp.size());
}

// The shortest bound that sorts `next` but not `last` at or above it.
NegentropyBound minimal_bound(const ReconcileItem& last, const ReconcileItem& next) {
  NegentropyBound b;
  b.timestamp = next.timestamp;
  if (last.timestamp == next.timestamp) {
    size_t shared = 0;
    while (shared < kIdSize && last.id[shared] == next.id[shared]) ++shared;
    // One byte past the shared part tells the two apart: ids starting aa 01 and aa 02 give the
    // prefix aa 02. With differing timestamps the prefix stays empty.
    const size_t k = std::min(shared + 1, kIdSize);
    std::memcpy(b.prefix.data(), next.id.data(), k);
    b.prefix_len = static_cast<uint8_t>(k);
  }
  return b;
}

class Responder {
 public:
  Responder(Reconciler& r, std::string_view message) : r_(r), in_(message), items_(*r.items) {
    // 0 turns the size checks off; the default limit of 500000 gives 499800.
    threshold_ = r.frame_size_limit > kFrameMargin ? r.frame_size_limit - kFrameMargin : 0;
  }

  // Walks the message's ranges with lower as the first item not yet covered. Except for id lists,
  // a range's bytes gather in o and join out only once they are known to fit, so the range can
  // still be withdrawn.
  std::optional<NegentropyError> run(std::string& out) {
    size_t lower = 0;
    NegentropyBound previous;  // (0, empty prefix)
    bool pending_skip = false;
    std::string o;  // this range's bytes not yet appended
    while (!in_.done()) {
      NegentropyBound bound;
      if (auto e = in_.bound(r_.last_timestamp_in, bound)) return e;
      uint64_t mode;
      if (auto e = in_.varint(mode)) return e;
      const auto from = items_.begin() + static_cast<ptrdiff_t>(lower);
      // The search starts at lower, so a bound that goes backwards gives an empty range and never
      // revisits items.
      size_t upper = static_cast<size_t>(
          std::partition_point(from, items_.end(), [&](const ReconcileItem& it) { return below(it, bound); }) -
          items_.begin());
      o.clear();
      const uint64_t last_out_before = r_.last_timestamp_out;
      const bool skip_before = pending_skip;
      // Skips are held back so that neighbours merge into one ending at previous. A skip at the
      // message's end is never written: when every range matches, the reply is the version byte
      // alone.
      auto emit_skip = [&] {
        if (!pending_skip) return;
        encode_bound(o, previous, r_.last_timestamp_out);
        encode_varint(o, kSkip);
        pending_skip = false;
      };

      if (mode == kSkip) {
        pending_skip = true;
      } else if (mode == kFingerprint) {
        const char* theirs;
        if (auto e = in_.bytes(kFingerprintSize, theirs)) return e;
        const auto ours = range_fingerprint(span(lower, upper));
        if (std::memcmp(theirs, ours.data(), kFingerprintSize) == 0) {
          pending_skip = true;
        } else {
          emit_skip();
          split_range(o, items_, lower, upper, bound, r_.last_timestamp_out);
        }
      } else if (mode == kIdList) {
        uint64_t count;
        if (auto e = in_.varint(count)) return e;
        // Dividing what is left keeps count * kIdSize from overflowing on a huge count.
        if (count > in_.remaining() / kIdSize) return NegentropyError::truncated();
        const char* ids;
        if (auto e = in_.bytes(count * kIdSize, ids)) return e;
        emit_skip();
        // The skip goes to out first because id_list measures out. It also leaves o empty, so the
        // closing code below won't write that skip a second time.
        out += o;
        o.clear();
        upper = id_list(out, lower, upper, bound);
        lower = upper;  // where a closing range starts
      } else {
        return NegentropyError::bad_mode(mode);
      }

      // A list cut short by id_list also lands here, since the ids it wrote already put out past
      // the threshold.
      if (threshold_ != 0 && out.size() + o.size() > threshold_) {
        // This range's reply does not fit. The closing range starts where it
        // started, so that the peer's fingerprint and ours cover the same
        // items: the skip before it stays (what matched stays settled).
        if (!o.empty()) {
          // The bounds in o never reached the reply, so the delta base goes back to what it was
          // before them; otherwise the peer would decode the next timestamp wrongly.
          r_.last_timestamp_out = last_out_before;
          if (skip_before) {
            encode_bound(out, previous, r_.last_timestamp_out);
            encode_varint(out, kSkip);
          }
        }
        // This range runs to infinity and covers the rest of the list, so the message's remaining
        // ranges get no answers of their own.
        encode_bound(out, NegentropyBound{kNegentropyInfinity}, r_.last_timestamp_out);
        encode_varint(out, kFingerprint);
        append_fingerprint(out, span(lower, items_.size()));
        return std::nullopt;
      }
      out += o;
      lower = upper;
      previous = bound;
    }
    return std::nullopt;
  }

 private:
  std::span<const ReconcileItem> span(size_t from, size_t to) const { return {items_.data() + from, to - from}; }

  // Our ids from lower to upper, cut where they would pass the frame size
  // limit; gives the index the range ends at.
  size_t id_list(std::string& out, size_t lower, size_t upper, const NegentropyBound& bound) {
    NegentropyBound end = bound;
    size_t stop = upper;
    for (size_t i = lower; i < upper; ++i) {
      if (threshold_ != 0 && out.size() + (i - lower) * kIdSize > threshold_) {
        stop = i;
        // The end becomes the exact position of item i, making it the first of the next range.
        // With only the version byte in out and a threshold of 499800, the cut comes after 15619
        // ids: 1 + 15619 * 32 = 499809.
        end.timestamp = items_[i].timestamp;
        end.prefix = items_[i].id;
        end.prefix_len = kIdSize;
        break;
      }
    }
    encode_bound(out, end, r_.last_timestamp_out);
    encode_varint(out, kIdList);
    encode_varint(out, stop - lower);
    out.reserve(out.size() + (stop - lower) * kIdSize);
    for (size_t i = lower; i < stop; ++i) append_id(out, items_[i]);
    return stop;
  }

  Reconciler& r_;
  MessageReader in_;
  const std::vector<ReconcileItem>& items_;
  uint64_t threshold_ = 0;
};

}  // namespace

ReconcileItems make_reconcile_items(std::vector<ReconcileItem> items) {
  // unique drops only neighbours, so the sort has to come first; Responder's range search relies
  // on the same order.
  std::sort(items.begin(), items.end(), item_less);
  items.erase(std::unique(items.begin(), items.end(),
                          [](const ReconcileItem& a, const ReconcileItem& b) {
                            return a.timestamp == b.timestamp && a.id == b.id;
                          }),
              items.end());
  return std::make_shared<const std::vector<ReconcileItem>>(std::move(items));
}

void split_range(std::string& out, std::span<const ReconcileItem> items, size_t lower, size_t upper,
                 const NegentropyBound& bound, uint64_t& last_timestamp_out) {
  const size_t n = upper - lower;
  if (n < 2 * kBuckets) {
    encode_bound(out, bound, last_timestamp_out);
    encode_varint(out, kIdList);
    encode_varint(out, n);
    for (size_t i = lower; i < upper; ++i) append_id(out, items[i]);
    return;
  }
  // The remainder is spread over the first buckets: 35 items give three of 3 and thirteen of 2.
  const size_t per = n / kBuckets;
  const size_t extra = n % kBuckets;
  size_t cur = lower;
  for (size_t b = 0; b < kBuckets; ++b) {
    const size_t size = per + (b < extra ? 1 : 0);
    const auto fp = range_fingerprint(items.subspan(cur, size));
    cur += size;
    // The last bucket takes the caller's bound, so the buckets cover the range up to its end
    // without a gap.
    const NegentropyBound next = cur == upper ? bound : minimal_bound(items[cur - 1], items[cur]);
    encode_bound(out, next, last_timestamp_out);
    encode_varint(out, kFingerprint);
    out.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  }
}

void encode_varint(std::string& out, uint64_t value) {
  // Ten groups of seven bits hold any 64-bit value. They are gathered low group first and written
  // backwards, and the do loop gives 0 its one byte.
  char buf[10];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(buf[i] | (i != 0 ? 0x80 : 0)));
}

void encode_bound(std::string& out, const NegentropyBound& bound, uint64_t& last_timestamp_out) {
  const uint64_t t = bound.timestamp;
  if (t == kNegentropyInfinity) {
    encode_varint(out, 0);
  } else if (t < last_timestamp_out) {
    encode_varint(out, 1);
  } else {
    // The added 1 keeps 0 free for infinity, and cannot wrap because infinity was handled above.
    encode_varint(out, t - last_timestamp_out + 1);
  }
  last_timestamp_out = t;
  encode_varint(out, bound.prefix_len);
  out.append(reinterpret_cast<const char*>(bound.prefix.data()), bound.prefix_len);
}

std::array<uint8_t, 16> range_fingerprint(std::span<const ReconcileItem> items) {
  uint64_t sum[4] = {0, 0, 0, 0};
  for (const ReconcileItem& item : items) {
    unsigned carry = 0;
    for (int limb = 0; limb < 4; ++limb) {
      const uint64_t v = load_u64le(item.id.data() + 8 * limb);
      const uint64_t s = sum[limb] + v;
      // A limb can wrap when v is added or when the carry is, but not both, so carry stays 0 or 1.
      const unsigned c1 = s < v;
      sum[limb] = s + carry;
      carry = c1 | (sum[limb] < s);
    }
  }
  std::string input(kIdSize, '\0');
  for (int limb = 0; limb < 4; ++limb) store_le(input.data() + 8 * limb, sum[limb], 8);
  encode_varint(input, items.size());
  unsigned char digest[32];
  sha256(input, digest);
  std::array<uint8_t, 16> fp;
  std::memcpy(fp.data(), digest, fp.size());
  return fp;
}

Result<std::string> reconcile(Reconciler& r, std::string_view message) {
  // The deltas of each message start from 0 in both directions.
  r.last_timestamp_in = 0;
  r.last_timestamp_out = 0;
  if (message.empty()) return NegentropyError::truncated().into_error();
  const uint8_t version = static_cast<uint8_t>(message[0]);
  if ((version >> 4) != 0x6) return NegentropyError::not_negentropy().into_error();
  std::string out(1, static_cast<char>(kNegentropyVersion));
  // Another version: the bare version byte says which one we speak.
  if (version != kNegentropyVersion) return out;
  static const std::vector<ReconcileItem> kNoItems;
  // An aliasing pointer with no owner: it points at the static empty list and frees nothing.
  // Responder dereferences items, so null must not reach it.
  if (!r.items) r.items = ReconcileItems(ReconcileItems(), &kNoItems);
  Responder responder(r, message.substr(1));
  if (auto e = responder.run(out)) return e->into_error();
  return out;
}

}  // namespace kavro
