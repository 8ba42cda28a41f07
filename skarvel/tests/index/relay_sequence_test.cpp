// The relay's way into its index, through the public API alone: open the
// index its directory holds, or, when there is none or its schema differs,
// create one there anew; register the relay's analyzer "nostr"; search on
// eight threads; index, commit, reload a manual reader and search it the
// way the relay's search run does.
#include <skarvel/boolean_query.h>
#include <skarvel/const_score_query.h>
#include <skarvel/fast_field.h>
#include <skarvel/index.h>
#include <skarvel/reader.h>
#include <skarvel/schema.h>
#include <skarvel/term_query.h>
#include <skarvel/tokenizer.h>
#include <skarvel/top_docs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../executor/thread_names.h"
#include "shout_tokenizer.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace skarvel;
using kavro::test::read_bytes;

// The two variants differ only by the "names" field, which is enough for the schemas to compare
// unequal and send open_search_index down its rebuilding path.
Schema relay_schema(bool with_names) {
  SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, false, false})));
  b.add_field(FieldEntry("pubkey", FieldType::bytes({true, true, false, false})));
  // The field carries only the analyzer's name; the object behind "nostr" is registered on the
  // index afterwards, in relay_open.
  const TextOptions text{TextFieldIndexing{RecordOption::WithFreqs, true, "nostr"}, false, {}, false};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  if (with_names) b.add_field(FieldEntry("names", FieldType::str(text)));
  return std::move(b).build();
}

// What an opening yields: created tells a new index from a reopened one, and payload is what the
// index had stored, nullopt for a new index or when none was set.
struct Opened {
  Index index;
  bool created;
  std::optional<std::string> payload;
};

// The relay's sequence, with its own file-system steps (the engine's API
// takes the directory as it is).
Result<Opened> open_search_index(const fs::path& dir, const Schema& schema) {
  // The presence of meta.json decides: a directory without it, or no directory at all, goes
  // straight to creation.
  if (fs::exists(dir / "meta.json")) {
    Result<Index> index = Index::open_at(dir.string());
    if (!index.ok()) return std::move(index).error();
    // Read before the schemas are compared, so an index that fails to open or whose payload fails
    // to load is returned as an error with its directory untouched. Only an index that opens
    // properly and has another schema is removed.
    Result<std::optional<std::string>> payload = index->load_payload();
    if (!payload.ok()) return std::move(payload).error();
    if (index->schema() == schema) return Opened{std::move(index).value(), false, std::move(payload).value()};
    // Everything under the directory goes, and the payload just read is dropped with it: the new
    // index starts with nullopt.
    fs::remove_all(dir);
  }
  // Makes the missing parents too ("data", then "data/search") and does nothing when the directory
  // is already there.
  fs::create_directories(dir);
  Result<Index> index = IndexBuilder().schema(schema).create_at(dir.string());
  if (!index.ok()) return std::move(index).error();
  return Opened{std::move(index).value(), true, std::nullopt};
}

// Opens or creates through open_search_index, then registers the analyzer and sets the search
// threads on either path, so a reopened index gets the same treatment as a new one. An error from
// the opening or the thread setup is passed on.
Result<Opened> relay_open(const fs::path& dir, const Schema& schema) {
  Result<Opened> opened = open_search_index(dir, schema);
  if (!opened.ok()) return opened;
  opened->index.register_tokenizer("nostr", std::make_unique<test::ShoutTokenizer>());
  Result<void> threads = opened->index.set_search_threads(8);
  if (!threads.ok()) return std::move(threads).error();
  return opened;
}

// Opens one directory three times: absent, with the same schema, with another schema. The first
// two handles live in blocks of their own, so each is gone before the next opening.
TEST(RelaySequence, CreatesThenReopensThenRebuildsForAnotherSchemaOnEightSearchThreads) {
  kavro::ScratchDir scratch;
  const fs::path dir = scratch.path() / "data" / "search";

  // Declared outside the block because it must outlive the first handle: the second opening is
  // compared with these bytes.
  std::string first_meta;
  {
    Result<Opened> first = relay_open(dir, relay_schema(true));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(test::threads_named("skarvel-search"), 8u);
    first_meta = read_bytes(dir / "meta.json");
    EXPECT_NE(first_meta.find("\"tokenizer\": \"nostr\""), std::string::npos) << first_meta;
  }
  // Also what makes the next count meaningful: had the first eight threads stayed, the second
  // opening would show 16 instead of 8.
  EXPECT_EQ(test::threads_named("skarvel-search"), 0u) << "the pool goes with the last handle";

  {
    Result<Opened> again = relay_open(dir, relay_schema(true));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_FALSE(again->created);
    EXPECT_FALSE(again->payload.has_value());
    EXPECT_TRUE(again->index.schema() == relay_schema(true));
    // Reopening must leave the file as it was, byte for byte.
    EXPECT_EQ(read_bytes(dir / "meta.json"), first_meta);
    EXPECT_EQ(test::threads_named("skarvel-search"), 8u);
  }

  // The schema without "names" differs from the stored one, so the directory is emptied and
  // created anew, and created is true again.
  Result<Opened> other = relay_open(dir, relay_schema(false));
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_TRUE(other->created);
  EXPECT_TRUE(other->index.schema() == relay_schema(false));
  EXPECT_EQ(read_bytes(dir / "meta.json").find("\"names\""), std::string::npos);
}

// Calls create_at directly rather than relay_open, so that the engine's own error is seen and not
// that of the file-system steps before it.
TEST(RelaySequence, ADirectoryThatIsAFileIsAnErrorOfItsKind) {
  kavro::ScratchDir scratch;
  const fs::path file = scratch.path() / "search";
  { std::ofstream(file) << "not a directory"; }
  Result<Index> index = IndexBuilder().schema(relay_schema(true)).create_at(file.string());
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().kind(), SkarvelError::Kind::OpenDirectoryError);
  EXPECT_FALSE(index.error().to_string().empty());
}

// Words of ASCII letters and digits, lower-cased: enough of an analyzer
// to search by word through the public tokenizer interface.
class WordTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    return std::make_unique<Stream>(text);
  }
  // The tokenizer holds no state, so a new one serves as a copy.
  std::unique_ptr<Tokenizer> clone_boxed() const override { return std::make_unique<WordTokenizer>(); }

 private:
  class Stream final : public TokenStream {
   public:
    explicit Stream(std::string_view text) : words_(text) {}
    // Takes the next word from words_ into token_, then replaces only its text by the lower-cased
    // form, so "Apple" becomes "apple"; the token's other fields stay as words_ set them. The form
    // is built in a separate string because the conversion reads token_.text while it writes.
    bool advance() override {
      if (!words_.advance(token_)) return false;
      std::string lower;
      LowerCaser::to_lowercase_into(token_.text, lower);
      token_.text = std::move(lower);
      return true;
    }
    const Token& token() const override { return token_; }
    Token& token_mut() override { return token_; }

   private:
    SimpleTokenStream words_;
    // Holds the current token only: each advance overwrites what token() and token_mut() refer to.
    Token token_;
  };
};

// Unwraps a result and names the failed step in the test's output. It uses ADD_FAILURE because the
// ASSERT macros return without a value and so cannot stand in a function that returns T. The
// failure does not stop the test by itself.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) ADD_FAILURE() << what << ": " << r.error().to_string();
  return std::move(r).value();
}

// The relay's search schema, cut to what a search reads: the sequence
// number and kind (indexed and fast), created_at (fast only) and the text.
struct SearchFields {
  // The handles below are looked up in this schema, and the index is created from it, so
  // documents, terms and queries all agree on them.
  Schema schema;
  Field seq, kind, created_at, text;
};

SearchFields search_fields() {
  SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, false, false})));
  b.add_field(FieldEntry("kind", FieldType::u64({true, true, true, false, false})));
  // Only the third flag is set, the one that gives a column: created_at is read back from hits and
  // never used as a term.
  b.add_field(FieldEntry("created_at", FieldType::u64({false, false, true, false, false})));
  const TextOptions text{TextFieldIndexing{RecordOption::WithFreqs, true, "nostr"}, false, {}, false};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  Schema schema = std::move(b).build();
  // The schema is copied, not moved: the items in braces are evaluated left to right, and the
  // get_field calls after it still read the local one.
  return {schema, must(schema.get_field("seq"), "seq"), must(schema.get_field("kind"), "kind"),
          must(schema.get_field("created_at"), "created_at"), must(schema.get_field("text"), "text")};
}

// created_at is not kept here: created_at_of derives it from seq, both when indexing and when
// checking.
struct Note {
  uint64_t seq;
  uint64_t kind;
  std::string text;
};

// Two commits: the second deletes seq 3 of the first. Equal lengths where
// it matters: seq 4 holds "apple" twice, so it outranks every other match.
const std::vector<Note>& first_batch() {
  // Each note outside the result has its own reason: seq 1 has "banana", seq 5 is of kind 7, seq 6
  // lacks "apple", and seq 3 is deleted later. That leaves 0, 2 and 4.
  static const std::vector<Note> notes = {
      {0, 1, "apple cherry date"},   {1, 1, "apple banana date"},  {2, 30023, "apple cherry fig"},
      {3, 1, "apple cherry grape"},  {4, 1, "apple apple cherry"}, {5, 7, "apple cherry date"},
      {6, 1, "cherry date fig"},
  };
  return notes;
}
const std::vector<Note>& second_batch() {
  // Seq 8 has "banana" and seq 10 lacks "apple", which leaves 7 and 9.
  static const std::vector<Note> notes = {
      {7, 30023, "apple date fig"}, {8, 1, "banana apple fig"}, {9, 1, "apple fig grape"}, {10, 1, "date fig"},
  };
  return notes;
}

// Differs for each seq, so a value read from the wrong row shows: seq 4 gives 1'700'000'040, seq 5
// gives 1'700'000'050.
uint64_t created_at_of(uint64_t seq) { return 1'700'000'000 + 10 * seq; }

// Queues the notes on the writer without committing them; the caller must call commit before a
// reload can show them.
Result<void> add_notes(const IndexWriter& writer, const SearchFields& f, const std::vector<Note>& notes) {
  for (const Note& n : notes) {
    IndexDocument doc;
    SKARVEL_TRY(doc.add_u64(f.seq, n.seq));
    SKARVEL_TRY(doc.add_u64(f.kind, n.kind));
    SKARVEL_TRY(doc.add_u64(f.created_at, created_at_of(n.seq)));
    SKARVEL_TRY(doc.add_text(f.text, n.text));
    SKARVEL_TRY(writer.add_document(std::move(doc)));
  }
  return {};
}

// Commits in two steps because the payload is attached to the prepared commit, before the final
// call consumes it.
Result<Opstamp> commit(IndexWriter& writer, std::string_view payload) {
  SKARVEL_ASSIGN_OR_RETURN(PreparedCommit prepared, writer.prepare_commit());
  prepared.set_payload(payload);
  return std::move(prepared).commit();
}

std::unique_ptr<Query> term(const Term& t, RecordOption option) { return std::make_unique<TermQuery>(t, option); }

// "apple" and not "banana", scored; restricted to kinds 1 and 30023 by a
// union that adds nothing to the score, as the relay filters by kind.
std::unique_ptr<Query> apple_not_banana_of_kinds(const SearchFields& f) {
  // The kinds get a union of their own: as Should clauses next to the Must clauses below they
  // would be optional and would not restrict anything.
  std::vector<QueryClause> kinds;
  kinds.emplace_back(Occur::Should, term(Term::from_u64(f.kind, 1), RecordOption::Basic));
  kinds.emplace_back(Occur::Should, term(Term::from_u64(f.kind, 30023), RecordOption::Basic));
  std::vector<QueryClause> clauses;
  // The only clause that asks for frequencies, as it is the only one whose score counts; the
  // others just decide whether a note matches.
  clauses.emplace_back(Occur::Must, term(Term::from_text(f.text, "apple"), RecordOption::WithFreqs));
  clauses.emplace_back(Occur::MustNot, term(Term::from_text(f.text, "banana"), RecordOption::Basic));
  clauses.emplace_back(Occur::Must,
                       std::make_unique<ConstScoreQuery>(std::make_unique<BooleanQuery>(std::move(kinds)), 0.0f));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// The seqs of the alive notes that match, from the notes themselves.
std::set<uint64_t> expected_seqs(const std::set<uint64_t>& deleted) {
  std::set<uint64_t> want;
  for (const std::vector<Note>* batch : {&first_batch(), &second_batch()}) {
    for (const Note& n : *batch) {
      // A plain substring search is enough because no word in the batches merely contains "apple"
      // or "banana". With seq 3 deleted the result is {0, 2, 4, 7, 9}.
      const bool apple = n.text.find("apple") != std::string::npos;
      const bool banana = n.text.find("banana") != std::string::npos;
      if (apple && !banana && (n.kind == 1 || n.kind == 30023) && !deleted.contains(n.seq)) want.insert(n.seq);
    }
  }
  return want;
}

// A hit's first value of a u64 fast field, through the segment's column.
struct ColumnReads {
  // Borrowed, so the searcher must outlive this object. Segment ordinals have their meaning within
  // this searcher, and the cache below is keyed by them.
  const Searcher& searcher;
  std::map<uint32_t, FastFieldColumn> columns;
  const char* name;

  // Opens a segment's column on first use and keeps it. The reference returned stays valid when
  // other segments are added, as std::map does not move its elements.
  const FastFieldColumn& column(uint32_t ord) {
    auto it = columns.find(ord);
    if (it == columns.end()) {
      std::optional<FastFieldColumn> c = must(searcher.segment(ord).fast_field_u64(name), name);
      SKARVEL_CHECK(c.has_value(), "the column exists");
      it = columns.emplace(ord, *c).first;
    }
    return it->second;
  }
  // The doc id counts within its segment, so the segment's ordinal picks the column first. The
  // column reads in batches; this is a batch of one.
  uint64_t first_value(const DocAddress& a) {
    std::optional<uint64_t> out[1];
    const DocId docs[1] = {a.doc_id};
    column(a.segment_ord).first_values(docs, out);
    SKARVEL_CHECK(out[0].has_value(), "every note has the value");
    return *out[0];
  }
};

// The reader is opened before the first commit, so the test can tell what a commit alone changes
// from what a reload changes.
TEST(RelaySequence, SearchesAManualReaderThroughThePublicApi) {
  kavro::ScratchDir scratch;
  const SearchFields f = search_fields();
  Index index = must(IndexBuilder().schema(f.schema).create_at(scratch.path().string()), "create");
  index.register_tokenizer("nostr", std::make_unique<WordTokenizer>());
  ASSERT_TRUE(index.set_search_threads(8).ok());
  IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");
  EXPECT_EQ(reader.searcher()->num_segments(), 0u);
  const uint64_t first_generation = reader.searcher()->generation().id();

  // One indexing thread keeps each batch in a single segment; the checks below count two segments
  // and tell them apart by size.
  IndexWriter writer = must(index.writer_with_num_threads(1, 64 << 20), "writer");
  ASSERT_TRUE(add_notes(writer, f, first_batch()).ok());
  // The payload names the seq after the last one indexed: 7 after notes 0 to 6, then 11 after
  // notes 7 to 10.
  ASSERT_TRUE(commit(writer, R"({"next_seq":7})").ok());
  EXPECT_EQ(reader.searcher()->num_segments(), 0u) << "a manual reader sees a commit only once reloaded";
  ASSERT_TRUE(add_notes(writer, f, second_batch()).ok());
  // Each seq is unique, so this term removes one note, and that note lies in the segment of the
  // first commit.
  ASSERT_TRUE(writer.delete_term(Term::from_u64(f.seq, 3)).ok());
  ASSERT_TRUE(commit(writer, R"({"next_seq":11})").ok());
  EXPECT_EQ(must(index.load_payload(), "payload"), std::optional<std::string>(R"({"next_seq":11})"));

  // Holding the pointer keeps the old searcher alive across the reload, so that both can be
  // compared.
  const std::shared_ptr<const Searcher> before = reader.searcher();
  ASSERT_TRUE(reader.reload().ok());
  const std::shared_ptr<const Searcher> searcher = reader.searcher();
  EXPECT_EQ(before->num_segments(), 0u) << "a searcher taken before the reload keeps its segments";
  EXPECT_GT(searcher->generation().id(), first_generation);

  // The segments with their ids, alive counts and bitsets, as the
  // generation lists them; seq 3's segment has lost it.
  ASSERT_EQ(searcher->num_segments(), 2u);
  EXPECT_EQ(searcher->generation().segments().size(), 2u);
  uint64_t alive = 0;
  for (size_t ord = 0; ord < searcher->num_segments(); ++ord) {
    const SegmentView& segment = searcher->segment(ord);
    ASSERT_TRUE(searcher->generation().segments().contains(segment.segment_id()));
    const std::optional<Opstamp> deletes = searcher->generation().segments().at(segment.segment_id());
    alive += segment.num_docs();
    // max_doc still counts deleted documents, so 7 identifies the first batch's segment, where
    // num_docs is 6. The second has 4 of both, and neither a bitset nor a delete opstamp.
    if (segment.max_doc() == first_batch().size()) {
      EXPECT_EQ(segment.num_docs(), segment.max_doc() - 1);
      ASSERT_NE(segment.alive_bitset(), nullptr);
      EXPECT_EQ(segment.alive_bitset()->num_set_bits(), segment.num_docs());
      EXPECT_TRUE(deletes.has_value());
    } else {
      EXPECT_EQ(segment.num_docs(), segment.max_doc());
      EXPECT_EQ(segment.alive_bitset(), nullptr);
      EXPECT_FALSE(deletes.has_value());
    }
  }
  EXPECT_EQ(alive, first_batch().size() + second_batch().size() - 1);
  EXPECT_EQ(must(searcher->total_num_docs(), "total docs"), first_batch().size() + second_batch().size())
      << "the statistics count deleted documents";
  // Notes 0 to 5 and 7 to 9 hold "apple". The deleted seq 3 is among them, as in the total above.
  EXPECT_EQ(must(searcher->doc_freq(Term::from_text(f.text, "apple")), "doc_freq"), 9u);

  const std::unique_ptr<Query> query = apple_not_banana_of_kinds(f);
  const std::set<uint64_t> want = expected_seqs({3});
  EXPECT_EQ(must(query->count(*searcher), "count"), want.size());

  // Built once and used by all the searches below, so the full list and the pages are scored
  // alike.
  const std::unique_ptr<Weight> weight = must(query->weight(ScoringMode::enabled(*searcher)), "weight");
  const Executor& executor = searcher->index().search_executor();
  // The limit of 100 is far above the five matches, so the page must hold them all and agree with
  // the count.
  const CountedPage all = must(TopDocs(100).search_with_count(*weight, *searcher, executor), "all");
  EXPECT_EQ(all.count, want.size());
  ASSERT_EQ(all.page.size(), want.size());
  // Equal scores are allowed: seqs 0 and 2, for instance, both have "apple" once among three
  // words.
  for (size_t i = 1; i < all.page.size(); ++i) EXPECT_GE(all.page[i - 1].feature, all.page[i].feature) << i;

  // Pages of two with an offset are the whole list cut in order.
  std::vector<ScoredDoc> paged;
  // With five matches the offsets are 0, 2, 4 and 6 and the pages hold 2, 2, 1 and 0 hits; the
  // last one starts past the end and must come back empty.
  for (size_t offset = 0; offset < want.size() + 2; offset += 2) {
    const std::vector<ScoredDoc> page = must(TopDocs(2, offset).search(*weight, *searcher, executor), "page");
    EXPECT_LE(page.size(), 2u);
    paged.insert(paged.end(), page.begin(), page.end());
  }
  // Holds only if hits of equal score come in the same order in each search, whatever the offset.
  EXPECT_EQ(paged, all.page);

  // The hits' seqs and created_at values, read from their columns.
  ColumnReads seqs{*searcher, {}, "seq"};
  ColumnReads created{*searcher, {}, "created_at"};
  std::set<uint64_t> got;
  for (const ScoredDoc& hit : all.page) {
    const uint64_t seq = seqs.first_value(hit.address);
    got.insert(seq);
    const FastFieldColumn& column = created.column(hit.address.segment_ord);
    // A document maps to a range of rows, and value() takes a row, not a doc id. One value per
    // note means a range of length one.
    const ValueRows rows = column.value_rows(hit.address.doc_id);
    ASSERT_EQ(rows.end - rows.start, 1u) << seq;
    EXPECT_EQ(column.value(rows.start), created_at_of(seq));
  }
  EXPECT_EQ(got, want);
  // The set compared above has lost the order, so the ranking is checked separately.
  EXPECT_EQ(seqs.first_value(all.page.front().address), 4u) << "the note with \"apple\" twice ranks first";
}

}  // namespace
