// The plugin road of intake on a real store, writer and prepare thread, with
// a real plugin process (tests/support/test_plugin.cpp, deciding by the
// event's content and noting every request line it was given).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/text.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "plugin/plugin.h"
#include "relay/counters.h"
#include "relay/intake/plugin_intake.h"
#include "relay/intake/preparers.h"
#include "relay/intake/ticket.h"
#include "relay/live/monitors.h"
#include "relay/reason.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "support/paths.h"
#include "writer/handoff.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Keys = std::set<std::array<uint8_t, 32>>;

const std::string kPlugin = test::beside_executable(KAVRO_TEST_PLUGIN);

// Runs at every SetUp, but the static local lets log::setup happen once per process. Debug level
// is needed for the relay target because the tests look for its "write policy blocked event" lines
// in captured stdout.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::relay=debug,kavro_relay::plugin=debug", false));
    return true;
  }();
  (void)done;
}

uint64_t now_seconds() { return unix_now(); }

// An event goes from start or accept into accept_with_plugin, which works on relay and road. The
// road bundles the writer, the prepare queue and the plugin, so a test swaps the plugin by
// replacing the whole road. Results are checked from three sides: the OkAnswer, the request lines
// the plugin wrote to seen_path, and the store itself.
class PluginRoadTest : public ::testing::Test {
 public:
  void SetUp() override {
    install_logger();
    // As the program does from its start: a plugin that exits makes a write
    // fail with EPIPE instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    auto built = Runtime::build();
    ASSERT_TRUE(built.ok());
    rt = std::move(built).value();
    WriterContext ctx;
    ctx.store = store;
    ctx.requests = requests;
    ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
    preparers = std::make_shared<Preparers>(PrepareSeams{});
    // One prepare thread serves every event of a test, so an event that held it while waiting
    // would stall all the others.
    threads = must(start_preparers(preparers, 1));
    // The last argument gives the relay two monitor shards; the ephemeral tests count on shard 1
    // being there.
    relay = std::make_shared<RelayState>(test::default_relay_settings(), *rt, *store, test::no_handlers(), 2);
    // Has to come last, since the road takes the writer, the preparers and the run time set up
    // above. The assignments before the path put the mode and the log file into the plugin's
    // environment.
    use_plugin("KAVRO_TEST_PLUGIN_MODE=content KAVRO_TEST_PLUGIN_LOG=" + seen_path + " " + kPlugin);
  }
  // The order matters: the fixture's hold on the road goes first, the preparers are closed before
  // their threads are joined, as a join on an open queue could wait forever, and the run time
  // stops last because the parts before it were built on it.
  void TearDown() override {
    road.reset();
    preparers->close();
    for (auto& t : threads) t.join();
    Writer::stop(writer, join);
    rt->shutdown();
  }

  // Builds a new Intake instead of changing the old one, which is const and may be shared by a
  // coroutine still running. Calling it again in a test replaces the plugin from SetUp for the
  // events started afterwards.
  void use_plugin(const std::string& command_line) {
    auto plugin = start_plugin_driver(*rt, command_line, 30, relay_counters().error(ErrorSource::plugin));
    road = std::make_shared<const Intake>(Intake{writer, nullptr, preparers, std::move(plugin)});
  }

  // Each call gets a strand of its own, so several events can be under way at once while the test
  // thread holds only their futures.
  std::future<OkAnswer> start(const Event& e, Keys authed = {}, std::string address = "127.0.0.1") {
    return asio::co_spawn(make_strand(*rt), accept_with_plugin(relay, road, e.id, e, std::move(authed), address),
                          asio::use_future);
  }
  // Blocks the test thread until the answer is there. After 60 s it records a failure and returns
  // a default OkAnswer, so a stuck road fails the test instead of hanging it.
  OkAnswer accept(const Event& e, Keys authed = {}, std::string address = "127.0.0.1") {
    auto f = start(e, std::move(authed), std::move(address));
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return f.get();
  }

  // The request lines the plugin was given for this event.
  std::vector<std::string> seen(const Event& e) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(test::read_bytes(seen_path))) {
      // Matching the quoted id keeps other events' lines out, and the number of matches tells how
      // often the plugin was asked about this one.
      if (line.find("\"id\":\"" + e.id + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Gives only lines ended by a newline: "a\nb" yields just "a", so a line still being written is
  // not taken for a whole request.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  bool stored(const Event& e) { return is_already_stored(*store, e); }

  // Members are built in this order and destroyed in reverse. The run time therefore outlives
  // relay and road, the two directories exist before the paths taken from them are used, and pair
  // comes before the two references into it.
  std::unique_ptr<Runtime> rt;
  ScratchDir dir;
  test::TempDir files;
  const std::string seen_path = files.path() + "/seen";
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::pair<Writer, std::shared_ptr<WriterChannel>> pair = Writer::channel(store);
  Writer& writer = pair.first;
  std::shared_ptr<WriterChannel>& requests = pair.second;
  WriterJoin join;
  std::shared_ptr<Preparers> preparers;
  std::vector<std::thread> threads;
  std::shared_ptr<RelayState> relay;
  std::shared_ptr<const Intake> road;
  Author alice, bob, carol;
};

// Each case has its own content, so its own id, and the plugin log and the store can be asked
// about it alone although all cases share one fixture.
TEST_F(PluginRoadTest, EachEdgeOfTheRoadGivesItsAnswerAndOnlyCheckedEventsReachThePlugin) {
  const uint64_t now = now_seconds();
  struct Case {
    const char* name;
    std::function<Event(PluginRoadTest&)> event;
    const char* message;
    bool accepted;
    bool shadow;
    bool plugin_saw;
    bool stored;
    const char* logged;  // a DEBUG line's tail the log must hold; "" for none
  };
  const Case cases[] = {
      {"accepted and stored",
       [&](PluginRoadTest& t) { return make_event(t.alice, 1, now, {}, "hello"); }, "", true, false, true, true, ""},
      {"already stored: the plugin never sees it",
       [&](PluginRoadTest& t) {
         Event e = make_event(t.alice, 1, now, {}, "again");
         // Goes straight to the writer, past the plugin, so any request line for this id would
         // have to come from the accept that follows.
         EXPECT_TRUE(send_to_writer(t.writer, std::make_shared<const std::string>(Record::encode(e, kNoAnalysis))).ok());
         return e;
       },
       "duplicate: already have this event", true, false, false, true, ""},
      {"a bad signature: the plugin never sees it",
       [&](PluginRoadTest& t) {
         Event e = make_event(t.alice, 1, now, {}, "forged");
         // Changes one hex digit whatever it was: "3f" becomes "af" and "a0" becomes "b0". The id
         // and the other fields stay right, so only the signature can be the reason for refusal.
         e.sig[0] = e.sig[0] == 'a' ? 'b' : 'a';
         return e;
       },
       "invalid: bad signature", false, false, false, false, ""},
      {"shadowReject with a message",
       [&](PluginRoadTest& t) { return make_event(t.alice, 1, now, {}, "shadow:ok"); }, "ok", true, true, true, false,
       ": ok\n"},
      {"reject with an empty message: no DEBUG line",
       [&](PluginRoadTest& t) { return make_event(t.alice, 1, now, {}, "reject:"); }, "", false, false, true, false,
       ""},
      {"reject with a message",
       [&](PluginRoadTest& t) { return make_event(t.alice, 1, now, {}, "reject:blocked: spam"); }, "blocked: spam",
       false, false, true, false, ": blocked: spam\n"},
      {"reject asking for authentication: answered with that reason",
       [&](PluginRoadTest& t) { return make_event(t.alice, 1, now, {}, "reject:auth-required: sign in"); },
       "auth-required: sign in", false, false, true, false, ": auth-required: sign in\n"},
      {"expired: refused only after the plugin accepted it",
       [&](PluginRoadTest& t) {
         // Created 10 s ago and expired 5 s ago, so it is already out of date when sent; the
         // request line expected for it shows that expiry is judged after the plugin has answered.
         return make_event(t.alice, 1, now - 10, {{"expiration", std::to_string(now - 5)}}, "old");
       },
       "invalid: event has expired", false, false, true, false, ""},
      {"ephemeral: answered, sent live, not stored",
       [&](PluginRoadTest& t) { return make_event(t.alice, 20001, now, {}, "typing"); }, "", true, false, true, false,
       ""},
  };
  for (const Case& c : cases) {
    // Built before the capture starts, so that whatever the builder logs, such as the direct write
    // of the duplicate, stays out of the text searched below.
    const Event e = c.event(*this);
    testing::internal::CaptureStdout();
    const OkAnswer a = accept(e);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.id, e.id) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
    // The relay's own answers carry the reason their text names; the plugin's
    // take the one their text gives.
    EXPECT_EQ(a.reason, plugin_reason(c.message)) << c.name;
    EXPECT_EQ(a.accepted, c.accepted) << c.name;
    EXPECT_EQ(a.shadow_rejected, c.shadow) << c.name;
    EXPECT_EQ(seen(e).size(), c.plugin_saw ? 1u : 0u) << c.name;
    EXPECT_EQ(stored(e), c.stored) << c.name;
    const std::string blocked = "DEBUG kavro_relay::relay: write policy blocked event " + e.id;
    // An empty string stands for no line at all: the other branch then searches for the prefix
    // without a tail, so a blocked line with any message fails the case. A tail such as ": ok\n"
    // holds the newline too, which pins the message to its end.
    if (*c.logged) {
      EXPECT_NE(log.find(blocked + c.logged), std::string::npos) << c.name << "\n" << log;
    } else {
      EXPECT_EQ(log.find(blocked), std::string::npos) << c.name << "\n" << log;
    }
  }
  // The ephemeral event went to both shards, once each.
  for (size_t i = 0; i < relay->monitors.size(); ++i) EXPECT_EQ(relay->monitors.shard(i).batches_sent.load(), 1u);
}

// The closing brace in the expected pieces does part of the checking: sourceInfo followed directly
// by "}" leaves no room for an authed field, while the last case wants the field between them.
TEST_F(PluginRoadTest, TheRequestLineNamesTheSourceAndTheAuthedKeyAsTheConnectionHasThem) {
  const uint64_t now = now_seconds();
  Keys both{alice.pk(), bob.pk()};
  struct Case {
    const char* name;
    std::string address;
    Keys authed;
    std::string expected;  // a piece the line must hold
    bool authed_absent;
  };
  const std::string tail_ip4 = "\"sourceType\":\"IP4\",\"sourceInfo\":\"198.51.100.4\"";
  const Case cases[] = {
      {"IPv4", "198.51.100.4", {}, tail_ip4 + "}", true},
      {"IPv4-mapped IPv6", "::ffff:198.51.100.4", {}, tail_ip4 + "}", true},
      {"IPv6", "2001:db8:0:0:0:0:0:1", {}, "\"sourceType\":\"IP6\",\"sourceInfo\":\"2001:db8::1\"}", true},
      {"the onion service", "", {}, "\"sourceType\":\"Tor\",\"sourceInfo\":\"\"}", true},
      {"authenticated as the author among others", "198.51.100.4", Keys{bob.pk(), carol.pk(), alice.pk()},
       tail_ip4 + ",\"authed\":\"" + to_hex(carol.pk()) + "\"}", false},
  };
  for (const Case& c : cases) {
    // Carol writes; the case's keys say whom the connection authenticated as.
    const Event e = make_event(carol, 1, now, {}, std::string("from ") + c.name);
    const OkAnswer a = accept(e, c.authed, c.address);
    EXPECT_TRUE(a.accepted) << c.name << ": " << a.message;
    const auto lines = seen(e);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << c.name << "\n" << lines[0];
    EXPECT_EQ(lines[0].find("\"authed\""), c.authed_absent ? std::string::npos : lines[0].find("\"authed\"")) << c.name;
    // rfind with position 0 tests only the start of the line, so the event must stand there
    // exactly as to_json writes it.
    EXPECT_EQ(lines[0].rfind("{\"type\":\"new\",\"event\":" + e.to_json() + ",\"receivedAt\":", 0), 0u) << c.name;
  }
  // Neither key is the author's: one of the two.
  const Event e = make_event(carol, 1, now, {}, "authed as others");
  ASSERT_TRUE(accept(e, both).accepted);
  const auto lines = seen(e);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("\"authed\":\"" + to_hex(alice.pk()) + "\"}") != std::string::npos ||
              lines[0].find("\"authed\":\"" + to_hex(bob.pk()) + "\"}") != std::string::npos)
      << lines[0];
}

// Two request lines mean that both copies passed the early check for stored events before either
// was written. Which of them the writer takes first is open, so the answers are counted by kind
// and not by order.
TEST_F(PluginRoadTest, TheSameEventTwiceAtOnceGoesToThePluginTwiceAndTheWriterAnswersTheSecond) {
  const Event e = make_event(alice, 1, now_seconds(), {}, "twice");
  auto first = start(e);
  auto second = start(e);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  std::vector<OkAnswer> answers{first.get(), second.get()};
  int plain = 0, duplicate = 0;
  for (const OkAnswer& a : answers) {
    EXPECT_TRUE(a.accepted);
    if (a.message.empty()) ++plain;
    if (a.message == "duplicate: already have this event") ++duplicate;
  }
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(duplicate, 1);
  EXPECT_EQ(seen(e).size(), 2u);
}

TEST_F(PluginRoadTest, AFailedPluginCallIsAnInternalErrorCountedLikeAnAnswer) {
  // This command ends at once without answering a request, so the call itself fails.
  use_plugin("exit 0");
  // The counter is shared by the whole process, so only the difference across this one accept
  // means anything.
  const uint64_t calls_before = relay_counters().plugin_calls.count.load();
  const Event e = make_event(alice, 1, now_seconds(), {}, "hello");
  testing::internal::CaptureStdout();
  const OkAnswer a = accept(e);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.message, "error: internal error");
  EXPECT_FALSE(a.shadow_rejected);
  EXPECT_FALSE(stored(e));
  EXPECT_EQ(relay_counters().plugin_calls.count.load(), calls_before + 1);
  EXPECT_NE(log.find("DEBUG kavro_relay::relay: write policy blocked event " + e.id + ": error: internal error\n"),
            std::string::npos)
      << log;
}

TEST_F(PluginRoadTest, AnEphemeralEventWaitsForRoomInAFullShardWithoutHoldingAThread) {
  // Shard 1's channel full; no live thread takes from it.
  MonitorShard& shard = relay->monitors.shard(1);
  // An empty batch, which the size check at the end can tell from the event's batch of one.
  auto filler = std::make_shared<const LiveBatch>();
  for (size_t i = 0; i < kLiveChannelCapacity; ++i) ASSERT_TRUE(shard.channel.send(filler));
  const Event e = make_event(alice, 20001, now_seconds(), {}, "typing");
  auto waiting = start(e);
  // Meanwhile other events go their way on the same run time.
  const OkAnswer other = accept(make_event(bob, 1, now_seconds(), {}, "meanwhile"));
  // Bob's event is answered while Alice's still waits, though both need the same single prepare
  // thread.
  EXPECT_TRUE(other.accepted) << other.message;
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "sent past a full channel";
  // Taking one filler out frees the one place the waiting event needs.
  ASSERT_NE(shard.channel.recv(), nullptr);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  const OkAnswer a = waiting.get();
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.message, "");
  // What came last is the event itself.
  std::shared_ptr<const LiveBatch> last;
  // One filler was taken and the event came in behind the rest, so the channel is full again. With
  // a capacity of 4, three fillers would come out first and the event fourth.
  for (size_t i = 0; i < kLiveChannelCapacity; ++i) last = shard.channel.recv();
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->size(), 1u);
  // An ephemeral event is not stored, so its live batch carries no seq.
  EXPECT_FALSE((*last)[0].seq.has_value());
  EXPECT_EQ(view_of(Bytes((*last)[0].record->begin(), (*last)[0].record->end())).kind(), 20001);
}

}  // namespace
}  // namespace kavro
