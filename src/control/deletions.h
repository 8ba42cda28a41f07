// The deletions command: the queued deletions not yet done and how far
// removing each has got, read from one snapshot of the database. It only
// reads, so it runs beside a running relay on a read-only store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/offline_search.h"
#include "deletion/pending/pending_deletion.h"

namespace kavro {

class Store;

// One listed deletion, its fields in the order the JSON form prints them.
struct DeletionRow {
  uint64_t id = 0;
  std::string kind;    // "filter", "picked", "nip09", "vanish" or "unreadable"
  std::string covers;  // what it covers, in words
  uint64_t watermark = 0;
  std::optional<uint64_t> events;  // the size of its stored picked set
  std::string stage;
  std::optional<std::string> table;  // the index swept, with the stage "sweeping"
  uint64_t done = 0;                 // what the current stage has dealt with
  std::string line;                  // the stage in words, for the text form

  friend bool operator==(const DeletionRow&, const DeletionRow&) = default;
};

// The rows in id order. A deletion whose queued record can't be read is a
// row of its own; failing to read a picked set or a progress is an error.
Result<std::vector<DeletionRow>> list_deletions(const Store& store);

// Two lines a row, or "no deletions pending".
std::string deletions_text(const std::vector<DeletionRow>& rows);
// One pretty-printed JSON array, two spaces a level.
std::string deletions_json(const std::vector<DeletionRow>& rows);

// The command: the rows in the chosen form, written whole to `out_fd`.
Status run_deletions(const Store& store, bool json, int out_fd);

// The cancel command: the running relay on control.sock in `db_dir` cancels
// deletion `id`, or with nobody answering and the lock free this process does
// (`open_here` opens the store for writing). Prints the "cancelled deletion"
// line; the refusals, the relay's or its own, are the command's errors.
Status run_cancel(const std::string& db_dir, uint64_t id,
                  const std::function<Result<std::shared_ptr<Store>>()>& open_here);
// Cancels deletion `id` in this process, the relay stopped and the lock held.
Status cancel_here(Store& store, uint64_t id);

// delete with the relay stopped and the lock held: queues the deletion and
// removes what it covers here and now (earlier unfinished deletions too),
// closes the store, then prints "deleted {} events". Progress lines go to
// standard error at most once a second. With `search` (search on) the removed
// events leave the search index there, committed once at the end; an index
// that can't be opened ends the command before anything is queued.
Status delete_here(std::shared_ptr<Store> store, SpecTarget target,
                   const std::optional<SearchIndexPlace>& search = std::nullopt);

// What delete_here queues, picked once the search index is open (none with
// search off), so that a word search with a limit picks through it.
using PickTarget = std::function<Result<SpecTarget>(const Store& store, const SearchPort* search)>;
Status delete_here(std::shared_ptr<Store> store, const PickTarget& pick,
                   const std::optional<SearchIndexPlace>& search = std::nullopt);

}  // namespace kavro
