// Opening the store: the directories, what an interrupted repack left, the
// checkpoint put back after a crash of the machine, the environments, tables,
// headers file and deletion filter, and then the recovery steps that bring the
// database to a consistent state before the writer starts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "base/file_sync.h"
#include "base/host.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"
#include "base/writer_thread.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/zfs.h"
#include "deletion/filter/filter.h"
#include "headers/headers.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "store/deletion_catch_up.h"
#include "store/expiry.h"
#include "store/log_target.h"
#include "store/old_headers.h"
#include "store/pending_records.h"
#include "store/rank_rebuild.h"
#include "store/release_old.h"
#include "store/store.h"
#include "store/versions.h"
#include "store/wot_rebuild.h"

namespace kavro {

namespace {

// History keys trimmed in one write transaction while pruning.
constexpr size_t kPruneBatch = 1000;

Error os_error(int err, std::string what) { return Error(std::move(what), Error::from_errno(err)); }

Status make_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value(), fmt::format("Could not create {}", dir));
  return {};
}

// ---- repack leftovers ----

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of `dir` without "." and ".."; none when it doesn't exist.
Result<std::optional<std::vector<DirEntry>>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::optional<std::vector<DirEntry>>();
    return os_error(errno, fmt::format("Could not list {}", dir));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err, fmt::format("Could not list {}", dir));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  return std::optional<std::vector<DirEntry>>(std::move(out));
}

// A leftover repack's copy from E/"repack" goes aside into E/"repack-old";
// its own lock file goes with the directory.
Status clear_repack_leftovers(const std::string& env_dir, std::vector<std::string>& old_files) {
  const std::string old_dir = path_join(env_dir, "repack-old");
  auto listed = list_dir(old_dir);
  if (!listed) return std::move(listed).error();

  const std::string repack_dir = path_join(env_dir, "repack");
  struct stat st;
  if (::lstat(repack_dir.c_str(), &st) == 0) {
    auto moved = retire_to_repack_old(env_dir, repack_dir);
    if (!moved) return std::move(moved).error();
    old_files.insert(old_files.end(), moved->begin(), moved->end());
    std::error_code ec;
    std::filesystem::remove_all(repack_dir, ec);
    if (ec) return os_error(ec.value(), fmt::format("Could not remove {}", repack_dir));
  }

  if (!*listed) return {};
  struct stat live;
  const bool live_known = ::stat(path_join(env_dir, "data.mdb").c_str(), &live) == 0;
  for (const DirEntry& e : **listed) {
    const std::string path = path_join(old_dir, e.name);
    struct stat s;
    if (live_known && ::stat(path.c_str(), &s) == 0 && s.st_dev == live.st_dev && s.st_ino == live.st_ino) {
      // Only a second name of the live file: freeing it would free nothing.
      if (::unlink(path.c_str()) != 0) return os_error(errno, fmt::format("Could not remove {}", path));
      continue;
    }
    old_files.push_back(path);
  }
  return {};
}

// ---- next_seq ----

std::string shown_bytes(std::string_view bytes) {
  if (bytes.empty()) return "nothing";
  constexpr size_t kShown = 32;
  std::string hex = to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), std::min(bytes.size(), kShown));
  if (bytes.size() > kShown) hex += "...";
  return "0x" + hex;
}

// Before "bodies" is opened, which would make an empty one: a missing bodies
// file is only a new database when "main" never handed out a seq.
Status check_bodies_not_lost(Environments& envs, const std::string& db_dir, const std::string& bodies_file) {
  auto begun = envs.begin(MDB_RDONLY, 0);
  if (!begun) return begun.error().to_error();
  Txn txn = std::move(begun).value();
  MDB_dbi dbi;
  int rc = mdb_dbi_open(txn.raw(0), std::string(table_spec(TableId::meta).name).c_str(), 0, &dbi);
  if (rc == MDB_NOTFOUND) return {};
  if (rc != 0) return LmdbError{rc}.to_error();
  Tables meta_only;
  meta_only.meta = Table{0, dbi};
  auto next = read_next_seq(txn, meta_only, db_dir);
  if (!next) return next.error().to_error();
  if (!*next) return std::move(*next).error();
  if (**next > 1)
    return Error(fmt::format(
        "{} is missing, but {} has handed out sequence numbers up to {} (meta \"next_seq\" is {}): opening would "
        "start with no stored events. Put the file back, or move the database aside to start afresh",
        bodies_file, data_file_paths(db_dir)[0], **next - 1, **next));
  return {};
}

// ---- a data file gone missing ----

// What an interrupted compaction or a hand that moved files may leave when an
// environment's data.mdb is missing: its old file or a finished copy.
std::optional<std::string> file_to_put_back(const std::string& env_dir) {
  for (const char* name : {"data.mdb.old", "compact/data.mdb"}) {
    const std::string path = path_join(env_dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

// The event records in the bodies file, read without its lock file so that
// nothing of this look stays behind; 0 without the file or the table.
Result<uint64_t> records_in(const std::string& bodies_dir, uint64_t map_size) {
  Environments envs(true);
  if (auto st = envs.open_environment(bodies_dir, map_size, MDB_RDONLY | MDB_NOLOCK, 2, 16); !st)
    return Error(fmt::format("Could not open the database at {}", bodies_dir), st.error().to_error());
  auto begun = envs.begin(MDB_RDONLY);
  if (!begun) return begun.error().to_error();
  MDB_dbi dbi;
  int rc = mdb_dbi_open(begun->raw(0), std::string(table_spec(TableId::events).name).c_str(), 0, &dbi);
  if (rc == MDB_NOTFOUND) return uint64_t{0};
  if (rc != 0) return LmdbError{rc}.to_error();
  MDB_stat st;
  if (rc = mdb_stat(begun->raw(0), dbi, &st); rc != 0) return LmdbError{rc}.to_error();
  return static_cast<uint64_t>(st.ms_entries);
}

// Before a missing data file is made anew, empty: only a new database may
// start that way. Opening an empty "main" beside stored records would hand
// out their sequence numbers again and drop the records as uncommitted.
Status check_data_files_not_lost(const std::string& db_dir, const std::string& bodies_dir, const DataFilePaths& paths,
                                 bool bodies_missing, uint64_t map_size) {
  struct stat st;
  const bool main_missing = ::stat(paths[0].c_str(), &st) != 0 && errno == ENOENT;
  const std::string* dirs[2] = {&db_dir, &bodies_dir};
  const bool missing[2] = {main_missing, bodies_missing};
  for (size_t i = 0; i < 2; ++i) {
    if (!missing[i]) continue;
    if (auto back = file_to_put_back(*dirs[i]))
      return Error(fmt::format(
          "{} is missing, but {} is there: opening would start with no stored events. Put it back as {} (it may be "
          "what an interrupted compact left), or move the database aside to start afresh",
          paths[i], *back, paths[i]));
  }
  if (main_missing && !bodies_missing) {
    auto records = records_in(bodies_dir, map_size);
    if (!records) return std::move(records).error();
    if (*records > 0)
      return Error(fmt::format(
          "{} is missing, but {} holds {} event records: opening would start an empty index and drop them. Put the "
          "file back, or move the database aside to start afresh",
          paths[0], paths[1], *records));
  }
  return {};
}

// ---- the headers file's durability ----

// Its writes went through a shared mapping that the last run may not have
// synced; the checkpoint about to be written vouches for it.
Status sync_headers_file(const std::string& db_dir) {
  const std::string path = path_join(db_dir, kHeadersFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return Error::from_errno(err);
  return {};
}

// ---- the headers file after a restore ----

// A restored checkpoint covers the data files alone, and the headers file is
// written through a shared mapping whose pages reach the disk in any order.
// Slots filed after the checkpoint (for a file made since, or one being filed
// at it) may hold one page of a header and not the other, and the restored
// database would take them as filed. So it goes, before the checkpoint taken
// at this opening vouches for it, and opening files every header again from
// the records. (The deletion filter file needs no such step: it is replaced
// whole, and the seq it covers up to tells whether it belongs to the restored
// state; see forget_filter_file_past.) A test may keep it through the fail
// point, to show that its probe notices.
Status discard_headers_file(const std::string& db_dir) {
  if (fail_point("open.keep_side_files") != 0) return {};
  const std::string path = path_join(db_dir, kHeadersFileName);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return os_error(errno, fmt::format("Could not remove {}", path));
  }
  KLOG(Info, kStoreLog,
       "removed the events' headers file {}, which the checkpoint put back doesn't cover: the headers are filed "
       "again from the records",
       path);
  if (int e = sync_directory(db_dir)) return os_error(e, fmt::format("Could not sync {}", db_dir));
  return {};
}

// A deletion filter file saved past `next_seq` vouches for seqs that a
// restored checkpoint took back, and they are handed out again, to other
// events. Its words still hold every deletion below next_seq, so the filter
// takes them all the same (from the file kept open, DeletionFilter::open_file)
// and serves this run; the file goes before any seq is handed out, so that
// no later opening trusts it for seqs it never saw. A file saved at or below
// next_seq belongs to the restored state: every seq below its bound was handed
// out before the checkpoint, to the events the database holds now. The fail
// point that keeps the headers file after a restore keeps this one too.
Status forget_filter_file_past(Store& store, uint64_t next_seq) {
  std::atomic<uint64_t>& from = store.deletions().filter_slot().from;
  if (from <= next_seq || fail_point("open.keep_side_files") != 0) return {};
  const std::string& dir = store.side_files().dir();
  const std::string path = path_join(dir, kDeletionFilterFileName);
  KLOG(Warn, kStoreLog,
       "the deletion filter file covers sequence numbers below {}, past the {} the database hands out next (its "
       "checkpoint was put back): removing the file, as those numbers will name other events",
       from.load(), next_seq);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno, fmt::format("Could not remove {}", path));
  if (int e = sync_directory(dir)) return os_error(e, fmt::format("Could not sync {}", dir));
  from = next_seq;
  return {};
}

std::string random_store_id() {
  char b[16];
  os_random(b, sizeof b);
  return std::string(b, sizeof b);
}

// Drops the table "search_queue" that older databases kept.
LmdbStatus drop_search_queue(Store& store) {
  auto begun = store.envs->begin_write();
  if (!begun) return begun.error();
  Txn txn = std::move(begun).value();
  MDB_dbi dbi;
  int rc = mdb_dbi_open(txn.raw(0), "search_queue", 0, &dbi);
  if (rc == MDB_NOTFOUND) return {};
  if (rc != 0) return LmdbError{rc};
  MDB_stat st;
  if (rc = mdb_stat(txn.raw(0), dbi, &st); rc != 0) return LmdbError{rc};
  // Deleting the table closes its handle as the transaction commits; it was
  // never listed among the environment's opened tables.
  if (rc = mdb_drop(txn.raw(0), dbi, 1); rc != 0) return LmdbError{rc};
  if (auto c = Txn::commit(std::move(txn)); !c) return c;
  if (st.ms_entries != 0)
    KLOG(Warn, kStoreLog,
         "dropped {} removed events queued for the search index; searches skip them, but they're kept in the index "
         "until it's rebuilt",
         st.ms_entries);
  return {};
}

// Meta "store_id", made when missing.
LmdbResult<std::string> ensure_store_id(Store& store) REQUIRES(writer_thread) {
  const Tables& tables = store.tables;
  {
    auto txn = store.begin_read();
    if (!txn) return txn.error();
    auto v = txn->get(tables.meta, meta_key::store_id);
    if (!v) return v.error();
    if (*v) return std::string(**v);
  }
  const std::string id = random_store_id();
  auto w = store.begin_write();
  if (!w) return w.error();
  if (auto p = w->txn().put(tables.meta, meta_key::store_id, id); !p) return p.error();
  if (auto c = w->commit(); !c) return c.error();
  return id;
}

// Trims every address's history to history_max_versions when the limit went
// down since it was last applied, and records the limit.
LmdbStatus prune_history_to_limit(Store& store) REQUIRES(writer_thread) {
  const Tables& tables = store.tables;
  const uint64_t limit = store.settings().history_max_versions;
  std::optional<std::string> stored;
  {
    auto txn = store.begin_read();
    if (!txn) return txn.error();
    auto v = txn->get(tables.meta, meta_key::history_max_versions);
    if (!v) return v.error();
    if (*v) stored.emplace(**v);
  }
  // A value of another length says nothing about what was applied: no
  // pruning, and it reads as 0 when deciding whether to record the limit.
  uint64_t applied = 0;
  bool applied_known = false;
  if (stored) {
    if (auto v = read_u64be(*stored)) {
      applied = *v;
      applied_known = true;
    }
  }
  const bool prune = !stored || (applied_known && limit < applied);

  uint64_t pruned = 0;
  if (prune) {
    std::vector<std::string> keys;
    {
      auto txn = store.begin_read();
      if (!txn) return txn.error();
      auto cursor = txn->open_cursor(tables.history);
      if (!cursor) return cursor.error();
      for (auto r = cursor->first();; r = cursor->get(MDB_NEXT_NODUP)) {
        if (!r) return r.error();
        if (!*r) break;
        size_t count = 0;
        if (int rc = mdb_cursor_count(cursor->raw(), &count); rc != 0) return LmdbError{rc};
        if (count > limit) keys.emplace_back((*r)->key);
      }
    }
    std::vector<uint64_t> removed;
    for (size_t at = 0; at < keys.size(); at += kPruneBatch) {
      auto w = store.begin_write();
      if (!w) return w.error();
      const size_t end = std::min(keys.size(), at + kPruneBatch);
      for (size_t i = at; i < end; ++i) {
        auto n = trim_history(store, *w, keys[i], removed);
        if (!n) return n.error();
        pruned += *n;
      }
      if (auto c = w->commit(); !c) return c;
      // Their records go with the unlinked ones right after.
      removed.clear();
    }
  }
  if (pruned != 0) KLOG(Info, kStoreLog, "pruned {} old versions to keep {} per address", pruned, limit);

  if (stored && applied == limit) return {};
  auto w = store.begin_write();
  if (!w) return w.error();
  if (auto p = w->txn().put(tables.meta, meta_key::history_max_versions, u64be(limit)); !p) return p.error();
  return w->commit();
}

}  // namespace

Result<std::shared_ptr<Store>> Store::open_read_only(const std::string& db_dir, uint64_t map_size,
                                                     StoreSettings settings) {
  const DataFilePaths paths = data_file_paths(db_dir);
  struct stat st;
  if (::stat(paths[0].c_str(), &st) != 0)
    return Error(fmt::format("there's no database in {} yet: the relay makes it when it first starts", db_dir));

  auto envs = Environments::open_read_only(db_dir, map_size);
  if (!envs) return Error(fmt::format("Could not open the database at {}", db_dir), envs.error().to_error());
  const std::string bodies_dir = path_join(db_dir, "bodies");
  auto bodies = (*envs)->add_bodies(bodies_dir, map_size);
  if (!bodies) return Error(fmt::format("Could not open the database at {}", bodies_dir), bodies.error().to_error());
  auto tables = open_tables(**envs, *bodies);
  if (!tables) return tables.error().to_error();
  auto opened = open_headers(**envs, *tables, db_dir, false);
  if (!opened) return std::move(opened).error();

  auto store = std::make_shared<Store>(*envs, *tables, *bodies);
  store->side_files_.dir_ = db_dir;
  store->settings_ = std::move(settings);
  store->deletions_.filter_slot().filter = std::make_shared<DeletionFilter>();
  store->deletions_.filter_slot().from = 1;
  if (*opened) store->side_files_.headers_ = (*opened)->file;
  // No other thread has the store yet: filling in its memtable and its
  // headers flag, in memory alone, acts as its writer, the only one it has.
  ActingWriter writer;
  if (auto st = store->memtable_->refile_journal(*store->envs, store->tables); !st) return st.error().to_error();
  if (auto st = read_headers_below(*store); !st) return st.error().to_error();
  return store;
}

std::string old_file_name(const std::string& dir, std::string_view name) {
  // The wall clock in nanoseconds, so that files of several repacks never collide.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return path_join(dir, fmt::format("{}.{}", name, ns < 0 ? 0 : ns));
}

Result<std::vector<std::string>> retire_to_repack_old(const std::string& env_dir, const std::string& from_dir) {
  const std::string old_dir = path_join(env_dir, "repack-old");
  if (auto st = make_dirs(old_dir); !st) return std::move(st).error();
  auto listed = list_dir(from_dir);
  if (!listed) return std::move(listed).error();
  std::vector<std::string> moved;
  if (!*listed) return moved;
  for (const DirEntry& e : **listed) {
    if (e.name == "lock.mdb") continue;
    const std::string path = path_join(from_dir, e.name);
    bool regular = e.type == DT_REG;
    if (e.type == DT_UNKNOWN) {
      struct stat s;
      if (::lstat(path.c_str(), &s) != 0) return os_error(errno, fmt::format("Could not stat {}", path));
      regular = S_ISREG(s.st_mode);
    }
    if (!regular) continue;
    const std::string to = old_file_name(old_dir, e.name);
    if (::rename(path.c_str(), to.c_str()) != 0)
      return os_error(errno, fmt::format("Could not move {} to {}", path, to));
    moved.push_back(to);
  }
  return moved;
}

LmdbResult<Result<uint64_t>> read_next_seq(Txn& txn, const Tables& tables, const std::string& db_dir) {
  auto v = txn.get(tables.meta, meta_key::next_seq);
  if (!v) return v.error();
  if (!*v) return Result<uint64_t>(uint64_t{1});
  std::optional<uint64_t> n = read_u64be(**v);
  const std::string file = data_file_paths(db_dir)[0];
  constexpr std::string_view kWhy =
      "the database is damaged, and counting sequence numbers from there would overwrite or drop stored events";
  if (!n)
    return Result<uint64_t>(Error(fmt::format("meta \"next_seq\" in {} holds {} bytes ({}), not 8: {}", file,
                                              (*v)->size(), shown_bytes(**v), kWhy)));
  // Seqs start at 1, so 0 is as damaged as a wrong length.
  if (*n == 0)
    return Result<uint64_t>(
        Error(fmt::format("meta \"next_seq\" in {} holds 0, which no sequence number is: {}", file, kWhy)));
  return Result<uint64_t>(*n);
}

Result<std::shared_ptr<Store>> Store::open(const std::string& db_dir, uint64_t map_size, StoreSettings settings,
                                           OpenMode mode) {
  return open(db_dir, map_size, std::move(settings), mode, system_host());
}

Result<std::shared_ptr<Store>> Store::open(const std::string& db_dir, uint64_t map_size, StoreSettings settings,
                                           OpenMode mode, Host& host) {
  if (mode == OpenMode::read_only) return open_read_only(db_dir, map_size, std::move(settings));
  // No other thread has the store yet: opening and recovery act as its writer.
  ActingWriter writer;

  const std::string bodies_dir = path_join(db_dir, "bodies");
  for (const std::string* d : {&db_dir, &bodies_dir}) {
    if (auto st = make_dirs(*d); !st)
      return Error(fmt::format("Could not create the database directory {}", *d), std::move(st).error());
  }

  std::vector<std::string> old_files;
  for (const std::string* d : {&db_dir, &bodies_dir}) {
    if (auto st = clear_repack_leftovers(*d, old_files); !st)
      return Error(fmt::format("Could not remove what a repack left in {}", *d), std::move(st).error());
  }

  std::optional<std::string> boot_id = host.boot_id();

  const DataFilePaths paths = data_file_paths(db_dir);
  // restore_checkpoint logs what it did or why it didn't.
  auto restored = restore_checkpoint(db_dir, host, paths);
  if (!restored) return std::move(restored).error();
  if (restored->kind == RestoreOutcome::Kind::restored) {
    if (auto st = discard_headers_file(db_dir); !st)
      return Error(fmt::format("Could not remove the headers file a restored checkpoint doesn't cover in {}", db_dir),
                   std::move(st).error());
  }

  struct stat bodies_stat;
  const bool bodies_missing = ::stat(paths[1].c_str(), &bodies_stat) != 0 && errno == ENOENT;
  if (auto st = check_data_files_not_lost(db_dir, bodies_dir, paths, bodies_missing, map_size); !st)
    return std::move(st).error();

  auto envs_r = Environments::open(db_dir, map_size);
  if (!envs_r) return Error(fmt::format("Could not open the database at {}", db_dir), envs_r.error().to_error());
  std::shared_ptr<Environments> envs = std::move(envs_r).value();
  if (bodies_missing) {
    if (auto st = check_bodies_not_lost(*envs, db_dir, paths[1]); !st) return std::move(st).error();
  }
  auto bodies = envs->add_bodies(bodies_dir, map_size);
  if (!bodies) return Error(fmt::format("Could not open the database at {}", bodies_dir), bodies.error().to_error());

  if (auto st = sync_headers_file(db_dir); !st) return std::move(st).error();

  {
    auto snap = envs->snapshot();
    if (!snap) return std::move(snap).error();
    std::optional<std::string_view> boot;
    if (boot_id) boot = *boot_id;
    if (auto st = checkpoint_environments(*envs, db_dir, paths, boot, *snap); !st)
      return Error(fmt::format("Could not save the database's checkpoint in {}", db_dir), std::move(st).error());
  }

  (void)fail_point("open.step");

  for (const ZfsRecordSizeWarning& w : zfs_record_size_warnings({paths[0], paths[1]}, host))
    KLOG(Warn, kStoreLog, "{}", w.text());

  auto tables = open_tables(*envs, *bodies);
  if (!tables) return tables.error().to_error();

  auto opened = open_headers(*envs, *tables, db_dir, true);
  if (!opened) return std::move(opened).error();

  // From here on a failure drops the store, and with it the environments.
  auto store = std::make_shared<Store>(envs, *tables, *bodies);
  envs.reset();
  store->side_files_.dir_ = db_dir;
  store->side_files_.boot_id_ = boot_id;
  store->settings_ = std::move(settings);
  // The next checkpoint comes a second after this one at the earliest.
  store->side_files_.checkpointer_ = std::make_unique<Checkpointer>(Checkpointer::Clock::now());
  bool reused = false;
  if (*opened) {
    store->side_files_.headers_ = (*opened)->file;
    reused = (*opened)->reused;
  }

  if (auto st = drop_search_queue(*store); !st) return st.error().to_error();

  {
    const std::string path = path_join(db_dir, kDeletionFilterFileName);
    auto filter = std::make_shared<DeletionFilter>();
    // An unreadable file is logged and rebuilt, never a reason not to open.
    std::optional<uint64_t> through =
        store->settings_.deletion_filter_words_later ? filter->open_file(path) : filter->load(path);
    store->deletions_.filter_slot().filter = std::move(filter);
    store->deletions_.filter_slot().from = through.value_or(1);
  }

  auto next_seq = drop_uncommitted_records(*store);
  if (!next_seq) return std::move(next_seq).error();
  (void)fail_point("open.step");

  if (auto st = init_headers_below(*store, true, reused); !st) return st.error().to_error();

  if (auto st = store->memtable_->refile_journal(*store->envs, store->tables); !st) return st.error().to_error();
  (void)fail_point("open.step");

  // Before anything reads events for clients: what queued deletions cover
  // stays hidden from the first read on, and new ones are queued.
  if (auto st = restore_pending_deletions(*store); !st) return std::move(st).error();
  store->deletions_.set_queue(std::make_shared<Pending::StoredDeletionQueue>());

  auto store_id = ensure_store_id(*store);
  if (!store_id) return store_id.error().to_error();

  if (auto st = forget_filter_file_past(*store, *next_seq); !st) return std::move(st).error();
  // Also sets the filter ready when its bound covers every stored seq and
  // no file is left for the catch-up to take.
  settle_deletion_filter(*store, *store_id, *next_seq);

  if (auto st = prune_history_to_limit(*store); !st) return st.error().to_error();
  (void)fail_point("open.step");

  // unlinked_pending is true at open: every record still listed goes.
  if (auto removed = remove_records_turn(*store); !removed) return removed.error().to_error();
  (void)fail_point("open.step");

  if (auto st = rebuild_wot(*store, store->settings_.wot); !st) return st.error().to_error();

  if (auto st = rebuild_rank_scores(*store); !st) return st.error().to_error();

  // No environment uses what lies in repack-old: each file is freed by a
  // thread of its own, a step at a time; one that isn't finished when the
  // process ends is found here again next time.
  for (const std::string& f : old_files) Repack::spawn_release_old_file(f);

  return store;
}

Result<uint64_t> drop_uncommitted_records(Store& store) {
  const Tables& tables = store.tables;
  auto begun = store.begin_write();
  if (!begun) return begun.error().to_error();
  WriteTxn wtxn = std::move(begun).value();
  Txn& txn = wtxn.txn();
  auto got = read_next_seq(txn, tables, store.side_files().dir());
  if (!got) return got.error().to_error();
  if (!*got) return std::move(*got).error();
  const uint64_t next_seq = **got;

  std::vector<std::string> keys;
  {
    auto cursor = txn.open_cursor(tables.events);
    if (!cursor) return cursor.error().to_error();
    const auto from = native_key(next_seq);
    for (auto r = cursor->get(MDB_SET_RANGE, key_view(from));; r = cursor->next()) {
      if (!r) return r.error().to_error();
      if (!*r) break;
      keys.emplace_back((*r)->key);
    }
  }
  if (keys.empty()) return next_seq;  // dropping the transaction aborts it

  KLOG(Warn, kStoreLog, "dropping {} records never committed", keys.size());
  for (const std::string& key : keys) {
    if (auto d = txn.del(tables.events, key); !d) return d.error().to_error();
    // clear() leaves seq 0 and slots past the file's end alone.
    if (store.side_files().headers()) store.side_files().headers()->clear(read_native_key(key).value_or(0));
  }
  if (auto st = wtxn.commit(); !st) return st.error().to_error();
  // LMDB hands out freed pages only once a later commit is behind them: one
  // more commit in the records' table lets the next write (the retries of a
  // batch that filled the map) use the space these records held.
  if (auto again = store.begin_write()) {
    const auto unused = native_key(UINT64_MAX);  // no event ever gets this seq
    auto put = again->txn().put(tables.events, key_view(unused), std::string_view());
    if (put && again->txn().del(tables.events, key_view(unused))) (void)again->commit();
  }
  return next_seq;
}

}  // namespace kavro
