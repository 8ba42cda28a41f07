// The store's lookups for readers: the read context and the signature by id.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "deletion/pending/pending_deletion.h"
#include "store/read_context.h"
#include "store/store.h"
#include "support/events.h"
#include "support/inserting_store.h"

namespace kavro {
namespace {

// Checks what a reader gets from the store at one moment. A read context must keep the snapshot,
// the deletion matcher and the unlinked flag it was made with, while a context made later shows
// the changes. The signature lookup by id must answer for live events and come back empty for the
// rest. States that a plain insert doesn't leave are written with put_raw, and sig_of opens a new
// read transaction on each call, so it sees the latest commit.
class LookupTest : public InsertingStoreTest {
 protected:
  // Writes past the insert path and commits before returning, so a transaction begun afterwards
  // sees the key while one already open doesn't.
  void put_raw(Table t, std::string_view key, std::string_view value) {
    auto w = must(store->begin_write());
    must(w.txn().put(t, key, value));
    must(w.commit());
  }
  std::optional<std::array<uint8_t, 64>> sig_of(const uint8_t* id) {
    auto txn = must(store->begin_read());
    return must(store->get_by_id(txn, id));
  }
};

TEST_F(LookupTest, ReadContextSeesUnlinkedAndKeepsItsMatcher) {
  auto old_matcher = store->deletions().matcher();
  auto ctx = must(read_context(store, must(store->begin_read())));
  EXPECT_FALSE(ctx.unlinked_nonempty);
  EXPECT_EQ(ctx.store, store);
  EXPECT_EQ(ctx.headers, store->side_files().headers());
  // The context and this line read the clock separately, so a difference of up to two seconds is
  // let through.
  EXPECT_NEAR(static_cast<double>(ctx.now), static_cast<double>(unix_now()), 2);

  // A deletion queued meanwhile isn't seen by a context already made.
  auto spec = std::make_shared<const Spec>(Spec{1, 100, SeqsTarget{SeqSet{1}}});
  store->deletions().set_matcher(PendingMatcher::build({spec}));
  EXPECT_EQ(ctx.matcher, old_matcher);
  auto later = must(read_context(store, must(store->begin_read())));
  ASSERT_EQ(later.matcher->specs().size(), 1u);

  // One key anywhere in unlinked; the older snapshot doesn't see it.
  put_raw(store->tables.unlinked, key_view(native_key(123456)), "");
  EXPECT_FALSE(ctx.unlinked_nonempty);
  EXPECT_TRUE(must(read_context(store, must(store->begin_read()))).unlinked_nonempty);
  // The context's transaction is the caller's and stays usable.
  EXPECT_FALSE(must(ctx.txn.get(store->tables.unlinked, key_view(native_key(123456)))));
}

TEST_F(LookupTest, GetByIdGivesTheSignatureOfLiveEventsOnly) {
  const Bytes live = make_record(alice, 1, 1000, {}, "live");
  const uint64_t live_seq = stored(live);
  auto sig = sig_of(view_of(live).id());
  ASSERT_TRUE(sig);
  EXPECT_EQ(0, std::memcmp(sig->data(), view_of(live).sig(), 64));

  const uint32_t now = unix_now();
  // Stored with a clock of now - 100, when its expiration of now - 10 was still 90 seconds ahead.
  // At the lookup that time has passed, so the record is present but expired.
  const Bytes expired = make_record(alice, 1, 1001, {{"expiration", std::to_string(now - 10)}});
  stored(expired, now - 100);
  const Bytes unlinked = make_record(alice, 1, 1002, {}, "unlinked");
  const uint64_t unlinked_seq = stored(unlinked);
  // The lookup works first, so the miss expected later can only come from the key put into
  // unlinked next.
  ASSERT_TRUE(sig_of(view_of(unlinked).id()));
  put_raw(store->tables.unlinked, key_view(native_key(unlinked_seq)), "");
  const Bytes hidden = make_record(alice, 1, 1003, {}, "hidden");
  const uint64_t hidden_seq = stored(hidden);
  // Again a hit before the change: the record is stored and stays so, and only the queued deletion
  // hides it.
  ASSERT_TRUE(sig_of(view_of(hidden).id()));
  store->deletions().set_matcher(
      PendingMatcher::build({std::make_shared<const Spec>(Spec{1, hidden_seq + 1, SeqsTarget{SeqSet{hidden_seq}}})}));
  // ids values of other lengths, around the live event's seq: seq 0.
  const Bytes nine = make_record(bob, 1, 1, {}, "nine bytes");
  const Bytes seven = make_record(bob, 1, 2, {}, "seven bytes");
  auto id_key = [](const Bytes& r) { return std::string(reinterpret_cast<const char*>(view_of(r).id()), 32); };
  // The first eight bytes are the live event's seq, so a lookup that read them and ignored the
  // ninth would return that event's signature.
  put_raw(store->tables.ids, id_key(nine), u64be(live_seq) + std::string(1, '\0'));
  // Drops the leading byte of the big-endian seq, which is zero for so small a number. The seven
  // bytes left still spell the live seq, and only their length rules them out.
  put_raw(store->tables.ids, id_key(seven), u64be(live_seq).substr(1));

  struct Case {
    const char* name;
    const Bytes* record;
  };
  // Made but never inserted, so its id has no entry whatever: the plain miss beside those where an
  // entry exists and must be turned down.
  const Bytes never = make_record(bob, 1, 3, {}, "never stored");
  const Case none[] = {
      {"expired", &expired},
      {"unlinked", &unlinked},
      {"hidden by a queued deletion", &hidden},
      {"an ids value of 9 bytes", &nine},
      {"an ids value of 7 bytes", &seven},
      {"never stored", &never},
  };
  for (const Case& c : none) EXPECT_FALSE(sig_of(view_of(*c.record).id())) << c.name;
  EXPECT_TRUE(sig_of(view_of(live).id())) << "the live one still is";
}

}  // namespace
}  // namespace kavro
