// A bounded channel from many senders (tasks or plain threads) to one
// receiving task: a full channel makes senders wait, a task without holding
// its thread. Only async translation units include this.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/asio.h"

namespace kavro {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Awaits room, then queues `value` (moved from at once); false (the value
  // dropped) once closed, also when it closes while the sender waits. The
  // sender resumes on its own executor. Taken by reference, so that no
  // argument object lives in the awaiting expression.
  Awaitable<bool> send(T&& value) {
    auto init = [this, v = std::move(value)](auto handler) mutable {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void(bool)> resume = [h](bool ok) {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h, ok]() mutable { std::move (*h)(ok); });
      };
      enqueue(std::move(v), std::move(resume));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(init), asio::use_awaitable);
  }

  // The same for a plain thread, which blocks while the channel is full.
  bool send_blocking(T&& value) {
    struct Done {
      Mutex mu;
      CondVar cv;
      std::optional<bool> ok GUARDED_BY(mu);
    };
    auto done = std::make_shared<Done>();
    enqueue(std::move(value), [done](bool ok) {
      MutexLock lock(done->mu);
      done->ok = ok;
      done->cv.notify_all();
    });
    MutexLock lock(done->mu);
    done->cv.wait(done->mu, [&]() REQUIRES(done->mu) { return done->ok.has_value(); });
    return *done->ok;
  }

  // Awaits at least one value, then moves up to `max` of them, oldest first,
  // onto `out`; false when the channel is closed and nothing is left in it.
  // One receiver at a time.
  Awaitable<bool> receive_some(std::vector<T>& out, size_t max) {
    for (;;) {
      std::vector<std::function<void(bool)>> admitted;
      bool got = false, over = false;
      {
        MutexLock lock(mu_);
        if (!queue_.empty()) {
          for (size_t n = 0; n < max && !queue_.empty(); ++n) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
          admitted = admit_locked();
          got = true;
        } else if (closed_) {
          over = true;
        }
      }
      for (auto& a : admitted) a(true);
      if (got) co_return true;
      if (over) co_return false;
      co_await wait_for_value();
    }
  }

  // Refuses every later send and fails the senders still waiting; what is
  // queued stays for the receiver.
  void close() {
    std::deque<Waiting> failed;
    std::function<void()> receiver;
    {
      MutexLock lock(mu_);
      closed_ = true;
      failed.swap(waiting_);
      receiver = std::move(receiver_);
      receiver_ = nullptr;
    }
    // The values go with their senders' failure.
    for (auto& w : failed) w.resume(false);
    if (receiver) receiver();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  // Values queued (not counting senders that wait for room).
  size_t size() const {
    MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiting {
    T value;
    std::function<void(bool)> resume;
  };

  void enqueue(T value, std::function<void(bool)> resume) {
    std::function<void()> receiver;
    bool ok = true, queued = false;
    {
      MutexLock lock(mu_);
      if (closed_) {
        ok = false;
      } else if (queue_.size() < capacity_ && waiting_.empty()) {
        queue_.push_back(std::move(value));
        queued = true;
        receiver = std::move(receiver_);
        receiver_ = nullptr;
      } else {
        waiting_.push_back(Waiting{std::move(value), std::move(resume)});
        return;
      }
    }
    if (receiver) receiver();
    resume(ok && queued);
  }

  // Moves waiting senders' values into the room made; their resumptions.
  std::vector<std::function<void(bool)>> admit_locked() REQUIRES(mu_) {
    std::vector<std::function<void(bool)>> admitted;
    while (!waiting_.empty() && queue_.size() < capacity_) {
      queue_.push_back(std::move(waiting_.front().value));
      admitted.push_back(std::move(waiting_.front().resume));
      waiting_.pop_front();
    }
    return admitted;
  }

  // Returns once a value is queued or the channel closed (or at once when so).
  Awaitable<void> wait_for_value() {
    auto init = [this](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> resume = [h] {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h]() mutable { std::move (*h)(); });
      };
      {
        MutexLock lock(mu_);
        if (queue_.empty() && !closed_) {
          receiver_ = std::move(resume);
          return;
        }
      }
      resume();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
  }

  // Constant after construction.
  const size_t capacity_;
  // Guarded by mu_.
  mutable Mutex mu_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);     // senders in the order they came
  std::function<void()> receiver_ GUARDED_BY(mu_);  // the receiver waiting for a value
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kavro
