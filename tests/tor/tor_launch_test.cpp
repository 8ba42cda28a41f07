// Launching the onion service on the real tor daemon, always with the
// network disabled: the torrc tor is given, the checks of tor.dir, the
// service directory with the key, and the daemon's start, failures and end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/asio.h"
#include "support/fail_at.h"
#include "support/file_bytes.h"
#include "support/real_tor.h"
#include "support/scratch_dir.h"
#include "tor/daemon.h"
#include "tor/launch.h"
#include "tor/onion_key.h"
#include "tor/tor.h"
#include "support/paths.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using tor::TorPaths;

// Holds the key file that committed_key() reads. kCommittedAddress is the address of that key, so
// the two can only be changed together.
const std::string kDataDir = test::source_dir() + "/tests/data/onion";
const std::string kCommittedAddress = "bdahftge2cjlsze7rtp56wfbbdaxawiboh4gzode5cr53z5qbwmeemqd.onion";

using test::mode_of;
using test::read_bytes;
using test::write_bytes;

toml::Value S(std::string s) { return toml::Value::string(std::move(s)); }
toml::Value B(bool b) { return toml::Value::boolean(b); }
toml::Value A(std::vector<toml::Value> items) { return toml::Value::array(std::move(items)); }
// Takes the entries by value so that each one can be moved into the table. T wraps the same table
// as a value, which is how one table is nested in another.
toml::Table Tab(std::vector<std::pair<std::string, toml::Value>> entries) {
  toml::Table t;
  for (auto& [k, v] : entries) t.emplace(k, toml::Entry{{}, std::move(v)});
  return t;
}
toml::Value T(std::vector<std::pair<std::string, toml::Value>> entries) {
  return toml::Value::table(Tab(std::move(entries)));
}

// Reads `table` through the real builder, then sets the storage below `dir`, so a test names only
// the settings it cares about. The checks are EXPECT_ because gtest's ASSERT_ macros need a
// function returning void.
tor::ClientConfig client_config(const std::string& dir, const toml::Table& table = {}) {
  std::vector<std::string> unknown;
  auto b = tor::ClientConfigBuilder::read(table, unknown);
  EXPECT_TRUE(b) << b.error().one_line();
  b->set_state_dir(dir + "/state");
  b->set_cache_dir(dir + "/cache");
  b->set_client_only(true);
  auto c = b->build();
  EXPECT_TRUE(c) << c.error().one_line();
  return *c;
}

// With no table this gives the service's defaults under a fixed nickname. The torrc test relies on
// one of them, the 3 introduction points.
tor::ServiceConfig service_config(const toml::Table& table = {}) {
  std::vector<std::string> unknown;
  auto b = tor::ServiceConfigBuilder::read(table, unknown);
  EXPECT_TRUE(b) << b.error().one_line();
  b->set_nickname("kavro-relay");
  auto s = b->build();
  EXPECT_TRUE(s) << s.error().one_line();
  return *s;
}

// The read gives a result around an optional, so both layers are checked and both are unwrapped:
// the first for a failed read, the second for no key.
tor::OnionKey committed_key() {
  auto key = tor::read_onion_key_file(kDataDir + "/hs_ed25519_secret_key");
  EXPECT_TRUE(key && *key);
  return **key;
}

// A tor.dir of 0700 inside the scratch directory.
std::string private_dir(const ScratchDir& scratch, const std::string& name) {
  // The mode is set explicitly, replacing whatever the umask left, because check_tor_dir refuses a
  // directory others may write.
  const fs::path dir = scratch.sub(name);
  fs::permissions(dir, fs::perms::owner_all);
  return dir.string();
}

// An x25519 key has 32 bytes, or 256 bits. Base32 carries 5 bits a character, so it takes 52
// characters.
const std::string kClientKey = "descriptor:x25519:" + std::string(52, 'A');

// ---- the torrc ----

TEST(Torrc, ValuesReadBackAsWrittenAndStorageIsTheLaunchs) {
  // Each pair is a value and its written form. A space inside a value needs no quotes. A `#`, a
  // leading space, a quote, a line feed or an empty value does, since tor would otherwise read a
  // comment, trim the space, or find no value.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"/plain/path", "/plain/path"},
      {"/with space/x", "/with space/x"},
      {"/hash#no-comment", "\"/hash#no-comment\""},
      {" lead", "\" lead\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"", "\"\""},
  };
  for (const auto& [value, written] : values) EXPECT_EQ(tor::torrc_value(value), written) << value;

  // The space in the path shows both ways of writing it: DataDirectory takes it bare, while the
  // sockets are written as unix:"..." and the whole value is then quoted again with its inner
  // quotes escaped.
  const TorPaths paths = TorPaths::under("/srv/tor dir");
  const auto client = client_config("/elsewhere");
  const auto service = service_config();
  const std::string text = tor::torrc_text({paths, 443, client, service, 4242});
  // rfind with position 0 can only match at the start, so this pins the opening lines and their
  // order. DisableNetwork 1 among them means tor starts offline, until a controller sets it to 0.
  EXPECT_EQ(text.rfind("DataDirectory /srv/tor dir/state\nCacheDirectory /srv/tor dir/cache\nSocksPort 0\n"
                       "ControlPort \"unix:\\\"/srv/tor dir/control.sock\\\"\"\n"
                       "CookieAuthentication 1\nCookieAuthFile /srv/tor dir/control.cookie\n"
                       "__OwningControllerProcess 4242\nDisableNetwork 1\nLog notice stdout\n",
                       0),
            0u)
      << text;
  // The client's own storage settings give way to the launch's.
  EXPECT_EQ(text.find("/elsewhere"), std::string::npos) << text;
  // Only the storage settings are overridden; the client's other settings still reach the torrc.
  EXPECT_NE(text.find("ClientOnly 1\n"), std::string::npos) << text;
  // Order matters here: tor applies HiddenServicePort and the other service options to the
  // HiddenServiceDir last named before them.
  EXPECT_NE(text.find("\nHiddenServiceDir /srv/tor dir/service\n"
                      "HiddenServicePort \"443 unix:\\\"/srv/tor dir/onion.sock\\\"\"\n"
                      "HiddenServiceNumIntroductionPoints 3\n"),
            std::string::npos)
      << text;
}

TEST(Torrc, TheRealTorAcceptsIt) {
  KAVRO_REQUIRE_TOR();
  ScratchDir scratch;
  const std::string dir = private_dir(scratch, "tor with space");
  const TorPaths paths = TorPaths::under(dir);
  // The optional settings are turned on so that their lines go past tor's parser too: reduced
  // padding here, restricted discovery and proof of work below.
  const auto client = client_config(dir, Tab({{"channel", T({{"padding", S("reduced")}})}}));
  const auto restricted = T({{"enabled", B(true)}, {"static_keys", T({{"alice", S(kClientKey)}})}});
  const auto service = service_config(Tab({{"restricted_discovery", restricted}, {"enable_pow", B(true)}}));
  ASSERT_TRUE(tor::write_torrc(paths, tor::torrc_text({paths, 80, client, service, ::getpid()})));
  // tor only parses the files and exits with --verify-config. The paths are in single quotes
  // because the directory's name has spaces, and 2>&1 puts both output streams into run.out.
  const auto run = test::run_command("tor --verify-config -f '" + paths.torrc + "' --defaults-torrc '" +
                                     paths.defaults_torrc + "' 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Configuration was valid"), std::string::npos) << run.out;
  EXPECT_EQ(mode_of(paths.torrc), 0600u);
  // Naming an empty defaults file keeps tor from reading the system's own, whose settings would
  // otherwise mix with the relay's.
  EXPECT_EQ(fs::file_size(paths.defaults_torrc), 0u);
}

// ---- tor.dir and the sockets ----

TEST(TorDir, MissingIsMadePrivateAndOpenOrForeignIsRefused) {
  ScratchDir scratch;
  // Neither "a" nor "tor" exists yet, so the check has to make the parent as well.
  const std::string fresh = (scratch.path() / "a" / "tor").string();
  ASSERT_TRUE(tor::check_tor_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const std::string why = "which the relay's user must be able to write and no other user may";
  // A null `cause` marks a directory that is accepted. Otherwise it is the expected cause, with {}
  // standing for the directory, whose path is known only at run time.
  struct Case {
    const char* what;
    unsigned mode;
    const char* cause;
  };
  // The write bits of group and others, 022, decide: 0777 & 022 is 022 and 0770 & 022 is 020, both
  // refused, while 0755 & 022 is 0. Being readable by others is no reason to refuse.
  const std::vector<Case> cases = {
      {"world-writable", 0777, "other users may write {} (mode 0777)"},
      {"group-writable", 0770, "other users may write {} (mode 0770)"},
      {"readable by others", 0755, nullptr},
  };
  for (const Case& c : cases) {
    const std::string dir = private_dir(scratch, c.what);
    // Replaces the 0700 that private_dir has just set. chmod isn't subject to the umask, so the
    // directory gets the mode as listed.
    fs::permissions(dir, static_cast<fs::perms>(c.mode));
    Status s = tor::check_tor_dir(dir);
    if (!c.cause) {
      EXPECT_TRUE(s) << c.what;
      continue;
    }
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), "Tor couldn't start. It keeps its state in " + dir + ", " + why) << c.what;
    std::string cause = c.cause;
    cause.replace(cause.find("{}"), 2, dir);
    EXPECT_EQ(s.error().causes(), std::vector<std::string>{cause}) << c.what;
  }

  // Giving a directory to another user needs root, so other users skip this part. The mode stays
  // 0700, which leaves the owner as the only reason to refuse it.
  if (::geteuid() == 0) {
    const std::string foreign = private_dir(scratch, "foreign");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    Status s = tor::check_tor_dir(foreign);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().causes(),
              std::vector<std::string>{foreign + " belongs to user 65534, not to the relay's user 0"});
  }
  write_bytes(scratch.path() / "file", "x");
  Status file = tor::check_tor_dir((scratch.path() / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().causes(), std::vector<std::string>{(scratch.path() / "file").string() + " is not a directory"});
}

TEST(TorDir, SocketPathsLongerThanAUnixAddressHoldsAreRefused) {
  // One slash and 106 letters make 107 bytes. A unix address on Linux has 108 bytes for the path,
  // of which the ending NUL takes one, so the 108 bytes of too_long no longer fit.
  const std::string fits = "/" + std::string(106, 'a');
  EXPECT_TRUE(tor::check_socket_path(fits));
  const std::string too_long = fits + "b";
  Status s = tor::check_socket_path(too_long);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().one_line(),
            "the socket path " + too_long + " is 108 bytes long; a unix socket's path may have at most 107");
}

// ---- the service directory ----

TEST(ServiceDir, AnEarlierRunsStateIsReplacedByTheKeyAndItsClients) {
  ScratchDir scratch;
  const std::string dir = private_dir(scratch, "tor");
  const TorPaths paths = TorPaths::under(dir);
  // What an earlier run under another key left.
  fs::create_directories(fs::path(paths.service) / "authorized_clients");
  write_bytes(fs::path(paths.service) / "hostname", "someoneelse.onion\n");
  write_bytes(fs::path(paths.service) / "hs_ed25519_secret_key", "old");
  // A client file left behind would go on letting that client in, so it has to disappear along
  // with the old key.
  write_bytes(fs::path(paths.service) / "authorized_clients" / "mallory.auth", kClientKey + "\n");

  const fs::path key_dir = scratch.sub("client keys");
  // Only the .auth file is a client key. notes.txt lies beside it to show that other files in a
  // key directory are passed over and not copied.
  write_bytes(key_dir / "carol.auth", "descriptor:x25519:" + std::string(52, 'B') + "\n");
  write_bytes(key_dir / "notes.txt", "not a key");
  // The clients come from both sources at once, alice from the table and carol from the directory,
  // and both must end up in authorized_clients.
  const auto service = service_config(Tab({{"restricted_discovery",
                                            T({{"enabled", B(true)},
                                               {"static_keys", T({{"alice", S(kClientKey)}})},
                                               {"key_dirs", A({S(key_dir.string())})}})}}));
  const tor::OnionKey key = committed_key();
  ASSERT_TRUE(tor::prepare_service_dir(paths, key, service));

  EXPECT_EQ(mode_of(paths.service), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(paths.service))
    names.push_back(fs::relative(e.path(), paths.service).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a sorted list.
  std::sort(names.begin(), names.end());
  // The whole listing is compared, so leftovers show up as well: mallory.auth and the old hostname
  // are gone. tor writes a new hostname itself when it starts.
  EXPECT_EQ(names, (std::vector<std::string>{"authorized_clients", "authorized_clients/alice.auth",
                                             "authorized_clients/carol.auth", "hs_ed25519_secret_key"}));
  const std::string secret = fs::path(paths.service) / "hs_ed25519_secret_key";
  EXPECT_EQ(mode_of(secret), 0600u);
  // The key is read back from the file, so this checks that its content yields the committed
  // address and not just that a file was written.
  auto reread = tor::read_onion_key_file(secret);
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->onion_address, kCommittedAddress);
  EXPECT_EQ(read_bytes(fs::path(paths.service) / "authorized_clients" / "alice.auth"), kClientKey + "\n");

  // Without restricted discovery no client directory is made.
  ASSERT_TRUE(tor::prepare_service_dir(paths, key, service_config()));
  EXPECT_FALSE(fs::exists(fs::path(paths.service) / "authorized_clients"));
}

// ---- the daemon ----

// tor with a torrc of its storage, the network off and `more`.
Result<std::unique_ptr<tor::TorProcess>> plain_tor(const TorPaths& paths, const std::string& more = "") {
  // Writes a minimal torrc instead of using torrc_text, so these tests cover the process alone.
  // `more` comes last and has to end its own lines.
  Status written = tor::write_torrc(
      paths, "DataDirectory " + paths.state + "\nDisableNetwork 1\nSocksPort 0\nLog notice stdout\n" + more);
  if (!written) return std::move(written).error();
  return tor::TorProcess::spawn("tor", paths);
}

TEST(TorDaemon, AConfigTorWontLoadEndsItWithItsOwnWords) {
  KAVRO_REQUIRE_TOR();
  ScratchDir scratch;
  const TorPaths paths = TorPaths::under(private_dir(scratch, "tor"));
  // The spawn still succeeds: tor is running before it reads its configuration, so the bad option
  // shows only in how the process ends.
  auto tor = plain_tor(paths, "NoSuchOption 1\n");
  ASSERT_TRUE(tor) << tor.error().one_line();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::string> ended;
  // ended() is empty while the process runs. The deadline turns a tor that never exits into a
  // failed assertion rather than a hang.
  while (!(ended = (*tor)->ended()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "tor exited with status 1");
  const std::string lines = (*tor)->last_lines();
  EXPECT_NE(lines.find("[warn] Failed to parse/validate config: Unknown option 'NoSuchOption'"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[err] Reading config failed"), std::string::npos) << lines;
}

TEST(TorDaemon, StoppingEndsTheProcess) {
  KAVRO_REQUIRE_TOR();
  ScratchDir scratch;
  const TorPaths paths = TorPaths::under(private_dir(scratch, "tor"));
  auto tor = plain_tor(paths);
  ASSERT_TRUE(tor) << tor.error().one_line();
  // Noted before the stop, so that afterwards the system can be asked about this very process.
  const pid_t pid = (*tor)->pid();
  // Until the child has exec'd, it isn't tor yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::tors_under(paths.dir).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Comparing the whole list shows that there is one tor for this directory and that it is the
  // process spawned here.
  EXPECT_EQ(test::tors_under(paths.dir), std::vector<pid_t>{pid});
  (*tor)->stop();
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::tors_under(paths.dir).empty());
  // ended() has a value after a requested stop too, not only when tor exits by itself.
  EXPECT_TRUE((*tor)->ended());
}

TEST(TorDaemon, AProcessThatIgnoresSigtermIsKilledOnceTheGraceHasPassed) {
  ScratchDir scratch;
  const TorPaths paths = TorPaths::under(private_dir(scratch, "tor"));
  // The script's last exec turns it into sleep under the same pid, so signals sent to that pid
  // reach the sleep and no second process is left. Its 60 s outlast the 30 s wait for "started"
  // and the 300 ms of grace together.
  const fs::path stubborn = scratch.path() / "stubborn";
  // An ignored signal stays ignored across exec.
  write_bytes(stubborn, "#!/bin/sh\ntrap '' TERM\necho started\nexec sleep 60\n");
  fs::permissions(stubborn, fs::perms::owner_all);
  auto child = tor::TorProcess::spawn(stubborn.string(), paths);
  ASSERT_TRUE(child) << child.error().one_line();
  const pid_t pid = (*child)->pid();
  // Until the script has set its trap, SIGTERM would still end it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The script prints "started" after its trap line, so seeing it proves that SIGTERM is ignored
  // by now.
  while ((*child)->last_lines() != "started" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken just before the stop: at least 300 ms have to pass before the kill, which shows that the
  // grace was really given.
  const auto start = std::chrono::steady_clock::now();
  (*child)->stop(std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Signal 9 is SIGKILL. Had SIGTERM ended the process, the text would name 15.
  EXPECT_EQ((*child)->ended(), "tor was killed by signal 9");
  EXPECT_TRUE(test::process_gone(pid));
}

TEST(TorDaemon, AMissingBinaryIsAnError) {
  ScratchDir scratch;
  const TorPaths paths = TorPaths::under(private_dir(scratch, "tor"));
  // Unlike a bad configuration, a program that can't be run is reported by spawn itself, so there
  // is no process to poll.
  auto tor = tor::TorProcess::spawn("/nonexistent/tor", paths);
  ASSERT_FALSE(tor);
  EXPECT_EQ(tor.error().one_line(), "couldn't run /nonexistent/tor: No such file or directory (os error 2)");
}

// ---- the launch ----

TEST(OnionUrl, ThePortShowsUnlessItIs80) {
  // 80 is the default port of ws, so it is left out of the URL; 443 is not, and has to be written.
  EXPECT_EQ(tor::onion_relay_url(kCommittedAddress, 80), "ws://" + kCommittedAddress + "/");
  EXPECT_EQ(tor::onion_relay_url(kCommittedAddress, 443), "ws://" + kCommittedAddress + ":443/");
}

void install_logger() {
  // A static local is initialised once per process, so the logger is set up by the first fixture
  // and later calls do nothing.
  static const bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::tor=info", false));
    return true;
  }();
  (void)done;
}

// Runs launch_tor on a runtime of its own with a fresh 0700 tor.dir per test. Tests change the
// options or the directory first, then call launch(), which blocks until the launch has succeeded
// or failed.
class LaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    install_logger();
    auto rt = Runtime::build();
    ASSERT_TRUE(rt) << rt.error().one_line();
    rt_ = std::move(*rt);
    dir_ = private_dir(scratch_, "tor");
  }
  // The runtime is stopped while the fixture's other members still exist, so that work left on it
  // can't reach destroyed ones.
  void TearDown() override { rt_->shutdown(); }

  // Gives options that launch as they are. key_file is only a path here: the key itself goes to
  // launch() separately.
  tor::LaunchOptions options(const std::string& dir) const {
    tor::LaunchOptions o;
    o.dir = dir;
    o.key_file = dir + "/hs_ed25519_secret_key";
    o.client = client_config(dir);
    o.service = service_config();
    o.keep_network_disabled = true;  // never let a test's tor join the network
    return o;
  }

  // Runs the launch as a coroutine on the runtime and waits for it with the future's get(). The
  // wait is what makes capturing by reference sound, since `run`, `key` and `out` all outlive the
  // coroutine. The empty router is enough because these tests send no request over the onion.
  Result<std::unique_ptr<tor::TorHandle>> launch(tor::LaunchOptions o, const tor::OnionKey& key) {
    auto router = std::make_shared<const http::Router>();
    std::optional<Result<std::unique_ptr<tor::TorHandle>>> out;
    auto run = [&]() -> Awaitable<void> {
      auto launched = tor::launch_tor(*rt_, key, std::move(o), router, shutdown_);
      out.emplace(co_await std::move(launched));
    };
    asio::co_spawn(io_context(*rt_), run, asio::use_future).get();
    return std::move(*out);
  }

  // A stand-in for tor on PATH: a script that runs the real one after `before`.
  std::string wrapper(const std::string& before, const std::string& extra_args = "") {
    // exec keeps the pid, so the process the relay spawned becomes tor itself. "$@" hands on the
    // relay's arguments, and `extra_args` follow them. `before` runs once the relay has written
    // its files but before tor reads them.
    const fs::path path = scratch_.path() / "tor-wrapper";
    write_bytes(path, "#!/bin/sh\n" + before + "\nexec tor \"$@\" " + extra_args + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // Declared first and so destroyed last, after the runtime that may still use files below it.
  ScratchDir scratch_;
  std::unique_ptr<Runtime> rt_;
  std::string dir_;
  CancelToken shutdown_;
};

TEST_F(LaunchTest, TorServesTheKeysAddressAndDroppingTheHandleLeavesNothingRunning) {
  KAVRO_REQUIRE_TOR();
  // What an earlier run under another key left in the service directory.
  std::string why;
  const std::string old_service = dir_ + "/service";
  fs::create_directories(old_service);
  fs::permissions(old_service, fs::perms::owner_all);
  // Lets a tor fill the service directory under a key of its own, which leaves a real hostname
  // file of another address there.
  const auto old = test::tor_hostname_for(scratch_.sub("other").string(), old_service, why);
  ASSERT_TRUE(old) << why;
  // With equal addresses, the check of the hostname file below couldn't tell a replaced directory
  // from the old one.
  ASSERT_NE(*old, kCommittedAddress);

  // The capture has to surround the launch, because the "serving on" line is logged during it.
  testing::internal::CaptureStdout();
  auto handle = launch(options(dir_), committed_key());
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(handle) << handle.error().one_line();
  EXPECT_EQ((*handle)->onion_address(), kCommittedAddress);
  EXPECT_EQ((*handle)->onion_url(), "ws://" + kCommittedAddress + "/");
  EXPECT_NE(log.find("INFO kavro_relay::tor: serving on ws://" + kCommittedAddress + "/ once Tor has published it"),
            std::string::npos)
      << log;
  // tor writes this file from the key it has loaded, so it confirms the address independently of
  // what the handle says.
  EXPECT_EQ(read_bytes(dir_ + "/service/hostname"), kCommittedAddress + "\n");
  const pid_t pid = (*handle)->tor_pid();
  EXPECT_EQ(test::tors_under(dir_), std::vector<pid_t>{pid});
  const std::string torrc = read_bytes(dir_ + "/torrc");
  EXPECT_NE(torrc.find("DisableNetwork 1\n"), std::string::npos);
  // tor watches this pid and exits when the process is gone, so a relay that dies without stopping
  // tor doesn't leave it running.
  EXPECT_NE(torrc.find("__OwningControllerProcess " + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(mode_of(dir_ + "/onion.sock"), 0600u);
  EXPECT_TRUE(fs::is_socket(dir_ + "/control.sock"));

  // `handle` is a result around a unique_ptr, so -> reaches the pointer and reset() destroys the
  // TorHandle. The destructor ends tor and removes both sockets before it returns, as the checks
  // that follow at once require.
  handle->reset();
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::tors_under(dir_).empty());
  EXPECT_FALSE(fs::exists(dir_ + "/control.sock"));
  EXPECT_FALSE(fs::exists(dir_ + "/onion.sock"));
}

TEST_F(LaunchTest, ATorDirOthersMayWriteIsRefusedBeforeTorStarts) {
  // SetUp made the directory 0700; opening it here is all that sets this launch apart from one
  // that works.
  fs::permissions(dir_, static_cast<fs::perms>(0777));
  auto handle = launch(options(dir_), committed_key());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().one_line(),
            "Tor couldn't start. It keeps its state in " + dir_ +
                ", which the relay's user must be able to write and no other user may: other users may write " +
                dir_ + " (mode 0777)");
  // Without a torrc the refusal must have come before the launch wrote its files, and not from
  // tor.
  EXPECT_FALSE(fs::exists(dir_ + "/torrc"));
  EXPECT_TRUE(test::tors_under(dir_).empty());
}

TEST_F(LaunchTest, ATorThatWontLoadItsConfigGivesTheStartMessageWithTorsLines) {
  KAVRO_REQUIRE_TOR();
  auto o = options(dir_);
  // The unknown option comes on the command line, so the relay's torrc stays valid and tor still
  // exits with status 1.
  o.tor_binary = wrapper("", "--NoSuchOption 1");
  auto handle = launch(std::move(o), committed_key());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "Tor couldn't start. It keeps its state in " + dir_ +
                                          ", which the relay's user must be able to write and no other user may");
  // The causes are ordered: first how the process ended, then the output lines that explain it.
  const auto causes = handle.error().causes();
  ASSERT_EQ(causes.size(), 2u) << handle.error().one_line();
  EXPECT_EQ(causes[0], "tor exited with status 1");
  EXPECT_NE(causes[1].find("[warn] Failed to parse/validate config: Unknown option 'NoSuchOption'"),
            std::string::npos)
      << causes[1];
  EXPECT_TRUE(test::tors_under(dir_).empty());
  EXPECT_FALSE(fs::exists(dir_ + "/onion.sock"));
}

TEST_F(LaunchTest, ATorServingAnotherAddressIsRefused) {
  KAVRO_REQUIRE_TOR();
  // Makes a second, valid key, so tor starts normally and only the address differs.
  auto other = tor::load_or_create_onion_key((scratch_.path() / "other-key").string());
  ASSERT_TRUE(other) << other.error().one_line();
  auto o = options(dir_);
  // The service directory gets another key after the relay has prepared it.
  o.tor_binary = wrapper("cp '" + (scratch_.path() / "other-key").string() + "' '" + dir_ +
                         "/service/hs_ed25519_secret_key'");
  auto handle = launch(std::move(o), committed_key());
  ASSERT_FALSE(handle);
  // The message names the expected address first, then the one tor gave for the service.
  EXPECT_EQ(handle.error().one_line(),
            "Tor launched " + kCommittedAddress + " as Some(\"" + other->onion_address + "\")");
  EXPECT_TRUE(test::tors_under(dir_).empty());
}

TEST_F(LaunchTest, ACookieWrittenAfterTheControlSocketOpensIsWaitedFor) {
  KAVRO_REQUIRE_TOR();
  // tor opens its control socket a little before it writes the cookie; here
  // the cookie the relay reads comes half a second after tor's own.
  auto o = options(dir_);
  const std::string real = dir_ + "/real.cookie";
  const std::string cookie = dir_ + "/control.cookie";
  // The background loop waits until tor's own cookie has content (-s), then sleeps half a second
  // and copies it. Copying to .part and renaming makes the cookie appear whole, never half
  // written. The closing & lets the script go straight on to exec tor.
  o.tor_binary = wrapper("(while [ ! -s '" + real + "' ]; do sleep 0.05; done; sleep 0.5; cp '" + real + "' '" +
                             cookie + ".part' && mv '" + cookie + ".part' '" + cookie + "') &",
                         "--CookieAuthFile '" + real + "'");
  auto handle = launch(std::move(o), committed_key());
  ASSERT_TRUE(handle) << handle.error().one_line();
  EXPECT_EQ((*handle)->onion_address(), kCommittedAddress);
  const pid_t pid = (*handle)->tor_pid();
  handle->reset();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(LaunchTest, ASocketPathTooLongForAUnixAddressIsRefusedNamingIt) {
  // The two names alone make 122 bytes with their slashes, already over the limit of 107, while
  // each name stays below the 255 bytes a file system commonly allows.
  const std::string deep = (scratch_.path() / std::string(60, 'd') / std::string(60, 'e')).string();
  auto handle = launch(options(deep), committed_key());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().one_line().rfind("the socket path " + deep + "/control.sock is ", 0), 0u)
      << handle.error().one_line();
}

}  // namespace
}  // namespace kavro
