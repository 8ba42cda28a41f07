// Test helpers of the indexer: a delete queue with its cursors, a gate that
// holds threads until the test opens it, and the log capture of
// skarvel/tests/support/log_capture.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/indexer/delete_cursor.h"
#include "skarvel/tests/support/log_capture.h"

namespace skarvel::test {

// One queued delete: at `opstamp`, `docs` more documents of `segment` go
// (as the fake delete pass counts them), or, at flush, the documents that
// `weight` matches.
struct FakeDeleteOp {
  Opstamp opstamp;
  SegmentId segment;
  uint32_t docs;
  std::shared_ptr<const Weight> weight = nullptr;
};

class FakeDeleteQueue {
 public:
  void push(FakeDeleteOp op) {
    MutexLock lock(mu_);
    ops_.push_back(op);
  }
  std::optional<FakeDeleteOp> at(size_t i) const {
    MutexLock lock(mu_);
    if (i >= ops_.size()) return std::nullopt;
    return ops_[i];
  }

 private:
  mutable Mutex mu_;
  std::vector<FakeDeleteOp> ops_ SKARVEL_GUARDED_BY(mu_);
};

class FakeCursor final : public DeleteCursor {
 public:
  FakeCursor(std::shared_ptr<FakeDeleteQueue> q, size_t pos) : q_(std::move(q)), pos_(pos) {}
  std::unique_ptr<DeleteCursor> clone() const override { return std::make_unique<FakeCursor>(q_, pos_); }
  std::optional<DeleteOperation> get() override {
    auto op = q_->at(pos_);
    return op ? std::optional<DeleteOperation>(DeleteOperation{op->opstamp, op->weight}) : std::nullopt;
  }
  void advance() override { ++pos_; }
  std::optional<FakeDeleteOp> current() const { return q_->at(pos_); }

 private:
  std::shared_ptr<FakeDeleteQueue> q_;
  size_t pos_;
};

// Opens and closes from the test thread: merges wait while it is shut.
class Gate {
 public:
  void close() {
    MutexLock lock(mu_);
    open_ = false;
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    MutexLock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return open_; });
    --waiting_;
  }
  // Blocks until `n` threads wait at the gate.
  void await_waiting(int n) {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return waiting_ >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ SKARVEL_GUARDED_BY(mu_) = true;
  int waiting_ SKARVEL_GUARDED_BY(mu_) = 0;
};

}  // namespace skarvel::test
