// Negentropy reconciliation, responder side: the reply bytes for the edge cases
// of the wire format, the errors of bad messages, the frame size cut, and whole
// syncs against nostr-tools' initiator.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "negentropy/reconcile.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/seed.h"

namespace kavro {
namespace {

// Takes the digits two at a time, so an odd digit at the end is dropped. std::stoi throws on a
// pair that it cannot read as a number.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view bytes) { return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

std::string bytes_of(const std::array<uint8_t, 32>& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }
std::string bytes_of(const std::array<uint8_t, 16>& fp) { return {reinterpret_cast<const char*>(fp.data()), fp.size()}; }

// The fill comes first and byte 31 is set after it, so item(5, 2) has 31 bytes of 02 and then 00.
// A caller that wants the last byte to follow the fill has to pass it.
ReconcileItem item(uint64_t ts, uint8_t fill, uint8_t last = 0) {
  ReconcileItem it;
  it.timestamp = ts;
  it.id.fill(fill);
  it.id[31] = last;
  return it;
}

// n items at distinct timestamps 1000, 1001, ... with ids i, i, ...
ReconcileItems spaced(size_t n) {
  std::vector<ReconcileItem> v;
  // The low byte of i fills the id and the next byte goes into byte 31, which keeps the ids
  // distinct past 256 items: i = 44 and i = 300 both fill with 0x2c, but end in 0 and 1.
  for (size_t i = 0; i < n; ++i) v.push_back(item(1000 + i, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)));
  return make_reconcile_items(std::move(v));
}

// Builds a new Reconciler for the call, so no state passes from one message to the next. Tests
// that expect an error call this directly, the others go through reply.
Result<std::string> run(const ReconcileItems& items, std::string_view message, uint64_t limit = kNegentropyFrameSizeLimit) {
  Reconciler r{items, limit};
  return reconcile(r, message);
}

// ADD_FAILURE is used because a gtest ASSERT needs a function returning void. The test goes on
// with an empty string, and parse_reply then throws on it for want of a version byte.
std::string reply(const ReconcileItems& items, std::string_view message, uint64_t limit = kNegentropyFrameSizeLimit) {
  auto out = run(items, message, limit);
  if (!out) {
    ADD_FAILURE() << "reconcile failed: " << out.error().message();
    return {};
  }
  return *out;
}

std::string varint(uint64_t v) {
  std::string out;
  encode_varint(out, v);
  return out;
}

// The three bytes are the bound at infinity (00), an empty id prefix (00) and mode 1, a
// fingerprint. The length 3 is spelled out because a plain literal would end at its first zero
// byte. The range runs to infinity, so nothing but an empty range can follow it.
std::string fingerprint_range(std::string_view fp16) { return std::string("\x00\x00\x01", 3) + std::string(fp16); }
// Stands in the peer's messages as a fingerprint that differs from the one of our items, which
// forces an answer with ids or with a split.
const std::string kZeroFingerprint(16, '\0');

// A reply read back range by range, with its own decoder: timestamps undone,
// prefixes and payloads kept as they came.
struct Range {
  uint64_t timestamp;
  std::string prefix;
  // 0 is a skip with no payload, 1 a fingerprint of 16 bytes, 2 a count followed by ids of 32
  // bytes. The two fields below stay empty unless the mode fills them.
  uint64_t mode;
  std::string fingerprint;
  std::vector<std::string> ids;
};

// Eats the number from the front of s. Groups of 7 bits come most significant first, and a set
// high bit means that another byte follows: 82 2c gives 2 * 128 + 44 = 300.
uint64_t read_varint(std::string_view& s) {
  uint64_t v = 0;
  for (;;) {
    if (s.empty()) throw std::runtime_error("varint past the end");
    const uint8_t b = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return v;
  }
}

// Copies the bytes out before moving s forward, so the result does not depend on the message
// buffer. Throwing here makes a short reply fail the test instead of being read as a shorter
// range.
std::string take(std::string_view& s, size_t n) {
  if (s.size() < n) throw std::runtime_error("bytes past the end");
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

std::vector<Range> parse_reply(std::string_view s) {
  // A reply must begin with 0x61, the version spoken here. After this byte the ranges follow one
  // another up to the end of the string, with no count in front.
  if (s.empty() || s[0] != 0x61) throw std::runtime_error("no version byte");
  s.remove_prefix(1);
  std::vector<Range> out;
  uint64_t previous = 0;
  while (!s.empty()) {
    Range r;
    const uint64_t t = read_varint(s);
    // Zero stands for infinity, so real timestamps are sent as the distance from the previous
    // bound plus one. With previous at 0, 1004 gives 1003; a following 4 gives 1003 + 4 - 1 =
    // 1006.
    r.timestamp = t == 0 ? kNegentropyInfinity : previous + t - 1;
    previous = r.timestamp;
    // The length is read before the body of take runs, and s is passed by reference, so take
    // begins at the first byte of the prefix.
    r.prefix = take(s, read_varint(s));
    r.mode = read_varint(s);
    if (r.mode == 1) r.fingerprint = take(s, 16);
    if (r.mode == 2) {
      const uint64_t n = read_varint(s);
      for (uint64_t i = 0; i < n; ++i) r.ids.push_back(take(s, 32));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// --- Fingerprints, checked against digests computed apart (Python hashlib) ---

TEST(NegentropyFingerprint, MatchesDigestsComputedIndependently) {
  EXPECT_EQ(to_hex(range_fingerprint({})), "7f9c9e31ac8256ca2f258583df262dbc");
  // 2^256 - 1 plus 1 wraps to a sum of 0.
  ReconcileItem ones, one;
  ones.id.fill(0xff);
  // Byte 0 is the least significant one, so this id is the number 1 and the carry has to run
  // through the whole id.
  one.id[0] = 1;
  const std::vector<ReconcileItem> carry{ones, one};
  EXPECT_EQ(to_hex(range_fingerprint(carry)), "58cc2f44d3a27866874701fbad573da9");
  // 200 items: a two-byte count.
  std::vector<ReconcileItem> seq(200);
  // Ids overlap in pattern but differ in each byte from their neighbours. The count 200 is 1 * 128
  // + 72, written as 81 48.
  for (size_t i = 0; i < seq.size(); ++i)
    for (size_t b = 0; b < 32; ++b) seq[i].id[b] = static_cast<uint8_t>(i + b);
  EXPECT_EQ(to_hex(range_fingerprint(seq)), "3f1df42ba67a7826f51644f22064bcfd");
}

// The cases sit on both sides of the steps where a byte is added: 127 and 128, 16383 and 16384.
// UINT64_MAX needs ten bytes, and its first group holds just the one top bit, hence 81.
TEST(NegentropyVarint, WritesTheShortestFormMostSignificantGroupFirst) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8100"}, {300, "822c"}, {16383, "ff7f"}, {16384, "818000"},
      {UINT64_MAX, "81ffffffffffffffff7f"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    encode_varint(out, value);
    EXPECT_EQ(hex(out), expected) << value;
  }
}

TEST(NegentropyItems, AreSortedByTimestampThenIdWithDuplicatesDropped) {
  // Five items go in out of order, with (5, 2) and (3, 9) given twice. What stays is (3, 9), (5,
  // 1), (5, 2): the time decides first, then the id.
  auto items = make_reconcile_items({item(5, 2), item(3, 9), item(5, 1), item(5, 2), item(3, 9)});
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].timestamp, 3u);
  EXPECT_EQ((*items)[1].id[0], 1);
  EXPECT_EQ((*items)[2].id[0], 2);
}

// --- Reply bytes ---

struct ByteCase {
  const char* name;
  // How many items of our own the case has, made by spaced.
  size_t items;
  std::string message;
  std::string expected;
};

TEST(NegentropyReconcile, RepliesToVersionAndEmptySetCasesWithTheBareVersionByte) {
  // The digest that the fingerprint test expects for an empty set. A peer that sends it for a
  // range says that it has nothing there.
  const std::string empty_fp = unhex("7f9c9e31ac8256ca2f258583df262dbc");
  // Literals with a zero byte inside are given their length, or they would end at that byte. In
  // the last case 00 00 02 00 reads as infinity, no prefix, id list, no ids. We have no items
  // either, so our own list comes out with the same bytes.
  const std::vector<ByteCase> cases = {
      {"version byte alone", 0, "\x61", "\x61"},
      {"matching fingerprint of no items; the trailing skip is dropped", 0, "\x61" + fingerprint_range(empty_fp), "\x61"},
      {"version 2 is answered with the version spoken", 5, std::string("\x62\x00\x00\x01", 4) + empty_fp, "\x61"},
      {"version 0", 5, "\x60", "\x61"},
      {"a skip over everything", 40, std::string("\x61\x00\x00\x00", 4), "\x61"},
      {"an id list from the peer over no items of ours", 0, std::string("\x61\x00\x00\x02\x00", 5),
       std::string("\x61\x00\x00\x02\x00", 5)},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as hex so that a failure prints readable bytes.
    EXPECT_EQ(hex(reply(spaced(c.items), c.message)), hex(c.expected));
  }
}

TEST(NegentropyReconcile, AnswersAFingerprintMismatchWithIdsBelow32ItemsAnd16BucketsFrom32) {
  {
    auto items = spaced(31);
    // One range over everything whose fingerprint cannot match. With 31 items, one below the limit
    // for splitting, the answer is the ids themselves in sorted order.
    const auto ranges = parse_reply(reply(items, "\x61" + fingerprint_range(kZeroFingerprint)));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].timestamp, kNegentropyInfinity);
    EXPECT_EQ(ranges[0].mode, 2u);
    ASSERT_EQ(ranges[0].ids.size(), 31u);
    for (size_t i = 0; i < 31; ++i) EXPECT_EQ(ranges[0].ids[i], bytes_of((*items)[i].id));
  }
  // The sizes cover the ways 16 buckets can fill: 32 gives two items each, 33 leaves one over, 47
  // leaves fifteen over, and 1000 leaves eight over.
  for (size_t n : {32u, 33u, 47u, 1000u}) {
    SCOPED_TRACE(n);
    auto items = spaced(n);
    const auto ranges = parse_reply(reply(items, "\x61" + fingerprint_range(kZeroFingerprint)));
    ASSERT_EQ(ranges.size(), 16u);
    size_t at = 0;
    for (size_t b = 0; b < 16; ++b) {
      // The remainder goes to the first buckets, one item each. For 1000 items, 62 * 16 = 992
      // leaves 8, so buckets 0 to 7 hold 63 items and the other eight hold 62.
      const size_t size = n / 16 + (b < n % 16 ? 1 : 0);
      EXPECT_EQ(ranges[b].mode, 1u);
      EXPECT_EQ(ranges[b].fingerprint, bytes_of(range_fingerprint({items->data() + at, size})));
      // Moved on before the bound is checked, so that at names the first item of the next bucket.
      // After bucket 15 it equals n, which is why the check below takes infinity there and does
      // not index the items.
      at += size;
      // Distinct timestamps: the bound is the next item's time with no prefix.
      EXPECT_EQ(ranges[b].timestamp, b == 15 ? kNegentropyInfinity : (*items)[at].timestamp);
      EXPECT_EQ(ranges[b].prefix, "");
    }
    if (n == 33) {  // the first bucket holds 3
      EXPECT_EQ(ranges[0].timestamp, 1003u);
    }
  }
}

TEST(NegentropyReconcile, SplitsBetweenEqualTimestampsAtTheShortestDistinguishingPrefix) {
  // 32 items at one timestamp: bucket 0 ends between items 1 and 2, whose ids
  // first differ at byte 5.
  std::vector<ReconcileItem> v;
  for (int i = 0; i < 32; ++i) {
    ReconcileItem it;
    it.timestamp = 7;
    // Ids 10 10 ..., 11 11 ..., up to 2f 2f ..., so that sorting by id keeps the order in which
    // the items are made.
    it.id.fill(static_cast<uint8_t>(0x10 + i));
    v.push_back(it);
  }
  // Item 1 already consists of 11, so only item 2 changes: five bytes of 11 and then 12. It still
  // sorts after item 1 and before item 3, which starts with 13.
  for (int b = 0; b < 5; ++b) v[1].id[b] = v[2].id[b] = 0x11;
  auto items = make_reconcile_items(v);
  // Checks that sorting left the two prepared items at places 1 and 2. The bound tested below
  // falls between them.
  ASSERT_EQ((*items)[1].id[5], 0x11);
  ASSERT_EQ((*items)[2].id[5], 0x12);
  const std::string raw = reply(items, "\x61" + fingerprint_range(kZeroFingerprint));
  const auto ranges = parse_reply(raw);
  ASSERT_EQ(ranges.size(), 16u);
  EXPECT_EQ(ranges[0].timestamp, 7u);
  // Five shared bytes and the first one that differs make six. The prefix is taken from item 2,
  // the first item outside bucket 0, because a bound is exclusive.
  EXPECT_EQ(hex(ranges[0].prefix), hex(bytes_of((*items)[2].id).substr(0, 6)));
  // Items 3 and 4 differ in their first byte: a one-byte prefix. The second
  // bound at the same timestamp is written as delta 0 (the byte 0x01).
  EXPECT_EQ(hex(ranges[1].prefix), "14");
  // Behind the version byte comes the time 7, written as 7 + 1 = 08, then the prefix length 06 and
  // its six bytes: eight bytes in all.
  EXPECT_EQ(hex(raw.substr(1, 1 + 1 + 6)), "08" "06" + hex(ranges[0].prefix));
  // Skips the version byte, the 8 bytes of the first bound, its mode byte and its fingerprint of
  // 16 bytes. The next bound is then 01 for the same time, 01 for the length, and 14.
  EXPECT_EQ(hex(raw.substr(1 + 8 + 1 + 16, 3)), "010114");
}

TEST(NegentropyReconcile, CollapsesMatchingRangesIntoOneSkipBeforeTheNextReply) {
  auto items = spaced(10);  // timestamps 1000..1009
  // Our own fingerprint over items a up to but not including b. Sent back as the peer's, it makes
  // that range match.
  auto fp = [&](size_t a, size_t b) { return bytes_of(range_fingerprint({items->data() + a, b - a})); };
  // Ranges: [0,1003) matches, [1003,1006) skipped, [1006,inf) differs.
  std::string msg = "\x61";
  // Items 0 to 2 have the times 1000 to 1002 and lie below the bound 1003.
  msg += varint(1003 + 1) + std::string("\x00\x01", 2) + fp(0, 3);
  // The time is relative to the bound before it: 3 + 1 leads from 1003 to 1006. Mode 0 asks
  // nothing about items 3 to 5.
  msg += varint(3 + 1) + std::string("\x00\x00", 2);
  msg += std::string("\x00\x00\x01", 3) + kZeroFingerprint;
  const auto ranges = parse_reply(reply(items, msg));
  // Three ranges came in and two go out. The match and the peer's skip become a single skip up to
  // 1006, written because a range with content follows; the reader needs it to know where that
  // range starts.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].timestamp, 1006u);
  EXPECT_EQ(ranges[0].mode, 0u);
  EXPECT_EQ(ranges[1].timestamp, kNegentropyInfinity);
  // Items 6 to 9 are fewer than 32, so the mismatch is answered with their ids.
  ASSERT_EQ(ranges[1].ids.size(), 4u);
  EXPECT_EQ(ranges[1].ids[0], bytes_of((*items)[6].id));
}

TEST(NegentropyReconcile, ABoundBelowThePreviousOneIsAnEmptyRange) {
  auto items = spaced(10);
  // (1005, prefix 05 05) takes items 0 to 4; (1005, prefix 01) lies below it.
  std::string msg = "\x61";
  // Item 5 has the time 1005 and an id of 05 bytes, so it does not lie below this bound and stays
  // for a later range.
  msg += varint(1005 + 1) + std::string("\x02\x05\x05\x02\x00", 5);
  // A time of 1 means no distance, so the bound stays at 1005, now with the smaller prefix 01.
  msg += varint(1) + std::string("\x01\x01\x02\x00", 4);
  // The last range starts where the first one ended, at item 5. Had the lower bound moved the
  // start back, item 5 would not be the first id here or the list would be longer.
  msg += varint(0) + std::string("\x00\x02\x00", 3);
  const auto ranges = parse_reply(reply(items, msg));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].ids.size(), 5u);
  EXPECT_EQ(ranges[1].ids.size(), 0u);
  EXPECT_EQ(ranges[2].ids.size(), 5u);
  EXPECT_EQ(ranges[2].ids[0], bytes_of((*items)[5].id));
}

// --- Errors ---

TEST(NegentropyReconcile, RefusesBadMessagesWithTheirError) {
  struct Case {
    const char* name;
    std::string message;
    NegentropyError error;
    // The text that the error must show, checked apart from its type.
    const char* display;
  };
  // Some of the numbers: 82, eight times 80 and 00 make 2 * 2^63 = 2^64, one past the largest
  // value. The count 05 needs 160 bytes of ids where 64 follow. The count ff ff ff 7f is 2^28 - 1,
  // to be refused against the same 64 bytes.
  const std::vector<Case> cases = {
      {"empty message", "", NegentropyError::truncated(), "message ends early"},
      {"not a version byte", "\x51", NegentropyError::not_negentropy(), "not a negentropy message"},
      {"prefix of 33", std::string("\x61\x00\x21", 3) + std::string(33, 'a') + std::string("\x00", 1),
       NegentropyError::bad_bound(), "bound longer than an id"},
      {"mode 3", std::string("\x61\x00\x00\x03", 4), NegentropyError::bad_mode(3), "unknown mode 3"},
      {"mode 300", std::string("\x61\x00\x00\x82\x2c", 5), NegentropyError::bad_mode(300), "unknown mode 300"},
      {"11 bytes of 0xFF", "\x61" + std::string(11, '\xff'), NegentropyError::overflow(), "number too big"},
      {"10-byte varint past 64 bits", "\x61\x82" + std::string(8, '\x80') + std::string("\x00", 1),
       NegentropyError::overflow(), "number too big"},
      {"ends inside a varint", "\x61\x80", NegentropyError::truncated(), "message ends early"},
      {"ends before the mode", std::string("\x61\x00\x00", 3), NegentropyError::truncated(), "message ends early"},
      {"ends inside a prefix", std::string("\x61\x00\x05\xaa\xbb", 5), NegentropyError::truncated(),
       "message ends early"},
      {"ends inside a fingerprint", std::string("\x61\x00\x00\x01", 4) + std::string(15, 'x'),
       NegentropyError::truncated(), "message ends early"},
      {"ends inside an id", std::string("\x61\x00\x00\x02\x01", 5) + std::string(31, 'x'),
       NegentropyError::truncated(), "message ends early"},
      {"count past the remaining bytes", std::string("\x61\x00\x00\x02\x05", 5) + std::string(64, 'x'),
       NegentropyError::truncated(), "message ends early"},
      {"huge count", std::string("\x61\x00\x00\x02\xff\xff\xff\x7f", 8) + std::string(64, 'x'),
       NegentropyError::truncated(), "message ends early"},
      {"the largest mode", std::string("\x61\x00\x00\x81", 4) + std::string(8, '\xff') + std::string("\x7f", 1),
       NegentropyError::bad_mode(UINT64_MAX), "unknown mode 18446744073709551615"},
      {"good range then a bad one", "\x61" + fingerprint_range(kZeroFingerprint) + std::string("\x00\x00\x07", 3),
       NegentropyError::bad_mode(7), "unknown mode 7"},
  };
  // A hundred items are enough for the good range of the last case to be answered with a split.
  // The bad mode after it must still fail the whole message, with no part of a reply given out.
  auto items = spaced(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(items, c.message);
    ASSERT_FALSE(out.ok());
    const Error& e = out.error();
    EXPECT_EQ(e.message(), c.display);
    // Gets the typed error back from the general one, so that code and mode are compared and not
    // just the text.
    auto back = NegentropyError::from(e);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.error);
  }
}

TEST(NegentropyError, TravelsAsATypedErrorThroughContextWithItsMode) {
  const Error e = NegentropyError::bad_mode(42).into_error();
  // Two layers of context lie over the typed error. Both is and from must look through them to the
  // innermost cause.
  const Error wrapped = Error("sync failed", Error("reconcile", e));
  ASSERT_TRUE(NegentropyError::is(wrapped));
  EXPECT_EQ(NegentropyError::from(wrapped)->mode, 42u);
  EXPECT_EQ(NegentropyError::from(wrapped)->debug(), "BadMode(42)");
  EXPECT_EQ(wrapped.causes().back(), "unknown mode 42");
  // Checks the other direction as well: a different typed error is not taken for this one, and
  // this one is not taken for a cancellation.
  EXPECT_FALSE(NegentropyError::from(TooExpensive::into_error()).has_value());
  EXPECT_FALSE(Cancelled::is(e));
  const std::vector<std::pair<NegentropyError, const char*>> debug = {
      {NegentropyError::truncated(), "Truncated"},   {NegentropyError::overflow(), "Overflow"},
      {NegentropyError::not_negentropy(), "NotNegentropy"}, {NegentropyError::bad_bound(), "BadBound"},
      {NegentropyError::bad_mode(3), "BadMode(3)"},
  };
  for (const auto& [err, text] : debug) EXPECT_EQ(err.debug(), text);
}

// --- The frame size limit ---

TEST(NegentropyReconcile, CutsAnIdListAt499800BytesAndClosesWithAFingerprintOfTheRest) {
  const size_t n = 20000;
  auto items = spaced(n);
  // An empty id list over everything makes us list our own ids for that range, which here are more
  // than a frame can hold.
  const std::string raw = reply(items, std::string("\x61\x00\x00\x02\x00", 5));
  EXPECT_LT(raw.size(), kNegentropyFrameSizeLimit);
  const auto ranges = parse_reply(raw);
  ASSERT_EQ(ranges.size(), 2u);
  // 1 + 32 * k stays at or under 499800 up to k = 15618: the 15619th id is the last in.
  const size_t kept = 15619;
  ASSERT_EQ(ranges[0].ids.size(), kept);
  EXPECT_EQ(ranges[0].ids.back(), bytes_of((*items)[kept - 1].id));
  EXPECT_EQ(ranges[0].timestamp, (*items)[kept].timestamp);
  // The cut is bounded by the whole id of the first item left out, 32 bytes, although the times
  // differ. A split, in contrast, uses the shortest prefix that tells two items apart.
  EXPECT_EQ(ranges[0].prefix, bytes_of((*items)[kept].id));
  EXPECT_EQ(ranges[1].timestamp, kNegentropyInfinity);
  EXPECT_EQ(ranges[1].prefix, "");
  // The items that were not sent are covered by one fingerprint up to infinity, so the peer sees
  // that they are still open and asks again.
  EXPECT_EQ(ranges[1].fingerprint, bytes_of(range_fingerprint({items->data() + kept, n - kept})));
  // Exactly at the threshold nothing is cut.
  auto fits = spaced(kept);
  const auto whole = parse_reply(reply(fits, std::string("\x61\x00\x00\x02\x00", 5)));
  ASSERT_EQ(whole.size(), 2u);  // the id list, then the closing range: 499800 passed by the range's own head
  EXPECT_EQ(whole[0].ids.size(), kept);
  EXPECT_EQ(whole[1].fingerprint, bytes_of(range_fingerprint({})));
  // No limit: everything in one range.
  EXPECT_EQ(parse_reply(reply(items, std::string("\x61\x00\x00\x02\x00", 5), 0))[0].ids.size(), n);
}

TEST(NegentropyReconcile, ARangeDroppedAtTheLimitStartsTheClosingRangeAndTheSkipBeforeItStays) {
  // Ours: S at [500,540), A at [1000,1040), B at [2000,2040); the peer has B,
  // and S in the second case. The peer's range up to 2000 differs and its split
  // does not fit in 300 bytes. Had the closing range covered only what follows
  // the dropped range, in the first case it would match the peer's fingerprint
  // of B, and S and A would never be found.
  auto block = [](uint64_t from, uint8_t fill) {
    std::vector<ReconcileItem> v;
    // The three blocks below start at 0, 50 and 100 and hold 40 items each, so their ids do not
    // overlap.
    for (int i = 0; i < 40; ++i) v.push_back(item(from + i, static_cast<uint8_t>(fill + i)));
    return v;
  };
  const auto s_items = block(500, 0), a_items = block(1000, 50), b_items = block(2000, 100);
  std::vector<ReconcileItem> all = s_items;
  all.insert(all.end(), a_items.begin(), a_items.end());
  all.insert(all.end(), b_items.begin(), b_items.end());
  auto items = make_reconcile_items(all);
  const std::string fp_s = bytes_of(range_fingerprint(s_items));
  const std::string fp_b = bytes_of(range_fingerprint(b_items));
  const std::string fp_none = bytes_of(range_fingerprint({}));
  std::vector<ReconcileItem> a_and_b = a_items;
  a_and_b.insert(a_and_b.end(), b_items.begin(), b_items.end());
  {
    SCOPED_TRACE("the first range dropped");
    // The peer claims to have nothing below 2000, where we have the 80 items of S and A. That
    // mismatch calls for a split into 16 fingerprints.
    std::string msg = "\x61" + varint(2000 + 1) + std::string("\x00\x01", 2) + fp_none;
    msg += std::string("\x00\x00\x01", 3) + fp_b;
    // 200 bytes of the limit are kept back for closing the reply, which leaves 100 here. The
    // sixteen fingerprints of the split take 256 bytes even without their bounds.
    const auto ranges = parse_reply(reply(items, msg, 200 + 100));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].timestamp, kNegentropyInfinity);
    // The closing fingerprint takes in all 120 items, B too, although the peer's range for B
    // matched.
    EXPECT_EQ(ranges[0].fingerprint, bytes_of(range_fingerprint(*items)));
  }
  {
    SCOPED_TRACE("a matching range, then the dropped one");
    std::string msg = "\x61" + varint(1000 + 1) + std::string("\x00\x01", 2) + fp_s;
    // The distance 1000 leads from the bound 1000 to 2000, so this range covers A, which the peer
    // says it lacks.
    msg += varint(1000 + 1) + std::string("\x00\x01", 2) + fp_none;
    msg += std::string("\x00\x00\x01", 3) + fp_b;
    const auto ranges = parse_reply(reply(items, msg, 200 + 100));
    ASSERT_EQ(ranges.size(), 2u);
    // The match over S still stands as a skip up to 1000, and the closing range begins right
    // behind it. Without the skip the closing fingerprint would be read as covering S as well.
    EXPECT_EQ(ranges[0].timestamp, 1000u);
    EXPECT_EQ(ranges[0].mode, 0u);
    EXPECT_EQ(ranges[1].timestamp, kNegentropyInfinity);
    EXPECT_EQ(ranges[1].fingerprint, bytes_of(range_fingerprint(a_and_b)));
  }
}

// --- Whole syncs against nostr-tools' initiator ---

struct SyncCase {
  const char* name;
  size_t shared;
  // These ids must come out of the initiator as "have".
  size_t initiator_only;
  // These ids must come out of the initiator as "need".
  size_t relay_only;
  uint64_t limit;   // our frame size limit
  bool expect_cut;  // some reply of ours is cut at the limit
};

struct SyncRun {
  std::set<std::string> have, need;
  // Counts the replies we gave. The last turn, in which the initiator says that it is done, is not
  // counted.
  size_t rounds = 0;
  size_t largest_reply = 0;
  // Set when the initiator says "done". It stays false after a failure, a script that could not
  // run, or 100 rounds.
  bool finished = false;
};

std::string hex_id(const ReconcileItem& it) { return to_hex(it.id); }

class NegentropySync : public ::testing::Test {
 protected:
  // Plays the sync: nostr-tools opens and answers, we reply, until it is done.
  SyncRun sync(const std::vector<ReconcileItem>& initiator, const ReconcileItems& ours, uint64_t limit) {
    SyncRun r;
    std::string lines;
    for (const ReconcileItem& it : initiator) lines += std::to_string(it.timestamp) + " " + hex_id(it) + "\n";
    const std::string items_file = dir_.write("initiator.txt", lines);
    // The first turn passes the word init; later turns pass the path of the file that holds our
    // last reply in hex.
    std::string step = "init";
    // The cap ends a sync that makes no progress. The caller then sees finished as false and
    // reports the rounds.
    for (; r.rounds < 100; ++r.rounds) {
      const test::ScriptRun run = test::run_e2e_script("neg_initiator.mjs '" + items_file + "' '" + step + "'");
      if (!run.unavailable.empty()) {
        // Kept in the fixture because the result has no place for it. The test stops its cases on
        // seeing it.
        unavailable_ = run.unavailable;
        return r;
      }
      EXPECT_EQ(run.status, 0);
      std::istringstream in(run.out);
      std::string word, value, msg;
      bool done = false;
      while (in >> word) {
        // This word has no value behind it, so it is handled before the value is read; otherwise
        // the next word would be swallowed.
        if (word == "done") {
          done = true;
          continue;
        }
        in >> value;
        // A cut reply's closing range reopens what the peer's message had
        // after the cut, settled or not: an id may come round twice.
        if (word == "have") {
          r.have.insert(value);
        } else if (word == "need") {
          r.need.insert(value);
        } else if (word == "msg") {
          msg = value;
        }
      }
      if (done) {
        r.finished = true;
        return r;
      }
      // Neither done nor a message: there is nothing to answer, and going on would repeat the
      // failure up to the cap.
      if (msg.empty()) {
        ADD_FAILURE() << "the initiator gave no message: " << run.out;
        return r;
      }
      // Made anew in each round from the items and the limit. The responder carries nothing over,
      // so each message must be answerable by itself.
      Reconciler rec{ours, limit};
      auto reply = reconcile(rec, unhex(msg));
      if (!reply) {
        ADD_FAILURE() << "reconcile failed: " << reply.error().message();
        return r;
      }
      // A limit of 0 means no limit, so the bound becomes the largest size there is.
      EXPECT_LE(reply->size(), limit == 0 ? SIZE_MAX : limit);
      r.largest_reply = std::max(r.largest_reply, reply->size());
      step = dir_.write("reply.hex", hex(*reply));
    }
    return r;
  }

  test::TempDir dir_;
  std::string unavailable_;
};

TEST_F(NegentropySync, HaveAndNeedEqualTheTrueDifferencesAgainstNostrTools) {
  const std::vector<SyncCase> cases = {
      {"identical sets", 3000, 0, 0, kNegentropyFrameSizeLimit, false},
      {"1% different", 5000, 25, 25, kNegentropyFrameSizeLimit, false},
      {"50% different", 1500, 750, 750, kNegentropyFrameSizeLimit, false},
      {"both empty", 0, 0, 0, kNegentropyFrameSizeLimit, false},
      {"initiator empty", 0, 0, 500, kNegentropyFrameSizeLimit, false},
      {"relay empty", 0, 500, 0, kNegentropyFrameSizeLimit, false},
      // Our id lists pass the frame limit several rounds running.
      {"a small initiator against 50000", 10, 20, 50000, kNegentropyFrameSizeLimit, true},
      {"50% different, large", 10000, 10000, 10000, kNegentropyFrameSizeLimit, false},
      // A tight limit drops split ranges into the closing fingerprint.
      {"50% different, 4096-byte replies", 1500, 750, 750, 4096, true},
      {"1% different, 4096-byte replies", 5000, 25, 25, 4096, false},
  };
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Times crowd into a narrow window so that many items share one and bounds
    // need id prefixes.
    auto random_item = [&] {
      ReconcileItem it;
      it.timestamp = 1700000000 + rng() % 2000;
      for (auto& b : it.id) b = static_cast<uint8_t>(rng());
      return it;
    };
    std::vector<ReconcileItem> initiator, relay;
    std::set<std::string> want_have, want_need;
    for (size_t i = 0; i < c.shared; ++i) {
      // The same item goes to both sides and into neither set of expected differences.
      auto it = random_item();
      initiator.push_back(it);
      relay.push_back(it);
    }
    for (size_t i = 0; i < c.initiator_only; ++i) {
      initiator.push_back(random_item());
      want_have.insert(hex_id(initiator.back()));
    }
    for (size_t i = 0; i < c.relay_only; ++i) {
      relay.push_back(random_item());
      want_need.insert(hex_id(relay.back()));
    }
    // The initiator gets its items in random order, while ours are sorted first by
    // make_reconcile_items.
    const SyncRun r = sync(initiator, make_reconcile_items(relay), c.limit);
    // Leaves the loop and not the test, so that the macro at the end can deal with the script that
    // did not run.
    if (!unavailable_.empty()) break;
    EXPECT_TRUE(r.finished) << "not done after " << r.rounds << " rounds";
    // Compared as a bool so that a failure prints the two sizes and not thousands of ids.
    EXPECT_TRUE(r.have == want_have) << r.have.size() << " have, " << want_have.size() << " true";
    EXPECT_TRUE(r.need == want_need) << r.need.size() << " need, " << want_need.size() << " true";
    if (c.expect_cut) {
      // A cut reply fills up to about 200 bytes below the limit, less the room of a range that did
      // not fit. For 4096 the largest reply must pass 3832 bytes.
      EXPECT_GT(r.largest_reply, c.limit - 200 - 64) << "no reply reached the limit";
      EXPECT_GE(r.rounds, 3u);
    }
  }
  // Carries just the reason to the macro. It is empty when the scripts of all cases could run.
  test::ScriptRun missing;
  missing.unavailable = unavailable_;
  KAVRO_REQUIRE_SCRIPT_RAN(missing);
}

}  // namespace
}  // namespace kavro
