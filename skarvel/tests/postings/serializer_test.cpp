/*
 * Pins the byte layout that the field serializer writes for postings and positions, and how the
 * block reader interprets it. Most rows write one term from a list of documents, compare bytes and
 * sometimes open the result for reading; one row builds its block by hand to reach a form the
 * other rows don't write. The remaining tests cover the call order new_term, write_doc,
 * close_term: misuse stops the process, while a term out of order is returned as an error.
 */
#include "skarvel/src/postings/serializer.h"

#include <gtest/gtest.h>

#include <functional>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel-common/vint.h"
#include "skarvel/src/postings/block_segment_postings.h"
#include "skarvel/src/postings/segment_postings.h"
#include "skarvel/tests/postings/term_bytes.h"

namespace skarvel {
namespace {

using test::DocTf;
using test::run_of_docs;
using test::write_term;
using Bytes = std::vector<uint8_t>;

Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// `field` is the option the bytes were written with and `want` the one the reader asks for. A
// failed open goes to invariant_failed, because ASSERT macros can't be used in a function that
// returns a value.
SegmentPostings open_postings(const test::WrittenTerm& t, RecordOption field, RecordOption want, uint32_t max_doc) {
  auto b = BlockSegmentPostings::open(t.info.doc_freq, OwnedBytes(t.postings), field, want, max_doc);
  if (!b.ok()) invariant_failed("open_postings: " + b.error().to_string());
  return SegmentPostings(std::move(*b), std::nullopt);
}

// Each row writes one term and checks its bytes (and, where it says more,
// what a reader makes of them).
struct ByteCase {
  const char* name;
  // A failing ASSERT returns from this callback only, so the remaining rows still run.
  std::function<void()> check;
};

TEST(PostingsFormat, ByteCases) {
  const ByteCase cases[] = {
      {"one doc: doc 5 with tf 3 is 85 83, no skip data",
       [] {
         // Fewer than 128 documents make a tail alone: plain VInts of document and frequency,
         // without a skip length in front.
         const auto t = write_term(RecordOption::WithFreqs, {{5, 3, {}}});
         EXPECT_EQ(t.postings, (Bytes{0x85, 0x83}));
         EXPECT_EQ(t.info.doc_freq, 1u);
         EXPECT_EQ(t.info.postings_range, (ByteRange{0, 2}));
       }},
      {"128 docs: skip length, one entry, one block, empty tail",
       [] {
         // 128 documents from 0 in steps of 2, each with frequency 1, so the last one is 254.
         const auto t = write_term(RecordOption::WithFreqs, run_of_docs(128, 0, 2, 1));
         // Strict deltas: 0 then 1 each (width 1); tf - 1 all 0 (width 0).
         Bytes want = {0x88};  // VInt(8)
         const Bytes last = u32le(254);
         want.insert(want.end(), last.begin(), last.end());
         // The rest of the 8-byte skip entry: 0x41 is delta width 1 with bit 6 set for strict
         // deltas, then frequency width 0, then the block-max pair of norm id and frequency.
         want.insert(want.end(), {0x41, 0x00, 0x00, 0x00});
         uint32_t vals[128];
         for (int i = 0; i < 128; ++i) vals[i] = i == 0 ? 0 : 1;
         // 128 values of 1 bit take 16 bytes. Frequencies of width 0 add none.
         Bytes packed(16);
         pack_block(vals, 1, packed.data());
         want.insert(want.end(), packed.begin(), packed.end());
         EXPECT_EQ(t.postings, want);
       }},
      {"129 docs: one block and a tail of one delta after the block's last doc",
       [] {
         // Docs 10 to 137. The first value is stored whole, so its 10 sets the width to 4 although
         // the other strict deltas are 0.
         auto docs = run_of_docs(128, 10, 1, 1);
         docs.push_back({150, 4, {}});
         const auto t = write_term(RecordOption::WithFreqs, docs);
         // Block: first value 10 needs 4 bits; the tail is VInt(150 - 137), VInt(4).
         ASSERT_GE(t.postings.size(), 2u);
         EXPECT_EQ(Bytes(t.postings.end() - 2, t.postings.end()), (Bytes{0x80 | 13, 0x84}));
         EXPECT_EQ(t.postings[0], 0x88);
         EXPECT_EQ(Bytes(t.postings.begin() + 1, t.postings.begin() + 5), u32le(137));
         EXPECT_EQ(t.postings[5], 0x44);
         // VInt length, one 8-byte skip entry, 128 values of 4 bits (64 bytes) and two tail bytes:
         // 75 in all.
         EXPECT_EQ(t.postings.size(), 1 + 8 + 16 * 4 + 2u);
       }},
      {"300 docs: two blocks then a tail of 44, passed by a seek without decoding",
       [] {
         const auto t = write_term(RecordOption::WithFreqs, run_of_docs(300, 0, 3, 2));
         // Two skip entries of 8 bytes each.
         EXPECT_EQ(t.postings[0], 0x80 | 16);
         auto p = open_postings(t, RecordOption::WithFreqs, RecordOption::WithFreqs, 1000);
         // Doc 780 is at index 260. The two blocks end at index 255, doc 765, so the target lies
         // in the tail, which holds 300 - 256 = 44 documents.
         EXPECT_EQ(p.seek(3 * 260), 3u * 260);
         EXPECT_EQ(p.block_postings().skip_reader().block_info().kind, SkipBlockInfo::Kind::Tail);
         EXPECT_EQ(p.block_postings().block_len(), 44u);
         EXPECT_EQ(p.term_freq(), 2u);
       }},
      {"docs 0-127 with tf 1: widths 0, a block of no bytes",
       [] {
         const auto t = write_term(RecordOption::WithFreqs, run_of_docs(128));
         Bytes want = {0x88};
         // Consecutive documents have strict deltas of 0, and tf - 1 is 0 as well, so the skip
         // entry alone describes the block.
         const Bytes last = u32le(127);
         want.insert(want.end(), last.begin(), last.end());
         want.insert(want.end(), {0x40, 0x00, 0x00, 0x00});  // no norms: the (0, 0) pair
         EXPECT_EQ(t.postings, want);
         auto p = open_postings(t, RecordOption::WithFreqs, RecordOption::WithFreqs, 128);
         for (DocId d = 0; d < 128; ++d) {
           ASSERT_EQ(p.doc(), d);
           ASSERT_EQ(p.term_freq(), 1u);
           p.advance();
         }
         EXPECT_EQ(p.doc(), TERMINATED);
       }},
      {"a best doc of tf 300 stores 255 as its block-max frequency, read as u32 max",
       [] {
         auto docs = run_of_docs(128, 0, 1, 1);
         docs[77].tf = 300;
         const auto t = write_term(RecordOption::WithFreqs, docs, true,
                                   FieldNormReader::from_bytes(OwnedBytes(Bytes(128, 12))), 128 * 12);
         // Bytes 7 and 8 close the first skip entry: after the VInt length come four bytes of last
         // document and two widths, then the norm id and the block-max frequency.
         EXPECT_EQ(t.postings[7], 12);
         EXPECT_EQ(t.postings[8], 255);
         auto p = open_postings(t, RecordOption::WithFreqs, RecordOption::WithFreqs, 128);
         // The stored byte saturates at 255, so the reader must widen it to the largest u32; taken
         // literally it would lie below the real maximum. The exact 300 is still in the packed
         // frequencies, as the check on doc 77 shows.
         EXPECT_EQ(p.block_postings().skip_reader().block_info().block_max_tf, UINT32_MAX);
         for (int i = 0; i < 77; ++i) p.advance();
         EXPECT_EQ(p.term_freq(), 300u);
       }},
      {"block-max ties: the later document gives the pair",
       [] {
         auto docs = run_of_docs(128, 0, 1, 1);
         // Docs 3 (norm 4, tf 2) and 90 (norm 4, tf 2) tie; the rest score less.
         docs[3].tf = 2;
         docs[90].tf = 2;
         // Norm ids by document id: 9 for all but docs 3, 90 and 100.
         Bytes ids(128, 9);
         ids[3] = 4;
         ids[90] = 4;
         ids[100] = 5;  // tf 1 at a shorter length than the rest: still below tf 2 at 4
         const auto t = write_term(RecordOption::WithFreqs, docs, true, FieldNormReader::from_bytes(OwnedBytes(ids)),
                                   128 * 9);
         EXPECT_EQ(t.postings[7], 4);
         EXPECT_EQ(t.postings[8], 2);
       }},
      {"a DocRecorder term in a WithFreqs field: 5-byte entries, no frequencies anywhere",
       [] {
         const auto docs = run_of_docs(256, 0, 1, 0);
         // The last argument says that the term has no frequencies although its field does. Its
         // skip entries then shrink to the last document and one width byte.
         const auto t = write_term(RecordOption::WithFreqs, docs, false);
         EXPECT_EQ(t.postings[0], 0x80 | 10);
         EXPECT_EQ(t.postings.size(), 11u);  // two entries, two blocks of width 0, no tail
         EXPECT_EQ(t.postings[5], 0x40);
         EXPECT_EQ(t.postings[10], 0x40);
         // 10 < (256 / 128) x 8: read as Basic entries; every frequency reads 1.
         auto p = open_postings(t, RecordOption::WithFreqs, RecordOption::WithFreqs, 256);
         // The reader finds the entry form from the skip length alone, since the field's option
         // can't tell it.
         EXPECT_EQ(p.block_postings().skip_reader().entries(), RecordOption::Basic);
         EXPECT_EQ(p.block_postings().freq_handling(), FreqHandling::Absent);
         uint32_t n = 0;
         for (; p.doc() != TERMINATED; p.advance(), ++n) ASSERT_EQ(p.term_freq(), 1u);
         EXPECT_EQ(n, 256u);
       }},
      {"130 positions: one packed block of positions and a VInt tail of 2",
       [] {
         // The first delta is 0 and the rest 1, which gives the positions 0 to 129.
         std::vector<uint32_t> deltas(130, 1);
         deltas[0] = 0;
         const auto t = write_term(RecordOption::WithFreqsAndPositions, {{4, 130, deltas}});
         ASSERT_GE(t.positions.size(), 2u + 16 + 2);
         EXPECT_EQ(t.positions[0], 0x81);  // VInt(1): one full block
         EXPECT_EQ(t.positions[1], 1);     // its width
         // VInt block count, one width byte, 128 deltas of 1 bit (16 bytes), then the last two
         // deltas as VInts.
         EXPECT_EQ(t.positions.size(), 2u + 16 + 2);
         EXPECT_EQ(Bytes(t.positions.end() - 2, t.positions.end()), (Bytes{0x81, 0x81}));
         EXPECT_EQ(t.info.positions_range, (ByteRange{0, t.positions.size()}));
       }},
      {"bit 6 clear: plain deltas and frequencies as stored",
       [] {
         // One block, written by hand: docs 1..128 as plain deltas of 1 (width 1),
         // frequencies 5 as stored (width 3), no pair.
         uint32_t deltas[128], freqs[128];
         for (int i = 0; i < 128; ++i) {
           deltas[i] = 1;
           freqs[i] = 5;
         }
         Bytes bytes = {0x88};
         const Bytes last = u32le(128);
         bytes.insert(bytes.end(), last.begin(), last.end());
         // Doc width 1 with bit 6 clear and frequency width 3. The clear bit tells the reader to
         // add nothing to deltas or frequencies.
         bytes.insert(bytes.end(), {0x01, 0x03, 0x00, 0x00});
         // 128 values take 16 bytes at 1 bit and 48 bytes at 3 bits; the deltas come first.
         Bytes block(16 + 48);
         pack_block(deltas, 1, block.data());
         pack_block(freqs, 3, block.data() + 16);
         bytes.insert(bytes.end(), block.begin(), block.end());
         auto b = BlockSegmentPostings::open(128, OwnedBytes(bytes), RecordOption::WithFreqs, RecordOption::WithFreqs, 200);
         ASSERT_TRUE(b.ok()) << b.error().to_string();
         EXPECT_EQ(b->docs()[0], 1u);
         EXPECT_EQ(b->docs()[127], 128u);
         // Read as tf - 1, this would be 6.
         EXPECT_EQ(b->freqs()[0], 5u);
       }},
      {"a term's first doc 0 in its first block is value 0 itself",
       [] {
         const auto t = write_term(RecordOption::Basic, run_of_docs(128, 0, 1, 0), false);
         // The skip length is 5, the last document 127 and the width 0 with bit 6 set. A strict
         // delta for document 0 would be -1, so the first value is stored without subtracting one.
         EXPECT_EQ(t.postings, (Bytes{0x85, 127, 0, 0, 0, 0x40}));
       }},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(PostingsFormatDeath, ANewTermWhileOneIsOpenStops) {
  VecSink p, pos, terms;
  auto s = FieldSerializer::open(RecordOption::Basic, std::nullopt, 0, p, &pos, terms);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->new_term("a", 0, false).ok());
  EXPECT_DEATH((void)(*s)->new_term("b", 0, false), "Called new_term, while the previous term was not closed.");
}

TEST(PostingsFormatDeath, PositionDeltasThatAreNotTheTermFrequencyStop) {
  VecSink p, pos, terms;
  auto s = FieldSerializer::open(RecordOption::WithFreqsAndPositions, std::nullopt, 0, p, &pos, terms);
  ASSERT_TRUE((*s)->new_term("a", 1, true).ok());
  const std::vector<uint32_t> deltas = {1, 2};
  // Frequency 3 with only two deltas: the serializer requires one delta per occurrence.
  EXPECT_DEATH((*s)->write_doc(0, 3, deltas), "position_deltas");
}

TEST(PostingsFormat, ATermNotAboveThePreviousIsRefusedAndWritesNothing) {
  VecSink p, pos, terms;
  auto s = FieldSerializer::open(RecordOption::WithFreqs, std::nullopt, 0, p, &pos, terms);
  ASSERT_TRUE((*s)->new_term("b", 1, true).ok());
  (*s)->write_doc(3, 1, {});
  ASSERT_TRUE((*s)->close_term().ok());
  // Taken after close_term, so that the bytes of "b" are already counted.
  const size_t before = p.bytes.size();
  auto again = (*s)->new_term("a", 1, true);
  EXPECT_FALSE(again.ok());
  // Closing after a refused new_term is allowed and adds no bytes to the postings; the serializer
  // still accepts "c" afterwards.
  EXPECT_TRUE((*s)->close_term().ok());
  EXPECT_EQ(p.bytes.size(), before);
  EXPECT_TRUE((*s)->new_term("c", 1, true).ok());
}

}  // namespace
}  // namespace skarvel
