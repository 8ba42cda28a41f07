/*
 * Checks how the relay's secret key file is made and loaded: its format, modes and error texts,
 * and what remains on disk after a failed write, a kill or a race. The plain tests call
 * make_relay_key and load_relay_key in a scratch directory. The crash tests start this same
 * program again to run RelayKeyChild.Make, which takes its orders from an environment variable and
 * reports on descriptor 3. Fail point hooks receive only the name of the point, so their settings
 * sit in globals that must be set before the hook is stored.
 */
#include "key/relay_key.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "log/log.h"
#include "support/crash_child.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// A valid secret (the first BIP-340 signing vector's) and its x-only public key.
constexpr char kSecret[] = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
// In lower case because it is compared as text with what pubkey_hex returns.
constexpr char kPubkey[] = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

// Every name in the directory but `keep`.
std::vector<std::string> others_in(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  // Looks at one level only: a subdirectory is listed by name but not entered.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

TEST(RelayKeyTest, MadeKeyIsStoredWithPrivateModesAndLoadsBackTheSame) {
  ScratchDir scratch;
  // Neither "a" nor "b" exists yet, so making the key has to create both, and their modes can be
  // checked below.
  const fs::path key_path = scratch.path() / "a" / "b" / "relay.key";
  const auto made = make_relay_key(key_path.string());
  ASSERT_TRUE(made.ok()) << made.error().report();

  const std::string text = test::read_bytes(key_path);
  // 64 hex digits for the 32-byte secret and one newline.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text, test::hex(std::string(made->secret.begin(), made->secret.end())) + "\n");
  EXPECT_EQ(test::mode_of(key_path), 0600u);
  EXPECT_EQ(test::mode_of(scratch.path() / "a"), 0700u);
  EXPECT_EQ(test::mode_of(scratch.path() / "a" / "b"), 0700u);
  EXPECT_TRUE(others_in(key_path.parent_path(), "relay.key").empty()) << "a temporary file was left behind";

  const auto loaded = load_relay_key(key_path.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  // There are two layers: ok() says that nothing went wrong, and the optional inside says whether
  // there was a key file at all.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->secret, made->secret);
  EXPECT_EQ((*loaded)->pubkey_hex(), made->pubkey_hex());
  EXPECT_EQ(made->pubkey_hex().size(), 64u);
}

// Mode 0700 is for directories that make_relay_key creates; one that was there before is left as
// its owner set it.
TEST(RelayKeyTest, ExistingDirectoriesKeepTheirModes) {
  ScratchDir scratch;
  const fs::path dir = scratch.sub("open");
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(make_relay_key((dir / "k").string()).ok());
  EXPECT_EQ(test::mode_of(dir), 0755u);
}

TEST(RelayKeyTest, MissingFileLoadsAsNone) {
  ScratchDir scratch;
  // The parent directory is missing too, and that still counts as no key yet and not as an error.
  const auto loaded = load_relay_key((scratch.path() / "nope" / "relay.key").string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  EXPECT_FALSE(loaded->has_value());
}

TEST(RelayKeyTest, FileContentsAreAcceptedOrRefusedWithTheirTexts) {
  struct Case {
    const char* what;
    std::string bytes;
    // When false, the load must fail with the one text about 64 lowercase hex digits, whatever is
    // wrong with the bytes.
    bool loads;
  };
  std::string upper = kSecret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string secret = kSecret;
  const std::vector<Case> cases = {
      {"digits and a newline", secret + "\n", true},
      {"digits alone", secret, true},
      {"spaces and blank lines around", "  \n\n\t" + secret + " \r\n\n  ", true},
      {"Unicode white space around", "\u3000\u00a0" + secret + "\u2028\u0085", true},
      {"upper case", upper + "\n", false},
      {"one upper-case digit", "B" + secret.substr(1) + "\n", false},
      {"64 zeros", std::string(64, '0') + "\n", false},
      {"the group order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141\n", false},
      {"a partial file", secret.substr(0, 31), false},
      {"one digit too many", secret + "0\n", false},
      {"white space inside", secret.substr(0, 32) + " " + secret.substr(32), false},
      {"a 0x prefix", "0x" + secret.substr(2), false},
      {"empty", "", false},
      {"a non-hex letter", "g" + secret.substr(1), false},
  };
  ScratchDir scratch;
  // One path is rewritten for each case, so no case may depend on what an earlier one left.
  const fs::path p = scratch.path() / "relay.key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_bytes(p, c.bytes);
    const auto loaded = load_relay_key(p.string());
    if (c.loads) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().report();
      ASSERT_TRUE(loaded->has_value());
      // All accepted forms hold the same digits, so each must give the same public key however
      // much white space surrounds them.
      EXPECT_EQ((*loaded)->pubkey_hex(), kPubkey);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), p.string() + " must hold a secret key in 64 lowercase hex");
    }
  }
}

// A file that can't be read as text gets a different message from one whose text is no key, and
// the error must also carry an underlying cause.
TEST(RelayKeyTest, UnreadableFilesAreReportedWithTheirCause) {
  ScratchDir scratch;
  const fs::path not_utf8 = scratch.path() / "bin.key";
  // The digits in front are a valid secret, so only the byte 0xff, which can't occur in UTF-8, can
  // cause the failure.
  test::write_bytes(not_utf8, std::string(kSecret) + "\xff\n");
  const fs::path dir = scratch.sub("a_dir");
  for (const fs::path& p : {not_utf8, dir}) {
    SCOPED_TRACE(p.string());
    const auto loaded = load_relay_key(p.string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "couldn't read the secret key " + p.string());
    EXPECT_FALSE(loaded.error().causes().empty());
  }
}

// A second make must neither replace the stored key nor leave a temporary file beside it.
TEST(RelayKeyTest, MakingOverAnExistingFileFailsAndKeepsIt) {
  ScratchDir scratch;
  const fs::path p = scratch.path() / "relay.key";
  test::write_bytes(p, std::string(kSecret) + "\n");
  const auto made = make_relay_key(p.string());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "couldn't write a new secret key to " + p.string());
  EXPECT_EQ(test::read_bytes(p), std::string(kSecret) + "\n");
  EXPECT_TRUE(others_in(scratch.path(), "relay.key").empty());
}

TEST(RelayKeyTest, UnwritableDirectoryFailsWithTheWriteText) {
  ScratchDir scratch;
  const fs::path blocker = scratch.path() / "file";
  test::write_bytes(blocker, "x");
  // The path runs through a regular file, so its directories can't be created. This fails for root
  // too, whom a read-only mode wouldn't stop.
  const fs::path p = blocker / "sub" / "relay.key";
  const auto made = make_relay_key(p.string());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "couldn't write a new secret key to " + p.string());
}

// Must point to a name before fail_with_eio is installed, because the hook passes it straight to
// strcmp.
const char* g_failing_point = nullptr;
// A nonzero result makes the step at the named point fail with that errno; zero lets the other
// points go on.
int fail_with_eio(const char* where) { return std::strcmp(where, g_failing_point) == 0 ? EIO : 0; }

TEST(RelayKeyTest, AFailedWriteLeavesNoFileAndTheNextAttemptSucceeds) {
  for (const char* point : {"relay_key.created", "relay_key.written", "relay_key.synced"}) {
    SCOPED_TRACE(point);
    ScratchDir scratch;
    const fs::path p = scratch.path() / "relay.key";
    g_failing_point = point;
    fail_point_hook().store(&fail_with_eio);
    const auto made = make_relay_key(p.string());
    // Taken out before the assertions, since a failing ASSERT leaves the function at once, and the
    // second attempt below has to run without it.
    fail_point_hook().store(nullptr);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "couldn't write a new secret key to " + p.string());
    // The whole directory must be empty, which covers the temporary file as well as the key's own
    // name.
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "a failed write left a file";
    ASSERT_TRUE(make_relay_key(p.string()).ok());
  }
}

// ---- crash and race children ----

constexpr const char* kChildEnv = "KAVRO_RELAY_KEY_CHILD";

// "log - <path>": make the key with the logger on.
// "kill <point> <path>": SIGKILL at the point. "race <go file> <path>": wait at
// the link until the go file exists, then report "ok <pubkey>" or "err <message>".
std::string g_child_point;
// Polled by wait_for_go; the parent creates this file to release both racing children.
std::string g_go_file;

// SIGKILL can't be caught, so no destructor or cleanup code runs, and the disk stays just as it
// was at that point.
int kill_at_point(const char* where) {
  if (g_child_point == where) ::kill(::getpid(), SIGKILL);
  return 0;
}

// Waits at the last point before the link, so both children can be brought to the same step. The
// "ready" line tells the parent that this one has arrived.
int wait_for_go(const char* where) {
  if (std::strcmp(where, "relay_key.synced") != 0) return 0;
  test::child_write_all(3, "ready\n");
  while (!fs::exists(g_go_file)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

KAVRO_CHILD_TEST(RelayKeyChild, Make, kChildEnv) {
  std::istringstream in(std::getenv(kChildEnv));
  // The words are split at white space, so a path in the spec must not contain any.
  std::string mode, arg, path;
  in >> mode >> arg >> path;
  if (mode == "log") {
    // The logger writes to standard output: send it to the parent's pipe.
    ::dup2(3, STDOUT_FILENO);
    if (!log::setup("info", false).ok()) test::child_fail("child", "log setup failed");
  } else if (mode == "kill") {
    g_child_point = arg;
    fail_point_hook().store(&kill_at_point);
  } else {
    g_go_file = arg;
    fail_point_hook().store(&wait_for_go);
  }
  const auto made = make_relay_key(path);
  // Not reached when a kill point strikes. The parent tells the outcomes apart by the "ok " or
  // "err " at the start.
  test::child_write_all(3, made.ok() ? "ok " + made->pubkey_hex() + "\n" : "err " + made.error().message() + "\n");
}

struct ChildEnd {
  std::string output;
  // The raw value from waitpid, to be read with WIFEXITED, WIFSIGNALED and the related macros.
  int status = 0;
};

// Reads to the end of the pipe before waiting for the child. In the other order, a child with more
// output than the pipe holds would block in its write while the parent waited for its exit.
ChildEnd finish(const test::Spawned& child) {
  ChildEnd end;
  char buf[512];
  ssize_t n;
  // A read interrupted by a signal is tried again; end of file or another error ends the loop.
  while ((n = ::read(child.read_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) end.output.append(buf, static_cast<size_t>(n));
  ::close(child.read_fd);
  ::waitpid(child.pid, &end.status, 0);
  return end;
}

TEST(RelayKeyCrashTest, MakingAKeyLogsWhereItWent) {
  ScratchDir scratch;
  const fs::path p = scratch.path() / "relay.key";
  // The dash fills the second word, which log mode doesn't use, so that the path is still read as
  // the third.
  const test::Spawned child = test::spawn_self("RelayKeyChild.Make", kChildEnv, "log - " + p.string());
  ASSERT_GE(child.pid, 0) << child.error;
  const ChildEnd end = finish(child);
  ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.output;
  // Starts at the level, so whatever the logger writes before it on the line is left open.
  EXPECT_NE(end.output.find(" INFO kavro_relay::key: made a new secret key in " + p.string() + "\n"),
            std::string::npos)
      << end.output;
}

TEST(RelayKeyCrashTest, KillAtAnyPointNeverLeavesAPartialKeyFile) {
  // Listed in the order in which a key is made, from the new temporary to its removal after the
  // link.
  const char* points[] = {"relay_key.created", "relay_key.written", "relay_key.synced", "relay_key.linked",
                          "relay_key.unlinked"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    ScratchDir scratch;
    const fs::path p = scratch.path() / "keys" / "relay.key";
    const test::Spawned child =
        test::spawn_self("RelayKeyChild.Make", kChildEnv, std::string("kill ") + point + " " + p.string());
    ASSERT_GE(child.pid, 0) << child.error;
    const ChildEnd end = finish(child);
    // Also proves that the point was reached: with a misspelled name the child would finish
    // normally and the checks below would show nothing.
    ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << "the child wasn't killed";

    // Either no key yet, and the next start makes one despite any leftover
    // temporary, or a whole one that loads.
    const auto loaded = load_relay_key(p.string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().report();
    // The key's own name appears only with the link, so a kill at one of the first three points
    // must load as no key, and at the last two as a whole one.
    const bool linked = std::strcmp(point, "relay_key.linked") == 0 || std::strcmp(point, "relay_key.unlinked") == 0;
    EXPECT_EQ(loaded->has_value(), linked);
    if (!loaded->has_value()) {
      const auto made = make_relay_key(p.string());
      ASSERT_TRUE(made.ok()) << made.error().report();
      const auto again = load_relay_key(p.string());
      ASSERT_TRUE(again.ok() && again->has_value());
      EXPECT_EQ((*again)->pubkey_hex(), made->pubkey_hex());
    }
  }
}

TEST(RelayKeyCrashTest, OfTwoRacingProcessesOneMakesTheKeyAndTheOtherFails) {
  ScratchDir scratch;
  const fs::path p = scratch.path() / "relay.key";
  const fs::path go = scratch.path() / "go";
  const std::string spec = "race " + go.string() + " " + p.string();
  test::Spawned a = test::spawn_self("RelayKeyChild.Make", kChildEnv, spec);
  test::Spawned b = test::spawn_self("RelayKeyChild.Make", kChildEnv, spec);
  ASSERT_GE(a.pid, 0) << a.error;
  ASSERT_GE(b.pid, 0) << b.error;
  // Both hold a whole, synced temporary before either links it.
  for (const test::Spawned* c : {&a, &b}) {
    // Read a byte at a time up to the newline, so that nothing of the later report is taken from
    // the pipe before finish reads it.
    std::string line;
    char ch;
    while (::read(c->read_fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ASSERT_EQ(line, "ready");
  }
  // The file's existence is the signal, so its contents don't matter.
  test::write_bytes(go, "");
  const ChildEnd ends[] = {finish(a), finish(b)};

  int made = 0, failed = 0;
  std::string winner;
  for (const ChildEnd& e : ends) {
    ASSERT_TRUE(WIFEXITED(e.status)) << e.output;
    if (e.output.rfind("ok ", 0) == 0) {
      ++made;
      // Skips the three characters of "ok " and takes the 64 hex digits, leaving out the newline.
      winner = e.output.substr(3, 64);
    } else {
      ++failed;
      EXPECT_EQ(e.output, "err couldn't write a new secret key to " + p.string() + "\n");
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(failed, 1);
  const auto loaded = load_relay_key(p.string());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  // The stored key must be the one the winner reported, so the loser can't have overwritten it.
  EXPECT_EQ((*loaded)->pubkey_hex(), winner);
  // The go file lies in the same directory and would otherwise count as a leftover.
  fs::remove(go);
  EXPECT_TRUE(others_in(scratch.path(), "relay.key").empty()) << "the losing process left its temporary";
}

}  // namespace
}  // namespace kavro
