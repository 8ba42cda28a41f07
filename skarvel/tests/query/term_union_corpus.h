// Term postings written by the real segment writer for the union tests: a
// Zipf-like vocabulary over short documents, with long documents of one
// repeated word whose frequency nears their length, and the scores of each
// term read back one scorer at a time as the exhaustive reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "skarvel/src/query/term_scorer.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/support/memory_segment.h"
#include "support/seed.h"

namespace skarvel::test {

struct TermCorpus {
  static constexpr Field kBody = 0;
  uint32_t max_doc = 0;
  std::vector<std::vector<std::string>> docs;

  // Words w0, w1, ... (w0 the most common) over documents of 1 to max_len
  // tokens; every `long_every`-th document (0: none) is `long_len` copies of
  // w1, so its frequency is its length.
  static TermCorpus random(std::mt19937_64& rng, uint32_t max_doc, uint32_t max_len, size_t vocab,
                           uint32_t long_every = 0, uint32_t long_len = 0) {
    TermCorpus c;
    c.max_doc = max_doc;
    c.docs.resize(max_doc);
    for (DocId d = 0; d < max_doc; ++d) {
      if (long_every != 0 && d % long_every == long_every - 1) {
        c.docs[d].assign(long_len, "w1");
        continue;
      }
      const size_t len = 1 + rng() % max_len;
      for (size_t i = 0; i < len; ++i) {
        c.docs[d].push_back("w" + std::to_string(std::min(rng() % vocab, rng() % vocab)));
      }
    }
    return c;
  }

  SegmentReader build() const {
    MemorySegmentBuilder b(max_doc);
    b.add_field(kBody, RecordOption::WithFreqs);
    for (DocId d = 0; d < docs.size(); ++d) b.add_text(d, kBody, docs[d]);
    return b.build();
  }
  uint64_t total_tokens() const {
    uint64_t n = 0;
    for (const auto& d : docs) n += d.size();
    return n;
  }
  uint64_t doc_freq(const std::string& term) const {
    return static_cast<uint64_t>(std::count_if(docs.begin(), docs.end(), [&](const auto& d) {
      return std::find(d.begin(), d.end(), term) != d.end();
    }));
  }
  TermWeight weight(const std::string& term) const {
    const float average = static_cast<float>(total_tokens()) / static_cast<float>(max_doc);
    return TermWeight(Term::from_text(kBody, term), Bm25Weight::for_one_term(doc_freq(term), max_doc, average), true,
                      RecordOption::WithFreqs);
  }
};

// The term's scorer on the segment. REQUIRES: the term is in the segment.
inline std::unique_ptr<Scorer> term_scorer(const TermCorpus& c, const SegmentReader& seg, const std::string& term,
                                           Score boost = 1.0f) {
  auto s = c.weight(term).scorer(seg, boost);
  EXPECT_TRUE(s.ok());
  EXPECT_NE(dynamic_cast<TermScorer*>(s->get()), nullptr) << term;
  return std::move(*s);
}

inline std::vector<std::unique_ptr<Scorer>> term_scorers(const TermCorpus& c, const SegmentReader& seg,
                                                         const std::vector<std::string>& terms) {
  std::vector<std::unique_ptr<Scorer>> out;
  for (const auto& t : terms) out.push_back(term_scorer(c, seg, t));
  return out;
}

// Every document of any of the terms with the sum of their scores on it,
// each term walked alone (summed in the terms' order).
inline std::map<DocId, Score> exhaustive_sums(const TermCorpus& c, const SegmentReader& seg,
                                              const std::vector<std::string>& terms) {
  std::map<DocId, Score> out;
  for (const auto& t : terms) {
    auto s = term_scorer(c, seg, t);
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) out[d] += s->score();
  }
  return out;
}

struct TermFixture {
  TermCorpus corpus;
  SegmentReader seg;
};

// Short documents, and every 61st a run of 900 copies of w1 (its length
// rounds down to a shorter field norm, so its frequency exceeds that
// length); built once.
inline const TermFixture& long_run_fixture() {
  static const TermFixture* f = [] {
    std::mt19937_64 rng(kavro::test::test_seed());
    auto corpus = TermCorpus::random(rng, 9000, 10, 30, 61, 900);
    SegmentReader seg = corpus.build();
    return new TermFixture{std::move(corpus), std::move(seg)};
  }();
  return *f;
}

}  // namespace skarvel::test
