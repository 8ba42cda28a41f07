// The sorted dictionary of a Str or Bytes column: ordinals follow the byte
// order of the values (a prefix first), the mapping sends each unordered id
// to its ordinal, and the table reads back key by ordinal, long values whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarvel-columnar/dictionary.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-sstable/dictionary.h"

namespace skarvel::columnar {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Written {
  TermOrdinalMapping mapping;
  std::vector<std::string> keys;  // by ordinal, read back from the table
};

Written write(const std::vector<std::string>& values_by_id) {
  std::vector<DictionaryTerm> terms;
  for (uint32_t id = 0; id < values_by_id.size(); ++id) terms.push_back({bytes_of(values_by_id[id]), id});
  std::vector<uint8_t> out = {0xEE};  // bytes before the table stay
  auto mapping = write_sorted_dictionary(terms, out);
  EXPECT_TRUE(mapping.ok());
  EXPECT_EQ(out[0], 0xEE);
  Written w{mapping.ok() ? *mapping : TermOrdinalMapping{}, {}};
  auto d = sstable::Dictionary::open(FileSlice(OwnedBytes(std::vector<uint8_t>(out.begin() + 1, out.end()))));
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return w;
  EXPECT_EQ(d->num_terms(), values_by_id.size());
  std::string key;
  for (uint64_t o = 0; o < d->num_terms(); ++o) {
    auto found = d->ord_to_term(o, key);
    EXPECT_TRUE(found.ok() && *found);
    w.keys.push_back(key);
  }
  return w;
}

TEST(SortedDictionary, OrdinalsFollowTheByteOrderOfTheValues) {
  struct Case {
    const char* what;
    std::vector<std::string> values_by_id;
    TermOrdinalMapping mapping;
  };
  const std::string long_a = std::string(70000, 'x') + "a";
  const std::string long_b = std::string(70000, 'x') + "b";
  const std::vector<Case> cases = {
      {"b first seen, then a", {"b", "a"}, {1, 0}},
      {"ab before abc", {"abc", "ab"}, {1, 0}},
      {"the empty value first", {"z", "", "a"}, {2, 0, 1}},
      {"bytes compare unsigned", {"\xFF", "\x01", std::string(1, '\0')}, {2, 1, 0}},
      {"values sharing 70,000 bytes stay apart", {long_b, long_a}, {1, 0}},
      {"no values", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Written w = write(c.values_by_id);
    EXPECT_EQ(w.mapping, c.mapping);
    for (uint32_t id = 0; id < c.values_by_id.size(); ++id) {
      ASSERT_LT(w.mapping[id], w.keys.size());
      EXPECT_EQ(w.keys[w.mapping[id]], c.values_by_id[id]);
    }
  }
}

}  // namespace
}  // namespace skarvel::columnar
