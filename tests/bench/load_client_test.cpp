// The load client's own framing and reading, against the relay's side of
// them: its masked frames come out of the relay's frame reader as sent, it
// splits the frames the relay writes however the bytes arrive, it refuses
// what no server may send, and it upgrades and talks to a relay on loopback
// (and refuses a 101 with the wrong accept value). And the load driver's
// disk counter: a path's block device found through a sysfs tree (the whole
// disk for a partition), and the stat field read as the kernel's own
// /proc/diskstats reads it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "load_stages.h"
#include "relay/ws/decode.h"
#include "relay/ws/frame.h"
#include "support/wire_relay.h"

namespace kavro::load {
namespace {

// Byte i is 'a' + i % 26, so pattern(28) ends in "zab". A payload shifted by a byte, or unmasked
// from the wrong offset, then differs from what was expected, which a run of one letter would
// hide.
std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Builds an unmasked frame whose first byte is wholly the caller's. write_frame_header gets the
// low four bits as the opcode and picks the length form; the byte it put first is then replaced,
// so a test can leave out FIN or set reserved bits: 0x89 is FIN and ping, 0x01 a text fragment
// with more to come.
std::string server_frame(uint8_t first, std::string_view payload) {
  std::string out;
  write_frame_header(out, static_cast<Opcode>(first & 0x0F), payload.size());
  out[0] = static_cast<char>(first);
  out.append(payload);
  return out;
}

// The lengths stand on both sides of the points where RFC 6455 changes the length field: up to 125
// it fits in the second byte, from 126 to 65535 it takes two more bytes, and from 65536 eight.
TEST(LoadClientFrames, ClientFramesComeOutOfTheRelaysReaderAsSentAtEveryLengthForm) {
  struct Case {
    Opcode opcode;
    WsMessage::Kind kind;
    size_t length;
  };
  const std::vector<Case> cases = {
      {Opcode::text, WsMessage::Kind::text, 0},       {Opcode::text, WsMessage::Kind::text, 1},
      {Opcode::text, WsMessage::Kind::text, 125},     {Opcode::text, WsMessage::Kind::text, 126},
      {Opcode::text, WsMessage::Kind::text, 65535},   {Opcode::text, WsMessage::Kind::text, 65536},
      {Opcode::binary, WsMessage::Kind::binary, 300}, {Opcode::ping, WsMessage::Kind::ping, 125},
  };
  // Two masking keys, one with no zero byte: a key of zeros would hide a mask never applied.
  for (const std::array<uint8_t, 4> key : {std::array<uint8_t, 4>{0x37, 0xFA, 0x21, 0x3D},
                                           std::array<uint8_t, 4>{0x01, 0x80, 0xFF, 0x7E}}) {
    // The frames go into one buffer, back to back, so a header that gives a wrong length also
    // spoils the frame after it.
    std::string stream;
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
    // Once the cases are read, the reader must ask for more bytes: nothing was left over and no
    // further message was made up.
    EXPECT_EQ(reader.decode(m, e), FrameReader::Status::need_more);
  }
}

// Builds one byte stream along with the list of messages it must yield, then feeds it in pieces of
// several sizes. The result may not depend on where the pieces break.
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
  // 0x01 begins the text without FIN, 0x00 carries it on and 0x80 ends it. The joined message is
  // expected as text, the opcode of its first fragment, since the later ones carry opcode 0.
  stream += server_frame(0x89, "are you there");
  stream += server_frame(0x00, "second ");
  stream += server_frame(0x80, "third");
  expected.emplace_back(Opcode::ping, "are you there");
  expected.emplace_back(Opcode::text, "first second third");
  // A close frame's payload is handed over as it came, here the status code 1000 in network byte
  // order (0x03 * 256 + 0xE8).
  stream += server_frame(0x88, "\x03\xe8");
  expected.emplace_back(Opcode::close, "\x03\xe8");

  // Chunks of one byte break the stream inside headers and length fields as well as payloads; the
  // last size hands over the whole stream at once, so a single append must yield all the messages.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    ServerFrameReader reader;
    std::vector<std::pair<Opcode, std::string>> got;
    std::string error;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // The final chunk is cut to what is left, as the stream's length need not be a multiple of
      // the chunk size.
      reader.append(stream.data() + at, std::min(chunk, stream.size() - at));
      ServerFrame f;
      ServerFrameReader::Status st;
      while ((st = reader.next(f, error)) == ServerFrameReader::Status::frame) got.emplace_back(f.opcode, f.payload);
      ASSERT_NE(st, ServerFrameReader::Status::error) << error;
    }
    EXPECT_EQ(got, expected) << "chunks of " << chunk;
    // An empty buffer at the end shows that the reader lets go of the bytes of messages it has
    // handed out.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A case passes when the reader ends in an error with a text. Ending in a wait for more bytes
// fails it, so the frames are given complete.
TEST(LoadClientFrames, WhatNoServerMaySendEndsTheStream) {
  // An empty text frame made into a masked one by hand: 0x80 in the second byte is the mask bit
  // with length 0, and "abcd" is the four-byte key that then has to follow. The frame is whole,
  // and the mask is what is wrong with it.
  std::string masked = server_frame(0x81, "");
  masked[1] = static_cast<char>(0x80);
  masked += "abcd";
  // In the first bytes, 0xC1 is FIN, a reserved bit and text; 0x09 is a ping without FIN; 0x83 is
  // FIN with opcode 3, which RFC 6455 leaves undefined. Control frames may carry at most 125
  // bytes, hence the ping of 126.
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
    // The limit of 100 holds for the whole message: 101 bytes in one frame are too many, and so
    // are two fragments of 60, though each alone would pass.
    ServerFrameReader reader(100);
    reader.append(bytes.data(), bytes.size());
    ServerFrame f;
    std::string error;
    ServerFrameReader::Status st;
    // Takes whatever comes out before the refusal and stops at the first status that isn't a
    // frame.
    while ((st = reader.next(f, error)) == ServerFrameReader::Status::frame) {
    }
    EXPECT_EQ(st, ServerFrameReader::Status::error) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

// A text that can't be read gives no value, while a well-formed message of a type not known here,
// such as NEG-MSG, is read as T::other.
TEST(LoadClientMessages, RelayMessagesAreReadByTypeAndLeadingFields) {
  using T = RelayMessage::Type;
  // first is the string after the type's name and message the text that OK and CLOSED carry. Both
  // are expected with their JSON escapes untouched: the subscription s\"1 keeps its backslash.
  // accepted is true for an OK with true and false for the rest.
  struct Case {
    std::string text;
    std::optional<T> type;  // none: not read
    std::string first;
    bool accepted;
    std::string message;
  };
  const std::string id(64, 'a');
  // Among the refused ones, an OK needs a real true or false and its fourth element, and an EOSE
  // needs a closed string, not a number. The "]" inside the EVENT's content must not be taken for
  // the end of the message.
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
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->type, *c.type) << c.text;
    EXPECT_EQ(m->first, c.first) << c.text;
    EXPECT_EQ(m->accepted, c.accepted) << c.text;
    EXPECT_EQ(m->text, c.message) << c.text;
  }
}

// Holds references to the caller's objects across its suspensions, so they must outlive the run;
// the test reads them after run_all has returned.
Awaitable<void> talk(WsConnection& c, uint16_t port, std::vector<std::string>& texts, bool& ponged) {
  co_await c.open(port, "127.0.0.3");
  // The three messages are queued and then sent by one flush, before anything is read.
  c.queue_text(R"(["REQ","s1",{"kinds":[1]}])");
  c.queue(Opcode::ping, "hello");
  c.queue(Opcode::binary, "marker");
  co_await c.flush();
  const WsConnection::OnText on_text = [&](std::string_view t, Clock::time_point) { texts.emplace_back(t); };
  const WsConnection::OnOther on_other = [&](const ServerFrame& f) {
    ponged = ponged || (f.opcode == Opcode::pong && f.payload == "hello");
  };
  // The pong may come before, between or after the two texts, so the loop waits for both
  // conditions. If the connection ends first, it leaves, and the test's own checks show what is
  // missing.
  while (texts.size() < 2 || !ponged) {
    if (!co_await c.read(on_text, on_other)) break;
  }
}

// The REQ is answered by the EOSE and the binary message by the NOTICE, in the order they were
// sent.
TEST(LoadClientConnection, UpgradesAndTalksToARelayConnection) {
  test::WireRelay relay;
  relay.handlers.req = test::WireRelay::access_checked_req();
  ClientThreads threads(1);
  // Declared after threads, so it is destroyed first, while the executor it was given still
  // exists.
  WsConnection c(threads.executor(0));
  std::vector<std::string> texts;
  bool ponged = false;
  threads.run_all(1, [&](size_t) { return talk(c, relay.port(), texts, ponged); });
  EXPECT_EQ(texts, (std::vector<std::string>{R"(["EOSE","s1"])",
                                             R"(["NOTICE","error: binary messages are not supported"])"}));
  EXPECT_TRUE(ponged);
}

Awaitable<void> open_only(WsConnection& c, uint16_t port) { co_await c.open(port, ""); }

// A bare socket plays the server. It listens before its thread starts, so the client's connect
// can't come too early.
TEST(LoadClientConnection, RefusesA101WithTheWrongAcceptValue) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname below writes it into a
  // for the client to use.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    // The request's head may arrive in several pieces, so they are gathered until the blank line
    // that ends it, and the answer goes out only then.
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
  // The exception thrown inside the coroutine comes out of run_all on this thread. The checks in
  // here are ones that don't return from the test: leaving before server.join() would destroy a
  // running thread's object and end the process.
  try {
    threads.run_all(1, [&](size_t) { return open_only(c, ntohs(a.sin_port)); });
    ADD_FAILURE() << "the upgrade was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the 101's sec-websocket-accept is wrong");
  }
  server.join();
  ::close(listener);
}

// ---- the disk counter ----

namespace fs = std::filesystem;

// A sysfs tree as the kernel lays it out: /dev/block/MAJ:MIN links into
// /devices, a partition's directory inside its disk's.
class SysTree : public ::testing::Test {
 protected:
  // mkdtemp writes the real name over the X's in t, so root_ is set after it. The seventh stat
  // fields differ (700, 800 and 81) to show which file was read.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kavro-sys-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root_ = t;
    disk("devices/virtual/block/vda", "1 2 3 4 5 6 700 8 9 10 11\n");
    disk("devices/pci0000:00/block/sda", "1 2 3 4 5 6 800 8 9 10 11 12 13 14 15 16 17\n");
    disk("devices/pci0000:00/block/sda/sda1", "1 2 3 4 5 6 81 8 9 10 11\n");
    // Sysfs puts a file named partition in a partition's directory and none in a disk's; sda1 gets
    // one here, vda and sda don't.
    std::ofstream(root_ / "devices/pci0000:00/block/sda/sda1/partition") << "1\n";
    fs::create_directories(root_ / "dev/block");
    // A relative link target is resolved from the link's own directory, so ../../ leads from
    // dev/block back to root_.
    fs::create_symlink("../../devices/virtual/block/vda", root_ / "dev/block/254:0");
    fs::create_symlink("../../devices/pci0000:00/block/sda", root_ / "dev/block/8:0");
    fs::create_symlink("../../devices/pci0000:00/block/sda/sda1", root_ / "dev/block/8:1");
    // A device whose entry has no stat file.
    fs::create_directories(root_ / "devices/virtual/block/odd");
    fs::create_symlink("../../devices/virtual/block/odd", root_ / "dev/block/9:0");
  }
  void TearDown() override { fs::remove_all(root_); }
  void disk(const std::string& dir, const std::string& stat) {
    fs::create_directories(root_ / dir);
    std::ofstream(root_ / dir / "stat") << stat;
  }
  fs::path root_;
};

// Partition 8:1 must lead to sda's stat file, the same one as 8:0. Devices without an entry, or
// without a stat file in it, give an error.
TEST_F(SysTree, APathsDeviceIsFoundAndAPartitionCountsAsItsWholeDisk) {
  struct Case {
    unsigned major, minor;
    const char* stat;  // empty: none
  };
  const Case cases[] = {
      {254, 0, "devices/virtual/block/vda/stat"},
      {8, 0, "devices/pci0000:00/block/sda/stat"},
      {8, 1, "devices/pci0000:00/block/sda/stat"},
      {0, 20, ""},  // a tmpfs: no entry at all
      {9, 0, ""},   // an entry without a stat file
  };
  for (const Case& c : cases) {
    auto got = block_stat_file(makedev(c.major, c.minor), root_.string());
    const std::string name = std::to_string(c.major) + ":" + std::to_string(c.minor);
    if (*c.stat == 0) {
      ASSERT_FALSE(got.ok()) << name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().one_line();
    // The expected path is made canonical because the returned one has its links resolved, and the
    // temporary directory may itself lie behind a link.
    EXPECT_EQ(fs::path(*got), fs::canonical(root_ / c.stat)) << name;
  }
  // Asked for the partition, it gives the disk's 800 sectors and not the partition's 81. The
  // kernel counts these sectors in units of 512 bytes whatever the disk's own sector size.
  auto bytes = bytes_written_after_sync(*block_stat_file(makedev(8, 1), root_.string()));
  ASSERT_TRUE(bytes.ok()) << bytes.error().one_line();
  EXPECT_EQ(*bytes, 800u * 512);
  auto none = block_stat_file(makedev(0, 20), root_.string());
  EXPECT_NE(none.error().one_line().find("no block device 0:20"), std::string::npos) << none.error().one_line();
}

// The largest 64-bit number passes and the next one is refused, not wrapped to 0. Runs of spaces
// count as one separator, and a line may end right after the seventh field.
TEST(DiskCounter, TheSectorsWrittenFieldIsTheSeventhAndOnlyNumbersPass) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {" 1337404    24420 32688690 10459804  1599249   246715 400036688  6163665        0  1117324 17446926\n",
       400036688},
      {"1 2 3 4 5 6 18446744073709551615 8 9 10 11 12 13 14 15 16 17", 18446744073709551615ull},
      {"1 2 3 4 5 6 7", 7},
      {"1 2 3 4 5 6", std::nullopt},
      {"1 2 3 4 5 6 -7 8", std::nullopt},
      {"1 2 3 4 5 6 7x 8", std::nullopt},
      {"1 2 3 4 5 6 18446744073709551616 8", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sectors_written(c.text), c.want) << c.text;
}

// The counter read for the device under this test's own executable matches
// the kernel's other account of the same device, /proc/diskstats (major,
// minor, name, then the same fields), read between two reads of it.
TEST(DiskCounter, ReadsTheSameCounterAsProcDiskstats) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto stat = block_stat_file_of(self);
  if (!stat) {
    // No block device beneath (a tmpfs or overlay): then it says which device it looked for.
    struct stat st {};
    ASSERT_EQ(::stat(self.c_str(), &st), 0);
    const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    EXPECT_NE(stat.error().one_line().find(number), std::string::npos) << stat.error().one_line();
    return;
  }
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  // The counter only grows and other processes may write at any moment, so equality can't be asked
  // for; the listed value must lie between this read and the one made after it.
  const auto first = sectors_written(read(*stat));
  ASSERT_TRUE(first) << *stat;
  // The disk's name is its sysfs directory's.
  const std::string name = fs::path(*stat).parent_path().filename().string();
  std::optional<uint64_t> listed;
  std::istringstream lines(read("/proc/diskstats"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned maj = 0, min = 0;
    std::string dev;
    fields >> maj >> min >> dev;
    // The whole name is compared, so the line of sda1 isn't taken for that of sda.
    if (dev != name) continue;
    std::string rest;
    // What is left of the line after the name starts with the same fields as the stat file, so
    // sectors_written can read both.
    std::getline(fields, rest);
    listed = sectors_written(rest);
  }
  const auto last = sectors_written(read(*stat));
  ASSERT_TRUE(listed) << name << " is not in /proc/diskstats";
  EXPECT_LE(*first, *listed);
  EXPECT_LE(*listed, *last);
}

}  // namespace
}  // namespace kavro::load
