// A test with a store of its own in a scratch directory and three authors,
// which stores events one insert and one transaction at a time and reads the
// tables as readers see them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unix_now.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "tables/tables.h"

namespace kavro {

class InsertingStoreTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Author alice, bob, carol;

  // Everything LMDB holds in one table, key then value.
  using Rows = std::vector<std::pair<std::string, std::string>>;

  static std::string seq_key(uint64_t seq) { return std::string(key_view(native_key(seq))); }
  static Rows rows(Txn& txn, Table t) {
    Rows out;
    auto c = must(txn.open_cursor(t));
    for (auto r = c.first(); r && *r; r = c.next()) out.emplace_back(std::string((*r)->key), std::string((*r)->value));
    return out;
  }

  WriteTxn write() { return must(store->begin_write()); }

  // Inserts `rec` as of `now`, committed unless the insert failed.
  InsertOutcome insert(const Bytes& rec, uint32_t now = unix_now()) {
    auto w = write();
    std::vector<uint64_t> removed;
    InsertOutcome out = store->insert(w, rec, nullptr, now, removed);
    if (out.code != InsertOutcome::error) must(w.commit());
    return out;
  }
  // Inserts `rec` as of `now`; its seq. It must be stored.
  uint64_t stored(const Bytes& rec, uint32_t now = unix_now()) {
    InsertOutcome out = insert(rec, now);
    EXPECT_TRUE(out.code == InsertOutcome::stored || out.code == InsertOutcome::stored_older) << out.code;
    return out.seq;
  }
  void put_lmdb(Table t, std::string_view key, std::string_view value) {
    auto w = write();
    must(w.txn().put(t, key, value, 0));
    must(w.commit());
  }

  // Reads as a reader sees them.
  std::optional<std::string> get(Table t, std::string_view key) {
    auto txn = must(store->begin_read());
    auto v = must(get_with_memtable(txn, t, key));
    if (!v) return std::nullopt;
    return std::string(v.view());
  }
  bool unlinked(uint64_t seq) { return get(store->tables.unlinked, seq_key(seq)).has_value(); }
  bool has_record(uint64_t seq) { return get(store->tables.events, seq_key(seq)).has_value(); }
  Rows table(Table t) {
    auto txn = must(store->begin_read());
    return rows(txn, t);
  }
};

}  // namespace kavro
