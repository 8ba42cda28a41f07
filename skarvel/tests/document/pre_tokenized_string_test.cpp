/*
 * Checks the JSON form of a string that carries its own tokens, and the stream that plays those
 * tokens back. The first group writes values with to_json, reads them with from_json and compares
 * the two; it also feeds in other accepted spellings and a list of refused ones. The second group
 * builds a PreTokenizedStream from such a value and steps through it with advance or next. The
 * current token may be read only after the first advance.
 */
#include "skarvel/src/document/pre_tokenized_string.h"

#include <gtest/gtest.h>

#include <string>

namespace skarvel {
namespace {

// The length comes last so that it can default to 1, the usual span of a token; the JSON array
// form has text and length in this same order.
Token token(size_t from, size_t to, size_t position, std::string text, size_t length = 1) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = position;
  t.text = std::move(text);
  t.position_length = length;
  return t;
}

// The reference value: its exact JSON is fixed in the first test, and the alternative spellings
// further down must all read back equal to it.
PreTokenizedString hi() { return {"hi", {token(0, 2, 0, "hi")}}; }

TEST(PreTokenizedString, WritesTheCompactFormWithMembersInFieldOrder) {
  EXPECT_EQ(hi().to_json(),
            R"({"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]})");
}

TEST(PreTokenizedString, WithoutTokensWritesAnEmptyListAndReadsBackEqual) {
  const PreTokenizedString empty{"nothing to see", {}};
  EXPECT_EQ(empty.to_json(), R"({"text":"nothing to see","tokens":[]})");
  const auto back = PreTokenizedString::from_json(empty.to_json());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, empty);
}

TEST(PreTokenizedString, LargeNumbersAndSeveralTokensRoundTrip) {
  // "new york" starts at the same position as "new" and spans two, so tokens may overlap and need
  // not be ordered by offset. UINT64_MAX would lose its low bits if a number were read through a
  // double.
  const PreTokenizedString s{"new york city",
                             {token(0, 3, 0, "new"), token(4, 8, 1, "york"), token(0, 8, 0, "new york", 2),
                              token(9, 13, UINT64_MAX, "city", UINT64_MAX)}};
  const auto back = PreTokenizedString::from_json(s.to_json());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(PreTokenizedString, AQuoteALineBreakAndControlsAreEscapedAndRestored) {
  const PreTokenizedString s{"say \"hi\"\nthen\\go\t\x01", {token(4, 8, 0, "\"hi\"\n")}};
  const std::string json = s.to_json();
  EXPECT_NE(json.find(R"("text":"say \"hi\"\nthen\\go\t\u0001")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("text":"\"hi\"\n")"), std::string::npos) << json;
  const auto back = PreTokenizedString::from_json(json);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// Every accepted form reads back equal to the object form.
TEST(PreTokenizedString, OtherFormsReadBackEqualToTheObjectForm) {
  // Members may come in any order and unknown ones are skipped with all they contain. In the array
  // forms there are no names, so position alone decides: a token is offset_from, offset_to,
  // position, text, position_length.
  const char* forms[] = {
      // members in another order, blanks around
      ("  \n{\"tokens\":[{\"text\":\"hi\",\"position_length\":1,\"position\":0,\"offset_to\":2,\"offset_from\":0}],"
       "\"text\":\"hi\"} "),
      // extra members, in the record and in a token, skipped
      R"({"lang":"en","text":"hi","tokens":[{"offset_from":0,"offset_to":2,"x":[1,{"y":null}],"position":0,"text":"hi","position_length":1}],"z":1})",
      // the two-element array form
      R"(["hi",[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]])",
      // tokens as arrays of their five values
      R"({"text":"hi","tokens":[[0,2,0,"hi",1]]})",
      R"(["hi",[[0,2,0,"hi",1]]])",
      // escapes that the writer doesn't use
      R"({"text":"\u0068i","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"h\u0069","position_length":1}]})",
  };
  for (const char* form : forms) {
    const auto back = PreTokenizedString::from_json(form);
    ASSERT_TRUE(back.ok()) << form << ": " << back.error().to_string();
    EXPECT_EQ(*back, hi()) << form;
  }
}

TEST(PreTokenizedString, RefusesWhatIsNotOneOfItsForms) {
  struct Case {
    const char* json;
    const char* error;  // a part of the error's text
  };
  // Unknown members are tolerated, but a known one may be neither missing nor repeated. The number
  // in "invalid length" is the count found: 1 and 3 where the record needs two elements, 4 where a
  // token needs five. Offsets are unsigned, so -1 is refused rather than wrapped round.
  const Case cases[] = {
      {R"({"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi"}]})",
       "missing field `position_length`"},
      {R"({"tokens":[]})", "missing field `text`"},
      {R"({"text":"hi"})", "missing field `tokens`"},
      {R"({"text":"hi","text":"ho","tokens":[]})", "duplicate field `text`"},
      {R"({"text":"hi","tokens":[{"offset_from":0,"offset_from":1,"offset_to":2,"position":0,"text":"hi","position_length":1}]})",
       "duplicate field `offset_from`"},
      {R"(["hi"])", "invalid length 1"},
      {R"(["hi",[],3])", "invalid length 3"},
      {R"({"text":"hi","tokens":[[0,2,0,"hi"]]})", "invalid length 4"},
      {R"({"text":"hi","tokens":[{"offset_from":-1,"offset_to":2,"position":0,"text":"hi","position_length":1}]})",
       "expected u64"},
      {R"({"text":7,"tokens":[]})", "invalid type"},
      {R"({"text":"hi","tokens":{}})", "invalid type"},
      {R"("hi")", "invalid type"},
      {R"({"text":"hi","tokens":[]} x)", ""},
      {"", ""},
      {"{\"text\":\"\xff\",\"tokens\":[]}", "UTF-8"},
  };
  for (const Case& c : cases) {
    const auto r = PreTokenizedString::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument) << c.json;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.json << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace skarvel

namespace skarvel {
namespace {

// Copies each token out, so the result does not depend on pointers into the stream staying valid.
std::vector<Token> drain(TokenStream& s) {
  std::vector<Token> out;
  while (const Token* t = s.next()) out.push_back(*t);
  return out;
}

TEST(PreTokenizedStream, GivesItsTokensUnchangedThenEnds) {
  // Position 7 right after 0 and a length of 3 are unusual on purpose: the stream must pass them
  // on and not renumber the tokens.
  const PreTokenizedString s{"Ab  cd", {token(0, 2, 0, "Ab"), token(4, 6, 7, "cd", 3)}};
  PreTokenizedStream stream(s);
  const std::vector<Token> got = drain(stream);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, s.tokens[i].text);
    EXPECT_EQ(got[i].offset_from, s.tokens[i].offset_from);
    EXPECT_EQ(got[i].offset_to, s.tokens[i].offset_to);
    EXPECT_EQ(got[i].position, s.tokens[i].position);
    EXPECT_EQ(got[i].position_length, s.tokens[i].position_length);
  }
  EXPECT_FALSE(stream.advance());
  // Asking again after the end must give the same answer, not start over.
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStream, OwnsItsCopyAndLetsTheCurrentTokenChange) {
  PreTokenizedString s = hi();
  PreTokenizedStream stream(s);
  s.tokens[0].text = "gone";
  ASSERT_TRUE(stream.advance());
  // token_mut and token give the same current token, so a change made through one is seen through
  // the other.
  stream.token_mut().text = "HI";
  EXPECT_EQ(stream.token().text, "HI");
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStream, WithoutTokensEndsAtOnce) {
  // The argument is a temporary that is gone after this statement, so the stream must not keep a
  // reference to it.
  PreTokenizedStream stream(PreTokenizedString{"text", {}});
  EXPECT_FALSE(stream.advance());
}

TEST(PreTokenizedStreamDeathTest, TheTokenBeforeTheFirstAdvanceStopsTheProgram) {
  PreTokenizedStream stream(hi());
  // The expected text is a regular expression, hence the escaped parentheses. Both accessors need
  // a first advance, even though the stream has a token waiting.
  EXPECT_DEATH((void)stream.token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
  EXPECT_DEATH((void)stream.token_mut(), "TokenStream not initialized");
}

}  // namespace
}  // namespace skarvel
