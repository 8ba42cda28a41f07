// Single-term rankings of the term scorer over the fortune lines equal
// Xapian's BM25 rankings of the same documents. Lines of at most 40 tokens
// keep our field norms exact, so both sides score the same lengths; terms in
// under half the documents keep Xapian's idf positive. The two idf forms
// differ but are one constant per term, so they leave the order alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/support/memory_segment.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

constexpr Field kBody = 0;
constexpr size_t kMaxTokens = 40;  // every length up to here has its own fieldnorm id
const char* const kFortuneDir = "/usr/share/games/fortunes";
const char* const kFortuneFiles[] = {"fortunes", "literature", "riddles"};  // what fortunes-min installs

// The lower-case ASCII words of a line, as the reference script reads them.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (const char raw : line) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    if (c >= 'a' && c <= 'z') {
      word += c;
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A ranking as its groups of equal scores, best first, each group's docs in
// increasing order: the order both sides must share, whatever they do with ties.
// Sound because a single term's score is a function of (tf, length) alone, so
// each side's equal scores are exactly its equal pairs, and the sides may only
// differ in how they order a group, which this form leaves out.
template <typename S>
std::vector<std::vector<DocId>> tie_groups(std::vector<std::pair<DocId, S>> scored) {
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::vector<DocId>> groups;
  for (size_t i = 0; i < scored.size(); ++i) {
    if (i == 0 || scored[i].second != scored[i - 1].second) groups.emplace_back();
    groups.back().push_back(scored[i].first);
  }
  return groups;
}

std::string show(const std::vector<std::vector<DocId>>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "{";
    for (size_t i = 0; i < g.size(); ++i) out += (i ? " " : "") + std::to_string(g[i]);
    out += "} ";
  }
  return out;
}

TEST(XapianBm25Reference, SingleTermRankingsOverFortuneLinesEqualXapiansBm25Order) {
  // The documents: every fortune line of 1 to 40 words.
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> docs;
  for (const char* name : kFortuneFiles) {
    const std::string path = std::string(kFortuneDir) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (kavro::test::on_ci()) FAIL() << path << " is missing (fortunes-min)";
      GTEST_SKIP() << path << " is missing (fortunes-min)";
    }
    for (std::string line; std::getline(in, line);) {
      auto words = words_of(line);
      if (words.empty() || words.size() > kMaxTokens) continue;
      lines.push_back(std::move(line));
      docs.push_back(std::move(words));
    }
  }
  const auto max_doc = static_cast<uint32_t>(docs.size());
  ASSERT_GT(max_doc, 1000u);

  test::MemorySegmentBuilder builder(max_doc);
  builder.add_field(kBody, RecordOption::WithFreqs);
  uint64_t total_tokens = 0;
  std::map<std::string, uint32_t> doc_freq;
  for (DocId d = 0; d < max_doc; ++d) {
    builder.add_text(d, kBody, docs[d]);
    total_tokens += docs[d].size();
    std::vector<std::string> distinct = docs[d];
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const auto& w : distinct) ++doc_freq[w];
  }
  const SegmentReader segment = builder.build();
  // The average the searcher gives the weight: the field's tokens over the documents.
  const float average = static_cast<float>(total_tokens) / static_cast<float>(max_doc);

  std::vector<std::string> terms;
  for (const auto& [term, n] : doc_freq) {
    if (n >= 2 && 2 * n < max_doc) terms.push_back(term);
  }
  ASSERT_GT(terms.size(), 500u);

  kavro::ScratchDir dir;
  const std::string corpus_path = (dir.path() / "corpus.txt").string();
  const std::string terms_path = (dir.path() / "terms.txt").string();
  {
    std::ofstream corpus(corpus_path, std::ios::binary);
    for (const auto& line : lines) corpus << line << "\n";
    std::ofstream out(terms_path, std::ios::binary);
    for (const auto& term : terms) out << term << "\n";
  }
  const auto run = kavro::test::run_python_script("xapian", "../skarvel/tests/query/xapian_bm25_reference.py",
                                                  "'" + corpus_path + "' '" + terms_path + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;

  std::istringstream out(run.out);
  std::string header;
  ASSERT_TRUE(std::getline(out, header));
  // Same documents, same lengths: Xapian's N and average are ours.
  EXPECT_EQ(header, "docs " + std::to_string(max_doc) + " length " + std::to_string(total_tokens));
  EXPECT_EQ(segment.max_doc(), max_doc);

  size_t ties = 0;
  for (const auto& term : terms) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line)) << "no answer for " << term;
    std::istringstream fields(line);
    std::string got_term;
    uint32_t xapian_freq = 0;
    fields >> got_term >> xapian_freq;
    ASSERT_EQ(got_term, term);
    ASSERT_EQ(xapian_freq, doc_freq.at(term)) << term;
    std::vector<std::pair<DocId, double>> theirs;
    for (std::string pair; fields >> pair;) {
      const size_t colon = pair.find(':');
      ASSERT_NE(colon, std::string::npos) << line;
      theirs.emplace_back(static_cast<DocId>(std::stoul(pair.substr(0, colon))), std::stod(pair.substr(colon + 1)));
    }

    const TermWeight weight(Term::from_text(kBody, term), Bm25Weight::for_one_term(doc_freq.at(term), max_doc, average),
                            true, RecordOption::WithFreqs);
    std::vector<std::pair<DocId, Score>> ours;
    ASSERT_TRUE(weight.for_each(segment, [&](DocId d, Score s) { ours.emplace_back(d, s); }).ok()) << term;

    const auto want = tie_groups(std::move(theirs));
    const auto got = tie_groups(std::move(ours));
    ties += got.size() < doc_freq.at(term) ? 1 : 0;
    ASSERT_EQ(show(got), show(want)) << term << " in " << doc_freq.at(term) << " of " << max_doc << " docs";
  }
  // The comparison must have had tied documents to set aside, or it proved less than it claims.
  EXPECT_GT(ties, 0u);
}

}  // namespace
}  // namespace skarvel
