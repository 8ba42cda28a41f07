// Queued deletions' stored forms (picked sets, progress and spec JSON) and the
// matcher that hides what they cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/progress.h"
#include "deletion/pending/seq_set.h"
#include "deletion/pending/deletion_json.h"
#include "support/events.h"

namespace kavro {
namespace {

// ---- picked sets ----

void le(std::string& out, uint64_t v, int bytes) {
  // Least significant byte first, so 12346 (0x303A) in four bytes becomes 3A 30 00 00. The shift
  // binds tighter than the mask. `bytes` must not pass 8, since shifting a 64-bit value by 64 is
  // undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// {1, 2, 2^32 + 5} written by hand from the portable format: a count of two
// 32-bit bitmaps; high 0 with one array container {1, 2}; high 1 with one
// array container {5}. No runs: cookie 12346, the container count, keys and
// cardinalities minus one, then offsets from each bitmap's cookie.
std::string hand_written_set() {
  // RefusesMalformedBytes patches this string by position, so the layout must stay put: count at
  // 0, first high key at 8, its cookie at 12, container count at 16, key and cardinality at 20,
  // offset at 24, values at 28, second high key at 32, and 54 bytes in all.
  std::string b;
  le(b, 2, 8);
  le(b, 0, 4);                  // high 0
  le(b, 12346, 4), le(b, 1, 4);  // cookie, one container
  le(b, 0, 2), le(b, 1, 2);      // key 0, cardinality 2
  le(b, 16, 4);                  // offset: 4 + 4 + 4 + 4
  le(b, 1, 2), le(b, 2, 2);
  le(b, 1, 4);                  // high 1
  le(b, 12346, 4), le(b, 1, 4);
  // The second field is the cardinality minus one, so 0 stands for the single value 5.
  le(b, 0, 2), le(b, 0, 2);
  le(b, 16, 4);
  le(b, 5, 2);
  return b;
}

// One 32-bit bitmap under high 0 with run containers: cookie 12347 with the
// container count minus one in its upper half, the run bitset, the keys, no
// offsets below four containers, then each run container as its run count and
// (start, length minus one) pairs.
std::string run_set(std::vector<std::pair<uint16_t, uint16_t>> runs, uint16_t card_less_one) {
  // The cardinality is passed in rather than summed from the runs, so that a test can claim a
  // wrong one. For {10, 9} and {30, 0} the members are 10 to 19 and 30, eleven in all, so the true
  // argument is 10.
  std::string b;
  le(b, 1, 8);
  le(b, 0, 4);
  le(b, 12347, 4);   // one container: count minus one is 0
  b.push_back(1);    // container 0 is a run container
  le(b, 0, 2), le(b, card_less_one, 2);
  le(b, runs.size(), 2);
  for (auto [start, len_less_one] : runs) le(b, start, 2), le(b, len_less_one, 2);
  return b;
}

TEST(SeqSet, WritesThePortableFormatByteForByte) {
  SeqSet s{1, 2, (uint64_t{1} << 32) + 5};
  // Both sides are compared as hex so that a mismatch prints readable bytes. The strings behind
  // the pointers are temporaries that live until the whole expression has been evaluated.
  EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(s.serialize().data()), s.serialize().size()),
            to_hex(reinterpret_cast<const uint8_t*>(hand_written_set().data()), hand_written_set().size()));
  auto back = SeqSet::deserialize(hand_written_set());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->take_after(std::nullopt, 10), (std::vector<uint64_t>{1, 2, (uint64_t{1} << 32) + 5}));
}

// Covers the shapes a set can take: empty, one member, a bitset container, and many small
// containers under several high keys.
TEST(SeqSet, RoundTripsItsBytes) {
  std::vector<SeqSet> sets;
  sets.emplace_back();
  sets.push_back(SeqSet{7});
  SeqSet dense;  // past 4096 members: a bitset container
  for (uint64_t i = 0; i < 5000; ++i) dense.insert(100 + 2 * i);
  sets.push_back(dense);
  SeqSet spread;  // several containers and several high keys
  // Each step of 70001 is wider than a container's 65536 values, so every member gets a container
  // of its own. The second term puts them under high keys 0, 2 and 4 in turn, so inserts also
  // arrive out of numeric order.
  for (uint64_t i = 0; i < 300; ++i) spread.insert(i * 70001 + (i % 3) * (uint64_t{1} << 33));
  sets.push_back(spread);
  for (const SeqSet& s : sets) {
    const std::string bytes = s.serialize();
    auto back = SeqSet::deserialize(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(back->size(), s.size());
    // Equal sets are not enough: writing the set read back must give the same bytes, so the stored
    // form doesn't drift as it is read and rewritten.
    EXPECT_EQ(back->serialize(), bytes);
  }
}

// The position is exclusive and need not be a member: after 1 comes 5, and after 2, which isn't in
// the set, also 5. No position at all means from the start, which differs from position 0, since
// that would pass over a member 0.
TEST(SeqSet, TakesTheMembersAfterAPosition) {
  SeqSet s{1, 5, 9, (uint64_t{1} << 32) + 2, (uint64_t{7} << 32), ~uint64_t{0}};
  using V = std::vector<uint64_t>;
  EXPECT_EQ(s.take_after(std::nullopt, 2), (V{1, 5}));
  EXPECT_EQ(s.take_after(1, 2), (V{5, 9}));
  EXPECT_EQ(s.take_after(2, 1), (V{5}));
  EXPECT_EQ(s.take_after(9, 10), (V{(uint64_t{1} << 32) + 2, uint64_t{7} << 32, ~uint64_t{0}}));
  // 0xFFFFFFFF is the last value under high key 0, so the search has to carry on into the next
  // high key.
  EXPECT_EQ(s.take_after(uint64_t{0xFFFFFFFF}, 1), (V{(uint64_t{1} << 32) + 2}));
  EXPECT_EQ(s.take_after((uint64_t{1} << 32) + 2, 1), (V{uint64_t{7} << 32}));
  EXPECT_EQ(s.take_after(~uint64_t{0} - 1, 5), (V{~uint64_t{0}}));
  // Nothing follows the largest 64-bit value. Stepping to position plus one would wrap to 0 here
  // and start the walk over, so the end needs its own handling.
  EXPECT_TRUE(s.take_after(~uint64_t{0}, 5).empty());
  EXPECT_TRUE(s.take_after(std::nullopt, 0).empty());
  EXPECT_TRUE(SeqSet{}.take_after(std::nullopt, 5).empty());
  EXPECT_TRUE(SeqSet{}.take_after(3, 5).empty());
  // Walking a dense set chunk by chunk meets every member once, in order.
  SeqSet dense;
  // Every seventh member moves under high key 1, which leaves 17142 under high 0 and 2858 under
  // high 1. With chunks of 777, the 23rd takes the last 48 of high 0 and 729 of high 1, so one
  // chunk spans the boundary.
  for (uint64_t i = 0; i < 20000; ++i) dense.insert(i * 3 + (i % 7 == 0 ? uint64_t{1} << 32 : 0));
  V all, chunk;
  std::optional<uint64_t> after;
  // Each chunk starts after the last member of the one before, and the first empty chunk ends the
  // walk. A take_after that included its position would never come back empty.
  while (!(chunk = dense.take_after(after, 777)).empty()) {
    all.insert(all.end(), chunk.begin(), chunk.end());
    after = chunk.back();
  }
  V expected;
  dense.for_each([&](uint64_t v) { expected.push_back(v); return true; });
  EXPECT_EQ(all, expected);
}

// Only reading is tested here, on bytes built by hand. 19 is the last member of the first run (10
// plus 9) and 20 the first value past it, which catches a length read without its minus one.
TEST(SeqSet, ReadsRunContainers) {
  auto s = SeqSet::deserialize(run_set({{10, 9}, {30, 0}}, 10));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->size(), 11u);
  EXPECT_TRUE(s->contains(19));
  EXPECT_TRUE(s->contains(30));
  EXPECT_FALSE(s->contains(20));
}

TEST(SeqSet, RefusesMalformedBytes) {
  const std::string good = hand_written_set();
  // Overwrites bytes in place and keeps the total length, so a case fails for the changed field
  // and not for being cut short.
  auto with = [&](size_t at, std::string bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  std::string u32_huge;
  le(u32_huge, 70000, 4);
  std::string count_huge;
  // A count of 2^63 - 1 has to be refused by comparing it with the bytes at hand, before anything
  // is sized or looped by it.
  le(count_huge, ~uint64_t{0} / 2, 8);
  std::string bitset;  // cardinality 4097 claimed, 4096 bits set
  // The stored 4096 means 4097 members, just past the 4096 an array container may hold, so the
  // reader takes the 8192 bytes that follow as a bitset.
  le(bitset, 1, 8), le(bitset, 0, 4), le(bitset, 12346, 4), le(bitset, 1, 4), le(bitset, 0, 2), le(bitset, 4096, 2);
  le(bitset, 16, 4);
  bitset += std::string(512, '\xFF') + std::string(8192 - 512, '\0');
  std::string unsorted_arrays = good;
  // Byte 28 is the low byte of the first stored value, which turns 1 into 3 ahead of the 2.
  unsorted_arrays[28] = 3;  // the first container holds {3, 2}
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Each case breaks one rule and leaves the rest consistent. Bytes 39 30 read as cookie 12345.
  // Zeros at 32 make the second high key 0 as well, so a repeated key counts as out of order. The
  // run from 0xFFF0 with 0x20 more values would end at 0x10010, past 0xFFFF, while its claimed
  // cardinality of 33 agrees with it. A container without runs still claims one member, because
  // the field holds the cardinality minus one.
  const std::vector<Case> cases = {
      {"empty", "", "truncated bitmap count"},
      {"bad cookie", with(12, std::string{'\x39', '\x30'}), "cookie 12345"},
      {"zero cookie", with(12, std::string{'\x00', '\x00'}), "cookie 0"},
      {"high keys out of order", with(32, std::string(4, '\0')), "high keys out of order"},
      {"container count beyond 65536", with(16, u32_huge), "70000 containers"},
      {"huge bitmap count", with(0, count_huge), "bitmaps in 54 bytes"},
      {"array values out of order", unsorted_arrays, "array values out of order"},
      {"trailing byte", good + std::string(1, '\0'), "1 bytes after the set"},
      {"offset off by one", with(24, std::string{17, 0, 0, 0}), "offset"},
      {"bitset cardinality", bitset, "a bitset container's cardinality"},
      {"runs overlapping", run_set({{10, 9}, {15, 0}}, 10), "runs out of order"},
      {"run past the end", run_set({{0xFFF0, 0x20}}, 0x20), "past the container's end"},
      {"run cardinality", run_set({{10, 9}}, 3), "a run container's cardinality"},
      {"no runs", run_set({}, 0), "a run container's cardinality"},
      {"an empty bitmap", std::string("\1\0\0\0\0\0\0\0" "\0\0\0\0" "\x3a\x30\0\0" "\0\0\0\0", 20),
       "an empty bitmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SeqSet::deserialize(c.bytes);
    ASSERT_FALSE(r.ok());
    // Matching the text shows that the intended check refused the bytes, not an earlier one that
    // happened to trip.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // Every truncation of a valid set, and of one with a bitset container.
  SeqSet dense;
  for (uint64_t i = 0; i < 5000; ++i) dense.insert(i * 3);
  for (const std::string& whole : {good, dense.serialize(), run_set({{10, 9}, {30, 0}}, 10)}) {
    // Runs over every proper prefix, the empty one included. The bitmap count at the front
    // promises more than any prefix holds, even one cut exactly between the two bitmaps of the
    // first set.
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      ASSERT_FALSE(SeqSet::deserialize(std::string_view(whole).substr(0, n)).ok());
    }
  }
}

TEST(SeqSet, UnsortedContainerKeysAreRefused) {
  // Two containers under high 0 with keys 1 then 0.
  std::string b;
  le(b, 1, 8), le(b, 0, 4), le(b, 12346, 4), le(b, 2, 4);
  le(b, 1, 2), le(b, 0, 2), le(b, 0, 2), le(b, 0, 2);
  // Offsets count from the cookie: 4 for the cookie, 4 for the container count, 8 for two key and
  // cardinality pairs and 8 for two offsets make 24. The second container starts one two-byte
  // value later, at 26.
  le(b, 24, 4), le(b, 26, 4);
  le(b, 9, 2), le(b, 9, 2);
  auto r = SeqSet::deserialize(b);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("container keys out of order"), std::string::npos);
  // Sorted, the same bytes read.
  b[20] = 0, b[24] = 1;
  // Swapping the keys is enough to make the bytes valid, since both containers hold the single
  // value 9 and the offsets still fit. Under key 1 that value stands for 65536 + 9.
  auto sorted = SeqSet::deserialize(b);
  ASSERT_TRUE(sorted.ok()) << sorted.error().message();
  EXPECT_EQ(*sorted, (SeqSet{9, 65536 + 9}));
}

// ---- progress ----

TEST(Progress, WritesOneCompactMemberAndReadsItBack) {
  struct Case {
    Progress p;
    const char* json;
  };
  // An absent position is written as null and not left out; the next test shows that a missing
  // `after` or `at` doesn't read. The largest 64-bit value must come through exactly, which rules
  // out passing numbers through a double.
  const std::vector<Case> cases = {
      {Progress::each(std::nullopt), R"({"each":{"after":null}})"},
      {Progress::each(18446744073709551615u), R"({"each":{"after":18446744073709551615}})"},
      {Progress::records(5), R"({"records":{"after":5}})"},
      {Progress::in_table(3, std::nullopt), R"({"table":{"table":3,"at":null}})"},
      {Progress::in_table(5, std::pair<std::string, std::string>{"00ab", "ff"}),
       R"({"table":{"table":5,"at":["00ab","ff"]}})"},
      {Progress::forget(9), R"({"forget":{"after":9}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.p.to_json(), c.json);
    // The result is an optional compared with a plain value, so text that fails to read makes this
    // unequal instead of dereferencing nothing.
    EXPECT_EQ(Progress::from_json(c.json), c.p);
  }
  // Members in any order, unknown ones passed over, white space around.
  EXPECT_EQ(Progress::from_json(R"( {"x":1, "table":{"at":null,"table":2}} )"), Progress::in_table(2, std::nullopt));
}

// The reader answers with no value rather than an error. That covers repeated members, two stages
// at once, trailing text, an unknown stage, numbers given as strings, and numbers that are
// negative, fractional or one past the 64-bit range. Nothing is guessed from a partly readable
// text.
TEST(Progress, AnythingElseReadsAsNone) {
  for (const char* text : {
           "", "not json", "[]", R"({})", R"({"each":{"after":1}} x)", R"({"each":{"after":1,"after":2}})",
           R"({"each":{"after":1},"each":{"after":2}})", R"({"each":{"after":1},"forget":{"after":2}})",
           R"({"each":{"after":-1}})", R"({"each":{"after":1.5}})", R"({"each":{"after":18446744073709551616}})",
           R"({"each":{"after":"1"}})", R"({"each":{}})", R"({"each":null})", R"({"table":{"table":1}})",
           R"({"table":{"table":1,"at":["00"]}})", R"({"table":{"table":1,"at":[0,1]}})", R"({"sweep":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Progress::from_json(text).has_value());
  }
}

// ---- spec JSON ----

const std::string kAuthor(64, 'a');
// 32 bytes of zero but for a last byte of 1, so an id read in the wrong byte order or mixed up
// with the author would show.
const std::string kId = std::string(63, '0') + "1";

// The JSON carries no id, so the result gets id 0. On an error the failure is recorded with its
// text and an empty Spec returned, so the calling test goes on instead of reading a missing value.
Spec spec_read(const std::string& json, const std::vector<std::string>& indexed = {}) {
  auto s = spec_from_json(json, indexed);
  if (!s) {
    ADD_FAILURE() << json << ": " << s.error().message();
    return {};
  }
  return Spec{0, s->watermark, std::move(s->target)};
}

TEST(SpecJson, WritesEachTargetCompactAndReadsItBack) {
  Bytes32 author = *parse_hex32(kAuthor), id = *parse_hex32(kId);
  struct Case {
    SpecTarget target;
    std::string json;
  };
  std::vector<Case> cases;
  // The filter's text is kept byte for byte, including the space after the comma, and stored as a
  // JSON string. Its quotes are therefore escaped once more: \" in the filter becomes \\\" in the
  // spec. The until travels beside the text, not inside it.
  cases.push_back({must(FilterTarget::parse(R"({"kinds":[1], "#t":["a\"b"]})", 1000, {})),
                   R"({"watermark":42,"filter":{"filter":"{\"kinds\":[1], \"#t\":[\"a\\\"b\"]}","until":1000}})"});
  cases.push_back({must(FilterTarget::parse("{}", std::nullopt, {})),
                   R"({"watermark":42,"filter":{"filter":"{}","until":null}})"});
  // Picked seqs are not part of this JSON: the member is null whatever the set holds, and the
  // checks below compare only the kind of target for this case.
  cases.push_back({SeqsTarget{{3, 4}}, R"({"watermark":42,"seqs":null})"});
  cases.push_back({DeletionTarget{author, {id}, {std::string("\x01\xab", 2)}, 7},
                   R"({"watermark":42,"deletion":{"author":")" + kAuthor + R"(","ids":[")" + kId +
                       R"("],"addresses":["01ab"],"until":7}})"});
  // 4294967295 is the largest until that fits; one more is refused in RefusesWhatIsNotASpec.
  cases.push_back({VanishTarget{author, 4294967295u},
                   R"({"watermark":42,"vanish":{"author":")" + kAuthor + R"(","until":4294967295}})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Spec spec{9, 42, c.target};
    EXPECT_EQ(spec_to_json(spec), c.json);
    Spec back = spec_read(c.json);
    EXPECT_EQ(back.watermark, 42u);
    // Must stop the test on a mismatch: the blocks below would otherwise be skipped without a
    // word, or std::get on the expected target would throw.
    ASSERT_EQ(back.target.index(), c.target.index());
    if (const auto* d = std::get_if<DeletionTarget>(&back.target)) {
      EXPECT_EQ(d->author, author);
      EXPECT_EQ(d->ids, std::vector<Bytes32>{id});
      EXPECT_EQ(d->addresses, std::vector<std::string>{std::string("\x01\xab", 2)});
      EXPECT_EQ(d->until, 7u);
    }
    if (const auto* f = std::get_if<FilterTarget>(&back.target)) {
      EXPECT_EQ(f->text, std::get<FilterTarget>(c.target).text);
      EXPECT_EQ(f->until, std::get<FilterTarget>(c.target).until);
      // The until must also reach the parsed filter, since the stored text alone doesn't have it.
      EXPECT_EQ(f->filter.until, std::get<FilterTarget>(c.target).filter.until);
    }
  }
}

TEST(SpecJson, ReadsMembersInAnyOrderAndPassesOverUnknownOnes) {
  Spec s = spec_read(R"({"vanish":{"until":3,"x":[],"author":")" + kAuthor + R"("},"note":"hi","watermark":8})");
  EXPECT_EQ(s.watermark, 8u);
  ASSERT_TRUE(std::holds_alternative<VanishTarget>(s.target));
  EXPECT_EQ(std::get<VanishTarget>(s.target).until, 3u);
  // An address in upper-case hex reads fine.
  Spec d = spec_read(R"({"watermark":1,"deletion":{"author":")" + kAuthor +
                     R"(","ids":[],"addresses":["01AB"],"until":7}})");
  // Only addresses accept upper-case hex; the same in an author or an id is refused, as the cases
  // of the next test show.
  EXPECT_EQ(std::get<DeletionTarget>(d.target).addresses, std::vector<std::string>{std::string("\x01\xab", 2)});
  // A filter's until replaces its own; below since, it matches nothing.
  Spec f = spec_read(R"({"watermark":1,"filter":{"filter":"{\"since\":2000,\"until\":3000}","until":1000}})");
  EXPECT_EQ(std::get<FilterTarget>(f.target).filter.until, 1000u);
  // The until of 1000 takes the place of the filter's own 3000 and falls below its since of 2000,
  // leaving an empty time range.
  EXPECT_TRUE(std::get<FilterTarget>(f.target).filter.never);
  // A filter may leave out its until, which reads the same as null. For a vanish or a deletion the
  // member is required.
  Spec g = spec_read(R"({"watermark":1,"filter":{"filter":"{\"since\":20}"}})");
  EXPECT_FALSE(std::get<FilterTarget>(g.target).until);
  EXPECT_FALSE(std::get<FilterTarget>(g.target).filter.never);
}

TEST(SpecJson, RefusesWhatIsNotASpec) {
  const std::string vanish = R"("vanish":{"author":")" + kAuthor + R"(","until":3})";
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // part of the error's text, or null
  };
  // Numbers must be plain integers in range: 1.0 is refused although it is whole,
  // 18446744073709551616 is one past 64 bits and 4294967296 one past 32. A repeated member is an
  // error at either level, and a spec needs exactly one target.
  const std::vector<Case> cases = {
      {"not json", "{", nullptr},
      {"trailing bytes", R"({"watermark":1,)" + vanish + "} x", "trailing characters"},
      {"watermark twice", R"({"watermark":1,"watermark":2,)" + vanish + "}", "duplicate field `watermark`"},
      {"inner member twice", R"({"watermark":1,"vanish":{"author":")" + kAuthor + R"(","until":3,"until":4}})",
       "duplicate field `until`"},
      {"two targets", R"({"watermark":1,"seqs":null,)" + vanish + "}", "two targets"},
      {"no target", R"({"watermark":1})", "no target"},
      {"no watermark", "{" + vanish + "}", "missing field `watermark`"},
      {"negative watermark", R"({"watermark":-1,)" + vanish + "}", "out of range"},
      {"watermark past u64", R"({"watermark":18446744073709551616,)" + vanish + "}", "out of range"},
      {"fractional watermark", R"({"watermark":1.0,)" + vanish + "}", "out of range"},
      {"until past u32", R"({"watermark":1,"vanish":{"author":")" + kAuthor + R"(","until":4294967296}})",
       "out of range"},
      {"upper-case author",
       R"({"watermark":1,"vanish":{"author":")" + std::string(64, 'A') + R"(","until":3}})", "not 32 bytes of hex"},
      {"upper-case id",
       R"({"watermark":1,"deletion":{"author":")" + kAuthor + R"(","ids":[")" + std::string(63, '0') +
           R"(F"],"addresses":[],"until":7}})",
       "not 32 bytes of hex"},
      {"short author", R"({"watermark":1,"vanish":{"author":"ab","until":3}})", "not 32 bytes of hex"},
      {"missing until", R"({"watermark":1,"vanish":{"author":")" + kAuthor + R"("}})", "missing field `until`"},
      {"missing addresses",
       R"({"watermark":1,"deletion":{"author":")" + kAuthor + R"(","ids":[],"until":7}})",
       "missing field `addresses`"},
      {"odd address", R"({"watermark":1,"deletion":{"author":")" + kAuthor +
                          R"(","ids":[],"addresses":["abc"],"until":7}})",
       "hex"},
      {"filter not json", R"({"watermark":1,"filter":{"filter":"{","until":null}})", "the filter isn't JSON"},
      {"filter on a tag not indexed", R"({"watermark":1,"filter":{"filter":"{\"#xx\":[\"a\"]}","until":null}})",
       "unsupported: #xx is not indexed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = spec_from_json(c.json, {});
    ASSERT_FALSE(r.ok());
    // For text that isn't JSON only the refusal is checked, not its wording.
    if (c.error) {
      EXPECT_NE(r.error().one_line().find(c.error), std::string::npos) << r.error().one_line();
    }
  }
  // The same filter reads once its tag is indexed.
  EXPECT_TRUE(spec_from_json(R"({"watermark":1,"filter":{"filter":"{\"#xx\":[\"a\"]}","until":null}})", {"xx"}).ok());
}

// ---- the matcher ----

struct Events {
  // The authors must stay declared ahead of the records: members are initialised in order of
  // declaration, and each record below is made from one of them.
  Author a, b, c;
  static constexpr uint32_t kUntil = 2000;
  std::string a_note = make_record(a, 1, 1000);
  std::string a_late = make_record(a, 1, kUntil + 1);
  std::string a_deletion = make_record(a, 5, 1000);
  std::string a_vanish = make_record(a, 62, 1000);
  std::string b_note = make_record(b, 1, 1000);
  // The author `a` appears only in the second p tag, so a matcher that looks at the first one
  // alone would miss this gift wrap.
  std::string wrap_to_a = make_record(c, 1059, 1000, {{"p", b.hex()}, {"p", a.hex()}});
  std::string wrap_to_a_late = make_record(c, 1059, kUntil + 1, {{"p", a.hex()}});
  std::string wrap_to_b = make_record(c, 1059, 1000, {{"p", b.hex()}});
  std::string article_old = make_record(a, 30023, 1000, {{"d", "x"}});
  // Together with the version one second later, this pins down that until is inclusive.
  std::string article_at_until = make_record(a, 30023, kUntil, {{"d", "x"}});
  std::string article_new = make_record(a, 30023, kUntil + 1, {{"d", "x"}});
  std::string article_other_d = make_record(a, 30023, 1000, {{"d", "y"}});
  // Same kind and d tag as the articles above but another author, which makes it a different
  // address.
  std::string b_article = make_record(b, 30023, 1000, {{"d", "x"}});
};

Bytes32 id_of(const std::string& record) {
  Bytes32 id;
  // Copies the id out of the record, because the view only points into the record's bytes.
  std::memcpy(id.data(), view_of(record).id(), 32);
  return id;
}

DeletionTarget nip09(const Author& author, std::vector<const std::string*> named, std::vector<const std::string*> at) {
  DeletionTarget t{author.pk(), {}, {}, Events::kUntil};
  for (const std::string* r : named) t.ids.push_back(id_of(*r));
  // The address is dereferenced unchecked, so records passed in `at` must be of a replaceable
  // kind.
  for (const std::string* r : at) t.addresses.push_back(*Record::replaceable_address(view_of(*r)));
  std::sort(t.ids.begin(), t.ids.end());
  std::sort(t.addresses.begin(), t.addresses.end());
  return t;
}

TEST(PendingMatcher, HidesWhatTheQueuedDeletionsCoverAndNothingElse) {
  Events e;
  const uint64_t W = 100;  // every spec's watermark unless a case says otherwise
  auto spec = [](uint64_t id, uint64_t watermark, SpecTarget t) {
    return std::make_shared<const Spec>(Spec{id, watermark, std::move(t)});
  };
  // Names five ids of which only two may be hidden: the author's own note and the gift wrap
  // addressed to the author. Another author's note and the author's kinds 5 and 62 must stay
  // visible although they are named.
  const auto by_ids = spec(1, W, nip09(e.a, {&e.a_note, &e.b_note, &e.a_deletion, &e.a_vanish, &e.wrap_to_a}, {}));
  const auto by_address = spec(2, W, nip09(e.a, {}, {&e.article_old}));
  const auto vanish_a = spec(3, W, VanishTarget{e.a.pk(), Events::kUntil});
  const auto picked = spec(4, W, SeqsTarget{{5, 6}});
  const auto kinds = spec(5, W, must(FilterTarget::parse(R"({"kinds":[30023]})", std::nullopt, {})));
  // Its watermark of 10 lies well below the others' 100, so a seq such as 50 is under the queue's
  // highest watermark but not under this spec's own.
  const auto low_vanish = spec(6, 10, VanishTarget{e.b.pk(), Events::kUntil});
  using Specs = std::vector<std::shared_ptr<const Spec>>;
  struct Case {
    const char* name;
    Specs specs;
    uint64_t seq;
    const std::string* record;
    bool hidden;
  };
  // A spec covers only seqs strictly below its own watermark, whatever the rest of the queue has.
  // Being named is not enough in a deletion by id, while a vanish does take the author's kind 5.
  // The mixed queues put the covering spec in different places, so the answer can't hang on the
  // order.
  const std::vector<Case> cases = {
      {"nothing queued hides nothing", {}, 1, &e.a_note, false},
      {"an id the author signed", {by_ids}, 1, &e.a_note, true},
      {"at the watermark", {by_ids}, W, &e.a_note, false},
      {"another author's event named by id", {by_ids}, 1, &e.b_note, false},
      {"the author's own kind 5 named by id", {by_ids}, 1, &e.a_deletion, false},
      {"the author's own kind 62 named by id", {by_ids}, 1, &e.a_vanish, false},
      {"a gift wrap to the author named by id", {by_ids}, 1, &e.wrap_to_a, true},
      {"an id not named", {by_ids}, 1, &e.a_late, false},
      {"an address's older version", {by_address}, 1, &e.article_old, true},
      {"an address's version at until", {by_address}, 1, &e.article_at_until, true},
      {"an address's version after until", {by_address}, 1, &e.article_new, false},
      {"an address not named", {by_address}, 1, &e.article_other_d, false},
      {"another author's event at that address", {by_address}, 1, &e.b_article, false},
      {"an address deletion leaves gift wraps alone", {by_address}, 1, &e.wrap_to_a, false},
      {"vanish: the author's note", {vanish_a}, 1, &e.a_note, true},
      {"vanish: the author's note after until", {vanish_a}, 1, &e.a_late, false},
      {"vanish: the author's own deletion request", {vanish_a}, 1, &e.a_deletion, true},
      {"vanish: the request itself, at its watermark", {vanish_a}, W, &e.a_vanish, false},
      {"vanish: another's gift wrap p-tagging the author", {vanish_a}, 1, &e.wrap_to_a, true},
      {"vanish: that gift wrap after until", {vanish_a}, 1, &e.wrap_to_a_late, false},
      {"vanish: a gift wrap to someone else", {vanish_a}, 1, &e.wrap_to_b, false},
      {"vanish: another author", {vanish_a}, 1, &e.b_note, false},
      {"picked: a listed seq", {picked}, 5, &e.b_note, true},
      {"picked: a seq not listed", {picked}, 7, &e.b_note, false},
      {"filter: a match", {kinds}, 1, &e.b_article, true},
      {"filter: no match", {kinds}, 1, &e.b_note, false},
      {"below the highest watermark, not below its own", {low_vanish, by_ids}, 50, &e.b_note, false},
      {"below its own watermark", {low_vanish, by_ids}, 9, &e.b_note, true},
      {"an author listed for another spec only", {by_address, vanish_a}, 1, &e.article_new, false},
      {"all at once: by id", {by_address, picked, by_ids, vanish_a, kinds}, 1, &e.a_note, true},
      {"all at once: by a gift wrap's second p tag", {by_ids, picked, by_address, vanish_a}, 1, &e.wrap_to_a, true},
      {"all at once: nothing covers it", {by_ids, by_address, vanish_a, picked, kinds}, 1, &e.b_note, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PendingMatcher::build(c.specs);
    EXPECT_EQ(m->hides(c.seq, view_of(*c.record)), c.hidden);
    // The matcher says what asking every spec says.
    bool any = false;
    for (const auto& s : c.specs) any = any || PendingSpec::matches(*s, c.seq, view_of(*c.record));
    EXPECT_EQ(any, c.hidden);
  }
  EXPECT_EQ(PendingMatcher::build({low_vanish, by_ids})->watermark(), W);
  // With a watermark of 0 no seq lies below it, which agrees with an empty queue hiding nothing.
  EXPECT_EQ(PendingMatcher::build({})->watermark(), 0u);
}


// A long queue built one deletion at a time hides exactly what the matcher
// built from the whole queue at once hides, and what asking every deletion
// says; the matchers of each shorter queue, which share its segments, are
// unchanged by what came after them.
TEST(PendingMatcher, AQueueBuiltOneDeletionAtATimeMatchesTheWholeQueueBuiltAtOnce) {
  // A fixed seed gives the same records and queue on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240613);
  const std::vector<std::string> authors = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                                            std::string(64, 'd')};
  std::vector<std::string> records;
  for (int i = 0; i < 120; ++i) {
    const std::string& pk = authors[rng() % authors.size()];
    // Times run from 900 to 1099 and the untils below from 950 to 1099, so records fall on both
    // sides of them.
    const uint32_t at = 900 + static_cast<uint32_t>(rng() % 200);
    switch (rng() % 4) {
      case 0: records.push_back(quick_record(pk, 1, at, {}, std::to_string(i))); break;
      // Only three d values among four authors, so many articles share an address and one address
      // deletion can cover several versions.
      case 1: records.push_back(quick_record(pk, 30023, at, {{"d", std::to_string(rng() % 3)}})); break;
      case 2: records.push_back(quick_record(pk, 1059, at, {{"p", authors[rng() % authors.size()]}})); break;
      default: records.push_back(quick_record(pk, 7, at, {{"e", std::string(64, '1')}})); break;
    }
  }
  auto key_of = [](const std::string& hex) {
    Bytes32 k;
    // Gets the key as a record stores it by building a throwaway record. That temporary lives
    // until the end of this statement, so the copy must happen here and the view can't be kept.
    std::memcpy(k.data(), view_of(quick_record(hex, 1, 1)).pubkey(), 32);
    return k;
  };
  auto random_target = [&]() -> SpecTarget {
    const uint32_t until = 950 + static_cast<uint32_t>(rng() % 150);
    switch (rng() % 4) {
      case 0: {
        DeletionTarget t{key_of(authors[rng() % authors.size()]), {}, {}, until};
        // Any record may be named, including one by another author, so some of the ids name events
        // the deletion must leave alone.
        for (size_t n = rng() % 4; n > 0; --n) t.ids.push_back(id_of(records[rng() % records.size()]));
        for (size_t n = rng() % 2; n > 0; --n) {
          // Kinds without a replaceable address give nothing here and are passed over.
          if (auto a = Record::replaceable_address(view_of(records[rng() % records.size()])))
            t.addresses.push_back(*a);
        }
        std::sort(t.ids.begin(), t.ids.end());
        // The same record can be drawn twice. unique drops only neighbouring repeats, hence the
        // sort before it; addresses need no such step, as at most one is drawn.
        t.ids.erase(std::unique(t.ids.begin(), t.ids.end()), t.ids.end());
        std::sort(t.addresses.begin(), t.addresses.end());
        return t;
      }
      case 1: return VanishTarget{key_of(authors[rng() % authors.size()]), until};
      case 2: return SeqsTarget{{rng() % 400, rng() % 400}};
      default:
        return must(FilterTarget::parse(R"({"kinds":[)" + std::to_string(rng() % 2 ? 7 : 30023) + "]}", until, {}));
    }
  };
  using Specs = std::vector<std::shared_ptr<const Spec>>;
  Specs specs;
  // grown[n] is the matcher for the first n deletions, with the empty one at 0, so the index
  // equals the queue length.
  std::vector<std::shared_ptr<const PendingMatcher>> grown = {PendingMatcher::empty()};
  for (uint64_t id = 1; id <= 300; ++id) {
    // Watermarks range from 50 to 449.
    specs.push_back(std::make_shared<const Spec>(Spec{id, 50 + rng() % 400, random_target()}));
    grown.push_back(grown.back()->with(specs.back()));
  }
  for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{100}, size_t{300}}) {
    SCOPED_TRACE(n);
    const Specs prefix(specs.begin(), specs.begin() + static_cast<std::ptrdiff_t>(n));
    const auto whole = PendingMatcher::build(prefix);
    const PendingMatcher& one_by_one = *grown[n];
    // The specs are shared pointers, so this compares identity and order: the matcher must hold
    // the very same Spec objects in queue order, not copies.
    EXPECT_EQ(one_by_one.specs(), prefix);
    EXPECT_EQ(one_by_one.size(), n);
    EXPECT_EQ(one_by_one.watermark(), whole->watermark());
    // Grown on, from a matcher built whole.
    const auto regrown = PendingMatcher::build(Specs(prefix.begin(), prefix.begin() + n / 2));
    std::shared_ptr<const PendingMatcher> mixed = regrown;
    // Half the queue is built at once and the rest added singly: for 7 that is 3 and then 4, and
    // for 1 it starts from a matcher built of nothing.
    for (size_t i = n / 2; i < n; ++i) mixed = mixed->with(prefix[i]);
    EXPECT_EQ(mixed->specs(), prefix);
    size_t hidden = 0;
    for (const std::string& r : records) {
      // Seqs 0 and 3 lie below every watermark, so the targets alone decide there. 449 is below
      // none, so nothing may be hidden. The random one falls among the watermarks, where each
      // spec's own limit matters.
      for (uint64_t seq : {uint64_t{0}, uint64_t{3}, rng() % 400, uint64_t{449}}) {
        const RecordView v = view_of(r);
        bool any = false;
        for (const auto& s : prefix) any = any || PendingSpec::matches(*s, seq, v);
        const bool at_once = whole->hides(seq, v);
        // Asking each spec in turn is the reference. The matcher built at once is held to it
        // first, then the two grown ones to that matcher, so the first failing line tells which
        // way of building differs.
        ASSERT_EQ(at_once, any) << "seq " << seq;
        ASSERT_EQ(one_by_one.hides(seq, v), at_once) << "seq " << seq;
        ASSERT_EQ(mixed->hides(seq, v), at_once) << "seq " << seq;
        hidden += at_once;
      }
    }
    if (n >= 64) {
      // Guards against a run in which all sides agree only because nothing is ever covered. Short
      // queues are left out, as they may well hide none of these records.
      EXPECT_GT(hidden, 0u) << "the random queue hides something";
    }
  }
}

}  // namespace
}  // namespace kavro
