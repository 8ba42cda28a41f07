// The store invariant checker: silent on a store built by insert, across
// merged, half-merged and unmerged memtable layers, and loud on each kind of
// planted fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "facets/facets.h"
#include "headers/headers.h"
#include "memtable/memtable.h"
#include "record/tag_value.h"
#include "store/expiry.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// Builds a small store whose entries are spread over LMDB, a half-merged memtable layer and an
// open one, checks that the checker finds nothing, then plants one fault at a time and looks for
// the text it should raise. Faults go either into the memtable or straight into an LMDB table,
// inside a write transaction that is committed before the checker runs. An index value pairs a
// record's created_at with its seq, so the faults repeat the time offsets the fixture gave its
// records. Change an offset in one place and the other must follow.
constexpr uint8_t kColIds = 0, kColCreated = 1, kColKinds = 2, kColAuthors = 3, kColAuthorKinds = 4;
// Kept out of history by default.
constexpr uint16_t kNoHistoryKind = 30382;

// The value form shared by the tags, kinds, created, facets and history entries below. The authors
// column takes an AuthorValue instead, so this helper doesn't fit there.
std::string iv(uint32_t created_at, uint64_t seq) { return IndexValue{created_at, seq}.encode(); }
// The checker prints stray values in hex, so the expected texts are built from the very bytes that
// were planted.
std::string hex_of(std::string_view b) { return to_hex(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }
std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A small store with a headers file and events in every state the checker
// tells apart: plain notes, a replaced profile kept as history, a replaced
// version of a kind without history (unlinked), an addressable event that
// expires. Its memtable has a fully merged part, a half-merged frozen layer
// and an open layer.
struct SmallStore {
  // Declared ahead of the store for two reasons: the store's initializer reads its path, and
  // members are destroyed in reverse order, so the store handle goes before the directory it lives
  // in.
  ScratchDir scratch;
  std::shared_ptr<Store> store = open_test_store(scratch.path());
  Author alice, bob;
  // Read once and kept, so that a fault can rebuild a record's index value exactly, such as now -
  // 500 for the note, however long the setup took.
  uint32_t now = unix_now();

  Bytes note, profile_v1, profile_v2, plain_v1, plain_v2, article, reply;
  uint64_t note_seq = 0, profile_v1_seq = 0, profile_v2_seq = 0, plain_v1_seq = 0, plain_v2_seq = 0,
           article_seq = 0, reply_seq = 0;

  SmallStore() {
    // The headers file is attached before the first insert, so that the inserts have it to write
    // to. The two header faults depend on headers being there.
    auto opened = must(open_headers(*store->envs, store->tables, scratch.path().string(), true));
    StoreTestAccess::set_headers(*store, opened->file);
    // Set before the first insert, so that the inserts and the checks work from one list of tags.
    // The missing facets case passes the same setting to find the note's keys again.
    StoreTestAccess::settings(*store).indexed_tags = {"title"};

    note = make_record(alice, 1, now - 500, {{"t", "nostr"}, {"p", bob.hex()}, {"title", "hello"}},
                       "look https://example.com/cat.png");
    profile_v1 = make_record(alice, 0, now - 400, {}, "{\"name\":\"a\"}");
    plain_v1 = make_record(bob, kNoHistoryKind, now - 400, {{"d", "x"}});
    note_seq = insert(note);
    profile_v1_seq = insert(profile_v1);
    plain_v1_seq = insert(plain_v1);
    // Puts the entries of the first three records into LMDB. The cases that delete the note's
    // kinds and facets entries through the LMDB transaction need them there and not in the
    // memtable.
    must(store->memtable().merge_all(*store->envs, store->tables));

    // Later than the first versions by 100 seconds (now - 300 against now - 400), so each of these
    // two takes over its address as the current version.
    profile_v2 = make_record(alice, 0, now - 300, {}, "{\"name\":\"b\"}");
    plain_v2 = make_record(bob, kNoHistoryKind, now - 300, {{"d", "x"}});
    // The expiration is 365 days ahead, so the article stays live for the whole test and its
    // expiring value has one right answer to differ from.
    article = make_record(bob, 30023, now - 200,
                          {{"d", "post"}, {"title", "on cats"}, {"expiration", std::to_string(now + 86400 * 365)}});
    profile_v2_seq = insert(profile_v2);
    plain_v2_seq = insert(plain_v2);
    article_seq = insert(article);
    // Freezes the layer and merges only its first few slots.
    must(store->memtable().merge(*store->envs, store->tables, 3));

    // Inserted after the partial merge, so its entries go into the newly opened layer. Moving it
    // above the merge would leave the open layer empty.
    reply = make_record(bob, 1, now - 100, {{"e", to_hex(view_of(note).id(), 32)}, {"t", "nostr"}});
    reply_seq = insert(reply);
  }

  // Stores one record in a transaction of its own and returns its seq. Versions of one address
  // must be inserted oldest first: an older one coming late has another outcome than stored, and
  // the expectation here would fail.
  uint64_t insert(const Bytes& record) {
    WriteTxn wtxn = must(store->begin_write());
    std::vector<uint64_t> removed;
    InsertOutcome out = store->insert(wtxn, record, nullptr, now, removed);
    EXPECT_EQ(out.code, InsertOutcome::stored);
    must(wtxn.commit());
    return out.seq;
  }

  // Runs `plant` in a write transaction of its own and commits it.
  void plant(const std::function<void(WriteTxn&)>& f) {
    WriteTxn wtxn = must(store->begin_write());
    f(wtxn);
    must(wtxn.commit());
  }
  // The memtable is written directly and not through the LMDB transaction, so the entry carries
  // the commit number of the transaction that plants it.
  void mem_put(WriteTxn& w, uint8_t col, std::string_view key, std::string_view value) {
    store->memtable().put(col, key, value, w.commit_number());
  }
  // Deletes one exact key and value pair. For an entry already merged into LMDB, this leaves the
  // LMDB value in place and relies on readers to let the memtable's deletion hide it.
  void mem_del(WriteTxn& w, uint8_t col, std::string_view key, std::string_view value) {
    store->memtable().del(col, key, value, w.commit_number());
  }
  // Dereferences the result unchecked, so pass only records of a kind that has an address: the
  // profiles, the plain versions or the article, not the note or the reply.
  std::string address_of(const Bytes& record) { return *Record::replaceable_address(view_of(record)); }
};

// A substring in any one problem is enough, since a single planted entry may break several
// invariants at once and the cases pin only the one they are about.
bool mentions(const std::vector<std::string>& problems, const std::string& text) {
  for (const auto& p : problems)
    if (p.find(text) != std::string::npos) return true;
  return false;
}

TEST(StoreInvariants, StoreBuiltByInsertHoldsEveryInvariant) {
  SmallStore s;
  // The reply lives in the open layer alone and the frozen layer is half
  // merged: missing either would leave records lacking their entries.
  ASSERT_TRUE(s.store->memtable().is_merging());
  EXPECT_STORE_OK(s.store);

  // And once everything is in LMDB.
  must(s.store->memtable().merge_all(*s.store->envs, s.store->tables));
  EXPECT_STORE_OK(s.store);

  // What removal and the forget phase leave behind holds them too.
  s.plant([&](WriteTxn& w) { EXPECT_TRUE(must(s.store->remove_event(w, s.note_seq, false))); });
  EXPECT_STORE_OK(s.store);
  // The two are plain_v1, unlinked when plain_v2 replaced it, and the note removed just above. The
  // older profile isn't counted, because it's kept as history.
  EXPECT_EQ(must(remove_records_turn(*s.store)), 2u);
  EXPECT_STORE_OK(s.store);
}

// One case: what to break and what the checker must then say. The expected text is a function
// because it names seqs and times known only once a fixture has been built.
struct Fault {
  const char* name;
  std::function<void(SmallStore&, WriteTxn&)> plant;
  std::function<std::string(SmallStore&)> expect;
};

TEST(StoreInvariants, CatchesPlantedFaults) {
  const std::vector<Fault> faults = {
      {"stray tags value in the memtable",
       [](SmallStore& s, WriteTxn& w) {
         // The seq and created_at are the reply's own, and the reply is a live record. Only the
         // tag value is wrong: it carries "nostr", not "other".
         s.mem_put(w, kColumnTags, tags_key("t", TagValue::text("other").key(), 1), iv(s.now - 100, s.reply_seq));
       },
       [](SmallStore& s) { return "stray tags value " + hex_of(iv(s.now - 100, s.reply_seq)); }},
      {"stray tags value in LMDB",
       [](SmallStore& s, WriteTxn& w) {
         // MDB_NODUPDATA makes the put fail if this very pair is already stored, so the case can't
         // go through without planting something new.
         must(w.txn().put(s.store->tables.tags, tags_key("t", TagValue::text("other").key(), 1),
                          iv(s.now - 500, s.note_seq), MDB_NODUPDATA));
       },
       [](SmallStore& s) { return "stray tags value " + hex_of(iv(s.now - 500, s.note_seq)); }},
      {"tags value of an older version",
       [](SmallStore& s, WriteTxn& w) {
         // The older profile still has its record, kept as history, so the seq resolves. The entry
         // is wrong because tags may name only the current version of an address.
         s.mem_put(w, kColumnTags, tags_key("t", TagValue::text("nostr").key(), 0),
                   iv(s.now - 400, s.profile_v1_seq));
       },
       [](SmallStore& s) {
         return "seq " + std::to_string(s.profile_v1_seq) + " is not the current version of its address";
       }},
      {"missing kinds entry, unmerged",
       [](SmallStore& s, WriteTxn& w) { s.mem_del(w, kColKinds, kind_key(1), iv(s.now - 100, s.reply_seq)); },
       [](SmallStore& s) { return "record " + std::to_string(s.reply_seq) + " lacks its kinds entry"; }},
      {"missing kinds entry, hidden by a memtable deletion",
       [](SmallStore& s, WriteTxn& w) { s.mem_del(w, kColKinds, kind_key(1), iv(s.now - 500, s.note_seq)); },
       [](SmallStore& s) { return "record " + std::to_string(s.note_seq) + " lacks its kinds entry"; }},
      {"missing kinds entry, deleted from LMDB",
       [](SmallStore& s, WriteTxn& w) {
         // The key is shared by the records of kind 1. Giving the value as well removes just the
         // note's entry among the duplicates.
         must(w.txn().del(s.store->tables.kinds, kind_key(1), iv(s.now - 500, s.note_seq)));
       },
       [](SmallStore& s) { return "record " + std::to_string(s.note_seq) + " lacks its kinds entry"; }},
      {"missing facets entry",
       [](SmallStore& s, WriteTxn& w) {
         // A record can have several facet keys, so the note's are computed again and each loses
         // its value.
         for (const std::string& k : Record::facet_values(view_of(s.note), s.store->settings().indexed_tags))
           must(w.txn().del(s.store->tables.facets, k, iv(s.now - 500, s.note_seq)));
       },
       [](SmallStore& s) { return "record " + std::to_string(s.note_seq) + " lacks its facets entry"; }},
      {"replaceable naming an unlinked seq",
       [](SmallStore& s, WriteTxn& w) {
         // Both plain versions share one address, so this overwrites the current seq with that of
         // the version that was unlinked.
         must(w.txn().put(s.store->tables.replaceable, s.address_of(s.plain_v2), u64be(s.plain_v1_seq)));
       },
       [](SmallStore& s) { return "names seq " + std::to_string(s.plain_v1_seq) + ", which is unlinked"; }},
      {"replaceable naming an older kept version",
       [](SmallStore& s, WriteTxn& w) {
         // Unlike the case above, the seq named here still has a kept record. What gives it away
         // is that another kept version is newer: now - 300 against now - 400.
         must(w.txn().put(s.store->tables.replaceable, s.address_of(s.profile_v2), u64be(s.profile_v1_seq)));
       },
       [](SmallStore& s) { return "kept version seq " + std::to_string(s.profile_v2_seq) + " is newer"; }},
      {"two current versions",
       [](SmallStore& s, WriteTxn& w) {
         // Gives the older profile an entry in each of the four list columns, so that it passes
         // for current throughout and doesn't merely look like one stray value.
         RecordView v = view_of(s.profile_v1);
         const std::string value = iv(v.created_at(), s.profile_v1_seq);
         s.mem_put(w, kColCreated, kListKey, value);
         s.mem_put(w, kColAuthors, bytes_of(v.pubkey(), 32),
                   AuthorValue{IndexValue{v.created_at(), s.profile_v1_seq}, 0}.encode());
         s.mem_put(w, kColKinds, kind_key(0), value);
         s.mem_put(w, kColAuthorKinds, author_kind_key(v.pubkey(), 0), value);
       },
       [](SmallStore& s) {
         // The older profile was inserted first, so its seq is the lower one and is listed first.
         return "has 2 current versions: seqs " + std::to_string(s.profile_v1_seq) + ", " +
                std::to_string(s.profile_v2_seq);
       }},
      {"wrong header",
       [](SmallStore& s, WriteTxn&) {
         // Starts from the right header and moves only created_at by a second, so a comparison
         // that skips that field would miss it. The headers file stands outside the LMDB
         // transaction, hence the unused WriteTxn.
         Header h = *Header::of_record(s.note);
         h.created_at += 1;
         must(s.store->side_files().headers()->write(s.note_seq, h));
       },
       [](SmallStore& s) { return "header of seq " + std::to_string(s.note_seq) + " does not match"; }},
      {"header left behind by a deleted record",
       [](SmallStore& s, WriteTxn& w) {
         // The unlinked key has to go along with the record. Otherwise the seq would still be
         // marked as unlinked, and the header alone wouldn't be what is left of it.
         const auto key = native_key(s.plain_v1_seq);
         must(w.txn().del(s.store->tables.events, key_view(key)));
         must(w.txn().del(s.store->tables.unlinked, key_view(key)));
       },
       [](SmallStore& s) { return "seq " + std::to_string(s.plain_v1_seq) + " has no record but a header"; }},
      {"ids entry of an unlinked seq",
       [](SmallStore& s, WriteTxn& w) {
         s.mem_put(w, kColIds, bytes_of(view_of(s.plain_v1).id(), 32), u64be(s.plain_v1_seq));
       },
       [](SmallStore& s) { return "names seq " + std::to_string(s.plain_v1_seq) + ", which is unlinked"; }},
      {"record not findable by id",
       [](SmallStore& s, WriteTxn& w) {
         // The expected text stops at "(id ", so the case pins which record is named but neither
         // its id nor the words after it.
         s.mem_del(w, kColIds, bytes_of(view_of(s.article).id(), 32), u64be(s.article_seq));
       },
       [](SmallStore& s) { return "record " + std::to_string(s.article_seq) + " (id "; }},
      {"index entry left by an unlinked seq",
       [](SmallStore& s, WriteTxn& w) {
         // now - 400 is the true created_at of plain_v1, which leaves the unlinked seq as the only
         // thing wrong with the value.
         s.mem_put(w, kColCreated, kListKey, iv(s.now - 400, s.plain_v1_seq));
       },
       [](SmallStore& s) { return "it names seq " + std::to_string(s.plain_v1_seq) + ", which is unlinked"; }},
      {"history value of another address",
       [](SmallStore& s, WriteTxn& w) {
         // The article is bob's and the address is alice's, so the value names a live record filed
         // under a key that can't be its own.
         must(w.txn().put(s.store->tables.history, s.address_of(s.profile_v2), iv(s.now - 200, s.article_seq),
                          MDB_NODUPDATA));
       },
       [](SmallStore& s) { return "names seq " + std::to_string(s.article_seq) + " of another address"; }},
      {"missing history value",
       [](SmallStore& s, WriteTxn& w) {
         // Either profile version gives this address, as both are alice's and of kind 0. It's the
         // value that picks out the older one.
         must(w.txn().del(s.store->tables.history, s.address_of(s.profile_v1), iv(s.now - 400, s.profile_v1_seq)));
       },
       [](SmallStore& s) { return "record " + std::to_string(s.profile_v1_seq) + " lacks its history value"; }},
      {"expiring value with a wrong expiration",
       [](SmallStore& s, WriteTxn& w) {
         // The article's right value, a year ahead, stays beside this one. The checker therefore
         // has to compare the expiration and can't settle for finding the seq.
         must(w.txn().put(s.store->tables.expiring, kListKey, ExpiringValue{s.now + 5, s.article_seq}.encode(),
                          MDB_NODUPDATA));
       },
       [](SmallStore&) { return std::string("an expiration its record lacks"); }},
      {"hll registers of a tags key without values",
       [](SmallStore& s, WriteTxn& w) {
         // No record carries this tag value, so no tags entry could account for the 256 non-zero
         // registers.
         must(w.txn().put(s.store->tables.hll, tags_key("t", TagValue::text("gone").key(), 1),
                          std::string(256, '\1')));
       },
       [](SmallStore&) { return std::string("hll keeps registers for tags key"); }},
  };

  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    SmallStore s;
    // Shows that the fixture starts without problems, so whatever is reported later comes from the
    // fault. A failure here ends the whole test, not just this case.
    ASSERT_TRUE(check_store_invariants(s.store).empty());
    s.plant([&](WriteTxn& w) { f.plant(s, w); });
    auto problems = check_store_invariants(s.store);
    const std::string want = f.expect(s);
    // On failure this prints the full list of problems, which tells a fault that went unnoticed
    // from one reported in other words.
    EXPECT_TRUE(mentions(problems, want)) << "wanted \"" << want << "\"; " << describe_store_problems(problems);
  }
}

}  // namespace
}  // namespace kavro
