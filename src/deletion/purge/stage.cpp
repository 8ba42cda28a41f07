/*
 * Turns a sweep's Stage into the Progress stored with its deletion and back, so that a restarted
 * job resumes where its last chunk stopped, and words the same position for people to read. The
 * two forms don't match one to one: a finished sweep is stored as a removing stage with nothing
 * left to take. SweepState holds the stage beside the plan, and the text needs both to say how far
 * along it is.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "deletion/purge/stage.h"
#include "deletion/purge/sweep_tables.h"

namespace kavro {

namespace {

std::string hex_of(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Counts by seq, not by chunks run: for a plan of 3, 7 and 9 with `after` at 7 it gives 2.
uint64_t handled(const SeqSet& seqs, std::optional<uint64_t> after) {
  return after ? seqs.count_at_or_below(*after) : 0;
}

}  // namespace

Progress Stage::to_progress(const SeqSet& seqs) const {
  switch (kind) {
    case Kind::undoing:
      return Progress::records(after);
    case Kind::sweeping_table: {
      std::optional<std::pair<std::string, std::string>> pair;
      // Without a pair the table is swept from its first entry. Keys and values are raw bytes,
      // hence the hex.
      if (at) pair.emplace(hex_of(at->first), hex_of(at->second));
      return Progress::in_table(table, std::move(pair));
    }
    case Kind::removing_records:
      return Progress::forget(after);
    case Kind::done:
      break;
  }
  // Read back, this is a removing stage past the last seq: its next chunk takes an empty batch and
  // moves on to done.
  return Progress::forget(seqs.max());
}

Stage Stage::from_progress(const Progress& p) {
  switch (p.kind) {
    case Progress::Kind::records:
      return undoing_from(p.after);
    case Progress::Kind::table: {
      Stage s{Kind::sweeping_table, std::nullopt, p.table, std::nullopt};
      if (p.at) {
        auto key = parse_hex(p.at->first);
        auto value = parse_hex(p.at->second);
        // A pair that isn't hex: the table from its start.
        if (key && value) s.at.emplace(std::move(*key), std::move(*value));
      }
      return s;
    }
    case Progress::Kind::forget:
      return {Kind::removing_records, p.after, 0, std::nullopt};
    case Progress::Kind::each:
      break;
  }
  // A one-by-one position isn't carried over. Seqs whose records are already gone are passed over
  // by the undoing stage.
  return undoing_from(std::nullopt);
}

// A null plan becomes an empty set, since `seqs` is dereferenced without a check here and in the
// sweep's chunks.
SweepState::SweepState(Stage s, SharedSeqSet plan, std::shared_ptr<Store> handle)
    : stage(std::move(s)), seqs(plan ? std::move(plan) : std::make_shared<const SeqSet>()), store(std::move(handle)) {}

// The read-ahead handles set their threads' stop flags as they go.
SweepState::~SweepState() = default;

std::string SweepState::progress_text() const {
  switch (stage.kind) {
    case Stage::Kind::undoing:
      return fmt::format("undoing what {} of {} events counted toward", handled(*seqs, stage.after), seqs->size());
    case Stage::Kind::sweeping_table:
      // The stage stands at kSweepTables between the last table's final chunk and the one that
      // moves on to the records, so the name can't be looked up then.
      return fmt::format("sweeping {}, {} index entries looked at so far",
                         stage.table < kSweepTables ? kSweptTables[stage.table].name : "?", examined);
    case Stage::Kind::removing_records:
      return fmt::format("removing records, {} of {}", handled(*seqs, stage.after), seqs->size());
    case Stage::Kind::done:
      break;
  }
  return "done";
}

}  // namespace kavro
