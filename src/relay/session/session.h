// One client's state as the message handlers and the dispatcher see it. It
// belongs to the connection's task alone, except for the three queues it
// shares: the outgoing queue, the OK queue and (through the shard) the live inbox.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "relay/intake/ok_answer.h"
#include "relay/live/inbox.h"
#include "relay/ws/outgoing.h"

namespace kavro {

struct RelayState;
struct ConnectionIo;
struct ReconcileItem;

// How a step of the connection ended: go on, a flush ran out of time, or the
// connection is to end.
enum class Outcome : uint8_t { proceed, stalled, close };

// An open subscription. Dropping it cancels its stored query.
struct SubscriptionEntry {
  explicit SubscriptionEntry(std::shared_ptr<const std::string> id, CancelToken token)
      : identity(std::move(id)), cancel(std::move(token)) {}

  // Registered with the live threads under this object; notices are matched by it.
  std::shared_ptr<const std::string> identity;
  CancelOnDrop cancel;
  // Live notices held while the stored query runs; none once live.
  std::optional<std::vector<LiveNotice>> held;
  // Once live: stored events below this seq were covered by the stored query.
  uint64_t boundary = 0;
};

// A sync's share of the relay-wide budget of items held by open syncs; given
// back when it goes.
class SyncItemsCharge {
 public:
  SyncItemsCharge() = default;
  // Adds n to *held unless the sum would pass `limit`: none then, nothing added.
  static std::optional<SyncItemsCharge> take(std::shared_ptr<std::atomic<uint64_t>> held, uint64_t n,
                                             uint64_t limit) {
    uint64_t now = held->load(std::memory_order_relaxed);
    do {
      if (n > limit || now > limit - n) return std::nullopt;
    } while (!held->compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    SyncItemsCharge c;
    c.held_ = std::move(held);
    c.n_ = n;
    return c;
  }
  SyncItemsCharge(SyncItemsCharge&& o) noexcept : held_(std::move(o.held_)), n_(o.n_) { o.n_ = 0; }
  SyncItemsCharge& operator=(SyncItemsCharge&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::move(o.held_);
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~SyncItemsCharge() { release(); }
  uint64_t items() const { return n_; }

 private:
  void release() {
    if (held_ && n_) held_->fetch_sub(n_, std::memory_order_relaxed);
    held_.reset();
    n_ = 0;
  }
  std::shared_ptr<std::atomic<uint64_t>> held_;
  uint64_t n_ = 0;
};

// An open negentropy sync; dropping it cancels what it runs and gives its
// items' charge back.
struct SyncEntry {
  SyncEntry(std::shared_ptr<const std::string> id, CancelToken token)
      : identity(std::move(id)), cancel(std::move(token)) {}

  // This very instance: a late answer belongs to the entry holding the same pointer.
  std::shared_ptr<const std::string> identity;
  CancelOnDrop cancel;
  // None until the NEG-OPEN is answered; then the sorted, shared item list.
  std::shared_ptr<const std::vector<ReconcileItem>> items;
  SyncItemsCharge charge;
};

struct ClientSession {
  std::optional<std::string> challenge;
  std::shared_ptr<RelayState> relay;
  std::map<std::string, SubscriptionEntry, std::less<>> subscriptions;
  std::map<std::string, SyncEntry, std::less<>> syncs;
  // A child of the relay's shutdown token, given to every query task;
  // cancelled when the connection ends.
  CancelToken cancel;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::set<std::array<uint8_t, 32>> authed;
  std::shared_ptr<OkQueue> oks;
  uint64_t conn_id = 0;
  // EVENT answers still to come through `oks`.
  uint64_t owed_oks = 0;
  uint16_t close_code = 1000;
  // While set, handlers that would flush leave it to the loop.
  bool defer_flush = false;
  std::string addr;  // the client's IP address as text
  // The socket side flushes wait on (the connection's own).
  ConnectionIo* io = nullptr;
  // The connection's live inbox, whose flag the live threads raise when the
  // client fell too far behind; a flush waiting on the socket gives up then.
  const LiveInbox* inbox = nullptr;
};

}  // namespace kavro
