#include "store/warm.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fail_point.h"
#include "store/store.h"

namespace kavro {

namespace {
// Where the folded bytes go, so that the reads can't be optimised away;
// atomic, since several warming threads store into it at once.
std::atomic<uint8_t> g_warm_sink{0};
}  // namespace

void warm_record_pages(Txn txn, Table events, std::span<const uint64_t> seqs) {
  uint8_t fold = 0;
  for (uint64_t seq : seqs) {
    const auto key = native_key(seq);
    auto got = txn.get(events, key_view(key));
    if (!got || !*got) continue;
    const std::string_view record = **got;
    for (size_t at = 0; at < record.size(); at += 4096) fold ^= static_cast<uint8_t>(record[at]);
  }
  g_warm_sink.store(fold, std::memory_order_relaxed);
}

std::vector<size_t> read_ahead_shares(size_t n, size_t transactions) {
  std::vector<size_t> shares;
  if (transactions == 0) return shares;
  const size_t c = n / transactions + 1;
  for (size_t at = 0; at < n; at += c) shares.push_back(std::min(c, n - at));
  return shares;
}

size_t read_ahead_workers(size_t n) { return n < 64 ? 0 : std::min<size_t>(n / 32, 8); }

void read_records_parallel(const Store& store, std::span<const uint64_t> seqs) {
  const size_t n = seqs.size();
  const size_t wanted = read_ahead_workers(n);
  // Every transaction is begun before any thread starts; one that can't be
  // begun lowers the number of workers.
  std::vector<Txn> txns;
  txns.reserve(wanted);
  while (txns.size() < wanted) {
    if (fail_point("warm.begin_read") != 0) break;
    // Only the events table is read: no memtable view, no other environment.
    auto txn = store.envs->begin(MDB_RDONLY, store.events_env);
    if (!txn) break;
    txns.push_back(std::move(txn).value());
  }
  const std::vector<size_t> shares = read_ahead_shares(n, txns.size());
  std::vector<std::thread> running;
  running.reserve(shares.size());
  size_t at = 0;
  for (size_t i = 0; i < shares.size(); ++i) {
    try {
      running.emplace_back(warm_record_pages, std::move(txns[i]), store.tables.events, seqs.subspan(at, shares[i]));
    } catch (const std::system_error&) {
      // No thread: the rest stays cold.
      break;
    }
    at += shares[i];
  }
  for (auto& t : running) t.join();
  // The transactions left without a share (or a thread) end here.
}

}  // namespace kavro
