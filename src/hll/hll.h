// HyperLogLog registers of distinct authors in the 256-register form of NIP-45
// COUNT replies, and the offset rule that picks which pubkey bytes feed them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro {

class Hll {
 public:
  static constexpr size_t kRegisters = 256;
  // The largest offset a pubkey can take: register byte at 24, rank bytes 25 to 31.
  static constexpr unsigned kMaxOffset = 24;

  Hll() = default;
  // A stored value: its registers when it is exactly 256 bytes, else all zero.
  static Hll from_stored(std::string_view bytes);

  // Feeds one author: register p[offset], rank 1 + leading zero bits of
  // p[offset+1 .. offset+7] (57 when all are zero). Whether the register rose.
  // An offset above kMaxOffset is a broken invariant.
  bool add(const uint8_t* pubkey32, unsigned offset);
  // Register-wise maximum.
  void merge(const Hll& other);

  // The 512 lowercase hex digits of a COUNT reply, register 0 first.
  std::string hex() const;
  // The 256 bytes as stored.
  std::string_view bytes() const { return {reinterpret_cast<const char*>(registers_.data()), kRegisters}; }
  const std::array<uint8_t, kRegisters>& registers() const { return registers_; }

  // The offset (8 to 23) of a key's first tag value: digit 32 of the value
  // when it is 64 hex digits, of the pubkey when it is an address
  // ("kind:pubkey:d", the kind a u16 with an optional "+"), else of the hex
  // SHA-256 of the text; plus 8.
  static unsigned offset_of_value(std::string_view text);

  bool operator==(const Hll&) const = default;

 private:
  std::array<uint8_t, kRegisters> registers_{};
};

// The tag value of a tags key as text: 64 hex digits for a 32-byte value, the
// text of a text value, "kind:pubkey:d" for an address; empty for anything
// malformed (unknown form, wrong length, invalid UTF-8).
std::string tags_key_value_text(std::string_view key);

}  // namespace kavro
