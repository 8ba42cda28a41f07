// Splitting an LMDB table into consecutive key ranges, so that a walk of the
// whole table in key order can be followed by threads reading ahead of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "lmdb/lmdb.h"

namespace kavro {

// One table of an environment as a copy or a read-ahead sees it.
struct TableInfo {
  std::string name;
  uint64_t env = 0;  // 0 "main", 1 "bodies"
  uint32_t dbi = 0;
  bool dupsort = false;
  bool dupfixed = false;
  bool integer_keys = false;

  Table table() const { return Table{env, dbi}; }
};

// One consecutive piece of a table: [start, end), the empty start meaning the
// table's first key and no end its last. `table`: the index of the table in
// the caller's list of TableInfo.
struct KeyRange {
  std::string start;
  std::optional<std::string> end;
  uint64_t table = 0;
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

// A key that lies between a and b (a below b), only for positioning a cursor:
// for integer keys of 4 or 8 bytes the floor of the two numbers' average (in
// native order); otherwise the half of their big-endian sum, both padded with
// zeros to one byte more than the longer.
std::string midpoint(std::string_view a, std::string_view b, bool integer_keys);

// The table's boundary keys in key order, found by bisecting its key space on
// up to `workers` threads per pass until 65,536 or more are known or no gap
// can be split: none for an empty table, one when it holds a single key.
// Without threads the passes run on the calling thread; a worker that fails,
// or throws, fails the split.
Result<std::vector<std::string>> split_table(Environments& envs, const TableInfo& table, unsigned workers);

// The ranges between the boundary keys, at least one: the first from the
// table's start, the last to its end.
std::vector<KeyRange> to_ranges(uint64_t table, const std::vector<std::string>& keys);

// Helpers the read-ahead shares.
namespace key_ranges {
// A copy of the first key strictly between lower and upper in the table's own
// order, none when there is none.
LmdbResult<std::optional<std::string>> key_between(Txn& txn, Cursor& cursor, const TableInfo& table,
                                                   std::string_view lower, std::string_view upper);
// The table's key order (mdb_cmp): below 0, 0 or above 0.
int compare_keys(Txn& txn, const TableInfo& table, std::string_view a, std::string_view b);
// A thread running `body`, or why the system gives none (the fail point
// "compact.spawn" can say so too).
Result<std::thread> start_thread(std::function<void()> body);
}  // namespace key_ranges

}  // namespace kavro
