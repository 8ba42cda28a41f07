/*
 * Turns tag values into byte keys: a lead byte equal to the Form's value (0x00, 0x01 or 0x02),
 * then the payload. key_from_text sorts raw text into a form with is_lower_hex64 and
 * parse_address, while a TagValue already carries its form; append_key must write the same bytes
 * for the same value, or keys made from text would not match. cmp_key yields the order of those
 * bytes without building them, and the tags and address keys wrap them with lengths, pubkey and
 * kind. A TagValue only borrows, so its source must outlive it.
 */
#include "record/tag_value.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/error.h"
#include "base/text.h"

namespace kavro {

namespace {

// Nibble values by byte: 0-15 for hex digits (either case), 0x10 marks lowercase ones,
// 0x80 marks every other byte.
constexpr std::array<uint8_t, 256> make_hex_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0x80;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(0x10 | i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(0x10 | (10 + i));
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kHex = make_hex_table();

// Where char is signed, a byte from 0x80 up would index below the table without the cast.
inline uint8_t hex_class(char c) { return kHex[static_cast<uint8_t>(c)]; }

// Canonical decimal u16: digits only, no sign, no leading zero but "0" itself.
std::optional<uint16_t> parse_kind(std::string_view s) {
  // Five digits keep v at 99999 or less, so it can't overflow; 65536 to 99999 fall to the check
  // after the loop.
  if (s.empty() || s.size() > 5) return std::nullopt;
  // Taking 01 as kind 1 would lose the zero, and to_text would give back a different text.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::strong_ordering cmp_bytes(const void* a, size_t an, const void* b, size_t bn) {
  const size_t n = an < bn ? an : bn;
  // When the common part is equal, length decides: ab sorts below abc. An empty view may hold a
  // null pointer, which memcmp must not get even for zero bytes.
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return an <=> bn;
}

}  // namespace

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  // No early exit: nearly every candidate of this length is hex.
  uint8_t all = 0x10;
  // The 0x10 bit survives the AND only if each character carries it: 7 is 0x17 and a is 0x1a, but
  // A is 0x0a and g is 0x80, and either clears it for good.
  for (char c : text) all &= hex_class(c);
  return all == 0x10;
}

void hex_decode_into(std::string& out, std::string_view hex) {
  // With an odd length, the last hex[i + 1] would read past the end.
  if (hex.size() % 2 != 0) invariant_failed("validated hex");
  const size_t start = out.size();
  // Growing may move the buffer, so hex must not be a view into out.
  out.resize(start + hex.size() / 2);
  char* w = out.data() + start;
  uint8_t bad = 0;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const uint8_t hi = hex_class(hex[i]), lo = hex_class(hex[i + 1]);
    bad |= hi | lo;
    *w++ = static_cast<char>((hi & 0x0f) << 4 | (lo & 0x0f));
  }
  // Hex classes stay at or below 0x1f, so this bit is set only if some character was not hex.
  if (bad & 0x80) invariant_failed("validated hex");
}

std::optional<ParsedAddress> parse_address(std::string_view text) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  // Only the first two colons split, so d may be empty or hold colons itself: 1:<pubkey>:a:b gives
  // d as a:b. The views returned point into text.
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto kind = parse_kind(text.substr(0, first));
  if (!kind) return std::nullopt;
  std::string_view pubkey = text.substr(first + 1, second - first - 1);
  if (!is_lower_hex64(pubkey)) return std::nullopt;
  return ParsedAddress{*kind, pubkey, text.substr(second + 1)};
}

std::string TagValue::key_from_text(std::string_view text) {
  std::string out;
  // Both tests can't pass, since an address holds colons. Uppercase hex stays text, because its 32
  // bytes would not record the case.
  if (is_lower_hex64(text)) {
    out.reserve(33);
    out.push_back('\x01');
    hex_decode_into(out, text);
  } else if (auto a = parse_address(text)) {
    out.reserve(35 + a->d.size());
    out.push_back('\x02');
    append_u16be(out, a->kind);
    hex_decode_into(out, a->pubkey_hex);
    out.append(a->d);
  } else {
    out.reserve(1 + text.size());
    out.push_back('\x00');
    out.append(text);
  }
  return out;
}

void TagValue::append_key(std::string& out) const {
  switch (form_) {
    case Form::Text:
      out.push_back('\x00');
      out.append(text_);
      break;
    case Form::Hex32:
      out.push_back('\x01');
      out.append(reinterpret_cast<const char*>(bytes_), 32);
      break;
    case Form::Address:
      out.push_back('\x02');
      append_u16be(out, kind_);
      out.append(reinterpret_cast<const char*>(bytes_), 32);
      out.append(text_);
      break;
  }
}

std::string TagValue::key() const {
  std::string out;
  out.reserve(form_ == Form::Hex32 ? 33 : 35 + text_.size());
  append_key(out);
  return out;
}

std::string TagValue::to_text() const {
  switch (form_) {
    case Form::Text:
      return std::string(text_);
    case Form::Hex32:
      return to_hex(bytes_, 32);
    case Form::Address:
      return fmt::format("{}:{}:{}", kind_, to_hex(bytes_, 32), text_);
  }
  return {};
}

std::strong_ordering TagValue::cmp_key(std::string_view key_form) const {
  if (key_form.empty()) return std::strong_ordering::greater;
  const auto type = static_cast<uint8_t>(form_);
  const auto key_type = static_cast<uint8_t>(key_form[0]);
  // Compared unsigned, the lead byte settles the order between forms whatever follows it.
  if (type != key_type) return type <=> key_type;
  std::string_view rest = key_form.substr(1);
  switch (form_) {
    case Form::Text:
      return cmp_bytes(text_.data(), text_.size(), rest.data(), rest.size());
    case Form::Hex32:
      return cmp_bytes(bytes_, 32, rest.data(), rest.size());
    case Form::Address: {
      // The payload is kind, pubkey and d one after the other; compare each part with
      // the matching stretch of the key, and a key that ends inside a part is smaller.
      const uint8_t kind_be[2] = {static_cast<uint8_t>(kind_ >> 8), static_cast<uint8_t>(kind_ & 0xff)};
      const struct {
        const void* p;
        size_t n;
      } parts[] = {{kind_be, 2}, {bytes_, 32}, {text_.data(), text_.size()}};
      // For kind 1 the first part is 00 01. A key with only 00 left matches for n = 1, but 1 < 2,
      // so this value is greater. Key bytes left over after d make it less.
      for (const auto& part : parts) {
        const size_t n = part.n < rest.size() ? part.n : rest.size();
        if (n) {
          int c = std::memcmp(part.p, rest.data(), n);
          if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (n < part.n) return std::strong_ordering::greater;
        rest.remove_prefix(n);
      }
      return rest.empty() ? std::strong_ordering::equal : std::strong_ordering::less;
    }
  }
  return std::strong_ordering::equal;
}

std::string tags_key(std::string_view name, std::string_view value_key, std::optional<uint16_t> kind) {
  // Each length goes into one byte, where 256 would wrap to 0. The lengths keep name ab with value
  // c apart from a with bc.
  if (name.size() > 255 || value_key.size() > 255) invariant_failed("tags key part over 255 bytes");
  std::string out;
  out.reserve(2 + name.size() + value_key.size() + 2);
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  out.push_back(static_cast<char>(value_key.size()));
  out.append(value_key);
  // Without a kind, the result is a prefix of the keys with the same name and value for every
  // kind.
  if (kind) append_u16be(out, *kind);
  return out;
}

std::string address_key(const uint8_t* pubkey32, uint16_t kind, std::string_view d_key) {
  std::string out;
  // A plain d key ends at 256 bytes, for 290 in all (32 + 2 + 256); a longer one shrinks to 67 (34
  // + 1 + 32).
  const bool hashed = d_key.size() > 256;
  out.reserve(34 + (hashed ? 33 : d_key.size()));
  out.append(reinterpret_cast<const char*>(pubkey32), 32);
  append_u16be(out, kind);
  if (hashed) {
    // 0xFF begins no key form, so a digest never equals a plain d part.
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(d_key.data()), d_key.size(), digest);
    out.push_back('\xff');
    out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  } else {
    out.append(d_key);
  }
  return out;
}

// Going through key_from_text gives d the same form as elsewhere: 64 lowercase hex digits take 33
// bytes, and an empty d is the single byte 0x00.
std::string address_key_from_tag(const uint8_t* pubkey32, uint16_t kind, std::string_view d_text) {
  return address_key(pubkey32, kind, TagValue::key_from_text(d_text));
}

}  // namespace kavro
