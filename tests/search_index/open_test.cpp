// Opening the search index over a real store: keep or rebuild, the writer's
// threads and lock, the store's next_seq afterwards; the payload's JSON;
// commits and the column cache; the fault plan reaching the index's files.
#include "search_index/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "search/tokenizer.h"
#include "store/store.h"
#include "support/stdout_tap.h"
#include "support/store_fixture.h"
#include "tables/tables.h"
#include <skarvel/document.h>
#include <skarvel/reader.h>
#include <skarvel/term.h>

namespace kavro {
namespace {

// The memory for one index writer as a whole; its workers share it in equal parts.
constexpr size_t kBudget = size_t{64} << 20;
// 16 bytes whose hex is 0123456789abcdef twice.
const std::string kStoreId = "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef";
// Has to stay the hex of kStoreId. The open compares the text exactly, so the same digits in upper
// case count as another store.
const std::string kStoreHex = "0123456789abcdef0123456789abcdef";

void install_logger() {
  // At warn, so the rebuilding and skipping lines must be logged at that level or above for the
  // tap to catch them.
  static const bool installed = log::setup("warn", false).ok();
  ASSERT_TRUE(installed);
}

// Puts store and kinds into the text as given, so they must already be JSON: a bare null, or an id
// through json_text(). That also lets a case carry values that don't belong there, such as
// [65536].
std::string payload(uint64_t next, uint32_t version, std::string_view store, std::string_view kinds = "[]") {
  return fmt::format(R"({{"next_seq":{},"version":{},"store":{},"excluded_kinds":{}}})", next, version, store, kinds);
}
std::string json_text(std::string_view s) { return fmt::format("\"{}\"", s); }

// Gives each test a real store and a directory in which an index can be laid down by hand before
// the open sees it.
class SearchIndexOpenTest : public StoreTest {
 protected:
  SearchIndexOpenTest() { install_logger(); }

  // No value deletes the key, which differs from a damaged value: an absent next_seq reads as 1,
  // while one that can't be decoded is an error.
  void put_meta(std::string_view key, std::optional<std::string> value) {
    WriteTxn w = std::move(store->begin_write()).value();
    if (value)
      ASSERT_TRUE(w.txn().put(store->tables.meta, key, *value));
    else
      ASSERT_TRUE(w.txn().del(store->tables.meta, key));
    ASSERT_TRUE(w.commit());
  }
  // Without an id the store counts as one that has none, and then an index that names a store
  // can't be its own.
  void set_store(uint64_t next, std::optional<std::string> id) {
    put_meta(meta_key::next_seq, u64be(next));
    put_meta(meta_key::store_id, std::move(id));
  }
  uint64_t store_next() { return current_next_seq(*store).value(); }

  // An index in `at` of `schema` whose last commit carries `text`; never
  // committed without one. A file "marker" beside its own shows a rebuild.
  static void make_index(const std::string& at, std::optional<std::string> text,
                         skarvel::Schema schema = search_schema()) {
    std::filesystem::create_directories(at);
    auto index = skarvel::IndexBuilder().schema(std::move(schema)).create_at(at);
    ASSERT_TRUE(index.ok()) << index.error().to_string();
    // The commit adds no document, it only carries the payload. The writer ends with this block
    // and frees the lock, which the open under test needs.
    if (text) {
      auto writer = index->writer_with_num_threads(1, kBudget);
      ASSERT_TRUE(writer.ok());
      auto prepared = writer->prepare_commit();
      ASSERT_TRUE(prepared.ok());
      prepared->set_payload(*text);
      ASSERT_TRUE(std::move(prepared).value().commit().ok());
    }
    std::ofstream(std::filesystem::path(at) / "marker") << "x";
  }
  static bool marked(const std::string& at) { return std::filesystem::exists(std::filesystem::path(at) / "marker"); }
  // Reads through a fresh handle, so it shows what is on disk. An index that can't be opened gives
  // a text of its own, so it isn't mistaken for one without a payload.
  static std::optional<std::string> stored_payload(const std::string& at) {
    auto index = skarvel::Index::open_at(at);
    if (!index.ok()) return "unopenable";
    return index->load_payload().value();
  }

  Result<OpenedSearchIndex> open(std::vector<uint16_t> kinds = {},
                                 std::shared_ptr<skarvel::FaultPlan> faults = nullptr) {
    return SearchIndex::open(index_dir, std::move(kinds), *store, std::move(faults));
  }

  const std::string index_dir = (dir.path() / "search").string();
};

std::string rebuilding(const std::string& at) { return fmt::format("rebuilding the search index at {}", at); }
// With the store at 4 and the index at 5 the line says 4 to 5: seq 4 is skipped and the store goes
// on from 5.
std::string skipping(uint64_t from, uint64_t to) {
  return fmt::format(
      "the search index has events the database lost, as a crash of the machine can lose them: skipping their "
      "sequence numbers, {} to {}",
      from, to);
}

TEST_F(SearchIndexOpenTest, KeepsOnlyAnIndexOfThisStoreAndTheseSettings) {
  struct Case {
    const char* what;
    uint64_t store_next;
    std::optional<std::string> store_id;
    std::optional<std::string> payload;  // none: an index never committed
    std::vector<uint16_t> kinds;
    bool kept;
    uint64_t index_next;  // when kept
    uint64_t store_next_after;
  };
  const std::string null = "null";
  // An index is kept if its payload parses, has version 2, lists the same excluded kinds once both
  // are sorted and freed of repeats, and names this store. A null store is accepted only while the
  // index isn't ahead, since nothing then proves whose seqs they are. A kept index that is ahead
  // raises the store, as from 4 to 5, so that no seq already in the index is given out again.
  const std::vector<Case> cases = {
      {"null store at the store's next", 5, kStoreId, payload(5, 2, null), {}, true, 5, 5},
      {"null store behind", 9, std::nullopt, payload(5, 2, null), {}, true, 5, 9},
      {"null store ahead", 4, kStoreId, payload(5, 2, null), {}, false, 0, 4},
      {"the store's hex, ahead", 4, kStoreId, payload(5, 2, json_text(kStoreHex)), {}, true, 5, 5},
      {"the store's hex, behind", 9, kStoreId, payload(5, 2, json_text(kStoreHex)), {}, true, 5, 9},
      {"a store id while the store has none", 9, std::nullopt, payload(5, 2, json_text(kStoreHex)), {}, false, 0, 9},
      {"another store's hex", 9, kStoreId, payload(5, 2, json_text(std::string(32, 'f'))), {}, false, 0, 9},
      {"upper-case hex", 9, kStoreId, payload(5, 2, json_text("0123456789ABCDEF0123456789ABCDEF")), {}, false, 0, 9},
      {"version 1", 9, kStoreId, payload(5, 1, null), {}, false, 0, 9},
      {"no version", 9, kStoreId, R"({"next_seq":5,"store":null})", {}, false, 0, 9},
      {"no next_seq", 9, kStoreId, R"({"version":2,"store":null,"excluded_kinds":[]})", {}, false, 0, 9},
      {"a repeated key", 9, kStoreId, R"({"next_seq":5,"version":2,"version":2,"store":null})", {}, false, 0, 9},
      {"a wrong type", 9, kStoreId, R"({"next_seq":"5","version":2,"store":null})", {}, false, 0, 9},
      {"next_seq out of range", 9, kStoreId, R"({"next_seq":18446744073709551616,"version":2})", {}, false, 0, 9},
      {"a negative next_seq", 9, kStoreId, R"({"next_seq":-1,"version":2})", {}, false, 0, 9},
      {"a kind out of range", 9, kStoreId, payload(5, 2, null, "[65536]"), {}, false, 0, 9},
      {"trailing text", 9, kStoreId, payload(5, 2, null) + "x", {}, false, 0, 9},
      {"not JSON", 9, kStoreId, "next_seq=5", {}, false, 0, 9},
      {"no payload", 9, kStoreId, std::nullopt, {}, false, 0, 9},
      {"other excluded kinds", 9, kStoreId, payload(5, 2, null, "[1]"), {1, 7}, false, 0, 9},
      {"kinds reordered and repeated", 9, kStoreId, payload(5, 2, null, "[1,7]"), {7, 1, 7}, true, 5, 9},
      {"other keys ignored", 9, kStoreId, R"({"x":[1],"next_seq":5,"version":2,"y":{}})", {}, true, 5, 9},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A directory for each case, so no index or marker is left over from the one before.
    const std::string at = (dir.path() / fmt::format("search-{}", i)).string();
    set_store(c.store_next, c.store_id);
    make_index(at, c.payload);
    test::StdoutTap tap;
    {
      auto opened = SearchIndex::open(at, c.kinds, *store);
      ASSERT_TRUE(opened.ok()) << opened.error().one_line();
      EXPECT_EQ(opened->state.next_seq, c.kept ? c.index_next : 0);
      EXPECT_EQ(opened->index->indexed_up_to(), opened->state.next_seq);
      EXPECT_FALSE(opened->state.dirty);
      // Taken from the store and not from the old payload, so an index kept with a null store gets
      // the id at its next commit.
      EXPECT_EQ(opened->state.store, c.store_id ? std::optional(kStoreHex) : std::nullopt);
    }
    const std::string log = tap.take();
    EXPECT_EQ(marked(at), c.kept);
    EXPECT_EQ(log.find(rebuilding(at)) != std::string::npos, !c.kept) << log;
    const bool index_ahead = c.kept && c.index_next > c.store_next;
    EXPECT_EQ(log.find(skipping(c.store_next, c.index_next)) != std::string::npos, index_ahead) << log;
    EXPECT_EQ(store_next(), c.store_next_after);
    if (!c.kept) {
      // A rebuilt index has no payload until its first commit. If the process ends before that,
      // the next open rebuilds it again.
      EXPECT_EQ(stored_payload(at), std::nullopt);
    }
  }
}

TEST_F(SearchIndexOpenTest, ASchemaThatDiffersIsRebuilt) {
  set_store(9, kStoreId);
  skarvel::SchemaBuilder b;
  b.add_field(skarvel::FieldEntry("seq", skarvel::FieldType::u64(skarvel::NumericOptions{.indexed = true})));
  // This payload alone would be kept, with the store at 9 and the index at 5, so the schema is the
  // one reason left to rebuild.
  make_index(index_dir, payload(5, 2, "null"), std::move(b).build());
  test::StdoutTap tap;
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  EXPECT_EQ(opened->state.next_seq, 0u);
  EXPECT_TRUE(opened->index->index.schema() == search_schema());
  EXPECT_FALSE(marked(index_dir));
  EXPECT_NE(tap.take().find(rebuilding(index_dir)), std::string::npos);
}

TEST_F(SearchIndexOpenTest, AnUnreadableMetaFileIsAnErrorAndTheIndexStays) {
  make_index(index_dir, payload(5, 2, "null"));
  // A payload that doesn't fit leads to a rebuild, but a meta.json that can't be parsed is
  // reported and nothing is deleted.
  std::ofstream(std::filesystem::path(index_dir) / "meta.json", std::ios::trunc) << "{not json";
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), fmt::format("Could not open the search index at {}", index_dir));
  // The message names the directory, and the underlying reason must stay attached beneath it.
  EXPECT_FALSE(opened.error().causes().empty());
  EXPECT_TRUE(marked(index_dir));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(index_dir) / "meta.json"));
}

TEST_F(SearchIndexOpenTest, ADirectoryThatCantBeMadeIsAnError) {
  // A plain file where a parent directory is needed makes the creation fail whatever rights the
  // test runs with.
  std::ofstream(dir.path() / "file") << "x";
  const std::string at = (dir.path() / "file" / "search").string();
  auto opened = SearchIndex::open(at, {}, *store);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), fmt::format("Could not create the search index at {}", at));
}

TEST_F(SearchIndexOpenTest, ADamagedStoreNextSeqIsAnErrorNotZero) {
  make_index(index_dir, payload(5, 2, "null"));
  // Three bytes where eight are needed. Read as 0, the value would put this index with its null
  // store ahead and have it rebuilt, so the error must come before that choice.
  put_meta(meta_key::next_seq, std::string("\x01\x02\x03", 3));
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(marked(index_dir));
}

TEST_F(SearchIndexOpenTest, ANewIndexGetsOneWriterThreadBelowTenThousandBehind) {
  struct Case {
    uint64_t store_next;
    bool wide;
  };
  // A new index starts at 0, so the store's next_seq is the whole gap: 9,999 still gets one worker
  // and 10,000 is the first to go wide.
  for (const Case& c : {Case{1, false}, Case{9999, false}, Case{10000, true}, Case{250000, true}}) {
    SCOPED_TRACE(c.store_next);
    set_store(c.store_next, std::nullopt);
    // Removed each round, or the index of the round before would be opened instead of a new one.
    std::filesystem::remove_all(index_dir);
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().one_line();
    EXPECT_EQ(opened->state.next_seq, 0u);
    EXPECT_EQ(opened->state.wide, c.wide);
    const size_t n = opened->state.the_writer().num_workers();
    if (c.wide)
      EXPECT_TRUE(n >= 1 && n <= 4) << n;
    else
      EXPECT_EQ(n, 1u);
    // The budget is divided and not given to each: four workers would have 16 MiB apiece.
    EXPECT_EQ(opened->state.the_writer().memory_budget_per_worker(), kBudget / n);
  }
}

TEST_F(SearchIndexOpenTest, AnIndexAheadOfTheStoreHasNoGap) {
  set_store(4, kStoreId);
  // The store is at 4. Taking 50,000 from that in unsigned arithmetic would wrap to a huge gap and
  // choose the wide writer.
  make_index(index_dir, payload(50000, 2, json_text(kStoreHex)));
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  EXPECT_FALSE(opened->state.wide);
  EXPECT_EQ(opened->state.the_writer().num_workers(), 1u);
  // Raised to the index's next_seq, so the store gives out no seq the index already covers.
  EXPECT_EQ(store_next(), 50000u);
}

TEST_F(SearchIndexOpenTest, ASecondOpenWhileTheFirstWriterLivesFailsOnTheLock) {
  set_store(5, std::nullopt);
  auto first = open();
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  std::ofstream(std::filesystem::path(index_dir) / "marker") << "x";
  // Never committed: the second open would rebuild it, and must not empty
  // it under its writer.
  auto second = open();
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(marked(index_dir));
  // Set by hand, because commit() does nothing without it. The commit gives the index a payload
  // fit to be kept, so the third open takes the other path to the lock.
  first->state.dirty = true;
  ASSERT_TRUE(first->state.commit().ok());
  // Committed for this store: kept, and then the writer's lock refuses.
  auto third = open();
  EXPECT_FALSE(third.ok());
  EXPECT_TRUE(marked(index_dir));
}

TEST(PayloadJson, BytesExact) {
  EXPECT_EQ((Payload{7, 2, std::nullopt, {}}.to_json()), R"({"next_seq":7,"version":2,"store":null,"excluded_kinds":[]})");
  // The largest uint64_t must come out digit for digit, which a number passed through a double
  // would not.
  EXPECT_EQ((Payload{18446744073709551615u, 2, kStoreHex, {1, 7, 65535}}.to_json()),
            R"({"next_seq":18446744073709551615,"version":2,"store":"0123456789abcdef0123456789abcdef",)"
            R"("excluded_kinds":[1,7,65535]})");
}

TEST(PayloadJson, ParsesWhatItWritesAndDefaultsTheRest) {
  const Payload p{42, 2, kStoreHex, {3, 9}};
  EXPECT_EQ(Payload::parse(p.to_json()), p);
  // An absent version reads as 0, an absent store as none and absent kinds as an empty list. The
  // open then refuses version 0, as its case without a version shows.
  EXPECT_EQ(Payload::parse(R"( {"next_seq":0} )"), (Payload{0, 0, std::nullopt, {}}));
  EXPECT_EQ(Payload::parse(R"({"next_seq":1,"store":null,"version":4294967295})"),
            (Payload{1, 4294967295u, std::nullopt, {}}));
}

TEST(PayloadJson, RefusesWhatIsNoSuchObject) {
  // Numbers must be plain integers within their type, so a fraction, an exponent and even -0 are
  // refused. null is accepted for store but not for the kinds. A repeated key is refused even when
  // its name means nothing here, and so are text after the object, a trailing comma and bytes that
  // aren't UTF-8.
  for (const char* text : {
           "", "[]", "null", R"({"next_seq":1.0})", R"({"next_seq":1e2})", R"({"next_seq":1,"version":4294967296})",
           R"({"next_seq":1,"version":-0})", R"({"next_seq":1,"store":5})", R"({"next_seq":1,"excluded_kinds":null})",
           R"({"next_seq":1,"excluded_kinds":[1,"2"]})", R"({"next_seq":1,"excluded_kinds":[-1]})",
           R"({"next_seq":1,"x":1,"x":2})", R"({"next_seq":1} {})", R"({"next_seq":1,})", R"({"next_seq":1)",
           "{\"next_seq\":1,\"store\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Payload::parse(text), std::nullopt);
  }
}

// Begins with a new index that has no commit yet. The kinds go in as 7, 1 so that the payload can
// show them sorted.
class SearchIndexCommitTest : public SearchIndexOpenTest {
 protected:
  void SetUp() override {
    set_store(10, kStoreId);
    auto o = open({7, 1});
    ASSERT_TRUE(o.ok()) << o.error().one_line();
    opened.emplace(std::move(o).value());
  }
  IndexerState& state() { return opened->state; }
  SearchIndex& handle() { return *opened->index; }
  // Adds through the state's writer and sets dirty by hand, since the writer knows nothing of the
  // state around it.
  void add(uint64_t seq, std::string_view text = "") {
    skarvel::IndexDocument doc;
    ASSERT_TRUE(doc.add_u64(handle().fields.seq, seq).ok());
    ASSERT_TRUE(doc.add_u64(handle().fields.created_at, 1000 + seq).ok());
    if (!text.empty()) ASSERT_TRUE(doc.add_text(handle().fields.text, text).ok());
    ASSERT_TRUE(state().the_writer().add_document(std::move(doc)).ok());
    state().dirty = true;
  }
  // Counts documents that aren't deleted in the reader's present searcher, so a delete that waits
  // for its commit is still counted.
  uint64_t live_docs() {
    auto searcher = handle().reader.searcher();
    uint64_t n = 0;
    for (size_t i = 0; i < searcher->num_segments(); ++i) n += searcher->segment(i).num_docs();
    return n;
  }

  std::optional<OpenedSearchIndex> opened;
};

TEST_F(SearchIndexCommitTest, ACommitWithNothingChangedDoesNothing) {
  ASSERT_TRUE(state().commit().ok());
  EXPECT_EQ(stored_payload(index_dir), std::nullopt);
  state().next_seq = 6;  // moved without dirty: still nothing
  ASSERT_TRUE(state().commit().ok());
  EXPECT_EQ(stored_payload(index_dir), std::nullopt);
  EXPECT_EQ(handle().indexed_up_to(), 0u);
}

TEST_F(SearchIndexCommitTest, CommitsThePayloadAndPublishesNextSeqOnlyOnceSearchable) {
  for (uint64_t seq : {1, 2, 3}) add(seq);
  state().next_seq = 4;
  // Begins at a value no count can have, so a watcher that stored nothing would be noticed.
  std::atomic<uint64_t> docs_seen_with_four{~uint64_t{0}};
  std::thread watcher([&] {
    while (handle().indexed_up_to() < 4) std::this_thread::yield();
    // Taken the moment 4 is published. If next_seq were published before the reader had the new
    // segments, this searcher could still show none of the 3 documents.
    docs_seen_with_four = handle().reader.searcher()->total_num_docs().value();
  });
  ASSERT_TRUE(state().commit().ok());
  watcher.join();
  EXPECT_EQ(docs_seen_with_four.load(), 3u);
  EXPECT_FALSE(state().dirty);
  EXPECT_EQ(stored_payload(index_dir),
            R"({"next_seq":4,"version":2,"store":"0123456789abcdef0123456789abcdef","excluded_kinds":[1,7]})");
}

TEST_F(SearchIndexCommitTest, DeletedSeqsLeaveTheIndexAtTheCommit) {
  for (uint64_t seq : {1, 2, 3}) add(seq);
  ASSERT_TRUE(state().commit().ok());
  // 99 isn't in the index: deleting an unknown seq is no error and takes nothing else with it.
  const uint64_t gone[] = {2, 99};
  ASSERT_TRUE(state().delete_seqs(gone).ok());
  EXPECT_TRUE(state().dirty);
  // The delete is only queued so far, so readers keep seeing all three until the commit.
  EXPECT_EQ(live_docs(), 3u);
  ASSERT_TRUE(state().commit().ok());
  EXPECT_EQ(live_docs(), 2u);
  auto searcher = handle().reader.searcher();
  EXPECT_EQ(searcher->doc_freq(skarvel::Term::from_u64(handle().fields.seq, 1)).value(), 1u);
}

TEST_F(SearchIndexCommitTest, TheCacheKeepsOnlyColumnsOfLiveSegments) {
  add(1);
  ASSERT_TRUE(state().commit().ok());
  auto searcher = handle().reader.searcher();
  ASSERT_EQ(searcher->num_segments(), 1u);
  const skarvel::SegmentView& segment = searcher->segment(0);
  auto column = segment.fast_field_u64("seq");
  ASSERT_TRUE(column.ok() && column->has_value());
  const skarvel::SegmentId gone = skarvel::SegmentId::generate_random();
  // One column serves for all three entries, as the cache is judged here by its keys: two name the
  // live segment and one a segment that doesn't exist.
  handle().column_cache.insert({segment.segment_id(), "seq"}, **column);
  handle().column_cache.insert({segment.segment_id(), "created_at"}, **column);
  handle().column_cache.insert({gone, "seq"}, **column);
  EXPECT_EQ(handle().column_cache.size(), 3u);
  // No document changed, so the segment stays as it is and the commit's effect on the cache is
  // just the entry that goes.
  state().dirty = true;
  ASSERT_TRUE(state().commit().ok());
  EXPECT_EQ(handle().column_cache.size(), 2u);
  EXPECT_TRUE(handle().column_cache.find({segment.segment_id(), "seq"}).has_value());
  EXPECT_FALSE(handle().column_cache.find({gone, "seq"}).has_value());
}

TEST_F(SearchIndexCommitTest, TheNostrTokenizerIndexesTheText) {
  const std::string long39(39, 'x'), long40(40, 'y');
  // Tries lower-casing, the folding of accents and the length limit: a word of 39 letters is kept
  // and one of 40 is dropped.
  add(1, "Hello WORLD, Ünïcode " + long39 + " " + long40);
  ASSERT_TRUE(state().commit().ok());
  auto searcher = handle().reader.searcher();
  auto freq = [&](std::string_view word) {
    // The term is made from the word as given, without the tokenizer, so Hello with its capital
    // finds nothing.
    return searcher->doc_freq(skarvel::Term::from_text(handle().fields.text, word)).value();
  };
  EXPECT_EQ(freq("hello"), 1u);
  EXPECT_EQ(freq("world"), 1u);
  EXPECT_EQ(freq("unicode"), 1u);
  EXPECT_EQ(freq(long39), 1u);
  EXPECT_EQ(freq(long40), 0u);
  EXPECT_EQ(freq("Hello"), 0u);
}

TEST_F(SearchIndexOpenTest, AFailedCommitIsReturnedAndTheFaultsReachLaterWriters) {
  set_store(10, std::nullopt);
  auto faults = std::make_shared<skarvel::FaultPlan>();
  auto opened = open({}, faults);
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  IndexerState& state = opened->state;
  state.next_seq = 3;
  state.dirty = true;
  faults->fail_nth(skarvel::FaultKind::Rename, 1);
  EXPECT_FALSE(state.commit().ok());
  EXPECT_EQ(faults->fired(skarvel::FaultKind::Rename), 1u);
  // A commit that fails must not publish: readers would otherwise take seqs below 3 as searchable
  // when they aren't.
  EXPECT_EQ(opened->index->indexed_up_to(), 0u);
  // The failed writer refuses deletes, and the error comes back.
  const uint64_t seqs[] = {1};
  EXPECT_FALSE(state.delete_seqs(seqs).ok());
  EXPECT_EQ(stored_payload(index_dir), std::nullopt);

  // A writer opened again on the same index takes its steps through them too.
  state.writer.reset();
  // The failed writer was reset first, because its lock would refuse a second one on the same
  // index.
  auto again = opened->index->index.writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(again.ok());
  state.writer.emplace(std::move(again).value());
  faults->fail_nth(skarvel::FaultKind::Rename, 1);
  EXPECT_FALSE(state.commit().ok());
  EXPECT_EQ(faults->fired(skarvel::FaultKind::Rename), 2u);
  state.writer.reset();
  state.writer.emplace(std::move(opened->index->index.writer_with_num_threads(1, kBudget)).value());
  // next_seq and dirty were set once at the top. Both outlived the two failures, so a new writer
  // is enough for the same state to commit.
  ASSERT_TRUE(state.commit().ok());
  EXPECT_EQ(stored_payload(index_dir), R"({"next_seq":3,"version":2,"store":null,"excluded_kinds":[]})");
  EXPECT_EQ(opened->index->indexed_up_to(), 3u);
}

TEST_F(SearchIndexOpenTest, RaiseNextSeqOnlyRaises) {
  struct Case {
    std::optional<uint64_t> before;  // none: absent, which reads as 1
    uint64_t target;
    uint64_t after;
  };
  // The target is taken only when it is above the present value. An absent key reads as 1, so a
  // target of 1 changes nothing, and 10 stays 10 against a target of 5.
  for (const Case& c : {Case{std::nullopt, 5, 5}, Case{std::nullopt, 1, 1}, Case{3, 5, 5}, Case{5, 5, 5},
                        Case{10, 5, 10}}) {
    SCOPED_TRACE(c.target);
    put_meta(meta_key::next_seq, c.before ? std::optional(u64be(*c.before)) : std::nullopt);
    ASSERT_TRUE(store->raise_next_seq(c.target).ok());
    EXPECT_EQ(store_next(), c.after);
  }
  const std::string damaged("\x00\x07", 2);
  put_meta(meta_key::next_seq, damaged);
  EXPECT_FALSE(store->raise_next_seq(5).ok());
  // Read as raw bytes, to show that the refused raise left the damaged value in place and didn't
  // write 5 over it.
  Txn txn = std::move(store->begin_read()).value();
  EXPECT_EQ(txn.get(store->tables.meta, meta_key::next_seq).value(), std::optional<std::string_view>(damaged));
}

}  // namespace
}  // namespace kavro
