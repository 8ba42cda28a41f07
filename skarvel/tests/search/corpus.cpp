/*
 * Generates a random text corpus from a seed and indexes it in memory in several shapes, differing
 * in segment count, deletes and merging. A document's uid is its position in the corpus; it is
 * stored with the document, used to delete it, and read back at the end to tie each segment's
 * documents to the corpus. Words follow a Zipf-like distribution, with extra documents mixed in to
 * produce tied scores, long texts and extreme term frequencies. All random draws share one
 * generator, so adding or reordering a draw changes everything generated after it.
 */
#include "skarvel/tests/search/corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <skarvel/document.h>
#include <skarvel/index_writer.h>
#include <skarvel/term.h>

#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/merge_policies.h"
#include "support/sanitizers.h"

namespace skarvel::test {
namespace {

constexpr const char* kDictionary = "/usr/share/dict/american-english";
// One worker with room for far more than a shape's documents: it flushes
// only when a commit closes its queue, so each commit is one segment.
constexpr size_t kBudget = size_t{64} << 20;
// The word of rank r, counted from 0, weighs 1 / (r + 1)^1.05: the first weighs 1, the second
// about 0.48.
constexpr double kZipfExponent = 1.05;
constexpr size_t kTieTemplates = 40;

Schema corpus_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("body", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "default"}})));
  // Indexed so that delete_term can find a document by its uid, and fast so that index_corpus can
  // read the uids back as a column.
  b.add_field(FieldEntry("uid", FieldType::u64({.indexed = true, .fast = true})));
  return std::move(b).build();
}

// The dictionary's words of 2 to 12 letters a to z, which the default
// analyzer keeps whole.
std::vector<std::string> dictionary_words() {
  std::ifstream in(kDictionary);
  if (!in) {
    // ADD_FAILURE only records the failure and goes on, so the abort is what stops a run that has
    // no words to draw from.
    ADD_FAILURE() << "no " << kDictionary << " (Debian's wamerican)";
    std::abort();
  }
  const std::regex plain("[a-z]{2,12}");
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // The whole line has to match, which drops capitals and apostrophes as in "it's". The set only
    // filters repeats; the result keeps the file's order.
    if (std::regex_match(line, plain) && seen.insert(line).second) out.push_back(line);
  }
  return out;
}

// Holds the generator and the word list by reference, so both must outlive it, and its draws
// advance the caller's generator.
class DocMaker {
 public:
  DocMaker(std::mt19937_64& rng, const std::vector<std::string>& words) : rng_(rng), words_(words) {
    std::vector<double> weights;
    for (size_t r = 0; r < words.size(); ++r) weights.push_back(1.0 / std::pow(static_cast<double>(r + 1), kZipfExponent));
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    // Must come after zipf_ is set, since draw already uses it.
    for (size_t t = 0; t < kTieTemplates; ++t) templates_.push_back(draw(between(1, 5)));
  }

  std::vector<std::string> next() {
    // One roll picks the kind: 0 to 11 a template (12%), 12 to 17 a long text (6%), 18 to 20 one
    // filled by a single word (3%), and the remaining 79% an ordinary text of 1 to 40 words.
    const size_t kind = between(0, 99);
    // Identical short documents: their scores tie exactly.
    if (kind < 12) return templates_[between(0, templates_.size() - 1)];
    // Long: the field norm keeps only a length class.
    if (kind < 18) return draw(between(41, 400));
    // One word all but fills it, often a common one: its frequency passes
    // the rounded-down length.
    if (kind < 21) {
      const size_t length = between(41, 250);
      // Half the time the word is one of the ten most frequent ranks, so the list needs at least
      // ten words.
      const std::string& word = words_[one_in(2) ? between(0, 9) : zipf_(rng_)];
      std::vector<std::string> out(length - between(0, 3), word);
      // The range is evaluated once before the loop, so growing `out` doesn't change how many
      // words are added. With length 100 and 98 copies, two are drawn.
      for (const std::string& w : draw(length - out.size())) out.push_back(w);
      std::shuffle(out.begin(), out.end(), rng_);
      return out;
    }
    return draw(between(1, 40));
  }

 private:
  size_t between(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  bool one_in(size_t n) { return between(1, n) == 1; }
  std::vector<std::string> draw(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(words_[zipf_(rng_)]);
    return out;
  }

  std::mt19937_64& rng_;
  const std::vector<std::string>& words_;
  std::discrete_distribution<size_t> zipf_;
  std::vector<std::vector<std::string>> templates_;
};

IndexDocument corpus_document(uint64_t uid, const std::vector<std::string>& tokens) {
  IndexDocument doc;
  std::string text;
  for (const std::string& t : tokens) text += (text.empty() ? "" : " ") + t;
  must(doc.add_text(kCorpusBody, text), "add body");
  must(doc.add_u64(kCorpusUid, uid), "add uid");
  return doc;
}

void commit(IndexWriter& writer) {
  PreparedCommit prepared = must(writer.prepare_commit(), "prepare_commit");
  must(std::move(prepared).commit(), "commit");
}

}  // namespace

Corpus make_corpus(const CorpusSpec& spec) {
  // The same seed repeats a corpus only with the same word list and standard library, as the
  // standard leaves the algorithms of the distributions and of shuffle open.
  std::mt19937_64 rng(spec.seed);
  std::vector<std::string> dictionary = dictionary_words();
  // A word's place in the list becomes its frequency rank, so shuffling keeps the common words
  // from being the alphabetically first ones.
  std::shuffle(dictionary.begin(), dictionary.end(), rng);
  Corpus corpus;
  corpus.words.assign(dictionary.begin(),
                      dictionary.begin() + static_cast<std::ptrdiff_t>(std::min(spec.vocabulary, dictionary.size())));
  DocMaker maker(rng, corpus.words);
  std::set<std::string> run_words;
  while (corpus.tokens.size() < spec.num_docs) {
    if (std::uniform_int_distribution<int>(0, 99)(rng) == 0) {
      // A run of 4 to 12 copies of a short document of mid-frequency words.
      std::vector<std::string> copy;
      for (size_t k = std::uniform_int_distribution<size_t>(1, 3)(rng); k > 0; --k) {
        // Skips the 20 most frequent words and stays within the top fifth. The upper bound must
        // not fall below 20, so the vocabulary needs at least 100 words.
        copy.push_back(corpus.words[std::uniform_int_distribution<size_t>(20, corpus.words.size() / 5)(rng)]);
        run_words.insert(copy.back());
      }
      // The second condition cuts a run short at num_docs, keeping the corpus at exactly the size
      // asked for.
      for (size_t k = std::uniform_int_distribution<size_t>(4, 12)(rng); k > 0 && corpus.tokens.size() < spec.num_docs;
           --k) {
        corpus.tokens.push_back(copy);
      }
    } else {
      corpus.tokens.push_back(maker.next());
    }
  }
  corpus.run_words.assign(run_words.begin(), run_words.end());
  // One document in twelve, tie copies and nearly filled ones among them.
  for (uint64_t uid = 0; uid < spec.num_docs; ++uid) {
    if (std::uniform_int_distribution<int>(0, 11)(rng) == 0) corpus.deleted.push_back(uid);
  }
  return corpus;
}

std::vector<ShapeSpec> corpus_shapes() {
#if defined(KAVRO_TEST_ASAN) || defined(KAVRO_TEST_TSAN)
  // Every kind once (with and without deletes, one segment of many, many
  // segments, merged), for the slower sanitizer builds.
  return {
      {"five", 5, false, false},
      {"one_deleted", 1, true, false},
      {"twenty_deleted", 20, true, false},
      {"merged_after_deletes", 5, true, true},
  };
#endif
  return {
      {"one", 1, false, false},          {"five", 5, false, false},
      {"twenty", 20, false, false},      {"one_deleted", 1, true, false},
      {"five_deleted", 5, true, false},  {"twenty_deleted", 20, true, false},
      {"merged_after_deletes", 5, true, true},
  };
}

std::vector<std::pair<uint64_t, uint64_t>> commit_ranges(size_t n, const ShapeSpec& shape) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // Half-open ranges that meet end to end and cover all n documents. For 7 documents in 3 segments
  // they are 0-2, 2-4 and 4-7; with fewer documents than segments some are empty.
  for (size_t s = 0; s < shape.segments; ++s) out.emplace_back(n * s / shape.segments, n * (s + 1) / shape.segments);
  return out;
}

bool IndexedShape::alive(DocAddress a) const {
  // A segment without deletes has no bitset, and then all its documents are alive.
  const AliveBitSet* bits = segment_readers(*searcher)[a.segment_ord].alive_bitset();
  return bits == nullptr || bits->contains(a.doc_id);
}

std::unique_ptr<IndexedShape> index_corpus(const Corpus& corpus, const ShapeSpec& shape) {
  Index index = must(EngineIndexBuilder().schema(corpus_schema()).create(std::make_unique<RamDirectory>()), "create");
  {
    IndexWriter writer =
        must(IndexWriter::State::open(index, 1, kBudget, {nullptr, std::make_shared<NoMergePolicy>()}), "writer");
    // One commit per range, and NoMergePolicy leaves the resulting segments apart, so the shape's
    // segment count holds.
    for (const auto& [first, end] : commit_ranges(corpus.tokens.size(), shape)) {
      for (uint64_t uid = first; uid < end; ++uid) {
        must(writer.add_document(corpus_document(uid, corpus.tokens[uid])), "add_document");
      }
      commit(writer);
    }
  }
  if (shape.deletes) {
    // Deletes alone add no segment: they land in the segments' delete files,
    // or, merging, the merge drops the documents.
    IndexWriter writer = must(IndexWriter::State::open(index, 1, kBudget,
                                                       {nullptr, shape.merged ? merge_everything()
                                                                              : std::make_shared<NoMergePolicy>()}),
                              "writer");
    for (const uint64_t uid : corpus.deleted) must(writer.delete_term(Term::from_u64(kCorpusUid, uid)), "delete");
    commit(writer);
    // Merges run on background threads; without this wait the reader below could open before the
    // merged segment is in place.
    must(std::move(writer).wait_merging_threads(), "wait_merging_threads");
  }

  IndexReader reader =
      must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "open the reader");
  // The searcher stays null until the reader has been moved into the struct, and is then taken
  // from it there.
  auto out = std::make_unique<IndexedShape>(IndexedShape{shape, std::move(index), std::move(reader), nullptr, {}, {}});
  out->searcher = out->reader.searcher();
  for (uint32_t ord = 0; ord < segment_readers(*out->searcher).size(); ++ord) {
    const SegmentReader& segment = segment_readers(*out->searcher)[ord];
    const auto column = must(segment.fast_fields().column_of_types(std::nullopt, "uid"), "uid column");
    if (!column) {
      ADD_FAILURE() << shape.name << ": a segment without its uid column";
      std::abort();
    }
    std::vector<uint64_t>& of = out->uids.emplace_back();
    // Runs over max_doc, so deleted documents still present in a segment are mapped too, and
    // alive() tells them apart. Documents dropped by a merge get no address.
    for (DocId d = 0; d < segment.max_doc(); ++d) {
      const std::vector<uint64_t> v = column->first.values_for_doc(d);
      // Exactly one uid per document keeps uids[ord][d] lined up with doc id d; a missing or extra
      // value would shift those after it.
      if (v.size() != 1) {
        ADD_FAILURE() << shape.name << ": doc " << d << " holds " << v.size() << " uids";
        std::abort();
      }
      of.push_back(v[0]);
      out->address[v[0]] = DocAddress{ord, d};
    }
  }
  return out;
}

}  // namespace skarvel::test
