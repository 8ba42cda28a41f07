// The command line: commands, options, help texts and usage errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavro::cli {

struct Serve {};
struct Check { bool json = false; };
struct Config {
  enum class Which { Path, Show };
  Which which = Which::Path;
};
struct Delete {
  std::optional<uint64_t> age;
  std::optional<std::string> filter;
  std::optional<std::string> ids;  // a path; "-" is standard input
  bool dry_run = false;
};
struct Export {
  std::optional<std::string> filter;
  bool history = false;
};
struct Salvage {
  std::optional<std::string> dir;
  uint64_t from = 0;
};
struct Import {
  std::optional<std::string> file;
  bool no_verify = false;
};
struct Deletions { bool json = false; };
struct Cancel { uint64_t id = 0; };
struct Compact {
  std::optional<std::string> from;
  std::optional<std::string> into;
  size_t threads = 32;
  bool bodies = false;
};
struct Repack {
  size_t threads = 32;
  bool bodies = false;
};
struct FreeOld {};

using Command = std::variant<Serve, Check, Config, Delete, Export, Salvage, Import, Deletions,
                             Cancel, Compact, Repack, FreeOld>;

struct Args {
  std::optional<std::string> config;  // -c/--config, verbatim (raw bytes)
  std::optional<Command> command;     // none: serve
};

// What the parser does instead of giving Args: print help or the version
// (status 0, text on stdout) or refuse the line (status 2, text on stderr).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

extern const char* const kVersion;  // "2.5.2"

// argv[0] is the program path; the usage lines show its file name when that is
// valid UTF-8, else "kavro-relay".
std::variant<Args, Exit> parse(const std::vector<std::string>& argv);

}  // namespace kavro::cli
