// Inserting events: the outcomes of NIP-01 kinds and their versions, NIP-40
// expiration, NIP-09 deletions and NIP-62 requests to vanish refusing what
// they cover, history and its trimming, duplicates, sequence numbers, and
// what a stored deletion sets in motion. Every case ends with the store's
// invariants checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "deletion/filter/filter.h"
#include "deletion/pending/pending_deletion.h"
#include "headers/headers.h"
#include "record/tag_value.h"
#include "store/hooks.h"
#include "store/index_entries.h"
#include "store/store.h"
#include "store/versions.h"
#include "support/address_cases.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "support/test_store.h"
#include "wot/wot.h"

namespace kavro {
namespace {

using Code = InsertOutcome::Code;

// Drives a real store through inserts and compares what it answers with what it then holds:
// outcome codes, the current version of an address, history, index counts and the list of removed
// seqs. Events are built as records, usually inserted in a transaction of their own, then read
// back in a fresh read transaction. Tests share one clock value and one removed list in the
// fixture, and alter settings or plug in fakes on the open store. After each test the invariant
// checker reads the store, so a test whose own expectations hold still fails if its tables
// disagree.
std::string id_of(const Bytes& rec) { return std::string(reinterpret_cast<const char*>(view_of(rec).id()), 32); }
// Lowercase hex is the form an "e" tag carries; the ids table is keyed by the raw 32 bytes that
// id_of gives.
std::string id_hex(const Bytes& rec) { return to_hex(view_of(rec).id(), 32); }
// Dereferences the optional address, so it may be called only with a replaceable or addressable
// kind; a regular kind has no address.
std::string address_of(const Bytes& rec) { return *Record::replaceable_address(view_of(rec)); }
std::string pk_key(const Author& a) { return std::string(reinterpret_cast<const char*>(a.pk().data()), 32); }

// Members are destroyed in reverse order, so the fixture lets go of the store before the directory
// it lives in. TearDown runs earlier still, while both exist.
class InsertTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  // Read once, so that a test crossing a second boundary still judges each event by the same
  // clock. A test that moves it also moves the time TearDown checks against.
  uint32_t now = unix_now();
  // Seqs the inserts report as having left the indexes, in the order reported. No helper clears
  // it, so a test that compares it exactly has to clear it first.
  std::vector<uint64_t> removed;

  void TearDown() override {
    auto problems = check_store_invariants(*store, now);
    EXPECT_TRUE(problems.empty()) << describe_store_problems(problems);
  }

  // One insert in a transaction of its own, committed unless it failed.
  InsertOutcome put(const Bytes& rec, std::optional<uint32_t> at = std::nullopt,
                    const std::vector<IndexEntry>* entries = nullptr) {
    // Refusals such as expired or superseded are committed too, as a caller would do. Only on an
    // error does the transaction go out of scope uncommitted, which is what lets a test insert the
    // same event again after a failure.
    WriteTxn w = must(store->begin_write());
    InsertOutcome o = store->insert(w, rec, entries, at.value_or(now), removed);
    if (o.code != Code::error) must(w.commit());
    return o;
  }
  Code code(const Bytes& rec, std::optional<uint32_t> at = std::nullopt) { return put(rec, at).code; }

  Txn read() { return must(store->begin_read()); }

  // The seq of the version that stands for the address now, or nothing when the address has none.
  std::optional<uint64_t> current(const std::string& address) {
    Txn t = read();
    return must(current_version_of(*store, t, address));
  }
  // Counts through the memtable view as well as LMDB, so the result is the same whether or not the
  // entries have been merged yet.
  uint64_t count(Table table, std::string_view key) {
    Txn t = read();
    return must(count_values(t, t.memtable_view(), table, key));
  }
  // Values come back oldest first, which the trimming tests rely on when they compare whole lists.
  // The callback returns true to keep the scan going.
  std::vector<IndexValue> history(const std::string& address) {
    Txn t = read();
    std::vector<IndexValue> out;
    must(scan_values(t, t.memtable_view(), store->tables.history, address, false, [&](std::string_view v) {
      out.push_back(*IndexValue::decode(v));
      return true;
    }));
    return out;
  }
  // Tells whether the store still knows the event's id. This is what separates a duplicate from an
  // event that has to be compared with the current version again.
  bool has_id(const Bytes& rec) {
    Txn t = read();
    return must(get_with_memtable(t, store->tables.ids, id_of(rec))).has_value();
  }
  // Tells whether a seq still leads to a record. A version replaced with history on is reported in
  // removed yet stays linked; one dropped by trimming is not.
  bool linked(uint64_t seq) {
    Txn t = read();
    return must(record_by_seq(store->tables, t, seq)).has_value();
  }
  uint64_t author_kind_count(const Author& a, uint16_t kind) {
    return count(store->tables.author_kinds, author_kind_key(a.pk().data(), kind));
  }
};

// ---- regular, replaceable and addressable kinds ----

TEST_F(InsertTest, RegularKindsKeepEveryEvent) {
  // 9999 is the last kind below the replaceable range that starts at 10000, and 40000 the first
  // above the addressable range that ends at 39999, so a bound off by one shows here.
  for (uint16_t kind : {1, 4, 7, 9999, 40000}) {
    SCOPED_TRACE(kind);
    Author a;
    Bytes first = make_record(a, kind, 200, {}, "first");
    Bytes second = make_record(a, kind, 100, {}, "second");
    InsertOutcome o1 = put(first), o2 = put(second);
    EXPECT_EQ(o1.code, Code::stored);
    EXPECT_EQ(o2.code, Code::stored);
    // The second event has the older created_at (100 against 200) and still gets the higher seq:
    // seqs follow the order of arrival, not the events' own time.
    EXPECT_LT(o1.seq, o2.seq);
    EXPECT_EQ(author_kind_count(a, kind), 2u);
    EXPECT_FALSE(Record::replaceable_address(view_of(first)));
  }
  EXPECT_TRUE(removed.empty());
}

// Two versions of one address in either order, with history on, off, or
// excluded for the kind.
TEST_F(InsertTest, NewerVersionIsCurrentWhicheverArrivesFirst) {
  struct KindCase {
    const char* name;
    uint16_t kind;
    TagList tags;
  } kinds[] = {
      {"profile", 0, {}},
      {"contact list", 3, {}},
      {"replaceable", 10002, {}},
      {"addressable", 30023, {{"d", "slug"}}},
      {"addressable without d", 30023, {}},
  };
  enum class History { on, off, excluded };
  for (const KindCase& k : kinds) {
    for (History h : {History::on, History::off, History::excluded}) {
      for (bool newer_first : {true, false}) {
        SCOPED_TRACE(std::string(k.name) + " history " + std::to_string(int(h)) +
                     (newer_first ? " newer first" : " older first"));
        // Settings are changed on the open store, so each round runs under its own. The excluded
        // case leaves history on and names only the kind under test.
        StoreTestAccess::settings(*store).history = h != History::off;
        StoreTestAccess::settings(*store).history_excluded_kinds =
            h == History::excluded ? std::vector<uint16_t>{k.kind} : std::vector<uint16_t>{};
        const bool keeps = h == History::on;
        removed.clear();
        // A new author each round gives a new address, so versions left by earlier rounds cannot
        // take part in the comparison.
        Author a;
        Bytes older = make_record(a, k.kind, 100, k.tags, "older");
        Bytes newer = make_record(a, k.kind, 200, k.tags, "newer");
        const std::string address = address_of(newer);

        InsertOutcome first = put(newer_first ? newer : older);
        InsertOutcome second = put(newer_first ? older : newer);
        EXPECT_EQ(first.code, Code::stored);
        if (newer_first) {
          EXPECT_EQ(second.code, keeps ? Code::stored_older : Code::superseded);
          EXPECT_EQ(current(address), first.seq);
          EXPECT_TRUE(removed.empty());
        } else {
          EXPECT_EQ(second.code, Code::stored);
          EXPECT_EQ(current(address), second.seq);
          // The replaced version left the indexes (and, without history, the store).
          EXPECT_EQ(removed, std::vector<uint64_t>{first.seq});
          // With history on, the replaced version has left the indexes but its record can still be
          // reached by seq; without it the record is gone as well.
          EXPECT_EQ(linked(first.seq), keeps);
        }
        // Only the current version is indexed; history keeps what applies.
        EXPECT_EQ(author_kind_count(a, k.kind), 1u);
        EXPECT_EQ(count(store->tables.authors, pk_key(a)), 1u);
        // The history table holds the current version too, so an address has one entry there even
        // when no history is kept, and two when the older version stays.
        EXPECT_EQ(history(address).size(), keeps ? 2u : 1u);
        EXPECT_EQ(has_id(older), keeps);
        EXPECT_TRUE(has_id(newer));
        // Sending the older one again changes nothing.
        EXPECT_EQ(code(older), keeps ? Code::duplicate : Code::superseded);
      }
    }
  }
}

// Ties on created_at go to the lexically lowest id, as NIP-01 says, so the result must not depend
// on which event arrives first. The id is a hash over a random author's event, so which of x and y
// is lower is found at run time. std::string compares bytes as unsigned, which is the order
// needed.
TEST_F(InsertTest, EqualCreatedAtGoesToTheLowerId) {
  for (bool history_on : {true, false}) {
    for (bool lower_first : {true, false}) {
      SCOPED_TRACE(std::string(history_on ? "history" : "no history") +
                   (lower_first ? ", lower first" : ", higher first"));
      StoreTestAccess::settings(*store).history = history_on;
      Author a;
      Bytes x = make_record(a, 30000, 500, {{"d", "same"}}, "x");
      Bytes y = make_record(a, 30000, 500, {{"d", "same"}}, "y");
      const bool x_lower = id_of(x) < id_of(y);
      const Bytes& lower = x_lower ? x : y;
      const Bytes& higher = x_lower ? y : x;

      InsertOutcome first = put(lower_first ? lower : higher);
      InsertOutcome second = put(lower_first ? higher : lower);
      EXPECT_EQ(first.code, Code::stored);
      if (lower_first) {
        EXPECT_EQ(second.code, history_on ? Code::stored_older : Code::superseded);
        // x and y share an address, as it depends on author, kind and d but not on content, so
        // asking with either gives the same answer.
        EXPECT_EQ(current(address_of(x)), first.seq);
      } else {
        EXPECT_EQ(second.code, Code::stored);
        EXPECT_EQ(current(address_of(x)), second.seq);
      }
    }
  }
}

TEST_F(InsertTest, DistinctDValuesAreDistinctAddresses) {
  Author a;
  Bytes one = make_record(a, 30023, 100, {{"d", "one"}});
  Bytes two = make_record(a, 30023, 50, {{"d", "two"}});
  Bytes none = make_record(a, 30023, 10, {});
  Bytes empty = make_record(a, 30023, 20, {{"d", ""}});
  EXPECT_EQ(code(one), Code::stored);
  EXPECT_EQ(code(two), Code::stored);
  EXPECT_EQ(code(none), Code::stored);
  // A missing d and an empty one name the same address.
  EXPECT_EQ(code(empty), Code::stored);
  // Four events leave three current versions: "one", "two" and the empty d. The event with d "" at
  // 20 replaced the one without d at 10, and that is the single removal.
  EXPECT_EQ(author_kind_count(a, 30023), 3u);
  EXPECT_EQ(removed.size(), 1u);
}

TEST_F(InsertTest, ExpiredCurrentVersionIsReplacedWithoutComparison) {
  Author a;
  Bytes expiring = make_record(a, 0, 500, {{"expiration", std::to_string(now + 10)}}, "expiring");
  Bytes older = make_record(a, 0, 100, {}, "older");
  InsertOutcome first = put(expiring);
  ASSERT_EQ(first.code, Code::stored);
  // Still live: an older profile loses.
  {
    // This transaction is left uncommitted on purpose. If the older profile were stored here, the
    // put after the clock moves would find its id and answer duplicate.
    WriteTxn w = must(store->begin_write());
    EXPECT_EQ(store->insert(w, older, nullptr, now, removed).code, Code::stored_older);
  }

  // The stored profile expired at the old now + 10, so it is 10 seconds past. The profile from 100
  // now wins over the one from 500, because an expired current version is not compared at all.
  now += 20;
  InsertOutcome o = put(older);
  EXPECT_EQ(o.code, Code::stored);
  EXPECT_EQ(current(address_of(older)), o.seq);
  EXPECT_NE(std::find(removed.begin(), removed.end(), first.seq), removed.end());
}

// ---- expiration ----

TEST_F(InsertTest, ExpirationAtOrBeforeNowIsRefused) {
  // The boundary is inclusive: an expiration equal to now is already over, and one second later is
  // the first that is accepted.
  struct Case {
    int64_t offset;
    Code want;
  } cases[] = {
      {-100000, Code::expired}, {-1, Code::expired}, {0, Code::expired}, {1, Code::stored}, {86400, Code::stored},
  };
  uint64_t expiring = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Author a;
    Bytes rec = make_record(a, 1, 100, {{"expiration", std::to_string(int64_t{now} + c.offset)}});
    EXPECT_EQ(code(rec), c.want);
    if (c.want == Code::stored) ++expiring;
    EXPECT_EQ(has_id(rec), c.want == Code::stored);
  }
  // Entries of this table are filed under one list key, so the count covers every expiring event:
  // the two accepted ones, with nothing left behind by the three refused.
  EXPECT_EQ(count(store->tables.expiring, kListKey), expiring);
}

// ---- duplicates ----

TEST_F(InsertTest, DuplicatesAreRecognisedAcrossAndWithinTransactions) {
  Author a;
  Bytes note = make_record(a, 1, 100, {}, "hello");
  EXPECT_EQ(code(note), Code::stored);
  EXPECT_EQ(code(note), Code::duplicate);

  // Within one transaction the first copy sits in the memtable only.
  Bytes other = make_record(a, 1, 101, {}, "again");
  WriteTxn w = must(store->begin_write());
  // Neither copy is committed when the second one arrives, so the duplicate check has to see the
  // transaction's own writes.
  EXPECT_EQ(store->insert(w, other, nullptr, now, removed).code, Code::stored);
  EXPECT_EQ(store->insert(w, other, nullptr, now, removed).code, Code::duplicate);
  must(w.commit());
  EXPECT_EQ(author_kind_count(a, 1), 2u);
}

// ---- NIP-09 deletions ----

TEST_F(InsertTest, DeletionByIdRefusesWhatItsAuthorMayDelete) {
  Author deleter, other, wrapper;
  struct Case {
    const char* name;
    Bytes target;
    Code want;
  } cases[] = {
      {"own note", make_record(deleter, 1, 5000, {}, "note"), Code::deleted},
      {"own note, newer than the deletion", make_record(deleter, 1, 999999, {}, "later"), Code::deleted},
      {"someone else's note", make_record(other, 1, 50, {}, "theirs"), Code::stored},
      {"own deletion", make_record(deleter, 5, 50, {}, "a deletion"), Code::stored},
      {"gift wrap to the deleter", make_record(wrapper, 1059, 50, {{"p", deleter.hex()}}, "wrap"), Code::deleted},
      {"gift wrap to someone else", make_record(wrapper, 1059, 50, {{"p", other.hex()}}, "wrap2"), Code::stored},
      {"own request to vanish", make_record(deleter, 62, 50, {}, "vanish"), Code::stored},
  };
  // One deletion names every target and is stored before any of them, so each case tests refusal
  // at insert and not removal. A deletion by id has no time limit, hence the note from 999999 is
  // refused by a deletion from 100. Deletions and requests to vanish cannot be deleted, and a gift
  // wrap answers to the recipient in its "p" tag, as it is signed by another key.
  TagList e_tags;
  for (const Case& c : cases) e_tags.push_back({"e", id_hex(c.target)});
  ASSERT_EQ(code(make_record(deleter, 5, 100, e_tags)), Code::stored);
  // The order matters: the request to vanish comes last, because once stored it would itself
  // refuse the gift wrap to the deleter, which is from the same second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(c.target), c.want);
  }
}

TEST_F(InsertTest, DeletionByAddressCoversVersionsUpToItsTime) {
  Author a, b;
  const std::string pk = a.hex();
  const uint32_t t = 1000;
  // Unlike a deletion by id, one by address reaches only versions with created_at up to its own,
  // here 1000 inclusive: 999 and 1000 are refused and 1001 is stored. The last tag names b's
  // address in a's deletion and must have no effect.
  TagList a_tags = {{"a", "30023:" + pk + ":slug"}, {"a", "30023:" + pk + ":"}, {"a", "0:" + pk + ":"},
                    {"a", "30023:" + b.hex() + ":theirs"}};
  ASSERT_EQ(code(make_record(a, 5, t, a_tags)), Code::stored);
  // b's own deletion of a's address counts for nothing.
  ASSERT_EQ(code(make_record(b, 5, t, {{"a", "30023:" + pk + ":b-tries"}})), Code::stored);
  struct Case {
    const char* name;
    Bytes target;
    Code want;
  } cases[] = {
      {"at the deletion's time", make_record(a, 30023, t, {{"d", "slug"}}, "1"), Code::deleted},
      {"before it", make_record(a, 30023, t - 1, {{"d", "slug"}}, "2"), Code::deleted},
      {"after it", make_record(a, 30023, t + 1, {{"d", "slug"}}, "3"), Code::stored},
      {"without d", make_record(a, 30023, 10, {}, "4"), Code::deleted},
      {"profile", make_record(a, 0, 900, {}, "5"), Code::deleted},
      {"profile after it", make_record(a, 0, t + 1, {}, "5b"), Code::stored},
      {"another d", make_record(a, 30023, 10, {{"d", "else"}}, "6"), Code::stored},
      {"named by someone else", make_record(a, 30023, 10, {{"d", "b-tries"}}, "7"), Code::stored},
      {"another author's address", make_record(b, 30023, 10, {{"d", "theirs"}}, "8"), Code::stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(c.target), c.want);
  }
}

TEST_F(InsertTest, DeletionTargets) {
  Author a, b;
  const std::string pk = a.hex();
  // These notes are not stored; they only supply two real ids to name.
  Bytes n1 = make_record(a, 1, 1), n2 = make_record(a, 1, 2);
  // Only n1, n2 and two of the addresses count. A repeated id is kept once. Dropped are malformed
  // ids, other tag names, a kind with a plus sign, an address without its second colon, a d on
  // replaceable kind 0, regular kind 1, kind 70000 that does not fit in 16 bits, and keys other
  // than the deletion's author.
  Bytes rec = make_record(a, 5, 777,
                          {{"e", id_hex(n2)},
                           {"e", id_hex(n1)},
                           {"e", id_hex(n2)},
                           {"e", "not hex"},
                           {"E", id_hex(n1) + "0"},
                           {"a", "30023:" + pk + ":x"},
                           {"a", "+30023:" + pk + ":x"},
                           {"a", "30023:" + pk},
                           {"a", "0:" + pk + ":junk"},
                           {"a", "10002:" + pk + ":"},
                           {"a", "1:" + pk + ":x"},
                           {"a", "70000:" + pk + ":x"},
                           {"a", "30023:" + b.hex() + ":x"},
                           {"a", "30023:" + std::string(64, 'A') + ":x"},
                           {"a", "no colon"},
                           {"ab", "30023:" + pk + ":y"}});
  DeletionTarget t = deletion_targets(view_of(rec));
  EXPECT_EQ(t.until, 777u);
  EXPECT_EQ(std::memcmp(t.author.data(), a.pk().data(), 32), 0);
  std::vector<std::string> ids;
  for (auto& id : t.ids) ids.emplace_back(reinterpret_cast<const char*>(id.data()), 32);
  std::vector<std::string> want_ids = {id_of(n1), id_of(n2)};
  std::sort(want_ids.begin(), want_ids.end());
  // Compared as a whole list, so this pins that the ids come out sorted and without repeats, not
  // merely that they are present.
  EXPECT_EQ(ids, want_ids);
  // Only canonical values name an address, and a replaceable kind's only with an empty d.
  std::vector<std::string> want = {address_key_from_tag(a.pk().data(), 30023, "x"),
                                   address_key_from_tag(a.pk().data(), 10002, "")};
  // Sorted both to match the order deletion_targets gives and because the binary searches below
  // need it.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(t.addresses, want);
  // The same keys the stored versions are filed under.
  EXPECT_TRUE(std::binary_search(want.begin(), want.end(), address_of(make_record(a, 30023, 1, {{"d", "x"}}))));
  EXPECT_TRUE(std::binary_search(want.begin(), want.end(), address_of(make_record(a, 10002, 1))));
}

// ---- NIP-62 ----

TEST_F(InsertTest, RequestToVanishRefusesTheAuthorsEarlierEvents) {
  Author a, b, wrapper;
  const uint32_t t = 2000;
  // The request goes in before the events it covers. Its reach is inclusive, so with t = 2000 an
  // event at 2000 is refused and one at 2001 is stored; gift wraps are judged by the "p" tag in
  // place of the author.
  ASSERT_EQ(code(make_record(a, 62, t, {{"relay", "ALL_RELAYS"}})), Code::stored);
  struct Case {
    const char* name;
    Bytes target;
    Code want;
  } cases[] = {
      {"at its time", make_record(a, 1, t, {}, "1"), Code::deleted},
      {"long before", make_record(a, 1, 5, {}, "2"), Code::deleted},
      {"a second after", make_record(a, 1, t + 1, {}, "3"), Code::stored},
      {"a profile", make_record(a, 0, t - 1), Code::deleted},
      {"someone else", make_record(b, 1, t - 1), Code::stored},
      {"gift wrap to the author", make_record(wrapper, 1059, t, {{"p", a.hex()}}, "w1"), Code::deleted},
      {"gift wrap to the author, later", make_record(wrapper, 1059, t + 1, {{"p", a.hex()}}, "w2"), Code::stored},
      {"gift wrap to someone else", make_record(wrapper, 1059, t, {{"p", b.hex()}}, "w3"), Code::stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(c.target), c.want);
  }
  // The newest request counts.
  ASSERT_EQ(code(make_record(a, 62, t + 100, {}, "again")), Code::stored);
  // An event at 2050 passes the first request (2000) but falls under the second (2100), so a
  // lookup that stopped at the older request would let it in.
  EXPECT_EQ(code(make_record(a, 1, t + 50, {}, "4")), Code::deleted);
}

// With a ready deletion filter the checks skip what it lacks: a deletion
// stored after the filter was set up must still be found.
TEST_F(InsertTest, ReadyDeletionFilterLearnsNewDeletions) {
  // An empty filter marked ready claims that nothing has been deleted. If the insert of a deletion
  // did not add its keys, the checks would trust that claim and accept the deleted note and
  // article.
  StoreTestAccess::set_deletion_filter(*store, std::make_shared<DeletionFilter>());
  store->deletions().filter()->set_ready();
  Author a;
  Bytes note = make_record(a, 1, 100, {}, "note");
  Bytes article = make_record(a, 30023, 100, {{"d", "art"}});
  Bytes deletion = make_record(a, 5, 200, {{"e", id_hex(note)}, {"a", "30023:" + a.hex() + ":art"}});
  ASSERT_EQ(code(deletion), Code::stored);
  for (const std::string& key : deletion_filter_keys_of(view_of(deletion)))
    EXPECT_TRUE(store->deletions().filter()->holds(key));
  EXPECT_EQ(code(note), Code::deleted);
  EXPECT_EQ(code(article), Code::deleted);

  // The same for requests to vanish, which must reach the filter too: with until = 300, an event
  // at 299 has to be refused.
  Author v;
  ASSERT_EQ(code(make_record(v, 62, 300)), Code::stored);
  EXPECT_EQ(code(make_record(v, 1, 299)), Code::deleted);
  // Nothing stored for this author: the filter answers alone.
  Author clean;
  EXPECT_EQ(code(make_record(clean, 30023, 1, {{"d", "x"}})), Code::stored);
}

// ---- what a stored deletion sets in motion ----

struct FakeQueue : DeletionQueue {
  // What one insert asked to have deleted, kept so that a test can inspect it.
  struct Queued {
    uint64_t watermark;
    SpecTarget target;
  };
  std::vector<Queued> queued;
  // Counts calls to covers_any, so a test can tell a queue decision made after a check from one
  // made without it.
  int checks = 0;
  bool covers = false;
  // Makes queue return MDB_PANIC before recording anything, to show how the insert passes the
  // error on.
  bool fail = false;
  // The target is copied into the list first and moved into the Spec afterwards; the other way
  // round the list would hold an emptied target. The id is the list's size after the push, so the
  // first is 1.
  LmdbResult<std::shared_ptr<const Spec>> queue(Store&, WriteTxn&, uint64_t watermark, SpecTarget target) override {
    if (fail) return LmdbError{MDB_PANIC};
    queued.push_back({watermark, target});
    return std::shared_ptr<const Spec>(std::make_shared<Spec>(Spec{queued.size(), watermark, std::move(target)}));
  }
  void clear_uncommitted(Store&) override {}
  void withdraw_uncommitted(Store&) override {}
  std::string describe(const Spec& s) const override { return "deletion " + std::to_string(s.id); }
  LmdbResult<bool> covers_any(Store&, Txn&, const SpecTarget&, uint64_t) override {
    ++checks;
    return covers;
  }
};

TEST_F(InsertTest, DeletionsAreQueuedWhenTheyMayCoverStoredEvents) {
  auto q = std::make_shared<FakeQueue>();
  StoreTestAccess::set_deletion_queue(*store, q);
  Author a;

  InsertOutcome v = put(make_record(a, 62, 400));
  ASSERT_EQ(v.code, Code::stored);
  ASSERT_EQ(q->queued.size(), 1u);
  EXPECT_EQ(q->queued[0].watermark, v.seq);
  const auto* vanish = std::get_if<VanishTarget>(&q->queued[0].target);
  ASSERT_TRUE(vanish);
  EXPECT_EQ(vanish->until, 400u);
  EXPECT_EQ(std::memcmp(vanish->author.data(), a.pk().data(), 32), 0);
  // A request to vanish is queued outright, without asking whether it covers anything stored.
  EXPECT_EQ(q->checks, 0);

  // Each target has its own created_at from 1 upwards and so its own id; equal ones would collapse
  // into one and the target count would be wrong. The targets themselves are not stored.
  auto deletion_with = [&](size_t targets, uint32_t at) {
    TagList tags;
    for (size_t i = 0; i < targets; ++i) tags.push_back({"e", id_hex(make_record(a, 1, i + 1))});
    return make_record(a, 5, at, tags);
  };
  // Up to 64 targets the insert asks once whether anything stored is covered and queues only on
  // yes. From 65 on it skips the question and queues, even though the fake would have answered no.
  struct Case {
    const char* name;
    size_t targets;
    bool covers;
    int checks;
    bool queued;
  } cases[] = {
      {"64 targets covering nothing", 64, false, 1, false},
      {"64 targets covering something", 64, true, 1, true},
      {"65 targets, unchecked", 65, false, 0, true},
  };
  uint32_t at = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q->queued.clear();
    q->checks = 0;
    q->covers = c.covers;
    // The time moves on with each case because the two deletions with 64 targets would otherwise
    // be the same event, and the second would come back as a duplicate. Times from 500 also stay
    // clear of the request to vanish at 400.
    InsertOutcome o = put(deletion_with(c.targets, at++));
    ASSERT_EQ(o.code, Code::stored);
    EXPECT_EQ(q->checks, c.checks);
    ASSERT_EQ(q->queued.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(q->queued[0].watermark, o.seq);
      const auto* d = std::get_if<DeletionTarget>(&q->queued[0].target);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->ids.size(), c.targets);
    }
  }

  // Other kinds start nothing; a queue that fails fails the insert.
  q->queued.clear();
  ASSERT_EQ(code(make_record(a, 1, 1000, {}, "plain")), Code::stored);
  EXPECT_TRUE(q->queued.empty());
  q->fail = true;
  InsertOutcome failed = put(make_record(a, 62, 900));
  EXPECT_EQ(failed.code, Code::error);
  // The queue's own LMDB code reaches the caller unchanged, and put leaves that transaction
  // uncommitted.
  EXPECT_EQ(failed.lmdb_code, MDB_PANIC);
}

// ---- history ----

TEST_F(InsertTest, HistoryKeepsAtMostTheLimitAndTrimsTheOldest) {
  StoreTestAccess::settings(*store).history_max_versions = 3;
  Author a;
  // The created_at doubles as the content, so a version is fully described by its time and can be
  // built again with the same id.
  auto version = [&](uint32_t at) { return make_record(a, 30023, at, {{"d", "h"}}, std::to_string(at)); };
  const std::string address = address_of(version(1));
  // Indexed by created_at, not by position; 100 slots cover the times used here.
  std::vector<uint64_t> seq_at(100, 0);
  for (uint32_t at : {10, 20, 30}) {
    InsertOutcome o = put(version(at));
    ASSERT_EQ(o.code, Code::stored);
    seq_at[at] = o.seq;
  }
  auto created = [&] {
    std::vector<uint32_t> out;
    for (const IndexValue& v : history(address)) out.push_back(v.created_at);
    return out;
  };
  EXPECT_EQ(created(), (std::vector<uint32_t>{10, 20, 30}));

  // Full, and older than all of them.
  EXPECT_EQ(code(version(5)), Code::superseded);
  // Newer than the oldest: kept, and the oldest goes.
  removed.clear();
  InsertOutcome kept = put(version(15));
  EXPECT_EQ(kept.code, Code::stored_older);
  EXPECT_EQ(removed, std::vector<uint64_t>{seq_at[10]});
  EXPECT_FALSE(linked(seq_at[10]));
  EXPECT_EQ(created(), (std::vector<uint32_t>{15, 20, 30}));

  // A new current version: the previous one leaves the indexes, the oldest the store.
  removed.clear();
  InsertOutcome newest = put(version(40));
  EXPECT_EQ(newest.code, Code::stored);
  // The order is pinned: first the replaced version (30), which stays linked as history, then the
  // one trimmed to get back to three (15). With 40 added to 15, 20 and 30 there were four.
  EXPECT_EQ(removed, (std::vector<uint64_t>{seq_at[30], kept.seq}));
  EXPECT_TRUE(linked(seq_at[30]));
  EXPECT_EQ(created(), (std::vector<uint32_t>{20, 30, 40}));
  EXPECT_EQ(author_kind_count(a, 30023), 1u);
}

TEST_F(InsertTest, LoweredLimitTrimsOnTheNextNewVersion) {
  Author a;
  auto version = [&](uint32_t at) { return make_record(a, 0, at, {}, std::to_string(at)); };
  for (uint32_t at = 1; at <= 6; ++at) ASSERT_EQ(code(version(at)), Code::stored);
  StoreTestAccess::settings(*store).history_max_versions = 2;
  removed.clear();
  // Lowering the limit does nothing by itself, and one insert then trims as far as needed.
  // Versions 1 to 6 plus 7 make seven; the limit of 2 keeps 6 and 7. Removed gets 6 as the
  // replaced version and 1 to 5 as trimmed, six in all.
  ASSERT_EQ(code(version(7)), Code::stored);
  EXPECT_EQ(history(address_of(version(7))).size(), 2u);
  // The replaced version, then the five oldest.
  EXPECT_EQ(removed.size(), 6u);
}

// ---- sequence numbers ----

TEST_F(InsertTest, AbandonedSeqsAreNotHandedOutAgain) {
  // The headers file is opened and attached by hand, because this test follows what happens to a
  // header when its transaction is abandoned.
  auto opened = must(open_headers(*store->envs, store->tables, dir.path().string(), true));
  ASSERT_TRUE(opened);
  StoreTestAccess::set_headers(*store, opened->file);
  Author a;
  Bytes first = make_record(a, 1, 100, {}, "first");
  Bytes second = make_record(a, 1, 101, {}, "second");

  uint64_t abandoned = 0;
  {
    WriteTxn w = must(store->begin_write());
    InsertOutcome o = store->insert(w, first, nullptr, now, removed);
    ASSERT_EQ(o.code, Code::stored);
    abandoned = o.seq;
    // The header can be read before the commit, so it lies outside what aborting the LMDB
    // transaction undoes and needs its own removal.
    ASSERT_TRUE(store->side_files().headers()->read(abandoned));
    w.abort();
  }
  InsertOutcome o2 = put(second);
  ASSERT_EQ(o2.code, Code::stored);
  // Gaps in the seqs are allowed, reuse is not: data written outside the transaction under an
  // abandoned seq could otherwise be taken for the next event's.
  EXPECT_GT(o2.seq, abandoned);
  // The abandoned seq's header went with it; the new one is the event's.
  EXPECT_FALSE(store->side_files().headers()->read(abandoned));
  EXPECT_EQ(store->side_files().headers()->read(o2.seq), Header::of_record(second));
  // The abandoned event can still be stored, under a new seq.
  InsertOutcome o1 = put(first);
  ASSERT_EQ(o1.code, Code::stored);
  EXPECT_GT(o1.seq, o2.seq);
  Txn t = read();
  // The meta table holds the next seq to hand out as eight big-endian bytes, so after the last
  // insert it is one past that event's seq.
  EXPECT_EQ(read_u64be(*must(t.get(store->tables.meta, meta_key::next_seq))), o1.seq + 1);
}

TEST_F(InsertTest, NextSeqOfTheWrongLengthFailsTheInsert) {
  {
    WriteTxn w = must(store->begin_write());
    // Three bytes where eight are expected. The insert must report corruption instead of reading a
    // number from them or starting over.
    ASSERT_TRUE(must(w.txn().put(store->tables.meta, meta_key::next_seq, "\x01\x02\x03", 0)));
    must(w.commit());
  }
  Author a;
  InsertOutcome o = put(make_record(a, 1, 1));
  EXPECT_EQ(o.code, Code::error);
  EXPECT_EQ(o.lmdb_code, MDB_CORRUPTED);
  EXPECT_EQ(author_kind_count(a, 1), 0u);
  {
    WriteTxn w = must(store->begin_write());
    // A valid value goes back so that inserts work again; the first event must get exactly the
    // stored 7.
    ASSERT_TRUE(must(w.txn().put(store->tables.meta, meta_key::next_seq, u64be(7), 0)));
    must(w.commit());
  }
  // The same event as in the failed insert. Had that attempt left its id behind, this would be a
  // duplicate and not a new event with seq 7.
  EXPECT_EQ(put(make_record(a, 1, 1)).seq, 7u);
}

TEST_F(InsertTest, RunningOutOfSeqsStopsTheWriter) {
  // In this style the child process runs the test again from its start instead of carrying on from
  // a fork, which matters when the parent may have other threads. The insert itself happens only
  // in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    WriteTxn w = must(store->begin_write());
    // kSeqLimit is the first number that may not be handed out, so the next insert has none left.
    ASSERT_TRUE(must(w.txn().put(store->tables.meta, meta_key::next_seq, u64be(kSeqLimit), 0)));
    must(w.commit());
  }
  Author a;
  Bytes rec = make_record(a, 1, 1);
  EXPECT_DEATH(put(rec), "the relay has run out of sequence numbers");
}

// ---- index entries ----

TEST_F(InsertTest, IndexEntriesAreWrittenGivenOrComputed) {
  Author a, b;
  // The "t" tag is repeated on purpose: it must give one entry, so two tag entries are expected
  // from three tags.
  Bytes rec = make_record(a, 1, 300, {{"t", "nostr"}, {"p", b.hex()}, {"t", "nostr"}});
  std::vector<IndexEntry> entries = index_entries(*store, view_of(rec));
  // An assertion and not an expectation, since the lines below index into the vector.
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].table, store->tables.kinds);
  EXPECT_EQ(entries[0].key, kind_key(1));
  EXPECT_EQ(entries[1].table, store->tables.author_kinds);
  EXPECT_EQ(entries[1].key, author_kind_key(a.pk().data(), 1));
  const std::string t_key = tags_key("t", TagValue::key_from_text("nostr"), uint16_t{1});
  const std::string p_key = tags_key("p", TagValue::key_from_text(b.hex()), uint16_t{1});
  size_t tags = 0;
  for (const IndexEntry& e : entries) tags += e.table == store->tables.tags;
  EXPECT_EQ(tags, 2u);

  // Passes entries worked out beforehand. They hold only table and key, so they can be computed
  // before the seq is known; the value is added at insert.
  InsertOutcome o = put(rec, std::nullopt, &entries);
  ASSERT_EQ(o.code, Code::stored);
  const std::string value = IndexValue{300, o.seq}.encode();
  for (const IndexEntry& e : entries) {
    Txn t = read();
    // The bound is inclusive: asking for the last value up to this one returns the value itself.
    EXPECT_EQ(must(last_value(t, e.table, e.key, value)), std::optional<std::string>(value));
  }
  EXPECT_EQ(count(store->tables.tags, t_key), 1u);
  EXPECT_EQ(count(store->tables.tags, p_key), 1u);
  EXPECT_EQ(count(store->tables.created, kListKey), 1u);
}

// ---- last_value ----

TEST_F(InsertTest, LastValueMergesTheMemtableWithLmdb) {
  const std::string key = "a key";
  // One number serves as both created_at and seq, so a value can be recognised from a single
  // figure.
  auto iv = [](uint32_t at) { return IndexValue{at, at}.encode(); };
  // author_kinds goes through the memtable, history does not.
  const Table merged = store->tables.author_kinds, plain = store->tables.history;
  // The expected contents after the writes below: LMDB gives 10 and 30 to both tables, then the
  // memtable adds 20 and 40 to the merged one and deletes 30 there.
  std::set<std::string> want_merged = {iv(10), iv(20), iv(40)}, want_plain = {iv(10), iv(30)};

  WriteTxn w = must(store->begin_write());
  for (uint32_t at : {10, 30}) {
    // Written straight into LMDB, past the memtable, so that both sources hold something under the
    // same key.
    ASSERT_TRUE(must(w.txn().put(merged, key, iv(at), 0)));
    ASSERT_TRUE(must(w.txn().put(plain, key, iv(at), 0)));
  }
  must(put_index_value(*store, w, merged, key, iv(20)));
  must(put_index_value(*store, w, merged, key, iv(40)));
  auto col = w.txn().memtable_view()->column_of(merged);
  ASSERT_TRUE(col);
  // A deletion in the memtable has to hide a value that is still in LMDB. For bound 35, LMDB's
  // last value is the deleted 30, so the lookup must pass it over and choose between LMDB's 10 and
  // the memtable's 20, giving 20.
  store->memtable().del(*col, key, iv(30), w.commit_number());

  auto check = [&](Txn& t, const char* when) {
    SCOPED_TRACE(when);
    for (uint32_t bound : {0u, 5u, 10u, 15u, 20u, 25u, 30u, 35u, 40u, 45u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(bound);
      // The top bound is paired with the highest seq that can be handed out, so it stands above
      // any real value.
      std::string b = IndexValue{bound, bound == 0xFFFFFFFFu ? kSeqLimit - 1 : bound}.encode();
      for (auto [table, model] : {std::pair{merged, &want_merged}, std::pair{plain, &want_plain}}) {
        std::optional<std::string> want;
        // The model answers by byte order: the element before the first one above the bound, or
        // nothing when the bound lies below them all, as 0 and 5 do.
        auto it = model->upper_bound(b);
        if (it != model->begin()) want = *std::prev(it);
        EXPECT_EQ(must(last_value(t, table, key, b)), want);
      }
    }
    EXPECT_EQ(must(last_value(t, merged, "absent", iv(50))), std::nullopt);
    EXPECT_EQ(must(last_value(t, plain, "absent", iv(50))), std::nullopt);
  };
  // Checked twice because the reader differs: first the write transaction with its own uncommitted
  // entries, then a read transaction opened after the commit.
  check(w.txn(), "inside the write");
  must(w.commit());
  Txn t = read();
  check(t, "after the commit");
  // Leave nothing the invariant check would take for an event's.
  WriteTxn clean = must(store->begin_write());
  // The value 30 is already deleted above, so only the other three go. The plain table bypasses
  // the memtable, so its key is deleted directly in LMDB with both values.
  for (uint32_t at : {10, 20, 40}) store->memtable().del(*col, key, iv(at), clean.commit_number());
  must(clean.txn().del(plain, key));
  must(clean.commit());
}

// ---- derived data and the web of trust ----

struct FakeDerived : DerivedData {
  // The seqs at_insert was called for, in order; the other hooks do nothing and report success.
  std::vector<uint64_t> derived;
  DerivedPrep prepare(const RecordView&) const override { return {}; }
  LmdbStatus at_insert(Store&, WriteTxn&, uint64_t seq, const RecordView&, const DerivedPrep*) override {
    derived.push_back(seq);
    return {};
  }
  LmdbStatus forget(Store&, WriteTxn&, uint64_t, const RecordView&) override { return {}; }
  LmdbStatus prefetch(const Store&, Txn&, const RecordView&) override { return {}; }
  void prefetch_removals(const Store&, const std::vector<uint64_t>&) override {}
};

TEST_F(InsertTest, OnlyNewCurrentVersionsDeriveData) {
  auto d = std::make_shared<FakeDerived>();
  StoreTestAccess::set_derived(*store, d);
  Author a;
  InsertOutcome note = put(make_record(a, 1, 10));
  InsertOutcome profile = put(make_record(a, 0, 20));
  EXPECT_EQ(code(make_record(a, 0, 5)), Code::stored_older);
  EXPECT_EQ(code(make_record(a, 1, 10, {{"expiration", "1"}})), Code::expired);
  // Neither the older profile, which is stored only as history, nor the expired note may appear:
  // derived data describes current versions.
  EXPECT_EQ(d->derived, (std::vector<uint64_t>{note.seq, profile.seq}));
}

TEST_F(InsertTest, ContactListsMoveTrustAndProfilesAreRanked) {
  Author a, x, y;
  StoreTestAccess::settings(*store).wot = WotParams::from_settings({a.pk()}, 0.5, 100000, 0.01, 10000);
  ASSERT_TRUE(store->settings().wot);
  const int64_t estimate = 1000;
  {
    WriteTxn w = must(store->begin_write());
    // Plants the author's trust by hand, with an estimate of 1000 and no residual, so the amounts
    // that later move to others are known exactly.
    ASSERT_TRUE(must(w.txn().put(store->tables.wot, pk_key(a), WotNode{estimate, 0, 0}.encode(), 0)));
    must(w.commit());
  }
  // A key without a node counts as zero, so callers need not tell a missing node from an empty
  // one.
  auto residual = [&](const Author& who) -> int64_t {
    Txn t = read();
    auto node = must(Wot::read_node(t, store->tables, who.pk().data()));
    return node ? node->residual : 0;
  };
  // Damping 0.5: what the author passed equals its estimate.
  ASSERT_EQ(code(make_record(a, 3, 10, {{"p", x.hex()}})), Code::stored);
  EXPECT_EQ(residual(x), estimate);
  ASSERT_EQ(code(make_record(a, 3, 20, {{"p", y.hex()}})), Code::stored);
  // The second list drops x and names y, so the 1000 first passed to x is taken back and goes to
  // y. If the old list were not undone, x would keep it.
  EXPECT_EQ(residual(x), 0);
  EXPECT_EQ(residual(y), estimate);
  // An older list changes nothing.
  ASSERT_EQ(code(make_record(a, 3, 5, {{"p", x.hex()}})), Code::stored_older);
  EXPECT_EQ(residual(x), 0);

  InsertOutcome ranked = put(make_record(a, 0, 30));
  ASSERT_EQ(ranked.code, Code::stored);
  // x has no estimate at this point, so its profile must not enter the ranking; the comparison
  // below would show it as a second value.
  InsertOutcome unranked = put(make_record(x, 0, 30));
  ASSERT_EQ(unranked.code, Code::stored);
  auto ranked_values = [&] {
    Txn t = read();
    std::vector<std::string> values;
    // No memtable view is passed, so this reads just what LMDB itself holds for the ranking.
    must(scan_values(t, nullptr, store->tables.ranked, kProfileRankKey, false, [&](std::string_view v) {
      values.emplace_back(v);
      return true;
    }));
    return values;
  };
  EXPECT_EQ(ranked_values(), std::vector<std::string>{(ProfileRankValue{uint64_t(estimate), ranked.seq}.encode())});
  // A newer profile takes the place of the one it replaces.
  InsertOutcome newer = put(make_record(a, 0, 40));
  ASSERT_EQ(newer.code, Code::stored);
  // Exactly one value again: the rank is the same but the seq is the new profile's, so the old
  // entry must have been removed and not merely joined by another.
  EXPECT_EQ(ranked_values(), std::vector<std::string>{(ProfileRankValue{uint64_t(estimate), newer.seq}.encode())});
}

// ---- one rule for deletions by address ----

// Each case stores an event, then a deletion naming it by the case's "a" value.
// When the deletion's target covers the event it is removed, as the deletion
// worker would, and then an older copy of the event arrives: it must be refused,
// or the deleted event comes back. Both happen exactly for the values that name
// the event's address.
TEST_F(InsertTest, DeletionByAddressRefusesExactlyWhatItRemoves) {
  for (const AddressCase& c : address_cases()) {
    SCOPED_TRACE(c.name);
    Author a, b;
    const Author& owner = c.others_event ? b : a;
    const TagList tags = address_case_tags(c, a.hex(), b.hex());
    const Bytes event = make_record(owner, c.kind, 100, tags, "newer");
    // The same tags and kind give the same address as the event. At 50 it is older than both the
    // event (100) and the deletion (200), so time alone cannot spare it from a deletion that names
    // the address.
    const Bytes older_copy = make_record(owner, c.kind, 50, tags, "older");
    const InsertOutcome stored = put(event);
    ASSERT_EQ(stored.code, Code::stored);
    const Bytes deletion = make_record(a, 5, 200, {{"a", fill_address_case(c.value, a.hex(), b.hex())}});
    const InsertOutcome deletion_stored = put(deletion);
    ASSERT_EQ(deletion_stored.code, Code::stored);

    // The spec is built by hand with the deletion's seq as its watermark, so matching and removal
    // run here directly, without a worker.
    const Spec spec{1, deletion_stored.seq, SpecTarget(deletion_targets(view_of(deletion)))};
    const bool covered = PendingSpec::matches(spec, stored.seq, view_of(event));
    EXPECT_EQ(covered, c.names);
    if (covered) {
      WriteTxn w = must(store->begin_write());
      ASSERT_TRUE(must(store->remove_event(w, stored.seq, false)));
      must(w.commit());
    }
    const Code copy = code(older_copy);
    // Ties the two rules together: what matches for removal and what is refused at insert must
    // agree with the case's own verdict. Without a match the outcome may be any other, since it
    // depends on the kind.
    EXPECT_EQ(copy == Code::deleted, c.names);
    if (covered) {
      EXPECT_EQ(copy, Code::deleted) << "a removed event was stored again";
    }
  }
}


// Random versions of follow lists, articles and a kind kept without history (30382),
// each keeping most of the tags of the one it replaces (a tag or two dropped,
// added or repeated), several to a transaction, some transactions abandoned,
// merge turns between them: every key keeps exactly its current versions'
// values, as the invariant checker reads the store after each transaction.
TEST_F(InsertTest, VersionsThatKeepMostOfTheirTagsLeaveEachKeyWithItsCurrentVersions) {
  // The seed is fixed so that a failing step can be repeated with the same library.
  std::mt19937_64 rng(7117);
  // Sixty-two zeros and two hex digits, for numbers below 256. Authors use 201 to 203 and "p" tags
  // 0 to 39, so no author appears among the followed keys.
  auto hex_key = [](size_t i) {
    static const char* digits = "0123456789abcdef";
    return std::string(62, '0') + digits[(i >> 4) & 15] + digits[i & 15];
  };
  const std::vector<std::string> authors = {hex_key(201), hex_key(202), hex_key(203)};
  // The test's model of one address: the tags and time of its current version. Empty tags mean
  // that nothing has been stored there yet.
  struct Address {
    std::string author;
    uint16_t kind;
    TagList tags;
    uint32_t at = 1000;
  };
  std::vector<Address> addresses;
  for (const std::string& a : authors)
    for (uint16_t kind : {uint16_t{3}, uint16_t{30023}, uint16_t{30382}}) addresses.push_back({a, kind, {}, 1000});
  // Few distinct values, 12 topics and 40 keys, so versions by different authors often share an
  // index key and a wrong removal would hit someone else's entry.
  auto tag_of = [&](uint16_t kind, size_t i) -> std::vector<std::string> {
    if (kind == 30023) return {"t", "topic" + std::to_string(i % 12)};
    return {"p", hex_key(i % 40)};
  };
  // The d tag is set aside first, so it is neither dropped nor repeated, and goes back in front at
  // the end; kind 3 has none. Up to two tags go and up to two come, but a list that has fallen
  // below six gets six more: a new address starts with six, and five left become eleven before any
  // repeat.
  auto next_tags = [&](const Address& a) {
    TagList tags;
    for (const auto& t : a.tags)
      if (t[0] != "d") tags.push_back(t);
    for (size_t n = rng() % 3; n > 0 && !tags.empty(); --n) tags.erase(tags.begin() + static_cast<long>(rng() % tags.size()));
    for (size_t n = tags.size() < 6 ? 6 : rng() % 3; n > 0; --n) tags.push_back(tag_of(a.kind, rng()));
    if (rng() % 8 == 0) tags.push_back(tags[rng() % tags.size()]);
    std::shuffle(tags.begin(), tags.end(), rng);
    if (a.kind != 3) tags.insert(tags.begin(), {"d", "x"});
    return tags;
  };
  std::set<Code> seen;
  size_t kept_versions = 0;
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    WriteTxn w = must(store->begin_write());
    // A working copy of the model, which follows the transaction's own writes. It replaces the
    // model only on commit, so an abandoned transaction leaves the model as unchanged as the store
    // should be.
    std::vector<Address> after = addresses;
    for (size_t n = 1 + rng() % 4; n > 0; --n) {
      Address& a = after[rng() % after.size()];
      TagList tags = next_tags(a);
      // Mostly newer; now and then older (history or superseded) or at the same second.
      const unsigned pick = rng() % 10;
      // One time in ten 1 to 5 seconds older, one in ten the same second, otherwise 1 to 3 seconds
      // newer. In the same second the id decides, so either outcome is possible.
      const uint32_t at = pick == 0 ? a.at - 1 - rng() % 5 : pick == 1 ? a.at : a.at + 1 + rng() % 3;
      const InsertOutcome o =
          store->insert(w, quick_record(a.author, a.kind, at, tags, std::to_string(step) + "/" + std::to_string(n)),
                        nullptr, now, removed);
      ASSERT_NE(o.code, Code::error);
      seen.insert(o.code);
      if (o.code == Code::stored) {
        // Counts replacements, leaving out the first version of an address; those made in
        // transactions abandoned later count as well.
        kept_versions += a.tags.empty() ? 0 : 1;
        a.tags = std::move(tags);
        a.at = at;
      }
    }
    if (rng() % 6 == 0) {
      w.abort();
    } else {
      must(w.commit());
      addresses = std::move(after);
    }
    // Merging at random moments leaves old versions sometimes in the memtable and sometimes in
    // LMDB when they are replaced, and both paths have to clear the right entries.
    if (rng() % 5 == 0) must(store->memtable().merge(*store->envs, store->tables, 1 + rng() % 40));
    if (rng() % 25 == 0) must(store->memtable().merge_all(*store->envs, store->tables));
    // Checked after every step and not only at the end, so that a failure points to the
    // transaction that caused it.
    ASSERT_STORE_OK(*store);
  }
  // Guards the test itself: a random run that did not reach all three outcomes, or replaced too
  // few versions, would prove little.
  EXPECT_TRUE(seen.count(Code::stored) && seen.count(Code::stored_older) && seen.count(Code::superseded));
  EXPECT_GT(kept_versions, 100u);
}

// A version stored before its tag was indexed (indexed_tags changed between
// runs) lacks that entry: replacing it must not take the entry out from
// under the events that have it, before the merge or after.
TEST_F(InsertTest, ReplacingAVersionIndexedUnderOtherSettingsLeavesOthersEntries) {
  Author alice, bob;
  for (bool merged_first : {false, true}) {
    SCOPED_TRACE(merged_first ? "the old version merged" : "the old version in the layers");
    // The second round starts 500 seconds later, so its first profile (now - 500) is newer than
    // the last one of the first round (now - 800) and is stored as current. A topic of its own
    // keeps the rounds' tag keys apart.
    const uint32_t base = now - 1000 + (merged_first ? 500 : 0);
    const std::string topic = merged_first ? "dogs" : "cats";
    if (merged_first) {
      // The old store is let go before the directory is opened again. The new one starts with the
      // test's default settings, so the title tag is not indexed when alice's first version goes
      // in.
      store.reset();
      store = open_test_store(dir.path());
    }
    const Bytes v1 = make_record(alice, 0, base, {{"title", topic}}, "{}");
    ASSERT_EQ(code(v1), Code::stored);
    // Puts the old version's entries in LMDB before the replacement; in the other round they are
    // still waiting to be merged.
    if (merged_first) must(store->memtable().merge_all(*store->envs, store->tables));

    store.reset();
    store = open_test_store(dir.path());
    StoreTestAccess::settings(*store).indexed_tags = {"title"};
    // Tags keys name the kind: another author's version shares alice's.
    const Bytes note = make_record(bob, 0, base + 100, {{"title", topic}}, "{}");
    ASSERT_EQ(code(note), Code::stored);
    const std::vector<IndexEntry> entries = index_entries(*store, view_of(note));
    // Counts under bob's keys, some of which alice shares. The kind key holds one entry from each
    // author, while the title key holds only bob's, as alice's version was stored before that tag
    // was indexed.
    auto counts = [&] {
      std::vector<uint64_t> out;
      for (const IndexEntry& e : entries) out.push_back(count(e.table, e.key));
      return out;
    };
    const std::vector<uint64_t> before = counts();
    // More than two entries means that the title entry is among them, besides the kind and
    // author-kind ones; without it the test would show nothing.
    ASSERT_GT(before.size(), 2u);

    ASSERT_EQ(code(make_record(alice, 0, base + 200, {}, "{}")), Code::stored);
    // Alice's new version takes the place of her old one under the shared kind key, so that count
    // stays the same. Under the title key there is nothing of hers to take away, and a removal
    // counted there anyway would hide bob's entry.
    EXPECT_EQ(counts(), before);
    must(store->memtable().merge_all(*store->envs, store->tables));
    // Asked again after the merge, because a removal of an entry that does not exist could go
    // unnoticed in the memtable and still do harm when it is applied to LMDB.
    EXPECT_EQ(counts(), before);
    ASSERT_STORE_OK(*store);
  }
}

}  // namespace
}  // namespace kavro
