// Tag values: their compact forms in records, their key forms in indexes, and the
// tags-index and address keys built from them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

// One decoded string of a tag, borrowing from the record (or text) it was read from.
class TagValue {
 public:
  enum class Form : uint8_t { Text = 0, Hex32 = 1, Address = 2 };

  static TagValue text(std::string_view t) { return TagValue(Form::Text, t, nullptr, 0); }
  static TagValue hex32(const uint8_t* bytes32) { return TagValue(Form::Hex32, {}, bytes32, 0); }
  static TagValue address(uint16_t kind, const uint8_t* pubkey32, std::string_view d) {
    return TagValue(Form::Address, d, pubkey32, kind);
  }

  Form form() const { return form_; }
  bool is_text() const { return form_ == Form::Text; }
  // Text: the text; Address: d.
  std::string_view text() const { return text_; }
  // Hex32: the 32 bytes; Address: the pubkey's 32 bytes.
  const uint8_t* bytes() const { return bytes_; }
  uint16_t kind() const { return kind_; }

  // The key form of a value given as text: 64 lowercase hex digits give 0x01 and the
  // 32 bytes, an address text 0x02, kind big-endian, pubkey and d, else 0x00 and the text.
  static std::string key_from_text(std::string_view text);
  void append_key(std::string& out) const;
  std::string key() const;
  // The text the value was compacted from.
  std::string to_text() const;
  // This value against a stored key form, as their key forms would compare as bytes,
  // without building this value's key form. An empty key form is below every value.
  std::strong_ordering cmp_key(std::string_view key_form) const;

 private:
  TagValue(Form f, std::string_view t, const uint8_t* b, uint16_t k) : form_(f), kind_(k), text_(t), bytes_(b) {}
  Form form_;
  uint16_t kind_;
  std::string_view text_;
  const uint8_t* bytes_;
};

struct ParsedAddress {
  uint16_t kind;
  std::string_view pubkey_hex;  // 64 lowercase hex digits
  std::string_view d;
};

// kind:pubkey:d with a canonical decimal kind up to 65535 and a 64-digit lowercase hex pubkey.
std::optional<ParsedAddress> parse_address(std::string_view text);

// Exactly 64 bytes, each 0-9 or a-f.
bool is_lower_hex64(std::string_view text);

// Appends the bytes of validated even-length hex (A-F accepted too); a non-hex
// character stops the program ("validated hex").
void hex_decode_into(std::string& out, std::string_view hex);

// name length, name, value length, value key form, then the kind big-endian when given.
std::string tags_key(std::string_view name, std::string_view value_key, std::optional<uint16_t> kind);
// pubkey, kind big-endian, then the d key form (or 0xFF and its SHA-256 when over 256 bytes).
std::string address_key(const uint8_t* pubkey32, uint16_t kind, std::string_view d_key);
std::string address_key_from_tag(const uint8_t* pubkey32, uint16_t kind, std::string_view d_text);

}  // namespace kavro
