// The engine's indexing reference: SQLite FTS5 fed the notes' raw texts, a
// contentless table with detail=column (no positions, as the text field
// records none) and unicode61 with remove_diacritics 2 (the relay
// analyzer's lower-casing and folding), in one transaction, its journal and
// syncs off. Its rate includes tokenizing.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "skarvel_notes_bench.h"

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

// A new database at a fresh path holding the empty table "notes".
inline sqlite3* open_fts5() {
  const std::string path = scratch_dir_removed_at_exit() + "/fts5.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "%s: cannot open %s\n", program_invocation_short_name, path.c_str());
    std::exit(1);
  }
  sqlite_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  sqlite_exec(db,
              "CREATE VIRTUAL TABLE notes USING fts5(text, content='', detail=column, "
              "tokenize='unicode61 remove_diacritics 2')");
  return db;
}

// Notes [from, to) in one transaction.
inline void insert_fts5(sqlite3* db, const std::vector<Note>& notes, size_t from, size_t to) {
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

// The first `docs` notes.
inline Fts5Run run_fts5(const std::vector<Note>& notes, size_t docs) {
  sqlite3* db = open_fts5();
  const auto start = Clock::now();
  insert_fts5(db, notes, 0, docs);
  Fts5Run run;
  run.docs_per_s = static_cast<double>(docs) / seconds_since(start);
  run.index_bytes = fts5_index_bytes(db);
  sqlite_exec(db, "CREATE VIRTUAL TABLE notes_vocab USING fts5vocab(notes, 'row')");
  run.distinct_terms = static_cast<uint64_t>(sqlite_int(db, "SELECT count(*) FROM notes_vocab"));
  sqlite3_close(db);
  return run;
}

}  // namespace kavro::bench
