// The onion key file: C Tor's files as the real tor makes them, files this
// relay makes as the real tor reads them, exclusive creation, failures that
// leave nothing behind, and the files' modes.
#include "tor/onion_key.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/crash_child.h"
#include "support/fail_at.h"
#include "support/file_bytes.h"
#include "support/real_tor.h"
#include "support/scratch_dir.h"
#include "tor/daemon.h"
#include "support/paths.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

const std::string kDataDir = test::source_dir() + "/tests/data/onion";

using test::mode_of;
using test::read_bytes;
using test::write_bytes;

// The static's initialiser runs once per process, so whichever test asks first sets up the logger
// and later calls do nothing.
void install_logger() {
  static const bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::tor=info", false));
    return true;
  }();
  (void)done;
}

// Sets the umask for the scope.
class Umask {
 public:
  // umask() sets the new mask and returns the previous one, which the destructor puts back. The
  // mask belongs to the whole process, not to one thread.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(OnionKeyFile, TheCommittedFileOfTheRealTorGivesItsHostname) {
  // tor wrote this throwaway key with its scalar unreduced (byte 31 above the
  // group order's), as it always does.
  const std::string bytes = read_bytes(kDataDir + "/hs_ed25519_secret_key");
  ASSERT_EQ(bytes.size(), 96u);
  // The file starts with a 32-byte header, so byte 63 = 32 + 31 is the top byte of the scalar. The
  // group order has 0x10 there, so a greater value proves that this file really holds an unreduced
  // scalar to test with.
  ASSERT_GT(static_cast<uint8_t>(bytes[63]), 0x10);
  auto key = tor::read_onion_key_file(kDataDir + "/hs_ed25519_secret_key");
  ASSERT_TRUE(key) << key.error().one_line();
  // There are two layers here: the Result says whether reading worked, and the optional inside it
  // whether there was a file at all.
  ASSERT_TRUE(*key);
  EXPECT_EQ((*key)->onion_address, first_line(read_bytes(kDataDir + "/hostname")));
  EXPECT_EQ((*key)->onion_address, "bdahftge2cjlsze7rtp56wfbbdaxawiboh4gzode5cr53z5qbwmeemqd.onion");
  // The scalar is held reduced, so the file this relay would write differs
  // from tor's in those bytes but names the same key.
  EXPECT_LT((*key)->secret_scalar[31], 0x10);
}

TEST(OnionKeyFile, AKeyTheRealTorMakesNowLoadsWithTorsHostname) {
  KAVRO_REQUIRE_TOR();
  ScratchDir dir;
  const std::string service = dir.sub("service").string();
  // By default tor refuses a hidden service directory whose mode lets the group or others in.
  fs::permissions(service, fs::perms::owner_all);
  std::string why;
  const auto hostname = test::tor_hostname_for(dir.sub("tor").string(), service, why);
  ASSERT_TRUE(hostname) << why;
  auto key = tor::load_or_create_onion_key(service + "/hs_ed25519_secret_key");
  ASSERT_TRUE(key) << key.error().one_line();
  // Had tor left no key file, the call above would have made a fresh key with another address, so
  // this also shows that tor's own key was loaded.
  EXPECT_EQ(key->onion_address, *hostname);
}

TEST(OnionKeyFile, AKeyWeMakeGivesOurAddressInTheRealTor) {
  KAVRO_REQUIRE_TOR();
  install_logger();
  ScratchDir dir;
  // Nothing has made "keys" yet, so the call must create the directory as well as the file.
  const std::string path = (dir.path() / "keys" / "hs_ed25519_secret_key").string();
  testing::internal::CaptureStdout();
  auto made = tor::load_or_create_onion_key(path);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().one_line();
  EXPECT_NE(log.find("made a new onion key in " + path), std::string::npos) << log;
  const std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 96u);
  // The header text fills 29 bytes and three zero bytes bring it to 32.
  EXPECT_EQ(bytes.substr(0, 32), std::string(tor::kOnionKeyHeader) + std::string(3, '\0'));

  const fs::path service = dir.sub("service");
  fs::permissions(service, fs::perms::owner_all);
  // tor works on a copy, so the file at path can still be compared byte for byte at the end of the
  // test.
  write_bytes(service / "hs_ed25519_secret_key", bytes);
  std::string why;
  const auto hostname = test::tor_hostname_for(dir.sub("tor").string(), service.string(), why);
  ASSERT_TRUE(hostname) << why;
  EXPECT_EQ(*hostname, made->onion_address);

  auto again = tor::load_or_create_onion_key(path);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_EQ(again->onion_address, made->onion_address);
  EXPECT_EQ(again->secret_scalar, made->secret_scalar);
  // The address follows from the scalar alone. A hash prefix damaged on reload wouldn't show in
  // it, so it needs its own check.
  EXPECT_EQ(again->hash_prefix, made->hash_prefix);
  EXPECT_EQ(read_bytes(path), bytes);
}

TEST(OnionKeyFile, AFileThatIsNoKeyIsRefusedAndKeptAsItIs) {
  ScratchDir dir;
  const std::string good = read_bytes(kDataDir + "/hs_ed25519_secret_key");
  std::string padding = good;
  padding[29] = 1;
  std::string header = good;
  // The length stays 96, so only a look at the header's content can refuse this one.
  header[0] = '-';
  // The empty file matters because it exists: it must be refused, not taken for a missing key and
  // filled with a new one. Adding '\0' appends a real byte, which gives the 97.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"95 bytes", good.substr(0, 95)}, {"97 bytes", good + '\0'}, {"empty", ""},
      {"byte 29 not zero", padding},    {"another header", header},
  };
  for (const auto& [what, bytes] : cases) {
    const std::string path = (dir.path() / "key").string();
    write_bytes(path, bytes);
    auto key = tor::load_or_create_onion_key(path);
    ASSERT_FALSE(key) << what;
    EXPECT_EQ(key.error().one_line(), path + " is not an onion key: it must be C Tor's hs_ed25519_secret_key")
        << what;
    EXPECT_EQ(read_bytes(path), bytes) << what;
  }
  // Each of the three padding bytes is spoiled alone, in a fresh copy of the good file, so a check
  // that skips one of them is caught.
  for (int i = 29; i < 32; ++i) {
    std::string bad = good;
    bad[i] = 'x';
    write_bytes(dir.path() / "key", bad);
    EXPECT_FALSE(tor::read_onion_key_file((dir.path() / "key").string())) << "byte " << i;
  }
}

TEST(OnionKeyFile, OfTwoThreadsMakingTheKeyAtOnceOneWritesItAndNoneOverwrites) {
  ScratchDir dir;
  for (int round = 0; round < 40; ++round) {
    const std::string path = (dir.path() / ("key-" + std::to_string(round))).string();
    // A spin barrier: each thread counts itself in and waits for the other, so both calls start as
    // close together as possible. The 40 rounds give the race many chances to fall differently.
    std::atomic<int> ready{0};
    // Each thread fills only its own slot, and the slots are read after join(), so they need no
    // lock.
    std::optional<Result<tor::OnionKey>> results[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // The index is captured by value because the loop goes on changing t while the thread runs.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        results[t].emplace(tor::load_or_create_onion_key(path));
      });
    }
    for (auto& th : threads) th.join();
    auto on_disk = tor::read_onion_key_file(path);
    ASSERT_TRUE(on_disk && *on_disk) << "round " << round;
    int made = 0;
    for (auto& r : results) {
      if (*r) {
        ++made;
        EXPECT_EQ((*r)->onion_address, (*on_disk)->onion_address) << "round " << round;
        continue;
      }
      // Never a partial file: the loser found none and couldn't put its own in place.
      EXPECT_EQ(r->error().one_line(), "couldn't write a new onion key to " + path + ": File exists (os error 17)");
    }
    // Both calls may succeed: if one thread finishes before the other looks, the second simply
    // loads the first one's key. That both fail is ruled out.
    EXPECT_GE(made, 1) << "round " << round;
  }
  // No loser left its temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 40);
}

TEST(OnionKeyFile, AWriteThatFailsAfterTheCreateLeavesNoFile) {
  ScratchDir dir;
  const std::string path = (dir.path() / "key").string();
  {
    // The failure is armed for this block only, so that the call after it runs undisturbed.
    test::FailAt fail("onion_key.created", {1});
    auto key = tor::load_or_create_onion_key(path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().one_line(), "couldn't write a new onion key to " + path + ": Input/output error (os error 5)");
  }
  // Neither the key nor a temporary file may remain.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The next start makes the key as if nothing had happened.
  auto key = tor::load_or_create_onion_key(path);
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_EQ(fs::file_size(path), 96u);
}

// ---- a process killed while making the key ----

constexpr const char* kChildEnv = "KAVRO_ONION_KEY_CHILD";
// The hook is a plain function pointer and can't carry state, so the chosen point lives in a
// global.
std::string g_kill_at;

// SIGKILL can't be caught, so no destructor or cleanup runs, as in a real crash. At other points
// the 0 lets the work go on to the next step.
int kill_at_point(const char* where) {
  if (g_kill_at == where) ::kill(::getpid(), SIGKILL);
  return 0;
}

// "<point> <path>": make the key, killed at the point.
KAVRO_CHILD_TEST(OnionKeyChild, Make, kChildEnv) {
  // Extraction stops at whitespace, so the path must not contain any.
  std::istringstream in(std::getenv(kChildEnv));
  std::string path;
  in >> g_kill_at >> path;
  fail_point_hook().store(&kill_at_point);
  (void)tor::load_or_create_onion_key(path);
  // Reached only when the kill never came. The parent notices by the wait status, which is then
  // not a SIGKILL.
  test::child_write_all(3, "not killed\n");
}

TEST(OnionKeyCrash, AKillAtAnyStepLeavesNoKeyOrAWholeOne) {
  for (const char* point : {"onion_key.created", "onion_key.written", "onion_key.synced", "onion_key.linked",
                            "onion_key.unlinked"}) {
    SCOPED_TRACE(point);
    ScratchDir dir;
    const std::string path = (dir.path() / "tor" / "hs_ed25519_secret_key").string();
    const test::Spawned child = test::spawn_self("OnionKeyChild.Make", kChildEnv, std::string(point) + " " + path);
    ASSERT_GE(child.pid, 0) << child.error;
    ::close(child.read_fd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // This also guards the names of the points: if one no longer matched the code, the child would
    // run to its end and the test would fail here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The link gives the finished key its final name. A kill before it leaves no key at path, and
    // a kill after it leaves a whole one.
    const bool linked = std::string(point) == "onion_key.linked" || std::string(point) == "onion_key.unlinked";
    auto left = tor::read_onion_key_file(path);
    // A missing file is not an error for the reader, so this must hold at every point; only
    // has_value() differs.
    ASSERT_TRUE(left) << left.error().one_line();
    EXPECT_EQ(left->has_value(), linked);
    // The next start goes on either way.
    auto key = tor::load_or_create_onion_key(path);
    ASSERT_TRUE(key) << key.error().one_line();
    // A key already in place must be loaded again, since a second one would change the relay's
    // address.
    if (linked) {
      EXPECT_EQ(key->onion_address, (*left)->onion_address);
    }
  }
}

TEST(OnionKeyFile, ModesOfTheNewFileAndDirectoriesUnderUmask022) {
  // With 022 a file asked for as 0666 would come out as 0644 and a directory as 0755, so loose
  // modes show. A stricter mask inherited from the shell would hide them.
  Umask mask(022);
  ScratchDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path path = dir.path() / "a" / "b" / "key";
  auto key = tor::load_or_create_onion_key(path.string());
  ASSERT_TRUE(key) << key.error().one_line();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  // A directory that exists keeps its mode.
  EXPECT_EQ(mode_of(dir.path()), 0755u);

  // A path without a directory part makes no directory.
  const fs::path cwd = fs::current_path();
  // The working directory is shared by the whole process. It is set back before the ASSERT, which
  // returns from the test when it fails.
  fs::current_path(dir.sub("plain"));
  auto here = tor::load_or_create_onion_key("hs_ed25519_secret_key");
  fs::current_path(cwd);
  ASSERT_TRUE(here) << here.error().one_line();
  EXPECT_EQ(mode_of(dir.path() / "plain" / "hs_ed25519_secret_key"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "plain"), fs::directory_iterator()), 1);
}

TEST(OnionKeyFile, AKeyOthersMayReadIsUsedWithOneWarning) {
  install_logger();
  ScratchDir dir;
  const fs::path path = dir.path() / "key";
  fs::copy_file(kDataDir + "/hs_ed25519_secret_key", path);
  // The first mode is private, the second lets the group read and the third everyone else, so each
  // of the two bits must bring the warning by itself.
  for (const unsigned mode : {0600u, 0640u, 0604u}) {
    fs::permissions(path, static_cast<fs::perms>(mode));
    testing::internal::CaptureStdout();
    auto key = tor::load_or_create_onion_key(path.string());
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(key) << key.error().one_line();
    EXPECT_EQ(key->onion_address, "bdahftge2cjlsze7rtp56wfbbdaxawiboh4gzode5cr53z5qbwmeemqd.onion");
    if (mode == 0600u) {
      // Loading a private key logs nothing at all, not even an info line.
      EXPECT_EQ(log, "") << std::oct << mode;
      continue;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("kavro_relay::tor"), std::string::npos) << log;
    EXPECT_NE(log.find(path.string() + " may be read by other users"), std::string::npos) << log;
  }
}

TEST(OnionKeyFile, AnUnreadableFileIsAnErrorAndNoKeyIsMade) {
  ScratchDir dir;
  // A directory can't be read as a file even by root, whom permission bits wouldn't stop.
  const fs::path path = dir.sub("a-directory");
  auto key = tor::load_or_create_onion_key(path.string());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "couldn't read the onion key " + path.string());
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace kavro
