/*
 * Checks the three recorder types at the level of single bytes, then through a whole write and
 * read. The byte tests call a recorder directly with an arena and read its list back; the replay
 * test builds a small segment and walks its postings. A last test feeds a damaged list to the
 * replay, which must abort the process.
 */
#include "skarvel/src/postings/recorder.h"

#include <gtest/gtest.h>

#include "skarvel-fst/raw/build.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/tests/support/memory_segment.h"

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename R>
Bytes list_of(const R& r, const MemoryArena& arena) {
  Bytes out;
  r.list.read_to_end(arena, out);
  return out;
}

// A term at positions 0, 4, 7 of doc 5 and 2 of doc 9, recorded as the
// postings writer drives a recorder.
template <typename R>
R record_example(MemoryArena& arena) {
  // close_doc must come between two documents: it puts the frequency or the end mark of the
  // finished one into the list. The last document is left open on purpose, so tests see what stays
  // in the recorder.
  R r;
  r.new_doc(5, arena);
  for (uint32_t p : {0u, 4u, 7u}) r.record_position(p, arena);
  r.close_doc(arena);
  r.new_doc(9, arena);
  r.record_position(2, arena);
  return r;
}

TEST(Recorder, PositionListIsByteExactWithTheLastListUnterminated) {
  MemoryArena arena;
  const auto r = record_example<PositionRecorder>(arena);
  EXPECT_EQ(list_of(r, arena), (Bytes{0x85, 0x81, 0x85, 0x88, 0x80, 0x84, 0x83}));
  EXPECT_EQ(r.term_doc_freq(), 2u);
}

TEST(Recorder, FreqListLeavesTheLastFrequencyInTheRecorder) {
  MemoryArena arena;
  const auto r = record_example<FreqRecorder>(arena);
  EXPECT_EQ(list_of(r, arena), (Bytes{0x85, 0x83, 0x84}));
  EXPECT_EQ(r.current_tf, 1u);
  EXPECT_EQ(r.term_doc_freq(), 2u);
}

TEST(Recorder, DocListHoldsOnlyDeltasAndAFirstDocZeroIsTheByte80) {
  MemoryArena arena;
  DocIdRecorder r;
  r.new_doc(0, arena);
  r.record_position(3, arena);
  r.new_doc(300, arena);
  // Position 3 leaves no byte. The delta 300 is 2 x 128 + 44, low bits first: 0x2C without the
  // stop bit, then 2 with it, 0x82.
  EXPECT_EQ(list_of(r, arena), (Bytes{0x80, 0x2C, 0x82}));
  // This recorder keeps no document count, so it reports 0 even after two documents.
  EXPECT_EQ(r.term_doc_freq(), 0u);
  FreqRecorder f;
  f.new_doc(0, arena);
  EXPECT_EQ(list_of(f, arena), (Bytes{0x80}));
}

// Replayed through the real serializer and read back: (5, 3, positions 0 4
// 7), (9, 1, position 2) in a position field; (5, 3), (9, 1) with freqs.
TEST(Recorder, ReplayWritesTheRecordedDocumentsFrequenciesAndPositions) {
  test::MemorySegmentBuilder b(10);
  b.add_field(0, RecordOption::WithFreqsAndPositions);
  b.add_field(1, RecordOption::WithFreqs);
  b.add_field(2, RecordOption::Basic);
  for (Field f : {0u, 1u, 2u}) {
    for (uint32_t p : {0u, 4u, 7u}) b.add_token(5, f, "x", p);
    b.add_token(9, f, "x", 2);
  }
  const auto seg = b.build();
  struct Want {
    Field field;
    std::vector<uint32_t> tfs;
  };
  // Field 2 stores no frequencies, so each document reads as 1 although doc 5 had three tokens.
  for (const Want& w : {Want{0, {3, 1}}, Want{1, {3, 1}}, Want{2, {1, 1}}}) {
    auto inv = seg.inverted_index(w.field);
    ASSERT_TRUE(inv.ok());
    // Positions are requested of all three fields; those that don't store them must still open and
    // iterate.
    auto p = (*inv)->read_postings("x", RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(p.ok() && p->has_value());
    auto& sp = **p;
    EXPECT_EQ(sp.doc(), 5u);
    EXPECT_EQ(sp.term_freq(), w.tfs[0]);
    std::vector<uint32_t> pos;
    sp.positions(pos);
    if (w.field == 0) {
      EXPECT_EQ(pos, (std::vector<uint32_t>{0, 4, 7}));
    }
    EXPECT_EQ(sp.advance(), 9u);
    EXPECT_EQ(sp.term_freq(), w.tfs[1]);
    // The call replaces the content of `pos`: the expected result is {2}, without the positions of
    // doc 5.
    sp.positions(pos);
    if (w.field == 0) {
      EXPECT_EQ(pos, (std::vector<uint32_t>{2}));
    }
    EXPECT_EQ(sp.advance(), TERMINATED);
    // The status tells a regular end of the list from one caused by a read error.
    EXPECT_TRUE(sp.status().ok());
  }
}

TEST(RecorderDeath, AListEndingInsideAVIntStopsAtReplay) {
  MemoryArena arena;
  DocIdRecorder r;
  r.new_doc(3, arena);
  const uint8_t unfinished[] = {0x05};  // no stop bit
  r.list.append_bytes(arena, unfinished);
  VecSink p, pos, terms;
  auto s = FieldSerializer::open(RecordOption::Basic, std::nullopt, 0, p, &pos, terms);
  // A term has to be open before a recorder can replay documents into the serializer.
  ASSERT_TRUE((*s)->new_term("t", 0, false).ok());
  RecorderScratch scratch;
  EXPECT_DEATH(r.serialize_from_arena(arena, **s, scratch), "Corrupted data. Invalid VInt 32");
}

}  // namespace
}  // namespace skarvel
