// Round trips through the real writers and readers against a vector model
// of (doc, tf, positions).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/tests/support/memory_segment.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

// The term frequency is not stored apart: it is positions.size(). Positions are kept ascending,
// the order the reader must return them in.
struct Posting {
  DocId doc;
  std::vector<uint32_t> positions;
};

// postings and deleted are both in ascending doc order, which the binary searches in the tests
// depend on. segment stays empty until make_corpus has fed every token and delete to the builder.
struct Corpus {
  uint32_t max_doc = 0;
  std::vector<Posting> postings;  // of the term "t"
  std::vector<DocId> deleted;
  std::optional<SegmentReader> segment;
};

// A term in doc_freq documents of a segment a bit larger, each occurrence at
// a random position among filler tokens; a few documents get a tf >= 256.
Corpus make_corpus(std::mt19937_64& rng, uint32_t doc_freq, RecordOption option, bool big_tf) {
  Corpus c;
  // Half as many documents again, plus three, lack the term: 128 gives a max_doc of 195, and even
  // 1 gives 4.
  c.max_doc = doc_freq + doc_freq / 2 + 3;
  std::vector<DocId> all(c.max_doc);
  for (DocId d = 0; d < c.max_doc; ++d) all[d] = d;
  // Taking a prefix of a shuffled list gives distinct random docs; sorting it restores the order
  // postings come in.
  std::shuffle(all.begin(), all.end(), rng);
  std::vector<DocId> docs(all.begin(), all.begin() + doc_freq);
  std::sort(docs.begin(), docs.end());
  test::MemorySegmentBuilder b(c.max_doc);
  b.add_field(0, option);
  for (DocId d : docs) {
    uint32_t tf = 1 + static_cast<uint32_t>(rng() % 4);
    if (big_tf && rng() % 50 == 0) tf = 256 + static_cast<uint32_t>(rng() % 300);
    // len is at least tf, so the resize of the shuffled positions below only shrinks them and
    // leaves tf distinct ones.
    const uint32_t len = tf + static_cast<uint32_t>(rng() % 30);
    std::vector<std::string> tokens(len, "f");
    std::vector<uint32_t> where(len);
    for (uint32_t i = 0; i < len; ++i) where[i] = i;
    std::shuffle(where.begin(), where.end(), rng);
    where.resize(tf);
    std::sort(where.begin(), where.end());
    for (uint32_t p : where) tokens[p] = "t";
    b.add_text(d, 0, tokens);
    c.postings.push_back({d, where});
  }
  for (DocId d = 0; d < c.max_doc; ++d)
    if (rng() % 7 == 0) {
      b.delete_doc(d);
      c.deleted.push_back(d);
    }
  // A segment without deletes has no alive bitset, and the count check needs one, so at least one
  // document is deleted.
  if (c.deleted.empty()) {
    b.delete_doc(c.max_doc - 1);
    c.deleted.push_back(c.max_doc - 1);
  }
  c.segment = b.build();
  return c;
}

// Returns a fresh cursor standing on the term's first document. It reports failure through
// invariant_failed because gtest's ASSERT macros work only in functions returning void.
SegmentPostings open(const Corpus& c, RecordOption requested) {
  auto inv = c.segment->inverted_index(0);
  if (!inv.ok()) invariant_failed("open: " + inv.error().to_string());
  auto p = (*inv)->read_postings("t", requested);
  if (!p.ok() || !p->has_value()) invariant_failed("open: postings");
  return std::move(**p);
}

// What can be read back is the lesser of what the field recorded and what the caller requested,
// which relies on RecordOption being ordered from Basic upwards. Without frequencies every
// document reads as tf 1. A failed ASSERT leaves only this helper, not the calling test.
void expect_current(SegmentPostings& p, const Posting& want, RecordOption field, RecordOption requested) {
  const RecordOption eff = std::min(field, requested);
  ASSERT_EQ(p.doc(), want.doc);
  ASSERT_EQ(p.term_freq(), eff >= RecordOption::WithFreqs ? want.positions.size() : 1u) << "doc " << want.doc;
  if (eff == RecordOption::WithFreqsAndPositions) {
    std::vector<uint32_t> pos;
    p.positions(pos);
    ASSERT_EQ(pos, want.positions) << "doc " << want.doc;
  } else {
    ASSERT_FALSE(p.has_positions());
  }
}

// Chosen around the block length of 128: 127 is all tail, 128 one block with no tail, 129 a block
// and a tail of one, and 10000 is 78 blocks and a tail of 16.
const uint32_t kDocFreqs[] = {1, 5, 70, 127, 128, 129, 256, 300, 10000};
const RecordOption kOptions[] = {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions};

// Each way of moving through the postings gets its own fresh cursor, for every pair of recorded
// and requested option, and is compared with the sorted model.
TEST(PostingsModel, WalksSeeksFillsAndCountsAgreeWithTheModel) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "KAVRO_SEED=" << seed);
  for (uint32_t doc_freq : kDocFreqs) {
    // Only the 10000 case can be dropped, when sanitizers lower the step budget; sizes up to 300
    // run regardless.
    if (doc_freq > kavro::test::sanitized_steps(10000) && doc_freq > 300) continue;
    for (RecordOption field : kOptions) {
      const Corpus c = make_corpus(rng, doc_freq, field, doc_freq >= 256);
      SCOPED_TRACE(::testing::Message() << "doc_freq " << doc_freq << " field " << record_option_name(field));
      for (RecordOption requested : kOptions) {
        // advance, every document.
        {
          SegmentPostings p = open(c, requested);
          EXPECT_EQ(p.size_hint(), doc_freq);
          for (const Posting& want : c.postings) {
            expect_current(p, want, field, requested);
            p.advance();
          }
          EXPECT_EQ(p.doc(), TERMINATED);
          EXPECT_EQ(p.advance(), TERMINATED);
          EXPECT_TRUE(p.status().ok());
        }
        // seeks at distances 1, 10 and 1000 from the current doc.
        for (uint32_t dist : {1u, 10u, 1000u}) {
          SegmentPostings p = open(c, requested);
          while (p.doc() != TERMINATED) {
            // The target lies past the current doc, so each seek moves forward and the loop ends.
            // Distance 1 acts like advance, while 1000 can skip whole blocks in the largest
            // corpus.
            const DocId target = p.doc() + dist;
            const DocId got = p.seek(target);
            // The model's answer is its first document at or after the target.
            auto it = std::lower_bound(c.postings.begin(), c.postings.end(), target,
                                       [](const Posting& a, DocId t) { return a.doc < t; });
            if (it == c.postings.end()) {
              ASSERT_EQ(got, TERMINATED);
            } else {
              expect_current(p, *it, field, requested);
            }
          }
        }
        // seek_danger at random targets, present or not.
        {
          SegmentPostings p = open(c, requested);
          DocId target = 0;
          while (true) {
            target += static_cast<DocId>(rng() % 40);
            const SeekDangerResult r = p.seek_danger(target);
            auto it = std::lower_bound(c.postings.begin(), c.postings.end(), target,
                                       [](const Posting& a, DocId t) { return a.doc < t; });
            const bool present = it != c.postings.end() && it->doc == target;
            ASSERT_EQ(r.found, present) << target;
            if (present) {
              expect_current(p, *it, field, requested);
            } else {
              // On a miss only a bound is promised: r.doc is beyond the target but need not be a
              // document of the term, so it is not compared with the model.
              ASSERT_GT(r.doc, target);
            }
            if (it == c.postings.end()) break;
            // The next target passes both the old one and wherever the cursor stands, so after the
            // first call no target lies behind the cursor.
            target = std::max(target, p.doc()) + 1;
            if (p.doc() == TERMINATED) break;
          }
          // TERMINATED is not a document, so asking for it reports not found even at the end.
          EXPECT_EQ(p.seek_danger(TERMINATED), (SeekDangerResult{false, TERMINATED}));
        }
        // fill_buffer in chunks of at most 64.
        {
          SegmentPostings p = open(c, requested);
          // Left uninitialized: only the first n entries of each fill are read.
          std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buf;
          std::vector<DocId> got;
          size_t n;
          while ((n = p.fill_buffer(buf)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
          std::vector<DocId> want;
          for (const Posting& x : c.postings) want.push_back(x.doc);
          ASSERT_EQ(got, want);
          EXPECT_EQ(p.doc(), TERMINATED);
        }
        // count with and without the alive bitset, from the middle on.
        {
          SegmentPostings p = open(c, requested);
          // Starting a third of the way in puts the cursor inside a block: 10000 / 3 = 3333 is
          // entry 5 of block 26. The current document still counts, so the model sums from index
          // skip.
          const size_t skip = c.postings.size() / 3;
          for (size_t i = 0; i < skip; ++i) p.advance();
          uint32_t want = 0;
          for (size_t i = skip; i < c.postings.size(); ++i)
            want += std::binary_search(c.deleted.begin(), c.deleted.end(), c.postings[i].doc) ? 0 : 1;
          ASSERT_NE(c.segment->alive_bitset(), nullptr);
          EXPECT_EQ(p.count(*c.segment->alive_bitset()), want);
          // Counting uses up the cursor, so the second count needs its own, advanced equally far.
          SegmentPostings q = open(c, requested);
          for (size_t i = 0; i < skip; ++i) q.advance();
          EXPECT_EQ(q.count_including_deleted(), c.postings.size() - skip);
        }
      }
    }
  }
}

// A target past the last valid doc id ends the set from any block, however
// many blocks lie between, and seeking on from there stays at the end.
TEST(PostingsModel, SeekPastTerminatedEndsTheSet) {
  std::mt19937_64 rng(2);
  // A tail alone, one full block without a tail, and two blocks with a tail.
  for (uint32_t doc_freq : {5u, 128u, 300u}) {
    SCOPED_TRACE(::testing::Message() << "doc_freq " << doc_freq);
    const Corpus c = make_corpus(rng, doc_freq, RecordOption::WithFreqs, false);
    SegmentPostings p = open(c, RecordOption::WithFreqs);
    EXPECT_EQ(p.seek(TERMINATED + 1), TERMINATED);
    EXPECT_EQ(p.seek(UINT32_MAX), TERMINATED);
    EXPECT_EQ(p.advance(), TERMINATED);
    EXPECT_TRUE(p.status().ok());
  }
}

TEST(PostingsModel, FillBufferOnSeventyDocsGives64Then6Then0) {
  std::mt19937_64 rng(1);
  const Corpus c = make_corpus(rng, 70, RecordOption::WithFreqs, false);
  SegmentPostings p = open(c, RecordOption::WithFreqs);
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buf;
  EXPECT_EQ(p.fill_buffer(buf), 64u);
  EXPECT_EQ(p.fill_buffer(buf), 6u);
  EXPECT_EQ(p.fill_buffer(buf), 0u);
}

// The writer's block-max pair is the argmax of tf / (tf + norm) over the
// block under the segment's average, the later document on ties.
TEST(PostingsModel, BlockMaxPairIsTheBruteForceArgmax) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  // 2000 documents make 15 full blocks; the 80 left over form the tail, which has no pair to
  // check.
  const Corpus c = make_corpus(rng, 2000, RecordOption::WithFreqs, true);
  auto inv = c.segment->inverted_index(0);
  const float avg = (*inv)->segment_average_fieldnorm();
  const auto bm25 = Bm25Weight::for_one_term(2000, c.max_doc, avg);
  auto norms = c.segment->fieldnorm_readers()->field_reader(0);
  ASSERT_TRUE(norms.ok() && norms->has_value());
  auto info = (*inv)->get_term_info("t");
  ASSERT_TRUE(info.ok() && info->has_value());
  auto block = (*inv)->read_block_postings_from_terminfo(**info, RecordOption::WithFreqs);
  ASSERT_TRUE(block.ok());
  size_t i = 0;
  for (size_t b = 0; b < 2000 / 128; ++b) {
    int best = 0;
    float best_v = -1;
    for (int k = 0; k < 128; ++k) {
      const Posting& x = c.postings[i + k];
      const float tf = static_cast<float>(x.positions.size());
      const float v = tf / (tf + bm25.norm_cache()[(*norms)->id_of_doc(x.doc)]);
      // Using >= lets a later document replace an equal one, which is the tie rule the writer must
      // match.
      if (v >= best_v) {
        best_v = v;
        best = k;
      }
    }
    const Posting& want = c.postings[i + best];
    const SkipBlockInfo& info = block->skip_reader().block_info();
    ASSERT_EQ(info.block_max_fieldnorm_id, (*norms)->id_of_doc(want.doc)) << "block " << b << " seed " << seed;
    const uint32_t tf = static_cast<uint32_t>(want.positions.size());
    // Large frequencies saturate: 254 reads back as 254, but 255 and above as UINT32_MAX, so the
    // bound cannot fall below the true frequency's score.
    ASSERT_EQ(info.block_max_tf, tf >= 255 ? UINT32_MAX : tf);
    // The bound holds for every doc of the block under the segment's own average.
    const Score bound = block->block_max_score(bm25, avg);
    for (int k = 0; k < 128; ++k) {
      const Posting& x = c.postings[i + k];
      ASSERT_LE(bm25.score((*norms)->id_of_doc(x.doc), static_cast<uint32_t>(x.positions.size())), bound);
    }
    // The skip entry, the bound and the scores all belong to the current block, so the reader
    // moves only after they are checked.
    block->advance();
    i += 128;
  }
}

// Every document of a block scores at most the block's bound, whatever the
// searcher's average length; the tail and blocks of a field written without
// norms are bounded by the weight itself.
TEST(PostingsModel, BlockBoundsHoldUnderAnySearcherAverage) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "KAVRO_SEED=" << seed);
  // Lengths near the term frequency, where rounding a length down hurts most;
  // enough blocks that a bound taken under the searcher's average alone
  // (which some block's other document beats) is caught.
  const uint32_t kMaxDoc = static_cast<uint32_t>(kavro::test::sanitized_steps(20000));
  test::MemorySegmentBuilder b(kMaxDoc);
  b.add_field(0, RecordOption::WithFreqs);
  b.add_field(1, RecordOption::WithFreqs, /*fieldnorms=*/false);
  std::vector<std::pair<DocId, uint32_t>> model;
  for (DocId d = 0; d < kMaxDoc; ++d) {
    if (rng() % 3 == 0) continue;
    // One document in four draws from 1 to 400 and the others from 1 to 5, mixing saturated and
    // small frequencies in a block.
    const uint32_t tf = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? 400 : 5));
    const uint32_t extra = static_cast<uint32_t>(rng() % 40);
    for (uint32_t i = 0; i < tf; ++i) b.add_token(d, 0, "t", i);
    for (uint32_t i = 0; i < extra; ++i) b.add_token(d, 0, "f", tf + i);
    // The same documents carry the term in field 1, so its postings also fill packed blocks.
    b.add_token(d, 1, "t", 0);
    model.push_back({d, tf});
  }
  const auto seg = b.build();
  auto inv = seg.inverted_index(0);
  const float seg_avg = (*inv)->segment_average_fieldnorm();
  auto norms = seg.fieldnorm_readers()->field_reader(0);
  ASSERT_TRUE(norms.ok() && norms->has_value());
  for (float factor : {0.5f, 1.0f, 1.3f, 2.0f, 7.0f}) {
    SCOPED_TRACE(::testing::Message() << "searcher average x" << factor);
    // The boost has to reach the weight, the scores and the bound alike, or the comparisons below
    // would fail.
    const auto weight = Bm25Weight::for_one_term(model.size(), kMaxDoc, seg_avg * factor).boost_by(1.5f);
    auto info = (*inv)->get_term_info("t");
    auto block = (*inv)->read_block_postings_from_terminfo(**info, RecordOption::WithFreqs);
    ASSERT_TRUE(block.ok());
    size_t i = 0;
    // Ends at the tail, the first block that is not Packed. i runs on across blocks, keeping the
    // model in step with the decoded docs.
    while (block->skip_reader().block_info().kind == SkipBlockInfo::Kind::Packed) {
      // The stored pair was picked under the segment's average, so that average is passed along
      // with a weight built for a different one.
      const Score bound = block->block_max_score(weight, seg_avg);
      // tf / (tf + norm) stays below 1, so a bound above the weight would be needlessly loose.
      ASSERT_LE(bound, weight.weight());
      for (size_t k = 0; k < kBlockLen; ++k, ++i) {
        const auto [doc, tf] = model[i];
        ASSERT_EQ(block->docs()[k], doc);
        ASSERT_LE(weight.score((*norms)->id_of_doc(doc), tf), bound) << "doc " << doc;
      }
      block->advance();
    }
    EXPECT_EQ(block->block_max_score(weight, seg_avg), weight.weight());
  }
  // A field without norms wrote (0, 0) pairs: bounded by the weight.
  auto plain = seg.inverted_index(1);
  auto info = (*plain)->get_term_info("t");
  auto block = (*plain)->read_block_postings_from_terminfo(**info, RecordOption::WithFreqs);
  ASSERT_TRUE(block.ok());
  // Makes sure the pair checked next comes from a real skip entry and not from the tail, which is
  // bounded by the weight anyway.
  ASSERT_EQ(block->skip_reader().block_info().kind, SkipBlockInfo::Kind::Packed);
  EXPECT_EQ(block->skip_reader().block_info().block_max_tf, 0u);
  const auto weight = Bm25Weight::for_one_term(model.size(), kMaxDoc, 1.0f);
  EXPECT_EQ(block->block_max_score(weight, (*plain)->segment_average_fieldnorm()), weight.weight());
}

}  // namespace
}  // namespace skarvel
