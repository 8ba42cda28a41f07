// The query errors that replies are chosen by: their texts, and their kinds
// recognised however much context was put on them on the way up.
#include <gtest/gtest.h>

#include "base/error.h"

namespace kavro {
namespace {

struct Typed {
  const char* debug;
  std::string_view debug_constant;
  Error error;
  std::string display;
  ErrorKind kind;
};

std::vector<Typed> typed() {
  return {
      {"Cancelled", Cancelled::kDebug, Cancelled::into_error(), "cancelled", ErrorKind::cancelled},
      {"Restricted", Restricted::kDebug, Restricted::into_error(), "found an event the connection may not see",
       ErrorKind::restricted},
      {"TooExpensive", TooExpensive::kDebug, TooExpensive::into_error(), "too expensive to count",
       ErrorKind::too_expensive},
  };
}

bool recognised_as(const Error& e, ErrorKind k) {
  switch (k) {
    case ErrorKind::cancelled:
      return Cancelled::is(e);
    case ErrorKind::restricted:
      return Restricted::is(e);
    case ErrorKind::too_expensive:
      return TooExpensive::is(e);
    case ErrorKind::negentropy:
      return NegentropyError::is(e);
    case ErrorKind::other:
    case ErrorKind::writer_gone:
    case ErrorKind::writer_dropped:
    case ErrorKind::writer_stopped:
    case ErrorKind::shutting_down:
    case ErrorKind::store_failed:
      break;
  }
  return false;
}

TEST(QueryErrors, DisplayTextsAreExact) {
  for (const Typed& t : typed()) {
    SCOPED_TRACE(t.debug);
    EXPECT_EQ(t.error.message(), t.display);
    EXPECT_EQ(t.debug_constant, t.debug);
    EXPECT_EQ(t.error.report(), "Error: " + t.display + "\n");
  }
}

// Passed up through code that adds context and returns it as a result.
Result<int> failing_count(const Error& cause) { return Error("counting the filter", Error(cause)); }
Result<std::string> failing_reply(const Error& cause) {
  auto n = failing_count(cause);
  if (!n) return std::move(n).error().context("answering COUNT \"q\"");
  return std::string("unreachable");
}

TEST(QueryErrors, KindsAreRecognisedThroughChainsOfContext) {
  for (const Typed& t : typed()) {
    SCOPED_TRACE(t.debug);
    Result<std::string> r = failing_reply(t.error);
    ASSERT_FALSE(r.ok());
    const Error& e = r.error();
    EXPECT_EQ(e.kind(), t.kind);
    for (ErrorKind other : {ErrorKind::cancelled, ErrorKind::restricted, ErrorKind::too_expensive})
      EXPECT_EQ(recognised_as(e, other), other == t.kind);
    // The texts stay as they are, the typed one at the bottom.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"answering COUNT \"q\"", "counting the filter", t.display}));
  }
}

TEST(QueryErrors, TheTextAloneIsNotTheKind) {
  for (const Typed& t : typed()) {
    SCOPED_TRACE(t.debug);
    Error plain(t.display);
    EXPECT_EQ(plain.kind(), ErrorKind::other);
    EXPECT_FALSE(recognised_as(plain, t.kind));
    EXPECT_FALSE(recognised_as(std::move(plain).context("wrapped"), t.kind));
  }
  EXPECT_EQ(Error::from_errno(5).kind(), ErrorKind::other);
}

}  // namespace
}  // namespace kavro
