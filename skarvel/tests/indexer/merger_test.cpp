// The index merger over segments committed by the index writer: the merged
// segment holds what the inputs' alive documents held, in the stacked order
// (every term's postings, norms, fast values and stored bytes), with the
// estimated token totals; stores stacked or copied as their inputs allow;
// inputs without alive documents, missing norms, the document limit, and
// deletes advanced on copies of the entries.
#include "skarvel/src/indexer/merger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <skarvel/document.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/term.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/doc_id_mapping.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/indexer/updater_fakes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

using test::must;

// The field numbers follow the order of the add_field calls in merge_schema, so a field added or
// moved there has to be matched here.
constexpr Field kId = 0;    // u64: indexed, fast, stored
constexpr Field kBody = 1;  // text with positions and (by default) norms, stored
constexpr Field kTag = 2;   // raw text, doc ids only, no norms

// The two parameters vary what a merge needs its inputs to agree on: whether the body has norms,
// and what the tag's postings record. Tests that merge a segment written under another schema pass
// differing values, while the others take the defaults.
Schema merge_schema(bool body_norms = true, RecordOption tag_record = RecordOption::Basic) {
  SchemaBuilder b;
  // Both uses of the id depend on these options: commit() deletes by a term on it, so it must be
  // indexed, and first_id() and the stacking check read its column, so it must be fast.
  b.add_field(FieldEntry("id", FieldType::u64(NumericOptions{true, false, true, true, false})));
  b.add_field(FieldEntry(
      "body", FieldType::str(
                  {TextFieldIndexing{RecordOption::WithFreqsAndPositions, body_norms, "default"}, true, {}, false})));
  b.add_field(FieldEntry("tag", FieldType::str({TextFieldIndexing{tag_record, false, "raw"}, false, {}, false})));
  return std::move(b).build();
}

// Words repeat within and across documents, so terms have several
// documents, frequencies above 1 and positions far apart.
std::string body_text(std::mt19937& rng, size_t words) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "zeta"};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

struct Doc {
  uint64_t id;
  std::string body;
};

// An index in a scratch folder, written through the index writer: each
// batch committed is one segment.
class MergeIndex {
 public:
  explicit MergeIndex(IndexSettings settings = {}, Schema schema = merge_schema())
      : index_(
            must(EngineIndexBuilder().schema(std::move(schema)).settings(settings).create_at(scratch_.path().string()),
                 "create index")) {}

  const Index& index() const { return index_; }
  const std::filesystem::path& root() const { return scratch_.path(); }

  // One segment per batch, then the deletes of `deleted_ids` in one commit.
  void commit(const std::vector<std::vector<Doc>>& batches, const std::set<uint64_t>& deleted_ids = {}) {
    // One indexing thread keeps a batch from being spread over several workers, which could
    // otherwise leave more than one segment per batch and break the tests that count segments.
    IndexWriter writer = must(index_.writer_with_num_threads(1, 64 << 20), "writer");
    for (const std::vector<Doc>& batch : batches) {
      for (const Doc& d : batch) {
        IndexDocument doc;
        must(doc.add_u64(kId, d.id), "id");
        must(doc.add_text(kBody, d.body), "body");
        // Ids 0, 3 and 6 share the tag "t0", so with batches of a few documents the same tag term
        // turns up in several segments and its postings have to be joined by the merge.
        must(doc.add_text(kTag, fmt::format("t{}", d.id % 3)), "tag");
        must(writer.add_document(std::move(doc)), "add");
      }
      must(must(writer.prepare_commit(), "prepare").commit(), "commit");
    }
    if (!deleted_ids.empty()) {
      // The deletes are sent only after the batches are committed, so they come later than the
      // documents they name and hit segments already written. The inputs thus reach the merge with
      // deleted documents still in their files.
      for (const uint64_t id : deleted_ids) must(writer.delete_term(Term::from_u64(kId, id)), "delete");
      must(must(writer.prepare_commit(), "prepare").commit(), "commit");
    }
  }

  // The committed segments, in the order of their first document's id.
  std::vector<Segment> segments() const {
    std::vector<Segment> out;
    for (const SegmentMeta& m : must(load_metas(index_), "meta.json").segments) out.push_back(index_segment(index_, m));
    // The merge stacks its inputs in the order given, and expected ids are worked out from that
    // order, so the order is fixed here by content and not left to the order in meta.json. The ids
    // ascend from batch to batch in these tests, which makes this the commit order.
    std::sort(out.begin(), out.end(), [&](const Segment& a, const Segment& b) { return first_id(a) < first_id(b); });
    return out;
  }

  // The merged segment of `inputs`, opened.
  SegmentReader merge(std::span<const Segment> inputs) const {
    // The inputs are read under this index's schema, whatever schema they were written with. An
    // adopted segment can therefore disagree with it, and the test of foreign inputs relies on
    // that.
    IndexMerger merger = must(IndexMerger::open(index_.schema(), inputs), "merger");
    const Segment target = new_segment(index_);
    // write() consumes the merger and returns the number of documents written. The target's own
    // meta was made before that number was known, so the reader is opened on a copy of the meta
    // that carries it.
    const uint32_t max_doc =
        must(std::move(merger).write(must(SegmentSerializer::for_segment(target), "serializer")), "merge");
    return must(SegmentReader::open(index_segment(index_, target.meta().with_max_doc(max_doc))), "merged reader");
  }

  // Puts a segment of `other` into this index: its files copied, a meta of
  // its id. REQUIRES: no deletes in it.
  Segment adopt(const MergeIndex& other, const Segment& segment) const {
    // The delete component is left out of this list, which is why the segment may hold no deletes:
    // they would be lost and its deleted documents would come back. copy_file fails on a file that
    // already exists, so a segment can be adopted only once per index.
    for (const SegmentComponent c :
         {SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms, SegmentComponent::Terms,
          SegmentComponent::Postings, SegmentComponent::Positions}) {
      const std::string name = segment.relative_path(c);
      std::filesystem::copy_file(other.root() / name, root() / name);
    }
    // The meta keeps the old id because the copied files keep their names, and a fresh id would
    // lead to other names.
    return index_segment(index_, index_inventory(index_).new_segment_meta(segment.id(), segment.meta().max_doc()));
  }

 private:
  uint64_t first_id(const Segment& s) const {
    const SegmentReader r = must(SegmentReader::open(s), "reader");
    const auto column = must(r.fast_fields().column_of_types(std::nullopt, "id"), "id column");
    // Document 0 is read without asking the alive bitset, so a segment whose first document is
    // deleted still sorts by the id it was written with. A segment of no documents has no value to
    // read and sorts last.
    return r.max_doc() == 0 ? UINT64_MAX : column->first.values_for_doc(0).at(0);
  }

  // Must stay declared before index_: members are initialized in declaration order and index_ is
  // created inside this folder. Destruction runs the other way, so the index goes before its
  // folder.
  kavro::ScratchDir scratch_;
  Index index_;
};

// Ids run on from `first` without gaps, and a body has between 1 and `words` words, so it is never
// empty. The generator is shared with the caller, so adding or reordering calls changes the texts
// that follow.
std::vector<Doc> docs(uint64_t first, size_t n, std::mt19937& rng, size_t words = 6) {
  std::vector<Doc> out;
  for (size_t i = 0; i < n; ++i) out.push_back({first + i, body_text(rng, 1 + rng() % words)});
  return out;
}

// The token total the merger writes for a field: recorded where nothing is
// deleted, else the alive documents' norm lengths, else pro rata.
uint64_t estimated_tokens(const std::vector<SegmentReader>& inputs, Field field) {
  uint64_t total = 0;
  for (const SegmentReader& r : inputs) {
    // An input with nothing alive adds nothing, and skipping it also keeps a max_doc of 0 out of
    // the division below.
    if (r.num_docs() == 0) continue;
    const uint64_t recorded = must(r.inverted_index(field), "index")->total_num_tokens();
    if (r.num_deleted_docs() == 0) {
      total += recorded;
      continue;
    }
    const std::optional<FieldNormReader> norms = must(r.fieldnorm_readers()->field_reader(field), "norms");
    if (!norms) {
      // Each input's share is cut to a whole number before it is added: 10 recorded tokens with 3
      // of 4 documents alive give 7.5, counted as 7. The result is compared for equality with the
      // merged total, so rounding once at the end instead could be off by one. The tag field comes
      // this way, having no norms.
      total += static_cast<uint64_t>(static_cast<double>(recorded) * r.num_docs() / r.max_doc());
      continue;
    }
    for (DocId d = 0; d < r.max_doc(); ++d) {
      // The bitset is used without a null check because inputs without deletes have already left
      // the loop above.
      if (r.alive_bitset()->contains(d)) total += norms->length_of_doc(d);
    }
  }
  return total;
}

// Checks that `merged` holds exactly the alive documents of `segments`,
// stacked: the inputs with alive documents in order, each one's alive
// documents in id order.
void expect_stacked_merge_of(std::span<const Segment> segments, const SegmentReader& merged) {
  std::vector<SegmentReader> inputs;
  for (const Segment& s : segments) {
    SegmentReader r = must(SegmentReader::open(s), "input reader");
    // Inputs without alive documents are dropped before they are numbered, so the input indexes
    // below count only the kept ones and may differ from positions in `segments`.
    if (r.num_docs() > 0) inputs.push_back(std::move(r));
  }
  struct Old {
    size_t input;
    DocId doc;
  };
  std::vector<Old> stacked;
  // The reverse of `stacked`: old id to new id for each kept input, empty for a deleted document.
  // With documents 0 and 2 alive in a first input of three and both alive in a second of two, the
  // first maps to 0, none, 1 and the second to 2, 3.
  std::vector<std::vector<std::optional<DocId>>> new_id(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    new_id[i].resize(inputs[i].max_doc());
    for (DocId d = 0; d < inputs[i].max_doc(); ++d) {
      // A null bitset means that the input has no deletes, so all its documents are kept.
      if (inputs[i].alive_bitset() != nullptr && !inputs[i].alive_bitset()->contains(d)) continue;
      new_id[i][d] = static_cast<DocId>(stacked.size());
      stacked.push_back({i, d});
    }
  }
  ASSERT_EQ(merged.max_doc(), stacked.size());
  EXPECT_EQ(merged.num_deleted_docs(), 0u);

  for (const Field field : {kId, kBody, kTag}) {
    SCOPED_TRACE(fmt::format("field {}", field));
    const auto merged_index = must(merged.inverted_index(field), "merged index");
    // The set removes terms repeated between inputs and sorts them bytewise, the order in which
    // the merged dictionary is expected to list them further down.
    std::set<std::string> all_terms;
    for (const SegmentReader& r : inputs) {
      for (std::string& t : test::terms_of(*must(r.inverted_index(field), "index"))) all_terms.insert(std::move(t));
    }
    std::vector<std::string> want_terms;
    for (const std::string& term : all_terms) {
      std::vector<test::Posting> want;
      // New ids grow with the input and, within one input, with the old id. Walking the inputs in
      // order therefore yields the expected postings already sorted, and they can be compared as
      // they are.
      for (size_t i = 0; i < inputs.size(); ++i) {
        for (test::Posting p : test::postings_of(*must(inputs[i].inverted_index(field), "index"), term)) {
          if (!new_id[i][p.doc]) continue;
          p.doc = *new_id[i][p.doc];
          want.push_back(std::move(p));
        }
      }
      // A term held only by deleted documents must vanish from the merged dictionary, so it is
      // kept out of want_terms too.
      if (want.empty()) continue;
      want_terms.push_back(term);
      EXPECT_EQ(test::postings_of(*merged_index, term), want) << "term " << term;
      const std::optional<TermInfo> info = must(merged_index->get_term_info(term), "term info");
      ASSERT_TRUE(info.has_value()) << term;
      // The document frequency has to be counted anew: inputs with frequencies 3 and 2, one of
      // those documents deleted, must give 4 and not 5.
      EXPECT_EQ(info->doc_freq, want.size()) << term;
    }
    EXPECT_EQ(test::terms_of(*merged_index), want_terms);
    EXPECT_EQ(merged_index->total_num_tokens(), estimated_tokens(inputs, field));
  }

  const FieldNormReader merged_norms = *must(merged.fieldnorm_readers()->field_reader(kBody), "merged norms");
  const auto merged_ids = must(merged.fast_fields().column_of_types(std::nullopt, "id"), "merged id column");
  ASSERT_TRUE(merged_ids.has_value());
  const std::vector<std::vector<uint8_t>> merged_stored =
      test::stored_docs_of(must(merged.get_store_reader(0), "merged store"));
  ASSERT_EQ(merged_stored.size(), stacked.size());
  // Each input's store is read whole, once, and then indexed by old document id. This needs
  // deleted documents to keep their places in the list; without them, later entries would shift.
  std::vector<std::vector<std::vector<uint8_t>>> input_stored;
  for (const SegmentReader& r : inputs)
    input_stored.push_back(test::stored_docs_of(must(r.get_store_reader(0), "store")));
  for (DocId n = 0; n < stacked.size(); ++n) {
    const SegmentReader& r = inputs[stacked[n].input];
    const DocId d = stacked[n].doc;
    SCOPED_TRACE(fmt::format("new doc {} (input {} doc {})", n, stacked[n].input, d));
    // The norm ids are compared, not the lengths they stand for, so the stored value itself has to
    // come through the merge unchanged.
    EXPECT_EQ(merged_norms.id_of_doc(n), must(r.fieldnorm_readers()->field_reader(kBody), "norms")->id_of_doc(d));
    const auto ids = must(r.fast_fields().column_of_types(std::nullopt, "id"), "id column");
    EXPECT_EQ(merged_ids->first.values_for_doc(n), ids->first.values_for_doc(d));
    EXPECT_EQ(merged_stored[n], input_stored[stacked[n].input][d]);
  }
}

struct ChurnCase {
  const char* name;
  unsigned seed;
  double delete_share;  // of each document, drawn
  bool delete_a_whole_segment;
};

class MergeEquivalence : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(MergeEquivalence, TheMergedSegmentHoldsTheAliveDocumentsStackedInInputOrder) {
  const ChurnCase& c = GetParam();
  std::mt19937 rng(c.seed);
  MergeIndex index;
  std::vector<std::vector<Doc>> batches;
  uint64_t next = 0;
  // Four batches of 1 to 60 documents with bodies of up to 40 words. Ids continue from one batch
  // to the next, so an id belongs to one document of the whole index and a delete by id hits just
  // that one.
  for (int b = 0; b < 4; ++b) {
    batches.push_back(docs(next, 1 + rng() % 60, rng, 40));
    next += batches.back().size();
  }
  std::set<uint64_t> deleted;
  // The standard fixes the numbers of mt19937 but not how this distribution uses them, so the same
  // seed may delete other ids under another standard library. Nothing below may count on
  // particular ids.
  std::bernoulli_distribution del(c.delete_share);
  for (uint64_t id = 0; id < next; ++id) {
    if (del(rng)) deleted.insert(id);
  }
  if (c.delete_a_whole_segment) {
    // These come on top of the ids drawn above, and the set absorbs those drawn already. With a
    // share of 0 they are the only deletes, so the other three inputs have none.
    for (const Doc& d : batches[1]) deleted.insert(d.id);
  }
  index.commit(batches, deleted);
  const std::vector<Segment> segments = index.segments();
  expect_stacked_merge_of(segments, index.merge(segments));
}

INSTANTIATE_TEST_SUITE_P(Churn, MergeEquivalence,
                         ::testing::Values(ChurnCase{"NoDeletes", 1, 0.0, false},
                                           ChurnCase{"SomeDeletes", 2, 0.3, false},
                                           ChurnCase{"MostDeleted", 3, 0.8, false},
                                           ChurnCase{"OneSegmentAllDeleted", 4, 0.2, true},
                                           ChurnCase{"OneSegmentAllDeletedNoOtherDeletes", 5, 0.0, true}),
                         [](const ::testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

TEST(IndexMerger, WithoutDeletesEveryInputKeepsItsIdsShiftedByTheInputsBeforeIt) {
  std::mt19937 rng(7);
  MergeIndex index;
  index.commit({docs(0, 5, rng), docs(5, 3, rng)});
  const std::vector<Segment> segments = index.segments();
  const IndexMerger merger = must(IndexMerger::open(index.index().schema(), segments), "merger");
  const SegmentDocIdMapping mapping = SegmentDocIdMapping::stacked(merger.readers());
  EXPECT_EQ(mapping.mapping_type(), MappingType::Stacked);
  std::vector<columnar::OldRow> want;
  // Rows are pairs of input and old id: new ids 0 to 4 come from the first input and 5 to 7 from
  // the second, so the second's old id 1 becomes 6.
  for (DocId d = 0; d < 5; ++d) want.push_back({0, d});
  for (DocId d = 0; d < 3; ++d) want.push_back({1, d});
  EXPECT_EQ(std::vector<columnar::OldRow>(mapping.new_to_old().begin(), mapping.new_to_old().end()), want);
  EXPECT_EQ(mapping.old_to_new(1), (std::vector<std::optional<DocId>>{5, 6, 7}));
  EXPECT_FALSE(mapping.columnar_mapping().has_deletes());
}

TEST(IndexMerger, DeletedDocumentsLeaveTheMappingAndInputsWithoutAliveDocumentsGetNoReader) {
  std::mt19937 rng(8);
  MergeIndex index;
  // Segment 0 loses ids 1 and 3, segment 1 everything.
  index.commit({docs(0, 4, rng), docs(4, 2, rng), docs(6, 2, rng)}, {1, 3, 4, 5});
  const std::vector<Segment> segments = index.segments();
  const IndexMerger merger = must(IndexMerger::open(index.index().schema(), segments), "merger");
  ASSERT_EQ(merger.readers().size(), 2u);
  EXPECT_EQ(merger.max_doc(), 4u);
  const SegmentDocIdMapping mapping = SegmentDocIdMapping::stacked(merger.readers());
  EXPECT_EQ(mapping.mapping_type(), MappingType::StackedWithDeletes);
  // The first number is a position among the merger's readers, not among the segments passed in.
  // The emptied segment has no reader, so input 1 here is the third segment, and its two documents
  // take new ids 2 and 3.
  EXPECT_EQ(std::vector<columnar::OldRow>(mapping.new_to_old().begin(), mapping.new_to_old().end()),
            (std::vector<columnar::OldRow>{{0, 0}, {0, 2}, {1, 0}, {1, 1}}));
  EXPECT_EQ(mapping.old_to_new(0), (std::vector<std::optional<DocId>>{0, std::nullopt, 1, std::nullopt}));
  EXPECT_TRUE(mapping.columnar_mapping().has_deletes());
}

// Doc ids where the store's blocks start.
std::set<uint32_t> block_starts(const StoreReader& store) {
  // There is one checkpoint per block, so the size of this set is also the number of blocks.
  std::set<uint32_t> out;
  CheckpointIter it = store.block_checkpoints();
  while (std::optional<Checkpoint> c = must(it.next(), "checkpoint")) out.insert(c->doc_start);
  return out;
}

struct StoreCase {
  const char* name;
  size_t second_docs;  // three a block
  bool delete_in_second;
  bool second_uncompressed;
  bool stacked;
};

class StoreMerge : public ::testing::TestWithParam<StoreCase> {};

// The first input (4 documents: a full block and one of 1) is always copied,
// so the merged store's block that holds its last document is still open
// when the second input comes: copied, the second's first documents join
// it; stacked, the second's blocks start right after it, unchanged.
TEST_P(StoreMerge, AnInputIsStackedOnlyWithSixBlocksNoDeletesAndTheSameCompressor) {
  const StoreCase& c = GetParam();
  // Bodies of about 1000 bytes: three fit a block of 2500, a fourth closes it.
  IndexSettings settings;
  settings.docstore_blocksize = 2500;
  std::mt19937 rng(9);
  // A body is 990 copies of one letter, a space and a word of four or five letters, so 995 or 996
  // characters: even enough that the blocks fill alike. The letter changes from one document to
  // the next, so a misplaced document shows in the stored bytes.
  const auto big_docs = [&](uint64_t first, size_t n) {
    std::vector<Doc> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back({first + i, std::string(990, 'a' + static_cast<char>(i % 26)) + " " + body_text(rng, 1)});
    return out;
  };
  MergeIndex index(settings);
  IndexSettings uncompressed = settings;
  uncompressed.docstore_compression = Compressor::None;
  MergeIndex other(uncompressed);

  MergeIndex& second_home = c.second_uncompressed ? other : index;
  if (c.second_uncompressed) {
    index.commit({big_docs(0, 4)});
    second_home.commit({big_docs(100, c.second_docs)});
  } else {
    // Id 101 is the second document of the second input. Deleting it leaves the store file as it
    // was, so the block count checked below still holds and the delete alone decides against
    // stacking.
    index.commit({big_docs(0, 4), big_docs(100, c.second_docs)},
                 c.delete_in_second ? std::set<uint64_t>{101} : std::set<uint64_t>{});
  }
  std::vector<Segment> segments = index.segments();
  // The adopted segment is appended after the sort, which keeps it second, as its ids from 100 on
  // would have placed it.
  if (c.second_uncompressed) segments.push_back(index.adopt(other, other.segments().at(0)));
  ASSERT_EQ(segments.size(), 2u);

  const SegmentReader second = must(SegmentReader::open(segments[1]), "second");
  const StoreReader second_store = must(second.get_store_reader(0), "second store");
  // The division rounds up: 15 documents give 5 blocks, 18 give 6 and 21 give 7. The cases test
  // the threshold of six only while this holds, so it is asserted first.
  ASSERT_EQ(block_starts(second_store).size(), (c.second_docs + 2) / 3) << "three documents a block";
  ASSERT_EQ(block_starts(must(must(SegmentReader::open(segments[0]), "first").get_store_reader(0), "first store")),
            (std::set<uint32_t>{0, 3}));

  const SegmentReader merged = index.merge(segments);
  const StoreReader merged_store = must(merged.get_store_reader(0), "merged store");
  // The second input's first document gets new id 4. When copied, it joins the block begun at 3,
  // so no block starts at 4; when stacked, its own first block starts there.
  EXPECT_EQ(block_starts(merged_store).count(4), c.stacked ? 1u : 0u);
  if (c.stacked) {
    // The second's compressed blocks, byte for byte, end the merged ones.
    const OwnedBytes want = must(second_store.block_data().read_bytes(), "second blocks");
    const OwnedBytes got = must(merged_store.block_data().read_bytes(), "merged blocks");
    // The comparison steps back from the end of the merged blocks by the length of the second's,
    // so this has to stop the test before that would pass the beginning.
    ASSERT_GE(got.len(), want.len());
    EXPECT_TRUE(std::equal(want.as_slice().begin(), want.as_slice().end(), got.as_slice().end() - want.len()));
  }
  expect_stacked_merge_of(segments, merged);
}

// Five and six blocks stand on either side of the threshold. The two cases after them have six
// blocks as well but break one other condition each, so a copy there can't be put down to size.
INSTANTIATE_TEST_SUITE_P(Stores, StoreMerge,
                         ::testing::Values(StoreCase{"FiveBlocks", 15, false, false, false},
                                           StoreCase{"SixBlocks", 18, false, false, true},
                                           StoreCase{"SixBlocksWithADelete", 18, true, false, false},
                                           StoreCase{"SixBlocksOfAnotherCompressor", 18, false, true, false},
                                           StoreCase{"SevenBlocks", 21, false, false, true}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// An input written under a schema that differs from the index's where the
// merge relies on it.
struct ForeignInputCase {
  const char* name;
  Schema index_schema;
  Schema input_schema;
  SkarvelError::Kind kind;
  std::string message;
};

TEST(IndexMerger, AnInputWrittenUnderAnotherSchemaFailsTheMergeNamingWhatDiffers) {
  // In the first case the index expects body norms that the adopted segment never wrote. In the
  // second, the index's own segment has tag frequencies and the adopted one has none, so the two
  // inputs disagree with each other.
  const ForeignInputCase cases[] = {
      {"norms missing", merge_schema(), merge_schema(/*body_norms=*/false), SkarvelError::Kind::SchemaError,
       "Schema error: 'Field norm not found for field \"body\". Was the field set to record norm during "
       "indexing?'"},
      {"frequencies in one input only", merge_schema(true, RecordOption::WithFreqs),
       merge_schema(true, RecordOption::Basic), SkarvelError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption: Term freqs are inconsistent across segments.'"},
  };
  for (const ForeignInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(10);
    MergeIndex index({}, c.index_schema);
    MergeIndex foreign({}, c.input_schema);
    index.commit({docs(0, 3, rng)});
    foreign.commit({docs(3, 3, rng)});
    std::vector<Segment> segments = index.segments();
    segments.push_back(index.adopt(foreign, foreign.segments().at(0)));
    // Opening has to succeed even with the foreign input; the mismatch is to come out of write(),
    // whose result is checked below.
    IndexMerger merger = must(IndexMerger::open(index.index().schema(), segments), "merger");
    const Result<uint32_t> r =
        std::move(merger).write(must(SegmentSerializer::for_segment(new_segment(index.index())), "serializer"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(IndexMerger, TheLimitIsTwoToTheThirtyFirstDocumentsCountedFromTheMetasBeforeAnyFileOpens) {
  MergeIndex index;
  // Makes a segment that exists only as a meta with a document count. Opening one must fail, which
  // shows whether the count was checked before the files were touched.
  const auto unwritten = [&](uint32_t max_doc) {
    return index_segment(index.index(),
                         index_inventory(index.index()).new_segment_meta(SegmentId::generate_random(), max_doc));
  };
  struct Case {
    std::vector<uint32_t> sizes;
    bool refused;
  };
  // A total of 2147483647 is the largest that passes, whether from one segment or as 2147483646 +
  // 1. A total of 2147483648, equal to the limit, is refused, again both as a sum and from a
  // single segment.
  for (const Case& c : {Case{{2147483647u}, false}, Case{{2147483646u, 1u}, false}, Case{{2147483647u, 1u}, true},
                        Case{{2147483648u}, true}}) {
    std::vector<Segment> segments;
    for (const uint32_t n : c.sizes) segments.push_back(unwritten(n));
    const Result<IndexMerger> r = IndexMerger::open(index.index().schema(), segments);
    ASSERT_FALSE(r.ok()) << "no file of these segments exists";
    if (c.refused) {
      EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
      EXPECT_EQ(r.error().to_string(),
                "An invalid argument was passed: 'The segment resulting from this merge would have 2147483648 "
                "docs,which exceeds the limit 2147483648.'");
    } else {
      // Totals under the limit get past the count and then fail on the absent files, so any kind
      // of error but the refusal will do.
      EXPECT_NE(r.error().kind(), SkarvelError::Kind::InvalidArgument) << r.error().to_string();
    }
  }
}

// The merge body on entries whose cursors still have deletes to apply.
class MergeBody : public ::testing::Test {
 protected:
  test::StandaloneUpdater w_;
  // Built from the index and the deletes of w_, so it must be declared after it.
  IndexSegmentMerger merger_{w_.index(), w_.deletes};
};

TEST_F(MergeBody, DeletesThatEmptyTheInputsGiveASegmentOfNoDocumentsAndLeaveTheEntriesAsTheyWere) {
  // The entries are made before the deletes are issued, so their cursors still have both deletes
  // ahead of them and the merge itself must apply them.
  const SegmentEntry a = w_.entry(3);
  const SegmentEntry b = w_.entry(2);
  w_.delete_term("s0");
  // The target is the opstamp of the last delete, so both fall within it. With the first one's
  // opstamp, the documents of `b` would survive.
  const Opstamp target = w_.delete_term("s1");
  const std::optional<SegmentEntry> merged = must(merger_.merge({a, b}, target), "merge");
  // A merge that leaves nothing alive still returns an entry, here of 0 documents, and its files
  // must open like those of other segments.
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->meta().max_doc(), 0u);
  EXPECT_FALSE(merged->meta().has_deletes());
  EXPECT_EQ(must(SegmentReader::open(index_segment(w_.index(), merged->meta())), "merged reader").num_docs(), 0u);
  // Advanced on copies: the inputs' entries still hold no delete record.
  EXPECT_FALSE(a.meta().has_deletes());
  EXPECT_FALSE(b.meta().has_deletes());
}

TEST_F(MergeBody, DeletesUpToTheTargetGoAndTheMergedCursorIsTheFirstInputsAdvancedPastThem) {
  const SegmentEntry a = w_.entry(3);
  const SegmentEntry b = w_.entry(2);
  const Opstamp target = w_.delete_term("s0d1");
  const Opstamp later = w_.delete_term("s1d0");
  const std::optional<SegmentEntry> merged = must(merger_.merge({a, b}, target), "merge");
  ASSERT_TRUE(merged.has_value());
  // 3 + 2 documents less the one deleted up to the target. The delete of "s1d0" comes after the
  // target and must not be applied yet.
  EXPECT_EQ(merged->meta().max_doc(), 4u);
  const SegmentReader r = must(SegmentReader::open(index_segment(w_.index(), merged->meta())), "merged reader");
  const auto terms = must(r.inverted_index(test::kTermField), "terms");
  EXPECT_TRUE(test::postings_of(*terms, "s0d1").empty());
  // The first entry keeps two documents, new ids 0 and 1, so the first document of the second
  // entry lands at 2.
  EXPECT_EQ(test::postings_of(*terms, "s1d0"), (std::vector<test::Posting>{{2, 1, {}}}));
  ASSERT_NE(merged->delete_cursor(), nullptr);
  const std::unique_ptr<DeleteCursor> cursor = merged->delete_cursor()->clone();
  // The cursor has to stop right at the later delete. Were it further on, that delete would never
  // reach the merged segment and "s1d0" would stay alive in it.
  EXPECT_EQ(cursor->pending_opstamp(), later);
}

}  // namespace
}  // namespace skarvel
