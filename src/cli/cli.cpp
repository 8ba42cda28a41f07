// The command line. Every command, argument and help text lives in one table
// (`definition()`); a single parser walks it, and the helps, usage lines and
// error messages are generated from it, so they can't drift apart.
#include "cli/cli.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "base/text.h"

// The tables and results name only the fields that differ from their defaults;
// g++ 12 warns about designated initializers that leave the others out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavro::cli {

// Printed by Parser::version(), and also set on the top-level command, where being non-empty is
// what makes -V and --version accepted.
const char* const kVersion = "2.5.2";

namespace {

// Stands in for the program's name when argv[0] gives no usable one, and is what the version
// output prints, whatever the binary was started as.
constexpr std::string_view kName = "kavro-relay";

// Decides whether an argument takes a value and how record() checks it. Flag takes none, Text must
// be valid UTF-8 but may be empty, Path must not be empty but may hold other bytes, and the two
// number kinds differ only in their upper limit.
enum class Kind { Flag, Text, Path, Unsigned64, Size };

struct Matches;

// One argument of a command. An argument with neither a long nor a short name is a positional, and
// positionals are filled in the order the table lists them. The views don't own their text, so
// they must point at something that lives as long as the table, as string literals do.
struct ArgDef {
  // The key that the build functions and the three constraint lists look the argument up by. It
  // needn't match what the user types: "dry_run" is the id of --dry-run.
  std::string_view id;
  std::string_view long_name;      // empty for a positional
  char short_name = 0;
  std::string_view value_name;     // empty for a flag
  Kind kind = Kind::Flag;
  std::string_view help;
  // Not just for show: when the argument is left out, finish() passes this text through record()
  // as if it had been typed, so it must be valid for the argument's kind.
  std::string_view default_value;  // the parser's own default, shown after the help line
  // Values of a global argument are kept apart from the command's own, so they outlive the step
  // from a command into its subcommand.
  bool global = false;             // accepted on every command below the one declaring it
  bool required = false;
  bool multiple = false;
  std::vector<std::string_view> required_unless;  // ids: required unless one of these is given
  std::vector<std::string_view> requires_ids;     // ids that must come with it
  std::vector<std::string_view> conflicts_with;   // ids that can't come with it
};

// One command, with either subcommands to choose from or a build function. finish() calls build
// without testing it for null, so a command in the table without subcommands must have one. For a
// command with subcommands it's never called.
struct CommandDef {
  std::string_view name;
  std::string_view summary;
  std::vector<std::string_view> long_help;   // paragraphs; none: the summary stands in
  std::vector<std::string_view> after_help;  // paragraphs, after both helps
  std::string_view examples_heading;         // "Examples:" or "Example:"
  std::vector<std::string_view> examples;    // shown indented by two spaces
  std::vector<ArgDef> args;
  std::vector<CommandDef> commands;
  // Matters only where there are subcommands. When it's set, leaving the subcommand out prints the
  // help as an error; otherwise the result is an Args with no command.
  bool command_required = false;
  std::string_view version;                  // only the top-level command has one
  // Called once the constraints have been checked and the defaults recorded, so it can read the
  // matches without checking them again.
  Command (*build)(const Matches&) = nullptr;
};

// The values given for one command's arguments, in command-line order.
struct Given {
  // Points into one of the static tables, which aren't changed after they're built, so the pointer
  // stays good for as long as the parser needs it.
  const ArgDef* def;
  // The value as typed, copied out of argv. It's empty for a flag and kept for numbers too, whose
  // parsed value is in `number`.
  std::string text;
  uint64_t number = 0;
};

struct Matches {
  std::vector<Given> given;

  // Finds at most one value for an id, since record() refuses a second. The pointer is into the
  // vector, so it mustn't be kept across another record().
  const Given* find(std::string_view id) const {
    for (const Given& g : given)
      if (g.def->id == id) return &g;
    return nullptr;
  }
  bool flag(std::string_view id) const { return find(id) != nullptr; }
  // Tells an argument that wasn't given (none) from one given as an empty string, as `--filter ""`
  // is.
  std::optional<std::string> text(std::string_view id) const {
    if (const Given* g = find(id)) return g->text;
    return std::nullopt;
  }
  std::optional<uint64_t> number(std::string_view id) const {
    if (const Given* g = find(id)) return g->number;
    return std::nullopt;
  }
  // For a number the table gives a default, and so is always present.
  uint64_t count(std::string_view id) const { return number(id).value_or(0); }
};

// The build functions turn checked matches into a Command. They name arguments by id, as plain
// strings the compiler can't check against the table: a misspelt id reads as an argument that
// wasn't given, so a renamed id has to be changed in both places.
Command build_serve(const Matches&) { return Serve{}; }
Command build_check(const Matches& m) { return Check{.json = m.flag("json")}; }
Command build_config_path(const Matches&) { return Config{.which = Config::Which::Path}; }
Command build_config_show(const Matches&) { return Config{.which = Config::Which::Show}; }
// All four fields can be read without looking at how they combine, as the table's constraints have
// already refused --ids together with --filter or --age, and a command line with none of the
// three.
Command build_delete(const Matches& m) {
  return Delete{.age = m.number("age"),
                .filter = m.text("filter"),
                .ids = m.text("ids"),
                .dry_run = m.flag("dry_run")};
}
Command build_export(const Matches& m) {
  return Export{.filter = m.text("filter"), .history = m.flag("history")};
}
// `from` has a default of "0" in the table, so it's present even when the user leaves it out,
// while a missing `dir` stays none.
Command build_salvage(const Matches& m) {
  return Salvage{.dir = m.text("dir"), .from = m.count("from")};
}
Command build_import(const Matches& m) {
  return Import{.file = m.text("file"), .no_verify = m.flag("no_verify")};
}
Command build_deletions(const Matches& m) { return Deletions{.json = m.flag("json")}; }
Command build_cancel(const Matches& m) { return Cancel{.id = m.count("id")}; }
// The casts to size_t lose nothing: `threads` is of kind Size, so record() has already refused a
// number above size_t's maximum.
Command build_compact(const Matches& m) {
  return Compact{.from = m.text("from"),
                 .into = m.text("into"),
                 .threads = static_cast<size_t>(m.count("threads")),
                 .bodies = m.flag("bodies")};
}
Command build_repack(const Matches& m) {
  return Repack{.threads = static_cast<size_t>(m.count("threads")), .bodies = m.flag("bodies")};
}
Command build_free_old(const Matches&) { return FreeOld{}; }

// Shared by `compact` and `repack`, so that the two take the option in the same form and with the
// same default. Each call returns a fresh ArgDef, which is copied into the table.
ArgDef threads_arg() {
  return {.id = "threads", .long_name = "threads", .value_name = "N", .kind = Kind::Size,
          .help = "How many threads read ahead", .default_value = "32"};
}

// Built on first use, inside parse()'s guard, so a failed allocation can't escape.
const CommandDef& definition() {
  static const CommandDef root{
      .name = kName,
      .summary = "A high-performance Nostr relay on LMDB, with search and a web of trust",
      .long_help =
          {"A high-performance Nostr relay on LMDB, with search and a web of trust.",
           "With no command, it runs the relay, as `serve` does. The other commands manage it: "
           "most of them work whether or not the relay is running, and run as the relay's own "
           "user, with its config."},
      .after_help =
          {"The config file is TOML, and only `url` must be set. kavro-relay.example.toml lists "
           "every setting with its default.",
           "Run `kavro-relay help <COMMAND>` for more on each command."},
      .args = {{.id = "config", .long_name = "config", .short_name = 'c', .value_name = "PATH",
                .kind = Kind::Path,
                .help = "The config file [default: ~/.config/kavro-relay/kavro-relay.toml, else "
                        "/etc/kavro-relay/kavro-relay.toml]",
                .global = true}},
      .commands =
          {
              {.name = "serve",
               .summary = "Run the relay (the default)",
               .long_help =
                   {"Run the relay, until SIGTERM or Ctrl-C.",
                    "The relay's key is made in `secret_key_file` the first time it starts. With "
                    "[tls] or [tor] turned on, it gets its certificate, or makes its onion key, "
                    "before serving anything."},
               .build = build_serve},
              {.name = "check",
               .summary = "Say whether the config is valid, and what it would serve",
               .long_help =
                   {"Say whether the config is valid, and what it would serve: its URL, database, "
                    "key, storage, NIP-85, TLS and Tor.",
                    "It doesn't start the relay or open its database, so it's safe to run beside "
                    "a running relay, before restarting it with a changed config. An invalid "
                    "config is said on stderr, and exits with status 1."},
               .args = {{.id = "json", .long_name = "json", .help = "Print it as JSON"}},
               .build = build_check},
              {.name = "config",
               .summary = "Show the config file in use, or the settings in effect",
               .commands =
                   {{.name = "path",
                     .summary = "Print the path of the config file in use",
                     .long_help =
                         {"Print the path of the config file in use: the one --config names, or "
                          "else the first of ~/.config/kavro-relay/kavro-relay.toml and "
                          "/etc/kavro-relay/kavro-relay.toml that exists. It's printed whether "
                          "or not the file is valid."},
                     .build = build_config_path},
                    {.name = "show",
                     .summary = "Print the settings in effect, defaults filled in, as TOML",
                     .long_help =
                         {"Print the settings in effect, defaults filled in, as TOML: what the "
                          "relay would run with. Relative paths are shown resolved, against the "
                          "file's directory. [tls] and [tor] settings are shown only when "
                          "they're turned on, and the Tor client's own settings, in "
                          "[tor.client] and [tor.service], are shown only as written."},
                     .build = build_config_show}},
               .command_required = true},
              {.name = "delete",
               .summary = "Delete the events a filter matches, or those of a list of ids",
               .long_help =
                   {"Delete every stored event a NIP-01 filter matches.",
                    "The filter matches as a REQ's would, NIP-50 search text and extensions "
                    "included, so {\"search\":\"protocol:atproto\"} deletes every bridged "
                    "Bluesky event. A filter with a `limit` or `distinct:author` deletes the "
                    "events it picks as of now: with `sort:top` and a limit, the most engaged "
                    "with.",
                    "While the relay runs, `delete` returns as soon as the relay has queued the "
                    "deletion. From then on no client sees what it matches, and the relay "
                    "removes it in the background, saying how it goes in its log and in "
                    "`kavro-relay deletions`. With the relay stopped, `delete` removes the "
                    "events itself, there and then, and a relay started meanwhile waits for it.",
                    "With --ids, it deletes the events whose ids are listed, in hex, a line "
                    "each, in a file or on stdin, however many: as one deletion, which with "
                    "hundreds of thousands or more sweeps each index once, rather than taking "
                    "each event out of every index in turn.",
                    "Only events stored before the deletion was asked for are deleted, and "
                    "nothing stops them from being published again."},
               .examples_heading = "Examples:",
               .examples =
                   {"kavro-relay delete --filter '{\"#t\":[\"spam\"]}' --dry-run",
                    "kavro-relay delete --filter '{\"kinds\":[1]}' --age 7776000",
                    "kavro-relay delete --filter "
                    "'{\"kinds\":[1],\"search\":\"sort:top\",\"limit\":100}'",
                    "kavro-relay delete --ids spam.txt"},
               .args = {{.id = "filter", .long_name = "filter", .value_name = "JSON",
                         .kind = Kind::Text, .help = "A NIP-01 filter, as JSON",
                         .required_unless = {"age", "ids"}},
                        {.id = "age", .long_name = "age", .value_name = "SECONDS",
                         .kind = Kind::Unsigned64,
                         .help = "Only events at least this many seconds old"},
                        {.id = "ids", .long_name = "ids", .value_name = "FILE", .kind = Kind::Path,
                         .help = "The events whose ids are in this file, a line each, or - for "
                                 "stdin",
                         .conflicts_with = {"filter", "age"}},
                        {.id = "dry_run", .long_name = "dry-run",
                         .help = "Only count what would be deleted. It only reads, so it never "
                                 "holds up the relay"}},
               .build = build_delete},
              {.name = "export",
               .summary = "Write stored events to stdout, as JSON lines",
               .long_help =
                   {"Write stored events to stdout, as JSON, an event a line, as clients would "
                    "see them: not those expired, nor those a pending deletion covers.",
                    "They're written in the order they were stored, so that `kavro-relay "
                    "import`, or another relay, stores them in the order they first were. "
                    "Without --filter, that's every event, old versions of replaceable events "
                    "kept as history too. With it, it's what the filter matches, as "
                    "`kavro-relay delete` would find it: search text and extensions too, and "
                    "with a `limit`, the events it picks.",
                    "It only reads the database, so it's safe to run while the relay runs. How "
                    "it's going is said on stderr."},
               .examples_heading = "Examples:",
               .examples = {"kavro-relay export > backup.jsonl",
                            "kavro-relay export --filter '{\"authors\":[\"<hex pubkey>\"]}' | "
                            "gzip > alice.jsonl.gz",
                            "kavro-relay -c old.toml export | kavro-relay -c new.toml import"},
               .args = {{.id = "filter", .long_name = "filter", .value_name = "JSON",
                         .kind = Kind::Text,
                         .help = "Only what this NIP-01 filter matches, as JSON"},
                        {.id = "history", .long_name = "history",
                         .help = "Only every version of each replaceable and addressable "
                                 "event's address kept, replaced ones too, which a filter "
                                 "leaves out",
                         .conflicts_with = {"filter"}}},
               .build = build_export},
              {.name = "salvage",
               .summary = "Write the events in a records file to stdout, as JSON lines, "
                          "reading nothing else of the database",
               .long_help =
                   {"Write every event in a database's records file (its `bodies` directory) "
                    "to stdout, as JSON, an event a line, in the order they were stored, "
                    "reading nothing else of the database. For a database whose main file is "
                    "lost or damaged: import what this writes into a new one, with the relay "
                    "stopped, to store it all anew.",
                    "Unlike `export`, it writes every record kept, old versions and expired and "
                    "deleted events among them; importing them, in this order, keeps of those "
                    "what it would have. It only reads."},
               .examples_heading = "Examples:",
               .examples = {"kavro-relay salvage /var/lib/kavro-relay/db/bodies > events.jsonl",
                            "kavro-relay salvage old/bodies | kavro-relay -c new.toml import "
                            "--no-verify"},
               .args = {{.id = "dir", .value_name = "DIR", .kind = Kind::Path,
                         .help = "The records file's directory [default: the database's "
                                 "bodies]"},
                        {.id = "from", .long_name = "from", .value_name = "SEQ",
                         .kind = Kind::Unsigned64,
                         .help = "Begin at this sequence number, as where one stopped",
                         .default_value = "0"}},
               .build = build_salvage},
              {.name = "import",
               .summary = "Store events read as JSON lines, from a file or stdin",
               .long_help =
                   {"Store events read as JSON, an event a line, from a file or stdin, as "
                    "`kavro-relay export` writes them.",
                    "They're stored as a client's would be, in the order they're read, so that "
                    "a replaceable event's versions, and NIP-09 deletions and what they delete, "
                    "come out as they would have. Each event's id and signature are checked, "
                    "unless it's stored already. Unlike a client's, they aren't put to the "
                    "write policy plugin. Ephemeral events aren't stored.",
                    "While the relay runs, it's sent the events and stores them itself, and its "
                    "subscribers see them as they're stored. With the relay stopped, `import` "
                    "stores them there and then, and a relay started meanwhile waits for it. "
                    "Run it with the relay's own config, as the relay's user.",
                    "It says, at the end, how many were stored, and why any were refused."},
               .examples_heading = "Examples:",
               .examples = {"kavro-relay import backup.jsonl",
                            "zcat alice.jsonl.gz | kavro-relay import",
                            "kavro-relay -c old.toml export | kavro-relay -c new.toml import"},
               .args = {{.id = "file", .value_name = "FILE", .kind = Kind::Path,
                         .help = "The file to read, or - for stdin [default: stdin]"},
                        {.id = "no_verify", .long_name = "no-verify",
                         .help = "Don't check events' ids and signatures. Only for events from "
                                 "a source you trust, as your own export"}},
               .build = build_import},
              {.name = "deletions",
               .summary = "List the deletions queued and not yet done",
               .long_help =
                   {"List the deletions queued and not yet done, with how far removing each has "
                    "got: those `kavro-relay delete` asked for, NIP-09 deletions, and NIP-62 "
                    "requests to vanish.",
                    "What a queued deletion covers is hidden from clients already. This only "
                    "reads the database, so it's safe to run while the relay runs."},
               .args = {{.id = "json", .long_name = "json", .help = "Print them as JSON"}},
               .build = build_deletions},
              {.name = "cancel",
               .summary = "Cancel a queued deletion",
               .long_help =
                   {"Cancel a queued deletion, by the id `kavro-relay deletions` lists it under, "
                    "leaving the rest queued.",
                    "What it's removed already stays removed, and what it hasn't is shown to "
                    "clients again. A NIP-09 deletion or a request to vanish can be cancelled "
                    "too, though the relay goes on refusing what it names if it's published "
                    "again. A deletion sweeping the indexes can't be stopped partway, since "
                    "only finishing leaves them whole: `deletions` says when one is.",
                    "While the relay runs, it's asked to cancel it. With the relay stopped, it's "
                    "done here, and a relay started meanwhile waits."},
               .examples_heading = "Example:",
               .examples = {"kavro-relay deletions", "kavro-relay cancel 32253"},
               .args = {{.id = "id", .value_name = "ID", .kind = Kind::Unsigned64,
                         .help = "The deletion's id, as `kavro-relay deletions` lists it",
                         .required = true}},
               .build = build_cancel},
              {.name = "compact",
               .summary = "Compact the database, with the relay stopped",
               .long_help =
                   {"Compact the database: write its indexes anew into a new file, packed in "
                    "order, and put it in place.",
                    "LMDB never shrinks its file, so after deleting much of the database, "
                    "what's left is spread thinly through it, less of it stays in memory, and "
                    "the relay reads the disk more. Compacting needs the relay stopped, and "
                    "room for the new file, about the size of what's live. The old file is "
                    "kept beside it, as db/data.mdb.old: once the relay runs well on the new "
                    "one, free it with `kavro-relay free-old`. Event records are left as they "
                    "are, unless a file written anew would suit ZFS better, or --bodies is "
                    "given.",
                    "With --bodies, event records (db/bodies) are compacted too, their old file "
                    "kept as db/bodies/data.mdb.old. Deleting many events fragments them: "
                    "what's freed is scattered single pages, which records bigger than a page "
                    "can't use.",
                    "With --from and --into, it only copies the database in --from, which must "
                    "be stopped or a snapshot, into --into, to see how long it takes."},
               .examples_heading = "Example:",
               .examples = {"systemctl stop kavro-relay",
                            "sudo -u kavro-relay kavro-relay compact",
                            "systemctl start kavro-relay"},
               .args = {{.id = "from", .long_name = "from", .value_name = "DIR",
                         .kind = Kind::Path,
                         .help = "Copy the database in this directory, rather than the relay's",
                         .requires_ids = {"into"}},
                        {.id = "into", .long_name = "into", .value_name = "DIR",
                         .kind = Kind::Path, .help = "Into this directory",
                         .requires_ids = {"from"}},
                        threads_arg(),
                        {.id = "bodies", .long_name = "bodies",
                         .help = "Compact the event records too",
                         .conflicts_with = {"from"}}},
               .build = build_compact},
              {.name = "repack",
               .summary = "Compact the database while the relay runs",
               .long_help =
                   {"Compact the database while the relay runs, as `compact` does with it "
                    "stopped, and put the copy in place of the old file, which is then freed a "
                    "little at a time, as freeing it at once holds up writes on ZFS.",
                    "The relay goes on reading and writing the old file meanwhile, and what it "
                    "writes is kept in a journal beside the copy, then made in the copy too. "
                    "Once the copy has caught up, the relay's writes wait while the last of "
                    "them is made, about a second, and the copy is put in place. Reads under "
                    "way go on in the old file, whose space is freed once they end. Sweeps of "
                    "big deletions wait meanwhile. If the copy can't catch up with what's "
                    "written, the repack gives up, leaving the old file in place.",
                    "It needs room for the copy, about the size of what's live, for what's "
                    "written meanwhile, and for the old file to grow meanwhile: LMDB can't "
                    "reuse the pages of the old file the copy is reading. If the relay or the "
                    "machine stops before the copy's in place, the database is as it was, and "
                    "what the repack made is freed when the relay next starts.",
                    "The indexes (db/data.mdb) are compacted, or with --bodies, the event "
                    "records (db/bodies) instead. With the relay stopped, it's done here, and a "
                    "relay started meanwhile waits."},
               .examples_heading = "Example:",
               .examples = {"sudo -u kavro-relay kavro-relay repack",
                            "sudo -u kavro-relay kavro-relay repack --bodies"},
               .args = {threads_arg(),
                        {.id = "bodies", .long_name = "bodies",
                         .help = "Compact the event records, rather than the indexes"}},
               .build = build_repack},
              {.name = "free-old",
               .summary = "Free the old files `compact` kept, a little at a time",
               .long_help =
                   {"Free the old files `compact` kept beside the new, db/data.mdb.old and "
                    "db/bodies/data.mdb.old, a little at a time, and remove them. Run it once "
                    "the relay runs well on the new ones.",
                    "On ZFS, removing a file of hundreds of gigabytes at once, as `rm` does, "
                    "holds up every write the relay makes until its blocks are freed, which can "
                    "take many minutes. This cuts each file short from its end a step at a "
                    "time, resting between, so the relay's writes go on. It can run with the "
                    "relay running or stopped, and stopped partway, run again."},
               .examples_heading = "Example:",
               .examples = {"sudo -u kavro-relay kavro-relay free-old"},
               .build = build_free_old},
          },
      .version = kVersion};
  // Callers keep pointers to the commands and arguments inside this object, in the chain and in
  // each Given, which works because it's static and const.
  return root;
}

// The parser's own `help` command, offered wherever there are commands to choose from.
const CommandDef& help_command() {
  // Kept out of the table so that it's offered at every level that has subcommands, and recognised
  // by its address in Parser::in_help(). Its argument is declared for the help and usage text
  // alone: the words typed after `help` are collected by positional() and never go through
  // record(), and so it needs no build function.
  static const CommandDef help{
      .name = "help",
      .summary = "Print this message or the help of the given subcommand(s)",
      .args = {{.id = "command", .value_name = "COMMAND", .kind = Kind::Text,
                .help = "Print help for the subcommand(s)", .multiple = true}}};
  return help;
}

// Finds a direct subcommand by its exact name. A command without subcommands finds nothing, not
// even `help`, so in `import help` the word is the name of a file to read. The table is searched
// before the built-in `help`, so a command of that name in the table would win.
const CommandDef* find_command(const CommandDef& parent, std::string_view name) {
  if (parent.commands.empty()) return nullptr;
  for (const CommandDef& c : parent.commands)
    if (c.name == name) return &c;
  if (name == "help") return &help_command();
  return nullptr;
}

bool is_positional(const ArgDef& a) { return a.long_name.empty() && a.short_name == 0; }

// How an argument is named in usage lines and messages: "--ids <FILE>", "--json", "<ID>", "[DIR]".
std::string display(const ArgDef& a) {
  std::string s;
  // Angle brackets mark a positional that must be given and square ones an optional one, so
  // `cancel` shows <ID> and `salvage` shows [DIR].
  if (is_positional(a)) {
    s = a.required ? "<" : "[";
    s += a.value_name;
    s += a.required ? ">" : "]";
    if (a.multiple) s += "...";
    return s;
  }
  s = "--";
  s += a.long_name;
  if (a.kind != Kind::Flag) {
    s += " <";
    s += a.value_name;
    s += ">";
  }
  return s;
}

// Reasons worded like the standard integer parsers', which users have seen before.
std::optional<std::string_view> parse_unsigned(std::string_view s, uint64_t max, uint64_t& out) {
  // Reads a decimal number no greater than `max`, returning none on success or the reason for
  // refusing. One leading plus is allowed, so "+5" is 5, while "+" alone, "-5" and " 5" are
  // invalid digits. `out` is written only on success.
  if (s.empty()) return "cannot parse integer from empty string";
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return "invalid digit found in string";
  uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return "invalid digit found in string";
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying, so n never wraps. With a max of 255 and n at 25, a 5
    // gives (255 - 5) / 10 = 25, which 25 doesn't exceed, so 255 is accepted; a 6 gives 249 / 10 =
    // 24, so 256 is refused.
    if (n > (max - digit) / 10) return "number too large to fit in target type";
    n = n * 10 + digit;
  }
  out = n;
  return std::nullopt;
}

// The name the user ran the program by, for usage lines: the last component of argv[0], so
// "/usr/bin/relay" gives "relay". An empty argv, or a last component that's empty, a dot name or
// not UTF-8, gives the standard name instead.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(kName);
  std::string_view path = argv[0];
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || !is_valid_utf8(file))
    return std::string(kName);
  return std::string(file);
}

using Chain = std::vector<const CommandDef*>;

// Builds the usage line from the chain of commands, as "kavro-relay salvage [OPTIONS] [DIR]" or
// "kavro-relay config [OPTIONS] <COMMAND>". The chain must not be empty, since its last entry is
// the command described.
std::string usage_line(const Chain& chain, std::string_view program) {
  std::string s(program);
  // Starts at 1 because the top-level command is shown under the name the program was run by, not
  // its name in the table.
  for (size_t k = 1; k < chain.size(); ++k) {
    s += ' ';
    s += chain[k]->name;
  }
  // Shown for every command, even one that declares no options, since --help and --config are
  // accepted everywhere.
  s += " [OPTIONS]";
  const CommandDef& cmd = *chain.back();
  for (const ArgDef& a : cmd.args)
    if (is_positional(a)) s += " " + display(a);
  if (!cmd.commands.empty()) s += cmd.command_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Lays out rows in two columns under a heading. The first pass finds the widest left cell, and the
// second pads each one to that width plus two spaces: with cells of 6 and 4 bytes, they're
// followed by 2 and 4 spaces. Widths are counted in bytes, so the columns line up only for ASCII
// names.
std::string section(std::string_view heading, const Rows& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string s(heading);
  for (const auto& [left, right] : rows) {
    s += "\n  ";
    s += left;
    s.append(width - left.size() + 2, ' ');
    s += right;
  }
  return s;
}

std::string option_entry(const ArgDef& a) {
  // Four spaces take the place of a missing "-c, ", so that the long names begin in the same
  // column whether or not an option has a short one.
  std::string s = a.short_name ? std::string{'-', a.short_name} + ", " : std::string(4, ' ');
  return s + display(a);
}

// Adds the table's default to the help line. A default that's a rule rather than a value, such as
// where the config file is looked for, is written in the help text itself, since anything in
// default_value may also be parsed as a value.
std::string with_default(const ArgDef& a) {
  std::string s(a.help);
  if (!a.default_value.empty()) {
    s += " [default: ";
    s += a.default_value;
    s += "]";
  }
  return s;
}

// Puts `sep` between the parts. Whether one is due is judged by the text so far being non-empty,
// so empty parts at the start leave no separator behind: "", "a" and "b" joined by "," give "a,b".
template <typename Strings>
std::string join(const Strings& parts, std::string_view sep) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += sep;
    s += p;
  }
  return s;
}

// The options a command accepts: the globals of the commands above it and its own.
std::vector<const ArgDef*> options_of(const Chain& chain) {
  // Both the parser's lookups and the help's list of options come from here, so what's accepted
  // and what's shown agree. The command's own arguments are left to the second loop, so a global
  // one isn't listed twice when the command declaring it is the current one, as --config is at the
  // top level.
  std::vector<const ArgDef*> out;
  for (size_t k = 0; k + 1 < chain.size(); ++k)
    for (const ArgDef& a : chain[k]->args)
      if (a.global) out.push_back(&a);
  for (const ArgDef& a : chain.back()->args)
    if (!is_positional(a)) out.push_back(&a);
  return out;
}

// Puts together the help for the last command of the chain, as blocks with a blank line between
// them. A block with nothing to show is left out, rather than printed as an empty heading. The
// short and long forms differ only in the opening text and in the wording of the --help row.
std::string render_help(const Chain& chain, std::string_view program, bool long_form) {
  const CommandDef& cmd = *chain.back();
  std::vector<std::string> blocks;
  blocks.push_back(long_form && !cmd.long_help.empty() ? join(cmd.long_help, "\n\n")
                                                       : std::string(cmd.summary));
  blocks.push_back("Usage: " + usage_line(chain, program));

  Rows positionals;
  for (const ArgDef& a : cmd.args)
    if (is_positional(a)) positionals.emplace_back(display(a), with_default(a));
  if (!positionals.empty()) blocks.push_back(section("Arguments:", positionals));

  if (!cmd.commands.empty()) {
    Rows commands;
    for (const CommandDef& c : cmd.commands) commands.emplace_back(c.name, c.summary);
    // `help` isn't among the command's own subcommands, so its row is added here, wherever
    // find_command() would accept it.
    commands.emplace_back(help_command().name, help_command().summary);
    blocks.push_back(section("Commands:", commands));
  }

  Rows options;
  for (const ArgDef* a : options_of(chain)) options.emplace_back(option_entry(*a), with_default(*a));
  // Help and version aren't in the table either, as the parser handles them itself, so their rows
  // are written here. The version row follows the same test the parser uses to accept the option,
  // a non-empty version.
  options.emplace_back("-h, --help", long_form ? "Print help (see a summary with '-h')"
                                               : "Print help (see more with '--help')");
  if (!cmd.version.empty()) options.emplace_back("-V, --version", "Print version");
  blocks.push_back(section("Options:", options));

  for (std::string_view p : cmd.after_help) blocks.emplace_back(p);
  if (!cmd.examples.empty()) {
    std::string s(cmd.examples_heading);
    for (std::string_view line : cmd.examples) {
      s += "\n  ";
      s += line;
    }
    blocks.push_back(std::move(s));
  }
  return join(blocks, "\n\n") + "\n";
}

// Words from the command line can hold any bytes, so they go through lossy_utf8 before being put
// in a message.
std::string quote(std::string_view word) { return "'" + lossy_utf8(word) + "'"; }

// Reads the words from left to right, once, for a single run(). Words naming subcommands extend
// chain_, and the last command in it decides what the next word may be. Values go through record()
// into globals_ or own_, and finish() checks them together and builds the result. A step that
// returns an Exit ends the run there, so an earlier mistake, or an earlier --help, wins over
// anything after it.
class Parser {
 public:
  // The chain starts with the top-level command and is only ever added to, so current() can take
  // its last entry without checking.
  explicit Parser(const std::vector<std::string>& argv)
      : argv_(argv), program_(program_name(argv)), chain_{&definition()} {}

  std::variant<Args, Exit> run() {
    // The position is a member because take() moves it on when an option's value is the next word.
    // It starts past the program's name, and an empty argv goes straight to finish().
    for (pos_ = 1; pos_ < argv_.size(); ++pos_) {
      const std::string& word = argv_[pos_];
      std::optional<Exit> stop;
      // The first "--" is dropped and makes every later word a positional, so `import -- -x` reads
      // a file named "-x". A second "--" is no longer special and is taken as a positional itself.
      if (!only_positionals_ && word == "--") {
        only_positionals_ = true;
        continue;
      }
      // The length tests leave a lone "-" to be a positional, which is how `import -` names stdin.
      // Long options are tested for first, since they also begin with a single dash.
      if (!only_positionals_ && word.size() > 2 && word.starts_with("--"))
        stop = long_option(word);
      else if (!only_positionals_ && word.size() > 1 && word[0] == '-')
        stop = short_options(word);
      else
        stop = positional(word);
      if (stop) return std::move(*stop);
    }
    return finish();
  }

 private:
  const CommandDef& current() const { return *chain_.back(); }
  // Compares addresses, not names, which works because help_command() returns the same static
  // object each time.
  bool in_help() const { return chain_.back() == &help_command(); }

  // Every usage error leaves through here with status 2. The usage line is that of the given
  // chain, so the user sees the command they had got to, not the top level.
  Exit error(const std::string& message, const Chain& chain) const {
    return Exit{.status = 2,
                .err = "error: " + message + "\n\nUsage: " + usage_line(chain, program_) +
                       "\n\nFor more information, try '--help'.\n"};
  }
  Exit error(const std::string& message) const { return error(message, chain_); }

  Exit help(const Chain& chain, bool long_form) const {
    return Exit{.status = 0, .out = render_help(chain, program_, long_form)};
  }

  // Looks among the options the current command accepts, by one name or the other; the caller
  // passes an empty or zero name for the one it doesn't have. The guards keep those from matching
  // options that lack that name. In "--=x" the name is empty too, and so it matches nothing.
  const ArgDef* find_option(std::string_view long_name, char short_name) const {
    for (const ArgDef* a : options_of(chain_))
      if ((!long_name.empty() && a->long_name == long_name) ||
          (short_name != 0 && a->short_name == short_name))
        return a;
    return nullptr;
  }

  std::optional<Exit> long_option(std::string_view word) {
    std::string_view body = word.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first equals sign only, so a value can hold more of them: `--ids=a=b` gives
    // "a=b". `--ids=` gives an empty value, which isn't the same as none: it doesn't make take()
    // look at the next word.
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const std::string shown = "--" + std::string(body);
    // --version is built in only where the command has a version, so `serve --version` goes on to
    // the table and is refused as an unexpected argument.
    const bool builtin = body == "help" || (body == "version" && !current().version.empty());
    if (builtin && attached)
      return error("unexpected value " + quote(*attached) + " for '" + shown +
                   "' found; no more were expected");
    if (body == "help") return help(chain_, true);
    if (builtin) return version();
    const ArgDef* def = find_option(body, 0);
    if (!def) return unknown_option(shown, word);
    return take(*def, attached);
  }

  std::optional<Exit> short_options(std::string_view word) {
    // Goes through the letters of a word such as "-abc". Flags are recorded and the loop goes on,
    // but an option with a value uses up the rest of the word, so it can only come last.
    for (size_t k = 1; k < word.size(); ++k) {
      const char ch = word[k];
      // Acts at once, without looking at the letters after it or checking what came before, so
      // help can be had on an incomplete command line.
      if (ch == 'h') return help(chain_, false);
      if (ch == 'V' && !current().version.empty()) return version();
      const ArgDef* def = find_option({}, ch);
      if (!def) {
        // A byte of 0x80 or above is part of a longer UTF-8 character. Showing that byte alone
        // would cut the character, so the rest of the word is shown.
        const bool ascii = static_cast<unsigned char>(ch) < 0x80;
        return unknown_option("-" + std::string(ascii ? word.substr(k, 1) : word.substr(k)), word);
      }
      if (def->kind == Kind::Flag) {
        if (auto stop = record(*def, "")) return stop;
        continue;
      }
      // The rest of the word is the value (-cPATH, -c=PATH), else the next word is.
      std::string_view rest = word.substr(k + 1);
      // With nothing left in the word, take() looks to the next one. Otherwise a single equals
      // sign is dropped: "-c=x" gives "x", and "-c==x" gives "=x". "-c=" leaves an empty value,
      // which record() refuses for a path.
      if (rest.empty()) return take(*def, std::nullopt);
      if (rest.front() == '=') rest.remove_prefix(1);
      return take(*def, rest);
    }
    return std::nullopt;
  }

  // A command with positionals may have been given a value that only looks like an
  // option ("cancel -1"): say how to pass it as one.
  Exit unknown_option(const std::string& shown, std::string_view word) const {
    std::string message = "unexpected argument " + quote(shown) + " found";
    const bool takes_positionals =
        std::any_of(current().args.begin(), current().args.end(), is_positional);
    if (takes_positionals && !in_help())
      message += "\n\n  tip: to pass " + quote(word) + " as a value, use " +
                 quote("-- " + std::string(word));
    return error(message);
  }

  // Settles where an option's value comes from: the part attached to the word if there is one,
  // else the next word. A flag takes neither, so `--json=1` is refused.
  std::optional<Exit> take(const ArgDef& def, std::optional<std::string_view> attached) {
    if (def.kind == Kind::Flag) {
      if (attached)
        return error("unexpected value " + quote(*attached) + " for '" + display(def) +
                     "' found; no more were expected");
      return record(def, "");
    }
    if (attached) return record(def, *attached);
    // A following word that looks like an option isn't taken as the value; "-" alone is one.
    if (pos_ + 1 < argv_.size()) {
      const std::string& next = argv_[pos_ + 1];
      // `--age -1` therefore says that a value is missing, while `--age=-1` gets as far as the
      // number parser, which refuses the minus sign. An empty next word is taken, and left to
      // record() to judge.
      if (next.empty() || next[0] != '-' || next == "-") {
        // Steps over the value, so that run() doesn't read it again as a word of its own.
        ++pos_;
        return record(def, next);
      }
    }
    return error("a value is required for '" + display(def) + "' but none was supplied");
  }

  // The one place where values are checked and stored, whether they come from an option, a
  // positional or a default in the table. Nothing is stored when it returns an error.
  std::optional<Exit> record(const ArgDef& def, std::string_view raw) {
    Matches& into = def.global ? globals_ : own_;
    // Global values last through the whole command line, so `-c a.toml serve -c b.toml` is refused
    // too, though each is given at a different command.
    if (into.find(def.id))
      return error("the argument '" + display(def) + "' cannot be used multiple times");
    Given g{.def = &def, .text = std::string(raw)};
    switch (def.kind) {
      case Kind::Flag:
        break;
      case Kind::Path:
        // Only emptiness is checked. The bytes of a path are left alone, as file names on Linux
        // needn't be UTF-8.
        if (raw.empty())
          return error("a value is required for '" + display(def) + "' but none was supplied");
        break;
      case Kind::Text:
        if (!is_valid_utf8(raw))
          return error("invalid value " + quote(raw) + " for '" + display(def) +
                       "': invalid UTF-8 was detected");
        break;
      case Kind::Unsigned64:
      case Kind::Size: {
        // Where size_t is narrower than 64 bits, a Size has the lower limit, which is what lets
        // the build functions cast it without cutting it short.
        const uint64_t max = def.kind == Kind::Size ? std::numeric_limits<size_t>::max()
                                                    : std::numeric_limits<uint64_t>::max();
        if (auto reason = parse_unsigned(raw, max, g.number))
          return error("invalid value " + quote(raw) + " for '" + display(def) +
                       "': " + std::string(*reason));
        break;
      }
    }
    into.given.push_back(std::move(g));
    return std::nullopt;
  }

  // Gives a plain word its meaning, which depends on the current command: a name to look up after
  // `help`, a subcommand where there are some to choose from, or else the next positional value.
  std::optional<Exit> positional(const std::string& word) {
    // The names are only collected here. They're looked up in finish(), so a --help or a bad
    // option after them is dealt with first.
    if (in_help()) {
      help_names_.push_back(word);
      return std::nullopt;
    }
    const CommandDef& cmd = current();
    if (!cmd.commands.empty()) {
      // After "--" a word is no longer looked up as a subcommand, so `kavro-relay -- serve` is
      // refused rather than run.
      const CommandDef* sub = only_positionals_ ? nullptr : find_command(cmd, word);
      if (!sub)
        return only_positionals_ ? error("unexpected argument " + quote(word) + " found")
                                 : error("unrecognized subcommand " + quote(word));
      chain_.push_back(sub);
      // From here the own arguments and the count of positionals belong to the subcommand. Nothing
      // typed is lost by it, since the commands with subcommands declare no arguments but the
      // global --config, which is kept in globals_.
      own_ = {};
      next_positional_ = 0;
      return std::nullopt;
    }
    // Counts off the positionals in table order to find the next one not yet filled. With `salvage
    // a b`, "a" goes to DIR; for "b" the count is at 1 and the command has no second positional,
    // so the loop ends and the word is refused.
    size_t seen = 0;
    for (const ArgDef& a : cmd.args) {
      if (!is_positional(a)) continue;
      if (seen++ == next_positional_) {
        ++next_positional_;
        return record(a, word);
      }
    }
    return error("unexpected argument " + quote(word) + " found");
  }

  Exit version() const {
    return Exit{.status = 0, .out = std::string(kName) + " " + kVersion + "\n"};
  }

  // Runs once the words are used up, and its order matters: `help` is answered first, then
  // commands that only group others, and only for a command that can be built are the constraints
  // checked and the defaults filled in.
  std::variant<Args, Exit> finish() {
    if (in_help()) return help_for_names();
    const CommandDef& cmd = current();
    if (!cmd.commands.empty()) {
      // `kavro-relay config` alone prints the short help on the error side with status 2, unlike a
      // help that was asked for, which has status 0.
      if (cmd.command_required)
        return Exit{.status = 2, .err = render_help(chain_, program_, false)};
      // No subcommand was named and none is needed, so the command is left out and it's for the
      // caller to choose what to run.
      return args(std::nullopt);
    }
    // Comes before the defaults are recorded, because the check counts whatever is in own_ as
    // given by the user. Were a default there already, it could cause a conflict or satisfy a
    // requirement.
    if (auto stop = check_constraints(cmd)) return std::move(*stop);
    // Fills in what wasn't given. Going through record() turns the text into the right kind, so
    // the "32" of --threads becomes the number 32 as if it had been typed.
    for (const ArgDef& a : cmd.args)
      if (!a.default_value.empty() && !own_.find(a.id))
        if (auto stop = record(a, a.default_value)) return std::move(*stop);
    return args(cmd.build(own_));
  }

  // The config path comes from globals_, so it's the same whether --config stood before or after
  // the command's name.
  Args args(std::optional<Command> command) const {
    return Args{.config = globals_.text("config"), .command = std::move(command)};
  }

  Exit help_for_names() const {
    // Drops `help` itself, the last in the chain, and follows the names from the command it was
    // given under: `config help show` and `help config show` both end at `config show`. With no
    // names, it's the help of that command.
    Chain target(chain_.begin(), chain_.end() - 1);
    for (const std::string& name : help_names_) {
      const CommandDef* sub = find_command(*target.back(), name);
      // Names after a command without subcommands end up here too, as in `help serve now`. The
      // usage shown is that of the last command found, not of `help`.
      if (!sub) return error("unrecognized subcommand " + quote(name), target);
      target.push_back(sub);
    }
    return help(target, true);
  }

  // Checks how the given arguments combine, which can't be done while reading them, as they may
  // come in any order. It looks only at own_, so these rules can't refer to a global argument.
  // Conflicts are reported before anything missing.
  std::optional<Exit> check_constraints(const CommandDef& cmd) const {
    const auto names = [](const std::vector<std::string_view>& ids, std::string_view id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // Named in the order they were given.
    const std::vector<Given>& given = own_.given;
    // Each pair is tested both ways, so the table needs to name a conflict on one side only. --ids
    // lists "filter", and `--filter {} --ids f` is refused just as the other order is.
    for (size_t a = 0; a < given.size(); ++a)
      for (size_t b = a + 1; b < given.size(); ++b)
        if (names(given[a].def->conflicts_with, given[b].def->id) ||
            names(given[b].def->conflicts_with, given[a].def->id))
          return error("the argument '" + display(*given[a].def) + "' cannot be used with '" +
                       display(*given[b].def) + "'");

    // Gathers every missing argument before reporting, in table order, so that the user sees them
    // all at once.
    std::string missing;
    for (const ArgDef& a : cmd.args) {
      if (own_.find(a.id)) continue;
      bool needed = a.required;
      // `delete` alone needs --filter, while `delete --age 60` doesn't, since one of the listed
      // ids is there. The test for an empty list matters: none_of is true on an empty range, which
      // would make every argument required.
      if (!a.required_unless.empty())
        needed = needed || std::none_of(a.required_unless.begin(), a.required_unless.end(),
                                        [&](std::string_view id) { return own_.flag(id); });
      // An argument is also needed when one that was given asks for it: `compact --from a` lists
      // "--into <DIR>" as missing, and `compact --into b` lists "--from <DIR>".
      for (const Given& g : given) needed = needed || names(g.def->requires_ids, a.id);
      if (needed) missing += "\n  " + display(a);
    }
    if (!missing.empty())
      return error("the following required arguments were not provided:" + missing);
    return std::nullopt;
  }

  // A reference, not a copy, so the caller's vector has to outlive the parser. In parse() the
  // parser lasts only for a single expression.
  const std::vector<std::string>& argv_;
  const std::string program_;
  // The commands named so far, from the top level down to the current one, and never empty. Usage
  // lines, help and the options accepted all follow from it.
  Chain chain_;
  size_t pos_ = 1;
  // Set by "--" and never cleared, so it holds to the end of the command line.
  bool only_positionals_ = false;
  // How many of the current command's positionals have been filled, reset on entering a
  // subcommand.
  size_t next_positional_ = 0;
  // Values of global arguments, kept from one command to the next, where own_ is emptied.
  Matches globals_;
  Matches own_;
  // The words after `help`, in order, each to be looked up under the one before.
  std::vector<std::string> help_names_;
};

}  // namespace

std::variant<Args, Exit> parse(const std::vector<std::string>& argv) {
  // Covers the building of the table as well as the parsing, since the Parser's constructor is the
  // first to call definition(). Whatever is thrown becomes an Exit with status 2, so callers have
  // only the two results to handle.
  try {
    return Parser(argv).run();
  } catch (...) {
    return Exit{.status = 2, .err = "error: out of memory while reading the command line\n"};
  }
}

}  // namespace kavro::cli
