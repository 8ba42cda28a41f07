// The writer's in-flight and published marks alone: the callbacks that run
// once the published mark reaches their target.
#include <gtest/gtest.h>

#include <map>

#include "store/write_marks.h"

namespace kavro {
namespace {

TEST(WriteMarks, ACallbackRunsOnceWhenThePublishedMarkReachesItsTargetAndNotBefore) {
  WriteMarks m;
  EXPECT_EQ(m.in_flight(), 0u);
  EXPECT_EQ(m.published(), 0u);
  EXPECT_FALSE(m.call_when_published(0, [] { ADD_FAILURE() << "already published"; }).has_value());

  std::map<const char*, int> ran;
  ASSERT_TRUE(m.call_when_published(5, [&] { ++ran["at 5"]; }));
  ASSERT_TRUE(m.call_when_published(9, [&] { ++ran["at 9"]; }));
  auto dropped = m.call_when_published(5, [&] { ++ran["forgotten"]; });
  ASSERT_TRUE(dropped);
  m.forget(*dropped);
  m.forget(*dropped);  // a second time finds nothing

  m.begin(5);
  EXPECT_EQ(m.in_flight(), 5u);
  EXPECT_EQ(m.published(), 0u);
  EXPECT_TRUE(ran.empty()) << "nothing runs before the commit ends";
  m.publish();
  EXPECT_EQ(m.published(), 5u);
  EXPECT_EQ(ran, (std::map<const char*, int>{{"at 5", 1}}));
  EXPECT_EQ(m.waiting(), 1u);

  m.begin(3);  // a batch that handed out nothing new never lowers the mark
  EXPECT_EQ(m.in_flight(), 5u);
  m.publish();
  EXPECT_EQ(ran.size(), 1u);
  m.begin(12);
  m.publish();
  m.publish();
  EXPECT_EQ(ran, (std::map<const char*, int>{{"at 5", 1}, {"at 9", 1}}));
  EXPECT_EQ(m.waiting(), 0u);
}

}  // namespace
}  // namespace kavro
