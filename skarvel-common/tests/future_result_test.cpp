// The one-shot answer between threads: what a waiter gets when the answer
// comes, comes from another thread, or never comes.
#include "skarvel-common/future_result.h"

#include <gtest/gtest.h>

#include <thread>

namespace skarvel {
namespace {

TEST(FutureResult, AReadyFutureReturnsItsValueOrItsErrorAtOnce) {
  EXPECT_EQ(*FutureResult<int>::ready(7).wait(), 7);
  // ready takes an error as well as a value, and wait then hands back that error with its kind and
  // message.
  const Result<int> err = FutureResult<int>::ready(SkarvelError::invalid_argument("no")).wait();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(err.error().message(), "no");
}

TEST(FutureResult, TheSentAnswerReachesTheWaiterUnchangedAcrossThreads) {
  // The text given to pending is kept for a sender that goes away without answering; here an
  // answer is sent, so "lost" must not appear.
  auto [future, sender] = FutureResult<int>::pending("lost");
  std::thread t([s = std::move(sender)]() mutable { s.send(SkarvelError::schema_error("bad field")); });
  const Result<int> got = std::move(future).wait();
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(got.error().message(), "bad field");
}

TEST(FutureResult, ASenderDroppedUnansweredGivesSystemErrorWithTheFailureText) {
  auto [future, sender] = FutureResult<void>::pending("A task vanished.");
  // The sender moves into a local that dies at the end of the lambda with nothing sent, and that
  // wakes the waiter. The lambda is mutable because a const capture could not be moved from.
  std::thread t([s = std::move(sender)]() mutable { OneShotSender<void> gone = std::move(s); });
  const Result<void> got = std::move(future).wait();
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SkarvelError::Kind::SystemError);
  EXPECT_EQ(got.error().message(), "A task vanished.");
}

TEST(FutureResult, AnAnswerSentBeforeTheWaitIsKeptAndADroppedFutureDiscardsIt) {
  auto [future, sender] = FutureResult<int>::pending("lost");
  // Nobody is waiting yet, so the answer has to be stored until wait collects it.
  sender.send(3);
  EXPECT_EQ(*std::move(future).wait(), 3);

  // The future is moved into a block that ends at once, which leaves the sender without a
  // receiver.
  auto [unwaited, later] = FutureResult<int>::pending("lost");
  { FutureResult<int> dropped = std::move(unwaited); }
  later.send(4);  // no receiver: discarded, no crash
}

}  // namespace
}  // namespace skarvel
