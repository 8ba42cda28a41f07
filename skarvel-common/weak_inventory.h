// A registry of shared values that counts how many are alive: tracking a
// value hands out the only strong handle on it, the registry keeps a weak
// reference, and a condition is signalled whenever a value is tracked or its
// last handle goes. Copies of an inventory are handles on the same registry.
//
// The last handle's drop takes the registry's mutex, so nothing here lets a
// handle go while holding it; callers must not drop one under it either.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"

namespace skarvel {

template <typename T>
class WeakInventory {
 public:
  using Tracked = std::shared_ptr<const T>;

  // `value` counts as alive until the last copy of the returned handle goes.
  Tracked track(T value) const {
    Tracked handle(new T(std::move(value)), Release{std::weak_ptr<Core>(core_)});
    {
      MutexLock lock(core_->mu);
      core_->compact_if_sparse();
      core_->entries.push_back(handle);
      ++core_->live;
    }
    core_->cv.notify_all();
    return handle;
  }

  // Handles on every value still alive, in the registry's order.
  std::vector<Tracked> list() const {
    std::vector<Tracked> out;
    MutexLock lock(core_->mu);
    core_->compact_if_sparse();
    for (const std::weak_ptr<const T>& w : core_->entries)
      if (Tracked t = w.lock()) out.push_back(std::move(t));
    return out;
  }

  size_t live_count() const {
    MutexLock lock(core_->mu);
    return core_->live;
  }

  void wait_until_none() const {
    MutexLock lock(core_->mu);
    core_->cv.wait(core_->mu, [&]() SKARVEL_REQUIRES(core_->mu) { return core_->live == 0; });
  }

 private:
  struct Core {
    // Dead entries go once they are half the list or more, each replaced by
    // the last entry, so the list stays within twice the live count without
    // a pass per drop.
    void compact_if_sparse() SKARVEL_REQUIRES(mu) {
      if (entries.empty() || entries.size() < 2 * live) return;
      for (size_t i = 0; i < entries.size();) {
        if (entries[i].expired()) {
          entries[i] = std::move(entries.back());
          entries.pop_back();
        } else {
          ++i;
        }
      }
    }
    Mutex mu;
    CondVar cv;
    std::vector<std::weak_ptr<const T>> entries SKARVEL_GUARDED_BY(mu);
    size_t live SKARVEL_GUARDED_BY(mu) = 0;
  };

  // The handle's deleter sees the registry weakly: the deleter lives as long
  // as the handle's control block, which the registry's weak entry keeps, so
  // a strong reference would be a cycle. A value that outlives its registry
  // counts nothing.
  struct Release {
    std::weak_ptr<Core> core;
    void operator()(const T* gone) const {
      if (std::shared_ptr<Core> c = core.lock()) {
        {
          MutexLock lock(c->mu);
          SKARVEL_CHECK(c->live > 0, "a tracked value released more often than tracked");
          --c->live;
          c->compact_if_sparse();
        }
        c->cv.notify_all();
      }
      delete gone;
    }
  };

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace skarvel
