/*
 * Opens the store's tables from one list of specs, and encodes and decodes the keys and values
 * kept in them. open_tables goes through that list twice, first to open each table and then, in a
 * read transaction, to compare its stored flags with the spec. The encoders share a few integer
 * helpers: big-endian where bytes must sort as their numbers do, native order for integer-key
 * tables. Decoders check the length before reading and refuse one that doesn't fit.
 */
#include "tables/tables.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/text.h"

namespace kavro {

namespace {

constexpr uint32_t kI = kSpecIntegerKey;
constexpr uint32_t kDF = kSpecIndex;
constexpr uint32_t kP = kSpecPlain;

// Must stay in TableId order, since table_spec uses the id as the index. The last two columns are
// in_events_env and optional: events alone lives in the events environment, and filed and
// zap_requests alone may be absent.
constexpr std::array<TableSpec, kTableCount> kSpecs{{
    {TableId::events, "events", kI, true, false},
    {TableId::ids, "ids", kP, false, false},
    {TableId::created, "created", kDF, false, false},
    {TableId::kinds, "kinds", kDF, false, false},
    {TableId::authors, "authors", kDF, false, false},
    {TableId::author_kinds, "author_kinds", kDF, false, false},
    {TableId::tags, "tags", kDF, false, false},
    {TableId::hll, "hll", kP, false, false},
    {TableId::facets, "facets", kDF, false, false},
    {TableId::wot, "wot", kP, false, false},
    {TableId::wot_queue, "wot_queue", kP, false, false},
    {TableId::engagement, "engagement", kP, false, false},
    {TableId::scores, "scores", kP, false, false},
    {TableId::ranked, "ranked", kDF, false, false},
    {TableId::applied, "applied", kP, false, false},
    {TableId::rank_queue, "rank_queue", kP, false, false},
    {TableId::zaps, "zaps", kP, false, false},
    {TableId::replaceable, "replaceable", kP, false, false},
    {TableId::history, "history", kDF, false, false},
    {TableId::expiring, "expiring", kDF, false, false},
    {TableId::pending, "pending", kP, false, false},
    {TableId::unlinked, "unlinked", kI, false, false},
    {TableId::meta, "meta", kP, false, false},
    {TableId::filed, "filed", kI, false, true},
    {TableId::zap_requests, "zap_requests", kP, false, true},
}};

// Evaluated at compile time by the assertion below, so a row out of place stops the build instead
// of making table_spec return another table's spec.
constexpr bool specs_in_id_order() {
  for (size_t i = 0; i < kSpecs.size(); ++i)
    if (static_cast<size_t>(kSpecs[i].id) != i) return false;
  return true;
}
static_assert(specs_in_id_order());

// Index values give a seq six bytes. 2^48 would need a seventh, and its low six bytes read back as
// 0, so an oversized seq must stop here before it is stored.
void check_seq(uint64_t seq) {
  if (seq >= kSeqLimit) invariant_failed("seq at or above 2^48 in an index value");
}

}  // namespace

const std::array<TableSpec, kTableCount>& table_specs() { return kSpecs; }

const TableSpec& table_spec(TableId id) { return kSpecs[static_cast<size_t>(id)]; }

namespace {

// Tables' members by id, so that the list above stays the one place naming the order.
constexpr std::array<Table Tables::*, kTableCount> kMembers{
    &Tables::events,     &Tables::ids,        &Tables::created,   &Tables::kinds,       &Tables::authors,
    &Tables::author_kinds, &Tables::tags,     &Tables::hll,       &Tables::facets,      &Tables::wot,
    &Tables::wot_queue,  &Tables::engagement, &Tables::scores,    &Tables::ranked,      &Tables::applied,
    &Tables::rank_queue, &Tables::zaps,       &Tables::replaceable, &Tables::history,   &Tables::expiring,
    &Tables::pending,    &Tables::unlinked,   &Tables::meta,      &Tables::filed,
    &Tables::zap_requests,
};

// The flags that decide how keys and duplicate values are laid out and compared; other stored bits
// are masked off before the check in open_tables.
constexpr unsigned kLayoutFlags = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERKEY;

unsigned mdb_flags(uint32_t spec) {
  unsigned flags = 0;
  if (spec & kSpecDupSort) flags |= MDB_DUPSORT;
  if (spec & kSpecDupFixed) flags |= MDB_DUPFIXED;
  if (spec & kSpecIntegerKey) flags |= MDB_INTEGERKEY;
  return flags;
}

}  // namespace

// kMembers has to follow the TableId order as well, and the assertion above covers only kSpecs.
// With two entries swapped, get would still agree with open_tables, but code naming a member
// directly would reach the other table.
const Table& Tables::get(TableId id) const { return this->*kMembers[static_cast<size_t>(id)]; }

// Gives either the full set of handles or the first error. An absent optional table is no error:
// its handle keeps its default and its has_ flag stays false, so that flag must be checked before
// the handle is used.
LmdbResult<Tables> open_tables(Environments& envs, uint64_t events_env) {
  Tables tables;
  for (const TableSpec& spec : kSpecs) {
    auto table = envs.open_table(spec.in_events_env ? events_env : 0, spec.name, spec.spec);
    if (!table) {
      // MDB_NOTFOUND is LMDB's answer for a named table that doesn't exist; any other error ends
      // the open, even for an optional table.
      if (spec.optional && table.error().code == MDB_NOTFOUND) continue;
      return table.error();
    }
    tables.*kMembers[static_cast<size_t>(spec.id)] = *table;
    if (spec.id == TableId::filed) tables.has_filed = true;
    if (spec.id == TableId::zap_requests) tables.has_zap_requests = true;
  }
  // LMDB keeps a table's stored flags when opened with others; a table made with the
  // wrong ones would be misread, so it is refused here.
  auto txn = envs.begin(MDB_RDONLY);
  if (!txn) return txn.error();
  for (const TableSpec& spec : kSpecs) {
    // An optional table that wasn't found has no real handle to ask about.
    if (spec.id == TableId::filed && !tables.has_filed) continue;
    if (spec.id == TableId::zap_requests && !tables.has_zap_requests) continue;
    const Table& t = tables.get(spec.id);
    unsigned stored = 0;
    if (int rc = mdb_dbi_flags(txn->raw(t.env), t.dbi, &stored); rc != 0) return LmdbError{rc};
    if ((stored & kLayoutFlags) != mdb_flags(spec.spec)) return LmdbError{MDB_INCOMPATIBLE};
  }
  return tables;
}

// ---------------------------------------------------------------------------
// Integers

void append_seq48(std::string& out, uint64_t seq) {
  check_seq(seq);
  append_be(out, seq, 6);
}

uint64_t load_seq48(const char* p) { return load_be(p, 6); }

std::string u64be(uint64_t v) {
  std::string out;
  append_u64be(out, v);
  return out;
}

std::optional<uint64_t> read_u64be(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  return load_u64be(bytes.data());
}

// LMDB compares MDB_INTEGERKEY keys as native integers, so the bytes are copied as they lie in
// memory. A big-endian key would sort wrongly on a little-endian machine.
std::array<char, 8> native_key(uint64_t v) {
  std::array<char, 8> key;
  std::memcpy(key.data(), &v, sizeof v);
  return key;
}

// The view points into `key`, which must outlive it: keep the array in a variable rather than
// viewing a temporary beyond its own expression.
std::string_view key_view(const std::array<char, 8>& key) { return {key.data(), key.size()}; }

std::optional<uint64_t> read_native_key(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  uint64_t v;
  // Copied, not cast, as stored bytes needn't be aligned for a uint64_t.
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// ---------------------------------------------------------------------------
// Index values

void IndexValue::append_to(std::string& out) const {
  // Time first, then seq, so byte order is by created_at with ties going to the lower seq.
  // created_at 1 and seq 2 give 00 00 00 01 00 00 00 00 00 02.
  append_u32be(out, created_at);
  append_seq48(out, seq);
}

std::string IndexValue::encode() const {
  std::string out;
  out.reserve(kSize);
  append_to(out);
  return out;
}

std::optional<IndexValue> IndexValue::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return decode_prefix(bytes);
}

std::optional<IndexValue> IndexValue::decode_prefix(std::string_view bytes) {
  // Extra bytes are ignored, which lets AuthorValue keep a kind behind an index value; decode is
  // the strict form.
  if (bytes.size() < kSize) return std::nullopt;
  return IndexValue{load_u32be(bytes.data()), load_seq48(bytes.data() + 4)};
}

std::string AuthorValue::encode() const {
  std::string out;
  out.reserve(kSize);
  index.append_to(out);
  // The kind comes last so that an author's entries still sort by time and seq.
  append_u16be(out, kind);
  return out;
}

std::optional<AuthorValue> AuthorValue::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  // The length checked above covers the prefix, so the dereferenced result is present.
  return AuthorValue{*IndexValue::decode_prefix(bytes), load_u16be(bytes.data() + IndexValue::kSize)};
}

// Borrows the index value's layout with the expiration in the place of created_at, so the entries
// that expire first sort first.
std::string ExpiringValue::encode() const { return IndexValue{expiration, seq}.encode(); }

std::optional<ExpiringValue> ExpiringValue::decode(std::string_view bytes) {
  auto v = IndexValue::decode(bytes);
  if (!v) return std::nullopt;
  return ExpiringValue{v->created_at, v->seq};
}

std::string ProfileRankValue::encode() const {
  std::string out;
  out.reserve(kSize);
  // The estimate leads, so values sort by it and seq only breaks ties.
  append_u64be(out, estimate);
  append_seq48(out, seq);
  return out;
}

std::optional<ProfileRankValue> ProfileRankValue::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return ProfileRankValue{load_u64be(bytes.data()), load_seq48(bytes.data() + 8)};
}

// ---------------------------------------------------------------------------
// Keys

std::string kind_key(uint16_t kind) {
  std::string out;
  // Big-endian keeps kinds in numeric order: 1 is 00 01 and 256 is 01 00, while little-endian
  // bytes would put 256 first.
  append_u16be(out, kind);
  return out;
}

std::string author_kind_key(const uint8_t* pubkey32, uint16_t kind) {
  std::string out;
  out.reserve(34);
  // With the pubkey in front, one author's kinds are neighbours and can be read as a range. The
  // pointer must have 32 readable bytes.
  out.append(reinterpret_cast<const char*>(pubkey32), 32);
  append_u16be(out, kind);
  return out;
}

std::string engagement_key(const uint8_t* engager32, const uint8_t* target32) {
  std::string out;
  out.reserve(64);
  // The engager leads, so one engager's targets share a 32-byte prefix; the key order gives no
  // such range for a target.
  out.append(reinterpret_cast<const char*>(engager32), 32);
  out.append(reinterpret_cast<const char*>(target32), 32);
  return out;
}

std::string PendingKey::encode() const {
  std::string out;
  out.reserve(kSize);
  // The id leads, so the parts of one id lie together, in the order of their part numbers.
  append_u64be(out, id);
  out.push_back(static_cast<char>(part));
  return out;
}

std::optional<PendingKey> PendingKey::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  const auto part = static_cast<uint8_t>(bytes[8]);
  // Progress has to stay the highest PendingPart; a part numbered above it would be refused here.
  if (part > static_cast<uint8_t>(PendingPart::Progress)) return std::nullopt;
  return PendingKey{load_u64be(bytes.data()), static_cast<PendingPart>(part)};
}

// ---------------------------------------------------------------------------
// Meta values

Result<uint64_t> meta_u64(std::string_view key, std::optional<std::string_view> stored, uint64_t if_absent) {
  // Only a missing value gives if_absent. One of the wrong length is an error, so a damaged entry
  // isn't mistaken for a fresh store.
  if (!stored) return if_absent;
  auto v = read_u64be(*stored);
  if (!v) return Error(fmt::format("meta {} holds {} bytes, not 8", quoted(key), stored->size()));
  return *v;
}

std::string WotParamsValue::encode() const {
  std::string out;
  out.reserve(kSize);
  append_u64be(out, damping);
  append_u64be(out, threshold);
  return out;
}

std::optional<WotParamsValue> WotParamsValue::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return WotParamsValue{load_u64be(bytes.data()), load_u64be(bytes.data() + 8)};
}

std::string RankParamsValue::encode() const {
  std::string out;
  append_u32be(out, hot_half_life);
  append_u64be(out, rank_step);
  // Nothing marks whether this tail is there except the length: decode takes 12 bytes (4 + 8) as
  // no wot, and 12 plus WotParamsValue::kSize as one. Another optional tail would need a length
  // that differs from both.
  if (wot) out += wot->encode();
  return out;
}

std::optional<RankParamsValue> RankParamsValue::decode(std::string_view bytes) {
  if (bytes.size() != 12 && bytes.size() != 12 + WotParamsValue::kSize) return std::nullopt;
  RankParamsValue v{load_u32be(bytes.data()), load_u64be(bytes.data() + 4), std::nullopt};
  if (bytes.size() > 12) v.wot = WotParamsValue::decode(bytes.substr(12));
  return v;
}

// Unlike u64be, these bytes don't sort as numbers, so they suit values and not keys read in order.
std::string u64le(uint64_t v) {
  std::string out;
  append_le(out, v, 8);
  return out;
}

std::optional<uint64_t> read_u64le(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  return load_u64le(bytes.data());
}

// The sign survives the casts as two's complement: -1 is stored as eight FF bytes and
// read_wot_leaked gives -1 again.
std::string wot_leaked_value(int64_t v) { return u64le(static_cast<uint64_t>(v)); }

std::optional<int64_t> read_wot_leaked(std::string_view bytes) {
  auto v = read_u64le(bytes);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<std::string> store_id_text(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// ---------------------------------------------------------------------------
// Indexed tag names

Status check_tag_key_size(std::string_view name) {
  // Measures the longest key a name of this length could lead to, so a name that is too long is
  // refused here and not when some event's tag is stored.
  const size_t longest = longest_tags_key(name.size());
  if (longest > kMaxKeySize)
    return Error(fmt::format("Tag name to index {} is too long: its index keys could reach {} bytes, over "
                             "LMDB's limit of {}",
                             quoted(name), longest, kMaxKeySize));
  return {};
}

// The first name that fails ends the check with its error; an empty list passes and stays empty.
Result<std::vector<std::string>> validate_indexed_tags(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.size() < 2 || name.size() > kMaxIndexedTagName)
      return Error(fmt::format("Tag names to index must be 2 to {} bytes, not {}", kMaxIndexedTagName, quoted(name)));
    // Unreachable while the 64-byte bound holds; kept so raising it cannot outgrow the keys.
    if (auto st = check_tag_key_size(name); !st) return std::move(st).error();
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only neighbouring repeats, hence the sort before it: lang, alt, lang becomes
  // alt, lang. The same names in another order thus give an equal list.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace kavro
