/*
 * Converts a purge's position between the Stage used while working and the Progress form, and
 * describes it in words. A position inside a table is a pair of byte strings, which Progress holds
 * as lowercase hex and from_progress decodes again. SweepState keeps the stage beside the shared
 * set of seqs, against which its progress text measures how far the work has come.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "purge/stage.h"
#include "purge/sweep_tables.h"

namespace kavro {

namespace {

std::string hex_of(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Lowercase hex, as written; none for anything else.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the or: "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The position itself counts as handled; with no position yet, nothing does.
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
      if (at) pair.emplace(hex_of(at->first), hex_of(at->second));
      return Progress::in_table(table, std::move(pair));
    }
    case Kind::removing_records:
      return Progress::forget(after);
    case Kind::done:
      break;
  }
  // Done has no Progress kind of its own. It is written as record removal up to the highest seq,
  // so reading it back gives removing_records at that point, not done.
  return Progress::forget(seqs.max());
}

Stage Stage::from_progress(const Progress& p) {
  switch (p.kind) {
    case Progress::Kind::records:
      return undoing_from(p.after);
    case Progress::Kind::table: {
      Stage s{Kind::sweeping_table, std::nullopt, p.table, std::nullopt};
      if (p.at) {
        auto key = bytes_of_hex(p.at->first);
        auto value = bytes_of_hex(p.at->second);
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
  // Progress of kind each names no position a stage could take up, so undoing begins from the
  // start.
  return undoing_from(std::nullopt);
}

// A null plan becomes an empty set, which lets progress_text dereference seqs without a test.
SweepState::SweepState(Stage s, SharedSeqSet plan, std::shared_ptr<Store> handle)
    : stage(std::move(s)), seqs(plan ? std::move(plan) : std::make_shared<const SeqSet>()), store(std::move(handle)) {}

// The read-ahead handles set their threads' stop flags as they go.
SweepState::~SweepState() = default;

std::string SweepState::progress_text() const {
  switch (stage.kind) {
    case Stage::Kind::undoing:
      return fmt::format("undoing what {} of {} events counted toward", handled(*seqs, stage.after), seqs->size());
    case Stage::Kind::sweeping_table:
      // from_progress takes the table number unchecked, so the bound is tested before the array is
      // read; a number past the end shows as "?".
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
