// The two index reads of planning and the exhaustive scans: the distinct keys
// under a prefix, and one key's values between two bounds, LMDB a page at a
// time when no layer holds the key.
#include <algorithm>

#include "base/endian.h"

#include "memtable/walks.h"
#include "query/plan.h"

namespace kavro {

LmdbResult<std::vector<std::string>> list_index_keys(Txn& txn, Table table, std::string_view start,
                                                     std::string_view prefix) {
  std::vector<std::string> keys;
  auto cursor = txn.open_cursor(table);
  if (!cursor) return cursor.error();
  // Every key with the prefix lies at or after the prefix itself.
  auto r = cursor->get(MDB_SET_RANGE, std::max(start, prefix));
  while (true) {
    if (!r) return r.error();
    if (!*r || !(*r)->key.starts_with(prefix)) break;
    keys.emplace_back((*r)->key);
    r = cursor->get(MDB_NEXT_NODUP);
  }

  const MemtableView* view = txn.memtable_view();
  std::optional<uint8_t> col;
  if (view) col = view->column_of(table);
  if (col && !view->column_is_empty(*col)) layer_index_keys(*view, *col, start, prefix, keys);

  // A key in LMDB and in layers, or in several layers, is listed once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::string second_bound(uint32_t created_at, char fill) {
  std::string v;
  append_u32be(v, created_at);
  v.append(6, fill);
  return v;
}

namespace {

// The page walk of a key no layer holds: LMDB's pages of duplicates, each
// taken whole (MDB_GET_MULTIPLE, MDB_NEXT_MULTIPLE) instead of value by value.
LmdbStatus walk_lmdb_pages(Txn& txn, Table table, std::string_view key, std::string_view start,
                           std::string_view end, absl::FunctionRef<bool(std::string_view)> visit) {
  auto cursor = txn.open_cursor(table);
  if (!cursor) return cursor.error();
  auto first = cursor->get(MDB_GET_BOTH_RANGE, key, start);
  if (!first) return first.error();
  if (!*first) return {};
  const std::string_view found = (*first)->value;
  const size_t size = found.size();
  if (size == 0) invariant_failed("a page of values of a size above 0");
  auto within_end = [&](std::string_view v) { return v.substr(0, end.size()) <= end; };

  MDB_val k{0, nullptr}, page{0, nullptr};
  int rc = mdb_cursor_get(cursor->raw(), &k, &page, MDB_GET_MULTIPLE);
  if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError{rc};
  // A key with a single value keeps no page of duplicates: LMDB answers
  // without filling the page in.
  if (rc == MDB_NOTFOUND || page.mv_data == nullptr) {
    if (within_end(found)) (void)visit(found);
    return {};
  }
  while (true) {
    if (page.mv_size % size != 0) invariant_failed("a page of values of one size");
    const char* p = static_cast<const char*>(page.mv_data);
    for (size_t off = 0; off < page.mv_size; off += size) {
      const std::string_view v(p + off, size);
      if (!within_end(v)) return {};
      // The page may begin below start.
      if (v >= start && !visit(v)) return {};
    }
    rc = mdb_cursor_get(cursor->raw(), &k, &page, MDB_NEXT_MULTIPLE);
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return LmdbError{rc};
  }
}

}  // namespace

LmdbStatus walk_key_values(Txn& txn, Table table, std::string_view key, std::string_view start,
                           std::string_view end, absl::FunctionRef<void(std::string_view)> visit) {
  return walk_key_values_while(txn, table, key, start, end, [&](std::string_view v) {
    visit(v);
    return true;
  });
}

LmdbStatus walk_key_values_while(Txn& txn, Table table, std::string_view key, std::string_view start,
                                 std::string_view end, absl::FunctionRef<bool(std::string_view)> visit) {
  const MemtableView* view = txn.memtable_view();
  std::optional<uint8_t> col;
  if (view) col = view->column_of(table);
  if (!col || Memtable::lacks_key(*view, *col, key)) return walk_lmdb_pages(txn, table, key, start, end, visit);

  auto cursor = ValueCursor::open_with(txn, view, table, key, ValueBounds{std::string(start), std::string(end)},
                                       false, col);
  if (!cursor) return cursor.error();
  while (true) {
    auto v = cursor->next();
    if (!v) return v.error();
    if (!*v || !visit(**v)) return {};
  }
}

}  // namespace kavro
