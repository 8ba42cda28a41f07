// The live monitors: their threads over real outgoing queues on socketpairs,
// the direct and held paths, the boundary, the "behind" rule that weighs only
// live bytes, the live_queue gauge, and register/remove churn while events flow.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "filter/filter.h"
#include "json/json.h"
#include "record/event_json.h"
#include "relay/live/broadcast.h"
#include "relay/live/monitors.h"
#include "support/events.h"
#include "support/seed.h"

namespace kavro {
namespace {

// 64 lowercase hex digits, the form of a 32-byte public key. The records in these tests are signed
// over to this one author, so an authors filter on it matches them all.
const std::string kPk(64, 'a');

// The text must be valid JSON, since the parse result is dereferenced unchecked. A filter that is
// refused is recorded as a failure and replaced by an empty one, which lets the calling test run
// on. The largest uint64_t as the value limit means no test filter is refused for its size.
Filter filter_of(std::string_view text) {
  auto v = json::parse(text);
  auto f = Filter::parse(*v, {}, ~uint64_t{0});
  if (!f) {
    ADD_FAILURE() << text << ": " << f.error().message();
    return Filter{};
  }
  return std::move(f).value();
}

std::vector<Filter> one(std::string_view text) {
  std::vector<Filter> v;
  v.push_back(filter_of(text));
  return v;
}

// Every call makes a new object, so two ids with equal text still differ when compared as
// pointers. The notice tests rely on this to tell subscriptions apart.
std::shared_ptr<const std::string> shared(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A client socket and the relay's end behind an outgoing queue.
struct Client {
  // With 0 the socket keeps its default buffer. A small size makes the relay's end fill after
  // little data, so that frames stay behind in the outgoing queue.
  explicit Client(int send_buffer = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << std::strerror(errno);
    relay_fd = fds[0];
    peer = fds[1];
    if (send_buffer > 0) ::setsockopt(relay_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    outgoing = std::make_shared<OutgoingQueue>(relay_fd);
    // The counter is atomic because a monitor thread may ask for a flush while the test reads the
    // count. Nothing is flushed here: next_frame or the test does that itself.
    outgoing->set_flush_waker([this] { flush_requests.fetch_add(1); });
    inbox->set_waker([] {});
  }
  ~Client() {
    // The waker captures this, and entry() gave the monitors a share in the queue that can outlive
    // the client. It must be cleared before the members it touches are gone.
    outgoing->set_flush_waker(nullptr);
    ::close(relay_fd);
    ::close(peer);
  }
  ConnectionEntry entry(uint64_t limit = kLiveInboxLimit) const { return ConnectionEntry{inbox, limit, outgoing, {}}; }

  // The payload of the next text frame; empty when none comes within 5 s.
  std::string next_frame() {
    // Parsing comes first because one read can bring several frames, or only part of one. Whatever
    // is left in got is used up before the socket is waited on again.
    while (true) {
      if (auto f = parse()) return *f;
      // What the connection task does on a flush request.
      outgoing->try_flush();
      // The five seconds apply to each wait, so a large frame arriving in pieces may take longer
      // in total.
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) return {};
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Nothing more arrives within `ms`.
  bool quiet(int ms = 100) {
    // Bytes already read count as arrivals too: a read in next_frame may take in two frames while
    // only the first is returned.
    if (!got.empty()) return false;
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  int relay_fd = -1;
  int peer = -1;
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<LiveInbox> inbox = std::make_shared<LiveInbox>();
  std::atomic<int> flush_requests{0};
  std::string got;

 private:
  // Takes one whole unmasked WebSocket frame off the front of got, or leaves got untouched when
  // the frame is still incomplete, so that a later call starts again from its header.
  std::optional<std::string> parse() {
    if (got.size() < 2) return std::nullopt;
    // 0x81 is a final fragment with the text opcode; no test here expects a fragmented or binary
    // message.
    EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x81);
    uint64_t len = static_cast<uint8_t>(got[1]) & 0x7f;
    size_t at = 2;
    // A length of 126 means that two big-endian length bytes follow, 127 that eight do. For a
    // 300-byte payload the header is 81 7e 01 2c: n is 2, len becomes (1 << 8) | 0x2c = 300, and
    // the payload starts at 4.
    if (len >= 126) {
      const size_t n = len == 126 ? 2 : 8;
      if (got.size() < 2 + n) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(got[2 + i]);
      at += n;
    }
    if (got.size() < at + len) return std::nullopt;
    std::string payload = got.substr(at, len);
    got.erase(0, at + len);
    return payload;
  }
};

// The subscription id is inserted without JSON escaping, so it must be plain text.
std::string event_message(const std::string& sub, const Bytes& record) {
  return "[\"EVENT\",\"" + sub + "\"," + record_to_event_json(view_of(record)) + "]";
}

// Waits until the monitors took every batch out of their channels.
void gauge_drained(int64_t gauge_before) {
  // Tries for about five seconds. A failed ASSERT below leaves only this helper; the calling test
  // goes on.
  for (int i = 0; i < 5000 && live_queue_gauge().load() != gauge_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(live_queue_gauge().load(), gauge_before);
}

// Integer halving, then clamping: 9 gives 4, 17 gives 8 rather than more, and 0, which the
// standard library reports for an unknown processor count, still gives one shard.
TEST(LiveMonitors, TheShardCountIsHalfTheProcessorsFromOneToEight) {
  const std::vector<std::pair<unsigned, size_t>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                          {9, 4}, {16, 8}, {17, 8}, {128, 8}};
  for (auto [cpus, shards] : cases) EXPECT_EQ(Monitors::default_shard_count(cpus), shards) << cpus;
}

class LiveThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gauge is reached through a free function and not through this fixture's monitors, so
    // tests compare it with the value found here instead of with zero.
    gauge_before = live_queue_gauge().load();
    ASSERT_TRUE(monitors.start_threads().ok());
  }
  // One test stops the threads itself, so stop_threads has to bear a second call.
  void TearDown() override { monitors.stop_threads(); }
  // Waits until the monitors took every batch out of their channels and
  // finished matching it (the gauge alone drops before the matching).
  void drained(int64_t before) {
    gauge_drained(before);
    // The fixture's tests send from their own thread, so no further batches are added while this
    // waits and the two counts can meet.
    for (size_t i = 0; i < monitors.size(); ++i) {
      MonitorShard& shard = monitors.shard(i);
      for (int n = 0; n < 5000 && shard.batches_done.load(std::memory_order_acquire) !=
                                      shard.batches_sent.load(std::memory_order_relaxed);
           ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(shard.batches_done.load(), shard.batches_sent.load()) << "shard " << i;
    }
  }
  // Sends a batch of one event. No seq stands for an ephemeral event, which has no place in
  // storage order.
  void send(std::optional<uint64_t> seq, const Bytes& record) {
    std::vector<LiveInput> items;
    items.push_back({seq, shared(record)});
    monitors_broadcast(monitors, std::move(items));
  }
  int64_t gauge_before = 0;
  Monitors monitors{3};
  Visibility open;
};

TEST_F(LiveThreads, ALiveSubscriptionGetsNewEventsFromItsBoundaryOnAndEphemeralOnesAlways) {
  Client c;
  monitors.add_connection(4, c.entry());
  auto id = shared("s1");
  monitors.register_subscription(4, id, one(R"({"kinds":[1]})"), open);
  // The boundary is 10: the event with seq 9 is dropped and the one with seq 10 delivered. Seq 11
  // passes the boundary but fails the filter on its kind.
  monitors.mark_subscription_live(4, id, 10);
  const Bytes below = quick_record(kPk, 1, 1, {}, "below");
  const Bytes at = quick_record(kPk, 1, 2, {}, "at");
  const Bytes ephemeral = quick_record(kPk, 1, 3, {}, "ephemeral");
  const Bytes other_kind = quick_record(kPk, 7, 4);
  send(9, below);
  send(10, at);
  send(std::nullopt, ephemeral);
  send(11, other_kind);
  EXPECT_EQ(c.next_frame(), event_message("s1", at));
  EXPECT_EQ(c.next_frame(), event_message("s1", ephemeral));
  // Without this wait, silence on the socket could merely mean that the last event had not been
  // matched yet.
  drained(gauge_before);
  EXPECT_TRUE(c.quiet());
  EXPECT_EQ(c.inbox->counter().load(), 0u);  // the direct path, no notice
  EXPECT_EQ(c.flush_requests.load(), 0);     // an idle client: the monitor wrote itself
}

TEST_F(LiveThreads, AQueryingSubscriptionGetsHeldNoticesSharingOneRendering) {
  Client a, b;
  monitors.add_connection(1, a.entry());
  monitors.add_connection(2, b.entry());  // another shard
  auto ida = shared("q");
  auto idb = shared("q");
  monitors.register_subscription(1, ida, one(R"({"authors":[")" + kPk + R"("]})"), open);
  monitors.register_subscription(2, idb, one("{}"), open);
  const Bytes ev = quick_record(kPk, 1, 5);
  send(42, ev);
  send(std::nullopt, ev);
  drained(gauge_before);
  // Read before the pops. Popping does not lower this count; whoever handles a notice subtracts
  // it, as the churn test does.
  EXPECT_EQ(a.inbox->counter().load(), 2u);
  auto na = a.inbox->pop();
  auto nb = b.inbox->pop();
  ASSERT_TRUE(na && nb);
  EXPECT_TRUE(na->stored);
  EXPECT_EQ(na->seq, 42u);
  // This compares pointers, so it shows that the notice carries the very id object registered,
  // although both ids read "q".
  EXPECT_EQ(na->sub, ida);
  EXPECT_EQ(nb->sub, idb);
  EXPECT_EQ(*na->event_json, record_to_event_json(view_of(ev)));
  EXPECT_EQ(na->event_json, nb->event_json);  // rendered once for every shard
  auto eph = a.inbox->pop();
  ASSERT_TRUE(eph);
  EXPECT_FALSE(eph->stored);
  EXPECT_TRUE(a.quiet());
}

TEST_F(LiveThreads, NoticesWaitingInTheInboxKeepLaterEventsHeldSoNothingOvertakes) {
  Client c;
  monitors.add_connection(0, c.entry());
  auto id = shared("s");
  monitors.register_subscription(0, id, one("{}"), open);
  send(1, quick_record(kPk, 1, 1));  // held: still querying
  drained(gauge_before);
  // Boundary 0 lets seq 2 through, so only the unhandled notice can be what keeps that event off
  // the direct path.
  monitors.mark_subscription_live(0, id, 0);
  send(2, quick_record(kPk, 1, 2));  // live, but one notice is unhandled
  drained(gauge_before);
  EXPECT_EQ(c.inbox->counter().load(), 2u);
  EXPECT_TRUE(c.quiet());
}

TEST_F(LiveThreads, AFullInboxMarksTheConnectionBehind) {
  Client c;
  // A limit of three notices: the third still fits without raising the flag, while the fourth
  // raises it and is not counted.
  monitors.add_connection(0, c.entry(3));
  monitors.register_subscription(0, shared("s"), one("{}"), open);
  for (uint64_t i = 0; i < 3; ++i) send(i, quick_record(kPk, 1, i));
  drained(gauge_before);
  EXPECT_FALSE(c.inbox->flag());
  send(3, quick_record(kPk, 1, 3));
  drained(gauge_before);
  EXPECT_TRUE(c.inbox->flag());
  EXPECT_EQ(c.inbox->counter().load(), 3u);
}

TEST_F(LiveThreads, AClientThatNeverReadsIsBehindOnceSixteenMiBOfLiveEventsWaitAndNoMore) {
  Client c(64 * 1024);
  monitors.add_connection(0, c.entry());
  auto id = shared("s");
  monitors.register_subscription(0, id, one("{}"), open);
  monitors.mark_subscription_live(0, id, 0);
  const std::string content(256 * 1024, 'x');
  // 100 events of 256 KiB come to 25 MiB, which ends the loop even if the flag never rises.
  // Draining after each one lets the loop stop at the event that raised it.
  for (uint64_t i = 0; i < 100 && !c.inbox->flag(); ++i) {
    send(std::nullopt, quick_record(kPk, 1, i, {}, content));
    drained(gauge_before);
  }
  EXPECT_TRUE(c.inbox->flag());
  const uint64_t unsent = c.outgoing->live_unsent();
  EXPECT_GT(unsent, kLiveUnsentLimit);
  EXPECT_LT(unsent, kLiveUnsentLimit + 2 * content.size());  // one frame past the limit at most
  // The extra factor of two leaves room for a buffer that grows by doubling.
  EXPECT_LT(c.outgoing->capacity(), 2 * (kLiveUnsentLimit + 2 * content.size()));
  EXPECT_GE(c.flush_requests.load(), 1);  // the socket filled: the connection task was asked
}

TEST_F(LiveThreads, ALargeAnswerBeingFlushedDoesNotCountTowardsBehind) {
  Client c(64 * 1024);
  monitors.add_connection(0, c.entry());
  auto id = shared("s");
  monitors.register_subscription(0, id, one("{}"), open);
  monitors.mark_subscription_live(0, id, 0);
  // The connection's own REQ answer: 20 MiB appended and not yet written
  // (in the relay it is being flushed as the client reads).
  c.outgoing->append_text(std::string(20u << 20, 'a'));
  // Measured rather than computed, because the frame header counts as unsent too.
  const uint64_t answer = c.outgoing->unsent();
  for (uint64_t i = 0; i < 20; ++i) send(std::nullopt, quick_record(kPk, 1, i, {}, std::string(1000, 'y')));
  drained(gauge_before);
  EXPECT_FALSE(c.inbox->flag());
  EXPECT_GT(c.outgoing->live_unsent(), 20000u);
  // The sum also shows that nothing was written meanwhile: the live frames lined up behind the
  // answer.
  EXPECT_EQ(c.outgoing->unsent(), answer + c.outgoing->live_unsent());
}

TEST(LiveBytes, OnlyLiveAppendsCountAndTheyStopCountingOnceSent) {
  Client c;
  c.outgoing->append_text(std::string(1000, 'a'));
  // The limit of 0 weighs live bytes alone, so the 1000 ordinary bytes do not stand in the way.
  // They do make the queue not idle.
  const auto first = c.outgoing->append_live_if_unsent_at_most(0, [](std::string& out) { out.append(300, 'b'); });
  EXPECT_TRUE(first.appended);
  EXPECT_FALSE(first.was_idle);
  EXPECT_EQ(c.outgoing->live_unsent(), 300u);
  // Over the limit: refused, nothing appended.
  EXPECT_FALSE(c.outgoing->append_live_if_unsent_at_most(299, [](std::string& out) { out.append(1, 'c'); }).appended);
  c.outgoing->append_text(std::string(50, 'd'));
  ASSERT_EQ(c.outgoing->try_flush().status, OutgoingQueue::Flush::done);
  EXPECT_EQ(c.outgoing->live_unsent(), 0u);
  // The flush emptied the queue, so the same call now finds it idle.
  EXPECT_TRUE(c.outgoing->append_live_if_unsent_at_most(0, [](std::string& out) { out.append(7, 'e'); }).was_idle);
  EXPECT_EQ(c.outgoing->live_unsent(), 7u);
}

TEST_F(LiveThreads, ABatchAfterTheThreadsEndedAndAnEmptyBatchLeaveTheGaugeAlone) {
  monitors_broadcast(monitors, {});
  EXPECT_EQ(live_queue_gauge().load(), gauge_before);
  monitors.stop_threads();
  // No thread is left to take this batch, so counting it would leave the gauge raised for good.
  send(1, quick_record(kPk, 1, 1));
  EXPECT_EQ(live_queue_gauge().load(), gauge_before);
}

TEST_F(LiveThreads, TheWritersHandOverGivesStoredEventsTheirSeq) {
  Client c;
  monitors.add_connection(0, c.entry());
  monitors.register_subscription(0, shared("s"), one("{}"), open);
  MonitorsBroadcast seam(nullptr, monitors);
  // The second entry's 0 is only a filler: its false flag makes it arrive as an event that is not
  // stored.
  seam.broadcast({LiveEntry{7, shared(quick_record(kPk, 1, 1)), true}, LiveEntry{0, shared(quick_record(kPk, 1, 2)), false}});
  drained(gauge_before);
  auto first = c.inbox->pop();
  auto second = c.inbox->pop();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->stored);
  EXPECT_EQ(first->seq, 7u);
  EXPECT_FALSE(second->stored);
}

TEST(LiveMonitorsOrder, EachConnectionGetsItsLiveEventsInStorageOrderWithEightShards) {
  Monitors monitors(8);
  ASSERT_TRUE(monitors.start_threads().ok());
  // Held by pointer because a Client cannot move: it has an atomic member, and its waker captures
  // this.
  std::vector<std::unique_ptr<Client>> clients;
  for (uint64_t conn = 0; conn < 16; ++conn) {
    clients.push_back(std::make_unique<Client>());
    monitors.add_connection(conn, clients.back()->entry());
    auto id = shared("s");
    monitors.register_subscription(conn, id, one("{}"), Visibility{});
    monitors.mark_subscription_live(conn, id, 0);
  }
  constexpr int kEvents = 300;
  std::vector<Bytes> records;
  for (int i = 0; i < kEvents; ++i) records.push_back(quick_record(kPk, 1, static_cast<uint64_t>(i)));
  std::thread writer([&] {
    // kEvents must be a multiple of three, or the inner loop would run past the end of records.
    for (int i = 0; i < kEvents; i += 3) {
      std::vector<LiveInput> items;
      for (int j = i; j < i + 3; ++j) items.push_back({static_cast<uint64_t>(j), shared(records[j])});
      monitors_broadcast(monitors, std::move(items));
    }
  });
  // Clients are read one after the other while the writer runs. Frames for the later ones wait in
  // their sockets or queues, and next_frame flushes them out.
  for (auto& c : clients) {
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(c->next_frame(), event_message("s", records[i])) << i;
    }
  }
  writer.join();
  monitors.stop_threads();
}

TEST(LiveMonitorsChurn, RegistrationsRemovalsAndConnectionEndsRaceWithDeliveriesSafely) {
  Monitors monitors(4);
  ASSERT_TRUE(monitors.start_threads().ok());
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::atomic<bool> done{false};
  std::vector<Bytes> records;
  // Kinds run through 1, 2 and 3 and every record has the tag, so the kinds filter below matches
  // part of them and the tag filter all.
  for (int i = 0; i < 20; ++i) records.push_back(quick_record(kPk, static_cast<uint16_t>(1 + i % 3), i, {{"t", "x"}}));
  std::thread writer([&] {
    uint64_t seq = 0;
    while (!done.load()) {
      std::vector<LiveInput> items;
      // Braces evaluate from left to right, so the index uses the seq already raised: the first
      // batch is seq 1 to 4 with records 1 to 4.
      for (int j = 0; j < 4; ++j) items.push_back({++seq, shared(records[seq % records.size()])});
      monitors_broadcast(monitors, std::move(items));
    }
  });
  // The bases 0 and 100 give the two threads the connection ids 0 to 3 and 100 to 103, so they
  // never touch each other's connections, only the shared shards.
  auto churn = [&](uint64_t base, uint64_t s) {
    std::mt19937_64 rng(s);
    for (int round = 0; round < 400; ++round) {
      const uint64_t conn = base + rng() % 4;
      Client c(8192);
      monitors.add_connection(conn, c.entry(64));
      for (int k = 0; k < 6; ++k) {
        // Six steps over three ids make an id come up again, often while it is still registered,
        // so replacing a subscription is exercised as well.
        auto id = shared("s" + std::to_string(rng() % 3));
        const char* f = rng() % 2 ? R"({"kinds":[1,2]})" : R"({"#t":["x"]})";
        monitors.register_subscription(conn, id, one(f), Visibility{});
        if (rng() % 2) monitors.mark_subscription_live(conn, id, rng() % 50);
        if (rng() % 3 == 0) monitors.remove_subscription(conn, *id);
        while (c.inbox->pop()) c.inbox->counter().fetch_sub(1);
        c.outgoing->try_flush();
      }
      // Done before the Client goes out of scope, which closes its sockets, while the writer is
      // still sending.
      monitors.remove_connection(conn);
    }
  };
  std::thread t1(churn, 0, seed);
  std::thread t2(churn, 100, seed + 1);
  t1.join();
  t2.join();
  // Set only after both churn threads ended, so that events keep flowing through every
  // registration and removal.
  done.store(true);
  writer.join();
  monitors.stop_threads();
  EXPECT_EQ(monitors.connection_count(), 0u);
}

}  // namespace
}  // namespace kavro
