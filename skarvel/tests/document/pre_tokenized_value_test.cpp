// A pre-tokenized value through the public API: the writer indexes the
// tokens it is given and never runs the field's analyzer on its text.
#include <skarvel/document.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/reader.h>
#include <skarvel/schema.h>
#include <skarvel/term.h>
#include <skarvel/term_query.h>
#include <skarvel/tokenizer.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../index/shout_tokenizer.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

// Unwraps a Result and reports an error as a test failure. ADD_FAILURE is used because the ASSERT
// macros return without a value and so cannot stand in a function that returns one. A Result<void>
// has nothing to move out, hence the compile-time branch.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) ADD_FAILURE() << what << ": " << r.error().to_string();
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// Offsets and length keep their defaults; these tests depend only on position and text.
Token token_at(size_t position, std::string text) {
  Token t;
  t.position = position;
  t.text = std::move(text);
  return t;
}

// An index on disk with a number field and a text field. The scratch directory is declared first
// and so destroyed last, after the index and reader that use it.
struct NamesIndex {
  kavro::ScratchDir scratch;
  Field id = 0, names = 0;
  std::optional<Index> index;
  std::optional<IndexReader> reader;

  NamesIndex() {
    SchemaBuilder b;
    id = b.add_field(FieldEntry("id", FieldType::u64({true, true, true, false, false})));
    // The schema refers to the analyzer only by the name "shout", so the name registered below
    // must match it.
    const TextOptions text{TextFieldIndexing{RecordOption::WithFreqs, true, "shout"}, false, {}, false};
    names = b.add_field(FieldEntry("names", FieldType::str(text)));
    index = must(IndexBuilder().schema(std::move(b).build()).create_at(scratch.path().string()), "create");
    // Its one token per value is the whole text upper-cased: what a token
    // of a pre-tokenized value never is.
    index->register_tokenizer("shout", std::make_unique<test::ShoutTokenizer>());
    reader = must(index->reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");
  }

  // The reader is in manual mode, so without the reload the counts would still come from the state
  // before the commit.
  void commit(IndexWriter& writer) {
    must(must(writer.prepare_commit(), "prepare").commit(), "commit");
    must(reader->reload(), "reload");
  }

  uint64_t count(std::string_view word) const {
    // The term is looked up exactly as given and does not pass through the analyzer; otherwise "a"
    // would be searched in capitals and not be found.
    return must(TermQuery(Term::from_text(names, word), RecordOption::Basic).count(*reader->searcher()), "count");
  }
};

TEST(PreTokenizedValue, IsFoundByItsOwnTokensOnlyNotByTheWordsOfItsText) {
  NamesIndex ix;
  IndexWriter writer = must(ix.index->writer_with_num_threads(1, 16 << 20), "writer");
  IndexDocument given;
  ASSERT_TRUE(given.add_u64(ix.id, 1).ok());
  // "a" and "al" share position 0, as prefixes of one word might. No token equals a whole word of
  // the text, so a hit on "alice" could only come from the text itself.
  ASSERT_TRUE(given.add_pre_tokenized(ix.names, "Alice Wonder", {token_at(0, "a"), token_at(0, "al"),
                                                                  token_at(1, "won")}).ok());
  must(writer.add_document(std::move(given)), "add");
  // The same text as an ordinary value, through the analyzer.
  IndexDocument plain;
  ASSERT_TRUE(plain.add_u64(ix.id, 2).ok());
  ASSERT_TRUE(plain.add_text(ix.names, "Alice Wonder").ok());
  must(writer.add_document(std::move(plain)), "add");
  ix.commit(writer);

  EXPECT_EQ(ix.count("a"), 1u);
  EXPECT_EQ(ix.count("al"), 1u);
  EXPECT_EQ(ix.count("won"), 1u);
  EXPECT_EQ(ix.count("alice"), 0u) << "a word of the text that no token gives";
  EXPECT_EQ(ix.count("wonder"), 0u);
  // Just the ordinary document gives this token. A count of 2 would mean that the analyzer had
  // also run on the text of the pre-tokenized one.
  EXPECT_EQ(ix.count("ALICE WONDER"), 1u) << "the analyzer ran on the ordinary value only";
}

TEST(PreTokenizedValue, SeveralValuesOfAFieldAreAllIndexed) {
  NamesIndex ix;
  IndexWriter writer = must(ix.index->writer_with_num_threads(1, 16 << 20), "writer");
  IndexDocument doc;
  ASSERT_TRUE(doc.add_u64(ix.id, 1).ok());
  ASSERT_TRUE(doc.add_pre_tokenized(ix.names, "x", {token_at(0, "first")}).ok());
  // A value without tokens between two others is accepted and must not keep the third from being
  // indexed.
  ASSERT_TRUE(doc.add_pre_tokenized(ix.names, "", {}).ok());
  ASSERT_TRUE(doc.add_pre_tokenized(ix.names, "y", {token_at(0, "second")}).ok());
  must(writer.add_document(std::move(doc)), "add");
  ix.commit(writer);
  EXPECT_EQ(ix.count("first"), 1u);
  EXPECT_EQ(ix.count("second"), 1u);
}

TEST(PreTokenizedValue, TextOrTokensThatAreNotUtf8AreRefused) {
  NamesIndex ix;
  IndexDocument doc;
  // The text is bad and the token good; the second call turns this round. Both are refused by the
  // add call itself, before a writer ever sees the document.
  const Result<void> bad_text = doc.add_pre_tokenized(ix.names, "a\xff", {token_at(0, "a")});
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().kind(), SkarvelError::Kind::InvalidArgument);
  const Result<void> bad_token = doc.add_pre_tokenized(ix.names, "ab", {token_at(0, "\xc3")});
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().kind(), SkarvelError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace skarvel
