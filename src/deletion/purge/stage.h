// Where an index sweep stands: its stage, stored as the deletion's Progress,
// and the state the worker keeps for a sweeping job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "deletion/pending/progress.h"
#include "deletion/pending/seq_set.h"

namespace kavro {

class Store;

// The index tables in sweep order.
inline constexpr uint64_t kSweepTables = 7;

struct Stage {
  enum class Kind : uint8_t { undoing, sweeping_table, removing_records, done };
  Kind kind = Kind::undoing;
  // undoing, removing_records: the last seq of the plan handled, none before the first.
  std::optional<uint64_t> after;
  // sweeping_table: 0 (ids) to 6 (facets); 7 once every table is swept.
  uint64_t table = 0;
  // sweeping_table: the key and value of the first entry not yet examined.
  std::optional<std::pair<std::string, std::string>> at;

  static Stage undoing_from(std::optional<uint64_t> after) { return {Kind::undoing, after, 0, std::nullopt}; }
  // Undoing with nothing handled: the sweep hasn't begun.
  bool not_begun() const { return kind == Kind::undoing && !after; }

  // As stored: Records, Table, Forget; Done as Forget after the plan's last seq.
  Progress to_progress(const SeqSet& seqs) const;
  // Records -> undoing, Table -> sweeping (a pair that isn't hex: the table's
  // start), Forget -> removing, Each -> undoing from the start.
  static Stage from_progress(const Progress& p);

  friend bool operator==(const Stage&, const Stage&) = default;
};

// The read-ahead threads of a sweep (sweep.cpp); dropping them sets their
// stop flags, nothing joins them.
struct SweepReadAhead;
struct RecordsReadAhead;

struct SweepState {
  Stage stage;
  SharedSeqSet seqs;
  // Undoing: seqs handled; from then on: index entries looked at so far.
  uint64_t examined = 0;
  // Absent for a worker without a store handle: no read-ahead then.
  std::shared_ptr<Store> store;
  std::shared_ptr<SweepReadAhead> table_ahead;
  std::shared_ptr<RecordsReadAhead> records_ahead;

  SweepState(Stage s, SharedSeqSet plan, std::shared_ptr<Store> handle);
  ~SweepState();
  SweepState(const SweepState&) = delete;
  SweepState& operator=(const SweepState&) = delete;

  // "undoing what {} of {} events counted toward", "sweeping {}, {} index
  // entries looked at so far", "removing records, {} of {}", "done".
  std::string progress_text() const;
};

}  // namespace kavro
