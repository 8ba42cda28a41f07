// A least-recently-used map of a fixed capacity: a get marks its entry most
// recently used, a put past the capacity drops the least recently used one.
// Not thread-safe: its owner locks around it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace skarvel {

template <typename K, typename V>
class LruCache {
 public:
  // REQUIRES: capacity > 0.
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  size_t len() const { return map_.size(); }
  size_t capacity() const { return capacity_; }

  // A copy of the value, which becomes the most recently used.
  std::optional<V> get(const K& key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Sets the key's value (replacing one it had) as the most recently used.
  void put(const K& key, V value) {
    if (const auto it = map_.find(key); it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (map_.size() == capacity_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    map_.emplace(key, order_.begin());
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<K, typename Order::iterator> map_;
};

}  // namespace skarvel
