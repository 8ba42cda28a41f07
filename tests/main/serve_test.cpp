// The serve command as the real binary runs it with scratch configs: its log
// lines in order, the stop on SIGTERM or Ctrl-C, what it refuses to start
// with, and a restart after a kill mid-load that still serves every event it
// acknowledged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/session/messages.h"
#include "support/events.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/serving.h"
#include "support/paths.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using test::Outcome;
using test::TempDir;

const std::string kBinary = test::relay_binary();

using test::free_tcp_port;
uint16_t free_port() { return free_tcp_port(); }

// A socket listening on the port, as another server would.
class Occupier {
 public:
  // A failed listen leaves a negative descriptor: ok() reports it and the destructor has nothing
  // to close. The port is held until the object goes out of scope, so whatever has to find it
  // taken must run within that scope.
  explicit Occupier(uint16_t port) : fd_(test::listen_on_loopback(port)) {}
  ~Occupier() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Only lines ended by a newline are returned, empty ones included; text after the last newline is
// dropped. "a\nb" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The messages of the log lines, without their time stamps: "INFO kavro_relay: shut down".
std::vector<std::string> messages_of(const std::string& out) {
  std::vector<std::string> messages;
  for (const std::string& line : lines_of(out)) {
    // The first "Z " is taken as the end of the time stamp, and the spaces that pad the level are
    // stripped after it: "...00Z  INFO kavro_relay: shut down" becomes "INFO kavro_relay: shut
    // down". A line without that mark is kept whole, so stray output still shows up among the
    // messages.
    const size_t z = line.find("Z ");
    std::string rest = z == std::string::npos ? line : line.substr(z + 2);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    messages.push_back(rest);
  }
  return messages;
}

// The index of the first message that starts with `prefix`, or -1.
int index_of(const std::vector<std::string>& messages, const std::string& prefix) {
  // A prefix is enough, so callers can look for a line whose end changes from run to run, such as
  // the pubkey's. Of repeated messages the earliest counts.
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

// The type check tells a bound socket from a plain file at the same path. The mask keeps the
// setuid, setgid and sticky bits as well, so the mode must be exactly 0600; a path that can't be
// read gives false.
bool is_socket_0600(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == 0600;
}

// Connects to the Unix socket and reads until the peer closes; empty when the
// connection fails.
std::string control_reply(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return "";
  // copy() writes no terminating zero; the zeroed address supplies it, which is why a path that
  // fills sun_path completely is turned away above.
  path.copy(a.sun_path, path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  shutdown(fd, SHUT_WR);  // no request: the relay answers an empty connection
  std::string got;
  char buf[512];
  // Blocks until the relay closes its end; a read error ends the loop too, and what had arrived by
  // then is returned.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

// The same from a child process running as `uid`.
std::string control_reply_as(uid_t uid, const std::string& path) {
  // The user is changed in a forked child because giving up root can't be undone in the test
  // process. The child sends the reply back through a pipe; an empty result can mean that the
  // pipe, the change of user or the connection failed, so callers compare with an exact reply.
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    const std::string got = control_reply(path);
    (void)!write(out[1], got.data(), got.size());
    // _exit skips the exit handlers and buffered output inherited from the test process, which
    // would otherwise run and be flushed a second time.
    _exit(0);
  }
  // While the parent holds a write end itself, its read loop would never see the end of the pipe.
  close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaps the child only after the pipe is drained, so a long reply can't leave the child blocked
  // on a full pipe while the parent waits for it.
  waitpid(pid, &status, 0);
  return got;
}

// The ports and the directory are fixed for the length of a test, so a relay started a second time
// finds the same data, key and addresses; the restart tests depend on that. A config must be
// written before command() is run.
class Serve : public testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    metrics_port_ = free_port();
    home_ = t_.mkdir("home");
  }

  // The config: the listeners on loopback, the data beside it, and `extra`.
  void write_config(const std::string& extra = "") {
    // `extra` comes last and every key before it is top-level, so plain keys in it are top-level
    // as well. The tests expect the relative data_dir at t_.path() + "/data".
    t_.write("c.toml", "url = \"ws://127.0.0.1:" + std::to_string(port_) + "/\"\n" +  //
                           "bind = \"127.0.0.1:" + std::to_string(port_) + "\"\n" +
                           "metrics_bind = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" +
                           "data_dir = \"data\"\n" + extra);
  }

  test::Command command() const {
    test::Command c;
    c.argv = {kBinary, "-c", "c.toml", "serve"};
    // NO_COLOR asks for plain log text, since the tests compare messages literally.
    c.env = {{"NO_COLOR", "1"}, {"HOME", home_}};
    c.cwd = t_.path();
    return c;
  }

  bool serving(test::Child& relay) { return test::wait_until_serving(relay, port_); }

  std::string db_dir() const { return t_.path() + "/data/db"; }
  std::string control_sock() const { return db_dir() + "/control.sock"; }

  TempDir t_;
  std::string home_;
  uint16_t port_ = 0;
  uint16_t metrics_port_ = 0;
};

TEST_F(Serve, StartsInOrderAndStopsOnSigtermOrSigintWithShutDownLast) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    write_config();
    // A socket file left by a relay that was killed is replaced.
    t_.mkdir("data/db");
    t_.write("data/db/control.sock", "stale");
    auto relay = test::Child::start(command());
    ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
    EXPECT_TRUE(is_socket_0600(control_sock()));
    relay.kill(sig);
    Outcome o = relay.wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const auto m = messages_of(o.out);
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    // Each entry is a prefix to be found after the one before it; other messages may stand between
    // them.
    const std::vector<std::string> in_order = {
        "INFO kavro_relay: opened LMDB at " + db_dir(),
        "INFO kavro_relay: opened the search index at " + t_.path() + "/data/search",
        "INFO kavro_relay: listening on ws://" + address,
        "INFO kavro_relay: serving metrics on http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics",
        "INFO kavro_relay: the relay's pubkey is ",
        "INFO kavro_relay: shutting down",
    };
    int last = -1;
    for (const std::string& line : in_order) {
      const int at = index_of(m, line);
      // A missing line has index -1, which is never greater than `last`, so absence fails just as
      // a wrong order does. Taking the maximum keeps one misplaced line from lowering the bar:
      // with positions 0, 1, 4, 3, 5 only the 3 fails.
      EXPECT_GT(at, last) << "\"" << line << "\" not in its place in\n" << o.out;
      last = std::max(last, at);
    }
    EXPECT_EQ(count(o.out, "shutting down"), 1u) << o.out;
    EXPECT_EQ(o.out.find("not available"), std::string::npos) << o.out;
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "INFO kavro_relay: shut down") << o.out;
    struct stat st;
    EXPECT_NE(stat(control_sock().c_str(), &st), 0) << "control.sock is left behind";
    // The SIGINT round must start from an empty data directory as the SIGTERM round did.
    test::remove_tree(t_.path() + "/data");
  }
}

TEST_F(Serve, TheControlSocketAnswersTheRelaysUserAndRootAndRefusesAnyOtherPeer) {
  if (geteuid() != 0) {
    // On CI a skip would hide that the check never ran, so there the missing privilege is a
    // failure.
    if (test::on_ci()) FAIL() << "needs root to connect as another user";
    GTEST_SKIP() << "needs root to connect as another user";
  }
  write_config();
  auto relay = test::Child::start(command());
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  // The file's mode keeps others out; widened, the peer check still does.
  chmod(t_.path().c_str(), 0755);
  // Another user needs search permission on every directory down to the socket, and write
  // permission on the socket itself to connect. Without these the kernel would refuse the
  // connection and the relay's own check would not be reached.
  chmod((t_.path() + "/data").c_str(), 0755);
  chmod(db_dir().c_str(), 0755);
  ASSERT_EQ(chmod(control_sock().c_str(), 0666), 0);
  // This process and the relay both run as root here, so one connection stands for the relay's
  // user and for root. The empty request gets a parse error, which shows that the peer was let
  // through.
  const std::string served = control_reply(control_sock());
  EXPECT_EQ(served.rfind("{\"error\":\"not a request: ", 0), 0u) << served;
  EXPECT_EQ(control_reply_as(65534, control_sock()), "{\"error\":\"permission denied\"}\n");
  relay.kill(SIGTERM);
  EXPECT_EQ(relay.wait().status, 0);
}

TEST_F(Serve, ItRaisesItsOpenFilesLimitToTheHardLimit) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // Started with a low soft limit, as a service manager's default would be.
  rlimit low = ours;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  write_config();
  auto relay = test::Child::start(command());
  // A child takes its limits when it is created, so restoring ours now leaves the relay with the
  // low soft limit it started with.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  std::ifstream limits("/proc/" + std::to_string(relay.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // After the label come the soft limit, the hard limit and the unit. If the line were missing,
    // both strings would stay empty and equal, and the comparison with our own hard limit below
    // would fail.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max));
  relay.kill(SIGTERM);
  EXPECT_EQ(relay.wait().status, 0);
}

TEST_F(Serve, EveryScrapeOfTheMetricsListenerAndTheStatusIsAnsweredWhileEventsArrive) {
  write_config();
  auto relay = test::Child::start(command());
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  const Author alice;
  auto client = test::RawWsClient::connect(port_);
  ASSERT_TRUE(client);
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const Event e = make_event(alice, 1, now, {}, "scraped " + std::to_string(i));
    ASSERT_TRUE(client->send_text("[\"EVENT\"," + e.to_json() + "]"));
    // Both pages are fetched before the event's OK is read, so the scrapes can overlap the relay's
    // work on the event. Each uses a new connection, while the event client's stays open through
    // all rounds.
    for (const auto& [port, path] : {std::pair{metrics_port_, "/metrics"}, std::pair{port_, "/stats"}}) {
      auto http = test::HttpClient::connect(port);
      ASSERT_TRUE(http);
      ASSERT_TRUE(http->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      auto answer = http->read_answer();
      ASSERT_TRUE(answer) << path;
      EXPECT_EQ(answer->status, 200u) << path;
      EXPECT_FALSE(answer->body.empty()) << path;
    }
    // The content carries the round number, so every event has its own id and an OK left over from
    // an earlier round can't match.
    EXPECT_EQ(client->read_text(), std::optional<std::string>(encode_ok(e.id, true, "")));
  }
  ASSERT_TRUE(relay.running()) << relay.err_so_far();
  relay.kill(SIGTERM);
  Outcome o = relay.wait();
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(Serve, TheFirstStartMakesTheKeyAndTheNextLoadsIt) {
  write_config();
  std::string pubkey[2];
  for (int run = 0; run < 2; ++run) {
    auto relay = test::Child::start(command());
    ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
    relay.kill(SIGTERM);
    Outcome o = relay.wait();
    ASSERT_EQ(o.status, 0) << o.err;
    // Only the first run may report making a key; a second report would mean that the stored one
    // was not used.
    EXPECT_EQ(count(o.out, "made a new secret key in " + t_.path() + "/data/secret.key"), run == 0 ? 1u : 0u)
        << o.out;
    const auto m = messages_of(o.out);
    const int at = index_of(m, "INFO kavro_relay: the relay's pubkey is ");
    ASSERT_GE(at, 0) << o.out;
    pubkey[run] = m[at].substr(m[at].rfind(' ') + 1);
    EXPECT_EQ(pubkey[run].size(), 64u);
  }
  EXPECT_EQ(pubkey[0], pubkey[1]);
}

TEST_F(Serve, ASecondCtrlCDuringTheStopChangesNothing) {
  write_config();
  auto relay = test::Child::start(command());
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  // A client that never answers the close keeps the stop busy for a while.
  auto client = test::RawWsClient::connect(port_);
  ASSERT_TRUE(client);
  relay.kill(SIGINT);
  // The later signals count only if they arrive during the stop, so its first log line is awaited
  // before they are sent.
  ASSERT_TRUE(relay.wait_for_out("shutting down")) << relay.out_so_far();
  relay.kill(SIGINT);
  relay.kill(SIGTERM);
  Outcome o = relay.wait();
  // A death by signal is reported as 128 plus its number: 143 would be SIGTERM, 15.
  EXPECT_EQ(o.status, 0) << "ended by signal " << o.status - 128;
  EXPECT_EQ(count(o.out, "shutting down"), 1u) << o.out;
  const auto m = messages_of(o.out);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "INFO kavro_relay: shut down") << o.out;
}

TEST_F(Serve, APortInUseEndsItWithTheAddressBeforeTheCoreStarts) {
  write_config();
  for (const bool metrics : {false, true}) {
    SCOPED_TRACE(metrics ? "the metrics port" : "the client port");
    // Freed at the end of each round, so just one of the two ports is taken at a time.
    Occupier taken(metrics ? metrics_port_ : port_);
    ASSERT_TRUE(taken.ok());
    Outcome o = test::run(command());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
    EXPECT_NE(o.err.find("127.0.0.1:" + std::to_string(metrics ? metrics_port_ : port_)), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("shut down"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("the relay's pubkey"), std::string::npos) << o.out;
  }
}

TEST_F(Serve, AControlSocketThatCantBeBoundEndsItAfterTheStopOfTheCore) {
  // A data directory whose control.sock path is longer than a Unix socket address holds.
  const std::string deep = "data/" + std::string(120, 'd');
  t_.write("c.toml", "url = \"ws://127.0.0.1:" + std::to_string(port_) + "/\"\nbind = \"127.0.0.1:" +
                         std::to_string(port_) + "\"\nmetrics_bind = \"\"\nsearch = false\ndata_dir = \"" + deep + "\"\n");
  Outcome o = test::run(command());
  EXPECT_EQ(o.status, 1) << "ended by signal " << o.status - 128 << "\n" << o.err;
  const std::string path = t_.path() + "/" + deep + "/db/control.sock";
  EXPECT_TRUE(o.err.starts_with("Error: Could not listen on " + path + "\n")) << o.err;
  // The core had started, and was stopped in order (the writer's stop saved
  // the deletion filter), without the "shut down" of a stop that was asked for.
  EXPECT_NE(o.out.find("the relay's pubkey is"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("shut down"), std::string::npos) << o.out;
  struct stat st;
  EXPECT_EQ(stat((t_.path() + "/" + deep + "/db/deletions.bloom").c_str(), &st), 0) << "the writer's stop didn't run";
}

TEST_F(Serve, AnUnprivilegedUserIsToldWhyALowPortIsRefused) {
  if (geteuid() != 0) {
    if (test::on_ci()) FAIL() << "needs root to run the relay as another user";
    GTEST_SKIP() << "needs root to run the relay as another user";
  }
  auto setpriv = test::run_command("command -v setpriv");
  if (setpriv.out.empty()) {
    if (test::on_ci()) FAIL() << "setpriv (util-linux) is missing";
    GTEST_SKIP() << "setpriv (util-linux) is missing";
  }
  // Ports below 1024 are by default reserved on Linux for processes with CAP_NET_BIND_SERVICE,
  // which the change of user drops.
  t_.write("c.toml", "url = \"ws://127.0.0.1/\"\nbind = \"127.0.0.1:80\"\nmetrics_bind = \"\"\ndata_dir = \"data\"\n");
  t_.mkdir("data");
  // The unprivileged user must reach the binary, the config and the data.
  chmod(t_.path().c_str(), 0755);
  chmod((t_.path() + "/data").c_str(), 0777);
  chmod((t_.path() + "/c.toml").c_str(), 0644);
  test::Command c = command();
  // Inserted before the relay's own arguments, so setpriv runs the usual serve command as the
  // other user. --clear-groups drops root's supplementary groups, which would otherwise be kept.
  c.argv.insert(c.argv.begin(), {std::string("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
  c.program = "/usr/bin/setpriv";
  c.argv[0] = "setpriv";
  Outcome o = test::run(c);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("127.0.0.1:80"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("CAP_NET_BIND_SERVICE"), std::string::npos) << "no hint at the privilege: " << o.err;
}

TEST_F(Serve, AfterAKillMidLoadARestartServesEveryAcknowledgedEvent) {
  write_config("search = false\n");
  const Author alice;
  std::vector<std::string> acknowledged;
  {
    auto relay = test::Child::start(command());
    ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
    auto client = test::RawWsClient::connect(port_);
    ASSERT_TRUE(client);
    // Events in flight all the time; the kill lands between acknowledgements.
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    std::vector<Event> events;
    for (int i = 0; i < 400; ++i) events.push_back(make_event(alice, 1, now, {}, "load " + std::to_string(i)));
    size_t sent = 0;
    // Eight events go out unanswered, and each answer below releases one more. At the 200th answer
    // 208 have been sent, so the kill finds eight still unacknowledged and the 400 prepared never
    // run out.
    for (; sent < 8; ++sent) ASSERT_TRUE(client->send_text("[\"EVENT\"," + events[sent].to_json() + "]"));
    while (acknowledged.size() < 200) {
      auto text = client->read_text();
      ASSERT_TRUE(text) << "no answer after " << acknowledged.size();
      // ["OK","<id>",true,""]
      ASSERT_TRUE(text->starts_with(R"(["OK",")") && text->size() > 72) << *text;
      // The prefix ["OK"," is 7 characters long and the id 64. Taking the id from the answer
      // itself leaves the order of the answers open; rebuilding the whole message then proves that
      // the event was accepted with an empty reason.
      const std::string id = text->substr(7, 64);
      ASSERT_EQ(*text, encode_ok(id, true, ""));
      acknowledged.push_back(id);
      if (sent < events.size()) {
        ASSERT_TRUE(client->send_text("[\"EVENT\"," + events[sent++].to_json() + "]"));
      }
    }
    // SIGKILL can't be caught, so none of the relay's stop code runs and the restart has only what
    // was already stored.
    relay.kill(SIGKILL);
    EXPECT_EQ(relay.wait().status, 128 + SIGKILL);
  }
  auto relay = test::Child::start(command());
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  auto client = test::RawWsClient::connect(port_);
  ASSERT_TRUE(client);
  // The limit lies above the 400 events prepared, so it can't cut the answer short.
  ASSERT_TRUE(client->send_text(R"(["REQ","all",{"authors":[")" + alice.hex() + R"("],"limit":1000}])"));
  std::set<std::string> served;
  while (true) {
    auto text = client->read_text();
    ASSERT_TRUE(text);
    if (*text == R"(["EOSE","all"])") break;
    const size_t at = text->find("\"id\":\"");
    ASSERT_NE(at, std::string::npos) << *text;
    served.insert(text->substr(at + 6, 64));
  }
  // Checked in one direction only: an event in flight at the kill may have been stored without its
  // OK being read, so `served` may hold more than `acknowledged`.
  for (const std::string& id : acknowledged) EXPECT_TRUE(served.count(id)) << id << " was acknowledged and lost";
  relay.kill(SIGTERM);
  EXPECT_EQ(relay.wait().status, 0);
}

}  // namespace
}  // namespace kavro
