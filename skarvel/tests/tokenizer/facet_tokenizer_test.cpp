/*
 * Checks that a facet path, its steps separated by NUL bytes, is cut into growing prefixes, from
 * the empty root to the whole path.
 */
#include "skarvel/src/tokenizer/facet_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarvel {
namespace {

using namespace std::string_literals;

std::vector<std::string> facet_tokens(std::string_view encoded) {
  Token token;
  FacetTokenStream stream(encoded, token);
  std::vector<std::string> out;
  stream.process([&](const Token& t) { out.push_back(t.text); });
  return out;
}

struct Row {
  std::string encoded;
  std::vector<std::string> tokens;
};

TEST(FacetTokenizer, EachTokenIsTheWholePathPrefix) {
  // Each NUL ends one prefix, so "top\0\0x" gives the root, "top", "top\0" and the whole. The s
  // suffix keeps the bytes after a NUL.
  const Row rows[] = {
      {"", {""}},
      {"a", {"", "a"}},
      {"a\0b\0c"s, {"", "a", "a\0b"s, "a\0b\0c"s}},
      {"caf\xC3\xA9\0\xE6\x97\xA5\xE6\x9C\xAC"s, {"", "caf\xC3\xA9", "caf\xC3\xA9\0\xE6\x97\xA5\xE6\x9C\xAC"s}},
      {"top\0\0x"s, {"", "top", "top\0"s, "top\0\0x"s}},
  };
  for (const Row& row : rows) EXPECT_EQ(facet_tokens(row.encoded), row.tokens);
}

TEST(FacetTokenizer, KeepsReturningFalseAfterTheLastToken) {
  Token token;
  FacetTokenStream stream("a", token);
  EXPECT_NE(stream.next(), nullptr);
  EXPECT_NE(stream.next(), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(stream.advance());
  // The last token stays readable after the stream ends.
  EXPECT_EQ(stream.token().text, "a");
}

}  // namespace
}  // namespace skarvel
