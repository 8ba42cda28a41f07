// One value from any thread to one awaiting coroutine: the reply of work
// handed to a preparing thread, the writer or the write-policy plugin. Only
// async translation units include this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/thread_annotations.h"
#include "runtime/asio.h"

namespace kavro {

// One value from any thread to one awaiting coroutine, which resumes on its
// own executor. The sender released without sending closes the channel.
template <typename T>
class AsyncOneShot {
  struct State {
    Mutex mu;
    bool done GUARDED_BY(mu) = false;
    std::optional<T> value GUARDED_BY(mu);
    std::function<void(std::optional<T>)> waiter GUARDED_BY(mu);
  };

 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { close(); }
    void send(T value) { finish(std::optional<T>(std::move(value))); }
    // Closes without a value; nothing once sent or closed.
    void close() { finish(std::nullopt); }

   private:
    friend class AsyncOneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void finish(std::optional<T> value) {
      std::shared_ptr<State> s = std::move(state_);
      state_.reset();
      if (!s) return;
      std::function<void(std::optional<T>)> waiter;
      {
        MutexLock lock(s->mu);
        if (!s->waiter) {
          s->value = std::move(value);
          s->done = true;
          return;
        }
        waiter = std::move(s->waiter);
        s->waiter = nullptr;
        s->done = true;
      }
      waiter(std::move(value));
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // The value, or none when the sender went away without one. Awaited once.
    Awaitable<std::optional<T>> wait() {
      auto init = [s = state_](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [h](std::optional<T> v) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, v = std::move(v)]() mutable { std::move (*h)(std::move(v)); });
        };
        std::optional<T> ready;
        {
          MutexLock lock(s->mu);
          if (!s->done) {
            s->waiter = std::move(resume);
            return;
          }
          ready = std::move(s->value);
        }
        resume(std::move(ready));
      };
      return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(init, asio::use_awaitable);
    }

   private:
    friend class AsyncOneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

};

}  // namespace kavro
