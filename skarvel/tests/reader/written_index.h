// An index in memory whose segments are the written segment of
// written_segment.h (five documents each), some with documents deleted
// through a delete file, committed to meta.json as a writer would.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/tests/support/written_segment.h"

namespace skarvel::test {

class WrittenIndex {
 public:
  // Over `directory`, a RamDirectory by default.
  explicit WrittenIndex(std::unique_ptr<Directory> directory = std::make_unique<RamDirectory>())
      : index_(*EngineIndexBuilder()
                    .schema(written_segment_schema())
                    .settings(written_segment_settings())
                    .create(std::move(directory))) {}

  const Index& index() const { return index_; }

  // A new segment of the written documents without `deleted`; its delete
  // file, when there is one, is stamped with the next opstamp.
  SegmentMeta add_segment(const std::vector<DocId>& deleted = {}) {
    const SegmentMeta fresh = new_segment(index_).meta().with_max_doc(kWrittenMaxDoc);
    SKARVEL_CHECK(write_segment_files(index_segment(index_, fresh)).ok(), "WrittenIndex: write_segment_files");
    if (deleted.empty()) return fresh;
    const SegmentMeta meta = fresh.with_delete_meta(static_cast<uint32_t>(deleted.size()), ++opstamp_);
    SKARVEL_CHECK(
        write_component(index_segment(index_, meta), SegmentComponent::Delete, delete_file_body(deleted)).ok(),
        "WrittenIndex: the delete file");
    return meta;
  }

  // Saves meta.json naming `segments`, in that order.
  void commit(const std::vector<SegmentMeta>& segments) {
    IndexMeta meta = *load_metas(index_);
    meta.segments = segments;
    meta.opstamp = ++opstamp_;
    SKARVEL_CHECK(save_metas(meta, index_directory(index_)).ok(), "WrittenIndex: save_metas");
  }

 private:
  Index index_;
  Opstamp opstamp_ = 0;
};

// The model's figures for segments of the written documents, each without
// its deleted ones.
struct WrittenModel {
  std::vector<std::set<DocId>> deleted;  // per segment

  uint64_t max_docs() const { return kWrittenMaxDoc * deleted.size(); }
  // Documents holding the term (its value bytes), deleted ones included.
  uint64_t doc_freq(Field field, const std::string& term) const { return docs(field, term, false); }
  uint64_t alive_docs(Field field, const std::string& term) const { return docs(field, term, true); }
  uint64_t tokens(Field field) const {
    uint64_t per_segment = 0;
    const auto terms = written_terms().find(field);
    if (terms == written_terms().end()) return 0;
    for (const auto& [term, postings] : terms->second)
      for (const auto& [doc, positions] : postings) per_segment += positions.empty() ? 1 : positions.size();
    return per_segment * deleted.size();
  }

 private:
  uint64_t docs(Field field, const std::string& term, bool alive_only) const {
    const auto terms = written_terms().find(field);
    if (terms == written_terms().end()) return 0;
    const auto postings = terms->second.find(term);
    if (postings == terms->second.end()) return 0;
    uint64_t n = 0;
    for (const std::set<DocId>& gone : deleted)
      for (const auto& [doc, positions] : postings->second) n += alive_only && gone.count(doc) ? 0 : 1;
    return n;
  }
};

}  // namespace skarvel::test
