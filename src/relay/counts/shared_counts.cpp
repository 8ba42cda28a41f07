/*
 * Lets identical COUNTs wait for one result instead of each running its own. A request is hashed
 * to a key, the table gives the cell for that key, and the request's waiter is woken at once or
 * queued in the cell. The waiter told `fill` must end its turn with fill or give_up, else the flag
 * stays set and the queue stands still. Waiters are woken after the cell's mutex is released. The
 * table's mutex may be held while a cell's is taken, as in the sweep, but not the other way round.
 */
#include "relay/counts/shared_counts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "filter/filter.h"
#include "relay/state.h"

namespace kavro {

CountKey count_sharing_key(std::span<const Filter> filters) {
  // Each filter's debug text renders every field with its strings quoted, so
  // the texts joined with their count cannot run into one another.
  std::string text = std::to_string(filters.size());
  // The order counts: the same filters listed in another order give another key and are counted
  // apart.
  for (const Filter& f : filters) {
    text += '\n';
    text += f.debug();
  }
  CountKey key;
  sha256(text, key.data());
  return key;
}

bool count_may_share(std::span<const Filter> filters) {
  for (const Filter& f : filters) {
    // One filter with ids rules out the whole request, even when the others have none.
    if (f.ids) return false;
  }
  return true;
}

std::shared_ptr<SharedCounts> new_shared_counts() { return std::make_shared<SharedCounts>(); }

// ---- the cell ----

std::shared_ptr<SharedCount::Waiter> SharedCount::next_filler_locked() {
  if (value_ || filling_ || waiters_.empty()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  // Set under the lock, before the waiter hears of it: a request that arrives between the unlock
  // and the wake sees the flag and queues, so there is no second filler.
  filling_ = true;
  return w;
}

void SharedCount::wait(const std::shared_ptr<Waiter>& w) {
  Turn turn;
  {
    MutexLock lock(mu_);
    if (value_) {
      turn = Turn::filled;
    } else if (!filling_ && waiters_.empty()) {
      filling_ = true;
      turn = Turn::fill;
    } else {
      waiters_.push_back(w);
      return;
    }
  }
  w->wake(turn);
}

void SharedCount::withdraw(const std::shared_ptr<Waiter>& w) {
  {
    MutexLock lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    // Not queued means that wait, fill or give_up has taken charge of its wake. A waiter that was
    // given the right to fill keeps it here and still has to use it or give it up.
    if (it == waiters_.end()) return;
    waiters_.erase(it);
  }
  w->wake(Turn::cancelled);
}

void SharedCount::fill(CountResult value) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    MutexLock lock(mu_);
    filling_ = false;
    if (value_) return;
    value_ = std::move(value);
    woken.swap(waiters_);
  }
  for (const auto& w : woken) w->wake(Turn::filled);
}

void SharedCount::give_up() {
  std::shared_ptr<Waiter> next;
  {
    MutexLock lock(mu_);
    filling_ = false;
    // With nobody queued this gives null and the right lies free, so the next call of wait gets it
    // at once.
    next = next_filler_locked();
  }
  if (next) next->wake(Turn::fill);
}

std::optional<CountResult> SharedCount::value() const {
  MutexLock lock(mu_);
  return value_;
}

bool SharedCount::idle_and_empty() const {
  MutexLock lock(mu_);
  return !value_ && !filling_ && waiters_.empty();
}

void SharedCount::keep_until_once(Clock::time_point t) {
  MutexLock lock(mu_);
  if (!keep_until_) keep_until_ = t;
}

std::optional<SharedCount::Clock::time_point> SharedCount::keep_until() const {
  MutexLock lock(mu_);
  return keep_until_;
}

// ---- the table ----

SharedCounts::SharedCounts(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

size_t SharedCounts::KeyHash::operator()(const CountKey& k) const noexcept {
  size_t h;
  // The key is a SHA-256 digest, whose leading bytes are already evenly spread, so they need no
  // more mixing.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool SharedCounts::stale_locked(const SharedCount& c, Clock::time_point now) const {
  const auto until = c.keep_until();
  // A cell without an instant is never stale; one kept until second 400 is live at 399 and stale
  // at 400.
  return until && now >= *until;
}

std::shared_ptr<SharedCount> SharedCounts::entry_for(const CountKey& key) {
  const Clock::time_point now = now_();
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && !stale_locked(*it->second, now)) return it->second;
  if (entries_.size() >= kMaxEntries) {
    // Stale results go, and so do empty cells nobody holds any more (a filler
    // cancelled mid-count leaves one): else they would fill the table for good.
    // References are only taken under this lock, so a count of 1 stays 1.
    std::erase_if(entries_, [&](const auto& kv) REQUIRES(mu_) {
      const SharedCount& c = *kv.second;
      return stale_locked(c, now) || (kv.second.use_count() == 1 && c.idle_and_empty());
    });
    if (entries_.size() >= kMaxEntries) return nullptr;
  }
  auto fresh = std::make_shared<SharedCount>();
  // Replaces a stale entry under the same key. Requests that still hold the old cell keep it
  // alive, which is why remove_if_same compares the pointer: a late one must not drop this newer
  // cell.
  entries_.insert_or_assign(key, fresh);
  return fresh;
}

void SharedCounts::remove_if_same(const CountKey& key, const SharedCount* entry) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.get() == entry) entries_.erase(it);
}

size_t SharedCounts::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace kavro
