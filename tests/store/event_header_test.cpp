// Event header lookup: the header path and the record path give the same
// answer for every seq of a seeded store; on a small store of its own, what
// each path leaves out (expired at now, unlinked, hidden below the watermark,
// cleared or never written slots).
#include <gtest/gtest.h>

#include <cstring>

#include "deletion/pending/pending_deletion.h"
#include "headers/headers.h"
#include "store/event_header.h"
#include "store/old_headers.h"
#include "store/read_context.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {
namespace {

std::shared_ptr<HeadersFile> open_headers_file(Store& store, const std::filesystem::path& dir) {
  auto r = open_headers(*store.envs, store.tables, dir.string(), true);
  EXPECT_TRUE(r.ok() && *r) << (r.ok() ? "no file" : r.error().message());
  return (r.ok() && *r) ? (*r)->file : nullptr;
}

// Gives a store built without a headers file one, with every record's header
// filed the way the writer files old events' headers.
void file_all_headers(Store& store, const std::filesystem::path& dir) {
  auto file = open_headers_file(store, dir);
  ASSERT_TRUE(file);
  StoreTestAccess::set_headers(store, file);
  store.side_files().set_headers_filed(false);
  ASSERT_TRUE(init_headers_below(store, true, false).ok());
  while (must(file_old_headers(store))) {
  }
}

ReadContext context(const std::shared_ptr<Store>& store, bool with_headers) {
  ReadContext ctx = must(read_context(store, must(store->begin_read())));
  if (!with_headers) ctx.headers = nullptr;
  return ctx;
}

std::optional<EventHeader> header_of_record(const Bytes& record) {
  RecordView v = view_of(record);
  EventHeader h;
  std::memcpy(h.id.data(), v.id(), 32);
  std::memcpy(h.pubkey.data(), v.pubkey(), 32);
  h.created_at = v.created_at();
  return h;
}

TEST(EventHeaderLookup, HeaderPathAndRecordPathAgreeOnEverySeqOfASeededStore) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  ScratchDir dir;
  SeededStore s = build_seeded_store(dir.path(), seed, StoreState::layered);
  file_all_headers(*s.store, dir.path());
  const auto seeded_matcher = s.store->deletions().matcher();
  const uint64_t next = s.ids.size() + 10;

  // With the seeded deletions every seq lies below the watermark, so both go
  // through the record; without them the header path answers above it.
  for (bool with_deletions : {true, false}) {
    SCOPED_TRACE(with_deletions ? "queued deletions" : "no queued deletion");
    s.store->deletions().set_matcher(with_deletions ? seeded_matcher : PendingMatcher::empty());
    ReadContext on = context(s.store, true), off = context(s.store, false);
    off.now = on.now;
    size_t found = 0, missing = 0;
    for (uint64_t seq = 0; seq < next; ++seq) {
      auto a = must(read_event_header(on, seq));
      auto b = must(read_event_header(off, seq));
      EXPECT_EQ(a, b) << "seq " << seq;
      (a ? found : missing)++;
    }
    EXPECT_GT(found, 20u);
    EXPECT_GT(missing, 5u);
  }
  // Hidden seqs are found only when nothing is queued any more.
  s.store->deletions().set_matcher(seeded_matcher);
  ReadContext ctx = context(s.store, true);
  for (uint64_t seq : s.hidden) EXPECT_FALSE(must(read_event_header(ctx, seq))) << "hidden seq " << seq;
  for (uint64_t seq : s.unlinked) EXPECT_FALSE(must(read_event_header(ctx, seq))) << "unlinked seq " << seq;
}

class EventHeaders : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::shared_ptr<HeadersFile> file;
  const std::string alice = std::string(63, 'a') + "1";
  static constexpr uint32_t kNow = 1800000000;
  Bytes hidden_rec, plain, expires_now, expires_later, unlinked_rec, cleared_rec;
  uint64_t hidden = 0, plain_seq = 0, now_seq = 0, later_seq = 0, unlinked = 0, cleared = 0;

  void SetUp() override {
    file = open_headers_file(*store, dir.path());
    ASSERT_TRUE(file);
    StoreTestAccess::set_headers(*store, file);
    auto expiring = [&](uint32_t at, uint32_t created) {
      return quick_record(alice, 1, created, {{"expiration", std::to_string(at)}});
    };
    hidden_rec = quick_record(alice, 1, 1700000000);
    plain = quick_record(alice, 1, 1700000001);
    expires_now = expiring(kNow, 1700000002);
    expires_later = expiring(kNow + 1, 1700000003);
    unlinked_rec = quick_record(alice, 1, 1700000004);
    cleared_rec = quick_record(alice, 1, 1700000005);
    auto seqs = store_records(*store, {hidden_rec, plain, expires_now, expires_later, unlinked_rec, cleared_rec},
                              1700000010);
    hidden = seqs[0], plain_seq = seqs[1], now_seq = seqs[2], later_seq = seqs[3], unlinked = seqs[4],
    cleared = seqs[5];
    WriteTxn w = must(store->begin_write());
    EXPECT_TRUE(must(store->remove_event(w, unlinked, false)));
    must(w.commit());
    // A queued deletion of the first event only: every later seq is past its watermark.
    store->deletions().set_matcher(PendingMatcher::build({std::make_shared<const Spec>(Spec{1, hidden + 1, SeqsTarget{{hidden}}})}));
  }

  std::optional<EventHeader> lookup(uint64_t seq, bool with_headers = true) {
    ReadContext ctx = context(store, with_headers);
    ctx.now = kNow;
    return must(read_event_header(ctx, seq));
  }
};

TEST_F(EventHeaders, ExpirationAtNowIsNotFoundASecondLaterIsOnBothPaths) {
  for (bool with_headers : {true, false}) {
    SCOPED_TRACE(with_headers ? "header path" : "record path");
    EXPECT_FALSE(lookup(now_seq, with_headers));
    EXPECT_EQ(lookup(later_seq, with_headers), header_of_record(expires_later));
    EXPECT_EQ(lookup(plain_seq, with_headers), header_of_record(plain));
  }
}

TEST_F(EventHeaders, BelowTheWatermarkTheRecordDecidesThoughTheHeaderExists) {
  ASSERT_TRUE(file->read(hidden));
  EXPECT_FALSE(lookup(hidden));
  // The same seq once the deletion is no longer queued.
  store->deletions().set_matcher(PendingMatcher::empty());
  EXPECT_EQ(lookup(hidden), header_of_record(hidden_rec));
}

TEST_F(EventHeaders, AnUnlinkedEventIsNotFoundThoughItsHeaderIsStillThere) {
  ASSERT_TRUE(file->read(unlinked));
  EXPECT_FALSE(lookup(unlinked));
  EXPECT_FALSE(lookup(unlinked, false));
}

TEST_F(EventHeaders, AClearedOrNeverWrittenSlotFallsBackToTheRecord) {
  file->clear(cleared);
  ASSERT_FALSE(file->read(cleared));
  // The record is still there: found through it.
  EXPECT_EQ(lookup(cleared), header_of_record(cleared_rec));
  // Seqs never handed out: a zero slot inside the file, one past its end, 0.
  EXPECT_FALSE(lookup(cleared + 1));
  EXPECT_FALSE(lookup(kLastHeaderSeq + 5));
  EXPECT_FALSE(lookup(0));
}

}  // namespace
}  // namespace kavro
