/*
 * Table-driven tests that hand word lists to `parse` and check which side of its result comes
 * back: parsed `Args`, or an `Exit` carrying a status and the text for stdout and stderr. Lines
 * that parse are flattened to one string by `describe` and compared whole. Lines that stop are
 * checked through status, stream and text, either in a table of fragments or through `stopped`,
 * which unwraps the `Exit` for the error and help tests. No test touches a config file or
 * database; the paths in the tables are plain text to the parser.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::cli {
namespace {

using Words = std::vector<std::string>;

// Puts a program name in front of the words, since `parse` takes the whole argv. Tables can then
// list just what a user types after the name, and the program name tests can pass another one.
std::variant<Args, Exit> run(const Words& words, std::string program = "kavro-relay") {
  Words argv{std::move(program)};
  argv.insert(argv.end(), words.begin(), words.end());
  return parse(argv);
}

// Labels a table row in failure output. The brackets keep word boundaries visible: {"cancel", "
// 1"} gives "[cancel] [ 1]", an empty word gives "[]", and no words at all give an empty label.
std::string join_words(const Words& words) {
  std::string s;
  // The parentheses around the bracketed part matter: without them the separator and "[" would be
  // two char pointers being added, which doesn't compile.
  for (const auto& w : words) s += (s.empty() ? "" : " ") + ("[" + w + "]");
  return s;
}

// Joins several lambdas into one callable for std::visit. The using declaration brings their call
// operators into one overload set; without it the call would be ambiguous between the bases. No
// lambda in `describe` is generic, so a command type added to the variant needs its own lambda
// there before this compiles.
template <class... F>
struct Overloaded : F... { using F::operator()...; };
// Lets `Overloaded{...}` take its base types from the lambdas, whose types have no names to write
// out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The quotes tell an option given as empty text from one not given: '' against none. They also
// keep a value that is itself the word none apart from an absent one.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; }
// Absence is tested on the optional, not on the number, so an age of 0 reads "0" and not "none".
std::string opt(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

// One line per parse result, so a table row states every field at once.
std::string describe(const Args& args) {
  // The config path is held beside the command, not in it, so it's written first and shows even
  // when no command was given.
  std::string s = "config=" + opt(args.config) + " ";
  // Must come before the visit, which dereferences the optional command. An empty line ends here
  // as "config=none none".
  if (!args.command) return s + "none";
  // Each lambda spells out std::string because std::visit needs one return type from all of them,
  // and a bare literal would give a char pointer. Flags go through std::to_string, so they read 1
  // or 0.
  return s + std::visit(
      Overloaded{
          [](const Serve&) -> std::string { return "serve"; },
          [](const Check& c) -> std::string { return "check json=" + std::to_string(c.json); },
          [](const Config& c) -> std::string {
            return c.which == Config::Which::Path ? "config path" : "config show";
          },
          [](const Delete& d) -> std::string {
            // All the options are printed, the absent ones too, so a value that lands in the wrong
            // field fails the comparison as surely as one that is lost.
            return "delete filter=" + opt(d.filter) + " age=" + opt(d.age) + " ids=" +
                   opt(d.ids) + " dry_run=" + std::to_string(d.dry_run);
          },
          [](const Export& e) -> std::string {
            return "export filter=" + opt(e.filter) + " history=" + std::to_string(e.history);
          },
          [](const Salvage& v) -> std::string {
            // `from` is a plain number, not an optional, so "from=0" reads the same whether the
            // option was left out or given as 0. The same goes for `threads` below, with 32.
            return "salvage dir=" + opt(v.dir) + " from=" + std::to_string(v.from);
          },
          [](const Import& i) -> std::string {
            return "import file=" + opt(i.file) + " no_verify=" + std::to_string(i.no_verify);
          },
          [](const Deletions& d) -> std::string {
            return "deletions json=" + std::to_string(d.json);
          },
          [](const Cancel& c) -> std::string { return "cancel id=" + std::to_string(c.id); },
          [](const Compact& c) -> std::string {
            return "compact from=" + opt(c.from) + " into=" + opt(c.into) +
                   " threads=" + std::to_string(c.threads) + " bodies=" + std::to_string(c.bodies);
          },
          [](const Repack& r) -> std::string {
            return "repack threads=" + std::to_string(r.threads) +
                   " bodies=" + std::to_string(r.bodies);
          },
          [](const FreeOld&) -> std::string { return "free-old"; },
      },
      *args.command);
}

struct Accepted {
  // What follows the program name; `run` adds the name itself.
  Words words;
  // The full output of `describe`, matched exactly. A change to the wording or field order there
  // means changing these rows as well.
  std::string expected;
};

// Pins what the parser lets through. Only the first '=' splits an option from its value, so
// --config=a=b.toml gives 'a=b.toml'. A lone '-' counts as a value, and after "--" so does a word
// like --odd-name. Numbers may carry a plus sign or leading zeros, so +5 is 5 and 007 is 7, up to
// 18446744073709551615. A filter may be empty text, though paths may not, as the table of refused
// lines shows.
TEST(Parse, AcceptedLines) {
  // Some rows hold bytes that aren't UTF-8, and paths must keep them unchanged. Take care when
  // editing these: a hex escape swallows every hex digit after it, so "\xfe.toml" works because
  // '.' ends the escape, while a letter from a to f there would not.
  const std::vector<Accepted> cases = {
      {{}, "config=none none"},
      {{"--config", "/srv/relay.toml"}, "config='/srv/relay.toml' none"},
      {{"serve"}, "config=none serve"},
      {{"check", "--json"}, "config=none check json=1"},
      {{"check"}, "config=none check json=0"},
      {{"config", "path"}, "config=none config path"},
      {{"config", "show"}, "config=none config show"},
      // the global option, wherever it comes and however it is spelled
      {{"export", "-c", "old.toml"}, "config='old.toml' export filter=none history=0"},
      {{"-c", "old.toml", "export"}, "config='old.toml' export filter=none history=0"},
      {{"-cold.toml", "export"}, "config='old.toml' export filter=none history=0"},
      {{"-c=old.toml", "export"}, "config='old.toml' export filter=none history=0"},
      {{"--config=old.toml", "export"}, "config='old.toml' export filter=none history=0"},
      {{"export", "--config=a=b.toml"}, "config='a=b.toml' export filter=none history=0"},
      {{"config", "path", "-c", "x.toml"}, "config='x.toml' config path"},
      {{"config", "-c", "x.toml", "show"}, "config='x.toml' config show"},
      {{"cancel", "5", "--config", "x"}, "config='x' cancel id=5"},
      {{"-c", "-"}, "config='-' none"},
      {{"-c", "\xff\xfe.toml"}, "config='\xff\xfe.toml' none"},
      // delete: the four accepted shapes
      {{"delete", "--age", "3600"}, "config=none delete filter=none age=3600 ids=none dry_run=0"},
      {{"delete", "--ids", "-", "--dry-run"},
       "config=none delete filter=none age=none ids='-' dry_run=1"},
      {{"delete", "--filter", "{}"}, "config=none delete filter='{}' age=none ids=none dry_run=0"},
      {{"delete", "--dry-run", "--age=0", "--filter={\"kinds\":[1]}"},
       "config=none delete filter='{\"kinds\":[1]}' age=0 ids=none dry_run=1"},
      {{"delete", "--filter", ""}, "config=none delete filter='' age=none ids=none dry_run=0"},
      {{"export", "--history"}, "config=none export filter=none history=1"},
      {{"export", "--filter", "{\"authors\":[]}"},
       "config=none export filter='{\"authors\":[]}' history=0"},
      {{"salvage"}, "config=none salvage dir=none from=0"},
      {{"salvage", "--from", "+12", "old/bodies"}, "config=none salvage dir='old/bodies' from=12"},
      {{"salvage", "old/bodies", "--from=7"}, "config=none salvage dir='old/bodies' from=7"},
      {{"salvage", "\xc3\x28"}, "config=none salvage dir='\xc3\x28' from=0"},
      {{"import"}, "config=none import file=none no_verify=0"},
      {{"import", "-"}, "config=none import file='-' no_verify=0"},
      {{"import", "--no-verify", "a.jsonl"}, "config=none import file='a.jsonl' no_verify=1"},
      {{"import", "--", "--odd-name"}, "config=none import file='--odd-name' no_verify=0"},
      {{"deletions", "--json"}, "config=none deletions json=1"},
      {{"cancel", "0"}, "config=none cancel id=0"},
      {{"cancel", "+5"}, "config=none cancel id=5"},
      {{"cancel", "007"}, "config=none cancel id=7"},
      {{"cancel", "--", "9"}, "config=none cancel id=9"},
      {{"cancel", "18446744073709551615"}, "config=none cancel id=18446744073709551615"},
      {{"compact"}, "config=none compact from=none into=none threads=32 bodies=0"},
      {{"compact", "--from", "a", "--into", "b", "--threads", "4"},
       "config=none compact from='a' into='b' threads=4 bodies=0"},
      {{"compact", "--bodies", "--threads", "0"},
       "config=none compact from=none into=none threads=0 bodies=1"},
      {{"compact", "--threads", "18446744073709551615"},
       "config=none compact from=none into=none threads=18446744073709551615 bodies=0"},
      {{"repack"}, "config=none repack threads=32 bodies=0"},
      {{"repack", "--bodies", "--threads=8"}, "config=none repack threads=8 bodies=1"},
      {{"free-old"}, "config=none free-old"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure reported during this pass of the loop.
    SCOPED_TRACE(join_words(c.words));
    auto result = run(c.words);
    // Reports the row and moves on. Going ahead to std::get<Args> with an `Exit` inside would
    // throw and end the test, hiding the results of the rows after it.
    if (const Exit* e = std::get_if<Exit>(&result)) {
      ADD_FAILURE() << "status " << e->status << "\n" << e->out << e->err;
      continue;
    }
    EXPECT_EQ(describe(std::get<Args>(result)), c.expected);
  }
}

// Says which of the two strings in `Exit` should hold the text; the loop below demands that the
// other be empty.
enum class Stream { Out, Err };

struct Stopped {
  Words words;
  int status;
  Stream stream;
  // A fragment, not the whole text. Where it ends in a newline, it also pins that nothing more
  // follows on that line, as with "  --from <DIR>\n".
  std::string contains;
};

// Pins refusals, which go to stderr with status 2, and help and version, which go to stdout with
// status 0. In a conflict the option given first is named first, so swapping --ids and --filter
// swaps the message. Help wins over missing arguments: `cancel --help` succeeds though `cancel`
// alone is refused.
TEST(Parse, LinesThatStopTheParser) {
  // A leading dash decides which error comes out. In `cancel -1` the word is taken for an option
  // and is unexpected; in `cancel -- -1` it is a value and fails as a number. Likewise `--age -1`
  // lacks a value, while `--age=-1` has a bad one. 18446744073709551616 is one more than the
  // largest id the accepted table allows.
  const std::vector<Stopped> cases = {
      // constraints
      {{"delete"}, 2, Stream::Err,
       "error: the following required arguments were not provided:\n  --filter <JSON>\n"},
      {{"delete", "--dry-run"}, 2, Stream::Err, "required arguments were not provided:\n  --filter"},
      {{"delete", "--ids", "ids.txt", "--age", "10"}, 2, Stream::Err,
       "the argument '--ids <FILE>' cannot be used with '--age <SECONDS>'"},
      {{"delete", "--ids", "ids.txt", "--filter", "{}"}, 2, Stream::Err,
       "the argument '--ids <FILE>' cannot be used with '--filter <JSON>'"},
      {{"delete", "--filter", "{}", "--ids", "ids.txt"}, 2, Stream::Err,
       "the argument '--filter <JSON>' cannot be used with '--ids <FILE>'"},
      {{"export", "--history", "--filter", "{}"}, 2, Stream::Err,
       "the argument '--history' cannot be used with '--filter <JSON>'"},
      {{"compact", "--into", "/tmp/x"}, 2, Stream::Err,
       "required arguments were not provided:\n  --from <DIR>\n"},
      {{"compact", "--from", "a"}, 2, Stream::Err,
       "required arguments were not provided:\n  --into <DIR>\n"},
      {{"compact", "--from", "a", "--into", "b", "--bodies"}, 2, Stream::Err,
       "the argument '--from <DIR>' cannot be used with '--bodies'"},
      {{"compact", "--bodies", "--into", "b"}, 2, Stream::Err, "--from <DIR>"},
      {{"cancel"}, 2, Stream::Err, "required arguments were not provided:\n  <ID>\n"},
      // numbers
      {{"cancel", "-1"}, 2, Stream::Err, "unexpected argument '-1' found"},
      {{"cancel", "--", "-1"}, 2, Stream::Err,
       "invalid value '-1' for '<ID>': invalid digit found in string"},
      {{"cancel", "0x10"}, 2, Stream::Err,
       "invalid value '0x10' for '<ID>': invalid digit found in string"},
      {{"cancel", "1.0"}, 2, Stream::Err, "invalid digit found in string"},
      {{"cancel", "+"}, 2, Stream::Err, "invalid digit found in string"},
      {{"cancel", " 1"}, 2, Stream::Err, "invalid digit found in string"},
      {{"cancel", ""}, 2, Stream::Err, "cannot parse integer from empty string"},
      {{"cancel", "18446744073709551616"}, 2, Stream::Err,
       "invalid value '18446744073709551616' for '<ID>': number too large to fit in target type"},
      {{"cancel", "1", "2"}, 2, Stream::Err, "unexpected argument '2' found"},
      {{"delete", "--age", "-1"}, 2, Stream::Err,
       "a value is required for '--age <SECONDS>' but none was supplied"},
      {{"delete", "--age=-1"}, 2, Stream::Err,
       "invalid value '-1' for '--age <SECONDS>': invalid digit found in string"},
      {{"salvage", "--from", "99999999999999999999"}, 2, Stream::Err, "number too large"},
      {{"compact", "--threads", "1e3"}, 2, Stream::Err,
       "invalid value '1e3' for '--threads <N>': invalid digit found in string"},
      // empty paths, and text that isn't UTF-8
      {{"-c", ""}, 2, Stream::Err,
       "a value is required for '--config <PATH>' but none was supplied"},
      {{"--config="}, 2, Stream::Err, "a value is required for '--config <PATH>'"},
      {{"-c"}, 2, Stream::Err, "a value is required for '--config <PATH>'"},
      {{"export", "-c", ""}, 2, Stream::Err, "a value is required for '--config <PATH>'"},
      {{"import", ""}, 2, Stream::Err, "a value is required for '[FILE]' but none was supplied"},
      {{"delete", "--ids", ""}, 2, Stream::Err, "a value is required for '--ids <FILE>'"},
      {{"compact", "--from=", "--into", "b"}, 2, Stream::Err,
       "a value is required for '--from <DIR>'"},
      {{"export", "--filter"}, 2, Stream::Err, "a value is required for '--filter <JSON>'"},
      {{"export", "--filter", "--history"}, 2, Stream::Err,
       "a value is required for '--filter <JSON>'"},
      {{"export", "--filter", "{\"\xff\"}"}, 2, Stream::Err, "invalid UTF-8"},
      // unknown words and repeated options
      {{"check", "--version"}, 2, Stream::Err, "unexpected argument '--version' found"},
      {{"check", "-V"}, 2, Stream::Err, "unexpected argument '-V' found"},
      {{"--foo"}, 2, Stream::Err, "unexpected argument '--foo' found"},
      {{"--json"}, 2, Stream::Err, "unexpected argument '--json' found"},
      {{"-x"}, 2, Stream::Err, "unexpected argument '-x' found"},
      {{"check", "extra"}, 2, Stream::Err, "unexpected argument 'extra' found"},
      {{"frob"}, 2, Stream::Err, "unrecognized subcommand 'frob'"},
      {{"config", "frob"}, 2, Stream::Err, "unrecognized subcommand 'frob'"},
      {{"--", "export"}, 2, Stream::Err, "unexpected argument 'export' found"},
      {{"check", "--json", "--json"}, 2, Stream::Err,
       "the argument '--json' cannot be used multiple times"},
      {{"-c", "a", "export", "-c", "b"}, 2, Stream::Err,
       "the argument '--config <PATH>' cannot be used multiple times"},
      {{"check", "--json=yes"}, 2, Stream::Err,
       "unexpected value 'yes' for '--json' found; no more were expected"},
      {{"help", "frob"}, 2, Stream::Err, "unrecognized subcommand 'frob'"},
      {{"help", "config", "frob"}, 2, Stream::Err, "unrecognized subcommand 'frob'"},
      {{"help", "export", "show"}, 2, Stream::Err, "unrecognized subcommand 'show'"},
      // config alone: its help, as a usage error
      {{"config"}, 2, Stream::Err, "Usage: kavro-relay config [OPTIONS] <COMMAND>"},
      // help and version
      {{"--version"}, 0, Stream::Out, "kavro-relay 2.5.2\n"},
      {{"-V"}, 0, Stream::Out, "kavro-relay 2.5.2\n"},
      {{"-c", "x", "--version"}, 0, Stream::Out, "kavro-relay 2.5.2\n"},
      {{"-h"}, 0, Stream::Out, "Usage: kavro-relay [OPTIONS] [COMMAND]"},
      {{"config", "--help"}, 0, Stream::Out, "Usage: kavro-relay config [OPTIONS] <COMMAND>"},
      {{"config", "path", "-h"}, 0, Stream::Out, "Usage: kavro-relay config path [OPTIONS]\n"},
      // help comes before the checks that would refuse the line
      {{"cancel", "--help"}, 0, Stream::Out, "Usage: kavro-relay cancel [OPTIONS] <ID>\n"},
      {{"delete", "-h"}, 0, Stream::Out, "Usage: kavro-relay delete [OPTIONS]\n"},
      {{"compact", "--into", "x", "-h"}, 0, Stream::Out, "Usage: kavro-relay compact [OPTIONS]\n"},
      {{"salvage", "-h"}, 0, Stream::Out, "Usage: kavro-relay salvage [OPTIONS] [DIR]\n"},
      {{"help"}, 0, Stream::Out, "Usage: kavro-relay [OPTIONS] [COMMAND]"},
      {{"help", "help"}, 0, Stream::Out, "Usage: kavro-relay help [OPTIONS] [COMMAND]...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join_words(c.words));
    auto result = run(c.words);
    // Points into `result`, as do the references taken from it below, so `result` has to stay
    // alive and unchanged for the rest of the pass.
    const Exit* e = std::get_if<Exit>(&result);
    if (!e) {
      ADD_FAILURE() << "accepted as " << describe(std::get<Args>(result));
      continue;
    }
    EXPECT_EQ(e->status, c.status);
    // Picks the stream that should carry the text, leaving the other for the silence check. A row
    // with Stream::Out thus fails if anything at all reaches `err`.
    const std::string& shown = c.stream == Stream::Out ? e->out : e->err;
    const std::string& silent = c.stream == Stream::Out ? e->err : e->out;
    EXPECT_NE(shown.find(c.contains), std::string::npos) << shown;
    EXPECT_EQ(silent, "");
    // Checked apart from the fragment, which seldom reaches the end of the text and so wouldn't
    // notice a missing final newline.
    EXPECT_TRUE(shown.ends_with("\n"));
  }
}

// For tests that expect the parser to stop and want to look at its text. If the line is accepted
// instead, this records a failure and returns an empty `Exit`, so the caller goes on and its own
// checks run against empty strings. ADD_FAILURE is used because the fatal FAIL returns from a void
// function and can't be used in one with a result.
Exit stopped(const Words& words, std::string program = "kavro-relay") {
  auto result = run(words, std::move(program));
  if (auto* e = std::get_if<Exit>(&result)) return *e;
  ADD_FAILURE() << "accepted: " << describe(std::get<Args>(result));
  return {};
}

TEST(Errors, HaveMessageUsageAndHint) {
  // Compared whole, so the blank lines and the order of message, usage and hint count too. The
  // usage is that of the command the error arose in, here `export`.
  EXPECT_EQ(stopped({"export", "--foo"}).err,
            "error: unexpected argument '--foo' found\n"
            "\n"
            "Usage: kavro-relay export [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(Errors, ValueThatLooksLikeAnOptionGetsATip) {
  // The tip quotes the word itself, so it can be copied into the command line after "--".
  EXPECT_NE(stopped({"cancel", "-1"}).err.find("tip: to pass '-1' as a value, use '-- -1'"),
            std::string::npos);
}

TEST(Errors, BytesThatAreNotUtf8AreShownReplaced) {
  // The byte 0xFF can't occur in UTF-8. It comes out as EF BF BD, the encoding of U+FFFD, which
  // keeps the message valid text. This is for display; paths that parse keep their raw bytes.
  EXPECT_NE(stopped({"frob\xff"}).err.find("unrecognized subcommand 'frob\xEF\xBF\xBD'"),
            std::string::npos);
}

TEST(Help, ConfigAloneShowsItsShortHelpOnStderr) {
  const Exit alone = stopped({"config"});
  EXPECT_EQ(alone.status, 2);
  // The same text as `config -h`, which sends it to stdout. Comparing the two runs spares this
  // test a second copy of the help.
  EXPECT_EQ(alone.err, stopped({"config", "-h"}).out);
  EXPECT_NE(alone.err.find("Commands:\n  path  Print the path of the config file in use\n"
                           "  show  Print the settings in effect, defaults filled in, as TOML\n"
                           "  help  Print this message or the help of the given subcommand(s)\n"),
            std::string::npos)
      << alone.err;
}

// `help` followed by a command must match that command's --help, not its -h. One form serves as
// the reference and the other spellings are compared with it.
TEST(Help, HelpCommandGivesTheLongHelp) {
  const std::string export_long = stopped({"export", "--help"}).out;
  EXPECT_EQ(stopped({"help", "export"}).out, export_long);
  // Gives the equality above its meaning: if short and long help were the same text, it would hold
  // whichever one `help` printed.
  EXPECT_NE(stopped({"export", "-h"}).out, export_long);

  const std::string show_long = stopped({"config", "show", "--help"}).out;
  EXPECT_EQ(stopped({"help", "config", "show"}).out, show_long);
  // `help` works inside `config` as well as at the top, and the next check puts a config option
  // between `help` and the command words, where it mustn't be taken for a command name.
  EXPECT_EQ(stopped({"config", "help", "show"}).out, show_long);
  EXPECT_EQ(stopped({"help", "-c", "x", "config", "show"}).out, show_long);
  EXPECT_EQ(stopped({"help"}).out, stopped({"--help"}).out);
}

TEST(Help, ShortHelpHasTheSummaryLongHelpTheParagraphs) {
  const std::string short_help = stopped({"export", "-h"}).out;
  // Anchored at the start and running on to "Options:", so any paragraph slipped in between the
  // summary and the usage makes it fail.
  EXPECT_TRUE(short_help.starts_with("Write stored events to stdout, as JSON lines\n\n"
                                     "Usage: kavro-relay export [OPTIONS]\n\nOptions:\n"))
      << short_help;
  // The two forms point at each other: this one mentions '--help', and the long one, checked
  // further down, mentions '-h'.
  EXPECT_NE(short_help.find("-h, --help           Print help (see more with '--help')\n"),
            std::string::npos);

  const std::string long_help = stopped({"export", "--help"}).out;
  EXPECT_TRUE(long_help.starts_with(
      "Write stored events to stdout, as JSON, an event a line, as clients would see them: not "
      "those expired, nor those a pending deletion covers.\n\nThey're written in the order"))
      << long_help;
  // Ends in "Usage: " to show that this is the last paragraph and that one blank line parts it
  // from the usage.
  EXPECT_NE(long_help.find("It only reads the database, so it's safe to run while the relay "
                           "runs. How it's going is said on stderr.\n\nUsage: "),
            std::string::npos);
  EXPECT_NE(long_help.find("-h, --help           Print help (see a summary with '-h')\n"),
            std::string::npos);
}

TEST(Help, TopLevelListsEveryCommandAndTheAfterHelp) {
  const std::string text = stopped({"--help"}).out;
  // Neighbouring literals join into one entry and a comma ends it, so a forgotten comma merges two
  // entries into a text that is unlikely to be found. The padding is part of the match: "serve"
  // with six spaces and "deletions" with two both fill 11 columns.
  for (const char* line : {
           "A high-performance Nostr relay on LMDB, with search and a web of trust.\n\n"
           "With no command, it runs the relay, as `serve` does. The other commands manage it: "
           "most of them work whether or not the relay is running, and run as the relay's own "
           "user, with its config.\n\nUsage: kavro-relay [OPTIONS] [COMMAND]\n",
           "  serve      Run the relay (the default)\n",
           "  check      Say whether the config is valid, and what it would serve\n",
           "  config     Show the config file in use, or the settings in effect\n",
           "  delete     Delete the events a filter matches, or those of a list of ids\n",
           "  export     Write stored events to stdout, as JSON lines\n",
           "  salvage    Write the events in a records file to stdout, as JSON lines, reading "
           "nothing else of the database\n",
           "  import     Store events read as JSON lines, from a file or stdin\n",
           "  deletions  List the deletions queued and not yet done\n",
           "  cancel     Cancel a queued deletion\n",
           "  compact    Compact the database, with the relay stopped\n",
           "  repack     Compact the database while the relay runs\n",
           "  free-old   Free the old files `compact` kept, a little at a time\n",
           "  help       Print this message or the help of the given subcommand(s)\n",
           "  -c, --config <PATH>  The config file [default: ~/.config/kavro-relay/kavro-relay.toml, "
           "else /etc/kavro-relay/kavro-relay.toml]\n",
           "  -V, --version        Print version\n",
       }) {
    // Prints the missing entry, not the whole help, so a failure says at once which line to look
    // for.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Anchored at the end, so nothing may follow the closing paragraphs.
  EXPECT_TRUE(text.ends_with(
      "\n\nThe config file is TOML, and only `url` must be set. kavro-relay.example.toml lists "
      "every setting with its default.\n\nRun `kavro-relay help <COMMAND>` for more on each "
      "command.\n"))
      << text;
  // The short help keeps the after-help too.
  EXPECT_TRUE(stopped({"-h"}).out.ends_with("for more on each command.\n"));
}

TEST(Help, DeleteEndsWithItsExamples) {
  const std::string text = stopped({"delete", "--help"}).out;
  EXPECT_TRUE(text.starts_with("Delete every stored event a NIP-01 filter matches.\n\n")) << text;
  // The examples must be the last thing in the help, with their shell quoting intact: the single
  // quotes around each filter are part of the text, and the backslashes belong to the C++ literals
  // alone.
  EXPECT_TRUE(text.ends_with(
      "\n\nExamples:\n"
      "  kavro-relay delete --filter '{\"#t\":[\"spam\"]}' --dry-run\n"
      "  kavro-relay delete --filter '{\"kinds\":[1]}' --age 7776000\n"
      "  kavro-relay delete --filter '{\"kinds\":[1],\"search\":\"sort:top\",\"limit\":100}'\n"
      "  kavro-relay delete --ids spam.txt\n"))
      << text;
}

TEST(Help, CancelShortHelpLayout) {
  // The full text is compared, which makes this the test that catches changes in spacing, section
  // order or column widths that the fragment checks elsewhere would let pass.
  EXPECT_EQ(stopped({"cancel", "-h"}).out,
            "Cancel a queued deletion\n"
            "\n"
            "Usage: kavro-relay cancel [OPTIONS] <ID>\n"
            "\n"
            "Arguments:\n"
            "  <ID>  The deletion's id, as `kavro-relay deletions` lists it\n"
            "\n"
            "Options:\n"
            "  -c, --config <PATH>  The config file [default: "
            "~/.config/kavro-relay/kavro-relay.toml, else /etc/kavro-relay/kavro-relay.toml]\n"
            "  -h, --help           Print help (see more with '--help')\n"
            "\n"
            "Example:\n"
            "  kavro-relay deletions\n"
            "  kavro-relay cancel 32253\n");
}

// The defaults shown here should agree with those the parser fills in: the accepted table expects
// threads=32 for a bare `compact` or `repack`, and from=0 for a bare `salvage`. A new default
// means changing both places.
TEST(Help, ParserDefaultsAreShownAfterTheHelpLine) {
  EXPECT_NE(stopped({"compact", "-h"}).out.find(
                "      --threads <N>    How many threads read ahead [default: 32]\n"),
            std::string::npos);
  EXPECT_NE(stopped({"repack", "-h"}).out.find("How many threads read ahead [default: 32]\n"),
            std::string::npos);
  EXPECT_NE(stopped({"salvage", "-h"}).out.find(
                "      --from <SEQ>     Begin at this sequence number, as where one stopped "
                "[default: 0]\n"),
            std::string::npos);
  // Defaults that belong to the text, not to the parser, get no second one.
  EXPECT_NE(stopped({"import", "-h"}).out.find(
                "  [FILE]  The file to read, or - for stdin [default: stdin]\n"),
            std::string::npos);
}

TEST(Help, EveryCommandOffersTheConfigOptionAndOnlyTheTopHasVersion) {
  // Nested commands are listed as their full word path. The list is kept by hand, so a new command
  // isn't covered until it's added here.
  const std::vector<Words> commands = {
      {"serve"},  {"check"},  {"config"},    {"config", "path"}, {"config", "show"},
      {"delete"}, {"export"}, {"salvage"},   {"import"},         {"deletions"},
      {"cancel"}, {"compact"}, {"repack"},   {"free-old"},       {"help"}};
  // Taken by value, because --help is appended to it and the list is const. The trace is made
  // before that, so it shows just the command.
  for (Words words : commands) {
    SCOPED_TRACE(join_words(words));
    words.push_back("--help");
    const Exit e = stopped(words);
    EXPECT_EQ(e.status, 0);
    // The leading newline requires the option to start a line of its own, so a mention in running
    // text won't do.
    EXPECT_NE(e.out.find("\n  -c, --config <PATH>  The config file [default: "), std::string::npos);
    EXPECT_EQ(e.out.find("--version"), std::string::npos);
  }
}

TEST(Help, ConfigShowDescribesWhatItPrints) {
  // Reached through `help`, so this also relies on nested lookup finding `show` under `config`.
  EXPECT_TRUE(stopped({"help", "config", "show"}).out.starts_with(
      "Print the settings in effect, defaults filled in, as TOML: what the relay would run "
      "with. Relative paths are shown resolved, against the file's directory. [tls] and [tor] "
      "settings are shown only when they're turned on, and the Tor client's own settings, in "
      "[tor.client] and [tor.service], are shown only as written.\n\n"));
}

// The usage shows the last part of the path the program was started by, with a trailing slash
// ignored: "bin/kr/" gives "kr". When no name is left, as for "" and "/", or the name isn't valid
// UTF-8, it falls back to kavro-relay.
TEST(ProgramName, UsageShowsTheFileNameArgv0Gives) {
  struct Case {
    std::string argv0;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/relay", "Usage: relay [OPTIONS] [COMMAND]"},
      {"./kr", "Usage: kr [OPTIONS] [COMMAND]"},
      {"bin/kr/", "Usage: kr [OPTIONS] [COMMAND]"},
      {"/opt/\xff\xfe", "Usage: kavro-relay [OPTIONS] [COMMAND]"},
      {"", "Usage: kavro-relay [OPTIONS] [COMMAND]"},
      {"/", "Usage: kavro-relay [OPTIONS] [COMMAND]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_NE(stopped({"-h"}, c.argv0).out.find(c.usage), std::string::npos);
    // The unknown option takes the error path, which prints a usage line of its own, so both
    // places must use the same name.
    EXPECT_NE(stopped({"--bad"}, c.argv0).err.find(c.usage), std::string::npos);
  }
  // The version names the program, whatever it was started as.
  EXPECT_EQ(stopped({"-V"}, "/usr/local/bin/relay").out, "kavro-relay 2.5.2\n");
  // In a command's usage the name from argv replaces the first word and the command path stays as
  // it is.
  EXPECT_NE(stopped({"delete", "-h"}, "/x/kr").out.find("Usage: kr delete [OPTIONS]\n"),
            std::string::npos);
}

TEST(ProgramName, EmptyArgvIsNoCommand) {
  // Calls `parse` directly, since `run` puts in at least a program name. An argv without even that
  // must be read as no command, not indexed past its end.
  auto result = parse({});
  // An ASSERT, to leave the test before std::get would throw on an `Exit`.
  ASSERT_TRUE(std::holds_alternative<Args>(result));
  EXPECT_EQ(describe(std::get<Args>(result)), "config=none none");
}

}  // namespace
}  // namespace kavro::cli
