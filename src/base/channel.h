// Channels between threads: an unbounded multi-producer FIFO queue, with
// receives that wait, wait until a deadline, or don't wait; and a one-shot
// channel for a single reply.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/thread_annotations.h"

namespace kavro {

// An unbounded FIFO channel: order is kept across producers (one lock orders
// every send). Closing it makes sends fail; a receiver still drains what was
// queued before it sees the channel as disconnected. The senders' side going
// away (ChannelSender) disconnects it the same way, without refusing sends.
template <typename T>
class Channel {
 public:
  enum class RecvStatus { value, timeout, disconnected };
  struct Received {
    RecvStatus status = RecvStatus::timeout;
    std::optional<T> value;
  };

  // False when the channel is closed.
  bool send(T v) { return !try_send(std::move(v)).has_value(); }
  // Sends; the value comes back when the channel is closed.
  std::optional<T> try_send(T v) {
    {
      MutexLock lock(mu_);
      if (closed_) return std::optional<T>(std::move(v));
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return std::nullopt;
  }
  // Blocks; none once disconnected and drained.
  std::optional<T> recv() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return disconnected_locked() || !q_.empty(); });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    MutexLock lock(mu_);
    return pop_locked();
  }
  // Waits for a value until `deadline`.
  template <typename Clock, typename Duration>
  Received recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    MutexLock lock(mu_);
    cv_.wait_until(mu_, deadline, [&]() REQUIRES(mu_) { return disconnected_locked() || !q_.empty(); });
    return received_locked();
  }
  // Does not wait: a value, timeout (nothing queued) or disconnected.
  Received poll() {
    MutexLock lock(mu_);
    return received_locked();
  }
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Closes and takes everything still queued, in order: after it, nothing
  // sent is left unseen, since every later send fails.
  std::deque<T> close_and_drain() {
    std::deque<T> left;
    {
      MutexLock lock(mu_);
      closed_ = true;
      left.swap(q_);
    }
    cv_.notify_all();
    return left;
  }
  // Every sender is gone: receivers see the channel disconnected once drained.
  void drop_senders() {
    {
      MutexLock lock(mu_);
      senders_gone_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  bool disconnected_locked() const REQUIRES(mu_) { return closed_ || senders_gone_; }
  std::optional<T> pop_locked() REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  Received received_locked() REQUIRES(mu_) {
    if (!q_.empty()) return Received{RecvStatus::value, pop_locked()};
    return Received{disconnected_locked() ? RecvStatus::disconnected : RecvStatus::timeout, std::nullopt};
  }
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool senders_gone_ GUARDED_BY(mu_) = false;
};

// The sending side of a channel. Copies share one link; when the last copy
// goes, the channel is disconnected for its receiver.
template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<Channel<T>> channel) : link_(std::make_shared<Link>(std::move(channel))) {}
  // Sends; the value comes back when the receiving side has closed the channel.
  std::optional<T> send(T v) const { return link_->channel->try_send(std::move(v)); }
  Channel<T>& channel() const { return *link_->channel; }

 private:
  struct Link {
    explicit Link(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
    ~Link() { channel->drop_senders(); }
    std::shared_ptr<Channel<T>> channel;
  };
  std::shared_ptr<Link> link_;
};

// A channel for one value. The receiver learns when the sender went away
// without sending.
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot();

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }
  // False when it was sent already or the receiver is gone (the value is dropped).
  bool send(T v) {
    if (!state_) return false;
    auto s = std::move(state_);
    bool taken;
    {
      MutexLock lock(s->mu);
      taken = s->receiver_alive;
      if (taken) s->value.emplace(std::move(v));
      s->done = true;
    }
    s->cv.notify_all();
    return taken;
  }
  bool sent_or_dropped() const { return !state_; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
  explicit OneShotSender(std::shared_ptr<typename OneShotReceiver<T>::State> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    {
      MutexLock lock(s->mu);
      s->done = true;
    }
    s->cv.notify_all();
  }
  std::shared_ptr<typename OneShotReceiver<T>::State> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  struct State {
    Mutex mu;
    CondVar cv;
    std::optional<T> value GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false;
    bool receiver_alive GUARDED_BY(mu) = true;
  };
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    MutexLock lock(state_->mu);
    state_->receiver_alive = false;
  }
  // Waits for the value; none when the sender went away without sending.
  std::optional<T> wait() {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mu);
    state_->cv.wait(state_->mu, [&]() REQUIRES(state_->mu) { return state_->done; });
    return std::move(state_->value);
  }
  // Waits until `deadline`; none also when it passed first (`ready` tells).
  template <typename Clock, typename Duration>
  std::optional<T> wait_until(std::chrono::time_point<Clock, Duration> deadline, bool* ready = nullptr) {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mu);
    bool done = state_->cv.wait_until(state_->mu, deadline, [&]() REQUIRES(state_->mu) { return state_->done; });
    if (ready) *ready = done;
    if (!done) return std::nullopt;
    return std::move(state_->value);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<typename OneShotReceiver<T>::State>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace kavro
