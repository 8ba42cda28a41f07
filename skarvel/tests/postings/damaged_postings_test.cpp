// Damaged postings never lead outside the term's bytes: what the skip
// entries show is refused at open; what only decoding shows ends the doc set
// with a sticky InvalidData.
#include <gtest/gtest.h>

#include <functional>

#include "skarvel/src/postings/block_segment_postings.h"
#include "skarvel/src/postings/segment_postings.h"
#include "skarvel/tests/postings/term_bytes.h"
#include "skarvel/tests/support/memory_segment.h"

namespace skarvel {
namespace {

using test::run_of_docs;
using test::write_term;
using Bytes = std::vector<uint8_t>;

struct Damage {
  const char* name;
  uint32_t doc_freq;  // the TermInfo's
  uint32_t max_doc;
  std::function<Bytes()> bytes;
};

Bytes term_of(uint32_t n, uint32_t step = 1) { return write_term(RecordOption::WithFreqs, run_of_docs(n, 0, step, 2)).postings; }

template <typename F>
Bytes edited(Bytes b, F f) {
  f(b);
  return b;
}

TEST(DamagedPostings, OpenRefusesWhatTheSkipEntriesShow) {
  const Damage cases[] = {
      {"a skip length VInt running past the bytes", 128, 1000, [] { return Bytes{0x05}; }},
      {"a skip length past the bytes", 128, 1000, [] { return edited(term_of(128), [](Bytes& b) { b[0] = 0x80 | 100; }); }},
      {"a skip part that is not whole entries", 128, 1000,
       [] { return edited(term_of(128, 2), [](Bytes& b) { b[0] = 0x80 | 9; }); }},
      {"a frequency width over 32", 128, 1000, [] { return edited(term_of(128), [](Bytes& b) { b[6] = 33; }); }},
      {"blocks past the data", 128, 1000, [] { return edited(term_of(128), [](Bytes& b) { b[5] = 0x40 | 31; }); }},
      {"a block's last doc at max_doc", 128, 128, [] { return edited(term_of(128), [](Bytes& b) { b[1] = 200; }); }},
      {"last docs that fail to increase", 256, 1000,
       [] { return edited(term_of(256), [](Bytes& b) { b[9] = 127; b[10] = 0; }); }},
      {"more documents than the segment has", 10, 5, [] { return term_of(10); }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = BlockSegmentPostings::open(c.doc_freq, OwnedBytes(c.bytes()), RecordOption::WithFreqs,
                                        RecordOption::WithFreqs, c.max_doc);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is_io(IoErrorKind::InvalidData)) << p.error().to_string();
  }
}

TEST(DamagedPostings, DecodingDamageEndsTheDocSetWithAStickyError) {
  const Damage cases[] = {
      {"a tail that runs out", 5, 100, [] { return edited(term_of(5), [](Bytes& b) { b.pop_back(); b.pop_back(); b.back() &= 0x7F; }); }},
      {"tail doc ids that fail to increase", 5, 100, [] { return edited(term_of(5), [](Bytes& b) { b[2] = 0x80; }); }},
      {"a tail doc id reaching max_doc", 5, 5, [] { return edited(term_of(5), [](Bytes& b) { b[4] = 0x85; }); }},
      {"a block whose docs pass its skip entry", 129, 1000,
       [] { return edited(term_of(129, 2), [](Bytes& b) { b[1] = 255; }); }},
      {"a tail after a block repeating its last doc", 129, 1000,
       [] { return edited(term_of(129, 2), [](Bytes& b) { b[b.size() - 2] = 0x80; }); }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BlockSegmentPostings::open(c.doc_freq, OwnedBytes(c.bytes()), RecordOption::WithFreqs,
                                        RecordOption::WithFreqs, c.max_doc);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    SegmentPostings p(std::move(*b), std::nullopt);
    uint32_t n = 0;
    DocId prev = 0;
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance(), ++n) {
      ASSERT_LT(d, c.max_doc);
      if (n > 0) {
        ASSERT_GT(d, prev);
      }
      prev = d;
    }
    EXPECT_LT(n, c.doc_freq);
    ASSERT_FALSE(p.status().ok());
    EXPECT_TRUE(p.status().error().is_io(IoErrorKind::InvalidData)) << p.status().error().to_string();
    // Sticky: still ended, still the error.
    EXPECT_EQ(p.advance(), TERMINATED);
    EXPECT_EQ(p.seek(5000), TERMINATED);
    EXPECT_FALSE(p.status().ok());
  }
}

TEST(DamagedPostings, PositionsPastTheirDataEndWithAStickyError) {
  std::vector<uint32_t> deltas(200, 1);
  auto t = write_term(RecordOption::WithFreqsAndPositions, {{3, 200, deltas}});
  t.positions.resize(t.positions.size() - 40);
  auto b = BlockSegmentPostings::open(1, OwnedBytes(t.postings), RecordOption::WithFreqsAndPositions,
                                      RecordOption::WithFreqsAndPositions, 10);
  ASSERT_TRUE(b.ok());
  auto r = PositionReader::open(OwnedBytes(t.positions));
  ASSERT_TRUE(r.ok());
  SegmentPostings p(std::move(*b), std::move(*r));
  std::vector<uint32_t> pos;
  p.positions(pos);
  EXPECT_TRUE(pos.empty());
  ASSERT_FALSE(p.status().ok());
  EXPECT_TRUE(p.status().error().is_io(IoErrorKind::InvalidData));
}

TEST(DamagedPostings, TermInfoRangesOutsideTheFieldsDataAreRefused) {
  test::MemorySegmentBuilder b(10);
  b.add_field(0, RecordOption::WithFreqsAndPositions);
  b.add_text(3, 0, {"a", "b", "a"});
  const auto seg = b.build();
  auto inv = seg.inverted_index(0);
  ASSERT_TRUE(inv.ok());
  auto info = (*inv)->get_term_info("a");
  ASSERT_TRUE(info.ok() && info->has_value());
  TermInfo past_postings = **info;
  past_postings.postings_range.end += 1000;
  TermInfo past_positions = **info;
  past_positions.positions_range.end += 1000;
  TermInfo reversed = **info;
  std::swap(reversed.positions_range.start, reversed.positions_range.end);
  reversed.positions_range.start += 1;
  for (const TermInfo& bad : {past_postings, past_positions, reversed}) {
    auto p = (*inv)->read_postings_from_terminfo(bad, RecordOption::WithFreqsAndPositions);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is_io(IoErrorKind::InvalidData)) << p.error().to_string();
  }
  // Asking for less than positions never reads them.
  auto basic = (*inv)->read_postings_from_terminfo(past_positions, RecordOption::WithFreqs);
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic->term_freq(), 2u);
}

}  // namespace
}  // namespace skarvel
