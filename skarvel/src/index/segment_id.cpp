/*
 * Makes, reads and prints 16-byte segment ids and builds the names of a segment's files from them.
 * The 32 lowercase hex digits of uuid_string() are the base of the other forms: the short one, the
 * hyphenated one and the stem of file names. parse() takes both the plain and the hyphenated form
 * back.
 */
#include "skarvel/src/index/segment_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/error.h"

namespace skarvel {

SegmentId SegmentId::generate_random() {
  std::array<uint8_t, 16> b;
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may return fewer bytes than asked, so each round fills the rest from `got` on. An
    // interrupted call is repeated without moving `got`.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      invariant_failed(fmt::format("could not retrieve random bytes for uuid: {}", IoError::from_errno(errno).message()));
    }
    got += static_cast<size_t>(n);
  }
  // Sets the UUID version 4 and variant bits and keeps the other random bits: 0xAB becomes 0x4B
  // here, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return SegmentId(b);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<SegmentId> SegmentId::parse(std::string_view text, std::string& error) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool hyphen_spot = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing hyphen at the four spots and a hyphen anywhere else.
      // The reported position counts from 1.
      if (hyphen_spot != (text[i] == '-')) {
        error = fmt::format("invalid character or group: expected a hyphenated UUID, found `{}` at {}", text[i], i + 1);
        return std::nullopt;
      }
      if (!hyphen_spot) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    error = fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size());
    return std::nullopt;
  }
  // Both accepted lengths leave exactly 32 digits here (36 less 4 hyphens), so the indexes below
  // stay in range. The pair "a7" gives 10 * 16 + 7 = 167.
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      error = fmt::format("invalid character: expected a hexadecimal digit, found `{}`", hi < 0 ? digits[2 * i] : digits[2 * i + 1]);
      return std::nullopt;
    }
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return SegmentId(b);
}

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  for (uint8_t c : bytes_) out += fmt::format("{:02x}", c);
  return out;
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }
std::string SegmentId::debug() const { return fmt::format("Seg({})", short_uuid_string()); }

std::string SegmentId::hyphenated() const {
  std::string s = uuid_string();
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4), s.substr(20));
}

size_t SegmentIdHash::operator()(const SegmentId& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.bytes().data(), 8);
  // The multiplier treats the halves differently; a plain XOR would hash every id with two equal
  // halves to 0.
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::string segment_component_path(const SegmentId& id, SegmentComponent component, uint64_t delete_opstamp) {
  std::string stem = id.uuid_string();
  switch (component) {
    case SegmentComponent::Postings: return stem + ".idx";
    case SegmentComponent::Positions: return stem + ".pos";
    case SegmentComponent::FastFields: return stem + ".fast";
    case SegmentComponent::FieldNorms: return stem + ".fieldnorm";
    case SegmentComponent::Terms: return stem + ".term";
    case SegmentComponent::Store: return stem + ".store";
    // The opstamp keeps delete files of different opstamps apart for one segment: opstamp 7 gives
    // stem + ".7.del". The other components ignore it.
    case SegmentComponent::Delete: return fmt::format("{}.{}.del", stem, delete_opstamp);
  }
  return stem;
}

}  // namespace skarvel
