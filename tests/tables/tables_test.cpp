/*
 * Checks the stored formats and the opening of the tables. The first tests compare encoders and
 * decoders with bytes written out by hand, so a changed layout shows up even when both directions
 * change together. The later ones open real LMDB environments in scratch directories through
 * open_both, pass the bodies' index to open_tables, and look at flags, handles, order and errors.
 * Tests that reopen a directory let go of the first environments before they do so.
 */
#include "tables/tables.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "support/scratch_dir.h"

namespace kavro {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error; each is cut to one
// byte.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// Stands in for a 32-byte key or id; different fill characters make a swapped order visible.
std::string pk(char fill) { return std::string(32, fill); }
// Only borrows the string's bytes, so the string must outlive the pointer.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// Index values

TEST(IndexValue, ByteExact) {
  // The layout is 4 bytes of created_at, then 6 of seq, both with the high byte first. The largest
  // seq, kSeqLimit - 1, has 48 set bits, so the last case is ten 0xFF bytes.
  struct Case {
    IndexValue v;
    std::string want;
  } cases[] = {
      {{0x01020304, 0xA1B2C3D4E5F6}, bytes({1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6})},
      {{0, 1}, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {{0xFFFFFFFF, kSeqLimit - 1}, std::string(10, '\xff')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.encode(), c.want);
    auto back = IndexValue::decode(c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
}

TEST(IndexValue, DecodeRefusesOtherLengths) {
  // Ten bytes is the one length that decode takes; the same value cut to nine or grown to eleven
  // has to fail.
  const std::string ten = IndexValue{7, 9}.encode();
  EXPECT_FALSE(IndexValue::decode(ten.substr(0, 9)));
  EXPECT_FALSE(IndexValue::decode(ten + "x"));
  EXPECT_FALSE(IndexValue::decode(""));
  // A prefix read takes the first 10 bytes of a longer value, and no fewer.
  auto prefix = IndexValue::decode_prefix(ten + "\x00\x01"s);
  // The 12 bytes read here have the shape of an AuthorValue, which starts with an index value and
  // ends with two bytes of kind.
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, (IndexValue{7, 9}));
  EXPECT_FALSE(IndexValue::decode_prefix(ten.substr(0, 9)));
}

// LMDB sorts duplicates by bytes; readers rely on that being created_at, then seq.
TEST(IndexValue, BytesSortLikeValues) {
  // The values sit around byte borders, where a wrong byte order shows. With the low byte first,
  // seq 256 (00 01) would sort before 255 (FF 00); 0x00FFFFFF and 0x01000000 test the same in
  // created_at.
  std::vector<IndexValue> values = {
      {0, 0},          {0, 255},        {0, 256},         {0, kSeqLimit - 1}, {1, 0},
      {255, 5},        {256, 4},        {1700000000, 3},  {1700000000, 4},    {0xFFFFFFFF, 0},
      {0xFFFFFFFF, 1}, {0x01000000, 0}, {0x00FFFFFF, 7},
  };
  for (const auto& a : values)
    for (const auto& b : values) {
      // std::string compares its characters as unsigned bytes, as LMDB's default comparison does,
      // so this stands for the order in the table. Each value also meets itself, where both sides
      // must be false.
      const std::string ea = a.encode(), eb = b.encode();
      EXPECT_EQ(ea < eb, a < b) << a.created_at << "/" << a.seq << " vs " << b.created_at << "/" << b.seq;
    }
}

TEST(IndexValueDeathTest, SeqOf49BitsIsABrokenInvariant) {
  // kSeqLimit is the first number that needs a 49th bit. Cut to six bytes it would read back as
  // seq 0, so encode has to end the process instead. The caret is escaped because the expected
  // message is a regular expression.
  EXPECT_DEATH((void)IndexValue({1, kSeqLimit}).encode(), "2\\^48");
  EXPECT_DEATH((void)(ProfileRankValue{1, kSeqLimit}).encode(), "2\\^48");
}

TEST(Values, ByteExact) {
  // The kind follows the index value in two bytes: 30023 is 0x7547, hence 0x75, 0x47 at the end.
  EXPECT_EQ((AuthorValue{{0x0A0B0C0D, 0x010203040506}, 30023}).encode(),
            bytes({0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4, 5, 6, 0x75, 0x47}));
  EXPECT_EQ((ExpiringValue{0x65000000, 42}).encode(), bytes({0x65, 0, 0, 0, 0, 0, 0, 0, 0, 42}));
  EXPECT_EQ((ProfileRankValue{0x0102030405060708, 0x0A0B0C0D0E0F}).encode(),
            bytes({1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));

  // Read with the high byte first: 00 00 01 00 is 256, the six bytes ending in 02 00 are 512, and
  // 0x2710 is 10000.
  auto author = AuthorValue::decode(bytes({0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0x27, 0x10}));
  ASSERT_TRUE(author);
  EXPECT_EQ(*author, (AuthorValue{{256, 512}, 10000}));
  // Ten bytes would be an index value without a kind, so they are refused rather than read with a
  // made-up kind.
  EXPECT_FALSE(AuthorValue::decode(std::string(10, '\0')));

  auto expiring = ExpiringValue::decode(bytes({0, 0, 0, 9, 0, 0, 0, 0, 1, 1}));
  ASSERT_TRUE(expiring);
  EXPECT_EQ(*expiring, (ExpiringValue{9, 257}));
  // Twelve bytes is the length of an AuthorValue; the two types can't be mistaken for each other.
  EXPECT_FALSE(ExpiringValue::decode(std::string(12, '\0')));

  // The rank fills 8 bytes and the seq 6, so the 1 in the seventh byte is 256 and the last byte is
  // seq 3.
  auto profile = ProfileRankValue::decode(bytes({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3}));
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, (ProfileRankValue{256, 3}));
  EXPECT_FALSE(ProfileRankValue::decode(std::string(10, '\0')));
}

// ---------------------------------------------------------------------------
// Keys

TEST(Keys, ByteExact) {
  // The s suffix keeps the zero byte; as a plain literal this would be the empty string.
  EXPECT_EQ(kListKey, "\x00"s);
  EXPECT_EQ(kProfileRankKey, "\x02\x00\x00"s);
  EXPECT_EQ(kind_key(30023), "\x75\x47");
  EXPECT_EQ(kind_key(1), "\x00\x01"s);
  const std::string a = pk('\xAA'), t = pk('\x11');
  // The author's 32 bytes lead and the kind follows, so the keys of one author lie next to each
  // other in the table.
  EXPECT_EQ(author_kind_key(u8(a), 3), a + "\x00\x03"s);
  EXPECT_EQ(engagement_key(u8(a), u8(t)), a + t);
  EXPECT_EQ(u64be(0x0102030405060708), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(u64be(1), bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(read_u64be(bytes({0, 0, 0, 0, 0, 0, 1, 0})), 256u);
  // Seven bytes are refused and not padded to a number.
  EXPECT_FALSE(read_u64be(bytes({0, 0, 0, 0, 0, 0, 1})));
}

// The integer-key tables take the number as the machine holds it, which LMDB compares numerically.
TEST(Keys, NativeIntegerKeys) {
  // The bytes expected below are those of a little-endian machine, so a build for another kind
  // stops here.
  static_assert(std::endian::native == std::endian::little);
  const auto key = native_key(0x0102030405060708);
  EXPECT_EQ(key_view(key), bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(read_native_key(key_view(key)), 0x0102030405060708u);
  EXPECT_EQ(read_native_key(bytes({1, 0, 0, 0, 0, 0, 0, 0})), 1u);
  // LMDB also knows 4-byte integer keys, but these tables use 8 bytes, so a shorter key is an
  // error.
  EXPECT_FALSE(read_native_key(bytes({1, 0, 0, 0})));
}

TEST(Keys, PendingKey) {
  // The key is the number in 8 big-endian bytes, then one byte for the part. All parts of one
  // number therefore sort together, as Spec 0, Picked 1 and Progress 2, before those of the next
  // number.
  EXPECT_EQ((PendingKey{0x0102, PendingPart::Spec}).encode(), bytes({0, 0, 0, 0, 0, 0, 1, 2, 0}));
  EXPECT_EQ((PendingKey{1, PendingPart::Picked}).encode(), bytes({0, 0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ((PendingKey{1, PendingPart::Progress}).encode(), bytes({0, 0, 0, 0, 0, 0, 0, 1, 2}));
  auto back = PendingKey::decode(bytes({0, 0, 0, 0, 0, 0, 1, 0, 2}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (PendingKey{256, PendingPart::Progress}));
  // 3 is one past the last part, and the key below it lacks the part byte; neither decodes.
  EXPECT_FALSE(PendingKey::decode(bytes({0, 0, 0, 0, 0, 0, 0, 1, 3})));
  EXPECT_FALSE(PendingKey::decode(bytes({0, 0, 0, 0, 0, 0, 0, 1})));
}

// ---------------------------------------------------------------------------
// Meta

TEST(Meta, U64ValuesWithDefaults) {
  // The last argument is used only when nothing is stored, so a missing next_seq reads as 1.
  auto absent = meta_u64(meta_key::next_seq, std::nullopt, 1);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 1u);
  // The 1 stands in the sixth of eight bytes, which makes it 2^16 = 65536; the default 0 must not
  // show through.
  const std::string stored = bytes({0, 0, 0, 0, 0, 1, 0, 0});
  auto present = meta_u64(meta_key::commit, stored, 0);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, 65536u);
  // A stored value of the wrong length is an error and doesn't fall back to the default, which
  // would hide the damage. The explicit length is needed because the bytes begin with a zero.
  auto bad = meta_u64(meta_key::next_seq, std::string_view("\x00\x01\x02\x03\x04", 5), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "meta \"next_seq\" holds 5 bytes, not 8");
}

TEST(Meta, ParamsValues) {
  const WotParamsValue wot{0x0102030405060708, 0x1112131415161718};
  const std::string wot_bytes = bytes({1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18});
  EXPECT_EQ(wot.encode(), wot_bytes);
  EXPECT_EQ(WotParamsValue::decode(wot_bytes), wot);
  EXPECT_FALSE(WotParamsValue::decode(wot_bytes.substr(1)));

  // 86400 is 0x00015180 in 4 bytes and 50 takes 8, so a value without the wot part has 12 bytes.
  const RankParamsValue off{86400, 50, std::nullopt};
  const std::string off_bytes = bytes({0, 1, 0x51, 0x80, 0, 0, 0, 0, 0, 0, 0, 50});
  EXPECT_EQ(off.encode(), off_bytes);
  EXPECT_EQ(RankParamsValue::decode(off_bytes), off);

  // The optional part is told by length alone: 12 bytes mean it is absent, 12 + 16 = 28 that it is
  // there. The 13 and 11 bytes tried below fit neither.
  const RankParamsValue on{86400, 50, wot};
  EXPECT_EQ(on.encode(), off_bytes + wot_bytes);
  EXPECT_EQ(RankParamsValue::decode(off_bytes + wot_bytes), on);
  EXPECT_FALSE(RankParamsValue::decode(off_bytes + "x"));
  EXPECT_FALSE(RankParamsValue::decode(off_bytes.substr(0, 11)));

  // Unlike the values above, these put the low byte first, in two's complement: -2 begins with
  // 0xFE.
  EXPECT_EQ(wot_leaked_value(-2), bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(wot_leaked_value(0x0102), bytes({2, 1, 0, 0, 0, 0, 0, 0}));
  // The most negative number has no positive counterpart, so it shows that the sign survives the
  // round trip.
  EXPECT_EQ(read_wot_leaked(wot_leaked_value(INT64_MIN)), INT64_MIN);
  EXPECT_FALSE(read_wot_leaked("1234567"));
  // 850 is 0x0352, so 0x52 comes first.
  EXPECT_EQ(u64le(850), bytes({0x52, 0x03, 0, 0, 0, 0, 0, 0}));
  // The last byte is the highest, so 0x80 there sets bit 63.
  EXPECT_EQ(read_u64le(bytes({0, 0, 0, 0, 0, 0, 0, 0x80})), uint64_t{1} << 63);
  EXPECT_FALSE(read_u64le("123456789"));

  // Sixteen bytes become 32 lowercase hex digits, with a leading zero kept for small bytes: 13 is
  // written 0d.
  EXPECT_EQ(store_id_text(bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xFE, 0xFF})),
            "000102030405060708090a0b0c0dfeff");
  EXPECT_FALSE(store_id_text(std::string(15, '\0')));
}

// ---------------------------------------------------------------------------
// Indexed tag names

TEST(IndexedTagNames, SortsByBytesAndDropsRepeats) {
  // Seven names go in and six come out, as proxy is given twice. Upper case sorts before lower
  // case, which puts AB first.
  auto names = validate_indexed_tags({"proxy", "\xc3\xa9t\xc3\xa9", "zz", "client", "proxy", "AB", "content-warning"});
  ASSERT_TRUE(names);
  // Bytes compare unsigned: the UTF-8 name sorts after every ASCII one.
  EXPECT_EQ(*names,
            (std::vector<std::string>{"AB", "client", "content-warning", "proxy", "zz", "\xc3\xa9t\xc3\xa9"}));
  auto empty = validate_indexed_tags({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(IndexedTagNames, LengthBounds) {
  const std::string prefix = "Tag names to index must be 2 to 64 bytes, not ";
  // The bounds are tried from both sides: 2 and 64 bytes pass, 1 and 65 don't. The lone quote is
  // too short as well and shows that the message escapes the name it repeats.
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"ab", ""},
      {std::string(64, 'x'), ""},
      {"a", prefix + "\"a\""},
      {"", prefix + "\"\""},
      {std::string(65, 'x'), prefix + "\"" + std::string(65, 'x') + "\""},
      {"\"", prefix + "\"\\\"\""},
  };
  for (const auto& c : cases) {
    // One bad name refuses the whole list.
    auto r = validate_indexed_tags({"proxy", c.name});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(IndexedTagNames, KeySizeLimit) {
  // The sum is 1 + n + 1 + 255 + 2, or n + 259: 260 for one byte and 323 for 64.
  EXPECT_EQ(longest_tags_key(1), 260u);
  EXPECT_EQ(longest_tags_key(64), 323u);
  // The longest name whose tags keys still fit: 1 + 252 + 1 + 255 + 2 = 511.
  EXPECT_TRUE(check_tag_key_size(std::string(252, 'n')));
  // One byte more gives 253 + 259 = 512, which LMDB's default limit for keys no longer takes.
  auto st = check_tag_key_size(std::string(253, 'n'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Tag name to index \"" + std::string(253, 'n') +
                                      "\" is too long: its index keys could reach 512 bytes, over LMDB's limit of 511");
}

// ---------------------------------------------------------------------------
// Table list and opening

TEST(TableList, NamesFlagsAndEnvironments) {
  // The rows stand in the order of table_specs(), since the loop compares them by position; a new
  // table needs its row at the same place.
  struct Row {
    const char* name;
    uint32_t spec;
  } want[] = {
      {"events", kSpecIntegerKey}, {"ids", kSpecPlain},         {"created", kSpecIndex},
      {"kinds", kSpecIndex},       {"authors", kSpecIndex},     {"author_kinds", kSpecIndex},
      {"tags", kSpecIndex},        {"hll", kSpecPlain},         {"facets", kSpecIndex},
      {"wot", kSpecPlain},         {"wot_queue", kSpecPlain},   {"engagement", kSpecPlain},
      {"scores", kSpecPlain},      {"ranked", kSpecIndex},      {"applied", kSpecPlain},
      {"rank_queue", kSpecPlain},  {"zaps", kSpecPlain},        {"replaceable", kSpecPlain},
      {"history", kSpecIndex},     {"expiring", kSpecIndex},    {"pending", kSpecPlain},
      {"unlinked", kSpecIntegerKey}, {"meta", kSpecPlain},      {"filed", kSpecIntegerKey},
      {"zap_requests", kSpecPlain},
  };
  const auto& specs = table_specs();
  ASSERT_EQ(std::size(want), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, want[i].name);
    EXPECT_EQ(specs[i].spec, want[i].spec) << want[i].name;
    // Only the first table, events, lives in the bodies environment; the others are in main.
    EXPECT_EQ(specs[i].in_events_env, i == 0) << want[i].name;
    EXPECT_EQ(specs[i].optional, specs[i].name == "filed" || specs[i].name == "zap_requests") << want[i].name;
    // Comparing addresses proves that looking up an id returns this very entry, so the ids follow
    // the order of the list.
    EXPECT_EQ(&table_spec(specs[i].id), &specs[i]);
  }
}

using TempDir = ScratchDir;

constexpr uint64_t kMap = uint64_t{64} << 20;

// Opens main and then adds bodies to it, as open_tables needs both. On failure it records the
// reason and returns null without setting *bodies_index, so callers must check the pointer first.
// A read-only open needs a database that an earlier open has made.
std::shared_ptr<Environments> open_both(const TempDir& dir, bool read_only, uint64_t* bodies_index) {
  auto envs = read_only ? Environments::open_read_only(dir.main(), kMap) : Environments::open(dir.main(), kMap);
  if (!envs) {
    // ADD_FAILURE is used because the ASSERT macros return without a value, which a function with
    // a result can't do.
    ADD_FAILURE() << envs.error().message();
    return nullptr;
  }
  auto bodies = (*envs)->add_bodies(dir.bodies(), kMap);
  if (!bodies) {
    ADD_FAILURE() << bodies.error().message();
    return nullptr;
  }
  *bodies_index = *bodies;
  return *envs;
}

// Asks LMDB itself which flags the table has, not the spec list. A failure gives ~0u, which
// matches none of the flag sets the test expects.
unsigned raw_flags(Environments& envs, const Table& t) {
  auto txn = envs.begin(MDB_RDONLY);
  if (!txn) return ~0u;
  unsigned flags = 0;
  if (mdb_dbi_flags(txn->raw(t.env), t.dbi, &flags) != 0) return ~0u;
  return flags;
}

TEST(OpenTables, EveryTableWithItsFlagsAndEnvironment) {
  TempDir dir;
  uint64_t bodies = 0;
  auto envs = open_both(dir, false, &bodies);
  ASSERT_TRUE(envs);
  // The main environment has index 0, so the first one added gets 1.
  ASSERT_EQ(bodies, 1u);
  auto tables = open_tables(*envs, bodies);
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_TRUE(tables->has_filed);
  EXPECT_TRUE(tables->has_zap_requests);

  // An index table keeps many values under one key, sorted and all of one length, which is what
  // DUPSORT with DUPFIXED asks for.
  const std::pair<uint32_t, unsigned> mdb_flags[] = {
      {kSpecPlain, 0}, {kSpecIndex, MDB_DUPSORT | MDB_DUPFIXED}, {kSpecIntegerKey, MDB_INTEGERKEY}};
  std::vector<std::pair<uint64_t, uint32_t>> seen;
  for (const auto& spec : table_specs()) {
    const Table t = tables->get(spec.id);
    EXPECT_EQ(t.env, spec.in_events_env ? bodies : 0u) << spec.name;
    unsigned want = ~0u;
    for (const auto& [s, f] : mdb_flags)
      if (s == spec.spec) want = f;
    EXPECT_EQ(raw_flags(*envs, t), want) << spec.name;
    // LMDB numbers its handles within an environment, so the same dbi may occur in both and only
    // the pair names a table.
    seen.emplace_back(t.env, t.dbi);
  }
  // Named members and ids agree, and no two tables share a handle.
  EXPECT_EQ(tables->events, tables->get(TableId::events));
  EXPECT_EQ(tables->meta, tables->get(TableId::meta));
  EXPECT_EQ(tables->filed, tables->get(TableId::filed));
  // Sorting brings equal pairs together, so adjacent_find reaches the end only when all of them
  // differ.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// The table layouts as LMDB sorts them: native integer keys numerically, index values by created_at then seq.
TEST(OpenTables, StoredOrder) {
  TempDir dir;
  uint64_t bodies = 0;
  auto envs = open_both(dir, false, &bodies);
  ASSERT_TRUE(envs);
  auto tables = open_tables(*envs, bodies);
  ASSERT_TRUE(tables);

  auto txn = envs->begin(0);
  ASSERT_TRUE(txn);
  // The numbers go in unsorted and would come out differently if compared as bytes: 256 is stored
  // as 00 01 and would precede 1, stored as 01 00.
  for (uint64_t seq : {256u, 1u, 65536u, 2u}) {
    const auto k = native_key(seq);
    ASSERT_TRUE(txn->put(tables->events, key_view(k), "record"));
  }
  const IndexValue values[] = {{1700000000, 9}, {5, 300}, {1700000000, 2}, {256, 1}};
  // All four values go under the single list key as duplicates, so LMDB's sorting of duplicates
  // sets their order.
  for (const auto& v : values) ASSERT_TRUE(txn->put(tables->created, kListKey, v.encode()));
  ASSERT_TRUE(Txn::commit(std::move(*txn)));

  // A read transaction sees the state at its start, so it has to begin after the commit.
  auto read = envs->begin(MDB_RDONLY);
  ASSERT_TRUE(read);
  {
    auto cur = read->open_cursor(tables->events);
    ASSERT_TRUE(cur);
    std::vector<uint64_t> seqs;
    // The loop stops at the end and at an error alike; the comparison of the whole list below
    // catches a read that broke off early.
    for (auto kv = cur->first(); kv && *kv; kv = cur->next()) seqs.push_back(*read_native_key((*kv)->key));
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 256, 65536}));
  }
  {
    auto cur = read->open_cursor(tables->created);
    ASSERT_TRUE(cur);
    std::vector<IndexValue> got;
    for (auto kv = cur->first(); kv && *kv; kv = cur->next()) {
      EXPECT_EQ((*kv)->key, kListKey);
      got.push_back(*IndexValue::decode((*kv)->value));
    }
    EXPECT_EQ(got, (std::vector<IndexValue>{{5, 300}, {256, 1}, {1700000000, 2}, {1700000000, 9}}));
  }
}

// Opens the 23 tables that every database has, without the optional ones.
void make_database_without_filed(const TempDir& dir) {
  // The environments are let go when this function returns. That is needed because LMDB doesn't
  // allow one process to have the same environment open twice, and the caller opens it again.
  uint64_t bodies = 0;
  auto envs = open_both(dir, false, &bodies);
  ASSERT_TRUE(envs);
  for (const auto& spec : table_specs()) {
    if (spec.optional) continue;
    ASSERT_TRUE(envs->open_table(spec.in_events_env ? bodies : 0, spec.name, spec.spec)) << spec.name;
  }
}

TEST(OpenTables, FiledIsOptional) {
  TempDir dir;
  make_database_without_filed(dir);
  uint64_t bodies = 0;
  // Opened read-only, the missing tables can't be created, so open_tables has to cope without them
  // and report that through the two flags.
  auto envs = open_both(dir, true, &bodies);
  ASSERT_TRUE(envs);
  auto tables = open_tables(*envs, bodies);
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_FALSE(tables->has_filed);
  EXPECT_FALSE(tables->has_zap_requests);
  EXPECT_EQ(tables->events.env, bodies);
}

TEST(OpenTables, MissingRequiredTableIsAnError) {
  TempDir dir;
  {
    // The inner block ends the first use of the directory before it is opened again below.
    uint64_t bodies = 0;
    auto envs = open_both(dir, false, &bodies);
    ASSERT_TRUE(envs);
    // Only two required tables are made, so the read-only open finds a real database in which the
    // rest are absent.
    ASSERT_TRUE(envs->open_table(bodies, "events", kSpecIntegerKey));
    ASSERT_TRUE(envs->open_table(0, "ids", kSpecPlain));
  }
  uint64_t bodies = 0;
  auto envs = open_both(dir, true, &bodies);
  ASSERT_TRUE(envs);
  auto tables = open_tables(*envs, bodies);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().code, MDB_NOTFOUND);
}

// A table opened with flags other than its stored ones is refused rather than misread.
TEST(OpenTables, WrongStoredFlagsAreAnError) {
  TempDir dir;
  {
    uint64_t bodies = 0;
    auto envs = open_both(dir, false, &bodies);
    ASSERT_TRUE(envs);
    // The table list wants created as an index table; here it is stored with plain flags to set up
    // the conflict.
    ASSERT_TRUE(envs->open_table(0, "created", kSpecPlain));
    auto txn = envs->begin(0);
    ASSERT_TRUE(txn);
    ASSERT_TRUE(Txn::commit(std::move(*txn)));
  }
  uint64_t bodies = 0;
  // This open can write, so tables that don't exist are no obstacle, and the error has to come
  // from the one with the wrong flags.
  auto envs = open_both(dir, false, &bodies);
  ASSERT_TRUE(envs);
  auto tables = open_tables(*envs, bodies);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().code, MDB_INCOMPATIBLE);
}

}  // namespace
}  // namespace kavro
