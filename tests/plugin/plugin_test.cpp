// The write-policy plugin: its request and answer lines, and the driver with
// real processes (tests/support/test_plugin.cpp, set by its environment).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "base/fail_point.h"
#include "base/text.h"
#include "log/log.h"
#include "plugin/ask.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/file_bytes.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/python_script.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Action = PluginDecision::Action;

// The path is pasted unquoted into command lines and into a shell script, so it must hold no space
// or shell character; a space would also change the first word that the log tests expect to see.
const std::string kPlugin = test::beside_executable(KAVRO_TEST_PLUGIN);
// A time-out for tests whose plugin never answers and whose checks need it to
// have started (its pid file): it starts with the first call, which on a
// loaded machine can take most of a second.
constexpr uint64_t kStartRoomSeconds = 5;

// Every SetUp calls this, but the function-local static runs the setup once per process. The debug
// level lets through the INFO lines that some tests look for in the captured standard output.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::plugin=debug", false));
    return true;
  }();
  (void)done;
}

// Only the id and the content vary. The public key and signature are filler of the right hex
// lengths, 64 and 128 digits.
Event event_with(std::string id, std::string content) {
  Event e;
  e.id = std::move(id);
  e.pubkey = std::string(64, 'b');
  e.created_at = 1700000000;
  e.kind = 1;
  e.tags = {{"t", "x"}};
  e.content = std::move(content);
  e.sig = std::string(128, 'c');
  return e;
}

// Pads the decimal number with zeros to the 64 digits of an event id: id_of(7) is 63 zeros and a
// 7. Decimal digits are hex digits too, so the result has an id's form; n must not be negative, as
// the minus sign would land in the middle.
std::string id_of(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

// Gives the whole request line, its newline included. The id given here has to be the one passed
// to ask() beside it, since answers are matched to calls by id.
std::string line_for(const std::string& id, const std::string& content = "") {
  return plugin_request_line(event_with(id, content), 1700000001, PluginSource{PluginSource::Kind::ip4, "10.0.0.1"},
                             std::nullopt);
}

// Processes of the group that still run (a zombie has ended; on a machine
// whose init doesn't reap orphans it lingers, but runs no more).
bool group_runs(pid_t pgid) {
  // Signal 0 sends nothing and only asks whether the group exists. ESRCH settles it; success
  // doesn't, because a zombie still counts as a member, so the states have to be read from /proc.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* d = opendir("/proc");
  // Without /proc the answer is "still runs", so a test waiting for the group to end fails instead
  // of passing unchecked.
  if (!d) return true;
  bool found = false;
  while (dirent* e = readdir(d)) {
    // Only the entries with numeric names are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = test::read_bytes(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')'. In "12 (a) b) S
    // 1 12" only the last ')' ends the name; two characters on come the state S, the parent 1 and
    // the group 12.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // Z is a zombie and X a dead process: neither runs code any more, so neither keeps the group
    // alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') found = true;
  }
  closedir(d);
  return found;
}

// The conditions scan /proc: poll them every 10 ms.
bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 20s, 10ms); }

// The pid and process group of each test plugin started, from its pid file.
std::vector<std::pair<pid_t, pid_t>> pids_in(const std::string& path) {
  // A file that isn't there yet reads as an empty list, so a test can poll this before the plugin
  // has started.
  std::ifstream f(path);
  std::vector<std::pair<pid_t, pid_t>> out;
  pid_t p, g;
  while (f >> p >> g) out.emplace_back(p, g);
  return out;
}

// Gives each test a runtime, a temporary directory and an error counter, but no driver: the test
// calls start() with its own command line. The counters are members, so they outlive the driver,
// which holds references to them.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logger();
    // As the program does from its start: a plugin that exits makes a write fail.
    ::signal(SIGPIPE, SIG_IGN);
    auto built = Runtime::build();
    ASSERT_TRUE(built.ok());
    rt = std::move(built).value();
  }
  void TearDown() override {
    // The client goes first, while the runtime its driver runs on is still up; only then is the
    // runtime shut down.
    client.reset();
    rt->shutdown();
  }

  // `settings` are the test plugin's environment assignments.
  std::string command(const std::string& settings) const { return settings + " " + kPlugin; }
  // Makes the client and its driver, but no process yet: that starts with the first call. The
  // default of 30 seconds is shorter than the 60 that the tests wait, so a time-out shows as a
  // failed call and not as a hang.
  void start(const std::string& command_line, uint64_t timeout_seconds = 30) {
    client = start_plugin_driver(*rt, command_line, timeout_seconds, errors);
  }
  // Returns at once with a future, so a test can have many calls pending together. An empty
  // optional means that the call failed without a decision.
  std::future<std::optional<PluginDecision>> ask(const std::string& id, const std::string& line) {
    // The lambda captures nothing and takes its arguments by value: the lambda object is gone
    // before the coroutine ends, while parameters live in the coroutine's frame. The copied
    // pointer also keeps the client alive until the call is over.
    auto task = [](std::shared_ptr<PluginClient> c, std::string id,
                   std::string line) -> Awaitable<std::optional<PluginDecision>> {
      co_return co_await ask_plugin(*c, std::move(id), std::move(line));
    };
    // Each call runs on a strand of its own, so one that waits doesn't hold up the others.
    return asio::co_spawn(make_strand(*rt), task(client, id, line), asio::use_future);
  }
  std::optional<PluginDecision> ask_now(const std::string& id, const std::string& content = "") {
    auto f = ask(id, line_for(id, content));
    // A hang is recorded as a failure here, because the empty optional returned after it looks
    // just like a failed call, which several tests expect.
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << id;
      return std::nullopt;
    }
    return f.get();
  }

  std::unique_ptr<Runtime> rt;
  // Atomic because the driver counts on the runtime's threads while the test's thread reads.
  std::atomic<uint64_t> errors{0};
  // One counter per driver of a test that starts several: a dropped driver
  // may still count its plugin's exit after the next one has started.
  std::deque<std::atomic<uint64_t>> counters;
  // Dropping the last reference ends the driver and its plugin, so tests reset this to release
  // them.
  std::shared_ptr<PluginClient> client;
  test::TempDir dir;
};

// ---- the lines ----

TEST(PluginLinesTest, RequestLineIsCompactJsonInTheProtocolsKeyOrderWithItsEscaping) {
  Event e = event_with(std::string(64, 'a'), std::string("q\"b\\ \b\t\n\f\r \x01\x1f \x7f é 🎉"));
  e.tags = {{"e", std::string(64, 'd')}, {}, {"a\nb"}};
  const std::string expected_event =
      "{\"id\":\"" + std::string(64, 'a') + "\",\"pubkey\":\"" + std::string(64, 'b') +
      "\",\"created_at\":1700000000,\"kind\":1,\"tags\":[[\"e\",\"" + std::string(64, 'd') +
      "\"],[],[\"a\\nb\"]],\"content\":\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f é 🎉\",\"sig\":\"" +
      std::string(128, 'c') + "\"}";
  // 4294967295 is the largest 32-bit unsigned value; written through a signed type it would come
  // out as -1. Without an authenticated key the "authed" member is left out, not written as null.
  EXPECT_EQ(plugin_request_line(e, 4294967295u, PluginSource{PluginSource::Kind::ip6, "2001:db8::1"}, std::nullopt),
            "{\"type\":\"new\",\"event\":" + expected_event +
                ",\"receivedAt\":4294967295,\"sourceType\":\"IP6\",\"sourceInfo\":\"2001:db8::1\"}\n");
  // The first and last bytes are set to show the byte order and the leading zero: ab, then 30 zero
  // bytes as 60 digits, then 01. The Tor source beside it keeps its "sourceInfo" member though the
  // text is empty.
  std::array<uint8_t, 32> authed{};
  authed[0] = 0xab;
  authed[31] = 0x01;
  EXPECT_EQ(plugin_request_line(e, 0, PluginSource{PluginSource::Kind::tor, ""}, authed),
            "{\"type\":\"new\",\"event\":" + expected_event +
                ",\"receivedAt\":0,\"sourceType\":\"Tor\",\"sourceInfo\":\"\",\"authed\":\"ab" +
                std::string(60, '0') + "01\"}\n");
}

// An empty kind in the table marks text that must be refused, which differs from the empty
// address: that one is a valid source, Tor.
TEST(PluginLinesTest, SourceOfAClientAddressGivesIPv4ForMappedAddressesAndTorForNone) {
  struct Case {
    const char* address;
    std::optional<PluginSource::Kind> kind;
    const char* info;
  };
  const Case cases[] = {
      {"203.0.113.7", PluginSource::Kind::ip4, "203.0.113.7"},
      {"::ffff:203.0.113.7", PluginSource::Kind::ip4, "203.0.113.7"},
      {"[::ffff:cb00:7107]", PluginSource::Kind::ip4, "203.0.113.7"},
      // IPv4-compatible (not mapped): an IPv6 address, never dotted.
      {"::203.0.113.7", PluginSource::Kind::ip6, "::cb00:7107"},
      {"::ffff:0:203.0.113.7", PluginSource::Kind::ip6, "::ffff:0:cb00:7107"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", PluginSource::Kind::ip6, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", PluginSource::Kind::ip6, "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1::1", PluginSource::Kind::ip6, "2001:db8::1:0:0:1"},
      {"::", PluginSource::Kind::ip6, "::"},
      {"::1", PluginSource::Kind::ip6, "::1"},
      {"fe80::", PluginSource::Kind::ip6, "fe80::"},
      {"[2001:db8::7]", PluginSource::Kind::ip6, "2001:db8::7"},
      {"", PluginSource::Kind::tor, ""},
      {"not an address", std::nullopt, ""},
      {"1.2.3.4:80", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<PluginSource> s = plugin_source_of(c.address);
    ASSERT_EQ(s.has_value(), c.kind.has_value()) << c.address;
    // The assertion above has shown that both sides agree, so an empty result here is an expected
    // refusal with nothing more to compare.
    if (!s) continue;
    EXPECT_EQ(s->kind, *c.kind) << c.address;
    EXPECT_EQ(s->info, c.info) << c.address;
  }
}

TEST(PluginLinesTest, IPv6SourcesMatchPythonsRfc5952FormOnAddressesFullOfZeroRuns) {
  // The fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 rng(5952);
  std::vector<std::string> written;  // each address with every group written out
  std::string input;
  for (int n = 0; n < 2000; ++n) {
    std::array<uint8_t, 16> a{};
    for (int g = 0; g < 8; ++g) {
      // Mostly zero groups, so that runs of every length and place occur.
      if (rng() % 3 != 0) continue;
      // About half of these groups are below 16, so that leading zeros have to be dropped: 5 is
      // written out as 0005 but must appear as 5.
      const uint16_t v = rng() % 2 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(rng() % 16);
      a[2 * g] = static_cast<uint8_t>(v >> 8);
      a[2 * g + 1] = static_cast<uint8_t>(v);
    }
    // IPv4-mapped addresses are given as IPv4 (the table above).
    if (a[10] == 0xff && a[11] == 0xff) continue;
    // Each address is kept in two forms: 32 bare hex digits for the script, and eight full groups
    // such as 2001:0db8:0000 and so on for the parser under test.
    const std::string hex = to_hex(a);
    std::string full;
    for (int g = 0; g < 8; ++g) full += (g ? ":" : "") + hex.substr(4 * g, 4);
    written.push_back(full);
    input += hex + "\n";
  }
  test::TempDir dir;
  const std::string path = dir.write("addresses", input);
  const auto run = test::run_python_script("ipaddress", "ipv6_reference.py", "", path);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string want;
  // The script prints one line for each address in input order, so the two lists are read in step;
  // too few lines fail at the getline.
  for (const std::string& full : written) {
    ASSERT_TRUE(std::getline(lines, want));
    const std::optional<PluginSource> s = plugin_source_of(full);
    ASSERT_TRUE(s) << full;
    EXPECT_EQ(s->kind, PluginSource::Kind::ip6) << full;
    EXPECT_EQ(s->info, want) << full;
  }
}

// Parsing checks the form only. "Accept" with a capital parses here and is turned down later as an
// unknown action, which the "capital" case of the driver tests shows.
TEST(PluginLinesTest, AnswerLinesAreObjectsOrThreeElementArraysAndAnythingElseIsUnparseable) {
  struct Case {
    const char* line;
    bool parses;
    const char* id = "";
    const char* action = "";
    const char* msg = "";
  };
  // A message that is absent or null reads as empty in an object, but an array must have all three
  // elements. Unknown members are allowed, yet a repeated key spoils the line even when the key is
  // unknown, as with "other" twice.
  const Case cases[] = {
      {R"({"id":"x","action":"reject","msg":"no"})", true, "x", "reject", "no"},
      {R"({"id":"x","action":"reject"})", true, "x", "reject", ""},
      {R"({"id":"x","action":"reject","msg":null})", true, "x", "reject", ""},
      {R"(  {"msg":"m", "other":{"a":[1,2]}, "action":"shadowReject", "id":"x"}  )", true, "x", "shadowReject",
       "m"},
      {R"(["x","accept",null])", true, "x", "accept", ""},
      {R"(["x","reject","why"])", true, "x", "reject", "why"},
      {R"({"id":"x","action":"Accept"})", true, "x", "Accept", ""},
      {R"(["x","accept"])", false},
      {R"(["x","accept",null,1])", false},
      {R"(["x","accept",5])", false},
      {R"({"id":"x","action":"accept","action":"reject"})", false},
      {R"({"id":"x","id":"x","action":"accept"})", false},
      {R"({"id":"x","action":"accept","other":1,"other":2})", false},
      {R"({"id":"x","action":"accept"} x)", false},
      {R"({"id":"x","action":"accept"}{})", false},
      {R"({"id":"x"})", false},
      {R"({"action":"accept"})", false},
      {R"({"id":1,"action":"accept"})", false},
      {R"({"id":"x","action":"accept","msg":3})", false},
      {R"("accept")", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    const std::optional<PluginOutput> out = parse_plugin_output(c.line);
    ASSERT_EQ(out.has_value(), c.parses) << c.line;
    if (!out) continue;
    EXPECT_EQ(out->id, c.id) << c.line;
    EXPECT_EQ(out->action, c.action) << c.line;
    EXPECT_EQ(out->message, c.msg) << c.line;
  }
}

TEST(PluginLinesTest, OnlyACommandLineWithoutASpaceIsWatchedAndOnlyItsFirstWordIsShown) {
  EXPECT_EQ(plugin_watched_path("/opt/policy"), "/opt/policy");
  EXPECT_EQ(plugin_watched_path("policy.sh"), "policy.sh");
  EXPECT_EQ(plugin_watched_path("python3 /opt/policy.py"), std::nullopt);
  EXPECT_EQ(plugin_command_shown("/opt/policy"), "/opt/policy");
  EXPECT_EQ(plugin_command_shown("/opt/policy --token s3cret"), "/opt/policy …");
  // Leading blanks are skipped before the first word is taken. The "…" stands for hidden words, so
  // the trailing blanks of the next case add none.
  EXPECT_EQ(plugin_command_shown("  TOKEN=s3cret /opt/policy"), "TOKEN=s3cret …");
  EXPECT_EQ(plugin_command_shown("/opt/policy   "), "/opt/policy");
}

// ---- the driver with real processes ----

TEST_F(PluginTest, AnswersInAnyOrderReachTheCallsWithTheirIds) {
  // The count equals the number of calls below, all of which are made before the first is awaited.
  // Each answer carries its id as the message, so a swapped answer shows.
  start(command("KAVRO_TEST_PLUGIN_MODE=reverse KAVRO_TEST_PLUGIN_COUNT=8"));
  std::vector<std::future<std::optional<PluginDecision>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(ask(id_of(i), line_for(id_of(i))));
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(calls[i].wait_for(60s), std::future_status::ready);
    auto d = calls[i].get();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->action, Action::reject);
    EXPECT_EQ(d->message, id_of(i)) << "the answer of another call";
  }
  EXPECT_EQ(errors.load(), 0u);
}

TEST_F(PluginTest, EachFormOfAnswerFromARealPluginGivesItsDecision) {
  struct Case {
    const char* mode;
    Action action;
    const char* message;
    const char* logged;  // a line the log must hold, or ""
    uint64_t errors;
  };
  // An unparseable line is only logged: the call stays pending and takes the next good answer, so
  // the error count stays 0. An unknown action does decide the call, as a rejection with an
  // internal error, and counts 1.
  const Case cases[] = {
      {"array", Action::accept, "", "", 0},
      {"reject_null", Action::reject, "", "", 0},
      {"reject_none", Action::reject, "", "", 0},
      {"capital", Action::reject, "error: internal error",
       "ERROR kavro_relay::plugin: unknown action from write policy plugin: {\"id\":\"", 1},
      {"blank", Action::reject, "after blanks", "WARN kavro_relay::plugin: unparseable line from write policy plugin:     \n", 0},
      {"duplicate", Action::reject, "after the duplicate",
       "WARN kavro_relay::plugin: unparseable line from write policy plugin: {\"id\":\"", 0},
      {"content", Action::shadow_reject, "ok", "", 0},
  };
  for (const Case& c : cases) {
    // Adding to the end of a deque leaves its elements where they are, so the references held by
    // earlier drivers stay valid; a vector would have to move its atomics, which can't be moved.
    std::atomic<uint64_t>& counted = counters.emplace_back(0);
    client = start_plugin_driver(*rt, command(std::string("KAVRO_TEST_PLUGIN_MODE=") + c.mode), 30, counted);
    // The capture may begin after the driver is made because the process, and with it the plugin's
    // log lines, starts only with the call.
    testing::internal::CaptureStdout();
    auto d = ask_now(id_of(7), "shadow:ok");
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(d) << c.mode;
    EXPECT_EQ(d->action, c.action) << c.mode;
    EXPECT_EQ(d->message, c.message) << c.mode;
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.mode << "\n" << log;
    }
    EXPECT_EQ(counted.load(), c.errors) << c.mode;
    client.reset();
  }
}

// With equal ids only the order can tell the calls apart, and the two contents show which answer
// each one took. Pending calls kept one per id would lose the first.
TEST_F(PluginTest, TwoPendingCallsWithOneIdTakeTheAnswersOldestFirst) {
  start(command("KAVRO_TEST_PLUGIN_MODE=content"));
  auto first = ask(id_of(1), line_for(id_of(1), "reject:first"));
  auto second = ask(id_of(1), line_for(id_of(1), "reject:second"));
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get()->message, "first");
  EXPECT_EQ(second.get()->message, "second");
}

TEST_F(PluginTest, ATimeOutTooLargeForTheClockNeverPasses) {
  // A clock counting nanoseconds in 64 signed bits holds about 292 years. Adding this many seconds
  // without a check would overflow, possibly to a deadline already past, and the call would fail
  // at once.
  start(command("KAVRO_TEST_PLUGIN_MODE=accept"), std::numeric_limits<uint64_t>::max());
  auto d = ask_now(id_of(1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, Action::accept);
}

TEST_F(PluginTest, APluginThatNeverAnswersFailsEveryPendingCallAtTheTimeOut) {
  const std::string pids = dir.path() + "/pids";
  start(command("KAVRO_TEST_PLUGIN_MODE=never KAVRO_TEST_PLUGIN_PIDS=" + pids), kStartRoomSeconds);
  testing::internal::CaptureStdout();
  std::vector<std::future<std::optional<PluginDecision>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(ask(id_of(i), line_for(id_of(i))));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(c.get().has_value());
  }
  // One pid line for three calls: they all shared one process.
  ASSERT_EQ(pids_in(pids).size(), 1u);
  const pid_t pgid = pids_in(pids)[0].second;
  EXPECT_TRUE(eventually([&] { return !group_runs(pgid); })) << "the plugin still runs";
  const std::string log = testing::internal::GetCapturedStdout();
  const size_t timed_out = log.find("ERROR kavro_relay::plugin: write policy plugin timed out\n");
  const size_t failed = log.find("ERROR kavro_relay::plugin: 3 events failed for want of a write policy plugin\n");
  EXPECT_NE(timed_out, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  // The cause has to be logged before the count of events it failed.
  EXPECT_LT(timed_out, failed);
  // A time-out counts as one error however many calls it fails, here three.
  EXPECT_EQ(errors.load(), 1u);
}

TEST_F(PluginTest, ShCommandLinesWhoseChildrenIgnoreSigtermLeaveNoProcessOfTheGroupRunning) {
  const std::string sub = dir.mkdir("sub");
  // The link lets the second case run "./p", which is found only if the cd took effect in the same
  // shell.
  ASSERT_EQ(::symlink(kPlugin.c_str(), (sub + "/p").c_str()), 0);
  struct Case {
    const char* name;
    std::string command_line;
  };
  // The plugin ignores SIGTERM, so asking it to end is not enough; it takes a signal that can't be
  // ignored, sent to the whole group.
  const std::string env = "KAVRO_TEST_PLUGIN_MODE=never KAVRO_TEST_PLUGIN_IGNORE_TERM=1 KAVRO_TEST_PLUGIN_PIDS=";
  const Case cases[] = {
      {"a pipeline", env + dir.path() + "/pids-pipe " + kPlugin + " | cat"},
      {"cd and run", "cd " + sub + " && " + env + dir.path() + "/pids-cd ./p"},
  };
  for (const Case& c : cases) {
    const std::string pids = c.command_line.find("| cat") != std::string::npos ? dir.path() + "/pids-pipe"
                                                                               : dir.path() + "/pids-cd";
    // The plugin starts with the call, so the time-out leaves room for its
    // start on a loaded machine: it must be running when the call times out.
    start(c.command_line, kStartRoomSeconds);
    auto d = ask_now(id_of(1));
    EXPECT_FALSE(d.has_value()) << c.name;
    ASSERT_EQ(pids_in(pids).size(), 1u) << c.name;
    const auto [pid, pgid] = pids_in(pids)[0];
    // If the plugin led its own group, ending that one process would be enough and the case would
    // show nothing about the children of sh.
    EXPECT_NE(pid, pgid) << c.name << ": the plugin is a child of sh, in sh's group";
    EXPECT_TRUE(eventually([group = pgid] { return !group_runs(group); })) << c.name << ": the group still runs";
    client.reset();
  }
}

TEST_F(PluginTest, APluginThatStopsReadingFailsItsCallsByTheirDeadlineAndHoldsNothing) {
  // One second will do here: nothing is read from a pid file, so it doesn't matter how far the
  // plugin's start has come.
  start(command("KAVRO_TEST_PLUGIN_MODE=stop_reading"), 1);
  // Far more than a pipe holds.
  const std::string big(256 * 1024, 'x');
  // Each line is 256 KiB, while a Linux pipe holds 64 KiB by default, so the write itself stalls.
  // The deadline must therefore cover writing as well as waiting for the answer.
  std::vector<std::future<std::optional<PluginDecision>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(ask(id_of(i), line_for(id_of(i), big)));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready) << "a call hangs on the full pipe";
    EXPECT_FALSE(c.get().has_value());
  }
}

TEST_F(PluginTest, APluginThatExitsFailsThePendingCallsAndTheNextCallStartsANewOne) {
  const std::string pids = dir.path() + "/pids";
  // The plugin exits after two answers, so of three calls one is left without any.
  start(command("KAVRO_TEST_PLUGIN_MODE=exit_after KAVRO_TEST_PLUGIN_COUNT=2 KAVRO_TEST_PLUGIN_PIDS=" + pids));
  testing::internal::CaptureStdout();
  std::vector<std::future<std::optional<PluginDecision>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(ask(id_of(i), line_for(id_of(i))));
  int answered = 0;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    if (c.get().has_value()) ++answered;
  }
  // Only the number is checked, not which two of the calls were answered.
  EXPECT_EQ(answered, 2);
  auto again = ask_now(id_of(9));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->action, Action::accept);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ERROR kavro_relay::plugin: write policy plugin exited\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR kavro_relay::plugin: 1 events failed for want of a write policy plugin\n"),
            std::string::npos)
      << log;
  // Two pid lines are the first process and the one that the later call started. The exit counts
  // as one error; the new start adds none.
  EXPECT_EQ(pids_in(pids).size(), 2u);
  EXPECT_EQ(errors.load(), 1u);
}

TEST_F(PluginTest, ReplacingTheWatchedFileRestartsThePluginWhileTheOldOneAnswersItsOwnCalls) {
  const std::string pids = dir.path() + "/pids";
  const std::string script = dir.path() + "/policy";
  // The old process answers once the new one has.
  const std::string go = dir.path() + "/go";
  // Puts a new script in place of the old one in a single step: it is written under another name,
  // made executable and then renamed, so the driver can't meet a half-written file.
  auto write_script = [&](const std::string& mode, int shift_seconds) {
    // The exec replaces sh with the plugin, so no shell is left in between as its parent.
    const std::string fresh = dir.write("policy.new", "#!/bin/sh\nexec env KAVRO_TEST_PLUGIN_MODE=" + mode +
                                                          " KAVRO_TEST_PLUGIN_PIDS=" + pids +
                                                          " KAVRO_TEST_PLUGIN_GO=" + go + " " + kPlugin + "\n");
    ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
    // The times are set by hand, ten seconds apart for the two scripts, so the change is visible
    // even when both are written within one tick of the file system's clock.
    const timespec times[2] = {{1700000000 + shift_seconds, 0}, {1700000000 + shift_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(fresh.c_str(), script.c_str()), 0);
  };
  write_script("slow", 0);
  start(script);
  testing::internal::CaptureStdout();
  auto old_call = ask(id_of(1), line_for(id_of(1)));
  // The old process must be running with its call before the file is replaced; otherwise the first
  // call might already start the new script.
  ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 1; }));
  write_script("content", 10);
  auto fresh = ask_now(id_of(2), "reject:from the new one");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->message, "from the new one");
  // A wait of zero seconds only looks at the state. The old call must still be pending, as its
  // process waits for the "go" file written next.
  EXPECT_NE(old_call.wait_for(0s), std::future_status::ready) << "the old process answered before the new one";
  dir.write("go", "");
  ASSERT_EQ(old_call.wait_for(60s), std::future_status::ready);
  auto old = old_call.get();
  ASSERT_TRUE(old) << "the old process's call failed";
  EXPECT_EQ(old->message, "slow");
  const auto started = pids_in(pids);
  ASSERT_EQ(started.size(), 2u);
  // Once it has answered its own call, the old process must end, though the client is still in
  // use.
  EXPECT_TRUE(eventually([&] { return !group_runs(started[0].second); })) << "the old process was not ended";
  // No change: no restart.
  auto same = ask_now(id_of(3), "reject:same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->message, "same");
  EXPECT_EQ(pids_in(pids).size(), 2u);
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string changed = "INFO kavro_relay::plugin: write policy plugin changed, restarting it\n";
  EXPECT_NE(log.find(changed), std::string::npos) << log;
  // The first and the last match are the same place only if the line occurs once.
  EXPECT_EQ(log.find(changed), log.rfind(changed)) << "restarted more than once";
  EXPECT_NE(log.find("INFO kavro_relay::plugin: starting write policy plugin: " + script + "\n"), std::string::npos)
      << log;
}

TEST_F(PluginTest, ACommandLineWithASpaceShowsOnlyItsFirstWordAndIsNotWatched) {
  start(kPlugin + " s3cret-token");
  testing::internal::CaptureStdout();
  auto d = ask_now(id_of(1));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d);
  EXPECT_NE(log.find("INFO kavro_relay::plugin: starting write policy plugin: " + kPlugin + " …\n"),
            std::string::npos)
      << log;
  // The argument must not appear anywhere in the log, not just be absent from the starting line;
  // the logger is at debug level, so more detailed lines are searched too.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(PluginTest, AProgramThatCannotBeStartedFailsEveryCallWithItsOwnLine) {
  // PATH belongs to the whole test process, so it is saved here and put back before the checks; an
  // assertion that returns early then can't leave later tests without a shell.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);  // no sh there
  start(command("KAVRO_TEST_PLUGIN_MODE=accept"));
  testing::internal::CaptureStdout();
  auto a = ask_now(id_of(1));
  auto b = ask_now(id_of(2));
  const std::string log = testing::internal::GetCapturedStdout();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(b.has_value());
  const std::string line = "ERROR kavro_relay::plugin: failed to start write policy plugin: No such file or directory\n";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The search goes on one character after the first match, so it finds only a second line. Each
  // call tries a start of its own, which is why the error count is 2, unlike the single error of a
  // time-out.
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "one line for each call\n" << log;
  EXPECT_EQ(errors.load(), 2u);
}

TEST_F(PluginTest, ReleasingTheClientEndsTheDriverAndThePlugin) {
  const std::string pids = dir.path() + "/pids";
  start(command("KAVRO_TEST_PLUGIN_MODE=accept KAVRO_TEST_PLUGIN_PIDS=" + pids));
  // The process starts with the first call, so without one there would be no plugin to see ended.
  ASSERT_TRUE(ask_now(id_of(1)));
  ASSERT_EQ(pids_in(pids).size(), 1u);
  client.reset();
  EXPECT_TRUE(eventually([&] { return !group_runs(pids_in(pids)[0].second); }));
}

// The plugin exits as soon as its input ends; the release waits a while at the
// point between telling the reader and closing that input, so an order that
// closed the input first would show the plugin's exit to the reader as a failure.
std::atomic<bool> release_waited{false};
// The hook is called with the name of a fail point and answers 0 at all of them, so it adds a
// delay and no failure. The flag is set after the sleep: once it is true, the whole wait has
// passed.
int wait_at_release(const char* where) {
  if (std::string_view(where) != "plugin.release") return 0;
  std::this_thread::sleep_for(300ms);
  release_waited = true;
  return 0;
}

TEST_F(PluginTest, AReleasedPluginThatExitsAtOnceIsNoFailure) {
  const std::string pids = dir.path() + "/pids";
  start(command("KAVRO_TEST_PLUGIN_MODE=accept KAVRO_TEST_PLUGIN_PIDS=" + pids));
  ASSERT_TRUE(ask_now(id_of(1)));
  ASSERT_EQ(pids_in(pids).size(), 1u);
  // The flag is cleared before the hook is installed, so a true value can come only from the
  // release below.
  release_waited = false;
  fail_point_hook().store(&wait_at_release);
  testing::internal::CaptureStdout();
  client.reset();
  // Both events are awaited before the capture ends, so a wrong "exited" line would still be in
  // the log that is checked.
  const bool waited = eventually([] { return release_waited.load(); });
  const bool ended = eventually([&] { return !group_runs(pids_in(pids)[0].second); });
  const std::string log = testing::internal::GetCapturedStdout();
  // The hook is global to the process; it is removed before the assertions, so an early return
  // can't leave it in place for later tests.
  fail_point_hook().store(nullptr);
  ASSERT_TRUE(waited);
  EXPECT_TRUE(ended);
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_EQ(log.find("write policy plugin exited"), std::string::npos) << log;
}

TEST_F(PluginTest, APluginThatExitsBeforeReadingFailsTheCallsWrittenToIt) {
  start(command("KAVRO_TEST_PLUGIN_MODE=exit_at_once"));
  testing::internal::CaptureStdout();
  // Lines larger than the pipe can't be fully written unless someone reads them, so the writer is
  // bound to notice that the plugin has gone.
  const std::string big(256 * 1024, 'x');
  std::vector<std::future<std::optional<PluginDecision>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(ask(id_of(i), line_for(id_of(i), big)));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(c.get().has_value());
  }
  // Whether the reader sees the end of the output before the failed write
  // releases the process (then it says "exited") is a race; either way the
  // calls it held fail with the count line before their answers.
  const std::string log = testing::internal::GetCapturedStdout();
  // The search leaves out the number in front of "events", so it doesn't depend on how many calls
  // failed together.
  EXPECT_NE(log.find("events failed for want of a write policy plugin\n"), std::string::npos) << log;
}

TEST_F(PluginTest, ThePluginGetsOnlyItsPipesAndStandardError) {
  // A descriptor the relay leaves inheritable, as a listener or lock could be.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 must already be taken; otherwise the extra one would be among those
  // expected in the plugin and a leak wouldn't show.
  ASSERT_GE(leaky, 3);
  const std::string fds = dir.path() + "/fds";
  start(command("KAVRO_TEST_PLUGIN_FDS=" + fds));
  ASSERT_TRUE(ask_now(id_of(1)));
  ::close(leaky);
  // The list must match exactly: input and output pipes at 0 and 1, standard error at 2, and
  // nothing inherited beyond them.
  EXPECT_EQ(test::read_bytes(fds), "0\n1\n2\n");
}

}  // namespace
}  // namespace kavro
