// The test segment fixture: what it is given is what the real segment
// writer wrote and the segment reader reads, padding and deletes included.
#include "skarvel/tests/support/memory_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/postings/inverted_index_reader.h"

namespace skarvel {
namespace {

struct Read {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
  bool operator==(const Read&) const = default;
};

std::vector<Read> postings_of(const SegmentReader& seg, Field field, const std::string& term) {
  auto inv = seg.inverted_index(field);
  EXPECT_TRUE(inv.ok());
  auto p = (*inv)->read_postings(term, RecordOption::WithFreqsAndPositions);
  EXPECT_TRUE(p.ok());
  std::vector<Read> out;
  if (!p.ok() || !p->has_value()) return out;
  for (DocId d = (*p)->doc(); d != TERMINATED; d = (*p)->advance()) {
    Read r{d, (*p)->term_freq(), {}};
    (*p)->positions(r.positions);
    out.push_back(std::move(r));
  }
  EXPECT_TRUE((*p)->status().ok());
  return out;
}

TEST(MemorySegment, TokensAddedInAnyOrderReadBackAtTheirPositions) {
  test::MemorySegmentBuilder b(3);
  b.add_field(2, RecordOption::WithFreqsAndPositions);
  b.add_token(2, 2, "x", 7);
  b.add_token(0, 2, "y", 0);
  b.add_token(2, 2, "x", 3);
  b.add_token(2, 2, "y", 5);
  const SegmentReader seg = b.build();
  EXPECT_EQ(postings_of(seg, 2, "x"), (std::vector<Read>{{2, 2, {3, 7}}}));
  EXPECT_EQ(postings_of(seg, 2, "y"), (std::vector<Read>{{0, 1, {0}}, {2, 1, {5}}}));
  // The field ids below it are fields that are not indexed.
  EXPECT_FALSE(seg.schema().get_field_entry(0).is_indexed());
  EXPECT_EQ((*seg.inverted_index(1))->terms().num_terms(), 0u);
}

// Padding after tokens that travel as text (doc 0), as a pre-tokenized
// text (doc 3: a gap; doc 4: an empty token) and alone (doc 1).
TEST(MemorySegment, PaddingGivesTheNormsAndTokenTotalOfTheLongerDocuments) {
  test::MemorySegmentBuilder b(5);
  b.add_field(0, RecordOption::WithFreqsAndPositions);
  b.add_text(0, 0, {"a", "b"});
  b.pad_to_length(0, 0, 40);
  b.pad_to_length(1, 0, 5);
  b.add_text(2, 0, {"a"});
  b.add_token(3, 0, "a", 2);
  b.pad_to_length(3, 0, 3);
  b.add_text(4, 0, {"", "b"});
  b.pad_to_length(4, 0, 7);
  const SegmentReader seg = b.build();

  auto norms = seg.fieldnorm_readers()->field_reader(0);
  ASSERT_TRUE(norms.ok() && norms->has_value());
  std::vector<uint8_t> ids;
  for (DocId d = 0; d < 5; ++d) ids.push_back((*norms)->id_of_doc(d));
  EXPECT_EQ(ids, (std::vector<uint8_t>{id_of_length(40), id_of_length(5), id_of_length(1), id_of_length(3),
                                       id_of_length(7)}));
  EXPECT_EQ((*seg.inverted_index(0))->total_num_tokens(), 56u);
  // The documents' own tokens are untouched.
  EXPECT_EQ(postings_of(seg, 0, "a"), (std::vector<Read>{{0, 1, {0}}, {2, 1, {0}}, {3, 1, {2}}}));
  EXPECT_EQ(postings_of(seg, 0, "b"), (std::vector<Read>{{0, 1, {1}}, {4, 1, {1}}}));
  EXPECT_EQ(postings_of(seg, 0, ""), (std::vector<Read>{{4, 1, {0}}}));
}

TEST(MemorySegment, DeletesAreReadFromTheSegmentsDeleteFile) {
  test::MemorySegmentBuilder b(5);
  b.add_field(0, RecordOption::Basic);
  for (DocId d = 0; d < 5; ++d) b.add_text(d, 0, {"t"});
  for (DocId d : {3u, 1u, 3u}) b.delete_doc(d);
  const SegmentReader seg = b.build();
  EXPECT_EQ(seg.max_doc(), 5u);
  EXPECT_EQ(seg.num_docs(), 3u);
  EXPECT_EQ(seg.delete_opstamp(), std::optional<uint64_t>(5));
  ASSERT_NE(seg.alive_bitset(), nullptr);
  std::vector<DocId> alive;
  for (DocId d = 0; d < 5; ++d)
    if (seg.alive_bitset()->contains(d)) alive.push_back(d);
  EXPECT_EQ(alive, (std::vector<DocId>{0, 2, 4}));
  // Without deletes the segment has no delete file and no alive set.
  test::MemorySegmentBuilder none(2);
  none.add_field(0, RecordOption::Basic);
  const SegmentReader plain = none.build();
  EXPECT_EQ(plain.alive_bitset(), nullptr);
  EXPECT_EQ(plain.delete_opstamp(), std::nullopt);
}

}  // namespace
}  // namespace skarvel
