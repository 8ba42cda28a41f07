#include "relay/protocol/loop.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <utility>

#include "base/random.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/log_target.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/incoming.h"
#include "relay/session/connection_io.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "relay/ws/frame.h"
#include "runtime/async.h"

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;


// The eight sources, by branch number; each bit both wakes the loop and
// disables its branch.
constexpr uint32_t kShutdown = 0x01;
constexpr uint32_t kTick = 0x02;
constexpr uint32_t kRead = 0x04;
constexpr uint32_t kLive = 0x08;
constexpr uint32_t kFlush = 0x10;
constexpr uint32_t kQuery = 0x20;
constexpr uint32_t kOk = 0x40;
constexpr uint32_t kEvent = 0x80;

// Reading stops while this many EVENTs await their answer.
constexpr uint64_t kEventsInProgressLimit = 64;
// Live notices held for a subscription whose stored query still runs.
constexpr size_t kHeldNoticeLimit = 16384;
constexpr std::string_view kTooManyHeld = "error: too many new events arrived while the query ran; ask again";

// The read buffer: room added at a time, the least spare room a read goes
// into, and the scratch an idle connection waits with instead of a buffer.
constexpr size_t kReadReserve = 16384;
constexpr size_t kLeastSpare = 4096;
constexpr size_t kScratch = 256;

// The connections gauge, raised for as long as this lives: also when the
// loop's coroutine is destroyed without finishing.
struct ConnectionGauge {
  ConnectionGauge() { relay_counters().connections.fetch_add(1, std::memory_order_relaxed); }
  ~ConnectionGauge() { relay_counters().connections.fetch_sub(1, std::memory_order_relaxed); }
  ConnectionGauge(const ConnectionGauge&) = delete;
  ConnectionGauge& operator=(const ConnectionGauge&) = delete;
};

// The connection's entry in its shard, removed at the latest when this goes.
class ShardRegistration {
 public:
  ShardRegistration(Monitors& m, uint64_t conn_id, ConnectionEntry entry) : monitors_(&m), conn_id_(conn_id) {
    m.add_connection(conn_id, std::move(entry));
  }
  ~ShardRegistration() { end(); }
  ShardRegistration(const ShardRegistration&) = delete;
  ShardRegistration& operator=(const ShardRegistration&) = delete;
  void end() {
    if (monitors_ != nullptr) std::exchange(monitors_, nullptr)->remove_connection(conn_id_);
  }

 private:
  Monitors* monitors_;
  uint64_t conn_id_;
};

enum class Fill : uint8_t { got, would_block, end_of_stream, failed };

uint64_t random_seed() {
  uint64_t seed;
  os_random(&seed, sizeof seed);
  return seed;
}

class ConnectionLoop {
 public:
  ConnectionLoop(std::shared_ptr<RelayState> relay, ConnectionIo& io, FrameReader& reader,
                 std::shared_ptr<OutgoingQueue> outgoing, std::string addr)
      : relay_(std::move(relay)),
        io_(io),
        reader_(reader),
        wake_(std::make_shared<Wakeup>(io.socket.get_executor())),
        conn_id_(relay_->next_conn_id.fetch_add(1, std::memory_order_relaxed)),
        inbox_(std::make_shared<LiveInbox>()),
        registration_(relay_->monitors, conn_id_, ConnectionEntry{inbox_, kLiveInboxLimit, outgoing, {}}),
        tick_(io.socket.get_executor()),
        tasks_{TaskSet<QueryAnswer>(wake_->executor(), [w = wake_] { w->raise(kQuery); }),
               TaskSet<OkAnswer>(wake_->executor(), [w = wake_] { w->raise(kEvent); })},
        read_wait_armed_(std::make_shared<bool>(false)),
        rng_(random_seed()) {
    // Every source wakes the loop by raising its bit on the strand.
    inbox_->set_waker([w = wake_] { w->raise(kLive); });
    outgoing->set_flush_waker([w = wake_] { w->raise(kFlush); });
    next_tick_ = Clock::now() + relay_->settings.timings.keep_alive;
    arm_tick();
    last_activity_ = Clock::now();
    auto oks = std::make_shared<OkQueue>();
    oks->set_waker([w = wake_] { w->raise(kOk); });
    on_shutdown_ = relay_->shutdown.on_cancel([w = wake_] { w->raise(kShutdown); });

    s_.relay = relay_;
    s_.cancel = relay_->shutdown.child();
    s_.outgoing = std::move(outgoing);
    s_.oks = std::move(oks);
    s_.conn_id = conn_id_;
    s_.addr = std::move(addr);
    s_.io = &io_;
    s_.inbox = inbox_.get();
  }

  Awaitable<void> run();

 private:
  uint64_t events_in_progress() const { return s_.owed_oks + tasks_.events.size(); }

  void arm_tick() {
    tick_.expires_at(next_tick_);
    tick_.async_wait([w = wake_](boost::system::error_code ec) {
      if (!ec) w->raise(kTick);
    });
  }

  // Readability wakes the loop; the wait is not re-armed while reading is
  // disabled, so an unread socket pushes back on the client.
  void arm_read_wait() {
    if (*read_wait_armed_) return;
    *read_wait_armed_ = true;
    io_.socket.async_wait(http::Stream::wait_read,
                          [w = wake_, armed = read_wait_armed_](boost::system::error_code ec) {
                            *armed = false;
                            if (ec != asio::error::operation_aborted) w->raise(kRead);
                          });
  }

  Fill recv_into(char* p, size_t n, size_t& got, int& err) {
    for (;;) {
      ssize_t r = ::recv(io_.fd(), p, n, MSG_DONTWAIT);
      if (r > 0) {
        got = static_cast<size_t>(r);
        return Fill::got;
      }
      if (r == 0) return Fill::end_of_stream;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::would_block;
      err = errno;
      return Fill::failed;
    }
  }

  // The next read result without waiting: decoded from the buffer, reading
  // what the socket has now; none when it has nothing more.
  std::optional<ReadResult> next_read() {
    for (;;) {
      ReadResult r;
      FrameReader::Status st = reader_.decode(r.message, r.error);
      if (st == FrameReader::Status::message) {
        r.kind = ReadResult::Kind::message;
        return r;
      }
      if (st == FrameReader::Status::error) {
        r.kind = ReadResult::Kind::error;
        return r;
      }
      size_t got = 0;
      int err = 0;
      Fill f;
      if (reader_.buffered() == 0 && reader_.capacity() == 0) {
        // Idle: the buffer was released; a small scratch takes the first bytes.
        char scratch[kScratch];
        f = recv_into(scratch, sizeof scratch, got, err);
        if (f == Fill::got) {
          if (reader_.spare_room() < kReadReserve) reader_.reserve_more(kReadReserve);
          reader_.append(std::string_view(scratch, got));
          continue;
        }
      } else {
        if (reader_.spare_room() < kLeastSpare) reader_.reserve_more(kReadReserve);
        auto spare = reader_.spare();
        f = recv_into(spare.data(), spare.size(), got, err);
        if (f == Fill::got) {
          reader_.commit(got);
          continue;
        }
        // Nothing pending and nothing arriving: an idle connection keeps no buffer.
        if (f == Fill::would_block && reader_.buffered() == 0) reader_.release();
      }
      if (f == Fill::would_block) return std::nullopt;
      peer_closed_ = true;
      r.kind = f == Fill::end_of_stream ? ReadResult::Kind::end_of_stream : ReadResult::Kind::error;
      if (f == Fill::failed) r.error = WsError{WsErrorKind::io, Error::from_errno(err).message()};
      return r;
    }
  }

  // A branch's step; none when its source had nothing after all.
  Awaitable<std::optional<Outcome>> serve(uint32_t bit);
  Awaitable<std::optional<Outcome>> serve_tick();
  Awaitable<std::optional<Outcome>> serve_read();
  Awaitable<std::optional<Outcome>> serve_live();
  Awaitable<std::optional<Outcome>> serve_ok_batch();
  Awaitable<std::optional<Outcome>> serve_event_batch();
  Awaitable<void> drain();
  Awaitable<void> end();

  // Declared first: lowered last.
  ConnectionGauge gauge_;
  std::shared_ptr<RelayState> relay_;
  ConnectionIo& io_;
  FrameReader& reader_;
  std::shared_ptr<Wakeup> wake_;
  uint64_t conn_id_;
  std::shared_ptr<LiveInbox> inbox_;
  ShardRegistration registration_;
  asio::steady_timer tick_;
  Clock::time_point next_tick_;
  Clock::time_point last_activity_;
  ConnectionTasks tasks_;
  CancelCallback on_shutdown_;
  ClientSession s_;
  // Bits raised and not yet served.
  uint32_t ready_ = 0;
  // Whether the read branch may find something without waiting.
  bool read_maybe_ = true;
  std::shared_ptr<bool> read_wait_armed_;
  // The client's side ended (end of stream or a failed read): nothing to linger for.
  bool peer_closed_ = false;
  std::minstd_rand rng_;
};

Awaitable<void> ConnectionLoop::run() {
  for (;;) {
    ready_ |= wake_->take();
    if (relay_->shutdown.is_cancelled()) ready_ |= kShutdown;
    if (read_maybe_) ready_ |= kRead;
    if (tasks_.queries.has_finished()) ready_ |= kQuery;
    if (tasks_.events.has_finished()) ready_ |= kEvent;
    uint32_t disabled = 0;
    if (events_in_progress() >= kEventsInProgressLimit) disabled |= kRead;
    if (tasks_.queries.empty()) disabled |= kQuery;
    if (tasks_.events.empty()) disabled |= kEvent;
    const uint32_t candidates = ready_ & ~disabled;
    if (candidates == 0) {
      if ((disabled & kRead) == 0) arm_read_wait();
      co_await wake_->wait();
      continue;
    }
    // From a random branch on, so that no source is favoured.
    const uint32_t start = static_cast<uint32_t>(rng_() % 8);
    std::optional<Outcome> outcome;
    for (uint32_t i = 0; i < 8 && !outcome; ++i) {
      const uint32_t bit = 1u << ((start + i) % 8);
      if ((candidates & bit) != 0) outcome = co_await serve(bit);
    }
    if (!outcome || *outcome == Outcome::proceed) continue;
    if (*outcome == Outcome::stalled) {
      KLOG(Debug, kRelayLog, "dropping a client that stopped reading");
      relay_counters().dropped(DropReason::stalled).fetch_add(1, std::memory_order_relaxed);
    }
    break;
  }
  co_await end();
}

Awaitable<std::optional<Outcome>> ConnectionLoop::serve(uint32_t bit) {
  switch (bit) {
    case kShutdown:
      co_return Outcome::close;
    case kTick:
      co_return co_await serve_tick();
    case kRead:
      co_return co_await serve_read();
    case kLive:
      co_return co_await serve_live();
    case kFlush:
      ready_ &= ~kFlush;
      co_return co_await flush_with_deadline(s_);
    case kQuery: {
      ready_ &= ~kQuery;
      auto done = tasks_.queries.take_finished();
      if (!done) co_return std::nullopt;
      // A task that failed or was cancelled has nothing to answer.
      if (done->failed() || !*done->value) co_return Outcome::proceed;
      co_return co_await (*done->value)(s_);
    }
    case kOk:
      co_return co_await serve_ok_batch();
    case kEvent:
      co_return co_await serve_event_batch();
  }
  co_return std::nullopt;
}

Awaitable<std::optional<Outcome>> ConnectionLoop::serve_tick() {
  ready_ &= ~kTick;
  // Ticks missed while the loop was busy are skipped, not caught up.
  const auto now = Clock::now();
  do {
    next_tick_ += relay_->settings.timings.keep_alive;
  } while (next_tick_ <= now);
  arm_tick();
  // Running queries don't keep a silent client alive; EVENTs in progress do.
  if (now - last_activity_ > relay_->settings.timings.silence && tasks_.events.empty() && s_.owed_oks == 0) {
    KLOG(Debug, kRelayLog, "dropping a client that went silent");
    relay_counters().dropped(DropReason::silent).fetch_add(1, std::memory_order_relaxed);
    co_return Outcome::close;
  }
  s_.outgoing->append_with([](std::string& out) { write_frame_header(out, Opcode::ping, 0); });
  co_return co_await flush_with_deadline(s_);
}

Awaitable<std::optional<Outcome>> ConnectionLoop::serve_read() {
  ready_ &= ~kRead;
  read_maybe_ = false;
  std::optional<ReadResult> first = next_read();
  if (!first) {
    arm_read_wait();
    co_return std::nullopt;
  }
  last_activity_ = Clock::now();
  Outcome o = co_await handle_message(s_, tasks_, std::move(*first));
  // What one read brought is handled without going back to the wait, while
  // fewer than the limit of EVENTs are in progress.
  while (o == Outcome::proceed && events_in_progress() < kEventsInProgressLimit) {
    ReadResult next;
    FrameReader::Status st = reader_.decode(next.message, next.error);
    if (st == FrameReader::Status::need_more) break;
    next.kind = st == FrameReader::Status::message ? ReadResult::Kind::message : ReadResult::Kind::error;
    o = co_await handle_message(s_, tasks_, std::move(next));
  }
  // The buffer or the socket may hold more.
  read_maybe_ = true;
  co_return o;
}

Awaitable<std::optional<Outcome>> ConnectionLoop::serve_live() {
  if (inbox_->flag()) co_return drop_behind();
  std::optional<LiveNotice> n = inbox_->pop();
  if (!n) {
    ready_ &= ~kLive;
    co_return std::nullopt;
  }
  // Handled once its frame is in the outgoing queue (or it is dropped or held):
  // while the count is above 0 the live thread holds later events instead of
  // appending them, so lowering it before the append would let one overtake it.
  auto handled = [this] { inbox_->counter().fetch_sub(1, std::memory_order_release); };
  if (!n->sub || !n->event_json) {
    handled();
    co_return Outcome::proceed;
  }
  auto it = s_.subscriptions.find(*n->sub);
  // A notice for an earlier subscription under the same id is ignored.
  if (it == s_.subscriptions.end() || it->second.identity != n->sub) {
    handled();
    co_return Outcome::proceed;
  }
  SubscriptionEntry& sub = it->second;
  if (!sub.held) {
    // The stored query already sent what lies below the boundary.
    if (n->stored && n->seq < sub.boundary) {
      handled();
      co_return Outcome::proceed;
    }
    const std::string id_json = subscription_id_json(it->first);
    s_.outgoing->append_with([&](std::string& out) { append_event_frame(out, id_json, *n->event_json); });
    handled();
    co_return co_await flush_unless_deferred(s_);
  }
  handled();
  if (sub.held->size() >= kHeldNoticeLimit) {
    const std::string id = it->first;
    remove_subscription(s_, id);
    co_return co_await send_closed(s_, id, kTooManyHeld);
  }
  sub.held->push_back(std::move(*n));
  co_return Outcome::proceed;
}

Awaitable<std::optional<Outcome>> ConnectionLoop::serve_ok_batch() {
  std::optional<OkAnswer> a = s_.oks->pop();
  if (!a) {
    ready_ &= ~kOk;
    co_return std::nullopt;
  }
  // One flush for the whole batch.
  s_.defer_flush = true;
  Outcome o = Outcome::proceed;
  while (a) {
    if (s_.owed_oks > 0) --s_.owed_oks;
    o = co_await send_ok(s_, *a);
    if (o != Outcome::proceed) break;
    a = s_.oks->pop();
  }
  s_.defer_flush = false;
  if (o == Outcome::proceed) o = co_await flush_with_deadline(s_);
  co_return o;
}

Awaitable<std::optional<Outcome>> ConnectionLoop::serve_event_batch() {
  ready_ &= ~kEvent;
  if (!tasks_.events.has_finished()) co_return std::nullopt;
  s_.defer_flush = true;
  Outcome o = Outcome::proceed;
  while (auto done = tasks_.events.take_finished()) {
    if (done->failed()) continue;
    o = co_await send_ok(s_, *done->value);
    if (o != Outcome::proceed) break;
  }
  s_.defer_flush = false;
  if (o == Outcome::proceed) o = co_await flush_with_deadline(s_);
  co_return o;
}

// At shutdown: the OKs still owed, within the drain's time; no flush waits
// past its end.
Awaitable<void> ConnectionLoop::drain() {
  const auto deadline = Clock::now() + relay_->settings.timings.drain;
  io_.deadline_cap = deadline;
  // The event tasks, as they finish; one that failed ends this part.
  while (!tasks_.events.empty()) {
    if (auto done = tasks_.events.take_finished()) {
      if (done->failed()) break;
      if (co_await send_ok(s_, *done->value) != Outcome::proceed) co_return;
      continue;
    }
    if (!co_await wake_->wait_until(deadline)) co_return;
    wake_->take();
  }
  // Then the answers still owed through the OK queue.
  while (s_.owed_oks > 0 && !s_.oks->flag()) {
    std::optional<OkAnswer> a = s_.oks->pop();
    if (!a) {
      if (!co_await wake_->wait_until(deadline)) co_return;
      wake_->take();
      continue;
    }
    --s_.owed_oks;
    if (co_await send_ok(s_, *a) != Outcome::proceed) co_return;
  }
}

Awaitable<void> ConnectionLoop::end() {
  if (relay_->shutdown.is_cancelled()) {
    co_await drain();
    io_.deadline_cap.reset();
  }
  s_.cancel.cancel();
  // From here on no live thread touches the connection.
  registration_.end();
  const uint16_t code = s_.close_code;
  s_.outgoing->append_with([code](std::string& out) {
    write_frame_header(out, Opcode::close, 2);
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
  });
  // Limited like every flush; what became of it doesn't matter any more. A
  // client dropped as behind doesn't read: one try, no wait (and no second count).
  s_.inbox = nullptr;
  if (inbox_->flag()) {
    (void)s_.outgoing->try_flush();
  } else {
    (void)co_await flush_with_deadline(s_);
  }
  s_.outgoing->shutdown_write();
  s_.outgoing->set_flush_waker({});
  s_.oks->set_waker({});
  inbox_->set_waker({});
  on_shutdown_ = CancelCallback();
  tick_.cancel();
  if (*read_wait_armed_) io_.socket.cancel();
  if (!peer_closed_) co_await io_.linger(Clock::now() + relay_->settings.timings.close_linger);
}

}  // namespace

Awaitable<void> run_connection_loop(std::shared_ptr<RelayState> relay, ConnectionIo& io, FrameReader& reader,
                                    std::shared_ptr<OutgoingQueue> outgoing, std::string addr) {
  ConnectionLoop loop(std::move(relay), io, reader, std::move(outgoing), std::move(addr));
  co_await loop.run();
}

}  // namespace kavro
