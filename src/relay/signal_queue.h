// The queue type behind a connection's LiveInbox and OkQueue: producers on any
// thread push and raise the consumer's wake-up; the connection task alone pops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace kavro {

// A ring buffer behind a mutex, a flag, a counter and a wake-up. The ring grows
// as needed; a pop that leaves it empty (or finds it empty) while its capacity
// is above kKeptCapacity gives the storage back, so an idle queue after a burst
// holds no memory. Once the flag is set pops take nothing more.
// T must be default-constructible and movable: freed slots are reset to T{} so
// that what they held is released at once.
template <typename T>
class SignalQueue {
 public:
  static constexpr size_t kKeptCapacity = 64;
  // The first push makes room for 4; a full ring doubles, without limit.
  static constexpr size_t kFirstCapacity = 4;

  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Appends under the lock, then wakes the consumer (outside the lock).
  void push(T value) EXCLUDES(mu_, waker_mu_) {
    {
      MutexLock lock(mu_);
      if (size_ == ring_.size()) grow();
      ring_[(head_ + size_) % ring_.size()] = std::move(value);
      ++size_;
    }
    wake();
  }

  // The oldest element; none when empty or once the flag is set.
  std::optional<T> pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (flag_.load(std::memory_order_relaxed)) return std::nullopt;
    if (size_ == 0) {
      release_if_large();
      return std::nullopt;
    }
    std::optional<T> out(std::move(ring_[head_]));
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    if (--size_ == 0) release_if_large();
    return out;
  }

  bool empty() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return size_ == 0;
  }

  size_t capacity() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ring_.size();
  }

  // Raises the flag (set once, never cleared), then wakes the consumer.
  void set_flag() EXCLUDES(mu_, waker_mu_) {
    {
      MutexLock lock(mu_);
      flag_.store(true, std::memory_order_release);
    }
    wake();
  }
  bool flag() const { return flag_.load(std::memory_order_acquire); }

  // LiveInbox: notices pushed and not yet handled; OkQueue: pushes.
  std::atomic<uint64_t>& counter() { return counter_; }

  // What waking does (posting to the consumer's strand). The consumer installs
  // it before any producer can push and clears it at the end; once clearing
  // returns, no call of the old waker is running, so what it refers to may go.
  void set_waker(std::function<void()> waker) EXCLUDES(waker_mu_) {
    MutexLock lock(waker_mu_);
    waker_ = std::move(waker);
  }

  // Runs the installed waker; nothing when none is installed.
  void wake() EXCLUDES(waker_mu_) {
    MutexLock lock(waker_mu_);
    if (waker_) waker_();
  }

 private:
  void grow() REQUIRES(mu_) {
    std::vector<T> bigger(ring_.empty() ? kFirstCapacity : ring_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  void release_if_large() REQUIRES(mu_) {
    if (ring_.size() <= kKeptCapacity) return;
    std::vector<T>().swap(ring_);
    head_ = 0;
  }

  mutable Mutex mu_;
  std::vector<T> ring_ GUARDED_BY(mu_);  // capacity = ring_.size()
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  // Written under mu_ so that a pop after set_flag sees it; read without it by flag().
  std::atomic<bool> flag_{false};
  std::atomic<uint64_t> counter_{0};

  // Separate from mu_: the waker runs outside the ring's lock, and under this
  // one so that clearing it waits for a call in progress.
  Mutex waker_mu_;
  std::function<void()> waker_ GUARDED_BY(waker_mu_);
};

}  // namespace kavro
