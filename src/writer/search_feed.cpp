#include "writer/search_feed.h"

namespace kavro {

namespace {

size_t record_bytes(const SearchWork& work) {
  size_t n = 0;
  for (const auto& [seq, record] : work.stored) n += record ? record->size() : 0;
  return n;
}

}  // namespace

SearchChannel::SearchChannel(size_t max_record_bytes) : max_record_bytes_(max_record_bytes) {}

bool SearchChannel::send(SearchWork work) {
  size_t bytes = record_bytes(work);
  // Another sender may add between the load and the add: the bound is then
  // passed by at most one message per sender, which is all a bound on bytes
  // the writer never waits for needs.
  if (bytes > 0 && held_.load(std::memory_order_relaxed) + bytes > max_record_bytes_) {
    work.stored.clear();
    bytes = 0;
    stripped_.fetch_add(1, std::memory_order_relaxed);
    if (work.removed.empty()) return !channel_.closed();
  }
  held_.fetch_add(bytes, std::memory_order_relaxed);
  if (std::optional<SearchWork> back = channel_.try_send(std::move(work))) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

SearchChannel::Received SearchChannel::taken(Received r) {
  if (r.value) held_.fetch_sub(record_bytes(*r.value), std::memory_order_relaxed);
  return r;
}

SearchChannel::Received SearchChannel::recv_until(std::chrono::steady_clock::time_point deadline) {
  return taken(channel_.recv_until(deadline));
}

std::optional<SearchWork> SearchChannel::recv() {
  std::optional<SearchWork> v = channel_.recv();
  if (v) held_.fetch_sub(record_bytes(*v), std::memory_order_relaxed);
  return v;
}

std::optional<SearchWork> SearchChannel::try_recv() { return std::move(taken(channel_.poll()).value); }

void SearchChannel::close() {
  // Counts out what it drops rather than zeroing: a sender between its add
  // and a refused send takes its own bytes back afterwards.
  for (const SearchWork& work : channel_.close_and_drain())
    held_.fetch_sub(record_bytes(work), std::memory_order_relaxed);
}

void SearchChannel::drop_senders() { channel_.drop_senders(); }

size_t SearchChannel::held_record_bytes() const { return held_.load(std::memory_order_relaxed); }

uint64_t SearchChannel::stripped() const { return stripped_.load(std::memory_order_relaxed); }

SearchFeed::SearchFeed(std::shared_ptr<SearchChannel> channel) : link_(std::make_shared<Link>(std::move(channel))) {}

}  // namespace kavro
