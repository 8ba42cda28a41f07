// The relay core as start_relay builds it: thread and permit counts from the
// processor count, the onion forms, the protocol's settings, connection
// numbers, and a core whose wiring carries an EVENT to the store and to a live
// subscription, and whose stop leaves none of its threads running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/store_settings.h"
#include "deletion/filter/filter.h"
#include "key/key.h"
#include "key/relay_key.h"
#include "landing/pages.h"
#include "log/log.h"
#include "relay/intake/ticket.h"
#include "relay/protocol/connection.h"
#include "relay/session/messages.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "serve/core.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/fail_at.h"
#include "support/file_bytes.h"
#include "support/raw_ws_client.h"
#include "support/relay_core.h"
#include "support/scratch_dir.h"
#include "support/ws_acceptor.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// The threads of this process whose name starts with `prefix`.
size_t threads_named(std::string_view prefix) {
  // Each call takes a new list of names, so two calls may give different counts while threads
  // start or end. std::count_if gives a signed difference, hence the cast.
  const std::vector<std::string> names = test::thread_names();
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(prefix); }));
}

// Thread counts read /proc: poll them every 5 ms.
template <typename F>
bool eventually(F ok) {
  // The condition gets up to ten seconds, enough for a loaded machine, and the short pause lets a
  // test go on soon after the count is right.
  return test::eventually(ok, 10s, 5ms);
}

// The Config comes back by value, so a test may change it or move it into start() without touching
// what a later call gives.
Config test_config(const ScratchDir& dir) { return test::relay_config(dir); }
std::shared_ptr<Store> open_store(const Config& config) { return test::open_relay_store(config); }
RelayKey test_key() { return test::fresh_relay_key(); }

// The fixture holds at most one core at a time, on a runtime made for each test. The store is
// opened at the first need and shared by every start() of the same test.
class StartRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = must(Runtime::build()); }
  // The core goes before the runtime it was started on. The store is left to the member
  // destructors, which run after TearDown and drop it before the directory.
  void TearDown() override {
    core_.reset();
    rt_.reset();
  }

  // The default parallelism of 2 makes the thread counts independent of the machine. The returned
  // reference lives only as long as core_ holds that core. The assignment below builds the new
  // core before it lets go of an old one, so tests that start twice reset core_ first and don't
  // have two cores on one store.
  RelayCore& start(Config config, std::optional<std::string> onion = std::nullopt,
                   std::optional<size_t> parallelism = 2) {
    // The store is opened with the config of the first start, or set by the test beforehand. It
    // has to happen before the next statement, which moves the config away.
    if (!store_) store_ = open_store(config);
    core_ = start_relay(*rt_, std::move(config), test_key(), store_, std::move(onion), parallelism);
    return *core_;
  }

  // Members are destroyed from the last to the first, so the directory outlives the store and the
  // core whose files are in it.
  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RelayCore> core_;
};

// The live count is P / 2 held within 1 and 8: 3 gives 1, 4 gives 2, and 40 would give 20 but
// stops at 8. The other two counts follow P without an upper bound, and a P of 0 counts as 1
// throughout.
TEST_F(StartRelayTest, LiveThreadsArePHalvedFrom1To8AndPreparersAndQueryPermitsAreP) {
  struct Case {
    size_t p;  // 0: the processor count can't be read
    size_t live, preparers, permits;
  };
  const Case cases[] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {3, 1, 3, 3}, {4, 2, 4, 4}, {16, 8, 16, 16}, {40, 8, 40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE("P = " + std::to_string(c.p));
    // For the first row the argument is an optional that holds 0, not an empty one, so the core
    // gets the zero itself and must raise it to 1.
    RelayCore& core = start(test_config(dir_), std::nullopt, c.p);
    // These three counts belong to the core and are right as soon as start() returns. The named
    // threads below need polling.
    EXPECT_EQ(core.relay->monitors.size(), c.live);
    EXPECT_EQ(core.prepare_threads.size(), c.preparers);
    EXPECT_EQ(core.relay->queries.available(), c.permits);
    // A thread may name itself a moment after it started.
    EXPECT_TRUE(eventually([&] {
      // All three conditions are taken in one poll, so the counts must hold together. One writer
      // is expected whatever P is.
      return threads_named("live-") == c.live && threads_named("prepare-") == c.preparers &&
             threads_named("lmdb-writer") == 1;
    })) << threads_named("live-") << " live, " << threads_named("prepare-") << " preparing threads";
    // The fixture still holds the store here, so the writer thread has to end with the core and
    // not with the store. Without the reset the next case would also count this core's threads.
    core_.reset();
    // Joined, a thread is still listed in /proc until the kernel has reaped it.
    const auto core_threads = [] {
      return threads_named("live-") + threads_named("prepare-") + threads_named("lmdb-writer");
    };
    EXPECT_TRUE(eventually([&] { return core_threads() == 0; }))
        << core_threads() << ": a thread of the dropped core still runs";
  }
}

// Watch threads are counted per process and not per core: after two starts there must still be one
// of each name.
TEST_F(StartRelayTest, AStartInAProcessThatStartedOnceStartsNoSecondWatchdog) {
  start(test_config(dir_));
  core_.reset();
  start(test_config(dir_));
  // The wait gives the second start time to bring its threads up, so that the single reading of
  // the watch counts below doesn't come too early.
  ASSERT_TRUE(eventually([] { return threads_named("lmdb-writer") == 1; }));
  EXPECT_EQ(threads_named("writer-watch"), 1u);
  EXPECT_EQ(threads_named("reader-watch"), 1u);
}

// The store is opened by hand, ahead of start(), because the filter has to be looked at before a
// core exists. start() then finds store_ set and uses this same store.
TEST_F(StartRelayTest, AStoreWhoseDeletionFilterIsCompleteGetsNoCatchUpThread) {
  store_ = open_store(test_config(dir_));
  // The precondition of the test: if the filter were not ready yet, the count of threads below
  // would say nothing about the case in the test's name.
  ASSERT_TRUE(store_->deletions().filter()->ready());
  start(test_config(dir_));
  EXPECT_EQ(threads_named("deletion-filter"), 0u);
}

TEST_F(StartRelayTest, TheOnionPagesAddressChangesOnlyTheFirstWs) {
  EXPECT_EQ(onion_http_form("ws://abc.onion:9735/"), "http://abc.onion:9735/");
  EXPECT_EQ(onion_http_form("ws://wsabc.onion/"), "http://wsabc.onion/");
}

// The defaults of Case describe the one setup in which every condition holds, and each further row
// departs from it in a single input. A row that fails therefore points at the condition it names.
TEST_F(StartRelayTest, TheOnionLocationNeedsTorItsSwitchAnHttpsPublicUrlAndAnOnionUrl) {
  const std::string onion = "ws://abc.onion/";
  struct Case {
    std::string name;
    bool tor = true;
    bool switch_on = true;
    std::string public_url = "https://relay.example.com/";
    std::optional<std::string> onion_url = "ws://abc.onion/";
    std::optional<std::string> expected = "http://abc.onion/";
  };
  const Case cases[] = {
      {"every condition holds"},
      {.name = "an http public URL", .public_url = "http://relay.example.com/", .expected = std::nullopt},
      {.name = "https in capitals", .public_url = "HTTPS://relay.example.com/", .expected = std::nullopt},
      {.name = "a public URL shorter than 8 bytes", .public_url = "https:/", .expected = std::nullopt},
      {.name = "onion_location off", .switch_on = false, .expected = std::nullopt},
      {.name = "Tor not configured", .tor = false, .expected = std::nullopt},
      {.name = "no onion URL", .onion_url = std::nullopt, .expected = std::nullopt},
      {.name = "a byte no header value may hold", .onion_url = "ws://ab\x7f.onion/", .expected = std::nullopt},
      {.name = "a tab may", .onion_url = "ws://ab\t.onion/", .expected = "http://ab\t.onion/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = test_config(dir_);
    config.public_url = c.public_url;
    // The switch lives inside the Tor settings, so with tor false there is nowhere to set it and
    // switch_on has no effect on that row.
    if (c.tor) {
      config.tor.emplace();
      config.tor->onion_location = c.switch_on;
    }
    EXPECT_EQ(onion_location_for(config, c.onion_url), c.expected);
  }
  // And as the core keeps it.
  Config config = test_config(dir_);
  config.public_url = "https://relay.example.com/";
  // The switch is left at its default here. As the header value is expected below, the default has
  // to be on.
  config.tor.emplace();
  EXPECT_EQ(start(std::move(config), onion).onion_location, std::optional<std::string>("http://abc.onion/"));
}

// The public URL comes first in relay_urls and the onion URL second. Without an onion URL there is
// one entry and onion_pages stays null, which is how a core shows that it has no separate pages.
TEST_F(StartRelayTest, RelayUrlsAreTheUrlThenTheOnionUrlAndTheOnionGetsPagesOfItsOwn) {
  RelayCore& plain = start(test_config(dir_));
  EXPECT_EQ(plain.relay->settings.relay_urls, std::vector<std::string>{"ws://127.0.0.1:13131/"});
  ASSERT_TRUE(plain.pages && plain.pages->landing && plain.pages->information);
  EXPECT_NE(plain.pages->landing->find("ws://127.0.0.1:13131/"), std::string::npos);
  EXPECT_EQ(plain.onion_pages, nullptr);
  ASSERT_TRUE(plain.stats_cache);
  // From here on the reference `plain` is dangling, so everything asked of the first core has to
  // stand above this line.
  core_.reset();
  RelayCore& onion = start(test_config(dir_), "ws://abc.onion:9735/");
  EXPECT_EQ(onion.relay->settings.relay_urls,
            (std::vector<std::string>{"ws://127.0.0.1:13131/", "ws://abc.onion:9735/"}));
  ASSERT_TRUE(onion.onion_pages && onion.onion_pages->landing);
  EXPECT_NE(onion.onion_pages->landing->find("ws://abc.onion:9735/"), std::string::npos);
  // The separation must hold in this direction too: the pages for the public address don't mention
  // the onion host, even though this core knows it.
  EXPECT_EQ(onion.pages->landing->find("abc.onion"), std::string::npos);
}

// The list {4, 1059, 4} has to arrive as {4, 1059}. An empty list arrives as an empty list that
// can still be dereferenced, not as a null pointer.
TEST_F(StartRelayTest, AuthKindsAreSortedWithoutDuplicates) {
  Config config = test_config(dir_);
  config.auth_kinds = {4, 1059, 4};
  EXPECT_EQ(*start(std::move(config)).relay->settings.auth_kinds, (std::vector<uint16_t>{4, 1059}));
  core_.reset();
  config = test_config(dir_);
  config.auth_kinds = {};
  EXPECT_TRUE(start(std::move(config)).relay->settings.auth_kinds->empty());
}

// The numbers differ from one another so that a swapped pair of settings would show.
// max_subscriptions is read twice, from the protocol's settings and from the settings the core
// keeps for itself.
TEST_F(StartRelayTest, TheSettingsLimitsReachTheProtocolAndTheCoreKeepsTheSettings) {
  Config config = test_config(dir_);
  config.max_subscriptions = 7;
  config.max_message_size = 12345;
  config.negentropy = false;
  RelayCore& core = start(std::move(config));
  EXPECT_EQ(core.relay->settings.max_subscriptions, 7u);
  EXPECT_EQ(core.relay->settings.max_message_size, 12345u);
  EXPECT_FALSE(core.relay->settings.negentropy);
  EXPECT_EQ(core.settings->max_subscriptions, 7u);
  // start() passes a key it doesn't hand back, so the test compares the protocol's public key with
  // the one the core holds rather than with a constant.
  EXPECT_EQ(core.relay->settings.relay_pubkey, std::optional(core.relay_key.keypair.pubkey()));
  // The REQ query tasks sign the relay's assertions with the same key pair.
  ASSERT_TRUE(core.relay->settings.relay_keypair);
  EXPECT_EQ(core.relay->settings.relay_keypair->pubkey(), core.relay_key.keypair.pubkey());
  EXPECT_FALSE(core.relay->shutdown.is_cancelled());
  ASSERT_TRUE(core.relay->intake);
  EXPECT_EQ(core.relay->intake->plugin, nullptr) << "no plugin without write_policy_plugin";
  core_.reset();
  Config with_plugin = test_config(dir_);
  // Only the presence of the plugin object is tested. No event is sent, so nothing here depends on
  // what the command answers.
  with_plugin.write_policy_plugin = "cat";
  EXPECT_NE(start(std::move(with_plugin)).relay->intake->plugin, nullptr) << "events take the plugin road";
}

// The core served through the test's upgrade acceptor.
class CoreOnWireTest : public StartRelayTest {
 protected:
  // The base SetUp comes first because the acceptor and the core both need its runtime. The
  // handler captures a copy of core.relay, not the reference to the core, and hands each upgraded
  // stream to spawn_connection with a fixed peer address.
  void SetUp() override {
    StartRelayTest::SetUp();
    RelayCore& core = start(test_config(dir_));
    acceptor_ = std::make_unique<test::WsAcceptor>(*rt_, [relay = core.relay](http::Stream s, std::string r) {
      spawn_connection(relay, std::move(s), std::move(r), "127.0.0.1");
    });
  }
  // The mirror of SetUp: the acceptor goes first, so that it brings no new connection to a core
  // that is being taken down, and it is gone before its runtime.
  void TearDown() override {
    acceptor_.reset();
    StartRelayTest::TearDown();
  }
  // A fatal ASSERT can't be used in a function that returns a value, so a failed upgrade is
  // recorded with EXPECT and the caller gets the null pointer.
  std::unique_ptr<test::RawWsClient> connect() {
    auto c = test::RawWsClient::connect(acceptor_->port());
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }
  std::unique_ptr<test::WsAcceptor> acceptor_;
};

// The second client connects only after the first is registered. Without that wait the two
// upgrades could be numbered in either order. Zero is checked last, when both numbers have been
// given out.
TEST_F(CoreOnWireTest, TheFirstConnectionIsNumberedOneAndTheNextTwo) {
  Monitors& monitors = core_->relay->monitors;
  auto first = connect();
  ASSERT_TRUE(eventually([&] { return monitors.has_connection(1); }));
  auto second = connect();
  ASSERT_TRUE(eventually([&] { return monitors.has_connection(2); }));
  EXPECT_FALSE(monitors.has_connection(0));
}

// The reader must have its EOSE before the event is sent. That shows the stored part of its
// request is over and was empty, so the event it reads later can only have come by the live path.
TEST_F(CoreOnWireTest, AnEventIsStoredAnsweredAndDeliveredToALiveSubscriptionOfAnotherClient) {
  const Author alice;
  auto reader = connect();
  ASSERT_TRUE(reader->send_text(R"(["REQ","s",{"kinds":[1]}])"));
  EXPECT_EQ(reader->read_text(), std::optional<std::string>(R"(["EOSE","s"])"));

  const Event e = make_event(alice, 1, static_cast<uint64_t>(time(nullptr)), {}, "through the core");
  auto writer = connect();
  ASSERT_TRUE(writer->send_text("[\"EVENT\"," + e.to_json() + "]"));
  EXPECT_EQ(writer->read_text(), std::optional<std::string>(encode_ok(e.id, true, "")));
  // The next message on the reader's connection has to be the event, with nothing else in between.
  auto live = reader->read_text();
  ASSERT_TRUE(live);
  EXPECT_NE(live->find(e.id), std::string::npos) << *live;
  EXPECT_TRUE(is_already_stored(*store_, e));

  // AUTH is among the handlers: it is answered, not passed over.
  ASSERT_TRUE(writer->send_text(R"(["AUTH",{}])"));
  // An empty object is no valid auth event, so the test looks only at the start of the reply and
  // leaves open whether it accepts or refuses.
  auto auth = writer->read_text();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->starts_with(R"(["OK",)")) << *auth;
}

// The core served over a unix socket, as the onion service reaches it: no
// peer address.
class CoreOnUnixSocketTest : public StartRelayTest {
 protected:
  // Differs from the TCP fixture in two arguments: the acceptor listens at path_, and
  // spawn_connection gets an empty peer address.
  void SetUp() override {
    StartRelayTest::SetUp();
    RelayCore& core = start(test_config(dir_));
    acceptor_ = std::make_unique<test::WsAcceptor>(
        *rt_, [relay = core.relay](http::Stream s, std::string r) {
          spawn_connection(relay, std::move(s), std::move(r), "");
        },
        path_);
  }
  void TearDown() override {
    acceptor_.reset();
    StartRelayTest::TearDown();
  }
  std::unique_ptr<test::RawWsClient> connect() {
    auto c = test::RawWsClient::connect_unix(path_);
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }
  // Initialised from dir_, which is possible because the base class, and with it the directory, is
  // built before the members of this class.
  std::string path_ = (dir_.path() / "ws.sock").string();
  std::unique_ptr<test::WsAcceptor> acceptor_;
};

// The same event is read by two roads: live, under the reader's subscription "s", and from the
// store, when the writer asks afterwards under "t". The subscription name in each reply tells
// which request it answers.
TEST_F(CoreOnUnixSocketTest, EventsAreStoredDeliveredLiveAndFoundByALaterRequest) {
  const Author alice;
  auto reader = connect();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->send_text(R"(["REQ","s",{"kinds":[1]}])"));
  EXPECT_EQ(reader->read_text(), std::optional<std::string>(R"(["EOSE","s"])"));

  const Event e = make_event(alice, 1, static_cast<uint64_t>(time(nullptr)), {}, "over a unix socket");
  auto writer = connect();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->send_text("[\"EVENT\"," + e.to_json() + "]"));
  EXPECT_EQ(writer->read_text(), std::optional<std::string>(encode_ok(e.id, true, "")));
  auto live = reader->read_text();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->starts_with(R"(["EVENT","s",)")) << *live;
  EXPECT_NE(live->find(e.id), std::string::npos) << *live;

  ASSERT_TRUE(writer->send_text(R"(["REQ","t",{"kinds":[1]}])"));
  auto stored = writer->read_text();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with(R"(["EVENT","t",)")) << *stored;
  EXPECT_NE(stored->find(e.id), std::string::npos) << *stored;
  EXPECT_EQ(writer->read_text(), std::optional<std::string>(R"(["EOSE","t"])"));
}

// The OK is read before the stop begins, so the event has been acknowledged and must survive. The
// client stays connected through the stop, which gives the stop a connection to close.
TEST_F(CoreOnWireTest, TheStopClosesTheConnectionsAndLeavesNoThreadOfTheCoreRunning) {
  const Author alice;
  auto c = connect();
  const Event e = make_event(alice, 1, static_cast<uint64_t>(time(nullptr)), {}, "before the stop");
  ASSERT_TRUE(c->send_text("[\"EVENT\"," + e.to_json() + "]"));
  EXPECT_EQ(c->read_text(), std::optional<std::string>(encode_ok(e.id, true, "")));

  // The stop runs as a coroutine on the runtime, and the test thread waits on its future with a
  // limit, so a stop that hangs fails the test instead of blocking it. get() then rethrows an
  // exception the coroutine ended with.
  auto stopped = asio::co_spawn(make_strand(*rt_), shutdown_relay(*core_), asio::use_future);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  stopped.get();
  EXPECT_TRUE(core_->relay->shutdown.is_cancelled());
  EXPECT_TRUE(c->wait_eof());
  EXPECT_EQ(core_->relay->connections.active(), 0u);
  EXPECT_EQ(threads_named("live-") + threads_named("prepare-") + threads_named("lmdb-writer"), 0u);
  // The writer's stop made its last checkpoint: the event is there on reopening.
  core_.reset();
  store_.reset();
  auto reopened = open_store(test_config(dir_));
  EXPECT_TRUE(is_already_stored(*reopened, e));
}

// The token stands in for a connection: while it is held, the count of active connections can't
// reach zero. The stop has to give up waiting, log the number once and still stop the writer.
TEST_F(StartRelayTest, AConnectionThatOutlastsTenSecondsIsCountedOnceAndTheStopGoesOn) {
  RelayCore& core = start(test_config(dir_));
  // A connection task that never ends.
  std::optional<TaskTracker::Token> stuck = core.relay->connections.track();
  ASSERT_TRUE(log::setup("warn", false).ok());
  // The log goes to standard output: into a file for the length of the stop.
  const std::string log_path = (dir_.path() / "log").string();
  // Text already buffered in stdout must go to the real output. Left in the buffer, it would be
  // written to the file after the switch.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  auto stopped = asio::co_spawn(make_strand(*rt_), shutdown_relay(core), asio::use_future);
  // The result is kept and not asserted at once. A fatal assertion here would leave the function
  // with standard output still pointing at the file, and later test output would land there.
  const bool ended = stopped.wait_for(30s) == std::future_status::ready;
  // Flushed again before the switch back, so that buffered text from the stop ends up in the file
  // the test reads.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  ASSERT_TRUE(ended) << "the stop waited for the connection without bound";
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" WARN kavro_relay::relay: 1 connections didn't close in time\n"), std::string::npos) << text;
  // The first and the last position are the same only if the text occurs once. The check above has
  // made sure that it occurs at all.
  EXPECT_EQ(text.find("didn't close in time"), text.rfind("didn't close in time")) << text;
  EXPECT_EQ(threads_named("lmdb-writer"), 0u) << "the writer was not stopped after the wait";
  stuck.reset();
}

// The events a REQ returns, up to its EOSE.
std::vector<std::string> req(test::RawWsClient& c, const std::string& filter) {
  // Each call uses the subscription name "q" and closes it at the end, so that the next call can
  // reuse the name and no live event of an old request gets in between. A failed send gives an
  // empty list.
  std::vector<std::string> out;
  if (!c.send_text(R"(["REQ","q",)" + filter + "]")) return out;
  while (auto m = c.read_text()) {
    if (m->starts_with(R"(["EOSE")")) break;
    out.push_back(*m);
  }
  EXPECT_TRUE(c.send_text(R"(["CLOSE","q"])"));
  return out;
}

// Whether one of the events is the one with this id (not one that names it in a tag).
bool holds(const std::vector<std::string>& events, const std::string& id) {
  // The search includes the member name and its quotes, because a deletion event carries the ids
  // of its targets in "e" tags and a bare search would match those.
  const std::string member = "\"id\":\"" + id + "\"";
  return std::any_of(events.begin(), events.end(),
                     [&](const std::string& e) { return e.find(member) != std::string::npos; });
}

// Two stages are told apart. While the worker is held, the covered events are still stored but
// must not be returned. Once it is released, their ids must leave the index.
TEST_F(CoreOnWireTest, ANip09DeletionHidesItsTargetsAtOnceAndTheWorkerRemovesThemLater) {
  const Author alice, bob;
  // The base time lies 1000 seconds back, so the versions at t + 10 and the deletion at t + 20 are
  // all in the past and the deletion is newer than everything it names.
  const uint64_t t = static_cast<uint64_t>(time(nullptr)) - 1000;
  const Event note = make_event(alice, 1, t, {}, "a note");
  const Event profile_old = make_event(alice, 0, t, {}, R"({"name":"old"})");
  const Event profile_new = make_event(alice, 0, t + 10, {}, R"({"name":"new"})");
  const Event post_old = make_event(alice, 30023, t, {{"d", "post"}}, "first");
  const Event post_new = make_event(alice, 30023, t + 10, {{"d", "post"}}, "second");
  // Written by bob but addressed to alice in its "p" tag. Her deletion is expected to cover it,
  // while it must leave bob's plain note alone although it names both by id.
  const Event wrap = make_event(bob, 1059, t, {{"p", alice.hex()}}, "sealed");
  const Event bobs = make_event(bob, 1, t, {}, "bob's own");
  auto c = connect();
  // The older profile and post are sent before their newer versions. In the other order the relay
  // would already have a newer one when the old one came.
  for (const Event* e : {&note, &profile_old, &profile_new, &post_old, &post_new, &wrap, &bobs}) {
    ASSERT_TRUE(c->send_text("[\"EVENT\"," + e->to_json() + "]"));
    ASSERT_EQ(c->read_text(), std::optional<std::string>(encode_ok(e->id, true, "")));
  }
  // The profile is named by id, so only that version goes. The post is named by its address, which
  // covers both versions, since both are older than the deletion.
  const Event deletion = make_event(alice, 5, t + 20,
                                    {{"e", note.id}, {"e", profile_new.id}, {"e", wrap.id}, {"e", bobs.id},
                                     {"a", "30023:" + alice.hex() + ":post"}});
  const std::string everything = R"({"authors":[")" + alice.hex() + R"(",")" + bob.hex() + R"("]})";
  {
    // Holds the removal worker until the end of this block. Without it the events could already be
    // gone, and the test couldn't tell hiding from removal.
    test::HeldTurns held;
    ASSERT_TRUE(c->send_text("[\"EVENT\"," + deletion.to_json() + "]"));
    ASSERT_EQ(c->read_text(), std::optional<std::string>(encode_ok(deletion.id, true, "")));
    const std::vector<std::string> seen = req(*c, everything);
    for (const Event* e : {&note, &profile_new, &post_old, &post_new, &wrap})
      EXPECT_FALSE(holds(seen, e->id)) << "hidden before any removal: " << e->content;
    EXPECT_TRUE(holds(seen, bobs.id)) << "another author's event";
    EXPECT_TRUE(holds(seen, deletion.id));
  }
  // Released, the worker removes the covered events: their ids go.
  auto indexed = [&](const Event& e) {
    // A new read transaction for each lookup: one kept open across the polls would go on showing
    // the state from before the removal. The index is keyed by raw bytes, hence the conversion
    // from hex.
    auto txn = must(store_->begin_read());
    const std::string id = *parse_hex(e.id);
    return must(store_->seq_of_id(txn, reinterpret_cast<const uint8_t*>(id.data()))).has_value();
  };
  ASSERT_TRUE(eventually([&] {
    return !indexed(note) && !indexed(wrap) && !indexed(profile_new) && !indexed(post_new) && !indexed(post_old);
  }));
  EXPECT_TRUE(indexed(bobs));
  // With the newer profile removed, a request for kind 0 falls back to the older one. The post
  // behaves differently, as its address deletion took both versions.
  const std::vector<std::string> profiles = req(*c, R"({"kinds":[0],"authors":[")" + alice.hex() + R"("]})");
  ASSERT_EQ(profiles.size(), 1u) << "the older profile is current again";
  EXPECT_TRUE(holds(profiles, profile_old.id));
  EXPECT_TRUE(req(*c, R"({"kinds":[30023]})").empty()) << "no version of the post comes back";
  EXPECT_TRUE(holds(req(*c, everything), bobs.id));
}

}  // namespace
}  // namespace kavro
