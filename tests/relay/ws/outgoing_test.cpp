// The outgoing queue over a real socket pair: appends from several threads
// reach the client whole and in order, interrupted writes resume where they
// stopped, a burst's buffer is given back, and a dead peer fails the flush.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "relay/ws/frame.h"
#include "relay/ws/outgoing.h"

namespace kavro {
namespace {

// A connected pair: `relay` is the queue's end, with a small send buffer so
// the socket fills quickly; `client` reads.
struct SocketPair {
  int relay = -1;
  int client = -1;
  explicit SocketPair(int send_buffer = 4096) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    relay = fds[0];
    client = fds[1];
    ::setsockopt(relay, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer);
  }
  ~SocketPair() {
    if (relay >= 0) ::close(relay);
    if (client >= 0) ::close(client);
  }
  // What the client can read now, without waiting.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

struct ServerFrame {
  uint8_t b0;
  std::string payload;
};

// Splits server frames off `bytes`; each must be final and unmasked.
std::vector<ServerFrame> parse_server_frames(std::string_view bytes) {
  std::vector<ServerFrame> out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + i);
    EXPECT_TRUE(h[0] & 0x80) << "a frame without FIN at " << i;
    EXPECT_FALSE(h[1] & 0x80) << "a masked server frame at " << i;
    uint64_t length = h[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      length = load_u16be(h + 2);
      header = 4;
    } else if (length == 127) {
      length = load_u64be(h + 2);
      header = 10;
    }
    if (i + header + length > bytes.size()) {
      ADD_FAILURE() << "a cut frame at " << i;
      break;
    }
    out.push_back({h[0], std::string(bytes.substr(i + header, length))});
    i += header + length;
  }
  return out;
}

// Waits (a little) for the relay end to take more bytes.
void wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 100);
}

TEST(OutgoingQueue, FramesFromSeveralThreadsArriveWholeAndInEachThreadsOrderAtASlowReader) {
  SocketPair pair;
  OutgoingQueue queue(pair.relay);
  constexpr int kFrames = 3000;
  std::atomic<int> appenders_left{2};
  std::atomic<uint64_t> would_blocks{0};

  // The connection's own replies (text frames) and a live thread's EVENT
  // frames, appended at once; each carries its thread and its number.
  std::thread replies([&] {
    for (int i = 0; i < kFrames; ++i) {
      queue.append_text("r " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 300), 'x'));
    }
    appenders_left--;
  });
  std::thread live([&] {
    for (int i = 0; i < kFrames; ++i) {
      const std::string event = "\"l " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 70) * 3, 'y') + "\"";
      queue.append_with([&](std::string& buffer) { append_event_frame(buffer, "\"sub\"", event); });
      // Live threads write themselves when they find the socket free.
      if (i % 50 == 0 && queue.try_flush().status == OutgoingQueue::Flush::would_block) queue.request_flush();
    }
    appenders_left--;
  });
  std::thread flusher([&] {
    for (;;) {
      const bool last_round = appenders_left.load() == 0;
      const auto r = queue.try_flush();
      ASSERT_NE(r.status, OutgoingQueue::Flush::failed) << r.error;
      if (r.status == OutgoingQueue::Flush::would_block) {
        would_blocks++;
        wait_writable(pair.relay);
      } else if (last_round) {
        break;
      }
    }
    ::shutdown(pair.relay, SHUT_WR);
  });

  // The slow client: small reads with pauses.
  std::string received;
  char buf[1500];
  for (int reads = 0;; ++reads) {
    const ssize_t n = ::recv(pair.client, buf, sizeof buf, 0);
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    received.append(buf, static_cast<size_t>(n));
    if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  replies.join();
  live.join();
  flusher.join();

  EXPECT_GT(would_blocks.load(), 0u) << "the reader never held the writer back";
  EXPECT_EQ(queue.unsent(), 0u);
  int next_reply = 0, next_live = 0;
  for (const auto& f : parse_server_frames(received)) {
    ASSERT_EQ(f.b0, 0x81);
    if (f.payload.starts_with("r ")) {
      ASSERT_EQ(f.payload, "r " + std::to_string(next_reply) + " " + std::string(static_cast<size_t>(next_reply % 300), 'x'));
      ++next_reply;
    } else {
      const std::string event =
          "\"l " + std::to_string(next_live) + " " + std::string(static_cast<size_t>(next_live % 70) * 3, 'y') + "\"";
      ASSERT_EQ(f.payload, "[\"EVENT\",\"sub\"," + event + "]");
      ++next_live;
    }
  }
  EXPECT_EQ(next_reply, kFrames);
  EXPECT_EQ(next_live, kFrames);
}

TEST(OutgoingQueue, AnInterruptedFlushResumesWhereItStoppedAndKeepsLaterAppendsBehind) {
  SocketPair pair;
  OutgoingQueue queue(pair.relay);
  std::string expected;
  auto append = [&](size_t n, char c) {
    const std::string payload(n, c);
    queue.append_text(payload);
    write_frame_header(expected, Opcode::text, n);
    expected += payload;
  };
  // Three MiB pending, so the written front outgrows the rest while the client
  // reads in small steps and more frames come in between.
  for (int i = 0; i < 48; ++i) append(65536, static_cast<char>('a' + i % 26));
  std::string received;
  int rounds = 0;
  for (;; ++rounds) {
    const auto r = queue.try_flush();
    ASSERT_NE(r.status, OutgoingQueue::Flush::failed);
    if (r.status == OutgoingQueue::Flush::done) break;
    received += pair.drain();
    // What the client has plus what is pending is all that was appended:
    // nothing sent twice, nothing skipped.
    ASSERT_EQ(received.size() + queue.unsent(), expected.size()) << "round " << rounds;
    if (rounds % 100 == 7) append(1000 + static_cast<size_t>(rounds), '#');
  }
  received += pair.drain();
  EXPECT_GT(rounds, 10);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes differ from what was appended";
  EXPECT_EQ(queue.unsent(), 0u);
}

TEST(OutgoingQueue, ACompleteFlushGivesBackABufferThatGrewPastOneMiBAndKeepsASmallerOne) {
  for (const size_t total : {size_t{900} << 10, size_t{1100} << 10}) {
    SocketPair pair(1 << 16);
    OutgoingQueue queue(pair.relay);
    queue.append_with([&](std::string& buffer) { buffer.append(total, 'z'); });
    std::thread reader([&] {
      size_t got = 0;
      char buf[65536];
      while (got < total) {
        const ssize_t n = ::recv(pair.client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (;;) {
      const auto r = queue.try_flush();
      ASSERT_NE(r.status, OutgoingQueue::Flush::failed);
      if (r.status == OutgoingQueue::Flush::done) break;
      wait_writable(pair.relay);
    }
    reader.join();
    EXPECT_EQ(queue.unsent(), 0u);
    if (total > (1u << 20)) {
      EXPECT_EQ(queue.capacity(), std::string().capacity()) << total;  // an empty string's own room
    } else {
      EXPECT_GE(queue.capacity(), total) << "a buffer under 1 MiB is reused";
    }
  }
}

TEST(OutgoingQueue, AppendsWhileOverTheUnsentLimitAreRefusedAndLeaveNothing) {
  SocketPair pair;
  OutgoingQueue queue(pair.relay);
  auto frame = [](std::string& b) { write_frame_header(b, Opcode::text, 3), b += "abc"; };
  EXPECT_TRUE(queue.append_if_unsent_at_most(10, frame));  // 0 unsent before
  EXPECT_TRUE(queue.append_if_unsent_at_most(10, frame));  // 5
  EXPECT_TRUE(queue.append_if_unsent_at_most(10, frame));  // 10: at the limit still appends
  EXPECT_EQ(queue.unsent(), 15u);
  EXPECT_FALSE(queue.append_if_unsent_at_most(10, frame));
  EXPECT_EQ(queue.unsent(), 15u);
  ASSERT_EQ(queue.try_flush().status, OutgoingQueue::Flush::done);
  EXPECT_TRUE(queue.append_if_unsent_at_most(10, frame));
  ASSERT_EQ(queue.try_flush().status, OutgoingQueue::Flush::done);
  EXPECT_EQ(parse_server_frames(pair.drain()).size(), 4u);
}

TEST(OutgoingQueue, AFlushToAClosedPeerFailsWithItsErrnoAndRaisesNoSignal) {
  SocketPair pair;
  OutgoingQueue queue(pair.relay);
  ::close(pair.client);
  pair.client = -1;
  queue.append_text("nobody reads this");
  const auto r = queue.try_flush();  // a SIGPIPE here would end the test binary
  EXPECT_EQ(r.status, OutgoingQueue::Flush::failed);
  EXPECT_EQ(r.error, EPIPE);
}

TEST(OutgoingQueue, ShutdownWriteEndsTheStreamAfterWhatWasFlushed) {
  SocketPair pair;
  OutgoingQueue queue(pair.relay);
  queue.append_with([](std::string& b) { b += "\x88\x02\x03\xE8"; });
  ASSERT_EQ(queue.try_flush().status, OutgoingQueue::Flush::done);
  queue.shutdown_write();
  char buf[16];
  EXPECT_EQ(::recv(pair.client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(::recv(pair.client, buf, sizeof buf, 0), 0);
}

TEST(OutgoingQueue, TheFlushRequestCallsTheInstalledWakerUntilItIsCleared) {
  OutgoingQueue queue(-1);
  queue.request_flush();  // nothing installed yet: nothing happens
  int calls = 0;
  queue.set_flush_waker([&] { ++calls; });
  queue.request_flush();
  queue.request_flush();
  EXPECT_EQ(calls, 2);
  queue.set_flush_waker({});
  queue.request_flush();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kavro
