// Damaged postings never lead outside the term's bytes: what the skip
// entries show is refused at open; what only decoding shows ends the doc set
// with a sticky InvalidData.
#include <gtest/gtest.h>

#include <functional>

#include "skarvel/src/postings/block_segment_postings.h"
#include "skarvel/src/postings/segment_postings.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/tests/postings/term_bytes.h"
#include "skarvel/tests/support/memory_segment.h"

namespace skarvel {
namespace {

using test::run_of_docs;
using test::write_term;
using Bytes = std::vector<uint8_t>;

// doc_freq and max_doc go to open() separately from the bytes, so a case can contradict them, such
// as ten documents in a segment of five.
struct Damage {
  const char* name;
  uint32_t doc_freq;  // the TermInfo's
  uint32_t max_doc;
  std::function<Bytes()> bytes;
};

Bytes term_of(uint32_t n, uint32_t step = 1) { return write_term(RecordOption::WithFreqs, run_of_docs(n, 0, step, 2)).postings; }

// A WithFreqs term of full blocks only, each given as the doc values to pack
// (strict or plain deltas) and its skip entry's last doc; frequency width 0.
struct RawBlock {
  DocId last;
  uint8_t width;
  bool strict;
  std::vector<uint32_t> values;  // 128
};

// Each skip entry takes 8 bytes: the last doc in 4 little-endian bytes, the doc width with the
// delta flag, then three zero bytes. The entries all come before the packed blocks, and with
// frequency width 0 no frequency data follows a block's docs.
Bytes raw_term(const std::vector<RawBlock>& blocks) {
  Bytes skip, data;
  for (const RawBlock& b : blocks) {
    for (int k = 0; k < 4; ++k) skip.push_back(static_cast<uint8_t>(b.last >> (8 * k)));
    skip.push_back(static_cast<uint8_t>(b.width | (b.strict ? kStrictDeltaFlag : 0)));
    skip.insert(skip.end(), {0, 0, 0});  // frequency width, block-max pair
    const size_t at = data.size();
    data.resize(at + packed_block_len(b.width));
    pack_block(b.values.data(), b.width, data.data() + at);
  }
  // Two blocks give 16 skip bytes and so 0x90; 16 entries would be 128 bytes, which no longer fits
  // the low 7 bits.
  Bytes out{static_cast<uint8_t>(0x80 | skip.size())};  // a one-byte VInt: fewer than 16 entries
  out.insert(out.end(), skip.begin(), skip.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// 128 values: `first` at the start, then `rest`.
std::vector<uint32_t> values(std::vector<uint32_t> first, uint32_t rest) {
  first.resize(kBlockLen, rest);
  return first;
}

template <typename F>
Bytes edited(Bytes b, F f) {
  f(b);
  return b;
}

TEST(DamagedPostings, OpenRefusesWhatTheSkipEntriesShow) {
  // The edits rely on the layout raw_term also writes: byte 0 is the skip length, bytes 1 to 4 the
  // first entry's last doc, 5 its doc width, 6 its frequency width, and 9 starts the second entry.
  // So 0x80 | 9 is a skip part of 9 bytes, no multiple of 8, and width 31 asks for 31 * 16 = 496
  // bytes of block data.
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
  // These bytes must get through open(), so the fault has to be found while decoding. In the tails
  // 0x80 is a delta of zero, which repeats a doc. In the first width-31 case strict deltas add one
  // to each value: doc 0, then 2^31, then 2^32 which wraps to 0, then 3, and 124 more steps of one
  // end on 127, just as the entry says.
  const Damage cases[] = {
      {"a tail that runs out", 5, 100, [] { return edited(term_of(5), [](Bytes& b) { b.pop_back(); b.pop_back(); b.back() &= 0x7F; }); }},
      {"tail doc ids that fail to increase", 5, 100, [] { return edited(term_of(5), [](Bytes& b) { b[2] = 0x80; }); }},
      {"a tail doc id reaching max_doc", 5, 5, [] { return edited(term_of(5), [](Bytes& b) { b[4] = 0x85; }); }},
      {"a block whose docs pass its skip entry", 129, 1000,
       [] { return edited(term_of(129, 2), [](Bytes& b) { b[1] = 255; }); }},
      {"a tail after a block repeating its last doc", 129, 1000,
       [] { return edited(term_of(129, 2), [](Bytes& b) { b[b.size() - 2] = 0x80; }); }},
      // Doc ids whose u32 running sums wrap past 2^32 and end on the skip
      // entry's last doc: only the wrap itself shows the damage.
      {"strict deltas jumping past 2^32 at width 31", 128, 1000,
       [] { return raw_term({{127, 31, true, values({0, 0x7FFFFFFF, 0x7FFFFFFF, 2}, 0)}}); }},
      {"strict deltas climbing past 2^32 at width 26", 256, 1000,
       [] {
         // The second block starts from 127: 127 + (2^25 + 128) + 127 * 2^25 = 2^32 + 255, which
         // wraps to 255. No single step is large, so the check has to follow the sum through the
         // whole block.
         return raw_term({{127, 0, true, values({}, 0)}, {255, 26, true, values({(1u << 25) + 127}, (1u << 25) - 1)}});
       }},
      {"plain deltas jumping past 2^32 at width 31", 128, 1000,
       [] { return raw_term({{128, 31, false, values({5, 0x7FFFFFFF, 0x7FFFFFFF}, 1)}}); }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BlockSegmentPostings::open(c.doc_freq, OwnedBytes(c.bytes()), RecordOption::WithFreqs,
                                        RecordOption::WithFreqs, c.max_doc);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    SegmentPostings p(std::move(*b), std::nullopt);
    uint32_t n = 0;
    DocId prev = 0;
    // Documents ahead of the damage may still come out, but each must be under max_doc and above
    // the one before.
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance(), ++n) {
      ASSERT_LT(d, c.max_doc);
      // The first doc may be 0, which equals prev's starting value.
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

// The wrap check must not refuse sound wide blocks: docs just below
// TERMINATED, reached in one width-31 step, read whole.
TEST(DamagedPostings, WideBlocksUpToTheLastDocIdReadWhole) {
  const uint32_t far = TERMINATED - 200;
  // The second block's first doc is 127 + (far - 128) + 1 = far, and its zeros then step by one up
  // to far + 127, which is TERMINATED - 73.
  const Bytes bytes = raw_term({{127, 0, true, values({}, 0)}, {far + 127, 31, true, values({far - 128}, 0)}});
  auto b = BlockSegmentPostings::open(256, OwnedBytes(bytes), RecordOption::WithFreqs, RecordOption::WithFreqs, TERMINATED);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  SegmentPostings p(std::move(*b), std::nullopt);
  EXPECT_EQ(p.seek(200), far);
  // The seek already returned far, so counting starts at 1.
  uint32_t n = 1;
  for (DocId d = p.advance(); d != TERMINATED; d = p.advance()) ASSERT_EQ(d, far + n++);
  EXPECT_EQ(n, 128u);
  EXPECT_TRUE(p.status().ok());
}

TEST(DamagedPostings, PositionsPastTheirDataEndWithAStickyError) {
  std::vector<uint32_t> deltas(200, 1);
  auto t = write_term(RecordOption::WithFreqsAndPositions, {{3, 200, deltas}});
  // Both opens still succeed after the cut; the shortfall shows only when positions() decodes the
  // values.
  t.positions.resize(t.positions.size() - 40);
  auto b = BlockSegmentPostings::open(1, OwnedBytes(t.postings), RecordOption::WithFreqsAndPositions,
                                      RecordOption::WithFreqsAndPositions, 10);
  ASSERT_TRUE(b.ok());
  auto r = PositionReader::open(OwnedBytes(t.positions));
  ASSERT_TRUE(r.ok());
  SegmentPostings p(std::move(*b), std::move(*r));
  std::vector<uint32_t> pos;
  p.positions(pos);
  // A failed read leaves no partial list of positions behind.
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
  // Each bad TermInfo is a copy with one range altered, so a refusal can come only from that
  // range.
  TermInfo past_postings = **info;
  past_postings.postings_range.end += 1000;
  TermInfo past_positions = **info;
  past_positions.positions_range.end += 1000;
  TermInfo reversed = **info;
  std::swap(reversed.positions_range.start, reversed.positions_range.end);
  // The extra one puts start above end even if the range was empty, where a swap alone would
  // change nothing.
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
