// Decoding client frames: the protocol errors in their order, the limits, the
// reassembly of fragments, unmasking and the read buffer, fed whole and in
// every kind of chunking; and the frames the relay writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/text.h"
#include "event/event.h"
#include "json/json.h"
#include "record/event_json.h"
#include "record/record.h"
#include "relay/ws/decode.h"
#include "relay/ws/frame.h"
#include "support/frame_feed.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace kavro {
namespace {

using test::feed_frames;
using test::frame_buffer_bound;

// A frame's first byte is built by OR-ing these, so kFin | kText is 0x81. Leaving kFin out of a
// text or binary frame opens a fragmented message that kCont frames carry on, and the last of them
// has kFin set.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1, kBinary = 0x2, kCont = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// The constructor's defaults let a table row give just the first byte and the payload: such a
// frame is masked, takes the shortest length form and announces the payload's real size.
struct FrameSpec {
  // `announced`: a length other than the payload's (the payload then follows as
  // given); `header_only`: no masking key or payload, what a refusal from the header sees.
  FrameSpec(uint8_t b0, std::string payload, bool masked = true, int length_form = 0,
            std::optional<uint64_t> announced = {}, bool header_only = false)
      : b0(b0), payload(std::move(payload)), masked(masked), length_form(length_form), announced(announced),
        header_only(header_only) {}
  uint8_t b0;  // FIN, RSV bits and opcode
  std::string payload;
  bool masked;
  int length_form;  // 0: the shortest; 16 or 64: that extended form
  // When empty, the header announces payload.size(). Set to 1001 with an empty payload, it makes a
  // header that promises bytes the stream never brings.
  std::optional<uint64_t> announced;
  bool header_only;
};

// A client frame as a client writes it: masked with a key that touches every bit.
std::string client_frame(const FrameSpec& f) {
  static constexpr uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string out;
  out.push_back(static_cast<char>(f.b0));
  const uint64_t length = f.announced.value_or(f.payload.size());
  // The mask bit is the top bit of the second byte, which shares its low seven bits with the
  // length or the 126/127 marker: a masked payload of 5 gives 0x85.
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  int form = f.length_form;
  // A length of 125 still fits the second byte, 126 to 65535 take two more bytes and 65536 upwards
  // takes eight. A form the spec sets is used without a check, so 16 needs a length of at most
  // 65535: the cast below keeps just the low 16 bits.
  if (form == 0) form = length <= 125 ? 7 : length <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else if (form == 16) {
    out.push_back(static_cast<char>(mask_bit | 126));
    append_u16be(out, static_cast<uint16_t>(length));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    append_u64be(out, length);
  }
  // The mask bit is already written but the key is left out too, so the decoder sees a frame that
  // says it is masked and ends before its key.
  if (f.header_only) return out;
  std::string payload = f.payload;
  if (f.masked) {
    out.append(reinterpret_cast<const char*>(kKey), 4);
    // The key repeats every four bytes from the payload's start, so byte 5 is XORed with kKey[1].
    // XOR with the same key undoes itself, which is why one rule serves masking and unmasking.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ kKey[i % 4]);
  }
  return out + payload;
}

std::string frames(const std::vector<FrameSpec>& specs) {
  std::string out;
  for (const auto& f : specs) out += client_frame(f);
  return out;
}

// The same size and seed give the same bytes each time, so a test can call this once for the
// stream and again for the expected payload. Callers that compare several payloads give each its
// own seed, or a shorter one would be a prefix of a longer one.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// An error event is "error ", the close code, a space and the error's text, so these strings have
// to agree with the texts and codes that the WsError test below pins.
std::string protocol(std::string_view text) { return "error 1002 it broke the WebSocket protocol: " + std::string(text); }
const std::string kTooBig = "error 1009 it sent a message too big";
const std::string kNotUtf8 = "error 1007 it sent text that isn't UTF-8";

// A row holds the message limit, the raw client bytes and the events expected in order. An error
// is the last event of its row even when more frames follow, and "incomplete" stands at the end
// when the stream stops inside a frame.
struct DecodeCase {
  const char* name;
  uint64_t largest;
  std::string stream;
  std::vector<std::string> events;
};

std::vector<DecodeCase> decode_cases() {
  // The sizes sit on both sides of the two borders between length forms, 125/126 and 65535/65536,
  // and each has its own seed so that a mixed-up payload shows.
  const std::string p125 = pattern(125, 2), p126 = pattern(126, 3), p65535 = pattern(65535, 4),
                    p65536 = pattern(65536, 5);
  // The rows fix this order of checks: reserved bits, missing mask, control length, size limit,
  // then opcode and fragment rules. The limit counts a whole message: with 10, "hello" and "12345"
  // fit exactly and a further "x" makes 11, while pings in between don't count. In a payload
  // literal a hex escape takes in every hex digit after it; "\xE9going" works because g isn't one.
  return {
      // The protocol texts, each where an earlier check would also see a fault
      // of the next kind, so the order shows.
      {"RSV1 on an unmasked frame is reserved bits", 1000, frames({{kFin | 0x40 | kText, "hi", false}}),
       {protocol("reserved bits set")}},
      {"RSV2", 1000, frames({{kFin | 0x20 | kText, "hi"}}), {protocol("reserved bits set")}},
      {"RSV3 on a fragmented ping", 1000, frames({{0x10 | kPing, "hi"}}), {protocol("reserved bits set")}},
      {"an unmasked otherwise valid text", 1000, frames({{kFin | kText, "hi", false}}),
       {protocol("an unmasked frame from a client")}},
      {"an unmasked ping over 125", 1000, frames({{kFin | kPing, p126, false}}),
       {protocol("an unmasked frame from a client")}},
      {"a ping announcing 126 in the 16-bit form", 1000, frames({{kFin | kPing, p126, true, 16}}),
       {protocol("a control frame over 125 bytes")}},
      {"a control frame over 125 comes before TooBig", 100, frames({{kFin | kClose, p126, true, 64}}),
       {protocol("a control frame over 125 bytes")}},
      {"a fragmented ping over 125 is over 125 first", 1000, frames({{kPing, p126}}),
       {protocol("a control frame over 125 bytes")}},
      {"opcode 11 counts as control for the length", 1000, frames({{kFin | 0xB, p126}}),
       {protocol("a control frame over 125 bytes")}},
      {"a ping of 125 in the 16-bit form is fine", 1000, frames({{kFin | kPing, p125, true, 16}}), {"ping " + p125}},
      {"TooBig comes before a continuation of no message", 100, frames({{kFin | kCont, pattern(101)}}), {kTooBig}},
      {"TooBig comes before an unknown opcode", 100, frames({{kFin | 0x3, pattern(101)}}), {kTooBig}},
      {"a continuation of no message", 1000, frames({{kFin | kCont, "x"}}),
       {protocol("a continuation of no message")}},
      {"a continuation after a finished message", 1000, frames({{kFin | kText, "a"}, {kFin | kCont, "b"}}),
       {"text a", protocol("a continuation of no message")}},
      {"a new text while a binary message is collected", 1000, frames({{kBinary, "a"}, {kFin | kText, "b"}}),
       {protocol("a new message before the last's end")}},
      {"a new binary while a text message is collected", 1000, frames({{kText, "a"}, {kBinary, "b"}}),
       {protocol("a new message before the last's end")}},
      {"a fragmented ping", 1000, frames({{kPing, "p"}}), {protocol("a fragmented control frame")}},
      {"a fragmented close", 1000, frames({{kClose, ""}}), {protocol("a fragmented control frame")}},
      {"a fragmented pong", 1000, frames({{kPong, "p"}}), {protocol("a fragmented control frame")}},
      {"opcode 3", 1000, frames({{kFin | 0x3, "x"}}), {protocol("an unknown opcode")}},
      {"opcode 7 mid-message", 1000, frames({{kText, "a"}, {kFin | 0x7, "x"}}), {protocol("an unknown opcode")}},
      {"opcode 15", 1000, frames({{kFin | 0xF, "x"}}), {protocol("an unknown opcode")}},

      // Limits, decided from the header alone.
      {"a payload at the limit", 1000, frames({{kFin | kBinary, pattern(1000)}}), {"binary " + pattern(1000)}},
      {"one over the limit, header only", 1000, frames({{kFin | kBinary, "", true, 0, 1001, true}}), {kTooBig}},
      {"a 64-bit length with the top bit set", 1000, frames({{kFin | kText, "", true, 64, ~uint64_t{0}, true}}),
       {kTooBig}},
      {"at the limit, header only, waits", 1000, frames({{kFin | kBinary, "", true, 0, 1000, true}}),
       {"incomplete"}},
      {"fragments each fitting, their total one over", 10,
       frames({{kText, "hello"}, {kFin | kPing, "p"}, {kCont, "12345"}, {kFin | kPing, "q"}, {kFin | kCont, "x"}}),
       {"ping p", "ping q", kTooBig}},
      {"fragments totalling the limit", 10, frames({{kText, "hello"}, {kFin | kCont, "12345"}}),
       {"text hello12345"}},
      {"the crossing fragment refused from its header", 10,
       frames({{kBinary, "hello"}, {kCont, "", true, 0, 6, true}}), {kTooBig}},

      // Reassembly and the message kinds.
      {"a ping between two fragments", 1000, frames({{kText, "hel"}, {kFin | kPing, "ping!"}, {kFin | kCont, "lo"}}),
       {"ping ping!", "text hello"}},
      {"pong and close between fragments keep the message", 1000,
       frames({{kBinary, "a"}, {kFin | kPong, "x"}, {kCont, "b"}, {kFin | kClose, "\x03\xE8"}, {kFin | kCont, "c"}}),
       {"pong", "close", "binary abc"}},
      {"UTF-8 split inside a character, reassembled", 1000,
       frames({{kText, "caf\xC3"}, {kCont, ""}, {kFin | kCont, "\xA9 \xE2\x98\x83"}}), {"text café ☃"}},
      {"a text that isn't UTF-8", 1000, frames({{kFin | kText, "ok \xFF"}}), {kNotUtf8}},
      {"a surrogate encoded in UTF-8", 1000, frames({{kFin | kText, "\xED\xA0\x80"}}), {kNotUtf8}},
      {"fragments valid alone, invalid together", 1000, frames({{kText, "\xC3"}, {kFin | kCont, "x"}}), {kNotUtf8}},
      {"a binary message that isn't UTF-8", 1000, frames({{kFin | kBinary, "\xFF\xFE"}}), {"binary \xFF\xFE"}},
      {"a close with code and reason drops them", 1000, frames({{kFin | kClose, "\x03\xE9going away"}}), {"close"}},
      {"a pong drops its payload", 1000, frames({{kFin | kPong, "abc"}}), {"pong"}},
      {"empty text, empty ping", 1000, frames({{kFin | kText, ""}, {kFin | kPing, ""}}), {"text ", "ping "}},
      {"a ping of 125", 1000, frames({{kFin | kPing, p125}}), {"ping " + p125}},
      {"payloads of 125, 126, 65535 and 65536", 70000,
       frames({{kFin | kBinary, p125}, {kFin | kBinary, p126}, {kFin | kBinary, p65535}, {kFin | kBinary, p65536}}),
       {"binary " + p125, "binary " + p126, "binary " + p65535, "binary " + p65536}},
      {"messages after an incomplete frame wait", 1000,
       frames({{kFin | kText, "one"}}) + client_frame({kFin | kText, "two"}).substr(0, 5), {"text one", "incomplete"}},
  };
}

TEST(FrameDecoder, DecodesTheEdgeCasesWithTheTextsInCheckOrder) {
  for (const auto& c : decode_cases()) {
    // The chunk size asked for is 1 GiB, larger than any stream in the table, so the reads are as
    // big as the reader's buffer lets them be.
    const auto got = feed_frames(c.largest, c.stream, [] { return size_t{1} << 30; });
    EXPECT_EQ(got.events, c.events) << c.name;
  }
}

TEST(FrameDecoder, AnyChunkingOfTheStreamGivesTheSameMessages) {
  const uint64_t seed = test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KAVRO_SEED repeats it)");
  for (const auto& c : decode_cases()) {
    // The undivided feed is the reference here, not the table's events. The test above ties that
    // feed to the table, so a failure here alone points at how partial frames are carried from one
    // read to the next.
    const auto whole = feed_frames(c.largest, c.stream, [] { return size_t{1} << 30; });
    // Single bytes put a read boundary at every position: inside the extended length, inside the
    // key and inside a split character.
    const auto bytewise = feed_frames(c.largest, c.stream, [] { return size_t{1}; });
    EXPECT_EQ(bytewise.events, whole.events) << c.name << ", byte by byte";
    // Chunking must not cost memory either: however the bytes arrive, the buffer stays under a
    // bound worked out from the message limit.
    EXPECT_LE(bytewise.max_capacity, frame_buffer_bound(c.largest)) << c.name;
    for (int round = 0; round < 20; ++round) {
      // Small reads, reads around header sizes and reads of many frames.
      const size_t scale = size_t{1} << (rng() % 18);
      // About one round in three has some bytes there from the start. The + 1 lets that be the
      // whole stream and keeps the divisor from being zero.
      const size_t already = rng() % 3 == 0 ? rng() % (c.stream.size() + 1) : 0;
      // The leading 1 keeps a read from being empty, which would make no progress. With scale
      // between 1 and 131072, sizes run from 1 to scale.
      const auto chunked = feed_frames(c.largest, c.stream, [&] { return 1 + rng() % scale; }, already);
      EXPECT_EQ(chunked.events, whole.events) << c.name << ", round " << round;
      EXPECT_LE(chunked.max_capacity, frame_buffer_bound(c.largest, already)) << c.name;
    }
  }
}

TEST(FrameDecoder, RefusesFromTheHeaderAloneWithoutWaitingForThePayload) {
  // Each frame announces 100 bytes and sends none of them.
  struct Case {
    uint8_t b0;
    std::string prefix;
    std::string event;
  };
  // The length of 100 is under both the limit of 1000 and the control limit of 125, so no length
  // check fires first and the opcode and fragment rules are what answer. The last row is a valid
  // header and has to wait, which shows that the others are refused for their content and not for
  // being cut short.
  const std::vector<Case> cases = {
      {kFin | 0x3, "", protocol("an unknown opcode")},
      {kFin | 0xC, "", protocol("an unknown opcode")},
      {kFin | kCont, "", protocol("a continuation of no message")},
      {kFin | kText, client_frame({kBinary, "a"}), protocol("a new message before the last's end")},
      {kPing, "", protocol("a fragmented control frame")},
      {kFin | kText, "", "incomplete"},
  };
  for (const auto& c : cases) {
    // With length form 0 and 100 announced, this adds two bytes: the first byte and 0xE4, which is
    // the mask bit 0x80 plus 100. The prefix, where there is one, leaves a binary message open and
    // gives no event of its own.
    std::string stream = c.prefix + client_frame({c.b0, "", true, 0, 100, true});
    EXPECT_EQ(feed_frames(1000, stream, [] { return size_t{1} << 20; }).events, std::vector<std::string>{c.event})
        << int{c.b0};
    stream += "\x01\x02\x03\x04";  // the masking key alone changes nothing
    EXPECT_EQ(feed_frames(1000, stream, [] { return size_t{1} << 20; }).events, std::vector<std::string>{c.event})
        << int{c.b0} << " with its key";
  }
}

TEST(FrameDecoder, TheBufferGrowsWithTheArrivingPayloadNotWithTheHeader) {
  // 16 MiB is 16777216 bytes, so a buffer sized from the announced length would stand out clearly
  // against the 32768 allowed below.
  const uint64_t largest = 16 << 20;
  const std::string payload = pattern(largest);
  const std::string stream = client_frame({kFin | kBinary, payload});
  FrameReader reader(largest);
  // 14 bytes are the complete header of this frame: two fixed bytes, eight of length and four of
  // key. The reader knows the full size now but has none of the payload.
  reader.append(std::string_view(stream).substr(0, 14));
  WsMessage m;
  WsError e;
  ASSERT_EQ(reader.decode(m, e), FrameReader::Status::need_more);
  EXPECT_LE(reader.capacity(), 32768u) << "a 16 MiB header alone";
  size_t pos = 14;
  // Read as the loop does; the capacity stays within twice what has arrived.
  while (pos < stream.size()) {
    // A read is limited by the room the reader offers, by what is left of the stream and by 64
    // KiB.
    const size_t n = std::min(reader.spare_room(), std::min<size_t>(stream.size() - pos, 65536));
    // After need_more the reader must have left room for more bytes. With none, n would be 0 and
    // this loop would never end.
    ASSERT_GT(n, 0u);
    // Bytes are written straight into the spare space and count only once commit is told how many
    // there are. Decoding comes after that, and may change the spare space, so it is asked for
    // anew in each pass.
    std::memcpy(reader.spare().data(), stream.data() + pos, n);
    reader.commit(n);
    pos += n;
    const auto status = reader.decode(m, e);
    if (pos < stream.size()) {
      ASSERT_EQ(status, FrameReader::Status::need_more);
      // With 1 MiB arrived the capacity may be 2 MiB at most; the floor of 32768 covers the first
      // small reads, when twice the arrived bytes would be less than a starting buffer.
      EXPECT_LE(reader.capacity(), std::max<size_t>(2 * pos, 32768)) << pos;
    } else {
      ASSERT_EQ(status, FrameReader::Status::message);
    }
  }
  EXPECT_EQ(m.payload, payload);
  // Growth by doubling has to stop at the frame's own size: the payload plus its 14 bytes of
  // header and key, with nothing to spare.
  EXPECT_LE(reader.capacity(), largest + 14);
  EXPECT_EQ(reader.buffered(), 0u);
  // With nothing buffered and no message open, release gives back the whole buffer.
  reader.release();
  EXPECT_EQ(reader.capacity(), 0u);
  // A released reader takes bytes again.
  reader.append(client_frame({kFin | kText, "after"}));
  ASSERT_EQ(reader.decode(m, e), FrameReader::Status::message);
  EXPECT_EQ(m.payload, "after");
}

TEST(FrameDecoder, BytesBehindTheUpgradeAreDecodedFirstAndSizeTheBuffer) {
  // The binary frame takes 4 bytes of header, 4 of key and 20000 of payload, the ping 2 + 4 + 1,
  // so the reader starts with 20015 bytes.
  const std::string many = frames({{kFin | kBinary, pattern(20000)}, {kFin | kPing, "p"}});
  FrameReader reader(1 << 20, many);
  EXPECT_EQ(reader.capacity(), many.size());
  // Few initial bytes don't shrink the buffer below its starting size of 16384.
  EXPECT_EQ(FrameReader(1 << 20, "ab").capacity(), 16384u);
  WsMessage m;
  WsError e;
  // One call hands out one message, so the ping already in the buffer needs a second call, without
  // any new bytes between. The third finds nothing left and asks for more.
  ASSERT_EQ(reader.decode(m, e), FrameReader::Status::message);
  EXPECT_EQ(m.payload, pattern(20000));
  ASSERT_EQ(reader.decode(m, e), FrameReader::Status::message);
  EXPECT_EQ(m.kind, WsMessage::Kind::ping);
  EXPECT_EQ(reader.decode(m, e), FrameReader::Status::need_more);
}

TEST(FrameDecoder, ReleaseKeepsBytesStillBufferedAndTheMessageInProgress) {
  FrameReader reader(1000);
  // The three bytes of the second frame are its first byte, its length byte and one byte of the
  // key, so the release below falls in the middle of a header.
  reader.append(client_frame({kText, "ab"}) + client_frame({kFin | kCont, "cd"}).substr(0, 3));
  WsMessage m;
  WsError e;
  ASSERT_EQ(reader.decode(m, e), FrameReader::Status::need_more);
  EXPECT_TRUE(reader.message_in_progress());
  reader.release();
  // "ab" is no longer counted here: its frame was consumed and its payload is held as part of the
  // open message. Just the three bytes of the unfinished header are left, and losing them would
  // put the rest of the stream out of step.
  EXPECT_EQ(reader.buffered(), 3u);
  reader.append(client_frame({kFin | kCont, "cd"}).substr(3));
  ASSERT_EQ(reader.decode(m, e), FrameReader::Status::message);
  EXPECT_EQ(m.payload, "abcd");
  EXPECT_FALSE(reader.message_in_progress());
}

TEST(Unmask, EightBytesAtATimeEqualsTheBytewiseRuleAtEveryLengthAndOffset) {
  // The 0x00 byte must leave data unchanged and the 0xFF byte must flip each bit, so a key byte
  // applied at the wrong position shows.
  const uint8_t key[4] = {0xA1, 0x00, 0xFF, 0x5C};
  const std::string data = pattern(300, 9);
  for (size_t offset = 0; offset < 8; ++offset) {
    // Lengths up to 70 cover no full block of eight, up to eight of them, and each possible tail
    // of 0 to 7 bytes.
    for (size_t n = 0; n <= 70; ++n) {
      std::string fast = data.substr(0, n), slow = fast;
      unmask(fast.data(), n, key, offset);
      // This is the rule itself: the offset is the position within the payload and picks the key
      // byte. At offset 6, byte 0 uses key[2].
      for (size_t i = 0; i < n; ++i) slow[i] = static_cast<char>(slow[i] ^ key[(offset + i) % 4]);
      ASSERT_EQ(fast, slow) << "n " << n << " offset " << offset;
    }
  }
  // Unmasking a payload in two pieces, the second at its offset, is unmasking it whole.
  std::string whole = data, split = data;
  unmask(whole.data(), whole.size(), key);
  unmask(split.data(), 37, key);
  // 37 % 4 is 1, so the second piece has to begin with key[1]. Without the offset it would begin
  // with key[0] and come out wrong.
  unmask(split.data() + 37, split.size() - 37, key, 37);
  EXPECT_EQ(split, whole);
}

TEST(WsError, TextsAndCloseCodes) {
  // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // comma inside WsError{...} would otherwise split the macro's arguments.
  EXPECT_EQ((WsError{WsErrorKind::io, "Connection reset by peer (os error 104)"}.to_string()),
            "reading its socket failed: Connection reset by peer (os error 104)");
  EXPECT_EQ((WsError{WsErrorKind::io, "x"}.close_code()), 1002);
  EXPECT_EQ((WsError{WsErrorKind::protocol_violation, "reserved bits set"}.to_string()),
            "it broke the WebSocket protocol: reserved bits set");
  EXPECT_EQ((WsError{WsErrorKind::protocol_violation, "x"}.close_code()), 1002);
  EXPECT_EQ((WsError{WsErrorKind::too_big, ""}.to_string()), "it sent a message too big");
  EXPECT_EQ((WsError{WsErrorKind::too_big, ""}.close_code()), 1009);
  EXPECT_EQ((WsError{WsErrorKind::not_utf8, ""}.to_string()), "it sent text that isn't UTF-8");
  EXPECT_EQ((WsError{WsErrorKind::not_utf8, ""}.close_code()), 1007);
}

// ---------------------------------------------------------------------------
// Frames the relay writes

// An event of the kind and content, and its JSON as rendered from its stored
// record for clients, which EVENT frames carry.
Event make_event(uint16_t kind, TagList tags, std::string content) {
  // The strings of 64, 64 and 128 hex digits and the time are fixed, so two events differ in
  // nothing but kind, tags and content.
  return Event{std::string(64, '1'), std::string(64, 'b'), 1700000000, kind, std::move(tags), std::move(content),
               std::string(128, 'a')};
}
std::string render(const Event& e) {
  const Bytes record = Record::encode(e, kNoAnalysis);
  auto view = Record::decode_header(record);
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that returns one. On failure the test is marked failed and the caller gets an empty string.
  EXPECT_TRUE(view.has_value());
  return view ? record_to_event_json(*view, nullptr) : std::string();
}

// Taking int lets a list hold values such as 0x81, which would be a narrowing error for a signed
// char, and zero bytes, which would end a string literal early.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

TEST(Frames, HeadersTakeTheShortestLengthForm) {
  struct Case {
    Opcode op;
    uint64_t length;
    std::string header;
  };
  // Server frames are unmasked, so the second byte never has 0x80 set. For 126 it is the marker
  // 0x7E, followed by the length as 00 7E; 65536 takes the marker 0x7F and eight bytes, the
  // highest first.
  const std::vector<Case> cases = {
      {Opcode::text, 0, bytes({0x81, 0x00})},
      {Opcode::text, 125, bytes({0x81, 0x7D})},
      {Opcode::text, 126, bytes({0x81, 0x7E, 0x00, 0x7E})},
      {Opcode::text, 65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
      {Opcode::text, 65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {Opcode::pong, 5, bytes({0x8A, 0x05})},
      {Opcode::close, 2, bytes({0x88, 0x02})},
  };
  for (const auto& c : cases) {
    // The existing "x" shows that the header is appended and what the buffer held before is kept.
    std::string out = "x";
    write_frame_header(out, c.op, c.length);
    EXPECT_EQ(out, "x" + c.header) << c.length;
  }
}

TEST(Frames, AnEventFrameCarriesTheEscapedSubscriptionIdAndTheEvent) {
  const std::string sub = subscription_id_json("a\"b\x01");
  EXPECT_EQ(sub, R"("a\"b\u0001")");
  const std::string event = render(make_event(1, {}, std::string(200, 'x')));
  std::string out;
  append_event_frame(out, sub, event);
  // The subscription id goes in as it is, since subscription_id_json has already added its quotes
  // and escapes. Quoting it again here would break the payload.
  const std::string payload = "[\"EVENT\"," + sub + "," + event + "]";
  std::string header;
  write_frame_header(header, Opcode::text, payload.size());
  EXPECT_EQ(out, header + payload);
  EXPECT_EQ(header.size(), 4u);  // 126..65535 bytes
  EXPECT_TRUE(json::parse(payload));
}

// ---------------------------------------------------------------------------
// wsproto as the peer on the other side

std::string from_hex(std::string_view hex) {
  // Works for digits and lowercase letters alone, with no check: "4f" gives 4 << 4 | 15, which is
  // 0x4F. An odd last digit is dropped by the halved size.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty last line, but empty lines in between are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WsprotoReference, ClientFramesWsprotoMakesDecodeToItsMessagesInAnyChunking) {
  const auto run = test::run_python_script("wsproto", "ws_reference.py", "client");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  const auto lines = lines_of(run.out);
  // Stops the test before lines[0] is read from empty output, and makes sure there are at least
  // ten messages to compare.
  ASSERT_GT(lines.size(), 10u);
  const std::string stream = from_hex(lines[0]);
  std::vector<std::string> expected;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t space = lines[i].find(' ');
    // The first line is the stream in hex and each later one an event. "text 6869" becomes "text
    // hi", a line without a space such as "pong" stays as it is, and an empty payload keeps its
    // trailing space, as the decoder's events do.
    expected.push_back(space == std::string::npos
                           ? lines[i]
                           : lines[i].substr(0, space + 1) + from_hex(std::string_view(lines[i]).substr(space + 1)));
  }
  const uint64_t seed = test::test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KAVRO_SEED repeats it)");
  EXPECT_EQ(feed_frames(1 << 20, stream, [] { return size_t{1} << 30; }).events, expected);
  // Byte-sized reads are the table's; here reads from 64 bytes up.
  for (int round = 0; round < 8; ++round) {
    // The scale is a power of two from 64 to 65536, and each read is then 1 to scale bytes.
    const size_t scale = size_t{1} << (6 + rng() % 11);
    EXPECT_EQ(feed_frames(1 << 20, stream, [&] { return 1 + rng() % scale; }).events, expected) << round;
  }
}

TEST(WsprotoReference, WsprotoReadsTheServerFramesTheRelayWrites) {
  std::string stream;
  std::vector<std::string> expected;
  // Adds one frame to the stream and, in step with it, the line the script should print for it.
  // The final comparison depends on both staying in the same order.
  auto add = [&](Opcode op, const std::string& payload, const std::string& line) {
    write_frame_header(stream, op, payload.size());
    stream += payload;
    expected.push_back(line);
  };
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 100000}) {
    std::string text;
    while (text.size() < n) text += "é";
    text.resize(n, 'a');
    // "é" is two bytes, so an odd n cuts the last one in half. For n = 125, 63 of them make 126
    // bytes and the resize leaves a lone lead byte, which becomes 'b'. An empty text is valid, so
    // back() isn't called on it.
    if (!is_valid_utf8(text)) text.back() = 'b';
    add(Opcode::text, text, "text " + to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  add(Opcode::ping, "", "ping ");
  const std::string ping_payload = pattern(125, 11);
  add(Opcode::pong, ping_payload,
      "pong " + to_hex(reinterpret_cast<const uint8_t*>(ping_payload.data()), ping_payload.size()));
  std::string event_frame;
  append_event_frame(event_frame, subscription_id_json("sub \"1\""), R"({"kind":1,"content":"hi"})");
  stream += event_frame;
  // Written out by hand and not built with the relay's helpers, so a mistake in the escaping or
  // the framing can't appear on both sides and cancel out.
  const std::string event_text = R"(["EVENT","sub \"1\"",{"kind":1,"content":"hi"}])";
  expected.push_back("text " + to_hex(reinterpret_cast<const uint8_t*>(event_text.data()), event_text.size()));
  // The close frame as the connection writes it: the code alone, no reason.
  std::string close;
  append_u16be(close, 1009);
  add(Opcode::close, close, "close 1009 ");

  ScratchDir dir;
  const std::string input = (dir.path() / "server-frames.hex").string();
  // The stream object is a temporary that is destroyed at the end of this statement, which flushes
  // and closes the file before the script opens it.
  std::ofstream(input) << to_hex(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  const auto run = test::run_python_script("wsproto", "ws_reference.py", "server", input);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  // Shows just the last 2000 bytes of output, where a script's error usually ends up. As an EXPECT
  // it lets the comparison below run too.
  EXPECT_EQ(run.status, 0) << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
  EXPECT_EQ(lines_of(run.out), expected);
}

}  // namespace
}  // namespace kavro
