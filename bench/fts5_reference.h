// The search indexing reference: SQLite FTS5 fed raw texts, a contentless
// table with detail=column by default (no positions, as the
// text field records none) and unicode61 with remove_diacritics 2 (the relay
// analyzer's lower-casing and folding), in one transaction, its journal and
// syncs off. Its rate includes tokenizing. The texts come as items with a
// `seq` (the rowid) and a `text`; the engine's benchmarks and the relay's
// share it, so it includes nothing of either.
#pragma once

#include <errno.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

namespace kavro::bench {

inline void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: sqlite: %s: %s\n", program_invocation_short_name, sql, err ? err : "?");
    std::exit(1);
  }
}

// The first column of a one-row query.
inline int64_t sqlite_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int64_t v = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

struct Fts5Run {
  double docs_per_s = 0;
  uint64_t index_bytes = 0;     // the shadow tables' pages
  uint64_t distinct_terms = 0;  // the table's vocabulary
};

// A new database at a fresh path holding the empty table "notes";
// `detail` "full" keeps each term's count, which its bm25() ranking reads
// (with "column" every term counts once).
inline sqlite3* open_fts5(const std::string& detail = "column") {
  const std::string path = scratch_dir_removed_at_exit() + "/fts5.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "%s: cannot open %s\n", program_invocation_short_name, path.c_str());
    std::exit(1);
  }
  sqlite_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  const std::string create = "CREATE VIRTUAL TABLE notes USING fts5(text, content='', detail=" + detail +
                             ", tokenize='unicode61 remove_diacritics 2')";
  sqlite_exec(db, create.c_str());
  return db;
}

// Items [from, to) in one transaction.
template <typename Items>
void insert_fts5(sqlite3* db, const Items& notes, size_t from, size_t to) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO notes(rowid, text) VALUES (?, ?)", -1, &insert, nullptr);
  sqlite_exec(db, "BEGIN");
  for (size_t i = from; i < to; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(notes[i].seq));
    sqlite3_bind_text(insert, 2, notes[i].text.data(), static_cast<int>(notes[i].text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "%s: sqlite insert: %s\n", program_invocation_short_name, sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(insert);
  }
  sqlite_exec(db, "COMMIT");
  sqlite3_finalize(insert);
}

// The shadow tables' pages.
inline uint64_t fts5_index_bytes(sqlite3* db) {
  return static_cast<uint64_t>(sqlite_int(db, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'notes_%'"));
}

// The first `docs` items.
template <typename Items>
Fts5Run run_fts5(const Items& notes, size_t docs) {
  sqlite3* db = open_fts5();
  const auto start = std::chrono::steady_clock::now();
  insert_fts5(db, notes, 0, docs);
  Fts5Run run;
  run.docs_per_s =
      static_cast<double>(docs) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.index_bytes = fts5_index_bytes(db);
  sqlite_exec(db, "CREATE VIRTUAL TABLE notes_vocab USING fts5vocab(notes, 'row')");
  run.distinct_terms = static_cast<uint64_t>(sqlite_int(db, "SELECT count(*) FROM notes_vocab"));
  sqlite3_close(db);
  return run;
}

}  // namespace kavro::bench
