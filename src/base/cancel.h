// A cancellation flag shared between the code that may call a piece of work
// off and the work itself, which looks at it now and then and stops.
#pragma once

#include <atomic>
#include <memory>

namespace kavro {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<std::atomic<bool>>(false)) {}

  // Every copy sees it.
  void cancel() const { state_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return state_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace kavro
