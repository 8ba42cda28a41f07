/*
 * Encodes column operations as short byte records and reads them back in order. A record is one
 * metadata byte, with bit 6 set for a value and clear for a new doc and the payload length in the
 * low 6 bits, followed by the payload. The records do not say what kind of column they belong to,
 * so the reader must use the typed next method that matches the encoder. Those methods all go
 * through next, which cuts off one record and moves on. Malformed records fail a check instead of
 * returning an error.
 */
#include "skarvel-columnar/column_operation.h"

#include <cstring>

#include "skarvel-common/error.h"

namespace skarvel::columnar {
namespace {

constexpr uint8_t kValueBit = 0x40;

OperationBytes with_uint(uint8_t meta_base, uint8_t prefix_len, const uint8_t* prefix, uint64_t x, uint8_t n) {
  OperationBytes op;
  // The length shares the byte with the flag, so prefix and integer together must stay below 64;
  // the longest here is the 16 bytes of an IP address.
  op.bytes[0] = static_cast<uint8_t>(meta_base | (prefix_len + n));
  if (prefix_len > 0) std::memcpy(op.bytes + 1, prefix, prefix_len);
  // Low byte first, and bytes of x from n on are dropped, so n must cover x. For x = 300, n = 2,
  // no prefix and base 0 the record is 02 2C 01.
  for (uint8_t i = 0; i < n; ++i) op.bytes[1 + prefix_len + i] = static_cast<uint8_t>(x >> (8 * i));
  op.len = static_cast<uint8_t>(1 + prefix_len + n);
  return op;
}

uint64_t read_le(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

}  // namespace

OperationBytes encode_new_doc(uint32_t doc) { return with_uint(0, 0, nullptr, doc, minimal_bytes(doc)); }

OperationBytes encode_numerical(NumericalValue v) {
  const uint8_t type = static_cast<uint8_t>(v.type);
  switch (v.type) {
    case NumericalType::I64: {
      // Zigzag keeps small negative numbers small: -3 becomes 5, where its plain bits would fill 8
      // bytes.
      const uint64_t z = zigzag(static_cast<int64_t>(v.bits));
      return with_uint(kValueBit, 1, &type, z, minimal_bytes(z));
    }
    case NumericalType::U64: return with_uint(kValueBit, 1, &type, v.bits, minimal_bytes(v.bits));
    // A double has its sign and exponent in the top bytes, so even 1.0 needs all 8.
    case NumericalType::F64: return with_uint(kValueBit, 1, &type, v.bits, 8);
  }
  invariant_failed("a numerical value of an unknown type was recorded");
}

OperationBytes encode_bool(bool b) {
  const uint8_t byte = b ? 1 : 0;
  // The bool travels as the prefix, so false still has a payload byte.
  return with_uint(kValueBit, 1, &byte, 0, 0);
}

OperationBytes encode_ip(const uint8_t (&octets)[16]) { return with_uint(kValueBit, 16, octets, 0, 0); }

OperationBytes encode_term_id(uint32_t id) { return with_uint(kValueBit, 0, nullptr, id, minimal_bytes(id)); }

std::optional<ColumnOpReader::Op> ColumnOpReader::next() {
  if (rest_.empty()) return std::nullopt;
  const uint8_t meta = rest_[0];
  SKARVEL_CHECK((meta & 0x80) == 0, "Invalid op metadata byte");
  const size_t len = meta & 0x3F;
  SKARVEL_CHECK(rest_.size() - 1 >= len, "mid > len");
  // The payload is a view into the reader's bytes, not a copy.
  const std::span<const uint8_t> payload = rest_.subspan(1, len);
  rest_ = rest_.subspan(1 + len);
  if ((meta & kValueBit) == 0) {
    // Four bytes at most, so the cast to u32 loses nothing; an empty payload reads as doc 0.
    SKARVEL_CHECK(len <= 4, "a NewDoc operation's payload is at most 4 bytes");
    return Op{true, static_cast<uint32_t>(read_le(payload)), {}};
  }
  return Op{false, 0, payload};
}

std::optional<ColumnOpReader::NumOp> ColumnOpReader::next_numerical() {
  const std::optional<Op> op = next();
  if (!op) return std::nullopt;
  if (op->new_doc) return NumOp{true, op->doc, {}};
  // One type byte and up to 8 value bytes: a ninth would make read_le shift by 64, which is
  // undefined.
  SKARVEL_CHECK(!op->payload.empty() && op->payload.size() <= 9, "a numerical value's payload is 1 to 9 bytes");
  const uint8_t type = op->payload[0];
  SKARVEL_CHECK(type <= 2, "a numerical value's type byte is 0, 1 or 2");
  uint64_t bits = read_le(op->payload.subspan(1));
  // Type 0 is the signed one, the only type that was zigzagged.
  if (type == 0) bits = static_cast<uint64_t>(unzigzag(bits));
  return NumOp{false, 0, {static_cast<NumericalType>(type), bits}};
}

std::optional<ColumnOpReader::U64Op> ColumnOpReader::next_bool() {
  const std::optional<Op> op = next();
  if (!op) return std::nullopt;
  if (op->new_doc) return U64Op{true, op->doc, 0};
  SKARVEL_CHECK(!op->payload.empty(), "a bool value's payload is 1 byte");
  // A byte other than 1 reads as false.
  return U64Op{false, 0, op->payload[0] == 1 ? 1u : 0u};
}

std::optional<ColumnOpReader::U64Op> ColumnOpReader::next_term_id() {
  const std::optional<Op> op = next();
  if (!op) return std::nullopt;
  if (op->new_doc) return U64Op{true, op->doc, 0};
  SKARVEL_CHECK(op->payload.size() <= 4, "a term id's payload is at most 4 bytes");
  return U64Op{false, 0, read_le(op->payload)};
}

std::optional<ColumnOpReader::IpOp> ColumnOpReader::next_ip() {
  const std::optional<Op> op = next();
  if (!op) return std::nullopt;
  if (op->new_doc) return IpOp{true, op->doc, 0, 0};
  SKARVEL_CHECK(op->payload.size() >= 16, "an IP address value's payload is 16 bytes");
  uint64_t high = 0;
  uint64_t low = 0;
  // The octets are taken high byte first, unlike the integers above, so comparing high and then
  // low orders addresses as their octets do. An address of zeros ending in 1 gives high 0 and low
  // 1.
  for (size_t i = 0; i < 8; ++i) high = high << 8 | op->payload[i];
  for (size_t i = 8; i < 16; ++i) low = low << 8 | op->payload[i];
  return IpOp{false, 0, high, low};
}

}  // namespace skarvel::columnar
