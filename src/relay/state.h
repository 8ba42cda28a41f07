// The relay core that every connection reads: its settings, the store, the
// intake and the handlers, the shutdown token, the connection tracker and
// counter, the live monitors and the query permits. Shared by reference
// (shared_ptr) with every connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/cancel.h"
#include "relay/live/monitors.h"
#include "relay/settings.h"
#include "runtime/semaphore.h"
#include "runtime/tracker.h"

namespace kavro {

class Runtime;
class SearchPort;
class SharedCounts;
class Store;
struct Handlers;
struct Intake;

// The relay's table of shared COUNT results, empty (relay/counts/shared_counts.cpp).
std::shared_ptr<SharedCounts> new_shared_counts();

// Makes the relay's intake once its monitors exist (the intake's live
// hand-over reaches them); none: the relay takes no events and answers each
// with an internal error.
using IntakeMaker = std::function<std::shared_ptr<const Intake>(Monitors&)>;

struct RelayState {
  // `store` and `handlers` outlive the relay state. `monitor_shards`: the live
  // threads' shards. `query_permits`: how many REQ, COUNT and negentropy jobs
  // may run at once. `search_index`: none while search is off.
  RelayState(RelaySettings settings, Runtime& rt, const Store& store, const Handlers& handlers, size_t monitor_shards,
             const IntakeMaker& make_intake = {}, size_t query_permits = default_query_permits(),
             std::shared_ptr<const SearchPort> search_index = nullptr);
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  // Index entries one REQ may read on its connection's task, over all its filters.
  static constexpr uint64_t kInlineBudget = 128;
  // The items the open syncs' lists may hold over every connection: about
  // 640 MB of 40-byte items.
  static constexpr uint64_t kSyncItemsBudget = 16000000;
  // As many query permits as the machine has processors (1 when unknown).
  static size_t default_query_permits();

  // Constant after construction.
  const RelaySettings settings;
  Runtime& runtime;
  const Store& store;
  // Where dispatch hands each recognised message; an empty handler logs the type only.
  const Handlers& handlers;
  // The search index, with search on; the queries that take it read through it.
  const std::shared_ptr<const SearchPort> search_index;

  // Safe from any thread: each guards itself.
  Monitors monitors;
  // Where accepted EVENTs go: the preparers, the writer and the live threads.
  // Set once, before the monitors run (see IntakeMaker); none: no events.
  const std::shared_ptr<const Intake> intake;
  // Cancelled by the shutdown watcher; every connection's token is its child.
  CancelToken shutdown;
  // Each connection task holds a token while it runs; shutdown waits for them.
  TaskTracker connections;
  // Messages too long to parse on a connection's task are parsed on the
  // blocking pool, a few at a time, so that they never crowd out query jobs.
  AsyncSemaphore long_parses{2};
  // Every REQ, COUNT and negentropy job holds one permit while it runs. Never closed.
  AsyncSemaphore queries;
  // Identical COUNTs share one count through it.
  const std::shared_ptr<SharedCounts> shared_counts = new_shared_counts();

  // Atomic counters, relaxed: nothing else is ordered by them.
  // Connection numbers, unique in the process.
  std::atomic<uint64_t> next_conn_id{0};
  // Items held by the open syncs' lists over every connection, against
  // kSyncItemsBudget; each SyncEntry's charge gives its share back when it goes.
  const std::shared_ptr<std::atomic<uint64_t>> sync_items_held = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace kavro
