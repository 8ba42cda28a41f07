// The relay core that every connection reads: its timings and limits, the
// shutdown token, the connection tracker and counter, the live monitors and
// the store. Shared by reference (shared_ptr) with every connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "relay/live/monitors.h"
#include "runtime/semaphore.h"
#include "runtime/tracker.h"

namespace kavro {

class Runtime;
class SharedCounts;
class Store;
struct Handlers;
struct Intake;

// The relay's table of shared COUNT results, empty (relay/counts/shared_counts.cpp).
std::shared_ptr<SharedCounts> new_shared_counts();

// A connection's timings: the protocol's values, scaled down by tests.
struct ConnectionTimings {
  std::chrono::milliseconds keep_alive{30000};   // the ping interval; its first tick one period in
  std::chrono::milliseconds silence{60000};      // longer without a complete message: dropped as silent
  std::chrono::milliseconds flush_limit{60000};  // a flush that takes longer: dropped as stalled
  std::chrono::milliseconds drain{10000};        // the shutdown drain as a whole
  // After its close frame, how long a connection keeps reading (and dropping)
  // what the client still sends, waiting for it to close its side.
  std::chrono::milliseconds close_linger{2000};
};

struct RelayState {
  // `query_permits`: how many REQ, COUNT and negentropy jobs may run at once.
  RelayState(Runtime& rt, size_t monitor_shards, size_t query_permits = default_query_permits())
      : runtime(rt), monitors(monitor_shards), queries(query_permits) {}
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  Runtime& runtime;
  ConnectionTimings timings;
  // The largest frame payload and reassembled message a client may send.
  uint64_t max_message_size = 4000000;
  // The most filters one REQ, COUNT or NEG-OPEN may carry, and the most
  // values one field of a filter may list.
  uint64_t max_filters = 100;
  uint64_t max_filter_values = 20000;
  // The protected kinds, sorted ascending, no duplicates (auth_kinds_list
  // makes it from the setting); empty: none is. Shared with every Visibility
  // taken from a connection.
  std::shared_ptr<const std::vector<uint16_t>> auth_kinds = std::make_shared<const std::vector<uint16_t>>();
  // Subscription ids of 1 to this many bytes; at most this many open per connection.
  uint64_t max_subid_length = 100;
  uint64_t max_subscriptions = 20;
  // A filter's limit when it gives none, and the most it may ask for.
  uint64_t default_limit = 100;
  uint64_t max_limit = 1000;
  // The most events one negentropy sync's set may hold.
  uint64_t negentropy_max_events = 1000000;
  // How far ahead of the clock an event's created_at may be (max_future_seconds).
  uint64_t max_future_seconds = 900;
  // The relay's own URLs: the configured url and, with the onion service on,
  // the onion URL. Requests to vanish and AUTH events must name one of them.
  std::vector<std::string> relay_urls;
  // NIP-85 assertions are served: REQs naming the relay's key go to a query task.
  bool nip85 = true;
  // The relay's x-only public key; none until the relay's key pair is loaded.
  std::optional<std::array<uint8_t, 32>> relay_pubkey;

  // NIP-77 syncs are served (the negentropy setting).
  bool negentropy = true;
  // Items held by the open syncs' lists over every connection, against
  // kSyncItemsBudget; each SyncEntry's charge gives its share back when it goes.
  std::shared_ptr<std::atomic<uint64_t>> sync_items_held = std::make_shared<std::atomic<uint64_t>>(0);
  // About 640 MB of 40-byte items.
  static constexpr uint64_t kSyncItemsBudget = 16000000;
  // Index entries one REQ may read on its connection's task, over all its filters.
  static constexpr uint64_t kInlineBudget = 128;

  // Cancelled by the shutdown watcher; every connection's token is its child.
  CancelToken shutdown;
  // Each connection task holds a token while it runs; shutdown waits for them.
  TaskTracker connections;
  // Connection numbers, unique in the process.
  std::atomic<uint64_t> next_conn_id{0};
  Monitors monitors;
  Store* store = nullptr;  // none until the handlers that read it exist
  // Where accepted EVENTs go: the preparers, the writer and the live threads.
  // None: the relay takes no events and answers each with an internal error.
  std::shared_ptr<const Intake> intake;

  // Messages too long to parse on a connection's task are parsed on the
  // blocking pool, a few at a time, so that they never crowd out query jobs.
  AsyncSemaphore long_parses{2};
  // Every REQ, COUNT and negentropy job holds one permit while it runs: as
  // many as the machine has processors (1 when unknown). Never closed.
  AsyncSemaphore queries;
  static size_t default_query_permits();
  // Identical COUNTs share one count through it; tests may put in one with their own clock.
  std::shared_ptr<SharedCounts> shared_counts = new_shared_counts();

  // Where dispatch hands each recognised message; none: every type is only logged.
  const Handlers* seams = nullptr;
};

}  // namespace kavro
