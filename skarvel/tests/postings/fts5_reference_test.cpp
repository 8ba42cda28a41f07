// What the postings writers record, written through the real serializer and
// read back, equals SQLite FTS5's index of the same documents: per field
// and term the documents and the occurrences (fts5vocab 'col'), and every
// position (fts5vocab 'instance'). Our tokens are words of any bytes; FTS5
// is given each word's ASCII id "t<hex>", which its tokenizer keeps whole.
// The values of a multi-valued field are one FTS5 text, so our positions
// there are its offsets plus one for each value before (the gap between
// values).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/postings/postings_writer.h"
#include "skarvel/tests/postings/written_postings.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

constexpr uint32_t kDocs = 400;

struct FieldSpec {
  const char* name;
  RecordOption record;
  uint32_t max_values;  // 1: single-valued
  uint32_t max_tokens;  // a value's
};
const FieldSpec kFields[] = {
    {"title", RecordOption::WithFreqsAndPositions, 1, 8},
    {"body", RecordOption::WithFreqsAndPositions, 1, 60},
    {"tags", RecordOption::WithFreqsAndPositions, 4, 3},
    {"labels", RecordOption::WithFreqs, 3, 4},
    {"flags", RecordOption::Basic, 3, 2},
};
constexpr auto kNumFields = static_cast<Field>(std::size(kFields));

Schema fields_schema() {
  SchemaBuilder b;
  for (const FieldSpec& f : kFields) {
    TextOptions o;
    o.indexing = TextFieldIndexing{f.record, true, "default"};
    b.add_field(FieldEntry(f.name, FieldType::str(o)));
  }
  return std::move(b).build();
}

// Words of 1 to 6 characters, some beyond ASCII and some with the blanks and
// punctuation FTS5 would split on, all distinct.
std::vector<std::string> vocabulary(std::mt19937& rng, size_t n) {
  const char* const chars[] = {"a", "b", "k", "z", "0", "7", "-", " ",
                               ".", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x99\x82"};
  std::set<std::string> seen;
  std::vector<std::string> out;
  std::uniform_int_distribution<size_t> len(1, 6), pick(0, std::size(chars) - 1);
  while (out.size() < n) {
    std::string w;
    for (size_t i = len(rng); i > 0; --i) w += chars[pick(rng)];
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

// (word id, rowid, column, our position)
using Instance = std::tuple<size_t, uint32_t, Field, uint32_t>;
// (column, word id) -> (documents, occurrences)
using ColStats = std::map<std::pair<Field, size_t>, std::pair<uint32_t, uint64_t>>;

// The first few entries where the two differ, for a readable failure.
template <typename C>
std::string first_differences(const C& ours, const C& theirs) {
  std::vector<typename C::value_type> only_ours, only_theirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(only_theirs));
  std::string out = fmt::format("{} only ours, {} only theirs\n", only_ours.size(), only_theirs.size());
  for (size_t i = 0; i < std::min<size_t>(only_ours.size(), 5); ++i) {
    out += "ours: " + testing::PrintToString(only_ours[i]) + "\n";
  }
  for (size_t i = 0; i < std::min<size_t>(only_theirs.size(), 5); ++i) {
    out += "theirs: " + testing::PrintToString(only_theirs[i]) + "\n";
  }
  return out;
}

TEST(Fts5Reference, RecordedPostingsEqualFts5sVocabularyOfTheSameDocuments) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> words = vocabulary(rng, 250);
  // Skewed, so that some terms fill blocks of 128 documents and most are rare.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto word = [&] { return static_cast<size_t>(static_cast<double>(words.size()) * std::pow(unit(rng), 3)); };

  const Schema schema = fields_schema();
  PerFieldPostingsWriter writers(schema);
  IndexingContext ctx(1 << 10);
  IndexingTerm term;
  kavro::ScratchDir dir;
  const std::string docs_path = (dir.path() / "docs.tsv").string();
  std::ofstream docs(docs_path, std::ios::binary);
  // For each document and field, the position of each FTS5 offset.
  std::map<std::pair<uint32_t, Field>, std::vector<uint32_t>> position_of_offset;
  uint64_t tokens_of[kNumFields] = {};

  for (uint32_t doc = 0; doc < kDocs; ++doc) {
    docs << doc;
    for (Field f = 0; f < kNumFields; ++f) {
      const FieldSpec& spec = kFields[f];
      const uint32_t values =
          spec.max_values == 1 ? 1 : std::uniform_int_distribution<uint32_t>(0, spec.max_values)(rng);
      IndexingPosition position;
      std::vector<uint32_t>& positions = position_of_offset[{doc, f}];
      std::string fts_text;
      uint32_t base = 0;
      for (uint32_t v = 0; v < values; ++v) {
        const uint32_t n = std::uniform_int_distribution<uint32_t>(0, spec.max_tokens)(rng);
        std::vector<std::string> value;
        for (uint32_t i = 0; i < n; ++i) {
          const size_t w = word();
          value.push_back(words[w]);
          fts_text += fmt::format("{}t{:x}", fts_text.empty() ? "" : " ", w);
          positions.push_back(base + i);
        }
        base += n + 1;
        auto stream = test::stream_of(value);
        term.set_field(f);
        writers.get_for_field(f).index_text(doc, stream, term, ctx, position);
        tokens_of[f] += n;
      }
      EXPECT_EQ(position.num_tokens, positions.size());
      docs << '\t' << fts_text;
    }
    docs << '\n';
  }
  docs.close();

  const auto run = kavro::test::run_python_script("sqlite3", "../skarvel/tests/postings/fts5_reference.py",
                                                  "'" + docs_path + "' " + std::to_string(kNumFields));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;

  ColStats theirs;
  std::set<Instance> their_instances;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    std::istringstream in(line);
    std::string kind, id;
    in >> kind >> id;
    ASSERT_EQ(id[0], 't') << line;
    const size_t w = std::stoul(id.substr(1), nullptr, 16);
    if (kind == "col") {
      Field col;
      uint32_t ndocs;
      uint64_t cnt;
      in >> col >> ndocs >> cnt;
      theirs[{col, w}] = {ndocs, cnt};
    } else {
      uint32_t rowid, offset;
      Field col;
      in >> rowid >> col >> offset;
      ASSERT_EQ(kind, "inst") << line;
      if (kFields[col].record == RecordOption::WithFreqsAndPositions) {
        their_instances.emplace(w, rowid, col, position_of_offset.at({rowid, col}).at(offset));
      }
    }
    ASSERT_FALSE(in.fail()) << line;
  }
  ASSERT_GT(their_instances.size(), 10000u);

  std::map<std::string, size_t> id_of;
  for (size_t w = 0; w < words.size(); ++w) id_of[words[w]] = w;
  const auto readers = test::write_and_read(schema, writers, ctx, kDocs);
  ASSERT_EQ(readers.size(), static_cast<size_t>(kNumFields));
  ColStats ours;
  std::set<Instance> our_instances;
  for (Field f = 0; f < kNumFields; ++f) {
    const InvertedIndexReader& reader = *readers.at(f);
    EXPECT_EQ(reader.total_num_tokens(), tokens_of[f]) << kFields[f].name;
    for (const auto& [text, read] : test::read_all(reader)) {
      const size_t w = id_of.at(text);
      EXPECT_EQ(read.doc_freq, read.docs.size()) << kFields[f].name << " " << w;
      uint64_t occurrences = 0;
      for (const test::ReadDoc& d : read.docs) {
        occurrences += d.tf;
        for (uint32_t p : d.positions) our_instances.emplace(w, d.doc, f, p);
      }
      ours[{f, w}] = {static_cast<uint32_t>(read.docs.size()), occurrences};
    }
  }
  // A doc-ids-only field reads every document with frequency 1: only its
  // document counts are FTS5's.
  for (auto& [key, stats] : theirs) {
    if (kFields[key.first].record == RecordOption::Basic) stats.second = stats.first;
  }
  EXPECT_TRUE(ours == theirs) << first_differences(ours, theirs);
  EXPECT_TRUE(our_instances == their_instances) << first_differences(our_instances, their_instances);
}

}  // namespace
}  // namespace skarvel
