// The answer to work handed to another thread: a one-shot channel whose
// receiving end is a FutureResult. The sending end answers once; when it goes
// away without answering (a task dropped unrun, a thread that failed), the
// waiter gets SystemError with the failure text the future was made with, so
// a wait never hangs on a lost answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"

namespace skarvel {

namespace future_detail {

template <typename T>
struct Slot {
  Mutex mu;
  CondVar cv;
  std::optional<Result<T>> answer SKARVEL_GUARDED_BY(mu);
  bool sender_gone SKARVEL_GUARDED_BY(mu) = false;
};

}  // namespace future_detail

// The sending end: move-only, answers at most once.
template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      hang_up();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { hang_up(); }

  // Hands the answer to the waiter; without one it is discarded. The sender
  // is spent afterwards. REQUIRES: not spent.
  void send(Result<T> answer) {
    SKARVEL_CHECK(slot_ != nullptr, "a one-shot answer was sent twice");
    std::shared_ptr<future_detail::Slot<T>> slot = std::move(slot_);
    MutexLock lock(slot->mu);
    slot->answer.emplace(std::move(answer));
    slot->cv.notify_all();
  }

 private:
  template <typename U>
  friend class FutureResult;
  explicit OneShotSender(std::shared_ptr<future_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  void hang_up() {
    if (slot_ == nullptr) return;
    std::shared_ptr<future_detail::Slot<T>> slot = std::move(slot_);
    MutexLock lock(slot->mu);
    slot->sender_gone = true;
    slot->cv.notify_all();
  }
  std::shared_ptr<future_detail::Slot<T>> slot_;
};

template <typename T>
class [[nodiscard]] FutureResult {
 public:
  // A future that already holds its answer.
  static FutureResult ready(Result<T> answer) {
    auto slot = std::make_shared<future_detail::Slot<T>>();
    {
      MutexLock lock(slot->mu);
      slot->answer.emplace(std::move(answer));
    }
    return FutureResult(std::move(slot), std::string());
  }
  // A future waiting on the returned sender; `failure_text` is the
  // SystemError's text when the sender goes away unanswered.
  static std::pair<FutureResult, OneShotSender<T>> pending(std::string failure_text) {
    auto slot = std::make_shared<future_detail::Slot<T>>();
    return {FutureResult(slot, std::move(failure_text)), OneShotSender<T>(slot)};
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;
  FutureResult(const FutureResult&) = delete;
  FutureResult& operator=(const FutureResult&) = delete;

  // Blocks until the answer arrives and returns it unchanged, or returns
  // SystemError(failure text) once the sender is gone unanswered. Dropping
  // a future unwaited is fine: the answer is then discarded.
  Result<T> wait() && {
    MutexLock lock(slot_->mu);
    slot_->cv.wait(slot_->mu, [&]() SKARVEL_REQUIRES(slot_->mu) { return slot_->answer || slot_->sender_gone; });
    if (slot_->answer) return std::move(*slot_->answer);
    return SkarvelError::system_error(failure_text_);
  }

 private:
  FutureResult(std::shared_ptr<future_detail::Slot<T>> slot, std::string failure_text)
      : slot_(std::move(slot)), failure_text_(std::move(failure_text)) {}
  std::shared_ptr<future_detail::Slot<T>> slot_;
  std::string failure_text_;
};

}  // namespace skarvel
