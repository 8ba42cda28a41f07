// A store in a scratch directory for tests of its headers file: records
// whose header fields differ by seq, and the meta keys and records put
// straight into LMDB.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/endian.h"
#include "event/event.h"
#include "headers/headers.h"
#include "record/record.h"
#include "store/store.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "tables/tables.h"

namespace kavro::test {

// A note whose id, pubkey and time differ by seq, and its record.
inline Event event_for(uint64_t seq, TagList tags = {}) {
  Event e;
  // 16 digits of seq, 32 of filler and 16 more from seq make the 64 hex digits of an id. Seq 1
  // starts with fifteen zeros and a 1, and ends in 1ef0, which is 7920.
  e.id = fmt::format("{:016x}", seq) + std::string(32, 'c') + fmt::format("{:016x}", seq * 7919 + 1);
  // Five pubkeys in turn, so records whose seqs are five apart share an author: seq 4 gives 5, seq
  // 5 gives 1, seq 9 gives 5 again.
  e.pubkey = fmt::format("{:064x}", seq % 5 + 1);
  e.sig = std::string(128, 'd');
  e.created_at = 1700000000 + seq;
  e.kind = 1;
  e.tags = std::move(tags);
  e.content = "note " + std::to_string(seq);
  return e;
}

inline Bytes record_for(uint64_t seq, TagList tags = {}) {
  return Record::encode(event_for(seq, std::move(tags)), kNoAnalysis);
}

// What the decoder says the record's header fields are.
inline Header expected_header(const Bytes& record) {
  auto v = Record::decode_header(record);
  EXPECT_TRUE(v.has_value());
  Header h;
  std::memcpy(h.id.data(), v->id(), 32);
  std::memcpy(h.pubkey.data(), v->pubkey(), 32);
  h.created_at = v->created_at();
  // In Header, 0 says there is no expiration, so a record that expires at time 0 is expected as 1
  // to keep the two apart.
  h.expiration = v->has_expiration ? (v->expiration == 0 ? 1 : v->expiration) : 0;
  return h;
}

// The order of the members matters: dir and store are initialised from scratch, and scratch,
// declared first, is destroyed last.
struct HeadersDb {
  ScratchDir scratch;
  std::string dir = scratch.path().string();
  std::shared_ptr<Store> store = open_test_store(scratch.path());

  // An ok result may itself hold none, which passes here without failing the test; open_writable
  // is stricter and expects a file.
  std::optional<OpenedHeaders> open(bool writable) {
    auto r = open_headers(*store->envs, store->tables, dir, writable);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : std::nullopt;
  }
  std::shared_ptr<HeadersFile> open_writable() {
    auto o = open(true);
    EXPECT_TRUE(o.has_value());
    return o ? o->file : nullptr;
  }
  std::string path() const { return dir + "/headers"; }

  std::optional<std::string> meta(std::string_view key) {
    auto txn = store->envs->begin(MDB_RDONLY);
    EXPECT_TRUE(txn.ok());
    auto v = txn->get(store->tables.meta, key);
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !*v) return std::nullopt;
    // Copied out because LMDB's memory is only valid while the transaction lasts, and it ends with
    // this call.
    return std::string(**v);
  }
  // A failed ASSERT returns from this helper alone, so the calling test goes on unless it checks
  // for fatal failures.
  void put_meta(std::string_view key, std::string_view value) {
    auto txn = store->envs->begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->put(store->tables.meta, key, value).ok());
    ASSERT_TRUE(Txn::commit(std::move(*txn)).ok());
  }
  void del_meta(std::string_view key) {
    auto txn = store->envs->begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->del(store->tables.meta, key).ok());
    ASSERT_TRUE(Txn::commit(std::move(*txn)).ok());
  }
  // Puts records straight into events, and next_seq past the last.
  void put_records(const std::vector<std::pair<uint64_t, Bytes>>& records) {
    auto txn = store->envs->begin_write();
    ASSERT_TRUE(txn.ok());
    uint64_t next = 1;
    for (const auto& [seq, rec] : records) {
      ASSERT_TRUE(txn->put(store->tables.events, key_view(native_key(seq)), rec).ok());
      // The largest seq decides, whatever the order: 7 then 3 leaves 8. With no records next_seq
      // is written as 1.
      next = std::max(next, seq + 1);
    }
    ASSERT_TRUE(txn->put(store->tables.meta, meta_key::next_seq, u64be(next)).ok());
    ASSERT_TRUE(Txn::commit(std::move(*txn)).ok());
  }
};

}  // namespace kavro::test
