// Segments written by the real segment writer into an index over a
// directory in memory, named by a saved meta, found again through
// Index::open and read with the segment reader: the query code's term
// weights, unions, intersections and term sets match what a model of the
// documents says, and so do positions, stored documents and the fast
// column. Then the same writing over a directory that fails each write,
// sync and rename in turn and loses power: the index opens with the old
// commit or the new one whole, and a collection removes what no meta names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "skarvel/src/directory/faulty_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/fastfield/fast_field_readers.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/scorer_union.h"
#include "skarvel/src/query/term_set.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/union_double.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using test::must;
using Docs = std::vector<DocId>;

constexpr Field kBody = 0;  // text with positions and norms, stored
constexpr Field kTag = 1;   // text of doc ids only, no norms
constexpr Field kN = 2;     // u64, fast only: the document's number
constexpr size_t kBudget = 2'000'000;

Schema corpus_schema() {
  SchemaBuilder b;
  const TextFieldIndexing with_positions{RecordOption::WithFreqsAndPositions, true, "default"};
  const TextFieldIndexing doc_ids_only{RecordOption::Basic, false, "default"};
  b.add_field(FieldEntry("body", FieldType::str({with_positions, true, {}, false})));
  b.add_field(FieldEntry("tag", FieldType::str({doc_ids_only, false, {}, false})));
  b.add_field(FieldEntry("n", FieldType::u64({false, false, true, false, false})));
  return std::move(b).build();
}

const std::vector<std::string> kBodyWords = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"};
const std::vector<std::string> kTagWords = {"red", "green", "blue"};

struct ModelDoc {
  std::vector<std::string> body;  // its tokens in order
  std::string tag;
  uint64_t n = 0;
};

// The documents of one segment and what the index must say of them.
struct Corpus {
  std::vector<ModelDoc> docs;

  uint32_t max_doc() const { return static_cast<uint32_t>(docs.size()); }
  // The documents holding the body word, with its positions there.
  std::map<DocId, std::vector<uint32_t>> body_postings(const std::string& word) const {
    std::map<DocId, std::vector<uint32_t>> out;
    for (DocId d = 0; d < docs.size(); ++d)
      for (uint32_t p = 0; p < docs[d].body.size(); ++p)
        if (docs[d].body[p] == word) out[d].push_back(p);
    return out;
  }
  Docs body_docs(const std::string& word) const {
    Docs out;
    for (const auto& [d, positions] : body_postings(word)) out.push_back(d);
    return out;
  }
  Docs tag_docs(const std::string& tag) const {
    Docs out;
    for (DocId d = 0; d < docs.size(); ++d)
      if (docs[d].tag == tag) out.push_back(d);
    return out;
  }
  uint64_t body_tokens() const {
    uint64_t n = 0;
    for (const ModelDoc& d : docs) n += d.body.size();
    return n;
  }
};

// Zipf-like body words (w0 the most common, some words in no document when
// the corpus is small), one tag each; some bodies are empty.
Corpus random_corpus(uint64_t seed, uint32_t num_docs) {
  std::mt19937_64 rng(seed);
  Corpus c;
  for (uint32_t i = 0; i < num_docs; ++i) {
    ModelDoc d;
    const size_t len = rng() % 8 == 0 ? 0 : 1 + rng() % 12;
    for (size_t j = 0; j < len; ++j) d.body.push_back(kBodyWords[std::min(rng() % 10, rng() % 10)]);
    d.tag = kTagWords[rng() % kTagWords.size()];
    d.n = 1000 + i;
    c.docs.push_back(std::move(d));
  }
  return c;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Writes the corpus as the new segment's files and gives its meta.
Result<SegmentMeta> write_corpus(const Segment& segment, const Corpus& c) {
  SKARVEL_ASSIGN_OR_RETURN(SegmentWriter w, SegmentWriter::for_segment(kBudget, segment));
  Opstamp stamp = 1;
  for (const ModelDoc& m : c.docs) {
    Document doc;
    const std::string body = joined(m.body);
    SKARVEL_TRY(doc.add_leaf(kBody, LeafValue::str(body)));
    SKARVEL_TRY(doc.add_leaf(kTag, LeafValue::str(m.tag)));
    SKARVEL_TRY(doc.add_leaf(kN, LeafValue::u64(m.n)));
    SKARVEL_TRY(w.add_document(AddOperation{stamp++, std::move(doc)}));
  }
  const uint32_t max_doc = w.max_doc();
  SKARVEL_TRY(std::move(w).finalize());
  return segment.meta().with_max_doc(max_doc);
}

// The next commit, naming `segments`.
Result<void> commit(const Index& index, const std::vector<SegmentMeta>& segments) {
  SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas(index));
  meta.segments = segments;
  ++meta.opstamp;
  return save_metas(meta, index_directory(index));
}

// The stored bytes of a document whose one stored value is the body text:
// the value count, then the field id, the text's type code and its
// length-prefixed bytes (variable-length integers end on a byte >= 128).
std::vector<uint8_t> stored_bytes(const ModelDoc& d) {
  std::vector<uint8_t> out{0x81};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(kBody >> (8 * i)));
  out.push_back(0);
  const std::string text = joined(d.body);
  size_t v = text.size();
  for (; v >= 128; v >>= 7) out.push_back(static_cast<uint8_t>(v & 0x7f));
  out.push_back(static_cast<uint8_t>(v | 0x80));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Docs walk(Scorer& s, std::map<DocId, Score>* scores = nullptr) {
  Docs out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) {
    out.push_back(d);
    if (scores != nullptr) (*scores)[d] = s.score();
  }
  EXPECT_TRUE(s.status().ok());
  return out;
}

// BM25 in doubles over the quantised length of the document's body.
double model_bm25(uint32_t tf, uint32_t length, uint64_t doc_freq, uint64_t num_docs, double average) {
  const double idf =
      std::log(1.0 + (static_cast<double>(num_docs - doc_freq) + 0.5) / (static_cast<double>(doc_freq) + 0.5));
  const double norm = 1.2 * (0.25 + 0.75 * length_of_id(id_of_length(length)) / average);
  return idf * 2.2 * tf / (tf + norm);
}

Docs united(const Docs& a, const Docs& b) {
  std::set<DocId> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return Docs(s.begin(), s.end());
}
Docs common(const Docs& a, const Docs& b) {
  Docs out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// A segment's searcher as the query side builds one: BM25 statistics from
// the segment itself (it is the whole index of the test).
class SegmentSearch {
 public:
  explicit SegmentSearch(const SegmentReader& reader) : reader_(reader) {
    body_ = must(reader.inverted_index(kBody), "body inverted index");
    average_ = static_cast<float>(body_->total_num_tokens()) / static_cast<float>(reader.max_doc());
  }

  float average() const { return average_; }
  uint64_t doc_freq(const std::string& word) const {
    const std::optional<TermInfo> info = must(body_->get_term_info(word), "term info");
    return info ? info->doc_freq : 0;
  }
  TermWeight body_weight(const std::string& word) const {
    return TermWeight(Term::from_text(kBody, word),
                      Bm25Weight::for_one_term(doc_freq(word), reader_.max_doc(), average_), true,
                      RecordOption::WithFreqs);
  }
  TermWeight tag_weight(const std::string& tag) const {
    return TermWeight(Term::from_text(kTag, tag), Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f), false,
                      RecordOption::Basic);
  }
  std::unique_ptr<Scorer> scorer(const TermWeight& w) const { return must(w.scorer(reader_, 1.0f), "scorer"); }

 private:
  const SegmentReader& reader_;
  std::shared_ptr<const InvertedIndexReader> body_;
  float average_ = 0;
};

void expect_near_score(Score got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-4 * std::max(1.0, want)) << what;
}

// Every claim the query code and the readers make of the segment against the corpus.
void check_segment(const SegmentReader& reader, const Corpus& c) {
  ASSERT_EQ(reader.max_doc(), c.max_doc());
  EXPECT_EQ(reader.num_docs(), c.max_doc());
  const SegmentSearch search(reader);
  EXPECT_EQ(must(reader.inverted_index(kBody), "body")->total_num_tokens(), c.body_tokens());

  // Each body word: its count from the dictionary, its documents, BM25 over
  // the written frequencies and norms, and its positions; and a word in no
  // document.
  std::vector<std::string> words = kBodyWords;
  words.push_back("never");
  for (const std::string& word : words) {
    SCOPED_TRACE("body word " + word);
    const std::map<DocId, std::vector<uint32_t>> postings = c.body_postings(word);
    const TermWeight w = search.body_weight(word);
    EXPECT_EQ(must(w.count(reader), "count"), postings.size());
    std::map<DocId, Score> scores;
    const std::unique_ptr<Scorer> s = search.scorer(w);
    EXPECT_EQ(walk(*s, &scores), c.body_docs(word));
    for (const auto& [d, positions] : postings) {
      expect_near_score(scores[d], model_bm25(static_cast<uint32_t>(positions.size()),
                                              static_cast<uint32_t>(c.docs[d].body.size()), postings.size(),
                                              c.max_doc(), search.average()),
                        "doc " + std::to_string(d));
    }
    std::vector<test::Posting> want;
    for (const auto& [d, positions] : postings)
      want.push_back({d, static_cast<uint32_t>(positions.size()), positions});
    EXPECT_EQ(test::postings_of(*must(reader.inverted_index(kBody), "body"), word), want);
  }
  // Each tag, unscored.
  for (const std::string& tag : kTagWords) {
    const TermWeight w = search.tag_weight(tag);
    EXPECT_EQ(must(w.count(reader), "count"), c.tag_docs(tag).size()) << tag;
    EXPECT_EQ(walk(*search.scorer(w)), c.tag_docs(tag)) << tag;
  }

  // A union of two body words: either's documents, scored with the sum.
  {
    const TermWeight a = search.body_weight("w1");
    const TermWeight b = search.body_weight("w4");
    std::map<DocId, Score> score_a, score_b, score_u;
    walk(*search.scorer(a), &score_a);
    walk(*search.scorer(b), &score_b);
    std::vector<std::unique_ptr<Scorer>> members;
    members.push_back(search.scorer(a));
    members.push_back(search.scorer(b));
    const test::ScanUnionFactory unions;
    std::unique_ptr<Scorer> u =
        scorer_union(std::move(members), unions, reader.num_docs()).into_boxed(unions, reader.num_docs());
    EXPECT_EQ(walk(*u, &score_u), united(c.body_docs("w1"), c.body_docs("w4")));
    for (const auto& [d, s] : score_u)
      expect_near_score(s, (score_a.count(d) ? score_a[d] : 0.0) + (score_b.count(d) ? score_b[d] : 0.0),
                        "union doc " + std::to_string(d));
  }
  // Intersections of two and of three members, across fields.
  {
    std::vector<std::unique_ptr<Scorer>> two;
    two.push_back(search.scorer(search.body_weight("w0")));
    two.push_back(search.scorer(search.tag_weight("red")));
    EXPECT_EQ(walk(*intersect_scorers(std::move(two), reader.num_docs())),
              common(c.body_docs("w0"), c.tag_docs("red")));
    std::vector<std::unique_ptr<Scorer>> three;
    three.push_back(search.scorer(search.body_weight("w0")));
    three.push_back(search.scorer(search.body_weight("w2")));
    three.push_back(search.scorer(search.tag_weight("blue")));
    EXPECT_EQ(walk(*intersect_scorers(std::move(three), reader.num_docs())),
              common(common(c.body_docs("w0"), c.body_docs("w2")), c.tag_docs("blue")));
  }
  // A term set over both fields, a word no document has among them.
  {
    const TermSetQuery q({Term::from_text(kBody, "w8"), Term::from_text(kBody, "w9"), Term::from_text(kBody, "absent"),
                          Term::from_text(kTag, "green")});
    std::vector<std::unique_ptr<Scorer>> clauses;
    for (const auto& w : must(term_set_field_weights(q, reader.schema()), "field weights"))
      clauses.push_back(must(w->scorer(reader, 1.0f), "term set scorer"));
    const test::ScanUnionFactory unions;
    std::unique_ptr<Scorer> u =
        scorer_union(std::move(clauses), unions, reader.num_docs()).into_boxed(unions, reader.num_docs());
    EXPECT_EQ(walk(*u), united(united(c.body_docs("w8"), c.body_docs("w9")), c.tag_docs("green")));
  }

  // The stored documents and the fast column.
  std::vector<std::vector<uint8_t>> stored;
  for (const ModelDoc& d : c.docs) stored.push_back(stored_bytes(d));
  EXPECT_EQ(test::stored_docs_of(must(reader.get_store_reader(0), "store reader")), stored);
  const auto column = must(reader.fast_fields().column_of_types(std::nullopt, "n"), "fast column");
  ASSERT_TRUE(column.has_value());
  std::vector<uint32_t> ids(c.max_doc());
  std::vector<std::optional<uint64_t>> got(c.max_doc()), want;
  for (DocId d = 0; d < c.max_doc(); ++d) {
    ids[d] = d;
    want.push_back(c.docs[d].n);
  }
  column->first.first_values(ids, got);
  EXPECT_EQ(got, want);
}

TEST(WrittenSegment, SegmentsFoundThroughAReopenedIndexAnswerQueriesAsTheDocumentsSay) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  // More than one postings block (128 documents) in the larger segment.
  const std::vector<Corpus> corpora = {random_corpus(seed, 700), random_corpus(seed + 1, 9)};
  RamDirectory ram;
  std::map<SegmentId, const Corpus*> corpus_of;
  {
    const Index index = must(EngineIndexBuilder().schema(corpus_schema()).create(ram.clone_box()), "create");
    std::vector<SegmentMeta> segments;
    for (const Corpus& c : corpora) {
      segments.push_back(must(write_corpus(new_segment(index), c), "write segment"));
      corpus_of[segments.back().id()] = &c;
    }
    must(commit(index, segments), "commit");
  }

  const Index index = must(open_index(ram.clone_box()), "reopen");
  const std::vector<SegmentMeta> metas = must(searchable_segment_metas(index), "searchable segments");
  ASSERT_EQ(metas.size(), corpora.size());
  for (const SegmentMeta& meta : metas) {
    ASSERT_EQ(corpus_of.count(meta.id()), 1u);
    const Corpus& c = *corpus_of.at(meta.id());
    SCOPED_TRACE(std::to_string(c.max_doc()) + " documents");
    EXPECT_EQ(meta.max_doc(), c.max_doc());
    check_segment(must(SegmentReader::open(index_segment(index, meta)), "segment reader"), c);
  }
}

// What a reopened index held after a crash, over the whole loop.
struct CrashOutcomes {
  size_t old_commits = 0;
  size_t new_commits = 0;
  size_t files_collected = 0;
};

// The index after a crash: it opens with the old commit (segment `old_one`)
// or the new one (`old_one` and `new_one`), the latter for sure when the
// commit was acknowledged, and each segment it names reads back whole. A
// collection then leaves exactly the files those segments name.
void expect_old_or_new_commit_whole(const RamDirectory& ram, const FaultyDirectory& disk, const SegmentId& old_one,
                                    const SegmentId& new_one, bool acknowledged,
                                    const std::map<SegmentId, const Corpus*>& corpus_of, CrashOutcomes& outcomes) {
  Result<Index> index = open_index(disk.clone_box());
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  const std::vector<SegmentMeta> metas = must(searchable_segment_metas(*index), "searchable segments");
  std::set<SegmentId> ids;
  for (const SegmentMeta& m : metas) ids.insert(m.id());
  if (ids.size() == 2) {
    EXPECT_EQ(ids, (std::set<SegmentId>{old_one, new_one}));
    ++outcomes.new_commits;
  } else {
    EXPECT_EQ(ids, std::set<SegmentId>{old_one});
    EXPECT_FALSE(acknowledged) << "an acknowledged commit was lost";
    ++outcomes.old_commits;
  }
  std::unordered_set<std::string> living{std::string(kMetaFileName)};
  for (const SegmentMeta& m : metas) {
    Result<SegmentReader> reader = SegmentReader::open(index_segment(*index, m));
    ASSERT_TRUE(reader.ok()) << "a meta names a missing or damaged file: " << reader.error().to_string();
    check_segment(*reader, *corpus_of.at(m.id()));
    for (const std::string& f : m.list_files()) living.insert(f);
  }

  const std::vector<std::string> before = ram.paths();
  must(index_directory(*index).collect_garbage([&] { return living; }), "collect garbage");
  const std::vector<std::string> after = ram.paths();
  outcomes.files_collected += before.size() - after.size();
  for (const std::string& p : after) {
    if (is_managed_path(p)) {
      EXPECT_TRUE(living.count(p)) << p << " is named by no meta and was not collected";
    }
  }
  for (const SegmentMeta& m : metas) {
    for (SegmentComponent c : kSegmentComponents) {
      if (c == SegmentComponent::Delete) continue;
      EXPECT_TRUE(*ram.exists(m.relative_path(c))) << m.relative_path(c) << " was collected";
    }
  }
}

TEST(SegmentWritingCrash, EveryFailedStepThenAPowerLossLeavesTheOldCommitOrTheNewOneWhole) {
  const Corpus old_docs = random_corpus(11, 30);
  const Corpus new_docs = random_corpus(12, 40);
  CrashOutcomes outcomes;
  for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Rename}) {
    uint64_t failed_steps = 0;
    for (uint64_t k = 1;; ++k) {
      bool fired = false;
      // A few crashes after each failed step: each keeps another subset of
      // the entry changes not yet synced.
      for (uint64_t seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", step " + std::to_string(k) + ", seed " +
                     std::to_string(seed));
        RamDirectory ram;
        FaultyDirectory disk(ram.clone_box());
        const Index index = must(EngineIndexBuilder().schema(corpus_schema()).create(disk.clone_box()), "create");
        const SegmentMeta old_meta = must(write_corpus(new_segment(index), old_docs), "old segment");
        must(commit(index, {old_meta}), "old commit");

        disk.fail_nth(kind, k);
        // A finalized segment, then the commit naming it beside the old one.
        const Segment segment = new_segment(index);
        const Result<void> run = [&]() -> Result<void> {
          SKARVEL_ASSIGN_OR_RETURN(SegmentMeta meta, write_corpus(segment, new_docs));
          return commit(index, {old_meta, meta});
        }();
        fired = disk.fired(kind) > 0;
        EXPECT_EQ(run.ok(), !fired) << "an injected failure is reported, never swallowed";
        ASSERT_TRUE(disk.crash(seed).ok());

        const std::map<SegmentId, const Corpus*> corpus_of{{old_meta.id(), &old_docs}, {segment.id(), &new_docs}};
        expect_old_or_new_commit_whole(ram, disk, old_meta.id(), segment.id(), run.ok(), corpus_of, outcomes);
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (!fired) break;
      ++failed_steps;
    }
    // Six files registered in one save, each written and synced, and the
    // commit's two directory syncs around its rename.
    const uint64_t least = kind == FaultKind::Write ? 6 : kind == FaultKind::Sync ? 9 : 2;
    EXPECT_GE(failed_steps, least) << "steps of kind " << static_cast<int>(kind);
  }
  EXPECT_GT(outcomes.old_commits, 0u);
  EXPECT_GT(outcomes.new_commits, 0u);
  EXPECT_GT(outcomes.files_collected, 0u) << "no crash left a file of the new segment behind";
}

}  // namespace
}  // namespace skarvel
