// The Nostr event as received: JSON forms, the NIP-01 checks, and the id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "key/key.h"

namespace kavro {

using TagList = std::vector<std::vector<std::string>>;

struct CheckedEvent {
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 32> pubkey{};
  std::array<uint8_t, 64> sig{};
  XOnlyPubkey parsed_pubkey;
};

struct Event {
  std::string id;
  std::string pubkey;
  uint64_t created_at = 0;
  uint16_t kind = 0;
  TagList tags;
  std::string content;
  std::string sig;

  bool operator==(const Event&) const = default;

  // One event from a whole JSON text (object or seven-element array form).
  static Result<Event> from_json(std::string_view text);
  // One event from a reader positioned at a value (inside a larger message).
  static Result<Event> deserialize(json::Reader& reader);
  // The same rules on a value already parsed.
  static Result<Event> from_value(const json::Value& value);

  // The checks in their order; the error's message is the client-facing text
  // ("invalid: id must be 64 lowercase hex chars", ...).
  Result<CheckedEvent> check() const;
  // Only the form checks of `check` (id, pubkey and sig as lowercase hex,
  // created_at below 2^32), with its texts; the bytes decoded, the key not
  // parsed. For callers told to skip the id hash and the curve.
  Result<CheckedEvent> check_form() const;
  // SHA-256 of [0,pubkey,created_at,kind,tags,content], streamed.
  std::array<uint8_t, 32> compute_id() const;
  // The event as a JSON object, in field order, strings escaped as in the id.
  std::string to_json() const;
};

namespace Tags {
// The second text of the first tag with at least two texts named `name`.
std::optional<std::string_view> value_of(const TagList& tags, std::string_view name);
}  // namespace Tags

std::vector<std::array<uint8_t, 32>> key_list_from_option(const std::optional<std::array<uint8_t, 32>>& key);

// The process-wide cache of parsed public keys that `Event::check` goes through.
namespace PubkeyCache {
inline constexpr size_t kShards = 16;
inline constexpr size_t kShardCapacity = 1024;
// The parsed key, from the cache or parsed and then cached; none when the bytes are
// not the x coordinate of a curve point (nothing is cached then).
std::optional<XOnlyPubkey> lookup(const std::array<uint8_t, 32>& pubkey);
// How many keys shard `shard` (0..15) holds; for tests.
size_t shard_size(size_t shard);
}  // namespace PubkeyCache

}  // namespace kavro
