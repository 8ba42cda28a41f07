// A writable store in a scratch directory and raw access to its `pending`
// table, for the tests of queued deletions' records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "tables/tables.h"

namespace kavro::pending_store {

// 64 << 20 is 67,108,864 bytes, or 64 MiB.
inline constexpr uint64_t kMap = uint64_t{64} << 20;

// The store is at `db` below the directory, so a second call with the same directory opens the
// same path.
inline std::shared_ptr<Store> open_store(const ScratchDir& dir) {
  return must(Store::open((dir.path() / "db").string(), kMap, {}, Store::OpenMode::writable));
}

inline std::optional<std::string> raw(Store& store, std::string_view key) {
  Txn txn = must(store.begin_read());
  auto v = must(txn.get(store.tables.pending, key));
  if (!v) return std::nullopt;
  // Copied before `txn` goes out of scope, so the caller's string doesn't depend on the
  // transaction.
  return std::string(*v);
}

// The bytes go in as given, with no check of their form here. The commit is what lets a later
// raw() find them.
inline void put_raw(Store& store, std::string_view key, std::string_view value) {
  WriteTxn w = must(store.begin_write());
  must(w.txn().put(store.tables.pending, key, value));
  must(w.commit());
}

inline std::string key(uint64_t id, PendingPart part) { return PendingKey{id, part}.encode(); }

inline std::vector<uint64_t> matcher_ids(const Store& store) {
  std::vector<uint64_t> ids;
  for (const auto& s : store.deletions().matcher()->specs()) ids.push_back(s->id);
  return ids;
}

inline VanishTarget vanish_of(const Author& a) { return VanishTarget{a.pk(), 5000}; }

}  // namespace kavro::pending_store
