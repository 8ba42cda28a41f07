// How far the deletion worker got with one deletion, as kept beside its spec
// in `pending`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

struct Progress {
  enum class Kind : uint8_t { each = 0, records = 1, table = 2, forget = 3 };
  Kind kind = Kind::each;
  // each, records, forget: the last seq handled, none before the first.
  std::optional<uint64_t> after;
  // table: the index table's place in the sweep order (0 ids ... 6 facets).
  uint64_t table = 0;
  // table: the key and value of the first index entry not yet examined, each
  // as lowercase hex text (kept as read; the sweep decodes them); none for the
  // table's start.
  std::optional<std::pair<std::string, std::string>> at;

  static Progress each(std::optional<uint64_t> after) { return {Kind::each, after, 0, std::nullopt}; }
  static Progress records(std::optional<uint64_t> after) { return {Kind::records, after, 0, std::nullopt}; }
  static Progress forget(std::optional<uint64_t> after) { return {Kind::forget, after, 0, std::nullopt}; }
  static Progress in_table(uint64_t table, std::optional<std::pair<std::string, std::string>> at) {
    return {Kind::table, std::nullopt, table, std::move(at)};
  }

  // Compact JSON, one member named after the variant.
  std::string to_json() const;
  // None for anything that isn't a Progress (the deletion then resumes as
  // though it had none).
  static std::optional<Progress> from_json(std::string_view text);

  friend bool operator==(const Progress&, const Progress&) = default;
};

}  // namespace kavro
