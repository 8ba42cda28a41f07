// The operation log of a column while its segment is built: a NewDoc when
// the values of a further doc begin, then a Value per value. One operation
// is a metadata byte (bit 7 clear, bit 6 set for a Value, bits 0-5 the
// payload length) and a little-endian payload without its leading zero
// bytes. The log never leaves the process: a malformed one is a broken
// invariant of the writer and stops the program.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "skarvel-columnar/column_type.h"

namespace skarvel::columnar {

// The longest operation: a metadata byte and 16 payload bytes (an IPv6 address).
inline constexpr size_t kMaxOperationLen = 17;

// One encoded operation, built in place.
struct OperationBytes {
  uint8_t bytes[kMaxOperationLen];
  uint8_t len = 0;
  std::span<const uint8_t> span() const { return {bytes, len}; }
};

// The bytes an unsigned integer needs without leading zero bytes: 0 for 0.
inline uint8_t minimal_bytes(uint64_t x) { return static_cast<uint8_t>((64 - std::countl_zero(x) + 7) / 8); }

OperationBytes encode_new_doc(uint32_t doc);
OperationBytes encode_numerical(NumericalValue v);
OperationBytes encode_bool(bool b);
OperationBytes encode_ip(const uint8_t (&octets)[16]);
OperationBytes encode_term_id(uint32_t id);

inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t unzigzag(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))); }

// A cursor over a log: each decode takes one operation off the front.
class ColumnOpReader {
 public:
  explicit ColumnOpReader(std::span<const uint8_t> log) : rest_(log) {}
  bool done() const { return rest_.empty(); }

  struct Op {
    bool new_doc;    // NewDoc with `doc`, else a Value
    uint32_t doc;    // NewDoc only
    std::span<const uint8_t> payload;  // a Value's payload
  };
  // The next operation; none at the end of the log.
  std::optional<Op> next();

  // The next operation with its value read by the column's kind.
  struct NumOp {
    bool new_doc;
    uint32_t doc;
    NumericalValue value;
  };
  std::optional<NumOp> next_numerical();
  // Bool: the value is 0 or 1. Term ids (Bytes, Str): the u32 id.
  struct U64Op {
    bool new_doc;
    uint32_t doc;
    uint64_t value;
  };
  std::optional<U64Op> next_bool();
  std::optional<U64Op> next_term_id();
  // IpAddr: the 16 octets as one big-endian number, high then low half.
  struct IpOp {
    bool new_doc;
    uint32_t doc;
    uint64_t high;
    uint64_t low;
  };
  std::optional<IpOp> next_ip();

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace skarvel::columnar
