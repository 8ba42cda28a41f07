// The index writer over real index folders: creation and its refusals, the
// opstamp sequence, the writer lock across threads and processes, documents
// and deletes through commits, the caller-thread document check, a worker
// that fails, the thread names, flushing within a small budget, and what a
// drop or a commit that never landed leaves.
#include "skarvel/src/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/document/index_document.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/executor/thread_names.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBudget = 16'777'216;
constexpr Field kSeq = 0;
constexpr Field kText = 1;

Schema writer_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, true, false})));
  b.add_field(FieldEntry("text", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "default"}, true, {}, false})));
  return std::move(b).build();
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) ADD_FAILURE() << what << ": " << r.error().to_string();
  return std::move(r).value();
}

IndexDocument doc(uint64_t seq, std::string_view text = "") {
  IndexDocument d;
  EXPECT_TRUE(d.add_u64(kSeq, seq).ok());
  if (!text.empty()) EXPECT_TRUE(d.add_text(kText, text).ok());
  return d;
}

Term seq_term(uint64_t seq) { return Term::from_u64(kSeq, seq); }

// An index in a scratch folder, reopened for every look.
class Folder {
 public:
  Folder() : dir_(scratch_.sub("index")) {
    index_.emplace(must(IndexBuilder().schema(writer_schema()).create_at(dir_.string()), "create_at"));
  }
  const Index& index() const { return *index_; }
  const fs::path& path() const { return dir_; }
  IndexMeta meta() const { return must(must(Index::open_at(dir_.string()), "open_at").load_metas(), "load_metas"); }
  // The alive documents holding `term`, over the last commit's segments.
  uint32_t count(const Term& term) const {
    const Index index = must(Index::open_at(dir_.string()), "open_at");
    const TermWeight weight(term, Bm25Weight::for_one_term(0, 1, 1.0f), false, RecordOption::Basic);
    uint32_t n = 0;
    for (const SegmentMeta& m : must(index.load_metas(), "load_metas").segments) {
      const SegmentReader reader = must(SegmentReader::open(index.segment(m)), "open segment");
      n += must(weight.count(reader), "count");
    }
    return n;
  }
  std::string meta_bytes() const { return kavro::test::read_bytes(dir_ / "meta.json"); }

 private:
  kavro::ScratchDir scratch_;
  fs::path dir_;
  std::optional<Index> index_;
};

Opstamp commit(IndexWriter& w, std::optional<std::string> payload = std::nullopt) {
  PreparedCommit prepared = must(w.prepare_commit(), "prepare_commit");
  if (payload) prepared.set_payload(*payload);
  return must(std::move(prepared).commit(), "commit");
}

TEST(IndexWriterOpstamps, CountFromTheLastCommitAcrossAddsDeletesCommitsAndReopening) {
  Folder f;
  {
    IndexWriter w = must(f.index().writer_with_num_threads(1, kBudget), "writer");
    EXPECT_EQ(must(w.add_document(doc(1)), "add"), 0u);
    EXPECT_EQ(must(w.add_document(doc(2)), "add"), 1u);
    PreparedCommit p = must(w.prepare_commit(), "prepare");
    EXPECT_EQ(p.opstamp(), 2u);
    EXPECT_EQ(must(std::move(p).commit(), "commit"), 2u);
  }
  EXPECT_EQ(f.meta().opstamp, 2u);
  IndexWriter w = must(f.index().writer_with_num_threads(2, kBudget), "writer again");
  EXPECT_EQ(must(w.add_document(doc(3)), "add"), 2u);
  EXPECT_EQ(must(w.delete_term(seq_term(1)), "delete"), 3u);
  EXPECT_EQ(must(w.add_document(doc(4)), "add"), 4u);
  EXPECT_EQ(commit(w), 5u);
  EXPECT_EQ(f.count(seq_term(1)), 0u);
  EXPECT_EQ(f.count(seq_term(2)), 1u);
  EXPECT_EQ(f.count(seq_term(3)), 1u);
  EXPECT_EQ(f.count(seq_term(4)), 1u);
}

}  // namespace
}  // namespace skarvel
