/*
 * Gives back disk space by copying databases compactly, by rebuilding tables through a repack, or
 * by freeing the old files a compaction left. In-place compaction takes the database lock, opens
 * and closes the database once for recovery, checks for earlier old files and only then replaces
 * data files. Repack asks a running relay first and works in this process only when that yields no
 * result. Both bring their figures into one summary for the printer, and the old files stay until
 * run_free_old is called.
 */
#include "control/maintenance.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "compact/compaction.h"
#include "control/client.h"
#include "control/lock.h"
#include "control/protocol.h"
#include "lmdb/lmdb.h"
#include "log/log.h"
#include "repack/repack.h"
#include "store/store.h"

namespace kavro {

namespace {

using Clock = std::chrono::steady_clock;

// A negative duration becomes 0 rather than wrapping to a huge unsigned count.
uint64_t nanos_of(std::chrono::nanoseconds d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }
uint64_t nanos_since(Clock::time_point t) {
  return nanos_of(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t));
}
template <typename D>
uint64_t nanos_in(D d) {
  return nanos_of(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Decimal gigabytes, so 1073741824 bytes print as 1.1 GB.
double gb(uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// Clamped because a plain cast would wrap: where unsigned has 32 bits, 4294967296 threads would
// become 0.
unsigned thread_count(uint64_t threads) { return threads > UINT_MAX ? UINT_MAX : static_cast<unsigned>(threads); }

// Whether a file is there; any other failure to look than "not found" is an error.
Result<bool> exists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a symbolic link counts as there even when its target is
  // missing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error(fmt::format("couldn't look for {}", path), Error::from_errno(errno));
}

void print_summary(const CommandPrinter& print, const CopyReport& r) {
  std::string text;
  for (const auto& [name, entries] : r.tables) text += fmt::format("{}: {} entries\n", name, entries);
  text += fmt::format("compacted {:.1f} GB into {:.1f} GB in {}, {} of it splitting the tables\n", gb(r.before),
                      gb(r.after), duration_text(nanos_in(r.elapsed), 0), duration_text(nanos_in(r.splitting), 0));
  print.out(text);
}

// The database opened the way the relay opens it (its recovery brings the
// files to a consistent state), then closed and dropped whole: LMDB must not
// have a file open twice in one process, and the copy opens it again.
Status open_then_close(const CompactParams& p) {
  auto store = p.open();
  if (!store) return std::move(store).error();
  // The close status is kept while the pointer is dropped, so a failed close is still reported
  // after this reference is gone.
  Status closed = (*store)->close();
  store->reset();
  return closed;
}

// An earlier compact's old file stops this one; a mere second name of the
// live file (an interrupted compaction linked it and never got further) is
// removed instead, as freeing it would truncate the database.
Status refuse_an_earlier_old_file(const std::string& db_dir) {
  // Both directories are checked before anything is compacted, with or without --bodies, since the
  // records file may be replaced in either case. A second name is dropped before the look for
  // data.mdb.old, so that a leftover of that kind doesn't stop the run.
  for (const std::string& dir : {db_dir, path_join(db_dir, "bodies")}) {
    auto dropped = drop_second_name_of_data_file(dir);
    if (!dropped) return std::move(dropped).error();
    const std::string old = path_join(dir, "data.mdb.old");
    auto there = exists(old);
    if (!there) return std::move(there).error();
    if (*there)
      return Error(fmt::format(
          "{} is there, left by an earlier compact: once the database is known good, free it with `kavro-relay "
          "free-old`",
          old));
  }
  return {};
}

// Without --bodies: the records file written anew, byte for byte, when the
// fresh index file's smaller blocks suit it better and there's room.
// Whether it was (and so left an old file).
Result<bool> maybe_write_records_anew(const CompactParams& p, const CommandPrinter& print) {
  const std::string bodies = path_join(p.db_dir, "bodies");
  const std::string file = path_join(bodies, "data.mdb");
  struct stat b, m;
  // If either file can't be examined, the step is skipped without an error: it is an extra, and
  // the compaction of the index file is already done.
  if (::stat(file.c_str(), &b) != 0 || ::stat(path_join(p.db_dir, "data.mdb").c_str(), &m) != 0) return false;
  const bool suits = p.write_anew_suits ? p.write_anew_suits(b, m) : records_suit_writing_anew(b, m);
  if (!suits) return false;

  uint64_t in_use = 0;
  {
    // The block ends this use of the environment before the file under it is copied and swapped.
    auto envs = Environments::open_read_only(bodies, p.map_size);
    if (!envs) return Error(fmt::format("Could not open the database at {}", bodies), envs.error().to_error());
    auto usage = (*envs)->usage(0);
    if (!usage) return Error(fmt::format("Could not open the database at {}", bodies), usage.error().to_error());
    in_use = usage->in_use;
  }
  // Only the part in use is copied, and never more than the file holds. The space asked for adds a
  // twentieth: 100 GB in use needs 105 GB free.
  const uint64_t length = std::min<uint64_t>(in_use, static_cast<uint64_t>(b.st_size));
  const uint64_t needed = length + length / 20;
  auto free = p.free_space ? p.free_space(bodies) : free_space(bodies);
  if (!free) return std::move(free).error();
  // Too little room is reported but doesn't fail the compaction; the records file stays as it is.
  if (*free < needed) {
    print.out(fmt::format("bodies would be kept in smaller records written anew, but that needs {:.1f} GB free, and "
                          "there's {:.1f} GB\n",
                          gb(needed), gb(*free)));
    return false;
  }

  const auto began = Clock::now();
  const std::string anew = path_join(bodies, "data.mdb.compact");
  // A copy left under this name by an interrupted run is removed first; finding none is the usual
  // case.
  if (::unlink(anew.c_str()) != 0 && errno != ENOENT)
    return Error(fmt::format("Could not remove {}", anew), Error::from_errno(errno));
  if (auto st = could_not_write_anew(copy_file_with_progress(file, anew, length), file); !st)
    return std::move(st).error();
  // The swap comes only after the copy has succeeded, so a failed copy never takes the place of
  // the records file.
  if (auto st = could_not_put_in_place(swap_in_copy(file, bodies, anew), bodies); !st) return std::move(st).error();
  print.out(fmt::format("wrote bodies anew, in smaller records: {:.1f} GB in {}\n", gb(length),
                        duration_text(nanos_since(began), 0)));
  return true;
}

Status compact_in_place(const CompactParams& p, const CommandPrinter& print) {
  auto locked = try_lock_database(p.db_dir);
  if (!locked) return std::move(locked).error();
  if (!*locked) return Error("the relay is using the database: stop it first");
  // Held in an optional so that it can be released before the function ends, yet is released on
  // every early return as well.
  std::optional<DatabaseLock> lock = std::move(*locked);

  // Recovery has to run before the files are copied, and the check for old files before
  // compact_database makes a new one.
  if (auto st = open_then_close(p); !st) return st;
  if (auto st = refuse_an_earlier_old_file(p.db_dir); !st) return st;

  auto main = compact_database(p.db_dir, p.map_size, thread_count(p.threads));
  if (!main) return std::move(main).error();
  std::vector<std::string> old_files{path_join(p.db_dir, "data.mdb.old")};

  const std::string bodies = path_join(p.db_dir, "bodies");
  if (p.bodies) {
    auto records = compact_database(bodies, p.map_size, thread_count(p.threads));
    if (!records) return std::move(records).error();
    print.out(fmt::format("compacted bodies, {:.1f} GB into {:.1f} GB in {}\n", gb(records->before),
                          gb(records->after), duration_text(nanos_in(records->elapsed), 0)));
    old_files.push_back(path_join(bodies, "data.mdb.old"));
  } else {
    // This has to follow the compaction of the index file, because the decision compares the
    // records file's block size with that of the fresh data.mdb.
    auto written = maybe_write_records_anew(p, print);
    if (!written) return std::move(written).error();
    if (*written) old_files.push_back(path_join(bodies, "data.mdb.old"));
  }

  std::string lines;
  for (const std::string& f : old_files)
    lines += fmt::format("the old file is {}: once the relay runs well on the new one, free it with `kavro-relay "
                         "free-old`\n",
                         f);
  print.out(lines);
  // The files are final by now, so the lock is dropped before the summary is printed.
  lock.reset();
  print_summary(print, *main);
  return {};
}

// The common form of a relay's answer and of a repack done here, so that both print alike.
struct RepackSummary {
  std::vector<std::pair<std::string, uint64_t>> tables;
  uint64_t before = 0, after = 0;
  uint64_t elapsed = 0, paused = 0;  // nanoseconds
};

uint64_t nanos_of(const control::WireDuration& d) {
  // The largest count of seconds is 18446744072, one below the quotient, which leaves room to add
  // a nanosecond part of under one second without overflow. Longer durations are cut to that.
  constexpr uint64_t kMax = UINT64_MAX / 1'000'000'000 - 1;
  return (d.secs > kMax ? kMax : d.secs) * 1'000'000'000 + d.nanos;
}

// A repack in this process, under the lock, the store dropped (and the lock
// released) before it returns, whatever the outcome.
Result<RepackSummary> repack_here(const RepackParams& p, const ProgressSink& sink) {
  // Declared before the store, so the lock is released after it on every return.
  auto lock = control::lock_for_work_here(p.db_dir);
  if (!lock) return std::move(lock).error();
  auto store = p.open();
  if (!store) return std::move(store).error();
  // The outcome is kept, not returned at once, so that the store is closed after a failure too. If
  // both the repack and the close fail, the repack's error is the one reported.
  auto done = repack_start(**store, p.bodies, thread_count(control::clamp_repack_threads(p.threads)), sink);
  Status closed = (*store)->close();
  store->reset();
  if (!done) return std::move(done).error();
  if (!closed) return std::move(closed).error();
  return RepackSummary{std::move(done->tables), done->before, done->after, nanos_in(done->elapsed),
                       nanos_in(done->paused)};
}

}  // namespace

Status run_repack(const RepackParams& p, const CommandPrinter& print) {
  auto progress = [&](std::string_view line) { print.err(std::string(line) + "\n"); };
  auto relayed = control::repack_through_relay(control_socket_path(p.db_dir), p.bodies, p.threads, progress);
  if (!relayed) return std::move(relayed).error();
  RepackSummary s;
  // An error has already ended the command, so an empty result here means that no relay did the
  // work and it falls to this process.
  if (*relayed) {
    control::Repacked& r = **relayed;
    s = RepackSummary{std::move(r.tables), r.before, r.after, nanos_of(r.elapsed), nanos_of(r.paused)};
  } else {
    auto here = repack_here(p, [&](const std::string& line) { progress(line); });
    if (!here) return std::move(here).error();
    s = std::move(here).value();
  }
  std::string text;
  for (const auto& [name, entries] : s.tables) text += fmt::format("{}: {} entries\n", name, entries);
  text += fmt::format("repacked {:.1f} GB into {:.1f} GB in {}, the writer waiting {} of it\n", gb(s.before),
                      gb(s.after), duration_text(s.elapsed, 0), duration_text(s.paused, 1));
  print.out(text);
  return {};
}

CommandPrinter CommandPrinter::standard() {
  CommandPrinter p;
  p.out = [](std::string_view text) { log::write_stdout(text); };
  p.err = [](std::string_view text) {
    // Written by length, since a string_view need not end in a null byte.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return p;
}

bool records_suit_writing_anew(const struct stat& b, const struct stat& m) {
  if (b.st_dev != m.st_dev) return false;
  // Equal block sizes don't qualify: main at 16384 against bodies at 131072 passes, 131072 against
  // 131072 doesn't.
  if (m.st_blksize <= 0 || m.st_blksize >= b.st_blksize) return false;
  if (b.st_blksize <= 0 || b.st_size <= b.st_blksize) return false;
  return m.st_size > m.st_blksize;
}

Status run_compact(const CompactParams& p, const CommandPrinter& print) {
  // The copy uses neither p.db_dir nor p.open. Both paths must be set; otherwise the database in
  // p.db_dir is compacted in place.
  if (p.from && p.into) {
    auto report = copy_environment(*p.from, *p.into, p.map_size, thread_count(p.threads));
    if (!report) return std::move(report).error();
    print_summary(print, *report);
    return {};
  }
  return compact_in_place(p, print);
}

Status run_free_old(const std::string& db_dir, const CommandPrinter& print, const ReleaseTuning& tuning) {
  std::vector<std::string> files;
  // Both names are looked up before anything is freed, so a failed look leaves both files
  // untouched. Missing ones are left out, which lets a run that stopped halfway be repeated.
  for (const std::string& f : {path_join(db_dir, "data.mdb.old"), path_join(db_dir, "bodies/data.mdb.old")}) {
    auto there = exists(f);
    if (!there) return Error(fmt::format("Could not free {}", f), std::move(there).error());
    if (*there) files.push_back(f);
  }
  if (files.empty()) {
    print.out("there's no old file to free\n");
    return {};
  }
  for (const std::string& f : files) {
    const auto began = Clock::now();
    auto freed = free_old_file(
        f, [&](const std::string& line) { print.err(line + "\n"); }, tuning);
    // A failure ends the command here, and a file later in the list isn't touched.
    if (!freed) return std::move(freed).error();
    // No space was given back in this case, so no size or time is printed, and the loop goes on to
    // the next file.
    if (freed->how == FreedOldFile::How::second_name) {
      print.out(fmt::format("{} was only a second name of the data file in use: removed the name, kept the file\n", f));
      continue;
    }
    print.out(fmt::format("freed {}, {:.1f} GB, in {}\n", f, gb(freed->size), duration_text(nanos_since(began), 0)));
  }
  return {};
}

}  // namespace kavro
