/*
 * Estimates how many distinct authors were seen by keeping, in each of 256 one-byte registers, the
 * highest rank a pubkey has given it. The offset that add needs comes from the text of a tag value
 * through offset_of_value, and tags_key_value_text turns the value inside a binary key into text
 * of the shapes that rule tells apart. Adding the same pubkey at the same offset or merging the
 * same registers twice changes nothing, since both keep the maximum.
 */
#include "hll/hll.h"

#include <openssl/sha.h>

#include <bit>

#include "base/error.h"
#include "base/text.h"

namespace kavro {

namespace {

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!is_lower_hex_digit(c)) return false;
  return true;
}

// A decimal u16 with an optional leading "+", leading zeros allowed.
bool is_u16_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at or below 655359, so a long text can't wrap round, while
    // "00065535" still passes.
    if (v > 65535) return false;
  }
  return true;
}

unsigned hex_digit_value(char c) { return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10); }

}  // namespace

Hll Hll::from_stored(std::string_view bytes) {
  Hll h;
  if (bytes.size() == kRegisters)
    for (size_t i = 0; i < kRegisters; ++i) h.registers_[i] = static_cast<uint8_t>(bytes[i]);
  return h;
}

bool Hll::add(const uint8_t* pubkey32, unsigned offset) {
  if (offset > kMaxOffset) invariant_failed("a HyperLogLog offset above 24");
  const uint8_t index = pubkey32[offset];
  // The seven bytes after the register byte as a 56-bit number, in the top of a u64.
  uint64_t bits = 0;
  for (unsigned i = 1; i <= 7; ++i) bits = (bits << 8) | pubkey32[offset + i];
  // The shift drops the empty top byte: a first rank byte of 0x01 has seven leading zero bits and
  // gives rank 8. Zero is a case apart because countl_zero would count 64 bits instead of 56.
  const uint8_t rank = bits == 0 ? 57 : static_cast<uint8_t>(std::countl_zero(bits << 8) + 1);
  if (rank <= registers_[index]) return false;
  registers_[index] = rank;
  return true;
}

void Hll::merge(const Hll& other) {
  for (size_t i = 0; i < kRegisters; ++i)
    if (other.registers_[i] > registers_[i]) registers_[i] = other.registers_[i];
}

std::string Hll::hex() const { return to_hex(registers_.data(), kRegisters); }

unsigned Hll::offset_of_value(std::string_view text) {
  std::string hashed;
  std::string_view h;
  if (is_hex64(text)) {
    h = text;
  } else if (size_t colon = text.find(':');
             colon != std::string_view::npos && text.size() >= colon + 66 && text[colon + 65] == ':' &&
             is_u16_text(text.substr(0, colon)) && is_hex64(text.substr(colon + 1, 64))) {
    // With kind "30023" the colon is at 5, so the pubkey is characters 6 to 69 and the text has at
    // least 71; d may be empty.
    h = text.substr(colon + 1, 64);
  } else {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    hashed = to_hex(digest, sizeof digest);
    // h only views the digits, so hashed is declared outside this branch to outlive it.
    h = hashed;
  }
  return hex_digit_value(h[32]) + 8;
}

std::string tags_key_value_text(std::string_view key) {
  if (key.empty()) return {};
  const size_t name_len = static_cast<uint8_t>(key[0]);
  // name length, name, value length, then the value's form byte; the kind closes the key.
  const size_t start = name_len + 2;
  // For the name "e" the form byte is at 3, and the shortest key is 6 bytes: an empty value still
  // has its form and the two kind bytes.
  if (key.size() < start + 1 + 2) return {};
  const char form = key[start];
  const std::string_view rest = key.substr(start + 1, key.size() - 2 - (start + 1));
  switch (form) {
    case 0x00:
      return is_valid_utf8(rest) ? std::string(rest) : std::string();
    case 0x01:
      if (rest.size() != 32) return {};
      return to_hex(reinterpret_cast<const uint8_t*>(rest.data()), 32);
    case 0x02: {
      if (rest.size() < 34) return {};
      const std::string_view d = rest.substr(34);
      if (!is_valid_utf8(d)) return {};
      // Big-endian: 0x75 0x47 gives 30023. The uint8_t casts keep a negative char from setting the
      // higher bits.
      const unsigned kind = (static_cast<unsigned>(static_cast<uint8_t>(rest[0])) << 8) | static_cast<uint8_t>(rest[1]);
      std::string out = std::to_string(kind);
      out += ':';
      out += to_hex(reinterpret_cast<const uint8_t*>(rest.data()) + 2, 32);
      out += ':';
      out += d;
      return out;
    }
    default:
      return {};
  }
}

}  // namespace kavro
