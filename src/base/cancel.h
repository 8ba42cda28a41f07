// Cancellation flags in a tree: the code that may call a piece of work off
// cancels its token, and the work looks at the token now and then and stops.
// Cancelling a token cancels every child made from it, and theirs, but never
// its parent. Code that waits can ask to be told (on_cancel).
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class CancelCallback;

class CancelToken {
 public:
  // A root token, not cancelled.
  CancelToken();

  // A new token cancelled together with this one (and on its own by its own
  // cancel()). A child of a cancelled token starts cancelled.
  CancelToken child() const;

  // Every copy sees it; the token's children are cancelled before it returns.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `fn` once when the token is cancelled: at once on this thread when it
  // already is, else on the thread that cancels it. `fn` must not destroy the
  // returned registration itself.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A registration of on_cancel: dropping it means the callback will not run; if
// it is running on another thread right then, dropping waits for it to end.
class CancelCallback {
 public:
  CancelCallback();
  CancelCallback(CancelCallback&&) noexcept;
  CancelCallback& operator=(CancelCallback&&) noexcept;
  ~CancelCallback();

  struct Impl;

 private:
  friend class CancelToken;
  explicit CancelCallback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Owns a token and cancels it when dropped (a moved-from one cancels nothing).
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancelToken token) : token_(std::move(token)) {}
  CancelOnDrop(CancelOnDrop&& o) noexcept : token_(std::move(o.token_)) { o.token_.reset(); }
  CancelOnDrop& operator=(CancelOnDrop&& o) noexcept {
    if (this != &o) {
      if (token_) token_->cancel();
      token_ = std::move(o.token_);
      o.token_.reset();
    }
    return *this;
  }
  ~CancelOnDrop() {
    if (token_) token_->cancel();
  }
  const CancelToken& token() const { return *token_; }

 private:
  std::optional<CancelToken> token_;
};

}  // namespace kavro
