/*
 * Checks the logger in three layers: how directive text becomes a filter that decides by target
 * and level, the exact bytes of a formatted line, and the behaviour once setup has installed it.
 * The first two run in the test process on plain values. Installing changes the whole process, so
 * those tests hand a body to run_child, which forks, captures both output streams through pipes
 * and returns them with the wait status. A failed check in the child ends it with an exit code of
 * its own, since the parent learns of it only through that status and the output.
 */
#include "log/log.h"
#include "log/engine_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::log {
namespace {

// Compared as a whole, both as the parser's own error and as the cause under setup's error, so a
// change of wording there has to be made here too.
constexpr std::string_view kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// The shape of the relay's default: everything at info, the search engine and the
// Tor client quieter.
constexpr std::string_view kDefault =
    "info,skarvel=warn,onionc=warn,onionc_=warn,onionc_hs=error,onionc_circ::hspool=error";

// A parse failure is recorded without stopping the test, and a default Filter stands in, so the
// remaining rows of a table still run. The error is read only when there is one.
Filter parsed(std::string_view text) {
  auto f = Filter::parse(text);
  EXPECT_TRUE(f.ok()) << text << ": " << (f.ok() ? "" : f.error().message());
  return f.ok() ? std::move(f).value() : Filter();
}

// ---- directives and filtering ----

struct FilterCase {
  std::string_view directives;
  std::string_view target;
  Level level;
  bool written;
};

// Targets match by plain prefix, not by whole path segment, so skarvel=warn also covers
// skarvel_columnar. Among the matches the longest decides: onionc_hs fits onionc, onionc_ and
// onionc_hs, and the last one's error level refuses a warning. Level names ignore case, and digits
// run from 0 for off through 3 for info to 5 for trace.
TEST(Filter, DecidesLikeTheDirectivesSay) {
  const FilterCase cases[] = {
      {kDefault, "kavro_relay::control", Level::Info, true},
      {kDefault, "kavro_relay::control", Level::Debug, false},
      {kDefault, "skarvel", Level::Info, false},
      {kDefault, "skarvel", Level::Warn, true},
      {kDefault, "skarvel_columnar", Level::Warn, true},
      {kDefault, "skarvel_columnar", Level::Info, false},
      {kDefault, "onionc_hs", Level::Warn, false},
      {kDefault, "onionc_hs", Level::Error, true},
      {kDefault, "onionc_circ::hspool::x", Level::Warn, false},
      {kDefault, "onionc_circ::other", Level::Warn, true},
      // No directives: nothing at all.
      {"", "kavro_relay::control", Level::Error, false},
      {"  ", "kavro_relay::control", Level::Error, false},
      {"debug,skarvel=warn", "kavro_relay::control", Level::Debug, true},
      {"debug,skarvel=warn", "kavro_relay::control", Level::Trace, false},
      {"debug,skarvel=warn", "skarvel_support", Level::Error, true},
      {"debug,skarvel=warn", "skarvel_support", Level::Warn, true},
      {"debug,skarvel=warn", "skarvel_support", Level::Info, false},
      {"debug,skarvel=warn", "skarvel", Level::Debug, false},
      {"info,kavro_relay::control=off", "kavro_relay::control", Level::Error, false},
      {"info,kavro_relay::control=off", "kavro_relay::config", Level::Info, true},
      {"INFO", "kavro_relay::x", Level::Info, true},
      {"InFo", "kavro_relay::x", Level::Debug, false},
      {"3", "kavro_relay::x", Level::Info, true},
      {"3", "kavro_relay::x", Level::Debug, false},
      {"skarvel=5", "skarvel", Level::Trace, true},
      {"skarvel=0", "skarvel", Level::Error, false},
      {"skarvel=OFF", "skarvel", Level::Error, false},
      // Same target: the later directive replaces the earlier.
      {"info,warn", "kavro_relay::x", Level::Info, false},
      {"info,warn", "kavro_relay::x", Level::Warn, true},
      {"skarvel=error,skarvel=debug", "skarvel", Level::Debug, true},
      // Empty pieces and white space at the ends of a piece.
      {",info", "kavro_relay::x", Level::Info, true},
      {"info,,skarvel=warn", "skarvel", Level::Info, false},
      {"info,", "kavro_relay::x", Level::Info, true},
      {" debug , \tskarvel=warn ", "skarvel", Level::Info, false},
      {" debug , \tskarvel=warn ", "kavro_relay::x", Level::Debug, true},
      // A target alone: every level, but only for that target.
      {"kavro_relay::control", "kavro_relay::control", Level::Trace, true},
      {"kavro_relay::control", "kavro_relay::config", Level::Error, false},
      // The longest target decides, whatever the order.
      {"kavro_relay::control=error,kavro_relay=debug", "kavro_relay::control", Level::Warn, false},
      {"kavro_relay::control=error,kavro_relay=debug", "kavro_relay::config", Level::Debug, true},
      {"trace,kavro_relay=warn", "kavro_relay::x", Level::Info, false},
      {"trace,kavro_relay=warn", "other", Level::Trace, true},
      // A word that isn't a level is a target, and "off" writes nothing.
      {"verbose", "verbose::x", Level::Trace, true},
      {"off", "kavro_relay::x", Level::Error, false},
  };
  for (const FilterCase& c : cases) {
    const Filter f = parsed(c.directives);
    EXPECT_EQ(f.enabled(c.target, c.level), c.written)
        << "directives \"" << c.directives << "\", target " << c.target << ", level " << int(c.level);
  }
}

// The maximum is taken over the directives left after replacement, whatever their targets. A bare
// target counts as trace, so "info,kavro_relay::control" gives Trace, while in "trace,warn" both
// have the empty target and only warn is left.
TEST(Filter, MaxLevelIsTheMostVerboseAllowedAfterReplacement) {
  const std::pair<std::string_view, Level> cases[] = {
      {"", Level::Off},
      {kDefault, Level::Info},
      {"info,kavro_relay::control", Level::Trace},
      {"warn,kavro_relay::control=off", Level::Warn},
      {"trace,warn", Level::Warn},
      {"off", Level::Off},
  };
  for (const auto& [text, max] : cases) EXPECT_EQ(parsed(text).max_level(), max) << text;
}

// Four directives become two: debug replaces info under the empty target, and error replaces warn
// under skarvel. A directive without a target is stored with an empty one.
TEST(Filter, SameTargetIsFoldedIntoOneDirective) {
  const Filter f = parsed("info,skarvel=warn,debug,skarvel=error");
  ASSERT_EQ(f.directives().size(), 2u);
  EXPECT_EQ(f.directives()[0].target, "");
  EXPECT_EQ(f.directives()[0].level, Level::Debug);
  EXPECT_EQ(f.directives()[1].target, "skarvel");
  EXPECT_EQ(f.directives()[1].level, Level::Error);
}

// One bad directive refuses the whole text, even between two good ones. Everything after the first
// equals sign is taken as the level, so skarvel=warn=x fails for the level "warn=x", whereas a
// malformed target fails with another reason.
TEST(Filter, RefusesWhatDoesNotParse) {
  // nullopt: any reason but the level one.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"skarvel=loud", kBadLevel},
      {"skarvel=", kBadLevel},
      {"skarvel=6", kBadLevel},
      {"skarvel=in fo", kBadLevel},
      {"skarvel=warn=x", kBadLevel},
      {"info,skarvel=nope,debug", kBadLevel},
      {"kavro relay", std::nullopt},
      {"a.b=info", std::nullopt},
      {"=info", std::nullopt},
      {"skarvel[search]=info", std::nullopt},
      {"skarvel[{q=1}]", std::nullopt},
      {"sk\xc3\xa5rvel", std::nullopt},
  };
  for (const auto& [text, reason] : cases) {
    auto f = Filter::parse(text);
    // Must hold before the error is read below, so a text that parses ends the test here.
    ASSERT_FALSE(f.ok()) << text;
    if (reason) EXPECT_EQ(f.error().message(), *reason) << text;
    else EXPECT_NE(f.error().message(), kBadLevel) << text;
  }
}

TEST(Setup, BadDirectivesFailWithTheParsersReasonAsCause) {
  // Fails before anything is installed, so this is safe in the test process.
  Status st = setup("info,skarvel=loud", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid log directives");
  // The parser's text is the only cause; the outer message stays general.
  EXPECT_EQ(st.error().causes(), std::vector<std::string>{std::string(kBadLevel)});
  // The level is still Off, which also shows that nothing else in this process has installed a
  // logger.
  EXPECT_EQ(g_max_level.load(), static_cast<uint8_t>(Level::Off));
}

// ---- the line ----

constexpr int64_t kStamp = 1797224400123456;  // 2026-12-14T05:00:00.123456Z

TEST(FormatLine, EachLevelPlainAndColoured) {
  struct Case {
    Level level;
    std::string_view plain;
    std::string_view colour;
  };
  // Level names are padded on the left to five characters, and the padding sits inside the colour
  // codes, so the columns line up with and without colour.
  const Case cases[] = {
      {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"},
      {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},
      {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_line(kStamp, c.level, {}, "kavro_relay::control", "hello there", {}, false),
              fmt::format("2026-12-14T05:00:00.123456Z {} kavro_relay::control: hello there\n", c.plain));
    // In colour the timestamp and the target are dimmed, and the target's colon is dimmed with it;
    // the message itself stays plain.
    EXPECT_EQ(format_line(kStamp, c.level, {}, "kavro_relay::control", "hello there", {}, true),
              fmt::format("\x1b[2m2026-12-14T05:00:00.123456Z\x1b[0m {} "
                          "\x1b[2mkavro_relay::control:\x1b[0m hello there\n",
                          c.colour));
  }
}

// Spans are joined by colons, outermost first, and come before the target. In colour only the part
// of a span before its brace is bold, so conn stands out and {id=7} doesn't; field names are
// italic and their equals signs dim.
TEST(FormatLine, SpansAndFields) {
  const std::vector<std::string> spans = {"conn{id=7}", "req"};
  const std::vector<Field> fields = {field("path", "a \"b\""), field("n", 42)};
  EXPECT_EQ(format_line(kStamp, Level::Warn, spans, "kavro_relay::x", "slow", fields, false),
            "2026-12-14T05:00:00.123456Z  WARN conn{id=7}:req: kavro_relay::x: slow "
            "path=\"a \\\"b\\\"\" n=42\n");
  EXPECT_EQ(format_line(kStamp, Level::Warn, spans, "kavro_relay::x", "slow", fields, true),
            "\x1b[2m2026-12-14T05:00:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[1mconn\x1b[0m{id=7}:\x1b[1mreq\x1b[0m: \x1b[2mkavro_relay::x:\x1b[0m slow "
            "\x1b[3mpath\x1b[0m\x1b[2m=\x1b[0m\"a \\\"b\\\"\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m42\n");
}

TEST(FormatLine, TimestampEdges) {
  // The second case is a leap day in a century year, which exists because 2000 divides by 400, and
  // its 42 microseconds need leading zeros. The third swaps the fraction 123456 for 999999 to
  // reach the last microsecond of the same second. A time before 1970 gives a placeholder, and the
  // rest of the line is still written.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {951782400000042, "2000-02-29T00:00:00.000042Z"},
      {kStamp + 999999 - 123456, "2026-12-14T05:00:00.999999Z"},
      {-1, "<unknown time>"},
  };
  for (const auto& [micros, stamp] : cases) {
    EXPECT_EQ(format_line(micros, Level::Error, {}, "t", "m", {}, false), fmt::format("{} ERROR t: m\n", stamp));
    EXPECT_EQ(format_line(micros, Level::Error, {}, "t", "m", {}, true),
              fmt::format("\x1b[2m{}\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mt:\x1b[0m m\n", stamp));
  }
}

TEST(Field, ValuesInDebuggingForm) {
  // Strings are quoted and escaped, numbers stand bare. The smallest int64_t is spelled as a
  // subtraction because its digits without the sign don't fit the type, and the largest uint64_t
  // would come out as -1 if it passed through a signed one.
  const std::pair<Field, std::string_view> cases[] = {
      {field("s", "plain"), "\"plain\""},
      {field("s", std::string("a\nb\\")), "\"a\\nb\\\\\""},
      {field("i", -5), "-5"},
      {field("i", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {field("u", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {field("port", static_cast<uint16_t>(8080)), "8080"},
      {field("size", size_t{3}), "3"},
  };
  for (const auto& [f, value] : cases) EXPECT_EQ(f.value, value) << f.name;
}

TEST(Colour, FromNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied before the variable is changed, since setenv and unsetenv may invalidate the pointer
  // getenv returned. The copy is put back at the end, so later tests in this process see the
  // environment they started with.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Only a non-empty value that is valid UTF-8 turns colour off; what it says doesn't matter, and
  // an empty one counts as unset.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, true},
      {"", true},
      {"1", false},
      {"no thanks", false},
      {"\xff\xfe", true},  // not valid UTF-8: ignored
  };
  for (const auto& [value, colour] : cases) {
    // setenv needs a terminated string, which a string_view doesn't promise, hence the copy.
    if (value) setenv("NO_COLOR", std::string(*value).c_str(), 1);
    else unsetenv("NO_COLOR");
    EXPECT_EQ(colour_from_environment(), colour) << (value ? *value : "unset");
  }
  if (old) setenv("NO_COLOR", old->c_str(), 1);
  else unsetenv("NO_COLOR");
}

// ---- the installed logger, in a child process (it can be installed only once) ----

struct Child {
  std::string out;
  std::string err;
  // The raw status from waitpid, not the exit code: on Linux _exit(3) shows up here as 3 * 256 =
  // 768. Read it with WIFEXITED and its companions.
  int status = 0;
};

// Runs `body` in a forked child whose standard output and error are pipes read here.
Child run_child(const std::function<void()>& body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) ADD_FAILURE() << "pipe";
  // Text still buffered in stdio would be copied into the child by fork and could be flushed a
  // second time, into the pipe.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The copies made by dup2 stay open; the originals go, so that a body closing its standard
    // output really closes the last write end the child holds.
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    body();
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // test run.
    _exit(0);
  }
  // As long as the parent holds a write end, its reads would never report end of file and the loop
  // below wouldn't finish.
  close(out[1]);
  close(err[1]);
  Child c;
  // Both pipes are watched together. Reading one to its end first could hang: the child would
  // block on the other once it was full, and never close the first.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll";
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so a closed pipe gets to read, which returns 0 and retires it
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Comes after the pipes are drained; waiting first could block for good on a child stuck writing
  // to a full pipe.
  waitpid(pid, &c.status, 0);
  return c;
}

// Splits at newlines and drops them. Text after the last newline isn't returned but fails the
// check: "a\nb" gives only "a", with start at 2 and size 3. Empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output doesn't end with a newline";
  return lines;
}

// The line without its timestamp, after checking the timestamp's form.
std::string after_timestamp(const std::string& line) {
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  // The stamp is 27 characters, 10 for the date, 1 for the T, 8 for the time, 7 for the fraction
  // and 1 for the Z; the space after it makes 28.
  if (line.size() < 28 || !std::regex_match(line.substr(0, 28), stamp)) {
    ADD_FAILURE() << "no timestamp: " << line;
    return line;
  }
  return line.substr(28);
}

// False for a child killed by a signal as well as for one that left with a code other than 0.
bool exited_ok(const Child& c) { return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0; }

TEST(Installed, FiltersAndWritesToStandardOutput) {
  const Child c = run_child([] {
    // Before set-up nothing is written, and a site asked then doesn't remember "no".
    static Site early("kavro_relay::early");
    bool before = early.enabled(Level::Info);
    KLOG(Error, "kavro_relay::control", "before set-up");
    emit(Level::Error, "kavro_relay::control", "direct, before set-up");

    // Each check in the child has its own exit code, so the status in the failure message tells
    // which one stopped it.
    if (!setup(kDefault, false).ok()) _exit(3);
    if (g_max_level.load() != static_cast<uint8_t>(Level::Info)) _exit(4);
    if (before || !early.enabled(Level::Info) || early.enabled(Level::Debug)) _exit(5);

    // Runs one KLOG site twice, so the second pass goes through a site that has already been
    // asked.
    for (int i = 0; i < 2; ++i) KLOG(Info, "kavro_relay::control", "waiting for the lock on {}", i);
    KLOG(Debug, "kavro_relay::control", "too verbose");
    KLOG(Info, "skarvel", "search engine chatter");
    KLOG(Warn, "skarvel_columnar", "segment {} is slow", "s1");
    emit(Level::Debug, "kavro_relay::control", "direct, below the filter");
    {
      // Spans last as long as their scope. Inner is declared second, so it ends first, and the
      // line after the block carries neither.
      Span outer("conn{id=1}");
      Span inner("req");
      emit(Level::Info, "kavro_relay::x", "direct", {field("n", 3)});
    }
    emit(Level::Info, "kavro_relay::x", "spans ended");
  });
  ASSERT_TRUE(exited_ok(c)) << "status " << c.status << "\n" << c.err;
  EXPECT_EQ(c.err, "");  // log lines never go to standard error
  const std::vector<std::string> lines = lines_of(c.out);
  std::vector<std::string> rest;
  for (const std::string& l : lines) rest.push_back(after_timestamp(l));
  // The lines missing here matter as much as those present: everything logged before set-up or
  // below its target's level must leave no trace.
  EXPECT_EQ(rest, (std::vector<std::string>{
                      " INFO kavro_relay::control: waiting for the lock on 0",
                      " INFO kavro_relay::control: waiting for the lock on 1",
                      " WARN skarvel_columnar: segment s1 is slow",
                      " INFO conn{id=1}:req: kavro_relay::x: direct n=3",
                      " INFO kavro_relay::x: spans ended",
                  }));
}

TEST(Installed, TheEnginesLinesPassTheSameDirectives) {
  const Child c = run_child([] {
    if (!setup(kDefault, false).ok()) _exit(3);
    const skarvel::LogSink sink = skarvel_sink();
    if (!sink.enabled(skarvel::LogLevel::Warn, "skarvel::indexer::merge")) _exit(4);
    if (sink.enabled(skarvel::LogLevel::Info, "skarvel::indexer::merge")) _exit(5);
    // Both lines go straight to write, without asking enabled first. Only the warning comes out,
    // so write applies the filter itself.
    sink.write(skarvel::LogLevel::Warn, "skarvel::indexer::merge", "merge of 2 segments failed");
    sink.write(skarvel::LogLevel::Info, "skarvel::indexer::merge", "below the filter");
  });
  ASSERT_TRUE(exited_ok(c)) << "status " << c.status << "\n" << c.err;
  const std::vector<std::string> lines = lines_of(c.out);
  ASSERT_EQ(lines.size(), 1u) << c.out;
  EXPECT_EQ(after_timestamp(lines[0]), " WARN skarvel::indexer::merge: merge of 2 segments failed");
}

TEST(Installed, EmptyDirectivesWriteNothing) {
  const Child c = run_child([] {
    // Empty directives are valid: setup succeeds and the maximum level stays Off, so even errors
    // are dropped.
    if (!setup("", false).ok()) _exit(3);
    if (g_max_level.load() != static_cast<uint8_t>(Level::Off)) _exit(4);
    KLOG(Error, "kavro_relay::control", "nothing");
    emit(Level::Error, "kavro_relay::control", "nothing either");
  });
  ASSERT_TRUE(exited_ok(c)) << "status " << c.status << "\n" << c.err;
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
}

TEST(Installed, ColourReachesTheLine) {
  const Child c = run_child([] {
    if (!setup("info", true).ok()) _exit(3);
    KLOG(Info, "kavro_relay::x", "hi");
  });
  ASSERT_TRUE(exited_ok(c)) << c.err;
  // The search starts at the space after the timestamp, which changes from run to run. The child's
  // output is a pipe, so colour here follows setup's argument and not whether a terminal is
  // attached.
  EXPECT_NE(c.out.find(" \x1b[32m INFO\x1b[0m \x1b[2mkavro_relay::x:\x1b[0m hi\n"), std::string::npos) << c.out;
}

TEST(Installed, SecondSetupStopsTheProgram) {
  const Child c = run_child([] {
    if (!setup("info", false).ok()) _exit(3);
    (void)setup("debug", false);
    // Reached only if the second setup returns; the child then exits normally and the signal check
    // below fails.
    _exit(0);
  });
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGABRT) << "status " << c.status;
  EXPECT_EQ(c.err, "Unable to install global subscriber\n");
}

TEST(Installed, UnwritableLineIsLostAndTheProgramGoesOn) {
  // Each function breaks standard output inside the child, before setup. Writes to /dev/full fail
  // as they would on a full disk.
  const std::pair<std::string_view, std::function<void()>> cases[] = {
      {"stdout closed", [] { close(STDOUT_FILENO); }},
      {"disk full", [] { dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); }},
  };
  for (const auto& [name, break_stdout] : cases) {
    const Child c = run_child([&breaks = break_stdout] {
      breaks();
      if (!setup("info", false).ok()) _exit(3);
      KLOG(Info, "kavro_relay::x", "first");
      KLOG(Warn, "kavro_relay::x", "second");
      // Written straight to standard error, past the logger, to show that the child got beyond
      // both lost lines.
      const std::string_view done = "went on\n";
      if (write(STDERR_FILENO, done.data(), done.size()) < 0) _exit(4);
    });
    ASSERT_TRUE(exited_ok(c)) << name << ": status " << c.status;
    const std::vector<std::string> err = lines_of(c.err);
    // One complaint for each of the two lost lines, then the child's own note.
    ASSERT_EQ(err.size(), 3u) << name << ":\n" << c.err;
    for (int i = 0; i < 2; ++i) EXPECT_NE(err[i].find("log line"), std::string::npos) << name << ": " << err[i];
    EXPECT_EQ(err[2], "went on") << name;
  }
}

TEST(Installed, LinesOfManyThreadsNeverInterleave) {
  // Longer than the pipe's atomic write size, so only the lock keeps them whole.
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  // Linux writes at most 4096 bytes to a pipe atomically.
  constexpr size_t kWidth = 6000;
  const Child c = run_child([] {
    if (!setup("info", false).ok()) _exit(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // Thread 0 fills its line with 'a', thread 7 with 'h', so a foreign piece inside a line is
        // recognised by its letter; the prints use 'P', which no thread has.
        const std::string body(kWidth, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) KLOG(Info, "kavro_relay::test", "{} {} {}", t, body, i);
      });
    // The program's own prints share the lock.
    threads.emplace_back([] {
      const std::string print = std::string(kWidth, 'P') + "\n";
      for (int i = 0; i < kLines; ++i) write_stdout(print);
    });
    // Without the joins the body would return and _exit would cut the threads off in the middle of
    // their lines.
    for (auto& th : threads) th.join();
  });
  ASSERT_TRUE(exited_ok(c)) << c.err;
  const std::vector<std::string> lines = lines_of(c.out);
  // (8 + 1) * 150 = 1350 lines, about 8 MB, far more than a pipe holds, so this also relies on
  // run_child reading while the child writes.
  ASSERT_EQ(lines.size(), static_cast<size_t>((kThreads + 1) * kLines));
  const std::string print(kWidth, 'P');
  int prints = 0;
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    // Only an unbroken print matches as a whole; a damaged one goes on to the checks below and
    // fails there.
    if (line == print) {
      ++prints;
      continue;
    }
    const std::string rest = after_timestamp(line);
    const std::string_view prefix = " INFO kavro_relay::test: ";
    ASSERT_TRUE(rest.starts_with(prefix)) << rest.substr(0, 80);
    // Reads a single digit, which is enough as long as kThreads is at most 10.
    const int t = rest[prefix.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << rest.substr(0, 80);
    // Skips the thread's digit and the space after it.
    const size_t body_at = prefix.size() + 2;
    ASSERT_GT(rest.size(), body_at + kWidth + 1);
    // The first character that isn't the thread's letter must come right after 6000 of them; a
    // line cut into by another shows one earlier.
    ASSERT_EQ(rest.find_first_not_of(static_cast<char>('a' + t), body_at), body_at + kWidth)
        << "line broken by another: " << rest.substr(0, 80);
    ASSERT_EQ(rest[body_at + kWidth], ' ');
    seen.insert({t, std::stoi(rest.substr(body_at + kWidth + 1))});
  }
  EXPECT_EQ(prints, kLines);
  // With 150 prints counted, 1200 lines are left for 8 * 150 = 1200 distinct pairs, so no line is
  // missing or repeated.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kavro::log
