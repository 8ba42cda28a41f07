// Segment writers of one index on threads of their own, as the indexing
// workers run them: each creates its segment, feeds it, finalizes it, its
// doc store compressing on a thread of its own, all four at once. Run
// under ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/store/document_encoding.h"
#include "skarvel/tests/indexer/segment_files.h"

namespace skarvel {
namespace {

using test::IndexFolder;
using test::must;

constexpr Field kBody = 0;  // text with positions and norms, stored
constexpr Field kSeq = 1;   // u64, indexed, fast and stored
constexpr Field kTag = 2;   // facet
constexpr uint32_t kThreads = 4;
constexpr uint32_t kDocsPerSegment = 3000;

// The order of the add_field calls matters: kBody, kSeq and kTag are used as the ids 0, 1 and 2 of
// these fields, while the checks find the seq column by its name.
Schema parallel_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry(
      "body", FieldType::str({TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"}, true, {}, false})));
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, true, false})));
  b.add_field(FieldEntry("tag", FieldType::facet({true})));
  return std::move(b).build();
}

// Document i of writer t: "common w<t> n<i mod 7>", seq i, facet t/<i mod 3>.
Document parallel_doc(uint32_t t, uint32_t i) {
  Document d;
  const std::string body = "common w" + std::to_string(t) + " n" + std::to_string(i % 7);
  must(d.add_leaf(kBody, LeafValue::str(body)), "body");
  must(d.add_leaf(kSeq, LeafValue::u64(i)), "seq");
  // The zero byte between the two facet levels is built as a one-character string, because
  // appending the literal "\0" would add nothing. Writer 2's document 4 gets "t2", a zero byte,
  // then "1".
  const std::string tag = "t" + std::to_string(t) + std::string(1, '\0') + std::to_string(i % 3);
  must(d.add_leaf(kTag, LeafValue::facet(tag)), "tag");
  return d;
}

// What a writer's thread hands back to the main thread: the segment with its document count set,
// and the opstamps finalize() returned.
struct Written {
  Segment segment;
  std::vector<Opstamp> opstamps;
};

TEST(SegmentWritersInParallel, FourWritersOfOneIndexEachWriteAWholeSegment) {
  IndexSettings settings;
  settings.docstore_blocksize = 4096;  // many blocks for each compressor thread
  settings.docstore_compress_dedicated_thread = true;
  const Schema schema = parallel_schema();
  IndexFolder folder(schema, settings);
  const Index& index = folder.index();

  // Sized before any thread starts, so the vector never reallocates and each thread assigns only
  // its own element, with no lock needed.
  std::vector<std::optional<Written>> written(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const Segment seg = new_segment(index);
      SegmentWriter w = must(SegmentWriter::for_segment(16'777'216, seg), "for_segment");
      // Opstamps run on from t * kDocsPerSegment, so the writers' ranges don't overlap: writer 1
      // stamps its document 5 with 3005.
      for (uint32_t i = 0; i < kDocsPerSegment; ++i)
        must(w.add_document(AddOperation{t * kDocsPerSegment + i, parallel_doc(t, i)}), "add_document");
      // Read before finalize(), which consumes the writer.
      const uint32_t max_doc = w.max_doc();
      std::vector<Opstamp> opstamps = must(std::move(w).finalize(), "finalize");
      written[t] = Written{index_segment(index, seg.meta().with_max_doc(max_doc)), std::move(opstamps)};
    });
  }
  // The joins must come before the checks: they make each thread's write to its slot visible here.
  for (std::thread& th : threads) th.join();

  for (uint32_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("writer " + std::to_string(t));
    ASSERT_TRUE(written[t].has_value());
    std::vector<Opstamp> want_opstamps;
    for (uint32_t i = 0; i < kDocsPerSegment; ++i) want_opstamps.push_back(t * kDocsPerSegment + i);
    EXPECT_EQ(written[t]->opstamps, want_opstamps);

    const SegmentReader reader = must(SegmentReader::open(written[t]->segment), "segment reader");
    ASSERT_EQ(reader.max_doc(), kDocsPerSegment);
    EXPECT_EQ(reader.num_docs(), kDocsPerSegment);
    const auto body = must(reader.inverted_index(kBody), "body");
    // A segment must hold its own writer's term and none of the others': in writer 2's, "w2" is in
    // all 3000 documents, and "w0", "w1" and "w3" are absent.
    for (uint32_t other = 0; other < kThreads; ++other) {
      const std::optional<TermInfo> own = must(body->get_term_info("w" + std::to_string(other)), "term info");
      EXPECT_EQ(own.has_value(), other == t) << "w" << other;
      if (own) {
        EXPECT_EQ(own->doc_freq, kDocsPerSegment);
      }
    }
    std::vector<test::Posting> want_common;
    // "common" occurs once in each document as its first word, hence frequency 1 and position 0.
    for (uint32_t i = 0; i < kDocsPerSegment; ++i) want_common.push_back({i, 1, {0}});
    EXPECT_EQ(test::postings_of(*body, "common"), want_common);
    // Each body has three words, so 9000 tokens in all.
    EXPECT_EQ(body->total_num_tokens(), 3u * kDocsPerSegment);

    const auto seq = must(reader.fast_fields().column_of_types(std::nullopt, "seq"), "seq column");
    ASSERT_TRUE(seq.has_value());
    std::vector<std::vector<uint64_t>> got_seq, want_seq;
    for (uint32_t i = 0; i < kDocsPerSegment; ++i) {
      got_seq.push_back(seq->first.values_for_doc(i));
      want_seq.push_back({i});
    }
    EXPECT_EQ(got_seq, want_seq);

    std::vector<std::vector<uint8_t>> want_stored(kDocsPerSegment);
    // The documents are built again from t and i, so the stored bytes are compared with a fresh
    // encoding, in document order.
    for (uint32_t i = 0; i < kDocsPerSegment; ++i)
      must(encode_stored_document(parallel_doc(t, i), schema, want_stored[i]), "encode");
    EXPECT_EQ(test::stored_docs_of(must(reader.get_store_reader(0), "store reader")), want_stored);
  }
}

}  // namespace
}  // namespace skarvel
