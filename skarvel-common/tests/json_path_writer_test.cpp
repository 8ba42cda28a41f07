/*
 * Checks building a JSON path segment by segment with JsonPathWriter, and cutting a dotted path
 * into segments with split_json_path.
 */
#include "skarvel-common/json_path_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarvel {
namespace {

using namespace std::string_literals;
using Segments = std::vector<std::string>;

TEST(JsonPathWriter, PushJoinsWithTheSeparatorAndPopRemovesIt) {
  JsonPathWriter w;
  w.push("a");
  w.push("b");
  EXPECT_EQ(w.as_str(), "a\x01" "b");
  w.pop();
  EXPECT_EQ(w.as_str(), "a");
  w.pop();
  EXPECT_EQ(w.as_str(), "");
  // Popping an empty path does nothing, so a surplus pop is harmless.
  w.pop();
  EXPECT_EQ(w.as_str(), "");
}

TEST(JsonPathWriter, ExpandedDotsArePoppedWithTheirSegment) {
  JsonPathWriter w(true);
  w.push("root");
  // With dot expansion on, the dot becomes the separator byte 0x01, yet one pop still removes both
  // parts, since they came from one push.
  w.push("k.v");
  EXPECT_EQ(w.as_str(), "root\x01k\x01v");
  w.pop();
  EXPECT_EQ(w.as_str(), "root");
  JsonPathWriter plain;
  plain.push("k.v");
  EXPECT_EQ(plain.as_str(), "k.v");
}

TEST(JsonPathWriter, KeepsMultiByteKeysWhole) {
  JsonPathWriter w;
  w.push("caf\xC3\xA9");
  w.push("\xE6\x97\xA5");
  w.pop();
  EXPECT_EQ(w.as_str(), "caf\xC3\xA9");
}

TEST(SplitJsonPath, UnescapesAndKeepsEmptySegments) {
  struct Row {
    std::string text;
    Segments want;
  };
  // A backslash makes the next character literal, even a multi-byte one, and a lone backslash at
  // the end is dropped. Empty text gives one empty segment, not none.
  const Row rows[] = {
      {"a.b\\.c", {"a", "b.c"}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a", ""}},
      {"", {""}},
      {"a\\\\b", {"a\\b"}},
      {"a\\", {"a"}},
      {"\\\xC3\xA9.x", {"\xC3\xA9", "x"}},
  };
  for (const Row& r : rows) EXPECT_EQ(split_json_path(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace skarvel
