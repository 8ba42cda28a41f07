/*
 * Builds a store on disk for a test and brings it into the states tests ask for: with a headers
 * file, with records in it, with an event unlinked or hidden. open_test_store has to run first,
 * since the other helpers work on the store it returns. Steps that can fail go through must, which
 * ends the process, while outcomes a test may want reported, such as an insert's code, are gtest
 * expectations. Each writing helper opens and commits its own transaction.
 */
#include "deletion/pending/pending_deletion.h"
#include "headers/headers.h"
#include "memtable/memtable.h"
#include "store/old_headers.h"
#include "store/store.h"
#include "support/store_access.h"
#include "support/test_store.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kavro {

namespace {
// Unwraps a result, or prints what was being done and aborts. A type without value(), such as a
// plain status, skips the last line and makes the deduced return type void, so one helper serves
// commits and opens alike.
template <typename R>
auto must(R r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "open_test_store: %s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}
}  // namespace

std::shared_ptr<Store> open_test_store(const std::filesystem::path& dir, uint64_t map_size) {
  std::filesystem::create_directories(dir / "bodies");
  auto envs = must(Environments::open(dir.string(), map_size), "main");
  uint64_t bodies = must(envs->add_bodies((dir / "bodies").string(), map_size), "bodies");
  Tables tables = must(open_tables(*envs, bodies), "tables");
  // The memtable belongs to the store, so the replay can only come once the store is made over the
  // opened tables.
  auto store = std::make_shared<Store>(envs, tables, bodies);
  auto st = store->memtable().refile_journal(*envs, store->tables);
  if (!st) {
    std::fprintf(stderr, "open_test_store: refile: %s\n", st.error().message().c_str());
    std::abort();
  }
  return store;
}

void give_headers_file(Store& store, const std::filesystem::path& dir) {
  auto opened = must(open_headers(*store.envs, store.tables, dir.string(), true), "the headers file");
  if (!opened) {
    std::fprintf(stderr, "open_test_store: no headers file was made in %s\n", dir.c_str());
    std::abort();
  }
  StoreTestAccess::set_headers(store, opened->file);
  store.side_files().set_headers_filed(false);
  must(init_headers_below(store, true, false), "the headers' watermark");
  // The call itself does the work, so the body is empty; the loop ends at the first false result.
  while (must(file_old_headers(store), "filing old headers")) {
  }
}

std::vector<uint64_t> store_records(Store& store, const std::vector<Bytes>& records, uint32_t at) {
  WriteTxn w = must(store.begin_write(), "a write transaction");
  std::vector<uint64_t> seqs, removed;
  for (const Bytes& r : records) {
    // A refused record fails the test but doesn't stop the loop, so the result keeps one seq per
    // record.
    InsertOutcome o = store.insert(w, r, nullptr, at, removed);
    EXPECT_EQ(o.code, InsertOutcome::stored);
    seqs.push_back(o.seq);
  }
  must(w.commit(), "a commit");
  return seqs;
}

void unlink_event(Store& store, uint64_t seq) {
  WriteTxn w = must(store.begin_write(), "a write transaction");
  EXPECT_TRUE(must(store.remove_event(w, seq, false), "a removal"));
  must(w.commit(), "a commit");
}

void hide_event(Store& store, uint64_t seq) {
  // For seq 41 the spec holds 42 as its second number and 41 as its single target.
  store.deletions().set_matcher(PendingMatcher::build({std::make_shared<const Spec>(Spec{1, seq + 1, SeqsTarget{{seq}}})}));
}

}  // namespace kavro
