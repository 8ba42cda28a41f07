#include "main/app.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/use_future.hpp>

#include "base/paths.h"
#include "base/text.h"
#include "cli/cli.h"
#include "config/check.h"
#include "config/config.h"
#include "config/store_settings.h"
#include "control/delete_cmd.h"
#include "control/deletions.h"
#include "control/export.h"
#include "control/lock.h"
#include "control/maintenance.h"
#include "control/offline_search.h"
#include "control/salvage.h"
#include "import/import.h"
#include "log/log.h"
#include "base/nsfw.h"
#include "main/serve.h"
#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "base/writer_thread.h"

namespace kavro {

namespace {

// The config file's path as shown by `config path` and `config show`.
Result<std::string> absolute_config_path(const std::string& path) {
  std::string absolute = absolute_path(path);
  if (absolute.empty())
    return Error(fmt::format("couldn't make {} absolute", lossy_utf8(path)),
                 Error("the current directory can't be read"));
  return lossy_utf8(absolute);
}

// export and salvage write event lines on standard output, which log lines
// would corrupt: the lines get a descriptor of their own on what standard
// output was, and standard output (where the logger writes) becomes standard
// error for the rest of the command.
Result<int> take_stdout_for_lines() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error("couldn't duplicate standard output", Error::from_errno(errno));
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int err = errno;
    ::close(fd);
    return Error("couldn't send log lines to standard error", Error::from_errno(err));
  }
  return fd;
}

// Every client connection holds a descriptor, and the soft limit a service
// manager starts a process with is often 1024: serve takes the hard limit.
void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    KLOG(Debug, "kavro_relay", "couldn't raise the open files limit: {}", Error::from_errno(errno).message());
}

// Where the offline commands find the search index.
SearchIndexPlace search_place(const Config& config) {
  return SearchIndexPlace{config.search_dir, config.search_excluded_kinds};
}

// serve: under the database lock, held until the relay has stopped, the
// opened database becomes a running relay on the run time.
Status serve(Runtime& runtime, const Config& config) {
  raise_open_files_limit();
  auto lock = lock_database(config.db_dir);
  if (!lock) return std::move(lock).error();
  // The relay's core starts the deletion-filter thread, which takes the
  // filter file's words while the relay already serves.
  auto store = open_database(config, true);
  if (!store) return std::move(store).error();
  auto served = asio::co_spawn(make_strand(runtime), run_serve(runtime, config, std::move(store).value()),
                               asio::use_future);
  return served.get();
}

Status dispatch(Runtime& runtime, const cli::Command& command, const Config& config, const UserDirs& dirs,
                const std::optional<std::string>& config_arg) {
  struct Visitor {
    Runtime& runtime;
    const Config& config;
    const UserDirs& dirs;
    const std::optional<std::string>& config_arg;

    Status operator()(const cli::Serve&) const { return serve(runtime, config); }
    Status operator()(const cli::Check& c) const { return run_check(config, c.json); }
    Status operator()(const cli::Config& c) const {
      // `config path` never gets here: it is answered before the file is read.
      if (c.which != cli::Config::Which::Show) invariant_failed("config path is answered before the config is read");
      auto found = find_config_file(config_arg, dirs);
      if (!found) return std::move(found).error();
      auto absolute = absolute_config_path(*found);
      if (!absolute) return std::move(absolute).error();
      std::string out = fmt::format("# The settings in effect, from {}\n", *absolute);
      out += config.to_toml();
      log::write_stdout(out);
      return Status();
    }
    Status operator()(const cli::Delete& d) const {
      DeleteSettings settings;
      settings.db_dir = config.db_dir;
      settings.indexed_tags = config.indexed_tags;
      settings.open_read_only = [this] { return open_database_read_only(config); };
      settings.open_for_writing = [this] { return open_database(config); };
      if (config.search) settings.search = search_place(config);
      if (d.ids) return delete_by_ids(settings, *d.ids, d.dry_run);
      return delete_by_filter(settings, d.filter, d.age, d.dry_run);
    }
    Status operator()(const cli::Export& e) const {
      auto out = take_stdout_for_lines();
      if (!out) return std::move(out).error();
      auto store = open_database_read_only(config);
      if (!store) return std::move(store).error();
      ExportOptions options{e.filter, e.history, std::nullopt};
      if (config.search) options.search = search_place(config);
      return run_export(**store, options, *out, stderr);
    }
    Status operator()(const cli::Salvage& s) const {
      auto out = take_stdout_for_lines();
      if (!out) return std::move(out).error();
      const std::string dir = s.dir ? *s.dir : path_join(config.db_dir, "bodies");
      return run_salvage(dir, config.map_size, s.from, *out, stderr);
    }
    Status operator()(const cli::Import& i) const {
      ImportParams params;
      params.db_dir = config.db_dir;
      params.file = i.file;
      params.verify = !i.no_verify;
      params.search = config.search;
      // The words are taken at open: an import that ends before a later
      // take would find the filter unready and leave its file unsaved.
      params.open_store = [this] { return open_database(config); };
      if (config.search) {
        params.forget_in_search = [place = search_place(config)](Store& store, const std::vector<uint64_t>& seqs) {
          // The import's writer has stopped and the lock is held: this command is the writer.
          ActingWriter writer;
          return forget_in_search_here(place, store, seqs);
        };
      }
      return run_import(params, stderr);
    }
    Status operator()(const cli::Deletions& d) const {
      // Log lines of the opening would break the JSON form.
      auto out = take_stdout_for_lines();
      if (!out) return std::move(out).error();
      auto store = open_database_read_only(config);
      if (!store) return std::move(store).error();
      return run_deletions(**store, d.json, *out);
    }
    Status operator()(const cli::Cancel& c) const {
      return run_cancel(config.db_dir, c.id, [&] { return open_database(config); });
    }
    Status operator()(const cli::Compact& c) const {
      CompactParams p;
      p.db_dir = config.db_dir;
      p.map_size = config.map_size;
      p.open = [this] { return open_database(config); };
      p.threads = c.threads;
      p.bodies = c.bodies;
      p.from = c.from;
      p.into = c.into;
      return run_compact(p, CommandPrinter::standard());
    }
    Status operator()(const cli::Repack& r) const {
      RepackParams p;
      p.db_dir = config.db_dir;
      p.open = [this] { return open_database(config); };
      p.threads = r.threads;
      p.bodies = r.bodies;
      return run_repack(p, CommandPrinter::standard());
    }
    Status operator()(const cli::FreeOld&) const { return run_free_old(config.db_dir, CommandPrinter::standard()); }
  };
  return std::visit(Visitor{runtime, config, dirs, config_arg}, command);
}

Status startup(Runtime& runtime, const cli::Args& args) {
  UserDirs dirs = UserDirs::from_environment();
  const cli::Command command = args.command.value_or(cli::Serve{});

  if (auto* c = std::get_if<cli::Config>(&command); c && c->which == cli::Config::Which::Path) {
    auto found = find_config_file(args.config, dirs);
    if (!found) return std::move(found).error();
    auto absolute = absolute_config_path(*found);
    if (!absolute) return std::move(absolute).error();
    log::write_stdout(*absolute + "\n");
    return Status();
  }

  auto path = find_config_file(args.config, dirs);
  if (!path) return std::move(path).error();
  const std::string shown = lossy_utf8(*path);
  auto text = read_config_text(*path);
  if (!text) return std::move(text).error();
  auto file = parse_file(*text);
  if (!file) return Error(fmt::format("{} is not a valid config file", shown), std::move(file).error());
  auto config = settings_from_file(std::move(file).value(), *path, dirs);
  if (!config) return Error(fmt::format("in {}", shown), std::move(config).error());

  if (auto logging = log::setup(config->log, log::colour_from_environment()); !logging) return logging;
  if (auto nsfw = set_nsfw_hashtags(config->nsfw_hashtags); !nsfw) return nsfw;
  return dispatch(runtime, command, *config, dirs, args.config);
}

}  // namespace

int run_program(Runtime& runtime, const std::vector<std::string>& argv) {
  auto parsed = cli::parse(argv);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    if (!exit->out.empty()) log::write_stdout(exit->out);
    if (!exit->err.empty()) {
      std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
      std::fflush(stderr);
    }
    return exit->status;
  }
  Status result = startup(runtime, std::get<cli::Args>(parsed));
  if (!result) {
    std::string report = result.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace kavro
