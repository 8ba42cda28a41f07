// The control socket's messages: requests read as the relay reads them (free
// field order, unknown keys skipped, repeated and missing ones refused),
// replies as the client reads them, every message written and read back, and
// the line limits that count the line feed, over a real socket.
#include "control/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace kavro::control {
namespace {

using Delete = Request::Delete;

// ---- requests ----

TEST(ControlRequests, AreReadAsTheRelayReadsThem) {
  // Worked out by the same formula the decoder's clamp has to follow, so the row asking for 100000
  // threads holds on any machine. With 4 processors the bound is 16, and from 16 processors up it
  // stays at 64.
  const uint64_t most_threads = std::min<uint64_t>(64, 4 * available_parallelism());
  // An absent key and an explicit null decode alike for `filter` and `age`, and an absent `ids` is
  // false. The rows with a request fix what is accepted, in any field order. The rows with nullopt
  // fix the exact wording of each refusal and leave out the prefix they share.
  struct Case {
    std::string line;
    std::optional<Request> request;  // none: refused
    std::string error;               // the refusal's text, after "not a request: "
  } cases[] = {
      {R"({"delete":{"filter":null,"age":86400}})", Request{Delete{std::nullopt, 86400, false}}, ""},
      // Well-formed; the relay refuses the deletion it describes, not the line.
      {R"({"delete":{}})", Request{Delete{}}, ""},
      {R"({"delete":{"filter":"{\"kinds\":[1]}","age":null,"ids":false}})", Request{Delete{R"({"kinds":[1]})", {}, false}},
       ""},
      {R"({"delete":{"ids":true,"age":5,"filter":"x"}})", Request{Delete{"x", 5, true}}, ""},
      {R"({"cancel":{"id":5,"extra":1}})", Request{Request::Cancel{5}}, ""},
      {R"({"cancel":{"extra":{"deep":[1,2]},"id":18446744073709551615}})", Request{Request::Cancel{UINT64_MAX}}, ""},
      {R"({"import":{"verify":false}})", Request{Request::Import{false}}, ""},
      {R"({"repack":{"threads":0,"bodies":true}})", Request{Request::Repack{true, 0}}, ""},
      {R"({"repack":{"bodies":false,"threads":100000}})", Request{Request::Repack{false, most_threads}}, ""},
      // White space around the object and the line end are no part of it.
      {" \t{\"import\":{\"verify\":true}}\r\n", Request{Request::Import{true}}, ""},

      {R"({"cancel":{}})", std::nullopt, "missing field `id`"},
      {R"({"cancel":{"id":5,"id":6}})", std::nullopt, "duplicate field `id`"},
      {R"({"cancel":{"id":5,"x":1,"x":2}})", std::nullopt, "duplicate field `x`"},
      {R"({"import":{}})", std::nullopt, "missing field `verify`"},
      {R"({"repack":{"threads":4}})", std::nullopt, "missing field `bodies`"},
      {R"({"repack":{"bodies":true}})", std::nullopt, "missing field `threads`"},
      {R"({"delete":{"age":1,"age":2}})", std::nullopt, "duplicate field `age`"},
      {R"({"cancel":{"id":-1}})", std::nullopt, "invalid type: integer `-1`, expected u64"},
      {R"({"cancel":{"id":1.5}})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"import":{"verify":"yes"}})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"delete":{"filter":{"kinds":[1]}}})", std::nullopt, "invalid type: map, expected a string"},
      {R"({"delete":{"ids":null}})", std::nullopt, "invalid type: unit value, expected a boolean"},
      {R"({"cancel":5})", std::nullopt, "invalid type: integer `5`, expected a map"},
      {R"({"deletions":{}})", std::nullopt, "unknown variant `deletions`, expected one of `delete`, `cancel`, `import`, `repack`"},
      {R"({"cancel":{"id":5},"import":{"verify":true}})", std::nullopt, "a request is an object of one key, not 2"},
      {R"({})", std::nullopt, "a request is an object of one key, not 0"},
      {R"(["cancel",5])", std::nullopt, "invalid type: sequence, expected a request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode_request(c.line);
    // A row with a request must decode to an equal value, so a field read into the wrong member
    // fails here even though the line was accepted. The row's `error` is not looked at in that
    // case.
    if (c.request) {
      ASSERT_TRUE(got) << got.error().one_line();
      EXPECT_EQ(*got, *c.request);
      continue;
    }
    ASSERT_FALSE(got);
    // The prefix is added back here, so each refused row checks both that the reader's cause is
    // kept and that it is joined to the outer message with a colon.
    EXPECT_EQ(got.error().one_line(), "not a request: " + c.error);
  }
}

// An empty line (a client that closed without writing), a syntax error and
// anything after the object: the JSON reader says what is wrong.
TEST(ControlRequests, LinesThatAreNoJsonObjectAreRefusedByTheReader) {
  // The fifth line holds two complete objects. It must be refused as a whole, because a request
  // line carries one object and its end, and taking the first would silently drop the second.
  for (const std::string line : {"", "\n", "{\"cancel\":{\"id\":5}", "{\"import\":{\"verify\":true}}x",
                                  "{\"import\":{\"verify\":true}}\n{\"import\":{\"verify\":true}}\n", "\xff"}) {
    SCOPED_TRACE(line);
    auto got = decode_request(line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "not a request");
    // The outer message is fixed and the reader's own words sit in one cause beneath it. That
    // cause needs only to be there, so the wording of syntax errors may change without breaking
    // this test.
    ASSERT_EQ(got.error().causes().size(), 1u);
    EXPECT_FALSE(got.error().causes()[0].empty());
  }
}

// The two absent options are written as null rather than left out, while a false `ids` is left
// out. The row with UINT64_MAX checks that an age keeps all 64 bits, and its filter shows that é
// goes out as raw UTF-8 while the line feed and the quote are escaped.
TEST(ControlRequests, AreWrittenCompactInTheirFieldOrderAndReadBack) {
  struct Case {
    Request request;
    std::string line;
  } cases[] = {
      {Request{Delete{}}, R"({"delete":{"filter":null,"age":null}})"},
      {Request{Delete{R"({"kinds":[1]})", 86400, false}}, R"({"delete":{"filter":"{\"kinds\":[1]}","age":86400}})"},
      // `ids` is written only when true.
      {Request{Delete{std::nullopt, std::nullopt, true}}, R"({"delete":{"filter":null,"age":null,"ids":true}})"},
      {Request{Delete{"\u00e9\n\"", UINT64_MAX, true}},
       "{\"delete\":{\"filter\":\"\u00e9\\n\\\"\",\"age\":18446744073709551615,\"ids\":true}}"},
      {Request{Request::Cancel{17}}, R"({"cancel":{"id":17}})"},
      {Request{Request::Import{true}}, R"({"import":{"verify":true}})"},
      {Request{Request::Import{false}}, R"({"import":{"verify":false}})"},
      {Request{Request::Repack{true, 3}}, R"({"repack":{"bodies":true,"threads":3}})"},
      {Request{Request::Repack{false, 0}}, R"({"repack":{"bodies":false,"threads":0}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.to_json(), c.line);
    // It decodes the expected text and not the output of to_json(), so a mistake made alike by
    // writer and reader can't cancel itself out.
    auto back = decode_request(c.line);
    ASSERT_TRUE(back) << back.error().one_line();
    EXPECT_EQ(*back, c.request) << c.line;
  }
}

// Zero passes through unchanged and is not raised to 1. With 2 processors `most` is 8, so 8 stays
// 8 while 9 and UINT64_MAX both come down to 8. The check for 1 relies on available_parallelism()
// being at least 1.
TEST(ControlRequests, RepackThreadsAreClampedToFourAProcessorAndAtMost64) {
  const uint64_t most = std::min<uint64_t>(64, 4 * available_parallelism());
  EXPECT_EQ(clamp_repack_threads(0), 0u);
  EXPECT_EQ(clamp_repack_threads(1), 1u);
  EXPECT_EQ(clamp_repack_threads(most), most);
  EXPECT_EQ(clamp_repack_threads(most + 1), most);
  EXPECT_EQ(clamp_repack_threads(UINT64_MAX), most);
  EXPECT_LE(most, 64u);
}

// ---- replies ----

Repacked sample_repack() {
  // The values sit at edges of the format: a size that doesn't fit in 32 bits, an entry count of
  // UINT64_MAX, a name with both a quote and a non-ASCII letter, and 999999999 nanoseconds, the
  // largest value the reader takes before it refuses.
  Repacked r;
  r.tables = {{"events", 1000}, {"ids", 0}, {"t\u00e4g\"s", UINT64_MAX}};
  r.before = 5000000000;
  r.after = 1;
  r.elapsed = {12, 999999999};
  r.paused = {0, 1500};
  return r;
}

TEST(ControlReplies, EveryVariantIsWrittenCompactAndReadBack) {
  Tally tally;
  tally.stored = 3;
  tally.archived = 1;
  tally.duplicate = 2;
  // Given out of order on purpose, because the expected line lists the reasons sorted. Compared as
  // unsigned bytes, Z is 0x5A, e is 0x65, i is 0x69 and the first byte of é is 0xC3. Treating
  // bytes as signed would wrongly put é first.
  tally.refused = {{"invalid: bad signature", 4}, {"ephemeral", 1}, {"\xc3\xa9t\xc3\xa9", 7}, {"Z", 1}};
  struct Case {
    Reply reply;
    std::string line;
  } cases[] = {
      {Reply{Reply::Queued{17}}, R"({"queued":17})"},
      {Reply{Reply::Cancelled{UINT64_MAX}}, R"({"cancelled":18446744073709551615})"},
      {Reply{Reply::Imported{Tally{}}}, R"({"imported":{"stored":0,"archived":0,"duplicate":0,"refused":{}}})"},
      // Reasons in ascending byte order: capitals first, UTF-8 last.
      {Reply{Reply::Imported{tally}},
       "{\"imported\":{\"stored\":3,\"archived\":1,\"duplicate\":2,\"refused\":{\"Z\":1,\"ephemeral\":1,"
       "\"invalid: bad signature\":4,\"\xc3\xa9t\xc3\xa9\":7}}}"},
      {Reply{Reply::Progress{"copied 3 of 7 tables\t(43%)"}}, R"j({"progress":"copied 3 of 7 tables\t(43%)"})j"},
      {Reply{Reply::Repacked{Repacked{}}},
       R"({"repacked":{"tables":[],"before":0,"after":0,"elapsed":{"secs":0,"nanos":0},"paused":{"secs":0,"nanos":0}}})"},
      {Reply{Reply::Repacked{sample_repack()}},
       "{\"repacked\":{\"tables\":[[\"events\",1000],[\"ids\",0],[\"t\u00e4g\\\"s\",18446744073709551615]],"
       "\"before\":5000000000,\"after\":1,\"elapsed\":{\"secs\":12,\"nanos\":999999999},"
       "\"paused\":{\"secs\":0,\"nanos\":1500}}}"},
      {Reply{Reply::Error{"a repack is under way already"}}, R"({"error":"a repack is under way already"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.to_json(), c.line);
    auto back = decode_reply(c.line);
    ASSERT_TRUE(back) << c.line << ": " << back.error().one_line();
    EXPECT_EQ(*back, c.reply) << c.line;
  }
  // The total counts refused lines as well: 6 that were stored, archived or duplicate, and 13
  // spread over the four reasons, which makes 19.
  EXPECT_EQ(tally.total(), 3u + 1 + 2 + 4 + 1 + 7 + 1);
}

TEST(ControlReplies, AFailedRequestsOneReplyJoinsItsCauses) {
  // Three errors nested in one another become a single string, joined outermost first. The line
  // feed inside the innermost must leave as the two characters backslash and n, since a raw one
  // would end the reply early for a client reading by lines.
  const Error e("couldn't import", Error("the writer dropped the event", Error("line 3\nhad a break")));
  const Reply r = Reply::failure(e);
  EXPECT_EQ(r.to_json(), R"({"error":"couldn't import: the writer dropped the event: line 3\nhad a break"})");
  EXPECT_EQ(r.to_json().find('\n'), std::string::npos) << "one line on the wire";
}

TEST(ControlReplies, MalformedOnesAreUnreadable) {
  const std::string zero = R"({"secs":0,"nanos":0})";
  // Varies `elapsed` alone and keeps every other field valid, so a refusal can come from no other
  // part of the reply.
  auto repacked = [&](const std::string& elapsed) {
    return R"({"repacked":{"tables":[],"before":0,"after":0,"elapsed":)" + elapsed + R"(,"paused":)" + zero + "}}";
  };
  // Replies are held to stricter rules than requests: a duration refuses an unknown key where a
  // request skips it. The texts are compared whole, because a refused reply's error carries no
  // prefix of its own.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {repacked(R"({"secs":0,"nanos":0,"extra":1})"), "unknown field `extra`"},
      {repacked(R"({"secs":0})"), "missing field `nanos`"},
      {repacked(R"({"secs":0,"secs":1,"nanos":0})"), "duplicate field `secs`"},
      {repacked(R"({"secs":0,"nanos":1000000000})"), "nanos must be below 1000000000, not 1000000000"},
      {repacked(R"({"secs":0,"nanos":-1})"), "invalid type: integer `-1`, expected u64"},
      {R"({"repacked":{"tables":[["ids"]],"before":0,"after":0,"elapsed":{"secs":0,"nanos":0},"paused":{"secs":0,"nanos":0}}})",
       "a table is [name, entries], not 1 elements"},
      {R"({"repacked":{"tables":[],"before":0,"elapsed":{"secs":0,"nanos":0},"paused":{"secs":0,"nanos":0}}})",
       "missing field `after`"},
      {R"({"imported":{"stored":0,"archived":0,"duplicate":0}})", "missing field `refused`"},
      {R"({"imported":{"stored":0,"archived":0,"duplicate":0,"refused":{"a":1,"a":2}}})", "duplicate reason \"a\""},
      {R"({"imported":{"stored":0,"archived":0,"duplicate":0,"refused":{"a":true}}})",
       "invalid type: boolean `true`, expected u64"},
      {R"({"queued":17,"cancelled":17})", "a reply is an object of one key, not 2"},
      {R"({"queued":"17"})", "invalid type: string \"17\", expected u64"},
      {R"({"error":null})", "invalid type: unit value, expected a string"},
      {R"({"done":1})",
       "unknown variant `done`, expected one of `queued`, `cancelled`, `imported`, `progress`, `repacked`, `error`"},
      {R"("queued")", "invalid type: string \"queued\", expected a reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode_reply(c.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(), c.error);
  }
  // Anything after the object makes the reply unreadable. The wording comes from the JSON reader,
  // so just the refusal is checked.
  EXPECT_FALSE(decode_reply(R"({"queued":17} x)"));
}

// ---- line limits, over a socket ----

// Reads every line of `data`, sent from another thread over a socket pair
// that is then half-closed, through one LineReader with `limit`: each line's
// count, or the error that ended the reading.
std::vector<std::string> read_lines(const std::string& data, size_t limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair";
  // Sending needs its own thread because the data can be 64 MiB, far more than a socket buffer
  // holds. On one thread the send would block with nobody reading the other end.
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      // Pieces of at most 100000 bytes make a long line arrive in parts the reader has to join.
      // MSG_NOSIGNAL turns a peer that has closed into a failed send, which ends the loop, where
      // SIGPIPE would kill the whole test program.
      const ssize_t n = ::send(fds[1], rest.data(), std::min<size_t>(rest.size(), 100000), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::vector<std::string> got;
  // One reader serves the whole stream, since a single read can bring in several lines. A new
  // reader for each line would lose the bytes already taken past the first line feed.
  LineReader reader(fds[0]);
  std::string line;
  for (;;) {
    // There are three outcomes: an error, which ends the reading and is recorded as text, a count
    // of 0 at the end of the stream, and otherwise the bytes of one line.
    auto n = reader.read_line(line, limit);
    if (!n) {
      got.push_back(n.error().one_line());
      break;
    }
    // Zero can't be mistaken for an empty line, because the count includes the line feed and a
    // bare line feed gives 1.
    if (*n == 0) break;
    // The line keeps its line feed, so "ab\n" comes back with a count of 3 and a size of 3.
    EXPECT_EQ(*n, line.size());
    got.push_back(std::to_string(*n));
  }
  ::close(fds[0]);  // a writer still sending gets EPIPE and stops
  // The join has to come after fds[0] is closed. When the limit ended the reading early, the
  // writer may still be blocked in send, and that close is what wakes it. fds[1] stays open until
  // the thread that uses it is gone.
  writer.join();
  ::close(fds[1]);
  return got;
}

// A request line padded with JSON white space to `size` bytes, its line feed not counted.
std::string padded_request(size_t size) {
  std::string line = R"({"cancel":{"id":5}})";
  // The spaces go in just after the opening brace, so the line still decodes to the same request.
  // The bare line is 19 bytes, so a size of 1048575 gets 1048556 spaces. `size` must not be below
  // 19, or the subtraction wraps around.
  line.insert(1, size - line.size(), ' ');
  return line;
}

TEST(LineLimits, CountTheLineFeed) {
  const size_t kLimit = REQUEST_LINE_LIMIT;
  const std::string too_long = "a line is longer than 1048576 bytes";
  // A line may take 1048576 bytes with its line feed, so at most 1048575 come before it. A line
  // that fills the limit without a line feed is refused even when the stream ends there. Lines
  // read before a bad one are still delivered, as the rows expecting a count followed by an error
  // show.
  struct Case {
    std::string what;
    std::string data;
    std::vector<std::string> got;
  } cases[] = {
      {"1048575 bytes and a line feed", padded_request(kLimit - 1) + "\n", {"1048576"}},
      {"1048576 bytes before a line feed", padded_request(kLimit) + "\n", {too_long}},
      {"1048576 bytes and the end", padded_request(kLimit), {too_long}},
      {"far longer", std::string(3 * kLimit, 'x') + "\n", {too_long}},
      {"a last line without its line feed", "ab\ncd", {"3", "2"}},
      {"lines of one write read apart", "{\"import\":{\"verify\":true}}\n{\"id\":1}\r\n\n",
       {"27", "10", "1"}},
      {"nothing", "", {}},
      {"not UTF-8", "ok\n\xc3(\n", {"3", "stream did not contain valid UTF-8"}},
      {"a long line after a short one", "x\n" + std::string(kLimit, 'y'), {"2", too_long}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_lines(c.data, kLimit), c.got);
  }
  // The line at the limit is the request it holds.
  EXPECT_TRUE(decode_request(padded_request(kLimit - 1) + "\n"));
}

TEST(LineLimits, EventLinesMayTake64MiB) {
  // The limit is 64 * 1024 * 1024 = 67108864 bytes. These characters and a line feed fill it
  // exactly, and one more character puts the line over.
  const std::string event_line(EVENT_LINE_LIMIT - 1, 'e');
  EXPECT_EQ(read_lines(event_line + "\n", EVENT_LINE_LIMIT), std::vector<std::string>{"67108864"});
  EXPECT_EQ(read_lines(event_line + "e\n", EVENT_LINE_LIMIT),
            std::vector<std::string>{"a line is longer than 67108864 bytes"});
}

// A character cut by the limit makes the line too long, not bad UTF-8.
TEST(LineLimits, AreCheckedBeforeTheText) {
  const std::string two_byte = "\xc3\xa9";
  // The 1048575 bytes and the first byte of é fill the limit exactly, leaving its second byte
  // outside. Checking the text of those bytes first would find half a character and blame the
  // encoding.
  std::string data(REQUEST_LINE_LIMIT - 1, 'x');
  data += two_byte + "\n";
  EXPECT_EQ(read_lines(data, REQUEST_LINE_LIMIT), std::vector<std::string>{"a line is longer than 1048576 bytes"});
  // check_line applies the same rules to a line already in memory. Two bytes under a limit of 10
  // leave just the encoding to complain about. Under a limit of 4, "abc" with its line feed fits,
  // while "abcd" has used up the room its line feed would need.
  EXPECT_EQ(check_line("\xc3\n", 10).error().message(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(check_line("abc\n", 4));
  EXPECT_FALSE(check_line("abcd", 4));
}

TEST(LineLimits, ReplyLinesHaveNone) {
  // SIZE_MAX stands for no limit. The first line counts 5242881 bytes with its line feed, and the
  // second, which the end of the stream closes, counts 5242880.
  const std::string big(5 * REQUEST_LINE_LIMIT, 'r');
  EXPECT_EQ(read_lines(big + "\n" + big, SIZE_MAX),
            (std::vector<std::string>{std::to_string(big.size() + 1), std::to_string(big.size())}));
}

}  // namespace
}  // namespace kavro::control
