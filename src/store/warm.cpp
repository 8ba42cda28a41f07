#include "store/warm.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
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

void read_records_parallel(const Store& store, std::span<const uint64_t> seqs) {
  const size_t n = seqs.size();
  if (n < 64) return;
  const size_t threads = n < 256 ? n / 32 : 8;
  const size_t chunk = (n + threads - 1) / threads;
  if (chunk == 0) invariant_failed("chunk size must be non-zero");
  std::vector<std::thread> running;
  running.reserve(threads);
  for (size_t at = 0; at < n; at += chunk) {
    // Only the events table is read: no memtable view, no other environment.
    auto txn = store.envs->begin(MDB_RDONLY, store.events_env);
    if (!txn) break;
    const auto part = seqs.subspan(at, std::min(chunk, n - at));
    try {
      running.emplace_back(warm_record_pages, std::move(txn).value(), store.tables.events, part);
    } catch (const std::system_error&) {
      // No thread: this part stays cold.
      break;
    }
  }
  for (auto& t : running) t.join();
}

}  // namespace kavro
