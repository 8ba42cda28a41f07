// The writer's channel to the search indexer: bounded by the record bytes it
// holds, never blocking its senders, never losing a removal.
#include "writer/search_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro {
namespace {

using Clock = std::chrono::steady_clock;

// Stored records of these sizes from `first_seq` on, and the removed seqs.
SearchWork work(uint64_t first_seq, std::vector<size_t> record_sizes, std::vector<uint64_t> removed = {}) {
  SearchWork w;
  // Each record takes the next seq, so work(1, {10, 5}) holds seq 1 with 10 bytes and seq 2 with
  // 5. The filler is the same everywhere because these tests look only at sizes and seqs.
  for (size_t size : record_sizes) w.stored.emplace_back(first_seq++, std::make_shared<const std::string>(size, 'r'));
  w.removed = std::move(removed);
  return w;
}

// A message whose records were left out gives an empty list here, which is how the tests tell it
// from a whole one.
std::vector<uint64_t> stored_seqs(const SearchWork& w) {
  std::vector<uint64_t> out;
  for (const auto& [seq, record] : w.stored) out.push_back(seq);
  return out;
}

TEST(SearchChannel, AMessageGoesWholeUpToTheBoundAndWithoutItsRecordsPastIt) {
  struct Case {
    const char* claim;
    size_t held;  // the records of a message queued before
    size_t bytes;
    bool whole;
  };
  const Case cases[] = {
      {"exactly the bound, alone", 0, 100, true},
      {"one byte over, alone", 0, 101, false},
      {"up to the bound with what is held", 60, 40, true},
      {"one byte over with what is held", 60, 41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    SearchChannel channel(100);
    // With nothing to hold, no message is queued first, so the one under test meets an empty
    // channel.
    if (c.held > 0) ASSERT_TRUE(channel.send(work(1, {c.held})));
    // The removals are out of numeric order so that a channel that sorted them would fail the
    // check below.
    EXPECT_TRUE(channel.send(work(10, {c.bytes}, {7, 3})));
    // A message without its records adds nothing: 60 held plus 40 gives 100, but 60 plus 41 stays
    // at 60.
    EXPECT_EQ(channel.held_record_bytes(), c.held + (c.whole ? c.bytes : 0));
    EXPECT_EQ(channel.stripped(), c.whole ? 0u : 1u);
    // Messages come out in the order sent, so the earlier one has to be taken before the one under
    // test.
    if (c.held > 0) ASSERT_TRUE(channel.try_recv());
    std::optional<SearchWork> got = channel.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(stored_seqs(*got), c.whole ? std::vector<uint64_t>{10} : std::vector<uint64_t>{});
    EXPECT_EQ(got->removed, (std::vector<uint64_t>{7, 3})) << "removals always go, in their order";
    EXPECT_EQ(channel.held_record_bytes(), 0u);
  }
}

TEST(SearchChannel, AMessageOfOnlyRecordsPastTheBoundIsNotSent) {
  SearchChannel channel(100);
  ASSERT_TRUE(channel.send(work(1, {80})));
  EXPECT_TRUE(channel.send(work(2, {30}))) << "not a refusal: the channel is open";
  // 80 + 30 passes 100. The message counts as stripped even though, having no removals either, it
  // was never queued.
  EXPECT_EQ(channel.stripped(), 1u);
  EXPECT_EQ(channel.held_record_bytes(), 80u);
  ASSERT_TRUE(channel.try_recv());
  EXPECT_FALSE(channel.try_recv()) << "nothing was left to send";
  // Under the bound again, records go whole.
  EXPECT_TRUE(channel.send(work(3, {30})));
  std::optional<SearchWork> got = channel.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(stored_seqs(*got), std::vector<uint64_t>{3});
}

TEST(SearchChannel, HeldBytesGoDownAsEachKindOfReceiveTakesAMessage) {
  SearchChannel channel(1000);
  ASSERT_TRUE(channel.send(work(1, {10, 5})));
  ASSERT_TRUE(channel.send(work(3, {20}, {1})));
  ASSERT_TRUE(channel.send(work(4, {30})));
  ASSERT_TRUE(channel.send(work(5, {}, {2})));
  // 15 + 20 + 30, and 0 for the message that has only a removal.
  EXPECT_EQ(channel.held_record_bytes(), 65u);
  ASSERT_TRUE(channel.recv());
  EXPECT_EQ(channel.held_record_bytes(), 50u);
  // The deadline has already come, yet a queued message is still handed over rather than a
  // timeout.
  SearchChannel::Received r = channel.recv_until(Clock::now());
  ASSERT_EQ(r.status, SearchChannel::RecvStatus::value);
  EXPECT_EQ(r.value->removed, std::vector<uint64_t>{1});
  EXPECT_EQ(channel.held_record_bytes(), 30u);
  ASSERT_TRUE(channel.try_recv());
  EXPECT_EQ(channel.held_record_bytes(), 0u);
  ASSERT_TRUE(channel.try_recv());
  // Empty but still open, so the result is a timeout and not a disconnection.
  EXPECT_EQ(channel.recv_until(Clock::now()).status, SearchChannel::RecvStatus::timeout);
}

// Senders on several threads and no receiver: every send returns, the held
// bytes pass the bound by at most a message a sender, and every removal is
// there to be received afterwards.
TEST(SearchChannel, SendsNeverBlockWithoutAReceiverAndKeepEveryRemoval) {
  constexpr size_t kSenders = 4, kMessages = 5000, kRecord = 1024, kBound = 64 * 1024;
  SearchChannel channel(kBound);
  std::vector<std::thread> senders;
  for (size_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint64_t i = 0; i < kMessages; ++i) {
        // Each sender has its own range of seqs, such as 10000 to 14999 for sender 2, so a seq is
        // unique and can serve as an index into the vector below.
        const uint64_t seq = s * kMessages + i;
        EXPECT_TRUE(channel.send(work(seq, {kRecord}, {seq})));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_LE(channel.held_record_bytes(), kBound + kSenders * kRecord);
  // With nothing received, room is never freed: at most 64 records fill the bound and 4 more slip
  // past it, so at least 19932 of the 20000 messages lose theirs.
  EXPECT_GE(channel.stripped(), kSenders * kMessages - (kBound / kRecord + kSenders));

  std::vector<bool> removed(kSenders * kMessages, false);
  size_t records = 0;
  while (std::optional<SearchWork> w = channel.try_recv()) {
    records += w->stored.size();
    for (uint64_t seq : w->removed) {
      ASSERT_LT(seq, removed.size());
      // A removal delivered twice fails here; one that was lost shows in the count after the loop.
      EXPECT_FALSE(removed[seq]) << seq;
      removed[seq] = true;
    }
  }
  EXPECT_EQ(std::count(removed.begin(), removed.end(), true), static_cast<ptrdiff_t>(removed.size()));
  // Every message was sent with exactly one record, so each stripped message accounts for one
  // missing record.
  EXPECT_EQ(records, kSenders * kMessages - channel.stripped());
  EXPECT_EQ(channel.held_record_bytes(), 0u);
}

TEST(SearchChannel, AClosedChannelRefusesSendsAndDropsWhatItHeld) {
  SearchChannel channel(1000);
  ASSERT_TRUE(channel.send(work(1, {100}, {9})));
  channel.close();
  EXPECT_EQ(channel.held_record_bytes(), 0u);
  EXPECT_FALSE(channel.send(work(2, {10}, {8})));
  EXPECT_FALSE(channel.send(work(3, {}, {7})));
  // Too large for the bound and without removals, this would return true on an open channel with
  // nothing queued. Being closed decides first.
  EXPECT_FALSE(channel.send(work(4, {2000})));
  EXPECT_EQ(channel.held_record_bytes(), 0u);
  EXPECT_FALSE(channel.try_recv());
  EXPECT_FALSE(channel.recv()) << "disconnected: no wait";
  // The hour makes a wait obvious: a closed channel has to answer at once, whatever the deadline.
  EXPECT_EQ(channel.recv_until(Clock::now() + std::chrono::hours(1)).status,
            SearchChannel::RecvStatus::disconnected);
}

// A close that meets senders mid-send leaves the count at what is queued:
// none, rather than a count that wrapped below zero.
TEST(SearchChannel, ACloseDuringSendsLeavesNoBytesHeld) {
  // Whether the close lands in the middle of a send is up to the scheduler, so many rounds are
  // run.
  for (int round = 0; round < 200; ++round) {
    // The bound is far beyond what a round sends, so no records are stripped and each accepted
    // send adds 64 bytes.
    SearchChannel channel(size_t{1} << 40);
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (uint64_t s = 0; s < 3; ++s) {
      senders.emplace_back([&, s] {
        while (!go.load()) std::this_thread::yield();
        // Only a refused send ends this loop, so the threads can be joined only after the close.
        for (uint64_t i = 0; channel.send(work(s * 1'000'000 + i, {64})); ++i) {
        }
      });
    }
    go.store(true);
    while (channel.held_record_bytes() < 64 * 50) std::this_thread::yield();
    channel.close();
    for (std::thread& t : senders) t.join();
    // Checked after the joins, when no send can still be changing the count.
    ASSERT_EQ(channel.held_record_bytes(), 0u) << "round " << round;
  }
}

TEST(SearchFeed, TheLastCopyGoingDisconnectsTheReceiverOnceDrained) {
  // The test keeps its own reference, so the channel outlives both feeds and can still be received
  // from once they are gone.
  auto channel = std::make_shared<SearchChannel>();
  // Optionals let each copy be destroyed at a chosen point in the test.
  std::optional<SearchFeed> first(std::in_place, channel);
  std::optional<SearchFeed> second = first;
  first.reset();
  EXPECT_EQ(channel->recv_until(Clock::now()).status, SearchChannel::RecvStatus::timeout) << "a copy still sends";
  EXPECT_TRUE(second->send(work(1, {10}, {4})));
  second.reset();
  SearchChannel::Received r = channel->recv_until(Clock::now() + std::chrono::hours(1));
  ASSERT_EQ(r.status, SearchChannel::RecvStatus::value) << "what was sent comes first";
  EXPECT_EQ(r.value->removed, std::vector<uint64_t>{4});
  EXPECT_EQ(channel->recv_until(Clock::now() + std::chrono::hours(1)).status,
            SearchChannel::RecvStatus::disconnected);
  // This receive has no deadline, so it would hang if the channel still counted a sender.
  EXPECT_FALSE(channel->recv());
}

TEST(SearchFeed, ASendToAClosedChannelIsIgnored) {
  auto channel = std::make_shared<SearchChannel>();
  const SearchFeed feed(channel);
  channel->close();
  EXPECT_FALSE(feed.send(work(1, {10}, {2})));
  // The feed refers to the very channel it was given, not to a copy, which is why the close above
  // reaches it.
  EXPECT_EQ(&feed.channel(), channel.get());
}

}  // namespace
}  // namespace kavro
