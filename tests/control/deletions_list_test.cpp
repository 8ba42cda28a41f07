// The deletions listing: a row for every stage a queued deletion can be in,
// an unreadable one in its place in id order, as text and as JSON, read from
// a read-only store and from the real command.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/deletions.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/progress.h"
#include "json/json.h"
#include "store/pending_records.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/events.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/paths.h"

namespace kavro {
namespace {

// Builds a scratch database of ten notes and thirteen queued deletions, then compares the listing
// with fixed text and JSON, first through the library calls and then through the relay's own
// command. Deletion ids follow the order of queueing, so the expected rows, the list that sets
// them up and the ids passed to cancel must stay in step. The expected output is only complete
// once make_deletions has run, since that stores the error text of the damaged deletion. The last
// two tests check what cancelling or running deletions leaves in the store.
constexpr uint64_t kMap = uint64_t{256} << 20;
// 64 hex digits, the same author as 32 bytes of 0xaa, which is how the NIP-09 and vanish targets
// below come to be shown under this key.
const std::string kAuthor(64, 'a');

// Both ends are included: range(4, 7) holds 4, 5, 6 and 7. A first above last gives an empty set,
// not a null pointer.
SharedSeqSet range(uint64_t first, uint64_t last) {
  SeqSet s;
  for (uint64_t q = first; q <= last; ++q) s.insert(q);
  return std::make_shared<const SeqSet>(std::move(s));
}

// Row n describes the nth entry queued in make_deletions. UNREADABLE holds the place of the error
// text, which is only known once the damaged record has been read back.
const char kText[] =
    "1: what {\"kinds\":[1]} matches\n"
    "  finding what it removes\n"
    "2: what {\"kinds\":[7]} matches, up to 1700000000\n"
    "  finding what it removes\n"
    "3: 3 events picked\n"
    "  3 events to remove, waiting its turn\n"
    "4: a NIP-09 deletion by aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa of 1 id and 0 addresses\n"
    "  waiting its turn\n"
    "5: UNREADABLE\n"
    "  unreadable: the relay drops it when it starts\n"
    "6: a request to vanish by aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, up to 1700000100\n"
    "  finding what it removes\n"
    "7: what {\"kinds\":[2]} matches\n"
    "  removed 2 of 4 events\n"
    "8: 2 events picked\n"
    "  removed 0 of 2 events\n"
    "9: 8 events picked\n"
    "  sweeping 8 events: undoing what 3 of them counted toward\n"
    "10: what {\"kinds\":[3]} matches\n"
    "  sweeping 5 events: walking the tags index\n"
    "11: 3 events picked\n"
    "  sweeping 3 events: removed 2 of their records\n"
    "12: 2 events picked\n"
    "  sweeping 2 events: walking the ? index\n"
    "13: 4 events picked\n"
    "  sweeping 4 events: walking the ids index\n";

// The same thirteen rows. "events" is null until the set to remove is known, as for a filter still
// finding its matches, and "table" appears only while sweeping. Row 13 expects watermark 5
// although it was queued with 11: its record is damaged, and 5 is one past its last picked event,
// 4.
const char kJson[] = R"([
  {
    "id": 1,
    "kind": "filter",
    "covers": "what {\"kinds\":[1]} matches",
    "watermark": 11,
    "events": null,
    "stage": "finding",
    "done": 0
  },
  {
    "id": 2,
    "kind": "filter",
    "covers": "what {\"kinds\":[7]} matches, up to 1700000000",
    "watermark": 11,
    "events": null,
    "stage": "finding",
    "done": 0
  },
  {
    "id": 3,
    "kind": "picked",
    "covers": "3 events picked",
    "watermark": 11,
    "events": 3,
    "stage": "queued",
    "done": 0
  },
  {
    "id": 4,
    "kind": "nip09",
    "covers": "a NIP-09 deletion by aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa of 1 id and 0 addresses",
    "watermark": 11,
    "events": null,
    "stage": "queued",
    "done": 0
  },
  {
    "id": 5,
    "kind": "unreadable",
    "covers": "UNREADABLE",
    "watermark": 0,
    "events": null,
    "stage": "unreadable",
    "done": 0
  },
  {
    "id": 6,
    "kind": "vanish",
    "covers": "a request to vanish by aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, up to 1700000100",
    "watermark": 11,
    "events": null,
    "stage": "finding",
    "done": 0
  },
  {
    "id": 7,
    "kind": "filter",
    "covers": "what {\"kinds\":[2]} matches",
    "watermark": 11,
    "events": 4,
    "stage": "removing",
    "done": 2
  },
  {
    "id": 8,
    "kind": "picked",
    "covers": "2 events picked",
    "watermark": 11,
    "events": 2,
    "stage": "removing",
    "done": 0
  },
  {
    "id": 9,
    "kind": "picked",
    "covers": "8 events picked",
    "watermark": 11,
    "events": 8,
    "stage": "undoing",
    "done": 3
  },
  {
    "id": 10,
    "kind": "filter",
    "covers": "what {\"kinds\":[3]} matches",
    "watermark": 11,
    "events": 5,
    "stage": "sweeping",
    "table": "tags",
    "done": 0
  },
  {
    "id": 11,
    "kind": "picked",
    "covers": "3 events picked",
    "watermark": 11,
    "events": 3,
    "stage": "forgetting",
    "done": 2
  },
  {
    "id": 12,
    "kind": "picked",
    "covers": "2 events picked",
    "watermark": 11,
    "events": 2,
    "stage": "sweeping",
    "table": "?",
    "done": 0
  },
  {
    "id": 13,
    "kind": "picked",
    "covers": "4 events picked",
    "watermark": 5,
    "events": 4,
    "stage": "sweeping",
    "table": "ids",
    "done": 0
  }
]
)";

// Changes the first match only. A missing placeholder fails the test through EXPECT, because
// ASSERT can't be used in a function that returns a value; the text then comes back unchanged.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const auto at = text.find(what);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

class DeletionsList : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The "data" level matters: the command test gives that directory as data_dir, and the relay
  // looks for its database in "db" below it.
  std::string db() const { return (dir.path() / "data" / "db").string(); }
  // The reading error of the damaged deletion, as its row shows it.
  std::string unreadable;

  // Ten notes, then one deletion in every stage; deletion 5's record is
  // damaged, and deletion 13's too, though its sweep has begun.
  void make_deletions() {
    auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::writable));
    {
      // This block ends the first transaction before the next sequence number is read and a second
      // write begins.
      WriteTxn w = must(store->begin_write());
      std::vector<uint64_t> removed;
      for (int i = 0; i < 10; ++i) store->insert(w, quick_record(kAuthor, 1, 1'600'000'000 + i), nullptr, 1'700'000'000, removed);
      must(w.commit());
    }
    // Ten notes take 1 to 10, so 11 is next, and it is the watermark every deletion below is
    // queued with. A failure here returns from this helper only; the calling test carries on.
    ASSERT_EQ(must(current_next_seq(*store)), 11u);
    // The declared return type turns each parsed filter into a SpecTarget, so that it can sit in
    // one list with the other kinds of target.
    auto filter = [](const char* text, std::optional<uint32_t> until = std::nullopt) -> SpecTarget {
      return must(FilterTarget::parse(text, until, {}));
    };
    DeletionTarget nip09;
    nip09.author.fill(0xaa);
    nip09.ids = {Bytes32{}};
    // Row 4 doesn't show this time, while the vanish row does show its own as "up to 1700000100".
    nip09.until = 1'700'000'000;
    VanishTarget vanish;
    vanish.author.fill(0xaa);
    vanish.until = 1'700'000'100;
    // A null picked set or an absent progress means nothing is saved for that part, which leaves
    // the deletion at its first stage: finding for a filter or a vanish, waiting its turn for
    // picked events and NIP-09.
    struct Queued {
      SpecTarget target;
      SharedSeqSet picked;  // saved after queueing, for a filter
      std::optional<Progress> progress;
    };
    // Progress is given in different units. each(5) over 4 to 7 names the last event done, so 4
    // and 5 count as "removed 2 of 4"; forget(4) over 2, 4, 6 gives 2 in the same way, and
    // each(nullopt) gives 0. records(3) is a plain count, 3 of 8. in_table takes a table number: 0
    // is shown as ids, 5 as tags, and 9 has no name and is shown as "?".
    const std::vector<Queued> queued = {
        {filter(R"({"kinds":[1]})"), nullptr, std::nullopt},
        {filter(R"({"kinds":[7]})", 1'700'000'000), nullptr, std::nullopt},
        {SeqsTarget(range(1, 3)), nullptr, std::nullopt},
        {nip09, nullptr, std::nullopt},
        {SeqsTarget(range(1, 2)), nullptr, std::nullopt},
        {vanish, nullptr, std::nullopt},
        {filter(R"({"kinds":[2]})"), range(4, 7), Progress::each(5)},
        {SeqsTarget(range(1, 2)), nullptr, Progress::each(std::nullopt)},
        {SeqsTarget(range(1, 8)), nullptr, Progress::records(3)},
        {filter(R"({"kinds":[3]})"), range(1, 5), Progress::in_table(5, std::pair<std::string, std::string>{"00", "11"})},
        {SeqsTarget(SeqSet{2, 4, 6}), nullptr, Progress::forget(4)},
        {SeqsTarget(range(1, 2)), nullptr, Progress::in_table(9, std::nullopt)},
        {SeqsTarget(range(1, 4)), nullptr, Progress::in_table(0, std::nullopt)},
    };
    WriteTxn w = must(store->begin_write());
    for (const Queued& q : queued) {
      const uint64_t id = must(Pending::queue(*store, w, q.target, 11))->id;
      // The set is handed over directly, without running the filter: the stored notes are all kind
      // 1, so kinds 2 and 3 would match none of them.
      if (q.picked) must(Pending::save_picked(*store, w, id, *q.picked));
      if (q.progress) must(save_progress(*store, w, id, *q.progress));
    }
    // JSON cut off after a key, so it can't be parsed even though the watermark can still be seen
    // in it.
    const std::string damaged = "{\"watermark\":11,\"seqs\":";
    // Only the Spec part is overwritten. Deletion 13 keeps its saved progress and is still listed
    // as sweeping; 5 has no progress and becomes the unreadable row.
    for (uint64_t id : {5, 13}) must(w.txn().put(store->tables.pending, PendingKey{id, PendingPart::Spec}.encode(), damaged));
    must(w.commit());
    Pending::clear_uncommitted(*store);
    // A stored deletion is read as the store reads it: the error its record gives.
    auto txn = must(store->begin_read());
    const PendingDeletions loaded = must(load_pending_deletions(*store, txn));
    // One, not two: 13 is damaged as well but must still load, because its sweep has begun.
    ASSERT_EQ(loaded.unreadable.size(), 1u);
    unreadable = loaded.unreadable[0].second.one_line();
    EXPECT_FALSE(unreadable.empty());
    must(store->close());
  }

  std::string expected_text() const { return replaced(kText, "UNREADABLE", unreadable); }
  // The quotes are part of what is replaced, since append_string writes the error as a whole JSON
  // string with its own quotes and escapes.
  std::string expected_json() const {
    std::string quoted;
    json::append_string(quoted, unreadable);
    return replaced(kJson, "\"UNREADABLE\"", quoted);
  }
};

TEST_F(DeletionsList, EveryStageAsTextAndJsonFromAReadOnlyStore) {
  make_deletions();
  // Read-only matters here: opening for writing drops deletion 5, and the listing would have
  // twelve rows.
  auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::read_only));
  const std::vector<DeletionRow> rows = must(list_deletions(*store));
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(deletions_text(rows), expected_text());
  EXPECT_EQ(deletions_json(rows), expected_json());
}

TEST_F(DeletionsList, NothingQueuedPrintsTheEmptyForms) {
  {
    // Opening for writing and closing again leaves an empty database for the read-only open to
    // find.
    auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::writable));
    must(store->close());
  }
  auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::read_only));
  const std::vector<DeletionRow> rows = must(list_deletions(*store));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(deletions_text(rows), "no deletions pending\n");
  EXPECT_EQ(deletions_json(rows), "[]\n");
}

// The command as a user runs it, on the database the relay left.
TEST_F(DeletionsList, TheCommandPrintsTheSameRows) {
  make_deletions();
  const std::string config = (dir.path() / "relay.toml").string();
  {
    std::FILE* f = std::fopen(config.c_str(), "w");
    std::fprintf(f, "url = \"wss://relay.example.com\"\ndata_dir = \"%s\"\n", (dir.path() / "data").c_str());
    std::fclose(f);
  }
  test::Command cmd;
  // NO_COLOR keeps colour codes out of output that is compared byte for byte, and HOME points into
  // the scratch directory so the user's own files play no part.
  cmd.env = {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}};
  cmd.argv = {test::relay_binary(), "-c", config, "deletions"};
  test::Outcome text = test::run(cmd);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, expected_text());

  cmd.argv.push_back("--json");
  test::Outcome json = test::run(cmd);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, expected_json());
}

// cancel with the relay stopped: the deletion goes and the rest stay; an id
// not pending and a sweep under way are refused in the worker's words.
TEST_F(DeletionsList, CancelHereTakesOneOutAndRefusesWhatItCant) {
  make_deletions();
  // run_cancel gets a way to open the store, not an open one, so the test holds no store of its
  // own while cancelling.
  auto open_here = [&]() -> Result<std::shared_ptr<Store>> {
    return Store::open(db(), kMap, {}, Store::OpenMode::writable);
  };
  testing::internal::CaptureStdout();
  Status st = run_cancel(db(), 7, open_here);
  // The capture is ended before the status is asserted; an early return would otherwise leave
  // stdout captured for later tests.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cancelled deletion 7: what it hadn't removed yet is shown again\n");
  ASSERT_TRUE(st) << st.error().one_line();

  Status missing = run_cancel(db(), 99, open_here);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "no deletion 99 is pending");
  Status sweeping = run_cancel(db(), 10, open_here);
  ASSERT_FALSE(sweeping.ok());
  // Only the start is compared, as the message goes on after the colon with details of the sweep.
  EXPECT_TRUE(sweeping.error().one_line().starts_with(
      "deletion 10 is partway through sweeping the indexes, and can't be stopped until it's done: "))
      << sweeping.error().one_line();

  // Opened afresh to see what was really saved: thirteen less the cancelled 7 and the dropped 5
  // leaves eleven.
  auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::read_only));
  std::vector<uint64_t> ids;
  for (const DeletionRow& row : must(list_deletions(*store))) ids.push_back(row.id);
  // 5 was unreadable, dropped when the store was opened for writing.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 6, 8, 9, 10, 11, 12, 13}));
}

// delete with the relay stopped: what the listed deletions cover is removed
// along with the new one, and afterwards nothing is listed.
TEST_F(DeletionsList, DeleteHereRunsEveryDeletionAndLeavesNothingListed) {
  {
    auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::writable));
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    for (int i = 0; i < 10; ++i) store->insert(w, quick_record(kAuthor, 1, 1'600'000'000 + i), nullptr, 1'700'000'000, removed);
    (void)must(Pending::queue(*store, w, SeqsTarget(range(1, 3)), 11));
    must(w.commit());
    Pending::clear_uncommitted(*store);
    must(store->close());
  }
  auto store = must(Store::open(db(), kMap, {}, Store::OpenMode::writable));
  testing::internal::CaptureStdout();
  // The new deletion covers 8 and 9 and the queued one 1 to 3, so the count printed is 5, not 2.
  Status st = delete_here(store, SeqsTarget(range(8, 9)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "deleted 5 events\n");
  ASSERT_TRUE(st) << st.error().one_line();
  // Lets go of the test's hold on the writable store before the same database is opened again.
  store.reset();

  auto reader = must(Store::open(db(), kMap, {}, Store::OpenMode::read_only));
  EXPECT_EQ(deletions_text(must(list_deletions(*reader))), "no deletions pending\n");
  auto txn = must(reader->begin_read());
  for (uint64_t seq = 1; seq <= 10; ++seq) {
    // 4 to 7 and 10 must still have their records, which shows that nothing beyond the two sets
    // was removed.
    const bool gone = seq <= 3 || seq == 8 || seq == 9;
    EXPECT_EQ(must(record_by_seq(reader->tables, txn, seq)).has_value(), !gone) << seq;
  }
}

}  // namespace
}  // namespace kavro
