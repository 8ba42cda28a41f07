// A real index of the search schema in a scratch directory behind a
// SearchIndex handle, for tests that index documents and search them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/tokenizer.h"
#include "search_index/search_index.h"
#include "support/engine_result.h"
#include "support/scratch_dir.h"
#include <skarvel/boolean_query.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/reader.h>
#include <skarvel/searcher.h>
#include <skarvel/segment_view.h>
#include <skarvel/term.h>
#include <skarvel/term_query.h>

namespace kavro {

// By default kinds 3 and 30023 are excluded and "topic" a facet tag.
struct SearchIndexFixture {
  // Declared ahead of `handle`, so it is destroyed after it: the index's directory outlasts the
  // fixture's own reference to the index.
  ScratchDir scratch;
  std::shared_ptr<SearchIndex> handle;

  explicit SearchIndexFixture(std::vector<uint16_t> excluded_kinds = {3, 30023},
                              std::vector<std::string> tag_names = {"topic"}) {
    skarvel::Index index = engine(skarvel::IndexBuilder().schema(search_schema()).create_at(scratch.path().string()));
    // The tokenizer is registered by name on this index object, before the object moves into the
    // handle, so that the writer `index_all` opens later works on an index that knows it.
    index.register_tokenizer(kNostrTokenizerName, std::make_unique<NostrTokenizer>());
    // With manual reload a commit doesn't change what the searcher sees until `reload()` is
    // called, which `index_all` does after its commit.
    skarvel::IndexReader reader = engine(index.reader_builder().reload_mode(skarvel::ReloadMode::Manual).try_into());
    const skarvel::Schema& schema = index.schema();
    // Filled by position, so the order must follow the members of `SearchFields`; two fields
    // swapped here would still compile. The lookups go through `schema`, a reference into `index`,
    // and so must come before `index` is moved into the handle.
    const SearchFields fields{engine(schema.get_field("seq")),    engine(schema.get_field("kind")),
                              engine(schema.get_field("pubkey")), engine(schema.get_field("created_at")),
                              engine(schema.get_field("text")),   engine(schema.get_field("names")),
                              engine(schema.get_field("facets"))};
    handle = std::make_shared<SearchIndex>(std::move(excluded_kinds), std::move(tag_names), std::move(index),
                                           std::move(reader), 0, fields);
  }

  // Indexes the documents in one commit (one segment) and makes them searchable.
  void index_all(std::vector<skarvel::IndexDocument> docs) {
    // One indexing thread, since several could spread the documents over more than one segment.
    skarvel::IndexWriter writer = engine(handle->index.writer_with_num_threads(1, 16 << 20));
    for (skarvel::IndexDocument& doc : docs) engine(writer.add_document(std::move(doc)));
    // The inner `engine` unwraps the prepared commit, the outer one the result of committing it.
    engine(engine(writer.prepare_commit()).commit());
    engine(handle->reader.reload());
  }

  // The documents of `seq` that hold `term`.
  uint64_t count(uint64_t seq, const skarvel::Term& term) const {
    // Both clauses must match, so this counts documents, not occurrences: a word found three times
    // in the one document of `seq` gives 1, while a document indexed twice gives 2.
    std::vector<skarvel::QueryClause> clauses;
    const auto term_query = [](skarvel::Term t) {
      return std::make_unique<skarvel::TermQuery>(std::move(t), skarvel::RecordOption::Basic);
    };
    clauses.emplace_back(skarvel::Occur::Must, term_query(skarvel::Term::from_u64(handle->fields.seq, seq)));
    clauses.emplace_back(skarvel::Occur::Must, term_query(term));
    return engine(skarvel::BooleanQuery(std::move(clauses)).count(*handle->reader.searcher()));
  }
  // The word becomes a term as it stands, with no tokenizer called here, so pass it in the form
  // the tokenizer gives.
  uint64_t text(uint64_t seq, std::string_view word) const {
    return count(seq, skarvel::Term::from_text(handle->fields.text, word));
  }
  uint64_t names(uint64_t seq, std::string_view word) const {
    return count(seq, skarvel::Term::from_text(handle->fields.names, word));
  }

  // The first value of a u64 fast column for each of a segment's documents.
  static std::vector<std::optional<uint64_t>> column_values(const skarvel::SegmentView& segment,
                                                            std::string_view field) {
    // One slot per doc id, empty until filled. Without the column the slots stay empty but the
    // size still holds, so a caller may index up to `max_doc`.
    std::vector<std::optional<uint64_t>> values(segment.max_doc());
    const std::optional<skarvel::FastFieldColumn> column = engine(segment.fast_field_u64(field));
    if (!column) {
      ADD_FAILURE() << "no fast column " << field;
      return values;
    }
    std::vector<skarvel::DocId> docs(segment.max_doc());
    // The doc ids in order, which makes `values[d]` the value of document d.
    for (skarvel::DocId d = 0; d < docs.size(); ++d) docs[d] = d;
    column->first_values(docs, values);
    return values;
  }

  // Each indexed document's created_at, by its seq, from the fast fields.
  std::map<uint64_t, uint64_t> created_at_by_seq() const {
    // Deletions aren't looked at, and when a seq occurs twice the document read later overwrites
    // the earlier one.
    std::map<uint64_t, uint64_t> out;
    const std::shared_ptr<const skarvel::Searcher> searcher = handle->reader.searcher();
    for (size_t ord = 0; ord < searcher->num_segments(); ++ord) {
      const skarvel::SegmentView& segment = searcher->segment(ord);
      const std::vector<std::optional<uint64_t>> s = column_values(segment, "seq");
      const std::vector<std::optional<uint64_t>> t = column_values(segment, "created_at");
      for (size_t i = 0; i < s.size(); ++i) {
        // The expectation only records a failure and goes on, so the test below it is what keeps
        // an empty value from being read.
        EXPECT_TRUE(s[i] && t[i]) << "every document has seq and created_at";
        if (s[i] && t[i]) out[*s[i]] = *t[i];
      }
    }
    return out;
  }
};

}  // namespace kavro
