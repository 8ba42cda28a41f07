// The TLS steps of start-up and the certificate upkeep task, on a fake clock:
// every wait returns at once and is recorded, and a scripted stand-in for
// obtaining writes real certificates with chosen dates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "log/log.h"
#include "runtime/asio.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"
#include "tls/upkeep.h"

namespace kavro::tls {
namespace {

// The fake clock starts here, and the certificate dates and expected call times in the Upkeep
// tests are offsets from it. The PrepareTls tests use the real clock instead.
constexpr int64_t kT = 1'700'000'000;
constexpr int64_t kDay = 86400;
constexpr const char* kDomain = "relay.test";
constexpr const char* kDirectory = "https://acme.example:14000/dir";

// Resumes one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Written 0600, as the relay keeps key files.
void write_text(const std::string& path, const std::string& text) {
  // The state directory doesn't exist before the first write, so its parents are made here. The
  // temporary stream below is destroyed at the end of its statement, which flushes and closes the
  // file before anything reads it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Base of both fixtures. Each suite runs the set-up, but the static inside it is initialised once
// per process, so logging is installed a single time and later suites only check the stored
// result.
class TlsLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool installed = log::setup("kavro_relay::tls=info", false).ok();
    ASSERT_TRUE(installed);
  }
};

// What the stand-in for obtaining does on one call: fail with a message, or
// write a certificate valid from `now + from` to `now + to` (a file that
// reads unusable instead, when `garbage`) and return it.
struct Step {
  // Empty means success: step() tells the two outcomes apart by this field alone, so a scripted
  // failure needs a message that isn't empty.
  std::string error;
  int64_t from = 0;
  int64_t to = 0;
  bool garbage = false;
};
Step fail(std::string error) { return Step{std::move(error), 0, 0, false}; }
Step cert(int64_t from, int64_t to, bool garbage = false) { return Step{"", from, to, garbage}; }

// Runs the real upkeep task against a scripted obtain function. The task loops until its token is
// cancelled, so a test must end it through cancel_at_sleep(), its own sleep hook, or a script that
// runs out; otherwise run() would spin for ever, since fake waits take no time.
class Upkeep : public TlsLog {
 protected:
  Upkeep() {
    settings.domain = kDomain;
    settings.directory = kDirectory;
    settings.state_dir = dir.sub("acme").string();
    settings.state = std::make_shared<State>();
    // The task and step() share this clock, so certificates written by the script are dated from
    // the same moment that the task measures its waits from.
    settings.clock = clock;
    // Must be the path the task itself reads, since tests place files here before the run and
    // step() replaces them during it.
    pem = settings.state_dir + "/" + kDomain + ".pem";
  }

  // Plays the script: call number n takes entry n - 1. The time is recorded before the script is
  // consulted, so a call past its end is counted as well. With an empty script, the first order is
  // therefore recorded in calls and then ends the task.
  Awaitable<Result<LoadedCertificate>> step(const AcmeSettings& s) {
    const int64_t now = clock->now_seconds();
    calls.push_back(now);
    // The task must hand its own token to the attempt.
    EXPECT_FALSE(s.cancel.is_cancelled());
    if (calls.size() > script.size()) {
      token.cancel();
      co_return Error("the script has ended");
    }
    const Step st = script[calls.size() - 1];
    // The second error is chained as the cause, which lets a test see that the log prints the
    // whole chain, as "the CA is away: the cause".
    if (!st.error.empty()) co_return Error(st.error, Error("the cause"));
    const std::string b = test::bundle(now + st.from, now + st.to, kDomain);
    // With garbage set, the file and the returned certificate disagree on purpose: the task gets a
    // good certificate from the call but finds an unusable one on disk.
    write_text(pem, st.garbage ? "garbage" : b);
    co_return parse_certificate_bundle(b);
  }

  // Runs the task to its end (its token cancelled) and gives what it logged.
  std::string run() {
    asio::io_context io;
    // The function object and the io_context are locals that the task uses, which works because
    // io.run() returns only when the task has finished and no work is left.
    ObtainFunction obtain = [this](const AcmeSettings& s) { return step(s); };
    ::testing::internal::CaptureStdout();
    asio::co_spawn(io, run_certificate_upkeep(settings, token, obtain), asio::detached);
    io.run();
    return ::testing::internal::GetCapturedStdout();
  }

  // Cancels during wait number n. The clock has already recorded that wait when the hook runs, so
  // it is the last entry in sleeps().
  void cancel_at_sleep(size_t n) {
    clock->on_sleep([this, n] {
      if (clock->sleeps().size() >= n) token.cancel();
    });
  }

  std::vector<int64_t> sleeps() const {
    std::vector<int64_t> out;
    // The clock records milliseconds; the tests compare whole seconds.
    for (auto d : clock->sleeps()) out.push_back(d.count() / 1000);
    return out;
  }

  ScratchDir dir;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kT);
  AcmeSettings settings;
  CancelToken token;
  std::string pem;
  std::vector<Step> script;
  std::vector<int64_t> calls;
};

TEST_F(Upkeep, FailuresWaitDoublingDelaysUpToAnHour) {
  for (int i = 0; i < 9; ++i) script.push_back(fail("the CA is away"));
  cancel_at_sleep(9);
  const std::string out = run();
  // Each delay is twice the one before, until 1920 * 2 = 3840 is cut to the limit of 3600. The
  // ninth wait is cancelled, so no tenth call follows.
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_EQ(calls.size(), 9u);
  for (int64_t s : {60, 120, 240, 480, 960, 1920, 3600})
    EXPECT_NE(out.find(fmt::format("couldn't get a TLS certificate for relay.test, trying again in {}s: "
                                   "the CA is away: the cause",
                                   s)),
              std::string::npos)
        << out;
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("kavro_relay::tls::acme"), std::string::npos);
}

TEST_F(Upkeep, ASuccessStartsTheRetryDelaysAfresh) {
  // Valid for six days, three of them gone: due a day from now.
  script = {fail("one"), fail("two"), cert(-3 * kDay, 3 * kDay), fail("three")};
  cancel_at_sleep(5);
  const std::string out = run();
  // Two failures wait 60 and 120. The certificate then has a lifetime of 518400 s, a third of
  // which is 172800, so it is due 86400 s later: two waits of 43200. The next failure waits 60
  // again, where an unbroken run of failures would have reached 240.
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{60, 120, 43200, 43200, 60}));
  EXPECT_NE(out.find("got a TLS certificate for relay.test, which expires in 3 days"), std::string::npos) << out;
  EXPECT_NE(out.find("trying again in 60s: three"), std::string::npos) << out;
  ASSERT_NE(settings.state->certificate.load(), nullptr);
}

TEST_F(Upkeep, RenewsAThirdOfTheLifetimeBeforeNotAfterWakingEveryTwelveHours) {
  // A 90-day certificate beginning now: renewed at T + 5184000, after 120
  // waits of 43200 s, each followed by a reading of the file.
  write_text(pem, test::bundle(kT, kT + 7776000, kDomain));
  const std::string out = run();
  // The script is empty, so the renewal itself is the one call, and it ends the task before a
  // retry wait could add to the 120 recorded sleeps.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], kT + 5184000);
  EXPECT_EQ(sleeps(), std::vector<int64_t>(120, 43200));
}

// The fourth case guards the negative lifetime: -100 / 3 is -33, and subtracting that would put
// the renewal 33 s after notAfter, so the lifetime has to count as zero. The last case shows that
// the sum also holds for negative times: 0 - 7776000 / 3 = -2592000.
TEST(RenewalTime, IsNotAfterLessAThirdOfTheLifetimeRoundedDown) {
  struct Case {
    int64_t not_before, not_after, renewal;
  };
  for (const Case& c : std::vector<Case>{
           {kT, kT + 7776000, kT + 5184000},
           {kT, kT + 10, kT + 7},           // 10 / 3 = 3
           {kT, kT, kT},                    // no lifetime
           {kT + 100, kT, kT},              // notAfter before notBefore: renewed at notAfter
           {-7776000, 0, -2592000},         // before the epoch
       })
    EXPECT_EQ(renewal_time(c.not_before, c.not_after), c.renewal) << c.not_before << " " << c.not_after;
}

TEST_F(Upkeep, ARenewalWaitShorterThanTwelveHoursIsWaitedWhole) {
  // Lifetime 3000 s, renewed 1000 s before notAfter, that is 500 s from now.
  write_text(pem, test::bundle(kT - 1500, kT + 1500, kDomain));
  const std::string out = run();
  // A wait is the shorter of twelve hours and the time left until renewal, so 500 s isn't
  // stretched to 43200.
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{500}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], kT + 500);
}

TEST_F(Upkeep, ACertificateDueAsSoonAsItIsGotIsNotOrderedAgainAtOnce) {
  // Two certificates that have already expired, then a failure: the orders
  // after each success wait the retry delay, which doubles as after failures.
  script = {cert(-100 * kDay, -10 * kDay), cert(-100 * kDay, -10 * kDay), fail("refused")};
  cancel_at_sleep(3);
  const std::string out = run();
  // Both certificates had a lifetime of 90 days and were due 40 days ago. The orders come at 0, 60
  // and 60 + 120 = 180 s: a success resets the delay only when its certificate isn't already due.
  EXPECT_EQ(calls, (std::vector<int64_t>{kT, kT + 60, kT + 180}));
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{60, 120, 240}));
  EXPECT_EQ(count(out, "the new TLS certificate for relay.test is already due for renewal; ordering another in "), 2u)
      << out;
  EXPECT_NE(out.find("ordering another in 60s"), std::string::npos);
  EXPECT_NE(out.find("ordering another in 120s"), std::string::npos);
  EXPECT_NE(out.find("trying again in 240s: refused"), std::string::npos) << out;
}

TEST_F(Upkeep, ANewFileThatReadsUnusableWaitsBeforeTheNextOrder) {
  script = {cert(0, 90 * kDay, true)};
  cancel_at_sleep(1);
  const std::string out = run();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{60}));
  // Logged once, because the run is cancelled in the wait that follows the bad reading.
  EXPECT_EQ(count(out, "is not a usable certificate: it holds no certificate; getting a new one"), 1u) << out;
  // The certificate obtained is served all the same.
  EXPECT_NE(settings.state->certificate.load(), nullptr);
}

TEST_F(Upkeep, ACertificateChangedOnDiskIsServedAtTheNextWakeUp) {
  const std::string first = test::bundle(kT - kDay, kT + 89 * kDay, kDomain);
  const std::string second = test::bundle(kT, kT + 90 * kDay, kDomain);
  write_text(pem, first);
  // Puts the first certificate in service beforehand, so the reading at start finds nothing new to
  // announce and the single log line expected below belongs to the second one.
  settings.state->certificate.store(parse_certificate_bundle(first)->certified_key);
  // The file is swapped during the first wait, so the reading after that wait is the one that must
  // notice it. The second wait ends the task.
  clock->on_sleep([&] {
    if (clock->sleeps().size() == 1) write_text(pem, second);
    if (clock->sleeps().size() == 2) token.cancel();
  });
  const std::string out = run();
  // Both certificates last 90 days and are due about two months ahead, so the changed file is
  // picked up without placing an order.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(settings.state->certificate.load()->chain, parse_certificate_bundle(second)->certified_key->chain);
  EXPECT_EQ(count(out, "serving the TLS certificate for relay.test found on disk, which expires in"), 1u) << out;
}

TEST_F(Upkeep, AnUnusableFileAtStartIsLoggedAndReplacedAtOnce) {
  test::Key other = test::ec_key();
  test::Key leaf = test::ec_key();
  // The certificate is made with the leaf key but followed by an unrelated private key. Each part
  // is well formed on its own, so only the comparison of the two can refuse the file.
  write_text(pem, test::certificate_pem(leaf.get(), leaf.get(), kT, kT + 90 * kDay, kDomain) + test::key_pem(other.get()));
  const std::string out = run();
  // The order is placed at the starting time, with no wait before it.
  EXPECT_EQ(calls, (std::vector<int64_t>{kT}));
  EXPECT_EQ(count(out, "is not a usable certificate: its private key doesn't match its certificate"), 1u) << out;
  EXPECT_NE(out.find("; getting a new one"), std::string::npos);
}

TEST_F(Upkeep, CancellationDuringAWaitEndsTheTaskWithoutAnotherLine) {
  script = {fail("away")};
  cancel_at_sleep(1);
  const std::string out = run();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(count(out, "\n"), 1u) << out;  // the failure's line alone
}

// The attempt publishes answers and then waits on a real timer; the task's
// token is cancelled while it waits.
TEST_F(Upkeep, CancellationDuringAnAttemptEndsItAndWithdrawsItsAnswers) {
  asio::io_context io;
  bool published = false;
  ObtainFunction obtain = [&](const AcmeSettings& s) -> Awaitable<Result<LoadedCertificate>> {
    // Lives in the coroutine's frame, so leaving the attempt by whatever path destroys it, which
    // is what withdraws the two answers published below.
    ChallengeCleanup cleanup(s.state);
    s.state->put_http01("token", "token.thumbprint");
    s.state->challenge_certificate.store(parse_certificate_bundle(test::bundle(kT, kT + kDay))->certified_key);
    published = true;
    // Held by shared_ptr because the cancel callback keeps its own reference. An hour is long
    // enough that the test would visibly hang if cancellation failed to reach the timer.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
    CancelCallback on_cancel = s.cancel.on_cancel([timer] { timer->cancel(); });
    // Posted, not called directly: the one thread running io gets to it only after this coroutine
    // has suspended on the timer.
    asio::post(io, [this] { token.cancel(); });
    // as_tuple turns the aborted wait into an ordinary result. Without it the cancellation would
    // throw here and the error below wouldn't be returned.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error("the wait was cut short");
  };
  ::testing::internal::CaptureStdout();
  asio::co_spawn(io, run_certificate_upkeep(settings, token, obtain), asio::detached);
  io.run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(published);
  // The attempt does return an error, but after a cancellation it is neither logged as a failure
  // nor followed by a retry wait.
  EXPECT_EQ(out, "");
  EXPECT_EQ(settings.state->http01("token"), std::nullopt);
  EXPECT_EQ(settings.state->challenge_certificate.load(), nullptr);
  EXPECT_TRUE(clock->sleeps().empty());
}

// ---- prepare_tls ----

class PrepareTls : public TlsLog {
 protected:
  TlsOptions options() const {
    TlsOptions o;
    o.domain = kDomain;
    o.dir = dir.path().string();
    o.directory = kDirectory;
    o.email = "ops@relay.test";
    o.http01 = true;
    return o;
  }
  // The directory's URL gives the folder name: host and port joined by an underscore, with the
  // scheme and the path left out.
  std::string pem() const { return dir.path().string() + "/acme.example_14000/relay.test.pem"; }
  ScratchDir dir;
};

TEST_F(PrepareTls, ServesTheCertificateOnDiskAndLogsWhatItFound) {
  // prepare_tls() is given no clock, so these certificates are dated from the real time.
  const int64_t now = tls::now_seconds();
  test::Key other = test::ec_key();
  test::Key leaf = test::ec_key();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool served;
    std::string line;
  };
  // The 100 spare seconds in the second case keep the count at 10 whole days while the test runs.
  // An expired certificate is still served, and its remaining time is shown as 0 days, not as a
  // negative number.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false,
       " INFO kavro_relay::tls: no TLS certificate for relay.test yet; asking https://acme.example:14000/dir for one"},
      {"valid for 10 days and a bit", test::bundle(now - kDay, now + 10 * kDay + 100, kDomain), true,
       " INFO kavro_relay::tls: loaded the TLS certificate for relay.test, which expires in 10 days"},
      {"expired", test::bundle(now - 90 * kDay, now - kDay, kDomain), true,
       " INFO kavro_relay::tls: loaded the TLS certificate for relay.test, which expires in 0 days"},
      {"key of another certificate",
       test::certificate_pem(leaf.get(), leaf.get(), now, now + kDay, kDomain) + test::key_pem(other.get()), false,
       fmt::format(" WARN kavro_relay::tls: {} is not a usable certificate: its private key doesn't match its "
                   "certificate: ",
                   pem())},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so the file of the case before must go first. Removing a
    // missing file is not an error.
    std::filesystem::remove(pem());
    if (c.file) write_text(pem(), *c.file);
    ::testing::internal::CaptureStdout();
    auto start = prepare_tls(options());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(start.ok()) << c.name;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(count(out, "\n"), 1u) << c.name << ": " << out;
    EXPECT_EQ(start->state->certificate.load() != nullptr, c.served) << c.name;
    EXPECT_EQ(start->state->challenge_certificate.load(), nullptr);
    // The same object, not an equal one: what an attempt publishes through the ACME settings has
    // to be what the listener serves.
    EXPECT_EQ(start->state, start->acme.state);
    EXPECT_EQ(start->domain, kDomain);
    EXPECT_EQ(start->acme.domain, kDomain);
    EXPECT_EQ(start->acme.directory, kDirectory);
    EXPECT_EQ(start->acme.state_dir, dir.path().string() + "/acme.example_14000");
    EXPECT_EQ(start->acme.email, std::optional<std::string>("ops@relay.test"));
    EXPECT_TRUE(start->acme.http01);
  }
}

TEST_F(PrepareTls, FailsOnlyWhenTheStateDirectoryCantBeNamed) {
  TlsOptions o = options();
  o.directory = "not a url";
  auto start = prepare_tls(o);
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(), "not a valid ACME directory URL: not a url");
  // Nothing is made on disk before a certificate is obtained.
  o = options();
  o.http01 = false;
  ::testing::internal::CaptureStdout();
  auto ok = prepare_tls(o);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->acme.http01);
  // The path is worked out and reported, but the directory isn't created by preparing alone.
  EXPECT_FALSE(std::filesystem::exists(ok->acme.state_dir));
}

}  // namespace
}  // namespace kavro::tls
