// The term dictionary: terms found by term, by ordinal and by range at 1,
// 256, 257 and 20,000 terms (100,000 in TermDictVolume), absent terms, the
// empty dictionary, and the sub-files it refuses.
#include "skarvel/src/termdict/termdict.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "skarvel/tests/termdict/term_infos.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Terms = std::map<std::string, TermInfo>;

// Appends little-endian, lowest byte first.
void push_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A field's sub-file, type word included.
std::vector<uint8_t> build(const Terms& terms) {
  // Keys go in before their values, one pair per term, and finish comes before the type word is
  // added, because the type word must be the last four bytes of the sub-file.
  VecSink sink;
  auto b = TermDictionaryBuilder::create(sink);
  EXPECT_TRUE(b.ok());
  // std::map walks its strings in unsigned byte order, which is the order the builder demands; a
  // key below the one before it is refused.
  for (const auto& [term, info] : terms) {
    EXPECT_TRUE(b->insert_key(term).ok());
    EXPECT_TRUE(b->insert_value(info).ok());
  }
  EXPECT_TRUE(b->finish().ok());
  push_u32(sink.bytes, kFstDictionaryType);
  return sink.bytes;
}

Result<TermDictionary> open_dict(const std::vector<uint8_t>& bytes) {
  return TermDictionary::open(FileSlice(OwnedBytes(bytes)));
}

// Terms are 1 to 12 bytes long, and about a quarter of the bytes are drawn from all 256 values, so
// terms need not be UTF-8 and may hold NUL.
Terms random_terms(size_t n, std::mt19937_64& rng) {
  std::vector<std::string> words;
  std::map<std::string, int> seen;
  while (seen.size() < n) {
    std::string w;
    const size_t len = 1 + rng() % 12;
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + rng() % 26));
    // A repeated word leaves the map's size unchanged, so the loop draws again until there are n
    // distinct terms.
    seen[w] = 0;
  }
  const std::vector<TermInfo> infos = test::adjacent_term_infos(n, rng);
  Terms out;
  size_t i = 0;
  // Infos are handed out in sorted term order, so that neighbouring ordinals have adjacent ranges,
  // as the store's packing expects.
  for (const auto& [w, unused] : seen) out[w] = infos[i++];
  return out;
}

// Collects the stream's (term, ordinal) pairs in the order given. Callers pass {} for a side
// without a bound.
std::vector<std::pair<std::string, uint64_t>> listed(const TermDictionary& dict, fst::FstBound lower,
                                                     fst::FstBound upper) {
  std::vector<std::pair<std::string, uint64_t>> out;
  auto s = dict.range(std::move(lower), std::move(upper));
  EXPECT_TRUE(s.ok());
  // If range itself failed, the EXPECT above has recorded it and the loop is skipped, so a failed
  // result is not dereferenced.
  while (s.ok()) {
    auto more = s->next();
    EXPECT_TRUE(more.ok());
    if (!more.ok() || !*more) break;
    out.emplace_back(std::string(s->key()), s->value());
  }
  return out;
}

// Needs at least one term: the random ranges take a remainder by the number of terms, and the
// absent terms are built from the first and last.
void expect_finds_every_term(const Terms& terms, std::mt19937_64& rng) {
  auto dict = open_dict(build(terms));
  ASSERT_TRUE(dict.ok()) << dict.error().to_string();
  ASSERT_EQ(dict->num_terms(), terms.size());
  std::vector<std::pair<std::string, uint64_t>> all;
  // An ordinal is the term's rank in sorted order, so counting along the map gives the expected
  // one.
  uint64_t ord = 0;
  for (const auto& [term, info] : terms) {
    auto got = dict->get(term);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, info) << term;
    auto by_ord = dict->term_info_from_ord(ord);
    ASSERT_TRUE(by_ord.ok());
    ASSERT_EQ(*by_ord, info);
    all.emplace_back(term, ord++);
  }
  EXPECT_EQ(listed(*dict, {}, {}), all);
  // Ranges between random terms, by ordinal.
  for (int i = 0; i < 20; ++i) {
    const size_t a = rng() % all.size();
    // b runs from a to the last index. With 256 terms and a = 250, the remainder is 0 to 5 and b
    // is 250 to 255.
    const size_t b = a + rng() % (all.size() - a);
    // The + 1 keeps b itself, since both bounds are included.
    const auto want = std::vector<std::pair<std::string, uint64_t>>(all.begin() + a, all.begin() + b + 1);
    EXPECT_EQ(listed(*dict, fst::FstBound::included(all[a].first), fst::FstBound::included(all[b].first)), want);
    // When b equals a, begin + a + 1 would lie past begin + b and make a reversed iterator pair,
    // so the empty list is given directly. Neighbours, with b = a + 1, give an empty list through
    // the ordinary path.
    const auto inner = b > a ? std::vector<std::pair<std::string, uint64_t>>(all.begin() + a + 1, all.begin() + b)
                             : std::vector<std::pair<std::string, uint64_t>>{};
    EXPECT_EQ(listed(*dict, fst::FstBound::excluded(all[a].first), fst::FstBound::excluded(all[b].first)), inner);
  }
  const std::string first = terms.begin()->first;
  const std::string last = terms.rbegin()->first;
  // A term below the first, one above the last, and the first term cut by a byte, which sorts
  // before it. If the first term is one byte long, the cut one is the empty string again.
  for (const std::string& absent : {std::string(""), last + "\xff", first.substr(0, first.size() - 1)}) {
    if (terms.count(absent) != 0) continue;
    auto got = dict->get(absent);
    // Absence is a successful result holding no value, not an error.
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value()) << absent;
  }
}

TEST(TermDictionaryModel, FindsEachTermByTermOrdinalAndRange) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // 256 and 257 lie on either side of the term-info store's block edge.
  for (const size_t n : {size_t{1}, size_t{256}, size_t{257}, size_t{20000}}) {
    SCOPED_TRACE(n);
    expect_finds_every_term(random_terms(n, rng), rng);
  }
}

TEST(TermDictionaryModel, ASmallerLargerOrPrefixTermIsAbsent) {
  std::mt19937_64 rng(3);
  const std::vector<TermInfo> infos = test::adjacent_term_infos(3, rng);
  auto dict = open_dict(build({{"bird", infos[0]}, {"cat", infos[1]}, {"dog", infos[2]}}));
  ASSERT_TRUE(dict.ok());
  // "a" sorts before the terms and "zebra" after them. "ca" stops on the way to "cat", and "birds"
  // goes on past the end of "bird".
  for (const char* absent : {"a", "zebra", "ca", "birds", ""}) {
    auto got = dict->get(absent);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value()) << absent;
  }
  // The first star opens the Result and the second the optional inside it.
  EXPECT_EQ(**dict->get("cat"), infos[1]);
}

TEST(TermDictionaryEmpty, HoldsNoTermsAndIsAnEmptyFstAnEmptyStoreAndItsTrailer) {
  const TermDictionary& empty = TermDictionary::empty();
  // Both calls must give the same object, so empty() may be held by reference.
  EXPECT_EQ(&empty, &TermDictionary::empty());
  EXPECT_EQ(empty.num_terms(), 0u);
  auto got = empty.get("anything");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(listed(empty, {}, {}).empty());
  // 35 bytes of FST, 16 of store, the store length 16 and version 1.
  const std::vector<uint8_t> bytes = build({});
  // ASSERT, because the slices below step 35 and 51 bytes into the vector.
  ASSERT_EQ(bytes.size(), 35u + 16 + 8 + 4 + 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 35, bytes.begin() + 51), std::vector<uint8_t>(16, 0));
  // The last 16 bytes are the store length as a u64, the version as a u32, and then the type word
  // that build appended.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 51, bytes.end()),
            (std::vector<uint8_t>{16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

// A way to damage a good sub-file and the error it must give. The message is compared as a prefix.
struct Refusal {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;  // empty: any message
  IoErrorKind kind;
};

// Overwrites four bytes in place, little-endian, leaving the size alone.
void put_u32_at(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(TermDictionaryOpen, RefusesOtherTypesVersionsAndSubFilesTooShortForTheirParts) {
  std::mt19937_64 rng(4);
  const std::vector<uint8_t> good = build(random_terms(300, rng));
  // Offsets count back from the end: type word at 4, version at 8, store length at 16. Writing a
  // u32 at 16 sets the low half of that length, and the high half is already zero for a store this
  // small. A length of size - 16 claims everything before the trailer, and 10 is less than the
  // store's own 16-byte header.
  const std::vector<Refusal> cases = {
      {"type 2", [](auto& b) { put_u32_at(b, b.size() - 4, 2); },
       "Unsupported dictionary type, compiled skarvel with Fst, but got SSTable", IoErrorKind::InvalidData},
      {"type 3", [](auto& b) { put_u32_at(b, b.size() - 4, 3); }, "Unsupported dictionary type, found 3",
       IoErrorKind::InvalidData},
      {"version 2", [](auto& b) { put_u32_at(b, b.size() - 8, 2); }, "Unsupported fst version, expected 1, found 2",
       IoErrorKind::InvalidData},
      {"3 bytes", [](auto& b) { b.resize(3); }, "term dictionary of 3 bytes", IoErrorKind::InvalidData},
      {"type word only", [](auto& b) { b.erase(b.begin(), b.end() - 4); }, "term dictionary of 4 bytes",
       IoErrorKind::InvalidData},
      {"one byte short of the trailer", [](auto& b) { b.erase(b.begin(), b.end() - 15); },
       "term dictionary of 15 bytes", IoErrorKind::InvalidData},
      {"a store longer than the sub-file", [](auto& b) { put_u32_at(b, b.size() - 16, 1u << 30); }, "",
       IoErrorKind::InvalidData},
      {"a store length that leaves no FST", [](auto& b) { put_u32_at(b, b.size() - 16, static_cast<uint32_t>(b.size() - 16)); },
       "Fst data is corrupted: Error opening FST: An unknown error occurred.", IoErrorKind::InvalidData},
      {"an FST of version 9", [](auto& b) { b[0] = 9; },
       "Fst data is corrupted: Error opening FST: expected API version 2, got API version 9.", IoErrorKind::InvalidData},
      {"a store too short for its header", [](auto& b) { put_u32_at(b, b.size() - 16, 10); }, "", IoErrorKind::UnexpectedEof},
  };
  for (const Refusal& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    auto dict = open_dict(bytes);
    ASSERT_FALSE(dict.ok()) << c.name;
    EXPECT_TRUE(dict.error().is_io(c.kind)) << c.name << ": " << dict.error().to_string();
    // rfind from position 0 can match only at the start, so this is a prefix test. An empty
    // message matches whatever the error says.
    EXPECT_EQ(dict.error().message().rfind(c.message, 0), 0u) << c.name << ": " << dict.error().message();
  }
}

TEST(TermDictionaryBuild, ATermOutOfOrderIsRefusedWithTheFstsError) {
  VecSink sink;
  auto b = TermDictionaryBuilder::create(sink);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->insert_key("b").ok());
  ASSERT_TRUE(b->insert_value(TermInfo{1, {0, 3}, {0, 0}}).ok());
  // "a" sorts below "b". The refusal comes from insert_key itself, with InvalidInput, where
  // damaged bytes give InvalidData or UnexpectedEof.
  auto r = b->insert_key("a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidInput));
}

// The same checks over 391 store blocks, with a fixed seed so that the run is the same each time.
TEST(TermDictVolume, AHundredThousandTermsAreFoundByTermAndOrdinal) {
  std::mt19937_64 rng(11);
  expect_finds_every_term(random_terms(100'000, rng), rng);
}

}  // namespace
}  // namespace skarvel
