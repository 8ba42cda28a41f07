// The real binary, run as a user would: argv, environment and config files in; exit
// status, standard output and standard error out.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/lock.h"
#include "config/config.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/paths.h"

namespace kavro {
namespace {

using test::Environment;
using test::Outcome;
using test::TempDir;

const std::string kBinary = test::relay_binary();
// The last place the search for a config file looks. It lies outside the test's directory, so no
// test can create or remove it.
const std::string kSystemFile = "/etc/kavro-relay/kavro-relay.toml";
const std::string kUrl = "url = \"wss://relay.example.com/\"\n";
// serve takes the lock and opens the database, then ends at its first bind:
// 192.0.2.1 (an address kept for documentation) is on no interface here.
const std::string kServeEnds = "search = false\nbind = \"192.0.2.1:9\"\n";
// The whole of standard error when serve gets as far as its bind. Tests compare it exactly, so a
// run that ends with it has passed the config, the lock and the database.
const std::string kBindRefused =
    "Error: couldn't listen on 192.0.2.1:9\n\nCaused by:\n    Cannot assign requested address (os error 99)\n";

// True for anything at that path, not just a regular file; a path that can't be examined counts as
// absent.
bool system_file_exists() {
  struct stat st;
  return stat(kSystemFile.c_str(), &st) == 0;
}

// The report when the search finds nothing. The caller joins the candidates with " or " in the
// order they were tried, and may leave "{T}" in them for with_dir to fill in later.
std::string no_config_file(const std::string& candidates) {
  return "Error: no config file at " + candidates +
         "; write one with url set (kavro-relay.example.toml lists every setting), or name one with --config\n";
}

// Replaces every "{T}" with the test's directory.
std::string with_dir(std::string s, const std::string& dir) {
  // The search starts over from the front after each replacement, so dir must not itself contain
  // "{T}" or the loop would not end. With dir "/tmp/x", "{T}/a or {T}/b" becomes "/tmp/x/a or
  // /tmp/x/b"; 3 is the length of the mark.
  for (size_t at; (at = s.find("{T}")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Gives each test its own directory, an empty home inside it and a small environment. Tests write
// config files into t_, start the binary through run, and compare the Outcome; those that need
// more control, such as a closed descriptor or a process left running, fill in a test::Command
// themselves.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    home_ = t_.mkdir("home");
    // HOME points into the test's directory so that neither a config file nor a data directory of
    // the person running the tests comes into play. NO_COLOR keeps the output plain enough to
    // compare as exact text.
    env_ = {{"NO_COLOR", "1"}, {"HOME", home_}};
  }

  // Fills in "{T}" in the arguments, the environment's values and the working directory, but not
  // in the environment's names. An empty cwd means the test's directory, so relative paths such as
  // "c.toml" are found there.
  Outcome run(std::vector<std::string> args, const Environment& env, const std::string& cwd = "") {
    test::Command c;
    c.argv = {kBinary};
    for (auto& a : args) c.argv.push_back(with_dir(a, t_.path()));
    for (const auto& [k, v] : env) c.env[k] = with_dir(v, t_.path());
    c.cwd = cwd.empty() ? t_.path() : with_dir(cwd, t_.path());
    return test::run(c);
  }
  Outcome run(std::vector<std::string> args) { return run(std::move(args), env_); }

  TempDir t_;
  std::string home_;
  Environment env_;
};

// ---- what the parser answers ----

TEST_F(Program, HelpAndVersionGoToStdoutUsageErrorsToStderr) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // empty: stdout must be empty
    std::string err_starts;  // empty: stderr must be empty
  };
  // Status 2 marks a usage error, and its text goes to standard error; help that was asked for
  // goes to standard output with status 0. A bare "config" prints the same help as "config --help"
  // but counts as an error. Help for serve is answered even though /nowhere.toml is named, so the
  // config file is not read first.
  const Case cases[] = {
      {{"--help"}, 0, "A high-performance Nostr relay", ""},
      {{"-h"}, 0, "A high-performance Nostr relay", ""},
      {{"help"}, 0, "A high-performance Nostr relay", ""},
      {{"--version"}, 0, "kavro-relay 2.5.2\n", ""},
      {{"-V"}, 0, "kavro-relay 2.5.2\n", ""},
      {{"config", "--help"}, 0, "Show the config file in use", ""},
      {{"-c", "/nowhere.toml", "serve", "--help"}, 0, "Run the relay", ""},
      {{"config"}, 2, "", "Show the config file in use"},
      {{"--bogus"}, 2, "", "error: unexpected argument '--bogus' found\n"},
      {{"config", "path", "extra"}, 2, "", "error: unexpected argument 'extra' found\n"},
      {{"nosuchcommand"}, 2, "", "error: "},
      {{"-c"}, 2, "", "error: "},
      {{"cancel"}, 2, "", "error: "},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << what;
    // Every string starts with "", so the prefix test alone would accept any output where none is
    // expected. Comparing the two emptiness checks closes that gap.
    EXPECT_TRUE(o.out.starts_with(c.out_starts) && o.out.empty() == c.out_starts.empty()) << what << "\n" << o.out;
    EXPECT_TRUE(o.err.starts_with(c.err_starts) && o.err.empty() == c.err_starts.empty()) << what << "\n" << o.err;
  }
}

// ---- config path ----

TEST_F(Program, ConfigPathNamesTheFileWithoutReadingIt) {
  // Several cases expect the search to fail, which it can't do where the system-wide file is
  // present.
  if (system_file_exists()) GTEST_SKIP() << kSystemFile << " exists on this machine";
  // This file and the one in home are broken on purpose: a command that parsed them would fail
  // instead of printing the path.
  t_.write("invalid.toml", "this is = = not toml");
  t_.write("home/.config/kavro-relay/kavro-relay.toml", "not [ toml");
  // Bait for the case with the relative HOME "cwdhome". Runs start in {T}, so a relay that
  // accepted a relative HOME would find this file and succeed where an error is expected.
  t_.write("cwdhome/.config/kavro-relay/kavro-relay.toml", kUrl);
  // Used in two ways: the relative "relxdg" must be ignored in favour of HOME, the absolute
  // "{T}/relxdg" must win over it.
  t_.write("relxdg/kavro-relay/kavro-relay.toml", kUrl);
  t_.mkdir("sub");

  const std::string home_file = "{T}/home/.config/kavro-relay/kavro-relay.toml";
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string cwd;  // empty: {T}
    int status;
    std::string out;
    std::string err;
  };
  // "." components are dropped but ".." is kept, since a/.. need not be the starting directory
  // when a is a symlink: "./a/../b/./c.toml" gives "{T}/a/../b/c.toml". A byte that isn't UTF-8 is
  // printed as U+FFFD, the bytes EF BF BD. An absolute XDG_CONFIG_HOME replaces the HOME candidate
  // rather than adding to it: with "{T}/xdg" the search fails although home holds a file.
  const Case cases[] = {
      // -c is taken as given, made absolute lexically, never looked at.
      {{"-c", "missing.toml", "config", "path"}, {}, "", 0, "{T}/missing.toml\n", ""},
      {{"-c", "invalid.toml", "config", "path"}, {}, "", 0, "{T}/invalid.toml\n", ""},
      {{"config", "path", "-c", "./a/../b/./c.toml"}, {}, "", 0, "{T}/a/../b/c.toml\n", ""},
      {{"--config", "../x.toml", "config", "path"}, {}, "{T}/sub", 0, "{T}/sub/../x.toml\n", ""},
      {{"-c", "/abs/./y.toml", "config", "path"}, {}, "", 0, "/abs/y.toml\n", ""},
      {{"-c", "raw\xFF.toml", "config", "path"}, {}, "", 0, "{T}/raw\xEF\xBF\xBD.toml\n", ""},
      // The search, with the files as they stand.
      {{"config", "path"}, {{"HOME", "{T}/home"}}, "", 0, home_file + "\n", ""},
      {{"config", "path"}, {{"HOME", "{T}/home"}, {"XDG_CONFIG_HOME", ""}}, "", 0, home_file + "\n", ""},
      {{"config", "path"}, {{"HOME", "{T}/home"}, {"XDG_CONFIG_HOME", "relxdg"}}, "", 0, home_file + "\n", ""},
      {{"config", "path"}, {{"HOME", "{T}/home"}, {"XDG_CONFIG_HOME", "{T}/relxdg"}}, "", 0,
       "{T}/relxdg/kavro-relay/kavro-relay.toml\n", ""},
      {{"config", "path"}, {{"HOME", "{T}/home"}, {"XDG_CONFIG_HOME", "{T}/xdg"}}, "", 1, "",
       no_config_file("{T}/xdg/kavro-relay/kavro-relay.toml or " + kSystemFile)},
      {{"config", "path"}, {{"HOME", "{T}/nohome"}}, "", 1, "",
       no_config_file("{T}/nohome/.config/kavro-relay/kavro-relay.toml or " + kSystemFile)},
      // HOME empty, relative or absent: as if unset, even with a file where it would point.
      {{"config", "path"}, {{"HOME", ""}}, "", 1, "", no_config_file(kSystemFile)},
      {{"config", "path"}, {{"HOME", "cwdhome"}}, "", 1, "", no_config_file(kSystemFile)},
      {{"config", "path"}, {}, "", 1, "", no_config_file(kSystemFile)},
  };
  for (const auto& c : cases) {
    // Starts from the case's own variables, not env_, whose HOME would spoil the cases that leave
    // it out. NO_COLOR goes into the copy only, so a failure message shows just what the case set.
    Environment env = c.env;
    env["NO_COLOR"] = "1";
    Outcome o = run(c.args, env, c.cwd);
    const std::string what = testing::PrintToString(c.args) + " " + testing::PrintToString(c.env);
    EXPECT_EQ(o.status, c.status) << what;
    // The expected text goes through with_dir as well, because the table is written before the
    // real directory is filled in.
    EXPECT_EQ(o.out, with_dir(c.out, t_.path())) << what;
    EXPECT_EQ(o.err, with_dir(c.err, t_.path())) << what;
  }
}

// ---- a config file that can't be used ----

const std::string kFileKeys =
    "one of `bind`, `metrics_bind`, `data_dir`, `map_size`, `lmdb_sync`, `url`, `public_url`, `name`, "
    "`description`, `pubkey`, `contact`, `software`, `icon`, `banner`, `secret_key_file`, `nip85`, "
    "`trends_interval`, `trends_expiration`, `max_message_size`, `max_subscriptions`, `max_filters`, "
    "`max_subid_length`, `default_limit`, `max_limit`, `max_filter_values`, `max_future_seconds`, "
    "`indexed_tags`, `history`, `history_excluded_kinds`, `history_max_versions`, `auth_kinds`, `search`, "
    "`search_excluded_kinds`, `search_commit_ms`, `nsfw_hashtags`, `negentropy`, `negentropy_max_events`, "
    "`wot_seeds`, `wot_damping`, `wot_full_trust`, `wot_min_weight`, `wot_budget`, `hot_half_life`, "
    "`rank_step`, `write_policy_plugin`, `write_policy_timeout_seconds`, `real_ip_header`, `log`, `tls`, `tor`";

// One unusable c.toml and the report it must cause. The name "dir" stands for a directory called
// c.toml; any other non-empty name is a file to write with the content.
struct BadFile {
  std::string name;
  std::string content;  // empty name: no file at all
  std::string err;      // the whole report
};

// Covers failures to read the file, to parse it, and to accept its values. Positions count from 1:
// in "map_size = -1" eleven characters come before the value, so the error points at column 12.
// The report for "url = " stops before the parser's own message and has no final newline, which
// makes the test compare it as a prefix only.
std::vector<BadFile> bad_files() {
  return {
      {"", "", "Error: couldn't read the config file c.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"dir", "", "Error: couldn't read the config file c.toml\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"c.toml", "name = \"caf\xE9\"\n",
       "Error: couldn't read the config file c.toml\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {"c.toml", "url = \n",
       "Error: c.toml is not a valid config file\n\nCaused by:\n    TOML parse error at line 1, column 7\n      |\n"
       "    1 | url = \n      |       ^\n    "},
      {"c.toml", kUrl + "zz = 1\n",
       "Error: c.toml is not a valid config file\n\nCaused by:\n    TOML parse error at line 2, column 1\n      |\n"
       "    2 | zz = 1\n      | ^\n    unknown field `zz`, expected " +
           kFileKeys + "\n"},
      {"c.toml", kUrl + "map_size = -1\n",
       "Error: c.toml is not a valid config file\n\nCaused by:\n    TOML parse error at line 2, column 12\n      |\n"
       "    2 | map_size = -1\n      |            ^\n    invalid value: integer `-1`, expected u64\n"},
      {"c.toml", "", "Error: in c.toml\n\nCaused by:\n    url must be set, eg url = \"wss://relay.example.com/\"\n"},
      {"c.toml", kUrl + "[tor.service]\nnum_intro_points = 30\n",
       "Error: in c.toml\n\nCaused by:\n    0: invalid tor.service\n    1: num_intro_points must be 1 to 20, not 30\n"},
      {"c.toml", kUrl + "log = \"info,=x\"\n",
       "Error: invalid log directives\n\nCaused by:\n    expected a target before \"=\" in \"=x\"\n"},
  };
}

// Each entry has the arguments its parser needs, so that the run fails with status 1 over the
// config file and not with 2 over usage. The empty entry names no command, which means serve.
const std::vector<std::vector<std::string>> kCommands = {
    {},
    {"serve"},
    {"check"},
    {"check", "--json"},
    {"config", "show"},
    {"delete", "--filter", "{}"},
    {"export"},
    {"salvage"},
    {"import"},
    {"deletions"},
    {"cancel", "1"},
    {"compact"},
    {"repack"},
    {"free-old"},
};

TEST_F(Program, EveryCommandButConfigPathNeedsAUsableConfigFile) {
  for (const auto& bad : bad_files()) {
    // A new directory for each bad file, so that the case with no file at all, and the one with a
    // directory, don't meet a c.toml from another round.
    TempDir dir;
    if (bad.name == "dir") mkdir((dir.path() + "/c.toml").c_str(), 0755);
    else if (!bad.name.empty()) dir.write(bad.name, bad.content);
    for (const auto& command : kCommands) {
      std::vector<std::string> args = {"-c", "c.toml"};
      args.insert(args.end(), command.begin(), command.end());
      Outcome o = run(args, env_, dir.path());
      const std::string what = testing::PrintToString(command) + " with " + testing::PrintToString(bad.content);
      EXPECT_EQ(o.status, 1) << what;
      EXPECT_EQ(o.out, "") << what;
      EXPECT_TRUE(o.err.starts_with(bad.err)) << what << "\n" << o.err;
      // A report that ends in a newline is complete, so nothing may follow it; one without is only
      // the known beginning.
      if (bad.err.ends_with("\n")) {
        EXPECT_EQ(o.err, bad.err) << what;
      }
    }
    // The data directory was never made: nothing ran.
    struct stat st;
    EXPECT_NE(stat((home_ + "/.local").c_str(), &st), 0);
    // The exception in the test's name: config path answers for the same file that stopped every
    // other command.
    Outcome path = run({"-c", "c.toml", "config", "path"}, env_, dir.path());
    EXPECT_EQ(path.status, 0);
    EXPECT_EQ(path.out, dir.path() + "/c.toml\n");
  }
}

TEST_F(Program, AFileThatCantBeReadForLackOfPermission) {
  // Permissions don't bind root, so as root the relay runs as nobody.
  const bool root = geteuid() == 0;
  // Another user must be able to enter the test's directory, or the relay would be refused there
  // before it reached the path under test.
  ASSERT_EQ(chmod(t_.path().c_str(), 0755), 0);
  const std::string file = t_.write("xdg/kavro-relay/kavro-relay.toml", kUrl);
  const std::string denied = "\n\nCaused by:\n    Permission denied (os error 13)\n";
  // Builds the command by hand because run can't change the user. The working directory is "/",
  // which that user can enter, and the file is found through XDG_CONFIG_HOME rather than named
  // with -c.
  auto as_user = [&](std::vector<std::string> args) {
    test::Command c;
    c.argv = {kBinary};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", t_.path() + "/xdg"}};
    c.cwd = "/";
    if (root) {
      c.uid = 65534;
      c.gid = 65534;
    }
    return test::run(c);
  };
  if (root) {
    // Tries the binary as that user before any mode is changed. Status 127 means it could not be
    // started, for instance because the build directory is closed to others, and then the test
    // could show nothing about config files.
    Outcome probe = as_user({"--version"});
    if (probe.status == 127) GTEST_SKIP() << "nobody can't run the binary here: " << probe.err;
  }
  // First the file itself can't be opened, then its directory can't be searched, so that even
  // looking up the file fails. In both rounds the relay must stay with this candidate and report
  // it, not take it for missing and move on to the next.
  for (const std::string& locked : {file, t_.path() + "/xdg/kavro-relay"}) {
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    Outcome shown = as_user({"config", "show"});
    EXPECT_EQ(shown.status, 1) << locked;
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "Error: couldn't read the config file " + file + denied) << locked;
    Outcome path = as_user({"config", "path"});
    EXPECT_EQ(path.status, 0) << locked << path.err;
    EXPECT_EQ(path.out, file + "\n");
    // Gives access back before the next round, which would otherwise test two locked paths at
    // once.
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  }
}

// ---- config show ----

TEST_F(Program, ConfigShowPrintsTheSettingsUnderAComment) {
  // data_dir is relative on purpose: it is taken from the config file's directory, not the working
  // directory, so it must come out as {T}/etc/data.
  const std::string text = kUrl + "data_dir = \"data\"\nname = \"Mine\"\n[tor]\nenabled = true\n[tor.service]\nnum_intro_points = 4\n";
  t_.write("etc/c.toml", text);
  t_.mkdir("sub");

  auto file = parse_file(text);
  ASSERT_TRUE(file);
  // The expected document is made in this process by the relay's own config code, so the runs
  // below check that the binary prints that same text. The data_dir line is checked separately, as
  // a mistake in the shared code would show on both sides.
  auto config = settings_from_file(std::move(file).value(), t_.path() + "/etc/c.toml", UserDirs{});
  ASSERT_TRUE(config) << config.error().report();
  const std::string document = config->to_toml();
  EXPECT_NE(document.find("data_dir = \"" + t_.path() + "/etc/data\""), std::string::npos);

  struct Case {
    std::string given;
    std::string cwd;
    std::string shown;
  };
  const Case cases[] = {
      {"etc/c.toml", "{T}", "{T}/etc/c.toml"},
      {"./etc/./c.toml", "{T}", "{T}/etc/c.toml"},
      {"../etc/c.toml", "{T}/sub", "{T}/sub/../etc/c.toml"},
      {"{T}/etc/c.toml", "/", "{T}/etc/c.toml"},
  };
  // The document is the same in every case, wherever the relay starts. Only the path in the
  // comment line follows the way the file was named: "../etc/c.toml" from sub keeps its "..",
  // while data_dir still reads {T}/etc/data.
  for (const auto& c : cases) {
    Outcome o = run({"-c", c.given, "config", "show"}, env_, c.cwd);
    EXPECT_EQ(o.status, 0) << c.given << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, with_dir("# The settings in effect, from " + c.shown + "\n", t_.path()) + document) << c.given;
  }

  // The same settings found through XDG_CONFIG_HOME.
  t_.write("xdg/kavro-relay/kavro-relay.toml", text);
  // The file now lies in another directory, so data_dir differs and the output can't be compared
  // with document as a whole.
  Outcome o = run({"config", "show"}, {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", "{T}/xdg"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("# The settings in effect, from " + t_.path() + "/xdg/kavro-relay/kavro-relay.toml\n"));
  EXPECT_NE(o.out.find("data_dir = \"" + t_.path() + "/xdg/kavro-relay/data\"\n"), std::string::npos);
}

TEST_F(Program, ConfigShowOutputReadsBackToTheSameOutput) {
  // Values that are easy to lose on the way out and back: 18446744073709551615 is the largest
  // 64-bit unsigned number, beyond a signed one; the empty strings must not vanish; and, this
  // being a raw string, the \n in contact reaches the relay as a TOML escape that has to be
  // written as one again.
  t_.write("c.toml", kUrl + R"(
pubkey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
map_size = 18446744073709551615
icon = ""
metrics_bind = ""
wot_damping = 0.3
rank_step = 2
contact = "line\nbreak"
[tls]
enabled = true
email = "ops@example.com"
[tor]
enabled = true
port = 8080
[tor.client.channel]
padding = "none"
[tor.service.rate_limit_at_intro]
rate = 5
burst = 10
)");
  Outcome first = run({"-c", "c.toml", "config", "show"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Drops the first line, the comment that names the file, as it must differ between the two runs.
  const std::string body = first.out.substr(first.out.find('\n') + 1);
  // The copy goes into another directory, so a path printed relative would resolve differently
  // there and show up in the second output.
  t_.write("again/shown.toml", body);
  Outcome second = run({"-c", "again/shown.toml", "config", "show"});
  ASSERT_EQ(second.status, 0) << second.err << body;
  EXPECT_EQ(second.out, "# The settings in effect, from " + t_.path() + "/again/shown.toml\n" + body);
}

// ---- the commands of this build ----

TEST_F(Program, CommandsNotInThisBuildSaySo) {
  t_.write("c.toml", kUrl + "data_dir = \"data\"\n" + kServeEnds);
  struct Case {
    std::vector<std::string> command;
    std::string name;
  };
  const Case cases[] = {
      {{"serve"}, "serve"},         {{}, "serve"},
  };
  // The second case names no command and must behave just as serve does, down to the same log line
  // and error.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-c", "c.toml"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << c.name;
    // serve opens the database first and says so.
    if (c.name == "serve")
      EXPECT_TRUE(o.out.ends_with(" INFO kavro_relay: opened LMDB at " + t_.path() + "/data/db\n")) << o.out;
    else
      EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err,
              c.name == "serve" ? kBindRefused : "Error: the " + c.name + " command is not available in this build\n")
        << c.name;
  }
  // Only serve took the lock, and so made the database directory.
  struct stat st;
  EXPECT_EQ(stat((t_.path() + "/data/db/kavro-relay.lock").c_str(), &st), 0);
}

// ---- the database lock ----

// A process holding the lock on the file, as another relay would.
class Holder {
 public:
  // Forks a child that takes the lock, and returns once the child has it or has failed. The child
  // writes one byte into a pipe after flock succeeds; the directory must exist, the file need not.
  // Callers check held() before relying on it, as a failed fork, open or flock only leaves it
  // false.
  explicit Holder(const std::string& lock_file) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(lock_file.c_str(), O_WRONLY | O_CREAT, 0666);
      // _exit ends the child without running the test program's exit handlers or flushing its
      // copied buffers. It also closes the pipe, which the parent reads as end of file.
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      // The lock lasts as long as the descriptor stays open, so the child just sleeps. pause
      // returns after a handled signal, hence the loop.
      for (;;) pause();
    }
    // The parent's copy of the write end has to go before the read: while it is open, a child that
    // failed would never show as end of file and the read would hang.
    close(ready[1]);
    char c;
    held_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Holder() { kill(); }
  bool held() const { return held_; }
  // Lets the lock go the way a crash would. Waiting for the child means that it has ended, and its
  // lock with it, when this returns. Setting pid_ to -1 makes a second call, such as the
  // destructor's, do nothing, and the check above keeps -1 from reaching ::kill, where it would
  // address every process it may signal.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(Program, ServeWaitsWithOneLineWhileTheLockIsHeld) {
  t_.write("c.toml", kUrl + "data_dir = \"data\"\n" + kServeEnds);
  // The holder opens the lock file before the relay has run, so the database directory must be
  // made here.
  const std::string lock_file = t_.mkdir("data/db") + "/kavro-relay.lock";
  const std::string waiting = " INFO kavro_relay::control: waiting for the lock on " + lock_file +
                              ": a kavro-relay delete, or another relay, is using the database\n";
  for (const std::vector<std::string>& command : {std::vector<std::string>{"serve"}, std::vector<std::string>{}}) {
    Holder holder(lock_file);
    ASSERT_TRUE(holder.held());
    test::Command c;
    c.argv = {kBinary, "-c", "c.toml"};
    c.argv.insert(c.argv.end(), command.begin(), command.end());
    c.env = env_;
    c.cwd = t_.path();
    auto relay = test::Child::start(c);
    // Seeing the line proves that the relay has reached the lock; only then does it mean something
    // that it is still running.
    ASSERT_TRUE(relay.wait_for_out(waiting)) << relay.out_so_far() << relay.err_so_far();
    EXPECT_TRUE(relay.running()) << "it stopped waiting while the lock was held";
    // Must come before wait, since the relay stays blocked for as long as the lock is held. Once
    // it is free, serve opens the database and ends at its bind with status 1.
    holder.kill();
    Outcome o = relay.wait();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(count(o.out, "waiting for the lock"), 1u) << o.out;
    // Plain lines: a timestamp, the level, the target, the message; the
    // waiting line first, the one that says the database is open last.
    const size_t first = o.out.find('\n');
    ASSERT_NE(first, std::string::npos) << o.out;
    EXPECT_TRUE(o.out.substr(0, first + 1).ends_with(waiting)) << o.out;
    EXPECT_TRUE(o.out.ends_with(" INFO kavro_relay: opened LMDB at " + t_.path() + "/data/db\n")) << o.out;
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
    // Fixes the width of the timestamp: a form such as 2024-01-01T00:00:00.123456Z has 26
    // characters before the Z, so six digits of fraction. The second space pads INFO to the five
    // letters of the longest level names.
    EXPECT_EQ(o.out.find("Z  INFO "), 26u) << o.out;
    EXPECT_EQ(o.err, kBindRefused);
  }
}

TEST_F(Program, ServeTakesAFreeLockWithoutAWord) {
  // Free from the start, or after its holder was killed.
  t_.write("c.toml", kUrl + "data_dir = \"data\"\n" + kServeEnds);
  // The first round starts with no database directory. In the second, the holder is killed at the
  // end of its block and leaves the lock file behind, which must not count as a lock.
  for (int killed = 0; killed < 2; ++killed) {
    if (killed) {
      Holder holder(t_.mkdir("data/db") + "/kavro-relay.lock");
      ASSERT_TRUE(holder.held());
    }
    Outcome o = run({"-c", "c.toml", "serve"});
    EXPECT_EQ(o.status, 1);
    // No word about the lock.
    EXPECT_EQ(o.out.find("lock"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with(" INFO kavro_relay: opened LMDB at " + t_.path() + "/data/db\n")) << o.out;
    EXPECT_EQ(o.err, kBindRefused);
  }
}

TEST_F(Program, ServeRefusesATagNameItCantIndex) {
  // Checked once the lock is held, before the store would open; the lock is let go.
  t_.write("c.toml", kUrl + "data_dir = \"data\"\nindexed_tags = [\"proxy\", \"x\"]\n");
  Outcome o = run({"-c", "c.toml", "serve"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Tag names to index must be 2 to 64 bytes, not \"x\"\n");
  // ok() says that the attempt itself worked, has_value() that the lock was free to take. Had the
  // relay left a process holding it, the second check would fail.
  auto lock = try_lock_database(t_.path() + "/data/db");
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->has_value());
}

TEST_F(Program, ServeReportsALockItCantTake) {
  t_.write("c.toml", kUrl + "data_dir = \"data\"\n");
  // A regular file in the directory's place makes creating it fail, so serve ends before there is
  // a lock file to open.
  t_.write("data/db", "a file where the database directory goes");
  Outcome o = run({"-c", "c.toml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Could not create the database directory " + t_.path() +
                       "/data/db\n\nCaused by:\n    Not a directory (os error 20)\n");
}


TEST_F(Program, UsageLinesShowTheNameItWasStartedBy) {
  test::Command c;
  // The file to execute is given apart from argv[0], so the two can differ. The usage line shows
  // only the last component of argv[0], "relay-x" for "/some/where/relay-x".
  c.program = kBinary;
  c.argv = {"/some/where/relay-x", "--bogus"};
  c.env = env_;
  Outcome o = test::run(c);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("\nUsage: relay-x [OPTIONS] [COMMAND]\n"), std::string::npos) << o.err;
}

TEST_F(Program, AReaderThatWentAwayDoesNotKillIt) {
  t_.write("c.toml", kUrl + "data_dir = \"data\"\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-c", "c.toml", "config", "show"}}) {
    test::Command c;
    c.argv = {kBinary};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = env_;
    c.cwd = t_.path();
    // Writing to a pipe with no reader raises SIGPIPE, which by default ends the process. Both
    // ways of printing are tried, the parser's help and a command's own output.
    c.stdout_pipe_closed = true;
    Outcome o = test::run(c);
    // A death by signal n is reported as 128 + n, so SIGPIPE, 13, would appear as 141. Any
    // ordinary exit status passes; the test doesn't fix which one.
    EXPECT_LT(o.status, 128) << "ended by signal " << o.status - 128;
    EXPECT_GE(o.status, 0);
  }
}

// The pid of a process that /proc/locks shows blocked on an flock.
bool blocked_on_flock(pid_t pid) {
  const std::string locks = test::read_bytes("/proc/locks");
  // "->" marks a waiter, so a process that already holds its lock doesn't match. The space after
  // the pid keeps 12 from matching 123.
  return locks.find("-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ") != std::string::npos;
}

TEST_F(Program, AClosedStdoutNeverTakesAFileItOpens) {
  // Started with standard output closed, the relay must not let the config file or the
  // lock file take descriptor 1: the waiting line would be written into the lock file.
  t_.write("c.toml", kUrl + "data_dir = \"data\"\n" + kServeEnds);
  const std::string lock_file = t_.mkdir("data/db") + "/kavro-relay.lock";
  Holder holder(lock_file);
  ASSERT_TRUE(holder.held());
  test::Command c;
  c.argv = {kBinary, "-c", "c.toml", "serve"};
  c.env = env_;
  c.cwd = t_.path();
  // open returns the lowest free descriptor, so with 1 closed the first files the relay opens
  // could land there and receive whatever it prints.
  c.closed = {1};
  auto relay = test::Child::start(c);
  const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
  // With standard output closed there is no waiting line to watch for, so the kernel's lock table
  // is polled instead. The loop also ends if the relay exits or time runs out, and the check after
  // it tells these apart from success.
  while (!blocked_on_flock(relay.pid()) && relay.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(blocked_on_flock(relay.pid())) << relay.err_so_far();
  holder.kill();
  Outcome o = relay.wait();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kBindRefused);
  // The holder locks the file without writing to it, so any content would be the relay's log gone
  // astray.
  EXPECT_EQ(test::read_bytes(lock_file), "");
}

}  // namespace
}  // namespace kavro
