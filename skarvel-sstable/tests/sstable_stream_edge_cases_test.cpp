// Key-range streams at their edges, as one table: bounds equal to keys over
// a, b and c, bounds past either end of the table, a key that is a proper
// prefix of the next, and a lower key inside a later block, whose first key
// yielded carries its ordinal in the whole table. A handle that records its
// reads shows which bytes a stream asks for.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skarvel-sstable/tests/sstable_test_support.h"

namespace skarvel::sstable::test {
namespace {

using Keys = std::vector<std::pair<std::string, uint64_t>>;

// The bytes of a table, recording every read after it is armed. One thread only.
class RecordingHandle final : public FileHandle {
 public:
  explicit RecordingHandle(Bytes bytes) : bytes_(OwnedBytes(std::move(bytes))) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return "RecordingHandle"; }
  Result<OwnedBytes> read_bytes(size_t from, size_t to) const override {
    if (armed_) reads_.emplace_back(from, to);
    return bytes_.slice(from, to);
  }
  void arm() {
    armed_ = true;
    reads_.clear();
  }
  const std::vector<std::pair<size_t, size_t>>& reads() const { return reads_; }

 private:
  OwnedBytes bytes_;
  bool armed_ = false;
  mutable std::vector<std::pair<size_t, size_t>> reads_;
};

TEST(SSTableStreamEdges, BoundsSelectTheKeysTheyAdmitWithTheirTableOrdinals) {
  const Bytes abc = build({"a", "b", "c"});
  const Bytes prefix = build({"a", "ab", "b"});
  // Keys of 900 bytes, a few to a block: the second key of block 1 starts
  // a stream in the middle of that block.
  const std::vector<std::string> many = one_block_keys(12, 900);
  const Bytes multi = build(many);
  const Dictionary multi_dict = open_ok(multi);
  ASSERT_TRUE(multi_dict.index().get_block(2).has_value()) << "the table needs three blocks";
  const uint64_t mid = multi_dict.index().get_block(1)->first_ordinal + 1;
  ASSERT_LT(mid, multi_dict.index().get_block(2)->first_ordinal) << "block 1 needs two keys";
  Keys from_mid;
  for (uint64_t o = mid; o < many.size(); ++o) from_mid.emplace_back(many[o], o);
  // SSTableIndexEdges.StreamBoundsExcludeAndIncludeTheKeysEqualToThem has mixed
  // bounds over a to d; SSTableModel has random bounds over many blocks.
  struct Case {
    const char* what;
    const Bytes* table;
    Bound lower;
    Bound upper;
    Keys want;
  };
  const std::vector<Case> cases = {
      {"lower Excluded(b)", &abc, Bound::excluded("b"), Bound::unbounded(), {{"c", 2}}},
      {"lower Included(b)", &abc, Bound::included("b"), Bound::unbounded(), {{"b", 1}, {"c", 2}}},
      {"upper Excluded(b)", &abc, Bound::unbounded(), Bound::excluded("b"), {{"a", 0}}},
      {"upper Included(b)", &abc, Bound::unbounded(), Bound::included("b"), {{"a", 0}, {"b", 1}}},
      {"lower Included past every key", &abc, Bound::included("d"), Bound::unbounded(), {}},
      {"lower Excluded at the last key", &abc, Bound::excluded("c"), Bound::unbounded(), {}},
      {"upper past every key reads to the end", &abc, Bound::included("b"), Bound::excluded("zz"),
       {{"b", 1}, {"c", 2}}},
      {"upper below every key", &abc, Bound::unbounded(), Bound::excluded("a"), {}},
      {"lower above upper", &abc, Bound::included("c"), Bound::included("a"), {}},
      {"a and ab are two keys, a first", &prefix, Bound::unbounded(), Bound::unbounded(),
       {{"a", 0}, {"ab", 1}, {"b", 2}}},
      {"Excluded(a) keeps ab", &prefix, Bound::excluded("a"), Bound::excluded("b"), {{"ab", 1}}},
      {"Included(a) as upper stops before ab", &prefix, Bound::unbounded(), Bound::included("a"), {{"a", 0}}},
      {"a lower key inside the second block", &multi, Bound::included(many[mid]), Bound::unbounded(), from_mid},
      {"a lower key between two keys of the second block", &multi, Bound::excluded(many[mid - 1] + '\x00'),
       Bound::included(many[mid]), {{many[mid], mid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dictionary d = open_ok(*c.table);
    EXPECT_EQ(drain(d.range(c.lower, c.upper)), c.want);
  }
}

TEST(SSTableStreamEdges, ALowerBoundPastEveryBlockReadsNothingAndALaterOneReadsFromItsBlock) {
  const std::vector<std::string> keys = one_block_keys(4);
  auto handle = std::make_shared<RecordingHandle>(build(keys));
  const Dictionary d = Dictionary::open(FileSlice(handle)).value();
  ASSERT_TRUE(d.index().get_block(3).has_value()) << "the table needs four blocks";

  handle->arm();
  EXPECT_TRUE(drain(d.range(Bound::included(keys.back() + '\x01'), Bound::unbounded())).empty());
  EXPECT_TRUE(handle->reads().empty());

  handle->arm();
  EXPECT_EQ(drain(d.range(Bound::excluded(keys[2]), Bound::unbounded())), (Keys{{keys[3], 3}}));
  const std::vector<std::pair<size_t, size_t>> reads = handle->reads();
  ASSERT_FALSE(reads.empty());
  const size_t block_2 = d.index().get_block(2)->start;
  for (const auto& [from, to] : reads) EXPECT_GE(from, block_2);
}

}  // namespace
}  // namespace skarvel::sstable::test
