// The bootstrap and reachability tasks against a scripted control-port peer:
// the bootstrap with a clock whose sleeps return at once (and are recorded),
// the reachability watch with a clock the test moves by hand, since it waits
// for a time and for events together.
#include "tor/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <unistd.h>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/http.h"
#include "log/log.h"
#include "relay/state.h"
#include "serve/core.h"
#include "serve/routes.h"
#include "support/fake_clock.h"
#include "support/fake_tor_control.h"
#include "support/http_client.h"
#include "support/manual_clock.h"
#include "support/node_script.h"
#include "support/relay_core.h"
#include "support/stdout_tap.h"
#include "support/sanitizers.h"

namespace kavro::tor {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::spawn;
using test::StdoutTap;

// The tor tasks' lines, DEBUG included, once per process.
void install_tor_log() {
  // Only the first call runs the setup; later ones just check its stored result again. ASSERT_ is
  // possible here because the function returns void.
  static const bool installed = log::setup("kavro_relay::tor=debug", false).ok();
  ASSERT_TRUE(installed);
}

// 56 characters, the length of a v3 onion address, without ".onion", because HS_DESC events name
// the service in that form.
constexpr const char* kAddress = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";
const std::string kUrl = fmt::format("ws://{}.onion/", kAddress);

// One asynchronous event as tor sends it, 650 and a CRLF at the end. `reason` goes into WARNING,
// the field whose text the bootstrap task logs; it must contain no quote, since none is escaped
// here.
std::string warning(const std::string& reason) {
  return "650 STATUS_CLIENT WARN BOOTSTRAP PROGRESS=5 TAG=conn SUMMARY=\"Connecting to a relay\" WARNING=\"" +
         reason + "\" REASON=CONNECTREFUSED COUNT=1 RECOMMENDATION=ignore HOSTID=\"AAAA\" HOSTADDR=\"127.0.0.1:9\"\r\n";
}
// Progress 100 is what ends the bootstrap task; the NOTICE at 50 in a test below doesn't.
const std::string kJoined = "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n";

// Announces an upload to one directory and so adds it to the current round. Each such line needs
// an uploaded() or failed() of the same `hsdir` before the round is complete.
std::string upload(const std::string& hsdir, const char* address = kAddress) {
  return fmt::format("650 HS_DESC UPLOAD {} UNKNOWN ${} descid HSDIR_INDEX=00\r\n", address, hsdir);
}
std::string uploaded(const std::string& hsdir, const char* address = kAddress) {
  return fmt::format("650 HS_DESC UPLOADED {} UNKNOWN ${}\r\n", address, hsdir);
}
// With an empty `reason` the whole REASON field is left out, as the tests of a failure without a
// reason need.
std::string failed(const std::string& hsdir, const std::string& reason = "", const char* address = kAddress) {
  return fmt::format("650 HS_DESC FAILED {} UNKNOWN ${}{}\r\n", address, hsdir,
                     reason.empty() ? "" : " REASON=" + reason);
}

// Each start function spawns a task on conn_ and returns a future that becomes ready when the task
// ends. The test plays tor through peer_, answering the commands in the order they come and
// sending events.
class TasksTest : public test::ControlPeerTest {
 protected:
  // gtest runs this once, before the suite's first test, so the logger is in place before any of
  // its tests starts a task.
  static void SetUpTestSuite() { install_tor_log(); }

  std::future<std::optional<bool>> start_bootstrap(std::shared_ptr<Clock> clock, bool keep_disabled,
                                                   CancelToken stop = CancelToken()) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
    // them. Captures would live in the lambda, which is gone when this function returns while the
    // task still runs. The `true` only tells a finished task from one without a result.
    auto task = [](std::shared_ptr<ControlConnection> c, std::shared_ptr<Clock> clock, bool keep,
                   CancelToken stop) -> Awaitable<bool> {
      auto running = bootstrap_tor(std::move(c), std::move(clock), keep, std::move(stop));
      co_await std::move(running);
      co_return true;
    };
    return spawn(*rt_, task(conn_, std::move(clock), keep_disabled, std::move(stop)));
  }

  std::future<std::optional<bool>> start_watch(std::shared_ptr<Clock> clock, CancelToken stop = CancelToken()) {
    auto task = [](std::shared_ptr<ControlConnection> c, std::shared_ptr<Clock> clock,
                   CancelToken stop) -> Awaitable<bool> {
      // The address is passed with ".onion" although the events carry it bare;
      // BothTasksFollowOneConnection passes it bare, so both forms have to match.
      auto running = watch_onion_status(std::move(c), kUrl, std::string(kAddress) + ".onion", std::move(clock),
                                        std::move(stop));
      co_await std::move(running);
      co_return true;
    };
    auto f = spawn(*rt_, task(conn_, std::move(clock), std::move(stop)));
    // The subscription is answered before the future is returned, so a test can send events at
    // once. The watch sends this command first.
    EXPECT_TRUE(peer_->answer("SETEVENTS HS_DESC", "250 OK\r\n"));
    return f;
  }

  // Only waits and never takes the value, so it can be asked again. With 0ms it just looks whether
  // the task is still running.
  static bool ended(std::future<std::optional<bool>>& f, std::chrono::milliseconds within = 10s) {
    return f.wait_for(within) == std::future_status::ready;
  }
};

// ---- bootstrap ----

TEST_F(TasksTest, EachBootstrapFailureIsLoggedWithPausesDoublingUpTo60s) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::FakeClock>();
  // One failure a pause: the next one comes while the task sleeps, and the
  // bootstrap completes after the eighth.
  int sent = 1;
  // The test sends failure 0 itself, so `sent` starts at 1: pauses one to seven send failures 1 to
  // 7, and the eighth sends the completion. That makes eight failures, 0 to 7, and eight pauses.
  clock->on_sleep([&] {
    if (sent < 8) peer_->send(warning(fmt::format("Connection refused {}", sent)));
    else if (sent == 8) peer_->send(kJoined);
    ++sent;
  });
  auto f = start_bootstrap(clock, false);
  // The task subscribes before it enables the network, so no event of the bootstrap can come
  // before it listens.
  ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
  ASSERT_TRUE(peer_->answer("SETCONF DisableNetwork=0", "250 OK\r\n"));
  peer_->send(warning("Connection refused 0"));
  ASSERT_TRUE(ended(f));

  // Each pause is twice the last up to 32 s; the next would be 64 s and is cut to 60 s, where it
  // stays.
  const std::vector<std::chrono::milliseconds> pauses = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  EXPECT_EQ(clock->sleeps(), pauses);
  const std::string out = tap.take();
  // `at` moves behind each line found, so a line that comes too early isn't found and the order is
  // checked along with the text.
  size_t at = 0;
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The pauses are in milliseconds and the log in seconds, hence the division by 1000. The
    // reason's number is the pause's index, which ties each pause to the failure that caused it.
    const std::string line = fmt::format("couldn't join the Tor network, trying again in {}s: Connection refused {}\n",
                                         pauses[i].count() / 1000, i);
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing, or out of order, in\n" << out;
    at = found + line.size();
  }
  EXPECT_NE(out.find("joined the Tor network\n", at), std::string::npos) << out;
}

TEST_F(TasksTest, FailuresDuringAPauseAreLoggedOnceWithTheLatestReason) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::FakeClock>();
  int sleeps = 0;
  clock->on_sleep([&] {
    if (++sleeps == 1) {
      // Both warnings go out during the first pause, so the task finds two new failures when it
      // wakes and has to make one of them.
      peer_->send(warning("second") + warning("third"));
      // Both are read before the pause ends: the reply to a command sent
      // after them comes only once the connection has taken them in.
      auto syncing = spawn(*rt_, conn_->command("GETINFO version"));
      EXPECT_TRUE(peer_->answer("GETINFO version", "250-version=0.4.7.13\r\n250 OK\r\n"));
      EXPECT_TRUE(get(syncing).ok());
    } else {
      peer_->send(kJoined);
    }
  });
  auto f = start_bootstrap(clock, false);
  ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
  ASSERT_TRUE(peer_->answer("SETCONF DisableNetwork=0", "250 OK\r\n"));
  peer_->send(warning("first"));
  ASSERT_TRUE(ended(f));
  // Three failures but only two pauses: "second" and "third" count as one, so the pause after them
  // is 2 s and not followed by one of 4 s.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  const std::string out = tap.take();
  EXPECT_NE(out.find("trying again in 1s: first\n"), std::string::npos) << out;
  // A newer warning replaces the one not yet logged, so this reason never reaches the log.
  EXPECT_EQ(out.find("second"), std::string::npos) << out;
  EXPECT_NE(out.find("trying again in 2s: third\n"), std::string::npos) << out;
  EXPECT_NE(out.find("joined the Tor network\n"), std::string::npos) << out;
}

TEST_F(TasksTest, OnlyWarningsOfTheBootstrapCountAsFailures) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::FakeClock>();
  auto f = start_bootstrap(clock, false);
  ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
  ASSERT_TRUE(peer_->answer("SETCONF DisableNetwork=0", "250 OK\r\n"));
  // Of the lines before the completion only the fourth may count: the first two are notices and
  // the third is a warning about something other than the bootstrap. The fourth is a bootstrap
  // warning, but has no WARNING field.
  peer_->send(
      "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=50 TAG=loading_descriptors SUMMARY=\"Loading\"\r\n"
      "650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n"
      "650 STATUS_CLIENT WARN DANGEROUS_SOCKS PROTOCOL=SOCKS4 ADDRESS=1.2.3.4:80\r\n"
      "650 STATUS_CLIENT WARN BOOTSTRAP PROGRESS=10 TAG=conn_done SUMMARY=\"x\"\r\n" +
      kJoined);
  ASSERT_TRUE(ended(f));
  const std::string out = tap.take();
  // A warning of the bootstrap without tor's text still counts, with the stand-in reason.
  EXPECT_NE(out.find("trying again in 1s: Tor hasn't said why\n"), std::string::npos) << out;
  EXPECT_EQ(tap.count("couldn't join"), 1u) << out;
  EXPECT_NE(out.find("joined the Tor network\n"), std::string::npos) << out;
}

TEST_F(TasksTest, WithTheNetworkKeptDisabledTheBootstrapOnlyListens) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::FakeClock>();
  auto f = start_bootstrap(clock, true);
  ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
  // Any further command would show up here as a line. 300 ms of silence after the subscription
  // shows that the task leaves the network setting alone.
  EXPECT_FALSE(peer_->read_line(300ms));  // no SETCONF DisableNetwork=0
  EXPECT_FALSE(ended(f, 0ms));
  // The task hasn't given up, though: an event of completion is still logged and still ends it.
  peer_->send(kJoined);
  ASSERT_TRUE(ended(f));
  EXPECT_NE(tap.take().find("joined the Tor network\n"), std::string::npos);
}

TEST_F(TasksTest, ARefusedNetworkSettingIsRetriedAfterAPause) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::FakeClock>();
  auto f = start_bootstrap(clock, false);
  ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
  // The refusal doesn't end the task: it pauses and sends the same command again, which the next
  // line accepts.
  ASSERT_TRUE(peer_->answer("SETCONF DisableNetwork=0", "553 Transition not allowed\r\n"));
  ASSERT_TRUE(peer_->answer("SETCONF DisableNetwork=0", "250 OK\r\n"));
  peer_->send(kJoined);
  ASSERT_TRUE(ended(f));
  // A refused command is paused for like a failed connection, beginning at 1 s, and tor's reply
  // serves as the reason in the log.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
  const std::string out = tap.take();
  EXPECT_NE(out.find("couldn't join the Tor network, trying again in 1s: Tor refused SETCONF: 553 Transition not "
                     "allowed\n"),
            std::string::npos)
      << out;
}

TEST_F(TasksTest, TheBootstrapEndsWithTheConnectionOrItsToken) {
  {
    auto clock = std::make_shared<testing::FakeClock>();
    auto f = start_bootstrap(clock, true);
    ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
    peer_->close_client();
    EXPECT_TRUE(ended(f));
  }
  {
    // The first block closed the connection, so the second needs a new one.
    reconnect();
    auto clock = std::make_shared<testing::FakeClock>();
    CancelToken stop;
    auto f = start_bootstrap(clock, true, stop);
    ASSERT_TRUE(peer_->answer("SETEVENTS STATUS_CLIENT", "250 OK\r\n"));
    // Shows that the task was still running, so that its end below can only come from the cancel.
    // The token passed in and `stop` share their state.
    EXPECT_FALSE(ended(f, 100ms));
    stop.cancel();
    EXPECT_TRUE(ended(f));
  }
}

// ---- reachability ----

TEST_F(TasksTest, AServiceReachableWithinTenMinutesIsAnnouncedOnlyOnce) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::ManualClock>();
  auto f = start_watch(clock);
  ASSERT_TRUE(clock->wait_for_started(1, 1));  // the ten minutes from the start
  // One second short of the 600 s after which a service not yet reachable is warned about.
  clock->advance(599s);
  // One upload of the round failing is not an outage; the first success announces.
  peer_->send(upload("A") + upload("B") + failed("A", "UPLOAD_REJECTED") + uploaded("B"));
  ASSERT_TRUE(tap.wait_for(kUrl + " is reachable\n"));
  // Once the service is reachable the ten minutes no longer matter, and the sleep must be gone;
  // otherwise the next hour would end in a warning.
  ASSERT_TRUE(clock->wait_for_sleepers(0));
  clock->advance(3600s);
  // A later round that succeeds while the service is already reachable has nothing to announce.
  peer_->send(upload("A") + uploaded("A"));
  peer_->close_client();
  ASSERT_TRUE(ended(f));
  const std::string out = tap.take();
  EXPECT_EQ(tap.count(" is reachable"), 1u) << out;
  EXPECT_EQ(out.find("unreachable"), std::string::npos) << out;
}

// While unreachable and not yet warned, the watch begins one sleep (to the
// end of the ten minutes) per event it takes: the tests count them to know
// it has taken what they sent before they move the clock.
TEST_F(TasksTest, AShortOutageIsSilentAndALongOneWarnedAtTenMinutesAndCountedWhole) {
  StdoutTap tap;
  auto clock = std::make_shared<testing::ManualClock>();
  auto f = start_watch(clock);
  ASSERT_TRUE(clock->wait_for_started(1, 1));
  peer_->send(upload("A") + uploaded("A"));
  ASSERT_TRUE(tap.wait_for(kUrl + " is reachable\n"));
  // The upload begins the second sleep, and its success ends it and begins no other: two begun in
  // all, none pending.
  ASSERT_TRUE(clock->wait_for_started(2, 0));

  // Five minutes: nothing is logged.
  clock->advance(1000s);
  // The first failure alone changes nothing, as B is still open. With the second the whole round
  // has failed, the outage begins, and with it the third sleep.
  peer_->send(upload("A") + upload("B") + failed("A", "UPLOAD_REJECTED") + failed("B", "UPLOAD_REJECTED"));
  ASSERT_TRUE(clock->wait_for_started(3, 1));
  clock->advance(300s);
  peer_->send(upload("A") + uploaded("A"));
  // The new upload was taken during the outage and so began the fourth sleep; its success ended
  // the outage after 300 s, below the 600 s at which a warning is due.
  ASSERT_TRUE(clock->wait_for_started(4, 0));

  // Fifteen minutes: warned at the tenth, with what failed, then counted from its start.
  clock->advance(1000s);
  // The failures come as B, then A, and the warning lists their reasons in that order, not by
  // directory or alphabet.
  peer_->send(upload("A") + upload("B") + failed("B", "UPLOAD_REJECTED") + failed("A", "UNEXPECTED"));
  ASSERT_TRUE(clock->wait_for_started(5, 1));
  // The outage began at the failed round, so the 1000 s before it, when the service was reachable,
  // don't count and the warning falls due now.
  clock->advance(600s);
  ASSERT_TRUE(tap.wait_for(kUrl + " has been unreachable for 600s: publishing its descriptor: UPLOAD_REJECTED; "
                                  "UNEXPECTED\n"));
  // Further failed rounds in the same outage don't warn again.
  peer_->send(upload("C") + failed("C", "UNEXPECTED"));
  // 600 s before the warning and 300 s after it give the 900 s logged, counted from the start of
  // the outage and not from the warning.
  clock->advance(300s);
  peer_->send(upload("A") + uploaded("A"));
  ASSERT_TRUE(tap.wait_for(kUrl + " is reachable again, after 900s\n"));

  peer_->close_client();
  ASSERT_TRUE(ended(f));
  const std::string out = tap.take();
  EXPECT_EQ(tap.count("has been unreachable"), 1u) << out;
  EXPECT_EQ(tap.count("is reachable again"), 1u) << out;
  EXPECT_EQ(tap.count(" is reachable\n"), 1u) << out;
  // Still five, the number before the warning: once warned, the watch has no time to wait for and
  // begins no more sleeps in this outage.
  EXPECT_EQ(clock->started(), 5u);
}

TEST_F(TasksTest, TheWarningSaysWhatTheLatestCompleteRoundReported) {
  // `events` goes to a watch that has never seen the service reachable, and `why` is what its
  // warning after ten minutes must give as the reason.
  struct Case {
    const char* name;
    std::string events;
    std::string why;
  };
  // A round counts once each of its uploads has been reported. In the third case B is still open,
  // and the success belongs to another address, so no reason is known. In the last case A's
  // failure completes one round and B's upload opens the next, whose reason replaces the first.
  const std::vector<Case> cases = {
      {"no events", "", "Tor hasn't said why"},
      {"a failure without a reason", upload("A") + failed("A"), "Tor hasn't said why"},
      {"a round still open, another service's success", upload("A") + upload("B") + failed("A", "UNEXPECTED") +
                                                             uploaded("C", "otheraddressotheraddressotheraddressotheraddressotherad"),
       "Tor hasn't said why"},
      {"two failures", upload("A") + upload("B") + failed("A", "UPLOAD_REJECTED") + failed("B", "UNEXPECTED"),
       "publishing its descriptor: UPLOAD_REJECTED; UNEXPECTED"},
      {"only the reasons given", upload("A") + upload("B") + failed("A") + failed("B", "UNEXPECTED"),
       "publishing its descriptor: UNEXPECTED"},
      {"the latest round", upload("A") + failed("A", "UPLOAD_REJECTED") + upload("B") + failed("B", "UNEXPECTED"),
       "publishing its descriptor: UNEXPECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends by closing its connection, so the next needs a new one, and with it a watch
    // without any history.
    reconnect();
    StdoutTap tap;
    auto clock = std::make_shared<testing::ManualClock>();
    auto f = start_watch(clock);
    ASSERT_TRUE(clock->wait_for_started(1, 1));
    peer_->send(c.events);
    // Each event is one line, so counting the line feeds counts the events.
    const auto events = static_cast<uint64_t>(std::count(c.events.begin(), c.events.end(), '\n'));
    // One sleep from the start and one more per event: the two failures take four lines, which
    // makes five sleeps. The other service's event counts too. Moving the clock before this could
    // fire the warning with events still unread.
    ASSERT_TRUE(clock->wait_for_started(1 + events, 1));
    clock->advance(600s);
    ASSERT_TRUE(tap.wait_for(kUrl + " has been unreachable for 600s: " + c.why + "\n")) << tap.text();
    // Reachable at last: announced for the first time, not "again".
    peer_->send(upload("Z") + uploaded("Z"));
    // An earlier warning doesn't make this an "again": that form is for a service that was
    // reachable before the outage.
    ASSERT_TRUE(tap.wait_for(kUrl + " is reachable\n")) << tap.text();
    peer_->close_client();
    ASSERT_TRUE(ended(f));
  }
}

TEST_F(TasksTest, TheDaemonEndingTheConnectionIsLoggedAsItsExitButAClosingOrStopIsNot) {
  {
    StdoutTap tap;
    auto clock = std::make_shared<testing::ManualClock>();
    auto f = start_watch(clock);
    // Closed from tor's side, which the watch takes for the daemon's exit and logs as an error.
    peer_->close_client();
    ASSERT_TRUE(ended(f));
    EXPECT_NE(tap.take().find("ERROR kavro_relay::tor: the Tor daemon exited: Tor closed its control connection\n"),
              std::string::npos)
        << tap.text();
  }
  {
    reconnect();
    StdoutTap tap;
    auto clock = std::make_shared<testing::ManualClock>();
    auto f = start_watch(clock);
    // Closed from the relay's own side, so the watch ends without blaming the daemon.
    conn_->close();
    ASSERT_TRUE(ended(f));
    EXPECT_EQ(tap.take().find("exited"), std::string::npos) << tap.text();
  }
  {
    reconnect();
    StdoutTap tap;
    auto clock = std::make_shared<testing::ManualClock>();
    CancelToken stop;
    auto f = start_watch(clock, stop);
    // Waits until the watch is really asleep, so the cancel has to interrupt a pending sleep.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    stop.cancel();
    ASSERT_TRUE(ended(f));
    // The interrupted sleep is taken off the clock as well, and isn't left behind by the ended
    // task.
    EXPECT_TRUE(clock->wait_for_sleepers(0));
    EXPECT_EQ(tap.take().find("kavro_relay::tor"), std::string::npos) << tap.text();
  }
}

TEST_F(TasksTest, BothTasksFollowOneConnection) {
  StdoutTap tap;
  auto fake = std::make_shared<testing::FakeClock>();
  auto manual = std::make_shared<testing::ManualClock>();
  auto b = start_bootstrap(fake, false);
  // start_watch can't be used here: it expects the subscription to be the next command, but the
  // bootstrap's commands may come in between.
  auto watch = [](std::shared_ptr<ControlConnection> c, std::shared_ptr<Clock> clock) -> Awaitable<bool> {
    auto running = watch_onion_status(std::move(c), kUrl, kAddress, std::move(clock));
    co_await std::move(running);
    co_return true;
  };
  auto w = spawn(*rt_, watch(conn_, manual));
  // The two subscriptions and the network setting, in whichever order they come.
  std::vector<std::string> lines;
  // Each task subscribes once and the bootstrap also sets the network, so three commands come. All
  // get the same reply because their order isn't fixed.
  for (int i = 0; i < 3; ++i) {
    auto line = peer_->read_line();
    ASSERT_TRUE(line);
    lines.push_back(*line);
    peer_->send("250 OK\r\n");
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SETCONF DisableNetwork=0"), lines.end());
  // SETEVENTS replaces the whole set of events, so the second subscription has to name both or the
  // first task would go deaf. The names come in the same order whichever task was first.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SETEVENTS HS_DESC STATUS_CLIENT"), lines.end());
  peer_->send(kJoined + upload("A") + uploaded("A"));
  // The completion ends the bootstrap alone; the watch reads on over the same connection until it
  // is closed below.
  ASSERT_TRUE(ended(b));
  ASSERT_TRUE(tap.wait_for(kUrl + " is reachable\n"));
  peer_->close_client();
  ASSERT_TRUE(ended(w));
  EXPECT_NE(tap.take().find("joined the Tor network\n"), std::string::npos);
}

// ---- serving over the onion socket ----

// A relay core as serve starts it with an onion URL, and its onion router
// served by onion_serving_task on a unix socket, as tor would connect to it.
class OnionServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = must(Runtime::build());
    socket_ = (dir_.path() / "onion.sock").string();
  }
  void TearDown() override {
    // The order matters: first the serving task is stopped and awaited, then the relay is shut
    // down and released, and the runtime goes last because the steps before it run on it.
    stop_.cancel();
    // A test that never started serving has no future to wait on.
    if (served_.valid()) {
      EXPECT_TRUE(ended());
    }
    if (core_) {
      // The core can be passed by reference because get() below blocks until the shutdown is
      // through, with core_ still holding it.
      auto stop = [](RelayCore& core) -> Awaitable<bool> {
        auto stopping = shutdown_relay(core);
        co_await std::move(stopping);
        co_return true;
      };
      auto stopped = spawn(*rt_, stop(*core_));
      get(stopped);
    }
    core_.reset();
    rt_->shutdown();
  }

  std::shared_ptr<const http::Router> relay_onion_router() {
    Config config = test::relay_config(dir_);
    core_ = start_relay(*rt_, config, test::fresh_relay_key(), test::open_relay_store(config), kUrl, 2);
    // From here on stop_ is the relay's own shutdown token. serve() copies stop_ into its task, so
    // this function has to run before it, as it does when its result is serve()'s argument.
    stop_ = core_->relay->shutdown;
    return onion_router(core_);
  }

  void serve(std::shared_ptr<const http::Router> router) {
    // The socket is bound before the task is spawned, so a client may connect as soon as serve()
    // returns.
    auto listener = must(http::bind_unix_listener(*rt_, socket_));
    auto task = [](asio::local::stream_protocol::acceptor l, std::shared_ptr<const http::Router> r,
                   CancelToken stop) -> Awaitable<bool> {
      auto serving = onion_serving_task(std::move(l), std::move(r), std::move(stop));
      co_await std::move(serving);
      co_return true;
    };
    served_ = spawn(*rt_, task(std::move(listener), std::move(router), stop_));
  }

  bool ended(std::chrono::milliseconds within = 10s) { return served_.wait_for(within) == std::future_status::ready; }

  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::string socket_;
  std::shared_ptr<RelayCore> core_;
  CancelToken stop_;
  std::future<std::optional<bool>> served_;
};

// What a handler sees of the request it answers.
http::Handler probe() {
  // Puts the marking and the peer into one line of text, so a test can check both by comparing the
  // body. A request without a peer gives "none".
  return [](http::Request r) -> Awaitable<http::Response> {
    http::Response answer;
    answer.body = fmt::format("over_tor={} peer={}", r.over_tor, r.peer ? http::socket_address_text(*r.peer) : "none");
    co_return answer;
  };
}

TEST_F(OnionServingTest, TheRelaysRoutesAnswerOverTheSocketMarkedOverTorWithNoPeer) {
  // The relay's onion routes, and one more behind the same marking layer.
  http::Router router = *relay_onion_router();
  router.route("/probe", "GET", probe());
  serve(std::make_shared<const http::Router>(std::move(router)));

  auto client = test::HttpClient::connect_unix(socket_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("GET /probe HTTP/1.1\r\nHost: " + std::string(kAddress) + ".onion\r\n\r\n"));
  auto probed = client->read_answer();
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->status, 200u);
  EXPECT_EQ(probed->body, "over_tor=true peer=none");

  // The same connection goes on to the relay's information document.
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: " + std::string(kAddress) +
                           ".onion\r\nAccept: application/nostr+json\r\n\r\n"));
  auto document = client->read_answer();
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 200u);
  EXPECT_EQ(document->header("content-type"), "application/nostr+json");
  // Only the relay writes this field, so the answer is its document and not some other page of the
  // same type.
  EXPECT_NE(document->body.find("\"supported_nips\""), std::string::npos) << document->body;
}

TEST_F(OnionServingTest, NostrToolsPublishesAndReadsBackOverTheSocket) {
  serve(relay_onion_router());
  auto run = test::run_e2e_script("onion_client.mjs '" + socket_ + "' " + kUrl);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  // The script's output is compared whole, so the order of publishing, reading back and the end of
  // stored events is checked too, as is the blank after "ok".
  EXPECT_EQ(run.out, "published ok \nstored over the onion\neose\n");
}

// The process out of descriptors: the accept fails, which is the stream's
// loss, logged at DEBUG; the listener goes on once descriptors are free.
TEST_F(OnionServingTest, AStreamThatCantBeAcceptedIsLoggedAtDebugAndTheNextIsServed) {
#ifdef KAVRO_TEST_ASAN
  // UBSan's vptr check opens a pipe to probe memory, which fails while this
  // process has no descriptor to spare, and it then reports any virtual call
  // of any thread; the default build runs this test.
  GTEST_SKIP() << "the sanitizer build's checks need descriptors this test takes away";
#endif
  StdoutTap tap;
  tap.hold_reader();
  install_tor_log();
  http::Router router;
  router.route("/probe", "GET", probe());
  serve(std::make_shared<const http::Router>(std::move(router)));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int first_free = ::dup(0);
  ASSERT_GE(first_free, 0);
  int spare = ::dup(0);  // the one descriptor the client's socket will take
  ASSERT_GE(spare, 0);
  rlimit tight = saved;
  // The limit is one above the highest descriptor number that may be given out: with 20 and 21 it
  // becomes 22. Only the soft limit is lowered, which a process may raise again without
  // privileges.
  tight.rlim_cur = static_cast<rlim_t>(std::max(first_free, spare) + 1);
  ::close(first_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ::close(spare);
  // The kernel completes a connect on a unix socket through the listen queue, so the client
  // succeeds before the server has accepted it.
  auto starved = test::HttpClient::connect_unix(socket_);
  // The server can't take a descriptor for it, and says so, while the limit holds.
  const bool said = starved && tap.wait_for("DEBUG kavro_relay::tor: couldn't accept a stream over Tor: Too many open files");
  // Restored before anything is asserted: a failed ASSERT_ leaves the test at once, and the
  // process would keep the tight limit for the tests after it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(starved);
  EXPECT_TRUE(said) << tap.text();

  // A second client, answered by the same listener, shows that the failed accept didn't end the
  // serving.
  auto client = test::HttpClient::connect_unix(socket_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = client->read_answer();
  ASSERT_TRUE(answer);
  // This router is a plain one without the relay's marking layer, so the request isn't marked: the
  // serving task alone doesn't mark it.
  EXPECT_EQ(answer->body, "over_tor=false peer=none");
}

TEST_F(OnionServingTest, ACancelledTokenStopsAcceptingAndTheTaskEndsAfterTheLastConnection) {
  StdoutTap tap;
  install_tor_log();
  // Both flags are held by shared pointers because the handler runs on the runtime and may outlive
  // this function if an assertion ends it early.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  http::Router router;
  router.route("/slow", "GET", [entered, release](http::Request) -> Awaitable<http::Response> {
    entered->store(true);
    // Polls with a timer rather than blocking, so the runtime's threads stay free for the accept
    // loop and the cancel under test.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release->load()) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    http::Response answer;
    answer.body = "done";
    co_return answer;
  });
  serve(std::make_shared<const http::Router>(std::move(router)));

  auto slow = test::HttpClient::connect_unix(socket_);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits for the handler itself, at most 5000 times 2 ms, or 10 s. Cancelling earlier could find
  // no request in progress.
  for (int i = 0; i < 5000 && !entered->load(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(entered->load());
  stop_.cancel();
  // Nothing is accepted any more, and the task waits for the request in progress.
  std::unique_ptr<test::HttpClient> late;
  // The listener closes a little after the cancel, and until then a connect may still succeed, so
  // it is tried for about a second. The loop ends with the first refused attempt, which leaves
  // `late` null.
  for (int i = 0; i < 500 && (late = test::HttpClient::connect_unix(socket_)); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(late);
  // Still running, held only by the slow request.
  EXPECT_FALSE(ended(200ms));
  release->store(true);
  auto answer = slow->read_answer();
  ASSERT_TRUE(answer);
  // The request that was in progress gets its full answer in spite of the cancel.
  EXPECT_EQ(answer->body, "done");
  EXPECT_TRUE(ended());
  // A serving that ended well ends the task without a word.
  EXPECT_EQ(tap.take().find("kavro_relay::tor"), std::string::npos) << tap.text();
}

TEST_F(OnionServingTest, AListenerThatFailsEndsServingWithAnError) {
  StdoutTap tap;
  install_tor_log();
  // Never opened: its first accept fails as the listener's own failure.
  asio::local::stream_protocol::acceptor broken(io_context(*rt_));
  // serve() would bind a working listener, so the broken one gets a task of its own.
  auto task = [](asio::local::stream_protocol::acceptor l, CancelToken stop) -> Awaitable<bool> {
    auto serving = onion_serving_task(std::move(l), std::make_shared<const http::Router>(), std::move(stop));
    co_await std::move(serving);
    co_return true;
  };
  // Kept in served_, so that ended() and TearDown follow this task like any other.
  served_ = spawn(*rt_, task(std::move(broken), stop_));
  ASSERT_TRUE(ended());
  // An accept that fails for want of descriptors costs one stream and a DEBUG line; a listener
  // that is itself unusable ends the task with an ERROR.
  EXPECT_NE(tap.take().find("ERROR kavro_relay::tor: serving the onion failed: the listener failed: Bad file descriptor"),
            std::string::npos)
      << tap.text();
}

}  // namespace
}  // namespace kavro::tor
