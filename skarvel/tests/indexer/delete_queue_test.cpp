// The delete queue: what each cursor reads and when, that the operations
// are stored once and freed when no cursor can reach them, a pusher beside
// reading threads, and a very long chain of blocks freed at once.
#include "skarvel/src/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "skarvel/src/query/weight.h"

namespace skarvel {
namespace {

// A delete whose query is never run here: the queue only carries it.
class CarriedWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView&, Score) const override {
    return SkarvelError::internal_error("a queued weight was run");
  }
  Result<Explanation> explain(const SegmentView&, DocId doc) const override { return document_does_not_match(doc); }
};

class DeleteQueueTest : public ::testing::Test {
 protected:
  void push(Opstamp opstamp) const { queue_.push({opstamp, weight_}); }
  // The opstamps a cursor reads from where it stands to the end.
  static std::vector<Opstamp> drain(DeleteCursor& cursor) {
    std::vector<Opstamp> out;
    while (const std::optional<DeleteOperation> op = cursor.get()) {
      out.push_back(op->opstamp);
      EXPECT_TRUE(cursor.advance());
    }
    return out;
  }
  // References to the weight held by queued operations.
  long queued_copies() const { return weight_.use_count() - 1; }

  std::shared_ptr<const Weight> weight_ = std::make_shared<CarriedWeight>();
  DeleteQueue queue_;
};

TEST_F(DeleteQueueTest, ACursorOnAnEmptyQueueReadsEachOperationPushedAfterItOnce) {
  std::unique_ptr<DeleteCursor> cursor = queue_.cursor();
  EXPECT_FALSE(cursor->get().has_value());
  push(3);
  const std::optional<DeleteOperation> op = cursor->get();
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->opstamp, 3u);
  EXPECT_EQ(op->target, weight_);
  // get never moves the cursor.
  EXPECT_EQ(cursor->pending_opstamp(), 3u);
  EXPECT_TRUE(cursor->advance());
  EXPECT_FALSE(cursor->get().has_value());
  push(4);
  push(5);
  EXPECT_EQ(drain(*cursor), (std::vector<Opstamp>{4, 5}));
}

TEST_F(DeleteQueueTest, AdvanceAtTheEndSaysSoAndDoesNotMove) {
  std::unique_ptr<DeleteCursor> cursor = queue_.cursor();
  EXPECT_FALSE(cursor->advance());
  push(7);
  // Had the failed advance moved, 7 would be skipped.
  EXPECT_EQ(cursor->pending_opstamp(), 7u);
  EXPECT_TRUE(cursor->advance());
  EXPECT_FALSE(cursor->advance());
  EXPECT_FALSE(cursor->get().has_value());
}

TEST_F(DeleteQueueTest, ANewCursorGetsThePendingOperationsButNotThoseAnotherCursorFroze) {
  std::unique_ptr<DeleteCursor> early = queue_.cursor();
  push(1);
  push(2);
  // Still pending: a cursor made now reads them too.
  std::unique_ptr<DeleteCursor> pending_reader = queue_.cursor();
  EXPECT_EQ(drain(*early), (std::vector<Opstamp>{1, 2}));
  // Frozen into a block by that read: a cursor made now starts after them.
  std::unique_ptr<DeleteCursor> late = queue_.cursor();
  push(3);
  EXPECT_EQ(drain(*pending_reader), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(*late), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(*early), (std::vector<Opstamp>{3}));
}

TEST_F(DeleteQueueTest, CursorsAtTheSameEndReadOneStoredCopyOfEachOperationInPushOrder) {
  std::vector<std::unique_ptr<DeleteCursor>> cursors;
  for (int i = 0; i < 3; ++i) cursors.push_back(queue_.cursor());
  for (Opstamp o = 10; o < 15; ++o) push(o);
  EXPECT_EQ(queued_copies(), 5);
  // The first read freezes the pending list; the others follow its link.
  for (auto& c : cursors) EXPECT_EQ(drain(*c), (std::vector<Opstamp>{10, 11, 12, 13, 14}));
  EXPECT_EQ(queued_copies(), 5) << "an operation is stored once, whatever the number of readers";
}

TEST_F(DeleteQueueTest, ACloneStartsWhereItsOriginalStandsAndMovesOnItsOwn) {
  std::unique_ptr<DeleteCursor> original = queue_.cursor();
  push(1);
  push(2);
  push(3);
  ASSERT_TRUE(original->advance());
  std::unique_ptr<DeleteCursor> copy = original->clone();
  EXPECT_EQ(drain(*copy), (std::vector<Opstamp>{2, 3}));
  EXPECT_EQ(original->pending_opstamp(), 2u);
  push(4);
  EXPECT_EQ(drain(*original), (std::vector<Opstamp>{2, 3, 4}));
  EXPECT_EQ(drain(*copy), (std::vector<Opstamp>{4}));
}

struct SkipCase {
  const char* name;
  Opstamp target;
  std::optional<Opstamp> stops_on;
};

class DeleteQueueSkip : public DeleteQueueTest, public ::testing::WithParamInterface<SkipCase> {};

// Queued: 5, 7, 9, with the cursor standing on 5.
TEST_P(DeleteQueueSkip, SkipToStopsOnTheFirstOperationStampedAtOrAfterTheTarget) {
  std::unique_ptr<DeleteCursor> cursor = queue_.cursor();
  for (Opstamp o : {5, 7, 9}) push(o);
  cursor->skip_to(GetParam().target);
  EXPECT_EQ(cursor->pending_opstamp(), GetParam().stops_on);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteQueueSkip,
                         ::testing::Values(SkipCase{"BelowTheCurrentDoesNotMove", 1, 5},
                                           SkipCase{"AtTheCurrentDoesNotMove", 5, 5},
                                           SkipCase{"BetweenStopsOnTheNext", 6, 7},
                                           SkipCase{"OnALaterOneStopsThere", 9, 9},
                                           SkipCase{"AboveEveryOneEndsAtTheEnd", 100, std::nullopt}),
                         [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

TEST_F(DeleteQueueTest, SkipToOnAnEmptyQueueStaysAndLaterOperationsAreRead) {
  std::unique_ptr<DeleteCursor> cursor = queue_.cursor();
  cursor->skip_to(50);
  push(60);
  EXPECT_EQ(cursor->pending_opstamp(), 60u);
}

TEST_F(DeleteQueueTest, OperationsAreFreedOnceNoCursorCanReachThem) {
  std::unique_ptr<DeleteCursor> a = queue_.cursor();
  std::unique_ptr<DeleteCursor> b = queue_.cursor();
  push(1);
  EXPECT_EQ(drain(*a), std::vector<Opstamp>{1});
  push(2);
  EXPECT_EQ(drain(*a), std::vector<Opstamp>{2});
  // b still stands before both blocks.
  EXPECT_EQ(queued_copies(), 2);
  EXPECT_EQ(b->pending_opstamp(), 1u);
  ASSERT_TRUE(b->advance());
  EXPECT_EQ(b->pending_opstamp(), 2u);  // onto the second block: the first goes
  EXPECT_EQ(queued_copies(), 1);
  b.reset();
  a.reset();
  EXPECT_EQ(queued_copies(), 0);
}

TEST_F(DeleteQueueTest, WithEveryCursorGoneOperationsPushedMeanwhileReachTheNextCursor) {
  std::unique_ptr<DeleteCursor> first = queue_.cursor();
  push(1);
  EXPECT_EQ(drain(*first), std::vector<Opstamp>{1});
  first.reset();
  push(2);
  push(3);
  std::unique_ptr<DeleteCursor> next = queue_.cursor();
  EXPECT_EQ(drain(*next), (std::vector<Opstamp>{2, 3}));
  // A handle copy is the same queue.
  const DeleteQueue copy = queue_;
  copy.push({4, weight_});
  EXPECT_EQ(drain(*next), std::vector<Opstamp>{4});
}

// A million blocks of one operation each behind a cursor that never moved,
// dropped at once: freeing each block from the one before would recurse a
// million deep and overflow the stack.
TEST_F(DeleteQueueTest, AMillionBlockChainIsFreedWhenItsLastCursorGoes) {
  constexpr Opstamp kBlocks = 1'000'000;
  std::unique_ptr<DeleteCursor> lagging = queue_.cursor();
  std::unique_ptr<DeleteCursor> reader = queue_.cursor();
  for (Opstamp o = 0; o < kBlocks; ++o) {
    push(o);
    // Reading each one on its own freezes it into a block of its own.
    ASSERT_TRUE(reader->advance());
  }
  EXPECT_EQ(queued_copies(), static_cast<long>(kBlocks));
  EXPECT_EQ(lagging->pending_opstamp(), 0u);
  lagging.reset();
  EXPECT_EQ(queued_copies(), 1) << "only the block the reader stands on is left";
  reader.reset();
  EXPECT_EQ(queued_copies(), 0);
}

// One thread pushes while cursors on other threads read as they come:
// each reads every operation exactly once, in push order.
TEST(DeleteQueueConcurrency, ReadersOnThreadsSeeEveryOperationOfAPusherInOrder) {
  constexpr Opstamp kOps = 20'000;
  constexpr int kReaders = 4;
  DeleteQueue queue;
  const std::shared_ptr<const Weight> weight = std::make_shared<CarriedWeight>();
  std::vector<std::unique_ptr<DeleteCursor>> cursors;
  for (int r = 0; r < kReaders; ++r) cursors.push_back(queue.cursor());
  std::vector<std::vector<Opstamp>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::unique_ptr<DeleteCursor> cursor = std::move(cursors[r]);
      while (seen[r].size() < kOps) {
        const std::optional<DeleteOperation> op = cursor->get();
        if (!op) {
          std::this_thread::yield();
          continue;
        }
        seen[r].push_back(op->opstamp);
        cursor->advance();
        // Half the readers go on through a clone now and then, as entries
        // handed between threads do.
        if (r % 2 == 1 && seen[r].size() % 1000 == 0) cursor = cursor->clone();
      }
    });
  }
  std::thread pusher([&] {
    for (Opstamp o = 0; o < kOps; ++o) queue.push({o, weight});
  });
  pusher.join();
  for (std::thread& t : readers) t.join();
  std::vector<Opstamp> all(kOps);
  for (Opstamp o = 0; o < kOps; ++o) all[o] = o;
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(seen[r], all) << "reader " << r;
}

}  // namespace
}  // namespace skarvel
