// The log merge policy: how segments fall into levels and which levels it
// proposes.
#include "skarvel/src/indexer/merge_policy.h"

#include <gtest/gtest.h>

#include "skarvel/tests/index/segment_ids.h"

namespace skarvel {
namespace {

using test::id_of;

struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

class LogMergePolicyTest : public ::testing::Test {
 protected:
  // Segment i gets id_of(i + 1).
  std::vector<SegmentMeta> metas(const std::vector<Seg>& segs) {
    std::vector<SegmentMeta> out;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::optional<DeleteMeta> del;
      if (segs[i].deleted > 0) del = DeleteMeta{segs[i].deleted, 1};
      out.push_back(inventory_.track({id_of(static_cast<uint8_t>(i + 1)), segs[i].max_doc, del}));
    }
    return out;
  }
  // Each proposal as the 1-based positions of its segments in the input.
  std::vector<std::vector<int>> propose(const LogMergePolicy& p, const std::vector<Seg>& segs) {
    std::vector<std::vector<int>> out;
    for (const MergeProposal& m : p.compute_merge_candidates(metas(segs))) {
      std::vector<int> level;
      for (const SegmentId& id : m.segment_ids) level.push_back(id.bytes()[0]);
      out.push_back(level);
    }
    return out;
  }
  SegmentMetaInventory inventory_;
};

TEST_F(LogMergePolicyTest, TheWorkedExampleFormsFourLevelsAndProposesNoneOfThem) {
  const std::vector<Seg> segs = {{100000}, {90000}, {50000}, {20000}, {5000}, {3000}};
  EXPECT_TRUE(propose(LogMergePolicy(), segs).empty());
  // With a minimum of one segment every level is proposed, which shows them.
  LogMergePolicy every_level;
  every_level.min_num_segments = 1;
  EXPECT_EQ(propose(every_level, segs), (std::vector<std::vector<int>>{{1, 2}, {3}, {4}, {5, 6}}));
}

TEST_F(LogMergePolicyTest, EightSmallSegmentsShareTheBottomLevelAndAreProposedTogether) {
  const std::vector<Seg> segs(8, Seg{1000});
  EXPECT_EQ(propose(LogMergePolicy(), segs), (std::vector<std::vector<int>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
  // Whatever their sizes below min_layer_size.
  const std::vector<Seg> mixed = {{9999}, {1}, {500}, {7000}, {2}, {3}, {4}, {10}};
  EXPECT_EQ(propose(LogMergePolicy(), mixed).size(), 1u);
  EXPECT_EQ(propose(LogMergePolicy(), mixed)[0].size(), 8u);
}

TEST_F(LogMergePolicyTest, NothingIsProposedFromNoSegmentsOrOnlyTooLargeOnes) {
  EXPECT_TRUE(propose(LogMergePolicy(), {}).empty());
  LogMergePolicy p;
  p.min_num_segments = 1;
  p.max_docs_before_merge = 100;
  EXPECT_TRUE(propose(p, {{101}, {5000}, {200, 99}}).empty());
  // Live documents count, not max_doc; at the limit exactly a segment is kept.
  EXPECT_EQ(propose(p, {{101}, {5000}, {200, 150}}), (std::vector<std::vector<int>>{{3}}));
  EXPECT_EQ(propose(p, {{100}}), (std::vector<std::vector<int>>{{1}}));
}

TEST_F(LogMergePolicyTest, ALevelOfTwentySegmentsIsOneProposalOfTwentyIds) {
  const std::vector<Seg> segs(20, Seg{20000});
  const auto got = propose(LogMergePolicy(), segs);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 20u);
}

TEST_F(LogMergePolicyTest, ADeletedRatioAboveTheSettingProposesASmallLevel) {
  LogMergePolicy p;
  p.del_docs_ratio_before_merge = 0.5f;
  struct Row {
    uint32_t deleted;
    bool proposed;
  };
  for (const Row& row : {Row{51, true}, Row{50, false}}) {
    SCOPED_TRACE(row.deleted);
    EXPECT_EQ(propose(p, {{100, row.deleted}, {90}}).size(), row.proposed ? 1u : 0u);
  }
  // The default ratio never triggers, even with every document deleted.
  EXPECT_TRUE(propose(LogMergePolicy(), {{100, 100}, {90}}).empty());
}

TEST_F(LogMergePolicyTest, ASegmentWithoutDocumentsCountsAsAboveTheRatioOnlyWhenItIsNegative) {
  LogMergePolicy p;
  p.del_docs_ratio_before_merge = 0.0f;
  EXPECT_TRUE(propose(p, {{0}}).empty());
  p.del_docs_ratio_before_merge = -0.1f;
  EXPECT_EQ(propose(p, {{0}}), (std::vector<std::vector<int>>{{1}}));
}

TEST_F(LogMergePolicyTest, OrderIsByMaxDocButSizeByLiveDocumentsSoADeletedSegmentCanOpenALevel) {
  LogMergePolicy p;
  p.min_num_segments = 1;
  // Sorted by max_doc: 2 (1000000, 960000 deleted: 40000 live), 1 (800000),
  // 3 (50000). Segment 2 sizes at log2(40000) = 15.29, below segment 1's
  // log2(800000) = 19.61: segment 1 starts no level of its own (19.61 is not
  // below 15.29 - 0.75) and joins segment 2's; segment 3 (15.61) too.
  EXPECT_EQ(propose(p, {{800000}, {1000000, 960000}, {50000}}), (std::vector<std::vector<int>>{{2, 1, 3}}));
}

TEST_F(LogMergePolicyTest, EqualMaxDocsKeepTheirInputOrder) {
  LogMergePolicy p;
  p.min_num_segments = 3;
  EXPECT_EQ(propose(p, {{20000}, {30000}, {20000}, {30000}}), (std::vector<std::vector<int>>{{2, 4, 1, 3}}));
}

TEST(LogMergePolicyText, TheDebugTextNamesTheFiveFieldsInOrder) {
  EXPECT_EQ(LogMergePolicy().debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
  LogMergePolicy p;
  p.level_log_size = 2;
  p.del_docs_ratio_before_merge = 0.1f;
  EXPECT_EQ(p.debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 2.0, del_docs_ratio_before_merge: 0.1 }");
}

}  // namespace
}  // namespace skarvel
