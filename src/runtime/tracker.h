// Counts pieces of work that are still running, so that shutdown can wait for
// them: each holds a token while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace kavro {

class TaskTracker {
 public:
  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& o) noexcept;
    ~Token();

   private:
    friend class TaskTracker;
    struct State;
    explicit Token(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  TaskTracker();
  // A token held until it is dropped; tokens may outlive the tracker.
  Token track();
  size_t active() const;
  // Waits until no token is left, at most `timeout`; true when none is.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Token::State> state_;
};

}  // namespace kavro
