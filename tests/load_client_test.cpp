// The load client's own framing and reading, against the relay's side of
// them: its masked frames come out of the relay's frame reader as sent, it
// splits the frames the relay writes however the bytes arrive, it refuses
// what no server may send, and it upgrades and talks to a relay on loopback
// (and refuses a 101 with the wrong accept value).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "relay/ws/decode.h"
#include "relay/ws/frame.h"
#include "support/wire_relay.h"

namespace kavro::load {
namespace {

// Cycles through a to z, so byte 26 is 'a' again; a byte lost, doubled or moved inside a payload
// breaks the run and shows up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Builds an unmasked frame whose first byte is the caller's, so final bit, reserved bits and
// opcode can take combinations under test: 0x09 is a ping with the final bit clear. The header
// writer picks the length form from the payload's size; only byte 0 is replaced afterwards, which
// is why out has to start empty.
std::string server_frame(uint8_t first, std::string_view payload) {
  std::string out;
  write_frame_header(out, static_cast<Opcode>(first & 0x0F), payload.size());
  out[0] = static_cast<char>(first);
  out.append(payload);
  return out;
}

TEST(LoadClientFrames, ClientFramesComeOutOfTheRelaysReaderAsSentAtEveryLengthForm) {
  struct Case {
    Opcode opcode;
    WsMessage::Kind kind;
    size_t length;
  };
  // The lengths sit on both sides of each change of header form: 125 is the last to fit the 7-bit
  // length, 126 to 65535 use the 16-bit one, and 65536 is the first to need 64 bits.
  const std::vector<Case> cases = {
      {Opcode::text, WsMessage::Kind::text, 0},       {Opcode::text, WsMessage::Kind::text, 1},
      {Opcode::text, WsMessage::Kind::text, 125},     {Opcode::text, WsMessage::Kind::text, 126},
      {Opcode::text, WsMessage::Kind::text, 65535},   {Opcode::text, WsMessage::Kind::text, 65536},
      {Opcode::binary, WsMessage::Kind::binary, 300}, {Opcode::ping, WsMessage::Kind::ping, 125},
  };
  // Two masking keys, one with no zero byte: a key of zeros would hide a mask never applied.
  for (const std::array<uint8_t, 4> key : {std::array<uint8_t, 4>{0x37, 0xFA, 0x21, 0x3D},
                                           std::array<uint8_t, 4>{0x01, 0x80, 0xFF, 0x7E}}) {
    std::string stream;
    // Frames are laid end to end in one stream, so a wrong length in one also spoils the reading
    // of the next.
    for (const Case& c : cases) append_client_frame(stream, c.opcode, pattern(c.length), key);
    FrameReader reader(1 << 20, stream);
    for (const Case& c : cases) {
      WsMessage m;
      WsError e;
      ASSERT_EQ(reader.decode(m, e), FrameReader::Status::message) << c.length << ": " << e.to_string();
      EXPECT_EQ(m.kind, c.kind) << c.length;
      EXPECT_EQ(m.payload, pattern(c.length)) << c.length;
    }
    WsMessage m;
    WsError e;
    EXPECT_EQ(reader.decode(m, e), FrameReader::Status::need_more);
  }
}

TEST(LoadClientFrames, ServerFramesAreSplitIntoMessagesHoweverTheBytesArrive) {
  std::string stream;
  std::vector<std::pair<Opcode, std::string>> expected;
  for (size_t n : {0, 125, 126, 65535, 65536}) {
    write_frame_header(stream, Opcode::text, n);
    stream += pattern(n);
    expected.emplace_back(Opcode::text, pattern(n));
  }
  // A message in three fragments with a ping between them: the ping comes
  // out first, then the whole message.
  stream += server_frame(0x01, "first ");
  stream += server_frame(0x89, "are you there");
  // The first fragment carries the opcode with the final bit clear (0x01), the middle one is a
  // bare continuation (0x00), and 0x80 sets the final bit on the last.
  stream += server_frame(0x00, "second ");
  stream += server_frame(0x80, "third");
  expected.emplace_back(Opcode::ping, "are you there");
  expected.emplace_back(Opcode::text, "first second third");
  // A close payload starts with a big-endian status code: 0x03 0xE8 is 3 * 256 + 232 = 1000,
  // normal closure.
  stream += server_frame(0x88, "\x03\xe8");
  expected.emplace_back(Opcode::close, "\x03\xe8");

  // One byte at a time cuts inside every header, 7 and 4096 move the cut around, and the whole
  // stream at once makes the reader give many frames from a single append.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    ServerFrameReader reader;
    std::vector<std::pair<Opcode, std::string>> got;
    std::string error;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      reader.append(stream.data() + at, std::min(chunk, stream.size() - at));
      // One chunk may finish several frames or none, so frames are taken until the reader stops
      // giving them. Running out of bytes is expected here; only an error fails.
      ServerFrame f;
      ServerFrameReader::Status st;
      while ((st = reader.next(f, error)) == ServerFrameReader::Status::frame) got.emplace_back(f.opcode, f.payload);
      ASSERT_NE(st, ServerFrameReader::Status::error) << error;
    }
    EXPECT_EQ(got, expected) << "chunks of " << chunk;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(LoadClientFrames, WhatNoServerMaySendEndsTheStream) {
  // An empty text frame is 0x81 0x00; setting byte 1 to 0x80 adds the mask bit with length 0, and
  // the four bytes appended stand as the key.
  std::string masked = server_frame(0x81, "");
  masked[1] = static_cast<char>(0x80);
  masked += "abcd";
  // 0xC1 is 0x81 with a reserved bit (0x40) added, and 3 is an opcode the protocol leaves
  // undefined. Control frames hold at most 125 bytes, so 126 is one too many. The last two cases
  // depend on the reader's limit of 100: 101 breaks it in one frame, 60 + 60 = 120 only once the
  // fragments are added up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a masked frame", masked},
      {"reserved bits", server_frame(0xC1, "x")},
      {"a continuation with nothing begun", server_frame(0x80, "x")},
      {"a long ping", server_frame(0x89, pattern(126))},
      {"a fragmented ping", server_frame(0x09, "x")},
      {"a message inside a fragmented one", server_frame(0x01, "a") + server_frame(0x81, "b")},
      {"an unknown opcode", server_frame(0x83, "x")},
      {"a message over the limit", server_frame(0x81, pattern(101))},
      {"fragments over the limit", server_frame(0x01, pattern(60)) + server_frame(0x80, pattern(60))},
  };
  for (const auto& [name, bytes] : cases) {
    ServerFrameReader reader(100);
    reader.append(bytes.data(), bytes.size());
    ServerFrame f;
    std::string error;
    ServerFrameReader::Status st;
    while ((st = reader.next(f, error)) == ServerFrameReader::Status::frame) {
    }
    EXPECT_EQ(st, ServerFrameReader::Status::error) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

TEST(LoadClientMessages, RelayMessagesAreReadByTypeAndLeadingFields) {
  using T = RelayMessage::Type;
  struct Case {
    std::string text;
    std::optional<T> type;  // none: not read
    std::string first;
    bool accepted;
    std::string message;
  };
  const std::string id(64, 'a');
  // Strings come back as they stand between the quotes, escapes kept, and an escaped quote doesn't
  // end them. An unknown type is read as T::other, while an OK or EOSE with a missing or wrongly
  // typed field isn't read at all.
  const std::vector<Case> cases = {
      {R"(["OK",")" + id + R"(",true,""])", T::ok, id, true, ""},
      {R"(["OK",")" + id + R"(",false,"blocked: \"no\" thanks"])", T::ok, id, false, R"(blocked: \"no\" thanks)"},
      {R"([ "OK" , ")" + id + R"(" , true , "" ])", T::ok, id, true, ""},
      {R"(["EVENT","s\"1",{"id":"x","content":"]"}])", T::event, R"(s\"1)", false, ""},
      {R"(["EOSE","sub"])", T::eose, "sub", false, ""},
      {R"(["CLOSED","sub","error: shutting down"])", T::closed, "sub", false, "error: shutting down"},
      {R"(["NOTICE","error: binary messages are not supported"])", T::notice,
       "error: binary messages are not supported", false, ""},
      {R"(["AUTH","challenge"])", T::auth, "challenge", false, ""},
      {R"(["COUNT","c",{"count":3}])", T::count, "c", false, ""},
      {R"(["NEG-MSG","n","00"])", T::other, "n", false, ""},
      {R"(["OK",")" + id + R"(",maybe,""])", std::nullopt, "", false, ""},
      {R"(["OK",")" + id + R"(",true])", std::nullopt, "", false, ""},
      {R"(["EOSE",1])", std::nullopt, "", false, ""},
      {R"(["EOSE","unterminated])", std::nullopt, "", false, ""},
      {R"({"OK":1})", std::nullopt, "", false, ""},
      {"", std::nullopt, "", false, ""},
  };

  for (const Case& c : cases) {
    auto m = parse_relay_message(c.text);
    // Stops the test on a mismatch, so past the next line both optionals hold a value.
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->type, *c.type) << c.text;
    EXPECT_EQ(m->first, c.first) << c.text;
    EXPECT_EQ(m->accepted, c.accepted) << c.text;
    EXPECT_EQ(m->text, c.message) << c.text;
  }
}

// Sends a request, a ping and a binary message after the upgrade, then reads the answers. Results
// go back through the references, which must outlive the coroutine.
Awaitable<void> talk(WsConnection& c, uint16_t port, std::vector<std::string>& texts, bool& ponged) {
  co_await c.open(port, "127.0.0.3");
  c.queue_text(R"(["REQ","s1",{"kinds":[1]}])");
  c.queue(Opcode::ping, "hello");
  c.queue(Opcode::binary, "marker");
  co_await c.flush();
  const WsConnection::OnText on_text = [&](std::string_view t, Clock::time_point) { texts.emplace_back(t); };
  const WsConnection::OnOther on_other = [&](const ServerFrame& f) {
    ponged = ponged || (f.opcode == Opcode::pong && f.payload == "hello");
  };
  // The pong may come before, between or after the texts, so both conditions are checked. If read
  // gives false the loop ends early and the caller's expectations find what is missing.
  while (texts.size() < 2 || !ponged) {
    if (!co_await c.read(on_text, on_other)) break;
  }
}

TEST(LoadClientConnection, UpgradesAndTalksToARelayConnection) {
  test::WireRelay relay;
  relay.seams.req = test::WireRelay::access_checked_req();
  ClientThreads threads(1);
  WsConnection c(threads.executor(0));
  std::vector<std::string> texts;
  bool ponged = false;
  threads.run_all(1, [&](size_t) { return talk(c, relay.port(), texts, ponged); });
  // The EOSE answers the REQ and the NOTICE the binary message, in the order they were sent.
  EXPECT_EQ(texts, (std::vector<std::string>{R"(["EOSE","s1"])",
                                             R"(["NOTICE","error: binary messages are not supported"])"}));
  EXPECT_TRUE(ponged);
}

Awaitable<void> open_only(WsConnection& c, uint16_t port) { co_await c.open(port, ""); }

TEST(LoadClientConnection, RefusesA101WithTheWrongAcceptValue) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one and getsockname writes it back into a, where
  // the client finds it. Listening starts before the thread does, so the client can't connect too
  // early.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    // The request may arrive in pieces, so it is read up to the blank line that ends its headers.
    std::string head;
    char buf[1024];
    ssize_t n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) head.append(buf, n);
    // The accept value of the key in RFC 6455's example, not of the key sent.
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  ClientThreads threads(1);
  WsConnection c(threads.executor(0));
  try {
    threads.run_all(1, [&](size_t) { return open_only(c, ntohs(a.sin_port)); });
    ADD_FAILURE() << "the upgrade was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the 101's sec-websocket-accept is wrong");
  }
  // The thread uses the listener until accept returns, so it is joined before the descriptor is
  // closed.
  server.join();
  ::close(listener);
}

}  // namespace
}  // namespace kavro::load
