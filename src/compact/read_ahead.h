// Reading ahead of a walk of whole tables in key order: worker threads read
// the key ranges just ahead of the walker, one byte of every page of every
// value, in read transactions of their own, so that the walker finds the pages
// in memory. Read-ahead only reads; its failures are logged at DEBUG.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "compact/key_ranges.h"

namespace kavro {

// Work any worker may take: a part of a range, read like a range, or a run
// of one key's duplicate values (fixed-size duplicates only).
struct ReadAheadPiece {
  enum class Kind : uint8_t { keys, values };
  Kind kind = Kind::keys;
  // keys: the start key; values: the key.
  std::string key;
  // keys: the end key (exclusive), none for the table's end.
  std::optional<std::string> end;
  // values: the first value, and the end value (exclusive), none for the key's last.
  std::string first_value;
  std::optional<std::string> end_value;
  uint64_t table = 0;
};

// Where a piece is queued: range number, then key, then value.
struct PieceKey {
  uint64_t range = 0;
  std::string key;
  std::string value;
  friend auto operator<=>(const PieceKey&, const PieceKey&) = default;
};

// What the walker and the workers share for the whole walk.
struct ReadAheadShared {
  // The range the walker is in; the walker stores, workers load (no order).
  std::atomic<uint64_t> walker{0};
  // Workers claim ranges by advancing it one at a time.
  std::atomic<uint64_t> next_unclaimed{0};
  Mutex pieces_mu;
  std::map<PieceKey, ReadAheadPiece> pieces GUARDED_BY(pieces_mu);
  // Set once by the walker when it is done.
  std::atomic<bool> stop{false};
};

struct ReadAheadState {
  std::shared_ptr<Environments> envs;
  std::vector<TableInfo> tables;
  std::shared_ptr<const std::vector<KeyRange>> ranges;
  std::shared_ptr<ReadAheadShared> shared;
  // How many ranges beyond the walker's a worker may claim.
  uint64_t window = 16;
  // A new read transaction before every step (the database changes meanwhile).
  bool fresh_snapshot = false;
};

// One worker, until the stop flag is set; it ends early only when it can't
// begin a read transaction.
void read_ahead_worker(const ReadAheadState& state);

// One range read of range r in a read transaction of its own, as a worker
// makes it: the rest of a large range and the values of keys with many
// duplicates are queued as pieces.
LmdbStatus read_ahead_range(const ReadAheadState& state, uint64_t r);

// The cells a sweep shares with its "sweep-ahead" thread: the swept table, its
// ranges once published, and what the walker and the workers share.
struct SweepAheadCells {
  TableInfo table;
  std::shared_ptr<ReadAheadShared> shared = std::make_shared<ReadAheadShared>();

  // Set once; later lists are dropped. The published list either way.
  std::shared_ptr<const std::vector<KeyRange>> publish(std::vector<KeyRange> ranges) EXCLUDES(mu_);
  // None before the list is published.
  std::shared_ptr<const std::vector<KeyRange>> ranges() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const std::vector<KeyRange>> ranges_ GUARDED_BY(mu_);
  // Set under mu_ once ranges_ is; read without it, to skip the lock before.
  std::atomic<bool> published_{false};
};

// The body of the "sweep-ahead" thread: splits the swept table on `workers`
// threads, publishes its ranges and reads ahead on as many workers until the
// sweep sets the stop flag. A split that fails means no read-ahead.
void read_ahead_table(std::shared_ptr<Environments> envs, std::shared_ptr<SweepAheadCells> cells, unsigned workers);

// The range that holds `key`: the last whose start is at or before it (bytes
// compared, a prefix first); 0 for an empty list.
uint64_t range_of_key(const std::vector<KeyRange>& ranges, std::string_view key);

}  // namespace kavro
