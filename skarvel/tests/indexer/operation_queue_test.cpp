// The queue between the index writer and its workers: bounded, each batch to
// one receiver, drained after the sender goes, and never holding a sender
// for ever once nobody receives.
#include "skarvel/src/indexer/operation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace skarvel {
namespace {

AddBatch batch_of(Opstamp opstamp) {
  AddBatch b;
  b.push_back(AddOperation{opstamp, Document()});
  return b;
}

Opstamp first_opstamp(const std::optional<AddBatch>& b) {
  EXPECT_TRUE(b.has_value());
  return b ? b->front().opstamp : ~Opstamp{0};
}

TEST(OperationQueue, ReceiversDrainWhatIsQueuedInOrderThenSeeTheEnd) {
  auto [sender, receiver] = make_operation_queue(8);
  for (Opstamp i = 0; i < 3; ++i) ASSERT_FALSE(sender.send(batch_of(i)).has_value());
  { auto gone = std::move(sender); }
  for (Opstamp i = 0; i < 3; ++i) EXPECT_EQ(first_opstamp(receiver.recv()), i);
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_FALSE(receiver.recv().has_value());
}

TEST(OperationQueue, EachBatchGoesToExactlyOneOfSeveralReceivers) {
  constexpr Opstamp kBatches = 20000;
  auto [sender, receiver] = make_operation_queue(16);
  std::vector<std::vector<Opstamp>> got(3);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([r = receiver, &mine]() {
      while (std::optional<AddBatch> b = r.recv()) mine.push_back(b->front().opstamp);
    });
  }
  { auto only_the_threads = std::move(receiver); }
  for (Opstamp i = 0; i < kBatches; ++i) ASSERT_FALSE(sender.send(batch_of(i)).has_value());
  { auto gone = std::move(sender); }
  for (std::thread& t : threads) t.join();
  std::vector<Opstamp> all;
  for (const auto& mine : got) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));  // one receiver sees queue order
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kBatches);
  for (Opstamp i = 0; i < kBatches; ++i) ASSERT_EQ(all[i], i);
}

TEST(OperationQueue, AFullQueueHoldsTheSenderUntilReceiversMakeRoomAndLosesNothing) {
  auto [sender, receiver] = make_operation_queue(4);
  for (Opstamp i = 0; i < 4; ++i) ASSERT_FALSE(sender.send(batch_of(i)).has_value());
  std::atomic<bool> sent{false};
  std::thread blocked([&, s = &sender]() {
    EXPECT_FALSE(s->send(batch_of(4)).has_value());
    sent = true;
  });
  // A sender that did not wait would be done long before this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  // Taking batches frees room: the sender goes on once half is free.
  for (Opstamp i = 0; i < 2; ++i) EXPECT_EQ(first_opstamp(receiver.recv()), i);
  blocked.join();
  EXPECT_TRUE(sent.load());
  for (Opstamp i = 2; i < 5; ++i) EXPECT_EQ(first_opstamp(receiver.recv()), i);
}

TEST(OperationQueue, WithoutReceiversASendGivesItsBatchBackAlsoToASenderThatWaited) {
  auto [sender, receiver] = make_operation_queue(1);
  ASSERT_FALSE(sender.send(batch_of(0)).has_value());
  std::optional<AddBatch> returned;
  std::thread waiting([&, s = &sender]() { returned = s->send(batch_of(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto last_receiver_goes = std::move(receiver); }
  waiting.join();
  EXPECT_EQ(first_opstamp(returned), 1u);
  // And at once, on a queue that has room but nobody to take from it.
  EXPECT_EQ(first_opstamp(sender.send(batch_of(2))), 2u);
}

TEST(OperationQueue, AReceiverWaitingOnAnEmptyQueueWakesForABatchAndForTheEnd) {
  auto [sender, receiver] = make_operation_queue(4);
  std::vector<Opstamp> got;
  std::thread worker([&, r = receiver]() {
    while (std::optional<AddBatch> b = r.recv()) got.push_back(b->front().opstamp);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(sender.send(batch_of(7)).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(sender.send(batch_of(8)).has_value());
  { auto gone = std::move(sender); }
  worker.join();
  EXPECT_EQ(got, (std::vector<Opstamp>{7, 8}));
}

}  // namespace
}  // namespace skarvel
