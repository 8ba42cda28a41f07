// The store's tables: their list, flags and environments, the byte layouts of their
// keys and values, and the names and values of the meta keys.
//
// Integers in keys and values are big-endian so that they sort by number, except the
// keys of the integer-key tables (events, unlinked, filed), which LMDB compares as
// native integers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lmdb/lmdb.h"

namespace kavro {

// Every seq is below this, so its low 48 bits name it in index values.
inline constexpr uint64_t kSeqLimit = uint64_t{1} << 48;

// The longest key, and the longest value of a sorted-duplicate table, this LMDB build
// accepts (mdb_env_get_maxkeysize of 0.9.24).
inline constexpr size_t kMaxKeySize = 511;

// Indexed multi-letter tag names are 2 to this many bytes long.
inline constexpr size_t kMaxIndexedTagName = 64;

// The longest value key form a tags key holds (its length is one byte).
inline constexpr size_t kMaxTagValueKey = 255;

// The longest tags key a tag name of `name_size` bytes can produce: name length, name,
// value length, the longest value key form, kind.
constexpr size_t longest_tags_key(size_t name_size) { return 1 + name_size + 1 + kMaxTagValueKey + 2; }

static_assert(longest_tags_key(kMaxIndexedTagName) <= kMaxKeySize);
// Address keys: pubkey, kind, and a d key form of at most 256 bytes (longer ones are hashed).
static_assert(32 + 2 + 256 <= kMaxKeySize);

// ---------------------------------------------------------------------------
// Table list

enum class TableId : uint8_t {
  events,
  ids,
  created,
  kinds,
  authors,
  author_kinds,
  tags,
  hll,
  facets,
  wot,
  wot_queue,
  engagement,
  scores,
  ranked,
  applied,
  rank_queue,
  zaps,
  replaceable,
  history,
  expiring,
  pending,
  unlinked,
  meta,
  filed,
  zap_requests,
};

inline constexpr size_t kTableCount = 25;

struct TableSpec {
  TableId id;
  std::string_view name;
  // The LMDB layer's spec word: kSpecPlain, kSpecIndex (DUPSORT and DUPFIXED) or kSpecIntegerKey.
  uint32_t spec;
  // Lives in the environment the opener names for events ("bodies"); else "main".
  bool in_events_env;
  // A database without it opens normally.
  bool optional;
};

// All tables in the order they are opened: events first, filed last.
const std::array<TableSpec, kTableCount>& table_specs();
const TableSpec& table_spec(TableId id);

// The opened tables. Handles are plain values, copied freely.
struct Tables {
  bool has_filed = false;
  Table filed;
  // A zap request id, then the seq (u64 big-endian) of the one receipt that
  // counts it. A database without the table counts every receipt.
  bool has_zap_requests = false;
  Table zap_requests;
  Table events, ids, created, kinds, authors, author_kinds, tags, hll, facets, wot, wot_queue, engagement,
      scores, ranked, applied, rank_queue, zaps, replaceable, history, expiring, pending, unlinked, meta;

  // The handle of a table by id; filed's handle is meaningless while has_filed is false.
  const Table& get(TableId id) const;
};

// Opens every table with its flags, in list order: events in environment `events_env`,
// the others in "main" (environment 0). A writable opener creates missing tables.
// Any error ends the open, except an optional table not found (filed,
// zap_requests), which leaves its has_ flag false.
LmdbResult<Tables> open_tables(Environments& envs, uint64_t events_env);

// ---------------------------------------------------------------------------
// Fixed keys

// The single key of created and expiring, whose entries are its sorted duplicates.
inline constexpr std::string_view kListKey{"\x00", 1};
// The key of the profiles' trust ranking in ranked.
inline constexpr std::string_view kProfileRankKey{"\x02\x00\x00", 3};

// ---------------------------------------------------------------------------
// Integers

// The fixed-width big-endian helpers are base/endian.h's.

// The low 48 bits of a seq, 6 bytes big-endian; a seq at or above 2^48 is a broken invariant.
void append_seq48(std::string& out, uint64_t seq);
uint64_t load_seq48(const char* p);

// u64 big-endian, exactly 8 bytes: the values of ids and replaceable, meta counters.
std::string u64be(uint64_t v);
std::optional<uint64_t> read_u64be(std::string_view bytes);

// The key of an integer-key table (events, unlinked, filed): u64 in native order.
std::array<char, 8> native_key(uint64_t v);
std::string_view key_view(const std::array<char, 8>& key);
std::optional<uint64_t> read_native_key(std::string_view bytes);

// ---------------------------------------------------------------------------
// Index values

// created_at u32 big-endian, then the seq's low 48 bits big-endian. Under one key the
// values sort by created_at, then seq; the comparison below agrees with their bytes.
struct IndexValue {
  static constexpr size_t kSize = 10;
  uint32_t created_at = 0;
  uint64_t seq = 0;

  void append_to(std::string& out) const;
  std::string encode() const;
  // Exactly 10 bytes; none for any other length.
  static std::optional<IndexValue> decode(std::string_view bytes);
  // The first 10 bytes of a longer value; none when it is shorter.
  static std::optional<IndexValue> decode_prefix(std::string_view bytes);

  auto operator<=>(const IndexValue&) const = default;
};

// The value of authors: IndexValue then kind u16 big-endian.
struct AuthorValue {
  static constexpr size_t kSize = 12;
  IndexValue index;
  uint16_t kind = 0;

  std::string encode() const;
  static std::optional<AuthorValue> decode(std::string_view bytes);
  auto operator<=>(const AuthorValue&) const = default;
};

// The value of expiring: expiration u32 big-endian, then the seq's low 48 bits.
struct ExpiringValue {
  static constexpr size_t kSize = 10;
  uint32_t expiration = 0;
  uint64_t seq = 0;

  std::string encode() const;
  static std::optional<ExpiringValue> decode(std::string_view bytes);
  auto operator<=>(const ExpiringValue&) const = default;
};

// A profile's entry under kProfileRankKey in ranked: the author's trust estimate u64
// big-endian, then the profile's seq's low 48 bits.
struct ProfileRankValue {
  static constexpr size_t kSize = 14;
  uint64_t estimate = 0;
  uint64_t seq = 0;

  std::string encode() const;
  static std::optional<ProfileRankValue> decode(std::string_view bytes);
  auto operator<=>(const ProfileRankValue&) const = default;
};

// ---------------------------------------------------------------------------
// Keys

// kinds: kind u16 big-endian.
std::string kind_key(uint16_t kind);
// author_kinds: pubkey, then kind u16 big-endian.
std::string author_kind_key(const uint8_t* pubkey32, uint16_t kind);
// engagement: engager pubkey, then target.
std::string engagement_key(const uint8_t* engager32, const uint8_t* target32);

// What a pending key holds under one deletion id.
enum class PendingPart : uint8_t { Spec = 0, Picked = 1, Progress = 2 };

struct PendingKey {
  static constexpr size_t kSize = 9;
  uint64_t id = 0;
  PendingPart part = PendingPart::Spec;

  std::string encode() const;
  // None for a wrong length or an unknown part.
  static std::optional<PendingKey> decode(std::string_view bytes);
  auto operator<=>(const PendingKey&) const = default;
};

// ---------------------------------------------------------------------------
// Meta keys

namespace meta_key {
inline constexpr std::string_view commit = "commit";
inline constexpr std::string_view next_seq = "next_seq";
inline constexpr std::string_view headers_below = "headers_below";
inline constexpr std::string_view headers_id = "headers_id";
inline constexpr std::string_view merging = "merging";
inline constexpr std::string_view next_pending = "next_pending";
inline constexpr std::string_view wot_leaked = "wot_leaked";
inline constexpr std::string_view wot_params = "wot_params";
inline constexpr std::string_view wot_seeds = "wot_seeds";
inline constexpr std::string_view rank_walk = "rank_walk";
inline constexpr std::string_view rank_params = "rank_params";
inline constexpr std::string_view store_id = "store_id";
inline constexpr std::string_view history_max_versions = "history_max_versions";
}  // namespace meta_key

// A u64 big-endian meta value: `if_absent` when not stored, an error naming the key
// when stored with a length other than 8.
Result<uint64_t> meta_u64(std::string_view key, std::optional<std::string_view> stored, uint64_t if_absent);

// "wot_params": damping then threshold, u64 big-endian each.
struct WotParamsValue {
  static constexpr size_t kSize = 16;
  uint64_t damping = 0;
  uint64_t threshold = 0;

  std::string encode() const;
  static std::optional<WotParamsValue> decode(std::string_view bytes);
  auto operator<=>(const WotParamsValue&) const = default;
};

// "rank_params": hot_half_life u32 big-endian, rank step in thousandths u64 big-endian,
// then the wot_params bytes while the web of trust is on (12 or 28 bytes).
struct RankParamsValue {
  uint32_t hot_half_life = 0;
  uint64_t rank_step = 0;
  std::optional<WotParamsValue> wot;

  std::string encode() const;
  static std::optional<RankParamsValue> decode(std::string_view bytes);
  bool operator==(const RankParamsValue&) const = default;
};

// u64 little-endian, exactly 8 bytes: the value of applied (a weight in thousandths).
std::string u64le(uint64_t v);
std::optional<uint64_t> read_u64le(std::string_view bytes);

// "wot_leaked": i64 little-endian.
std::string wot_leaked_value(int64_t v);
std::optional<int64_t> read_wot_leaked(std::string_view bytes);

// "store_id": 16 bytes, shown as 32 lowercase hex digits; none for another length.
std::optional<std::string> store_id_text(std::string_view bytes);

// ---------------------------------------------------------------------------
// Indexed tag names

// Refuses a tag name whose tags keys could exceed kMaxKeySize.
Status check_tag_key_size(std::string_view name);

// The indexed_tags setting as the store uses it: every name 2 to 64 bytes (and short
// enough for the key limit), sorted by bytes, without duplicates. The store's settings
// are built with it, and `delete` parses its filter with the same names.
Result<std::vector<std::string>> validate_indexed_tags(const std::vector<std::string>& names);

}  // namespace kavro
