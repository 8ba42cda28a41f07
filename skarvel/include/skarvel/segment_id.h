// A segment's identity: 16 random bytes (a version-4 UUID), the stem of its
// file names. Ids compare and hash on their bytes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarvel {

class SegmentId {
 public:
  explicit SegmentId(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // From the kernel's random source, with the version and variant bits of a
  // version-4 UUID; stops with "could not retrieve random bytes for uuid: {}"
  // when the source fails.
  static SegmentId generate_random();
  // The hyphenated form (8-4-4-4-12), also with capitals, or the 32 digits
  // alone; none and a reason in `error` otherwise.
  static std::optional<SegmentId> parse(std::string_view text, std::string& error);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // 32 lowercase hexadecimal digits, the file stem.
  std::string uuid_string() const;
  // Its first 8 characters.
  std::string short_uuid_string() const;
  // "Seg(0011aabb)".
  std::string debug() const;
  // 36 characters, as meta.json holds it.
  std::string hyphenated() const;

  auto operator<=>(const SegmentId&) const = default;
  bool operator==(const SegmentId&) const = default;

 private:
  std::array<uint8_t, 16> bytes_;
};

struct SegmentIdHash {
  size_t operator()(const SegmentId& id) const;
};

}  // namespace skarvel
