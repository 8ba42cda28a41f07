/*
 * Rewrites one LMDB environment into a fresh copy while the relay keeps writing, then exchanges
 * the two. repack_start checks the tables and the free space; copy_and_catch_up copies from a read
 * snapshot and replays the journal of later writes until a round is short.
 * finish_with_writer_paused then holds off checkpoints and the writer while the rest is replayed,
 * entry counts are compared, the environments are swapped and the files renamed. The journal and
 * the snapshot must begin under one hold of the writer, or the copy would miss writes. An error
 * before the swap leaves the old environment in use.
 */
#include "repack/repack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "base/file_sync.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "checkpoint/checkpoint.h"
#include "log/log.h"
#include "store/release_old.h"
#include "store/store.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay::repack";

using Clock = CopyClock;

std::chrono::nanoseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t);
}

// A negative duration gives 0, since the cast alone would turn it into a huge number.
uint64_t nanos(std::chrono::nanoseconds d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

double gb(uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }
double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// An errno of 0 would read as no error at all, so EIO takes its place.
Error os_error(int err, std::string what) { return Error(std::move(what), Error::from_errno(err != 0 ? err : EIO)); }

// One of the repack's own lines: to the sink and to the log.
void say(const ProgressSink& sink, const std::string& line) {
  KLOG(Info, kTarget, "repack: {}", line);
  if (sink) sink(line);
}

TableInfo info_of(const OpenedTable& t) {
  return TableInfo{t.name, t.env, t.dbi, t.dupsort, t.dupfixed, t.integerkey};
}

// lstat doesn't follow links, so a dangling symlink counts as existing; mkdir would fail on it
// too.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves what `dir` holds into repack-old and starts freeing each file; a
// data file that `copy_env` may still map waits for it to close.
Status put_aside(const std::string& env_dir, const std::string& dir, const std::weak_ptr<Env>& copy_env = {}) {
  // Comes before remove_all, which deletes whatever is still in `dir`.
  auto moved = retire_to_repack_old(env_dir, dir);
  if (!moved) return std::move(moved).error();
  // The copy's lock file and anything else left goes with the directory.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return os_error(ec.value(), fmt::format("Could not remove {}", dir));
  for (const std::string& f : *moved) {
    // Only names that begin with repack-old/data.mdb. carry the reference to the copy's
    // environment; other files get an empty one.
    const bool data = f.rfind(path_join(env_dir, "repack-old/data.mdb."), 0) == 0;
    Repack::spawn_release_old_file(f, data ? copy_env : std::weak_ptr<Env>());
  }
  return {};
}

// The names of the tables in the environment's file that the relay hasn't
// opened, in the file's order.
Result<std::vector<std::string>> unknown_tables(Store& store, uint64_t index,
                                                const std::vector<OpenedTable>& opened) {
  auto begun = store.envs->begin(MDB_RDONLY, index);
  if (!begun) return begun.error().to_error();
  // LMDB's unnamed table (dbi 1) holds one key per named table.
  auto cursor = begun->open_cursor(Table{index, 1});
  if (!cursor) return cursor.error().to_error();
  std::vector<std::string> unknown;
  // A step has three outcomes: an error, an entry, or no value once the cursor is past the last
  // key.
  for (auto at = cursor->first();; at = cursor->next()) {
    if (!at) return at.error().to_error();
    if (!*at) break;
    std::string_view name = (*at)->key;
    // The copy gets only the opened tables, so a table missing from `opened` would be lost in the
    // exchange. repack_start therefore refuses to go on unless this list comes back empty.
    const bool known = std::any_of(opened.begin(), opened.end(), [&](const OpenedTable& t) { return t.name == name; });
    if (!known) unknown.emplace_back(name);
  }
  return unknown;
}

// Entries of a table as a transaction sees it in LMDB.
LmdbResult<uint64_t> entries(MDB_txn* txn, uint32_t dbi) {
  MDB_stat st;
  if (int rc = mdb_stat(txn, dbi, &st); rc != 0) return LmdbError{rc};
  return static_cast<uint64_t>(st.ms_entries);
}

// The copy's environment with the source's tables, each at the source's number.
LmdbResult<std::shared_ptr<Environments>> make_copy(Store& store, uint64_t index, const std::string& work_dir,
                                                     const std::vector<OpenedTable>& tables,
                                                     std::vector<Table>& copy_tables) {
  // Kept in a local because `source` refers into it.
  EnvListPtr list = store.envs->load_list();
  const Env& source = *(*list)[index];
  unsigned readers = source.max_readers();
  // A reader count of 0 isn't passed on: LMDB is asked for the real one, and 1024 is used if that
  // call fails.
  if (readers == 0 && mdb_env_get_maxreaders(source.handle(), &readers) != 0) readers = 1024;
  // Leaves a slot for each table opened below: a source limit of 8 with 12 open tables gives 12.
  const unsigned max_tables = std::max<unsigned>(source.max_tables(), static_cast<unsigned>(tables.size()));
  auto copy = std::make_shared<Environments>(false);
  // With MDB_NOSYNC a commit to the copy isn't flushed to disk, which is why sync_all is called on
  // it before its file is put in place.
  if (auto st = copy->open_environment(work_dir, source.map_size(), MDB_NOSYNC, max_tables, readers); !st)
    return st.error();
  for (const OpenedTable& t : tables) {
    auto opened = copy->open_table(0, t.name, t.spec());
    if (!opened) return opened.error();
    // Journal operations name tables by number.
    if (opened->dbi != t.dbi) return LmdbError{MDB_INCOMPATIBLE};
    copy_tables.push_back(*opened);
  }
  return copy;
}

// What the copy is built from: `snapshot` shows the state as the journal began, `journal` collects
// the writes after it. The snapshot is optional so that it can be ended before the journal is done
// with.
struct JournalStart {
  std::shared_ptr<RepackJournal> journal;
  std::optional<Txn> snapshot;
};

// Holds the writer while the journal is made and installed and the copy's
// snapshot begins, so that the snapshot plus the journal is the live state.
Result<JournalStart> start_journal(Store& store, uint64_t index, const std::string& work_dir) {
  auto fail = [](Error cause) { return Error("Could not begin keeping a journal", std::move(cause)); };
  auto held = store.envs->begin_write();
  if (!held) return fail(held.error().to_error());
  (void)fail_point("repack.journal_held");
  // One journal at a time: installing a second would displace the one in use.
  if (held->journal().journal) return fail(LmdbError{EBUSY}.to_error());
  const std::string path = path_join(work_dir, "journal");
  // O_EXCL makes an existing file an error, so the journal starts out empty.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno != 0 ? errno : EIO));
  // A second descriptor for the same open file, numbered 3 or higher to stay clear of the standard
  // streams. Duplicates share one file offset.
  int rfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (rfd < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err != 0 ? err : EIO));
  }
  auto journal = std::make_shared<RepackJournal>(index, fd, rfd);
  // A write committed before this hold is in the snapshot, and one that had to wait for it goes to
  // the journal, so none is in both or in neither.
  auto snap = store.envs->begin(MDB_RDONLY, index);
  if (!snap) return fail(snap.error().to_error());
  // Installed after the last step that can fail, so an error return above leaves no new journal
  // behind.
  store.envs->set_journal(journal);
  // Ended uncommitted: it wrote nothing, it only held the writer.
  { Txn ended = std::move(held).value(); }
  (void)fail_point("repack.journal_released");
  return JournalStart{std::move(journal), std::move(snap).value()};
}

// Stops the journal whenever the scope ends.
struct JournalStop {
  // After a successful exchange this is a second stop, as exchange_data_files has already stopped
  // the journal itself.
  Environments& envs;
  ~JournalStop() { envs.stop_journal(); }
};

}  // namespace

Result<uint64_t> free_space(const std::string& path) {
  // c_str() would end at the NUL, and statvfs would then measure a different path.
  if (path.find('\0') != std::string::npos) return Error("a path with a NUL byte");
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return os_error(errno, fmt::format("Could not read the free space of {}", path));
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize: 1000000
  // blocks of 4096 bytes are 4096000000 bytes.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// exchange_data_files calls this after the swap, with both writers still held, so the store
// already reads the copy while its files lie in the work directory. Returns the name under which
// the old data file is kept; on an error the caller swaps the environments back.
Result<std::string> put_copy_in_place(Store& store, const RepackTarget& target) {
  auto snap = store.envs->snapshot();
  if (!snap) return std::move(snap).error();
  // Flushed before the checkpoint is written, so that it doesn't describe data that is not on disk
  // yet.
  if (auto st = store.envs->sync_all(); !st) return st.error().to_error();
  DataFilePaths paths = data_file_paths(store.side_files().dir());
  const std::string copy_file = path_join(target.work_dir, "data.mdb");
  // Only this environment's path differs, since its file hasn't been renamed yet. The rename below
  // changes the name, not the file.
  paths[target.index] = copy_file;
  std::optional<std::string_view> boot;
  if (store.side_files().boot_id()) boot = *store.side_files().boot_id();
  if (int e = fail_point("repack.before_copy_checkpoint"))
    return Error("Could not save a checkpoint of the copy", Error::from_errno(e));
  if (auto st = write_checkpoint_file(store.side_files().dir(), boot, paths, *snap); !st)
    return Error("Could not save a checkpoint of the copy", std::move(st).error());
  (void)fail_point("repack.after_copy_checkpoint");

  const std::string old_dir = path_join(target.env_dir, "repack-old");
  const std::string old_name = old_file_name(old_dir, "data.mdb");
  const std::string live = path_join(target.env_dir, "data.mdb");
  {
    std::error_code ec;
    std::filesystem::create_directories(old_dir, ec);
    if (ec) return Error(fmt::format("Could not keep the old file as {}", old_name), Error::from_errno(ec.value()));
  }
  // A link rather than a rename: data.mdb keeps naming the old file until the copy's rename
  // replaces it in one step, so at no moment is the name missing.
  if (::link(live.c_str(), old_name.c_str()) != 0)
    return os_error(errno, fmt::format("Could not keep the old file as {}", old_name));
  // Drops only the extra name. Each use comes before data.mdb has been replaced, so the old file
  // keeps its live name.
  auto undo_link = [&] { (void)::unlink(old_name.c_str()); };
  if (int e = fail_point("repack.linked")) {
    undo_link();
    return Error(fmt::format("Could not put {} in place", path_join(target.env_dir, "lock.mdb")),
                 Error::from_errno(e));
  }
  const std::string live_lock = path_join(target.env_dir, "lock.mdb");
  // The lock file goes first, so the copy's lock is already in place when data.mdb changes.
  if (::rename(path_join(target.work_dir, "lock.mdb").c_str(), live_lock.c_str()) != 0) {
    const int err = errno;
    undo_link();
    return os_error(err, fmt::format("Could not put {} in place", live_lock));
  }
  (void)fail_point("repack.lock_renamed");
  if (::rename(copy_file.c_str(), live.c_str()) != 0) {
    const int err = errno;
    undo_link();
    return os_error(err, fmt::format("Could not put {} in place", live));
  }
  // The exchange stands by now, so a failed flush is only logged. Returning an error would make
  // the caller swap back to the old environment while data.mdb already names the copy.
  if (int e = sync_directory(target.env_dir))
    KLOG(Warn, kTarget, "couldn't flush {} to disk: {}", target.env_dir, Error::from_errno(e).message());
  store.envs->promote_snapshot();
  return old_name;
}

namespace {

// The work of finish_with_writer_paused, once no checkpoint runs or can start.
Result<Finished> exchange_data_files(Store& store, RepackTarget& target, std::shared_ptr<Environments>& copy,
                                     RepackJournal& journal, uint64_t offset, const RepackLimits& limits) {
  auto begun = store.envs->begin_write();
  if (!begun) return begun.error().to_error();
  // An optional, so that the writer can be let go before the pause is measured.
  std::optional<Txn> held(std::move(begun).value());
  const auto pause_start = Clock::now();

  uint64_t written;
  {
    MutexLock lock(journal.lock());
    written = journal.write_pos_locked();
  }
  // Unsigned subtraction would wrap if `written` were below `offset`, so that case gives 0. With
  // 5000000 written and an offset of 3000000, 2000000 bytes are pending, shown as 2.0 MB.
  const uint64_t pending = written > offset ? written - offset : 0;
  if (pending > limits.pause_bytes)
    return Error(fmt::format("{:.1f} MB was written as the copy last caught up, too much to make in it with the "
                             "writer waiting: the old file is left in place",
                             mb(pending)));
  // With the writer held nothing more can join the journal, so this replay brings the copy level
  // with the source.
  auto replayed = RepackJournal::replay(*copy, journal, offset, true);
  if (!replayed) return replayed.error().to_error();
  // Stopped before the swap, because later writes go straight to the copy and need no journal.
  store.envs->stop_journal();

  {
    const std::vector<OpenedTable> source = store.envs->tables(target.index);
    const std::vector<OpenedTable> copied = copy->tables(0);
    // A table opened since the copy was made has no counterpart in it, and the loop below pairs
    // the tables by position.
    if (source.size() != copied.size()) return Error("tables were opened as the copy was made");
    auto reading = copy->begin(MDB_RDONLY, 0);
    if (!reading) return reading.error().to_error();
    for (size_t i = 0; i < source.size(); ++i) {
      // The source is counted through the held write transaction and the copy through a read begun
      // after the last replay, so both show the same moment. Only the counts are compared, not the
      // contents.
      auto want = entries(held->raw(target.index), source[i].dbi);
      if (!want) return want.error().to_error();
      auto got = entries(reading->raw(0), copied[i].dbi);
      if (!got) return got.error().to_error();
      if (*got != *want)
        return Error(fmt::format("the copy of the table {} has {} entries, not {}", source[i].name, *got, *want));
    }
  }

  if (auto st = store.envs->sync_all(); !st) return st.error().to_error();
  if (auto st = copy->sync_all(); !st) return st.error().to_error();
  // Measured now, because `copy` is given up right after the swap.
  auto usage = copy->usage(0);
  if (!usage) return usage.error().to_error();

  // The writer is held on the old environment's lock; once swapped, a writer
  // that begins afresh would find the copy's free. Its lock is taken first, so
  // nothing is written to the copy that a swap back would lose.
  auto copy_begun = copy->begin(0, 0);
  if (!copy_begun) return copy_begun.error().to_error();
  std::optional<Txn> copy_held(std::move(copy_begun).value());
  std::shared_ptr<Environments> old = store.envs->swap_env(target.index, *copy);
  copy.reset();
  (void)fail_point("repack.swapped");

  auto placed = put_copy_in_place(store, target);
  if (!placed) {
    std::shared_ptr<Environments> back = store.envs->swap_env(target.index, *old);
    // Ended only after the swap back: a writer that begins now finds the old environment, whose
    // own writer is still held until this function returns.
    copy_held.reset();
    // Reads begun since the swap may still map the copy: freeing its file waits for them.
    target.swapped_back = Environments::weak_env(std::move(back));
    // put_copy_in_place may already have saved a checkpoint that names the copy's file, so a new
    // one is made for the layout now back in use.
    if (auto st = checkpoint_now_locked(store); !st)
      KLOG(Error, kTarget, "a checkpoint after the repack failed: {}", st.error().one_line());
    return std::move(placed).error();
  }
  // Neither transaction wrote anything. Both end before `paused` is taken, so the figure covers
  // the writers' whole wait.
  copy_held.reset();
  held.reset();
  Finished done;
  done.paused = since(pause_start);
  done.after = usage->in_use;
  done.old_file = std::move(*placed);
  // A weak reference, so that waiting to free the file doesn't itself keep the old environment
  // open.
  done.old_env = Environments::weak_env(std::move(old));
  return done;
}

}  // namespace

Result<Finished> finish_with_writer_paused(Store& store, RepackTarget& target,
                                           std::shared_ptr<Environments> copy, RepackJournal& journal,
                                           uint64_t offset, const RepackLimits& limits) {
  // No checkpoint of the old layout may start, or still run, while the data
  // files are exchanged.
  CheckpointState* cp = store.side_files().checkpoint_state();
  // Without checkpoint state there is no checkpoint thread to wait for and no lock to take.
  if (!cp) return exchange_data_files(store, target, copy, journal, offset, limits);
  MutexLock cp_lock(cp->mu);
  // Joined while cp->mu is held, so a checkpoint thread must be able to finish without taking that
  // lock, or this would deadlock.
  if (cp->thread && cp->thread->joinable()) cp->thread->join();
  cp->thread.reset();
  cp->finished.reset();
  Result<Finished> done = exchange_data_files(store, target, copy, journal, offset, limits);
  // Set after a failed exchange as well as a successful one.
  cp->last_begun = std::chrono::steady_clock::now();
  return done;
}

Result<Repacked> copy_and_catch_up(Store& store, RepackTarget& target, unsigned threads,
                                   const ProgressSink& sink, uint64_t before, CopyClock::time_point start,
                                   const RepackLimits& limits) {
  const std::vector<OpenedTable> tables = store.envs->tables(target.index);
  std::vector<Table> copy_dbis;
  auto made = make_copy(store, target.index, target.work_dir, tables, copy_dbis);
  if (!made) return Error(fmt::format("Could not create a database at {}", target.work_dir), made.error().to_error());
  std::shared_ptr<Environments> copy = std::move(made).value();

  auto started = start_journal(store, target.index, target.work_dir);
  if (!started) return std::move(started).error();
  JournalStop stop{*store.envs};
  std::shared_ptr<RepackJournal> journal = started->journal;

  say(sink, fmt::format("copying {}, {:.1f} GB", target.label, gb(before)));
  CopyInputs inputs;
  inputs.start = start;
  inputs.source = store.envs;
  // make_copy added one table for each of `tables`, in the same order, so the two lists match by
  // position.
  for (const OpenedTable& t : tables) inputs.source_tables.push_back(info_of(t));
  inputs.copy = copy;
  inputs.copy_tables = copy_dbis;
  inputs.threads = threads;
  inputs.online = true;
  auto copied = copy_tables(inputs, &*started->snapshot, sink);
  if (!copied) return std::move(copied).error();
  // Ended as soon as the copy is made: an open read transaction keeps LMDB from reusing pages
  // freed since it began, so the source file would grow through the catch-up.
  started->snapshot.reset();
  (void)fail_point("repack.copied");

  uint64_t offset = 0;
  bool caught_up = false;
  // Each round replays what was written during the one before, so the rounds get shorter as long
  // as replaying outpaces the writer. If the first ends at 50 MB and the second at 52 MB, the
  // second reports 2.0 MB.
  for (unsigned round = 0; round < limits.rounds; ++round) {
    const auto round_start = Clock::now();
    auto next = RepackJournal::replay(*copy, *journal, offset, false);
    if (!next) return next.error().to_error();
    (void)fail_point("repack.round");
    say(sink, fmt::format("caught up with {:.1f} MB written meanwhile, in {}", mb(*next - offset),
                          duration_text(nanos(since(round_start)), 1)));
    offset = *next;
    if (since(round_start) < limits.round) {
      caught_up = true;
      break;
    }
  }
  // With limits.rounds at 0 no round runs, and this error is returned.
  if (!caught_up)
    return Error(fmt::format("the copy couldn't catch up with what's written meanwhile, each of {} rounds of it "
                             "taking {} or more: the old file is left in place",
                             limits.rounds, duration_text(nanos(limits.round), 0)));

  // Flushing here, while writes go on, leaves less for the flushes made with the writer waiting.
  // These take time themselves, so one more replay follows to shorten the last one.
  if (auto st = copy->sync_all(); !st) return st.error().to_error();
  if (auto st = store.envs->sync_all(); !st) return st.error().to_error();
  auto last = RepackJournal::replay(*copy, *journal, offset, false);
  if (!last) return last.error().to_error();
  if (limits.before_pause) limits.before_pause(*journal, *last);

  auto finished = finish_with_writer_paused(store, target, std::move(copy), *journal, *last, limits);
  if (!finished) return std::move(finished).error();
  Repack::spawn_release_old_file(finished->old_file, finished->old_env);
  say(sink, fmt::format("put the copy of {} in place, the writer waiting {}: {:.1f} GB, from {:.1f} GB", target.label,
                        duration_text(nanos(finished->paused), 1), gb(finished->after), gb(before)));

  Repacked out;
  out.tables = std::move(copied->tables);
  out.before = before;
  out.after = finished->after;
  out.paused = finished->paused;
  out.elapsed = since(start);
  return out;
}

Result<Repacked> repack_start(Store& store, bool bodies, unsigned threads, const ProgressSink& sink,
                              const RepackLimits& limits) {
  // Sets the flag and reads its former value in one step, so two calls at once can't both go on.
  // The guard that clears it is made after this test, so a refused call leaves the running
  // repack's flag set.
  if (store.guards().exchange_repacking(true)) return Error("a repack is under way already");
  struct ClearFlag {
    Store& store;
    ~ClearFlag() { store.guards().exchange_repacking(false); }
  } clear{store};

  const auto start = Clock::now();
  RepackTarget target;
  target.index = bodies ? store.events_env : 0;
  target.env_dir = bodies ? path_join(store.side_files().dir(), "bodies") : store.side_files().dir();
  // Inside the environment's own directory, because link and rename work only within one file
  // system.
  target.work_dir = path_join(target.env_dir, "repack");
  target.label = bodies ? "bodies" : "the indexes";

  const std::vector<OpenedTable> opened = store.envs->tables(target.index);
  auto unknown = unknown_tables(store, target.index, opened);
  if (!unknown) return std::move(unknown).error();
  if (!unknown->empty())
    return Error(fmt::format("{} has tables the relay doesn't use ({}): with the relay stopped, `kavro-relay "
                             "compact` copies them too",
                             path_join(target.env_dir, "data.mdb"), fmt::join(*unknown, ", ")));

  // Left by a run that didn't get to clean up; the mkdir below would fail on it. This call has no
  // copy open yet, so put_aside gets no environment to wait for.
  if (exists(target.work_dir)) {
    if (auto st = put_aside(target.env_dir, target.work_dir); !st)
      return Error(fmt::format("Could not put aside {}", target.work_dir), std::move(st).error());
  }

  auto usage = store.envs->usage(target.index);
  if (!usage) return usage.error().to_error();
  const uint64_t before = usage->in_use;
  // The bytes in use and a tenth more: 50 GB in use asks for 55 GB. The journal lies in the same
  // directory and draws on the same space.
  const uint64_t needed = before + before / 10;
  auto free = limits.free_space ? limits.free_space(target.env_dir) : free_space(target.env_dir);
  if (!free) return std::move(free).error();
  if (*free < needed)
    return Error(fmt::format("repacking {} needs about {:.1f} GB free beside it, and there's {:.1f} GB", target.label,
                             gb(needed), gb(*free)));

  if (::mkdir(target.work_dir.c_str(), 0777) != 0)
    return os_error(errno, fmt::format("Could not create {}", target.work_dir));

  // Kept rather than returned at once, so that the work directory is cleared after a failure too.
  auto result = copy_and_catch_up(store, target, threads, sink, before, start, limits);
  if (result) (void)fail_point("repack.placed");

  // After a success the data and lock files have been renamed away and the journal is left; after
  // a failure an unfinished copy may be there as well. `swapped_back` is set only when an exchange
  // was undone. The outcome is settled by now, so trouble here is only logged, and the next repack
  // puts the directory aside before it starts.
  if (auto st = put_aside(target.env_dir, target.work_dir, target.swapped_back); !st)
    KLOG(Warn, kTarget, "couldn't put aside {}: {}", target.work_dir, st.error().one_line());
  return result;
}

}  // namespace kavro
