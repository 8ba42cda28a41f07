// The writer's channel to the search indexer. It never makes the writer wait:
// it is bounded by the bytes of the records it holds, and over the bound a
// message goes without its stored records, which the indexer then reads from
// the store when it reaches their seqs. Removals are never dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include <string>

namespace kavro {

// The search indexer's work: events stored (store order, each with its
// encoded record) and seqs removed.
struct SearchWork {
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> stored;
  std::vector<uint64_t> removed;
};

class SearchChannel {
 public:
  static constexpr size_t kMaxRecordBytes = size_t{64} << 20;
  using Received = Channel<SearchWork>::Received;
  using RecvStatus = Channel<SearchWork>::RecvStatus;

  explicit SearchChannel(size_t max_record_bytes = kMaxRecordBytes);

  // Never blocks. When the records already held and this message's would
  // pass the bound, the message is sent without its records (and not at all
  // when it then holds nothing). False once the receiver has closed it.
  bool send(SearchWork work);

  // ---- the receiving side (one receiver) ----
  // A value, a timeout at `deadline`, or disconnected once drained.
  Received recv_until(std::chrono::steady_clock::time_point deadline);
  // Waits without a deadline; none once disconnected and drained.
  std::optional<SearchWork> recv();
  std::optional<SearchWork> try_recv();
  // The receiver is gone: later sends fail and what is queued is dropped.
  void close();

  // Every sender is gone (SearchFeed's last copy calls it).
  void drop_senders();
  // The records' bytes queued now.
  size_t held_record_bytes() const;
  // Messages sent without their records so far.
  uint64_t stripped() const;

 private:
  // Counts a received message's records out of the held bytes.
  Received taken(Received r);

  const size_t max_record_bytes_;
  Channel<SearchWork> channel_;
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> stripped_{0};
};

// The senders' side: copies share one link, and when the last goes the
// channel is disconnected for its receiver. A send to an indexer that is
// gone is ignored.
class SearchFeed {
 public:
  explicit SearchFeed(std::shared_ptr<SearchChannel> channel);
  bool send(SearchWork work) const { return link_->channel->send(std::move(work)); }
  SearchChannel& channel() const { return *link_->channel; }

 private:
  struct Link {
    explicit Link(std::shared_ptr<SearchChannel> c) : channel(std::move(c)) {}
    ~Link() { channel->drop_senders(); }
    std::shared_ptr<SearchChannel> channel;
  };
  std::shared_ptr<Link> link_;
};

}  // namespace kavro
