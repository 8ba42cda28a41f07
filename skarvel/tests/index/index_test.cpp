// The Index handle: creating, opening and reopening an index with its
// meta.json unchanged, the refusals of each entry point, the tokenizer
// registries its copies share, its segments' component files, and the
// executor only the handle it is set on changes.
#include "skarvel/src/index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/tokenizer/text_analyzer.h"
#include "skarvel/tests/directory/fail_at.h"
#include "skarvel/tests/executor/thread_names.h"
#include "skarvel/tests/index/segment_ids.h"
#include "skarvel/tests/index/shout_tokenizer.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using kavro::test::read_bytes;

// Only the first field's name varies, so two calls with one name give equal schemas and two names
// give schemas that do not match. The text field names the tokenizer nostr, which a new index has
// not registered.
Schema schema_of(std::string_view field) {
  SchemaBuilder b;
  b.add_field(FieldEntry(std::string(field), FieldType::u64({true, true, true, false, false})));
  b.add_field(FieldEntry("text", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "nostr"}, false,
                                                  {}, false})));
  return std::move(b).build();
}

using test::ShoutTokenizer;

// An unknown analyzer name gives an empty list. The tests below use that to show that a name is
// not registered, always with text that would otherwise yield tokens.
std::vector<std::string> tokens_of(const TokenizerManager& m, std::string_view name, std::string_view text) {
  std::vector<std::string> out;
  std::optional<TextAnalyzer> a = m.get(name);
  if (!a) return out;
  auto stream = a->token_stream(text);
  while (const Token* t = stream->next()) out.push_back(t->text);
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  kavro::ScratchDir scratch_;
  // Members are initialised in the order they are declared, so scratch_ has to come before root_
  // and root_ before path_. canonical resolves symbolic links, which a temporary directory may
  // have in its path.
  fs::path root_ = fs::canonical(scratch_.path());
  std::string path_ = root_.string();

  Index create(const Schema& schema, IndexSettings settings = {}) {
    Result<Index> index = EngineIndexBuilder().schema(schema).settings(settings).create_at(path_);
    // The ASSERT macros return without a value and so work only in void functions, which is why
    // the failure is recorded this way.
    if (!index.ok()) ADD_FAILURE() << index.error().to_string();
    return std::move(index).value();
  }
};

TEST_F(IndexTest, ANewIndexOpenedAgainHasNoSegmentsOpstampZeroNoPayloadAndItsSettings) {
  // All three values differ from the defaults, so settings that were lost on the way through the
  // file could not pass as the right ones.
  IndexSettings settings;
  settings.docstore_compression = Compressor::None;
  settings.docstore_compress_dedicated_thread = false;
  settings.docstore_blocksize = 4096;
  const Index created = create(schema_of("kind"), settings);
  EXPECT_EQ(index_settings(created), settings);

  Result<Index> opened = Index::open_at(path_);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(index_settings(*opened), settings);
  EXPECT_TRUE(opened->schema() == schema_of("kind"));
  Result<IndexMeta> meta = load_metas(*opened);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 0u);
  EXPECT_FALSE(meta->payload.has_value());
  EXPECT_EQ(meta->index_settings, settings);
  // Two layers: the Result tells whether the metadata could be read, the optional whether it holds
  // a payload.
  Result<std::optional<std::string>> payload = opened->load_payload();
  ASSERT_TRUE(payload.ok());
  EXPECT_FALSE(payload->has_value());
}

TEST_F(IndexTest, ReopeningLeavesMetaJsonByteForByteAndSavingWhatItLoadedWritesTheSameBytes) {
  const Index created = create(schema_of("kind"));
  IndexMeta expected = IndexMeta::for_schema(schema_of("kind"));
  const std::string bytes = read_bytes(root_ / "meta.json");
  // The file holds exactly the serialized text, with nothing before or after it.
  EXPECT_EQ(bytes, serialize_index_meta(expected));

  // A commit's content: two segments, one with deletes, and a payload.
  IndexMeta committed = IndexMeta::for_schema(created.schema());
  // The records must be tracked by an inventory, here the index's own, before they can go into a
  // meta.
  committed.segments.push_back(index_inventory(created).track({test::id_of(1), 10, DeleteMeta{3, 8}}));
  committed.segments.push_back(index_inventory(created).new_segment_meta(test::id_of(2), 4));
  committed.opstamp = 9;
  // Quotes, a newline, a tab and a non-ASCII character, so that an escape changed on rereading
  // would show up in the bytes.
  committed.payload = "{\"next_seq\":12}\n\t\"é\"";
  ASSERT_TRUE(save_metas(committed, index_directory(created)).ok());
  const std::string commit_bytes = read_bytes(root_ / "meta.json");

  // The second round opens the file that the first round saved, so a difference that appears only
  // after a rewrite is caught too.
  for (int round = 0; round < 2; ++round) {
    Result<Index> opened = Index::open_at(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(read_bytes(root_ / "meta.json"), commit_bytes) << "opening writes nothing";
    Result<IndexMeta> loaded = load_metas(*opened);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->payload, committed.payload);
    ASSERT_TRUE(save_metas(*loaded, index_directory(*opened)).ok());
    EXPECT_EQ(read_bytes(root_ / "meta.json"), commit_bytes) << "round " << round;
  }
}

TEST_F(IndexTest, CreatingOverAnExistingIndexIsRefusedAndLeavesItIntact) {
  const Index first = create(schema_of("kind"));
  IndexMeta committed = IndexMeta::for_schema(first.schema());
  // A new index starts at opstamp 0, so finding 5 at the end proves that the committed metadata is
  // still there.
  committed.opstamp = 5;
  ASSERT_TRUE(save_metas(committed, index_directory(first)).ok());
  const std::string meta = read_bytes(root_ / "meta.json");
  // The list of managed files is compared as well, because a refused create must leave no trace
  // there either.
  const std::string managed = read_bytes(root_ / ".managed.json");

  // An equal schema does not help: create_at refuses any existing index, unlike open_or_create_at,
  // which opens it when the schemas match.
  for (const Schema& schema : {schema_of("kind"), schema_of("other")}) {
    Result<Index> again = IndexBuilder().schema(schema).create_at(path_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), SkarvelError::Kind::IndexAlreadyExists);
  }
  EXPECT_EQ(read_bytes(root_ / "meta.json"), meta);
  EXPECT_EQ(read_bytes(root_ / ".managed.json"), managed);
  Result<Index> opened = Index::open_at(path_);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(load_metas(*opened)->opstamp, 5u);
}

TEST_F(IndexTest, EntryPointsReportTheDirectoryOrTheMetaFileThatFails) {
  const fs::path missing = root_ / "missing";
  const fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  const fs::path empty = root_ / "empty";
  fs::create_directory(empty);
  const fs::path damaged = root_ / "damaged";
  fs::create_directory(damaged);
  // Valid JSON up to the point where it breaks off, so the file can be read but not parsed.
  std::ofstream(damaged / "meta.json") << "{\"segments\": [";

  // Holds a finished result, not a call to make: all six entry points run while the array is
  // filled, top to bottom, before the first check.
  struct Case {
    const char* what;
    Result<Index> result;
    SkarvelError::Kind kind;
  };
  const Case cases[] = {
      {"open_at of a missing path", Index::open_at(missing.string()), SkarvelError::Kind::OpenDirectoryError},
      {"open_at of a file", Index::open_at(file.string()), SkarvelError::Kind::OpenDirectoryError},
      {"create_at of a missing path", IndexBuilder().schema(schema_of("kind")).create_at(missing.string()),
       SkarvelError::Kind::OpenDirectoryError},
      {"open_at of an empty directory", Index::open_at(empty.string()), SkarvelError::Kind::OpenReadError},
      {"open_at of a damaged meta.json", Index::open_at(damaged.string()), SkarvelError::Kind::DataCorruption},
      {"create without a schema", IndexBuilder().create_at(empty.string()),
       SkarvelError::Kind::IndexBuilderMissingArgument},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.what;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.what << ": " << c.result.error().debug();
  }
  // Index 3 is the empty directory and index 5 the builder without a schema, so new rows belong at
  // the end or these numbers must follow.
  EXPECT_EQ(cases[3].result.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(cases[5].result.error().message(), "schema");
  // Two cases used this directory, so it also shows that the failed open_at left nothing in it.
  EXPECT_TRUE(fs::is_empty(empty)) << "a builder without a schema writes nothing";
  // create_at expects its directory to exist and does not make it.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(IndexTest, AFirstSaveThatFailsLeavesNoMetaFileSoTheNextCreateSucceeds) {
  for (const char* point : {"atomic_write.create", "atomic_write.write", "atomic_write.rename"}) {
    // Lives for one pass of the loop, so each point fails on its own and the create after the loop
    // runs without a fault.
    test::FailAt fail(point);
    Result<Index> index = IndexBuilder().schema(schema_of("kind")).create_at(path_);
    ASSERT_FALSE(index.ok()) << point;
    EXPECT_EQ(index.error().kind(), SkarvelError::Kind::IoError) << point << ": " << index.error().debug();
    EXPECT_FALSE(fs::exists(root_ / "meta.json")) << point;
    // Besides the missing meta.json, no temporary file may remain, whichever step the write failed
    // at.
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << point << ": " << e.path();
  }
  // Uses the same directory as the failed attempts, so whatever they left there must not count as
  // an existing index.
  create(schema_of("kind"));
  EXPECT_TRUE(fs::exists(root_ / "meta.json"));
}

TEST_F(IndexTest, OpenOrCreateOpensTheSameSchemaRefusesAnotherAndCreatesWhenThereIsNone) {
  // The directory is still empty, so this call takes the creating branch.
  Result<Index> created = IndexBuilder().schema(schema_of("kind")).open_or_create_at(path_);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  IndexMeta committed = IndexMeta::for_schema(created->schema());
  // Marks the saved metadata: the second call must report 3, where a freshly created index would
  // report 0.
  committed.opstamp = 3;
  ASSERT_TRUE(save_metas(committed, index_directory(*created)).ok());
  const std::string meta = read_bytes(root_ / "meta.json");

  Result<Index> same = IndexBuilder().schema(schema_of("kind")).open_or_create_at(path_);
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_EQ(load_metas(*same)->opstamp, 3u);

  Result<Index> other = IndexBuilder().schema(schema_of("seq")).open_or_create_at(path_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(other.error().message(), "An index exists but the schema does not match.");
  // A refusal because of the schema leaves the file as it was.
  EXPECT_EQ(read_bytes(root_ / "meta.json"), meta);
}

TEST_F(IndexTest, AnAnalyzerRegisteredInTheBuilderOrThroughAnyCopyReachesEveryCopy) {
  EngineIndexBuilder builder;
  builder.schema(schema_of("kind"));
  builder.tokenizers().register_analyzer("early", TextAnalyzer(std::make_unique<ShoutTokenizer>()));
  Result<Index> created = builder.create_at(path_);
  ASSERT_TRUE(created.ok());
  // Taken before the registrations below, so what it sees later can only come from a registry
  // shared between the handles.
  const Index copy = *created;
  EXPECT_EQ(tokens_of(index_tokenizers(copy), "early", "abc"), std::vector<std::string>{"ABC"});
  // The defaults stay in place next to the analyzer added in the builder; this one splits at the
  // space and lowercases.
  EXPECT_EQ(tokens_of(index_tokenizers(copy), "default", "Ab cD"), (std::vector<std::string>{"ab", "cd"}));
  // The schema's text field asks for nostr, yet creating the index succeeded without it: the name
  // is not required to be registered at that point.
  EXPECT_TRUE(tokens_of(index_tokenizers(copy), "nostr", "abc").empty());

  created->register_tokenizer("nostr", std::make_unique<ShoutTokenizer>());
  EXPECT_EQ(tokens_of(index_tokenizers(copy), "nostr", "abc"), std::vector<std::string>{"ABC"});
  // Registering again replaces: the default analyzer's name now shouts too.
  copy.register_tokenizer("default", std::make_unique<ShoutTokenizer>());
  // Registered through the copy and seen through the original, so sharing works both ways. The
  // single token AB CD shows that the replacement does not split at the space as the default did.
  EXPECT_EQ(tokens_of(index_tokenizers(*created), "default", "Ab cD"), std::vector<std::string>{"AB CD"});
  // The fast-field registry is another one.
  EXPECT_TRUE(tokens_of(index_fast_field_tokenizers(copy), "nostr", "abc").empty());

  // Opening builds a handle with a registry of its own. Registrations are not kept in the index
  // directory, so they have to be repeated after each open.
  Result<Index> opened = Index::open_at(path_);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(tokens_of(index_tokenizers(*opened), "nostr", "abc").empty())
      << "an opened index starts with the defaults";
  EXPECT_EQ(tokens_of(index_tokenizers(*opened), "raw", "a b"), std::vector<std::string>{"a b"});
}

TEST_F(IndexTest, NewSegmentsHaveTheirOwnIdsAndStayTrackedWhileHeld) {
  const Index index = create(schema_of("kind"));
  std::set<SegmentId> ids;
  {
    std::vector<Segment> segments;
    for (int i = 0; i < 5; ++i) segments.push_back(new_segment(index));
    for (const Segment& s : segments) {
      ids.insert(s.id());
      EXPECT_EQ(s.meta().max_doc(), 0u);
    }
    EXPECT_EQ(ids.size(), 5u);
    // The segments were never saved to meta.json; holding them is what keeps them in the
    // inventory.
    EXPECT_EQ(index_inventory(index).all().size(), 5u);
  }
  // The ids kept in the set do not hold the segments, so the list is empty once the vector is
  // gone.
  EXPECT_TRUE(index_inventory(index).all().empty());
}

TEST_F(IndexTest, ASegmentWritesAComponentWithAFooterAndReadsBackItsBody) {
  const Index index = create(schema_of("kind"));
  const Segment segment = new_segment(index);
  {
    Result<BufferedFileWriter> w = segment.open_write(SegmentComponent::Store);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    ASSERT_TRUE(w->write_all(std::string_view("stored bytes")).ok());
    // The writer has to be terminated before the component is read back as a complete file.
    ASSERT_TRUE(w->terminate().ok());
  }
  const std::string name = segment.id().uuid_string() + ".store";
  EXPECT_EQ(segment.relative_path(SegmentComponent::Store), name);
  // The body is 12 bytes long, so anything above that is footer.
  EXPECT_GT(fs::file_size(root_ / name), std::string("stored bytes").size()) << "the footer follows the body";
  // The written component must also be on the directory's list of managed files, under its
  // relative name.
  const std::vector<std::string> managed = index_directory(index).managed_paths();
  EXPECT_NE(std::find(managed.begin(), managed.end(), name), managed.end());

  Result<FileSlice> read = segment.open_read(SegmentComponent::Store);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  Result<OwnedBytes> body = read->read_bytes();
  ASSERT_TRUE(body.ok());
  // The slice covers the body only: the footer checked above does not show up in what is read.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->data()), body->len()), "stored bytes");

  // A component is written once. A second open for writing is refused even though the first writer
  // is finished and gone.
  Result<BufferedFileWriter> twice = segment.open_write(SegmentComponent::Store);
  ASSERT_FALSE(twice.ok());
  // The pointer is null when the error is of another kind, so this has to hold before it is
  // dereferenced.
  ASSERT_NE(twice.error().open_write_error(), nullptr);
  EXPECT_EQ(twice.error().open_write_error()->kind, OpenWriteError::Kind::FileAlreadyExists);

  Result<FileSlice> absent = segment.open_read(SegmentComponent::Postings);
  ASSERT_FALSE(absent.ok());
  ASSERT_NE(absent.error().open_read_error(), nullptr);
  EXPECT_EQ(absent.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
}

TEST_F(IndexTest, SearchableSegmentsAreTheLastCommitsInItsOrder) {
  const Index index = create(schema_of("kind"));
  Result<std::vector<SegmentId>> none = searchable_segment_ids(index);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  IndexMeta committed = IndexMeta::for_schema(index.schema());
  // Id 9 goes in before id 4, so a result sorted by id would not match the expected order.
  committed.segments.push_back(index_inventory(index).new_segment_meta(test::id_of(9), 30));
  committed.segments.push_back(index_inventory(index).new_segment_meta(test::id_of(4), 20));
  ASSERT_TRUE(save_metas(committed, index_directory(index)).ok());
  // The same handle gave an empty list before the save, so the answer follows the saved metadata
  // and not the state at creation.
  Result<std::vector<SegmentId>> ids = searchable_segment_ids(index);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<SegmentId>{test::id_of(9), test::id_of(4)}));
  Result<std::vector<SegmentMeta>> metas = searchable_segment_metas(index);
  ASSERT_TRUE(metas.ok());
  ASSERT_EQ(metas->size(), 2u);
  EXPECT_EQ((*metas)[1].max_doc(), 20u);
}

TEST_F(IndexTest, SearchThreadsChangeOnlyTheHandleTheyAreSetOn) {
  Index index = create(schema_of("kind"));
  EXPECT_TRUE(index.search_executor().is_single_thread());
  // Copied before the change, to show that setting threads gives index another executor and does
  // not alter the one both handles had.
  const Index before = index;
  ASSERT_TRUE(index.set_search_threads(8).ok());
  EXPECT_EQ(index.search_executor().num_threads(), 8u);
  // Counts live threads by name: exactly the eight of the new executor, as the single-threaded one
  // adds none.
  EXPECT_EQ(test::threads_named("skarvel-search"), 8u);
  EXPECT_TRUE(before.search_executor().is_single_thread());
  // A copy made after the change takes over the executor in place at that moment.
  const Index after = index;
  EXPECT_EQ(after.search_executor().num_threads(), 8u);

  {
    // Makes starting a thread fail with EAGAIN, the code the system gives when it lacks the
    // resources for another thread.
    test::FailAt fail("executor.spawn", EAGAIN);
    Result<void> r = index.set_search_threads(4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SystemError);
  }
  // The new executor has to be complete before it replaces the old one, otherwise the handle would
  // be left without its eight threads here.
  EXPECT_EQ(index.search_executor().num_threads(), 8u) << "the previous executor stays";
}

TEST_F(IndexTest, AReaderBuilderStartsWithOneWarmingThreadAHundredBlocksAndReloadsOnCommit) {
  const Index index = create(schema_of("kind"));
  IndexReaderBuilder b = index.reader_builder();
  EXPECT_EQ(b.reload_mode(), ReloadMode::OnCommit);
  EXPECT_EQ(b.warming_threads(), 1u);
  EXPECT_EQ(b.store_cache_blocks(), 100u);
  EXPECT_TRUE(b.warmers().empty());
  EXPECT_TRUE(b.index().schema() == index.schema());
  // With an argument, reload_mode changes the builder in place, so the result of the call can be
  // ignored; without one it returns the current mode.
  b.reload_mode(ReloadMode::Manual);
  EXPECT_EQ(b.reload_mode(), ReloadMode::Manual);
}

}  // namespace
}  // namespace skarvel
