// Reading the queued deletions back when the store opens: the readable ones
// hidden, the unreadable ones dropped (unless their sweep has begun), a read
// error failing the opening; and a stored NIP-09 deletion queued by insert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fail_point.h"
#include "base/text.h"
#include "deletion/pending/deletion_json.h"
#include "log/log.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/events.h"
#include "support/pending_store.h"
#include "support/scratch_dir.h"
#include "tables/tables.h"

namespace kavro {
namespace {

using namespace pending_store;

// ---- reading back at open ----

class PendingOpen : public ::testing::Test {
 protected:
  // Logging is set up once for the whole suite, with the store's messages at info, because the
  // tests below check the text that an opening logs.
  static void SetUpTestSuite() { ASSERT_TRUE(log::setup("kavro_relay::store=info", false)); }

  // Opens the store again, with the lines the opening logged.
  std::shared_ptr<Store> reopen(std::string& log, StoreSettings settings = {}) {
    // The fixture's handle is let go before the same directory is opened again, since LMDB must
    // not have one environment open twice in a process. Capturing starts after that, so the log
    // holds what the opening printed and nothing from the closing.
    store.reset();
    testing::internal::CaptureStdout();
    auto s = Store::open((dir.path() / "db").string(), kMap, std::move(settings), Store::OpenMode::writable);
    log = testing::internal::GetCapturedStdout();
    return must(std::move(s));
  }

  // Declared before the store, which is opened inside it: members are built in this order and
  // destroyed in reverse, so the directory outlasts the fixture's handle.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_store(dir);
  Author a;
};

// Each id from 1 to 7 is one case, written as raw bytes so that specs the queue would not produce
// can be stored too. Deletions 1, 4 and 6 must survive the opening, while 2, 3, 5 and 7 must go.
TEST_F(PendingOpen, KeepsTheReadableDropsTheUnreadableAndHidesWhatTheKeptCover) {
  // 64 hex digits is the right length for 32 bytes, so what gets this author refused is the upper
  // case.
  const std::string upper_author =
      R"({"watermark":100,"vanish":{"author":")" + std::string(64, 'A') + R"(","until":3}})";
  const std::string good_filter = R"({"watermark":100,"filter":{"filter":"{\"kinds\":[1]}","until":null}})";
  const std::string tag_filter = R"({"watermark":100,"filter":{"filter":"{\"#xx\":[\"a\"]}","until":null}})";
  put_raw(*store, key(1, PendingPart::Spec), spec_to_json(Spec{1, 100, vanish_of(a)}));
  put_raw(*store, key(2, PendingPart::Spec), upper_author);
  put_raw(*store, key(3, PendingPart::Spec), R"({"watermark":100,"seqs":null})");  // its picked set is missing
  put_raw(*store, key(4, PendingPart::Spec), good_filter);
  put_raw(*store, key(5, PendingPart::Spec), tag_filter);  // the tag is no longer indexed below
  put_raw(*store, key(6, PendingPart::Spec), "not json");  // its sweep has begun: kept
  put_raw(*store, key(6, PendingPart::Picked), SeqSet{40, 41}.serialize());
  // Progress inside a table is what marks the sweep as begun. Deletion 7 below has a picked set as
  // well, but its progress is still at the records stage, so it is dropped.
  put_raw(*store, key(6, PendingPart::Progress), Progress::in_table(1, std::nullopt).to_json());
  put_raw(*store, key(7, PendingPart::Spec), "not json");  // picked but not begun: dropped
  put_raw(*store, key(7, PendingPart::Picked), SeqSet{50}.serialize());
  put_raw(*store, key(7, PendingPart::Progress), Progress::records(std::nullopt).to_json());
  // Keys of other lengths or parts never count as deletions.
  put_raw(*store, "next_pending", u64be(8));
  // One byte longer than deletion 4's spec key: the unreadable value here must not affect deletion
  // 4, which is still loaded.
  put_raw(*store, key(4, PendingPart::Spec) + "x", "not json");
  // A progress record without a spec makes no deletion: 9 is missing from the matcher's ids below,
  // and its key is left in place.
  put_raw(*store, key(9, PendingPart::Progress), "not json");

  std::string log;
  store = reopen(log);
  EXPECT_NE(log.find("dropping pending deletion 2, unreadable: not 32 bytes of hex"), std::string::npos) << log;
  EXPECT_NE(log.find("dropping pending deletion 3, unreadable: the events picked are missing"), std::string::npos);
  EXPECT_NE(log.find("dropping pending deletion 5, unreadable: unsupported: #xx is not indexed"), std::string::npos);
  EXPECT_NE(log.find("dropping pending deletion 7, unreadable"), std::string::npos);
  EXPECT_NE(log.find("pending deletion 6 is unreadable"), std::string::npos);
  EXPECT_EQ(log.find("dropping pending deletion 6"), std::string::npos);
  EXPECT_NE(log.find("3 deletions pending, hiding what they cover"), std::string::npos) << log;
  // The specs come in id order, so index 2 in the next check is deletion 6.
  EXPECT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1, 4, 6}));
  const auto& kept = store->deletions().matcher()->specs()[2]->target;
  ASSERT_TRUE(std::holds_alternative<SeqsTarget>(kept));
  // With its spec unreadable, deletion 6 goes on as a deletion of the seqs in its stored picked
  // set.
  EXPECT_EQ(*std::get<SeqsTarget>(kept).seqs, (SeqSet{40, 41}));
  // The dropped ones' keys are gone, the kept one's stay.
  for (uint64_t id : {2, 3, 5, 7})
    for (PendingPart part : {PendingPart::Spec, PendingPart::Picked, PendingPart::Progress})
      EXPECT_FALSE(raw(*store, key(id, part))) << id;
  EXPECT_TRUE(raw(*store, key(6, PendingPart::Picked)));
  EXPECT_TRUE(raw(*store, key(9, PendingPart::Progress)));
  EXPECT_EQ(raw(*store, "next_pending"), u64be(8));
  // Nothing is dropped a second time.
  store = reopen(log);
  // The log was overwritten by the second opening. A spec that had merely been skipped the first
  // time, with its keys left in the table, would be reported again here.
  EXPECT_EQ(log.find("dropping"), std::string::npos) << log;
  EXPECT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1, 4, 6}));
}

TEST_F(PendingOpen, AFilterUntilBelowItsSinceMatchesNothingAfterReadingBack) {
  put_raw(*store, key(1, PendingPart::Spec),
          R"({"watermark":100,"filter":{"filter":"{\"since\":2000}","until":1000}})");
  std::string log;
  store = reopen(log);
  ASSERT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1}));
  const auto& f = std::get<FilterTarget>(store->deletions().matcher()->specs()[0]->target);
  EXPECT_TRUE(f.filter.never);
  // The record's time, 1500, is neither at least 2000 nor at most 1000, but would match if the two
  // bounds were swapped. Its seq, 1, is below the watermark of 100, so the watermark is not what
  // spares it.
  EXPECT_FALSE(store->deletions().matcher()->hides(1, view_of(make_record(a, 1, 1500))));
}

// Returns an LMDB error at the one point that reads the queued deletions, and 0 elsewhere, which
// lets the other steps run normally.
int fail_pending_reads(const char* where) { return std::string_view(where) == "pending.read" ? MDB_PANIC : 0; }

// This spec depends on its picked set. If a failed read were taken for a missing set, the deletion
// would be dropped for good, like deletion 3 in the first test.
TEST_F(PendingOpen, AReadErrorFailsTheOpeningAndDropsNothing) {
  put_raw(*store, key(1, PendingPart::Spec), R"({"watermark":100,"seqs":null})");
  put_raw(*store, key(1, PendingPart::Picked), SeqSet{5}.serialize());
  store.reset();
  fail_point_hook().store(&fail_pending_reads);
  auto failed = Store::open((dir.path() / "db").string(), kMap, {}, Store::OpenMode::writable);
  // The hook is shared by the whole process, so it is cleared before the assertion, which can
  // leave the test early, and before the reopening that has to succeed.
  fail_point_hook().store(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().one_line().find("Could not read the queued deletions"), std::string::npos);
  std::string log;
  store = reopen(log);
  EXPECT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1}));
}

TEST_F(PendingOpen, StoredDeletionsAndRequestsToVanishQueueAndHideWhatTheyCover) {
  Author b;
  const std::string note = make_record(a, 1, 1000), other = make_record(b, 1, 1000);
  std::vector<uint64_t> seqs, removed;
  {
    WriteTxn w = must(store->begin_write());
    for (const std::string* r : {&note, &other}) seqs.push_back(store->insert(w, *r, nullptr, 2000, removed).seq);
    must(w.commit());
  }
  const std::string deletion = make_record(a, 5, 1500, {{"e", to_hex(view_of(note).id(), 32)}});
  const std::string names_nothing = make_record(a, 5, 1500, {{"e", std::string(64, '0')}});
  {
    WriteTxn w = must(store->begin_write());
    for (const std::string* r : {&deletion, &names_nothing})
      EXPECT_EQ(store->insert(w, *r, nullptr, 2000, removed).code, InsertOutcome::stored);
    must(w.commit());
    // Comes after the commit has succeeded: specs still counted as uncommitted would be taken out
    // of the matcher by a later withdrawal.
    store->deletions().queue()->clear_uncommitted(*store);
  }
  // Only the deletion that covers something is queued.
  ASSERT_EQ(store->deletions().matcher()->specs().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DeletionTarget>(store->deletions().matcher()->specs()[0]->target));
  {
    // The read transaction has its own block, so it ends before the next write begins and sees the
    // state left by the first deletion alone.
    Txn txn = must(store->begin_read());
    EXPECT_FALSE(must(store->live_record(txn, seqs[0])));
    EXPECT_TRUE(must(store->live_record(txn, seqs[1])));
  }
  // A request to vanish is queued with its own seq as the watermark: what
  // its author stored before it is hidden, the request itself is not.
  const std::string vanish = make_record(b, 62, 1600);
  uint64_t vanish_seq = 0;
  {
    WriteTxn w = must(store->begin_write());
    InsertOutcome o = store->insert(w, vanish, nullptr, 2000, removed);
    ASSERT_EQ(o.code, InsertOutcome::stored);
    vanish_seq = o.seq;
    must(w.commit());
    store->deletions().queue()->clear_uncommitted(*store);
  }
  ASSERT_EQ(store->deletions().matcher()->specs().size(), 2u);
  // Specs are in queue order, so index 1 is the request to vanish.
  EXPECT_EQ(store->deletions().matcher()->specs()[1]->watermark, vanish_seq);
  {
    Txn txn2 = must(store->begin_read());
    EXPECT_FALSE(must(store->live_record(txn2, seqs[1])));
    EXPECT_TRUE(must(store->live_record(txn2, vanish_seq)));
  }
  // And they are still hidden after a reopen.
  std::string log;
  store = reopen(log);
  // Two, although three deleting events were stored: the one that covers nothing left no record to
  // read back.
  EXPECT_NE(log.find("2 deletions pending, hiding what they cover"), std::string::npos) << log;
  Txn again = must(store->begin_read());
  EXPECT_FALSE(must(store->live_record(again, seqs[0])));
  EXPECT_FALSE(must(store->live_record(again, seqs[1])));
  EXPECT_TRUE(must(store->live_record(again, vanish_seq)));
}

}  // namespace
}  // namespace kavro
