/*
 * Copies an LMDB environment table by table into a new directory and swaps a finished copy in for
 * the live data file. compact_database does both: it clears leftovers, has copy_environment fill a
 * subdirectory, then puts the new file in place by link, rename and directory syncs.
 * copy_file_with_progress and swap_in_copy are the matching pair for a file copied byte by byte.
 * In both swaps the old file gets the name data.mdb.old before the rename, so a stop between steps
 * leaves data.mdb naming either the old file or the new one. Failures come back as values, and the
 * first one ends the work.
 */
#include "compact/compaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "base/file_sync.h"
#include "base/paths.h"
#include "base/text.h"
#include "compact/log_target.h"
#include "log/log.h"
#include "tables/tables.h"

namespace kavro {

namespace {

using namespace std::chrono_literals;

// 16 MiB (16 * 1,048,576 = 16,777,216 bytes): the buffer of copy_file_with_progress, and so the
// most it holds in memory at a time.
constexpr uint64_t kRewritePiece = uint64_t{16} << 20;

Error os_error(int err) { return Error::from_errno(err); }
// The errno error becomes the cause under the text in `what`.
Error os_error(int err, std::string what) { return Error(std::move(what), Error::from_errno(err)); }

// Owns one descriptor and closes it on every return path. It can't be copied, as two owners would
// close the same number twice. A failed open (-1) may be held too and is not closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A test may stop the work here, or end the process.
int step_point() { return fail_point("compaction.step"); }

// Returns 0 or an errno. A missing file counts as removed, so the step holds whether or not the
// file was ever made.
int remove_if_there(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Whether this process maps the file (LMDB maps every data file it has open).
// A process that opens an environment twice breaks LMDB's locks on it.
bool mapped_here(const struct stat& file) {
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start, end, offset, inode;
    unsigned major_no, minor_no;
    char perms[8];
    // The path at the end of the line is not read: the file is known by device and inode, so a
    // mapping made through another name of it is found too. %7s leaves room in perms[8] for the
    // ending zero.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &offset, &major_no,
                    &minor_no, &inode) != 7)
      continue;
    // Inode numbers are unique within one file system only, so the device must match as well.
    if (inode == static_cast<unsigned long long>(file.st_ino) && major_no == major(file.st_dev) &&
        minor_no == minor(file.st_dev))
      return true;
  }
  return false;
}

bool known_table(std::string_view name) {
  for (const TableSpec& t : table_specs())
    if (t.name == name) return true;
  return false;
}

// The source's named tables, in the order of the main table's keys; the
// transaction commits, so that their handles stay open.
Result<std::vector<TableInfo>> source_tables(Environments& envs) {
  auto begun = envs.begin(MDB_RDONLY);
  if (!begun) return begun.error().to_error();
  Txn txn = std::move(begun).value();
  MDB_dbi main;
  if (int rc = mdb_dbi_open(txn.raw(0), nullptr, 0, &main); rc != 0) return LmdbError{rc}.to_error();
  std::vector<std::string> names;
  {
    // The names are copied out first and the tables opened afterwards; the block ends the cursor
    // before the transaction commits.
    MDB_cursor* raw = nullptr;
    if (int rc = mdb_cursor_open(txn.raw(0), main, &raw); rc != 0) return LmdbError{rc}.to_error();
    Cursor cursor(raw);
    for (auto kv = cursor.first();; kv = cursor.next()) {
      if (!kv) return kv.error().to_error();
      if (!*kv) break;
      if (!is_valid_utf8((*kv)->key)) return LmdbError{MDB_INCOMPATIBLE}.to_error();
      names.emplace_back((*kv)->key);
    }
  }
  std::vector<TableInfo> out;
  for (const std::string& name : names) {
    // The relay's tables only: anything else is no database of its own.
    if (!known_table(name)) return LmdbError{MDB_INCOMPATIBLE}.to_error();
    MDB_dbi dbi;
    if (int rc = mdb_dbi_open(txn.raw(0), name.c_str(), 0, &dbi); rc != 0) return LmdbError{rc}.to_error();
    unsigned flags = 0;
    if (int rc = mdb_dbi_flags(txn.raw(0), dbi, &flags); rc != 0) return LmdbError{rc}.to_error();
    const unsigned known = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERKEY;
    const bool dupsort = flags & MDB_DUPSORT, dupfixed = flags & MDB_DUPFIXED;
    // Two cases are refused: a flag outside the three known ones, which TableInfo could not carry
    // over to the copy, and sorted duplicates without a fixed size. With MDB_DUPSORT alone, for
    // example, dupsort is true and dupfixed false, so the table is incompatible.
    if ((flags & ~known) != 0 || dupsort != dupfixed) return LmdbError{MDB_INCOMPATIBLE}.to_error();
    out.push_back(TableInfo{name, 0, dbi, dupsort, dupfixed, (flags & MDB_INTEGERKEY) != 0});
  }
  if (auto st = Txn::commit(std::move(txn)); !st) return st.error().to_error();
  return out;
}

// The source, read-only. Unlike the relay's environments it lets the kernel
// read ahead of page faults: the copy reads every page, mostly in file order.
LmdbResult<std::shared_ptr<Environments>> open_source(const std::string& dir, uint64_t map_size) {
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return LmdbError{rc};
  // From here rc keeps the first failure and the later calls are skipped. The map size and both
  // limits must be set before mdb_env_open.
  int rc = mdb_env_set_mapsize(env, map_size);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 64);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, 1024);
  // The copy's read transactions move between its threads.
  if (rc == 0) rc = mdb_env_open(env, dir.c_str(), MDB_RDONLY | MDB_NOTLS, 0600);
  if (rc != 0) {
    // LMDB wants the handle closed even when mdb_env_open failed.
    mdb_env_close(env);
    return LmdbError{rc};
  }
  auto envs = std::make_shared<Environments>(true);
  envs->publish_list(std::make_shared<const EnvList>(EnvList{std::make_shared<Env>(env, std::nullopt, map_size)}));
  return envs;
}

uint32_t spec_of(const TableInfo& t) { return flag_word(t.dupsort, t.dupfixed, t.integer_keys); }

// A new, renamed or removed name is sure to outlast a crash only once its directory is synced.
Status sync_dir(const std::string& dir) {
  if (int e = sync_directory(dir)) return os_error(e);
  return {};
}

// A directory that doesn't exist is no error, so this may be called without looking first.
Status remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return os_error(ec.value());
  return {};
}

// The new file gets the old one's mode and owner, so that whoever could open
// the database before (a relay run as its own user) still can.
Status keep_mode_and_owner(int from, int to) {
  struct stat src, made;
  if (::fstat(from, &src) != 0 || ::fstat(to, &made) != 0) return os_error(errno);
  // The owner is set only where it differs, so a process that may not give files away still
  // succeeds when both match.
  if ((src.st_uid != made.st_uid || src.st_gid != made.st_gid) && ::fchown(to, src.st_uid, src.st_gid) != 0)
    return os_error(errno);
  // This comes after fchown, which can clear the setuid and setgid bits. The mask drops the file
  // type: 0100640 becomes 0640.
  if (::fchmod(to, src.st_mode & 07777) != 0) return os_error(errno);
  return {};
}

Status keep_mode_and_owner(const std::string& from, const std::string& to) {
  Fd a(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.fd < 0) return os_error(errno);
  Fd b(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
  if (b.fd < 0) return os_error(errno);
  return keep_mode_and_owner(a.fd, b.fd);
}

// Makes `old_name` a second name of `live`, the name the old file keeps once
// the new one takes its place: a link, so that `live` never goes missing.
Status keep_old_name(const std::string& live, const std::string& old_name, const std::string& dir) {
  // link never replaces a name: if `old_name` exists, this fails with EEXIST and the swap stops
  // before `live` is touched.
  if (::link(live.c_str(), old_name.c_str()) != 0) return os_error(errno);
  return sync_dir(dir);
}

}  // namespace

// Opens the source read-only, makes the same tables in the target, lets copy_tables fill them,
// then syncs and compares the space in use. An early return leaves in target_dir whatever was made
// so far, and a data.mdb there makes the next call refuse, so compact_database empties its
// directory first.
Result<CopyReport> copy_environment(const std::string& source_dir, const std::string& target_dir, uint64_t map_size,
                                    unsigned threads) {
  const auto start = CopyClock::now();
  struct stat source_file;
  if (::stat(path_join(source_dir, "data.mdb").c_str(), &source_file) != 0)
    return Error(fmt::format("there's no database at {}", source_dir));
  struct stat st;
  if (::stat(path_join(target_dir, "data.mdb").c_str(), &st) == 0)
    return Error(fmt::format("{} holds a database already", target_dir));
  if (mapped_here(source_file))
    return Error(fmt::format(
        "the database at {} is open in this process: it must be closed before it is copied, as LMDB can't have "
        "one file open twice in a process",
        source_dir));

  auto source = open_source(source_dir, map_size);
  if (!source) return Error(fmt::format("Could not open the database at {}", source_dir), source.error().to_error());
  auto tables = source_tables(**source);
  if (!tables) return std::move(tables).error();

  {
    std::error_code ec;
    std::filesystem::create_directories(target_dir, ec);
    if (ec) return Error(fmt::format("Could not create {}", target_dir), os_error(ec.value()));
  }
  // MDB_NOSYNC spares a flush at each commit. The copy is therefore not sure to be on disk until
  // the mdb_env_sync calls below.
  auto target = std::make_shared<Environments>(false);
  if (auto opened = target->open_environment(target_dir, map_size, MDB_NOSYNC, 64, 16); !opened)
    return Error(fmt::format("Could not create a database at {}", target_dir), opened.error().to_error());
  // Runs parallel to the source tables: entry i is the copy of table i.
  std::vector<Table> copy_tables_of;
  for (const TableInfo& t : *tables) {
    auto made = target->open_table(0, t.name, spec_of(t));
    if (!made) return made.error().to_error();
    copy_tables_of.push_back(*made);
  }

  CopyInputs in;
  in.start = start;
  in.source = *source;
  in.source_tables = *tables;
  in.copy = target;
  in.copy_tables = std::move(copy_tables_of);
  in.threads = threads;
  in.online = false;
  auto copied = copy_tables(in, nullptr, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!copied) return std::move(copied).error();

  EnvListPtr list = target->load_list();
  // The flag 1 forces the flush, which MDB_NOSYNC would otherwise turn off. The list is walked
  // backwards, so its first environment is flushed last.
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (int rc = mdb_env_sync((*it)->handle(), 1); rc != 0) return LmdbError{rc}.to_error();

  auto before = (*source)->usage(0);
  if (!before) return before.error().to_error();
  auto after = target->usage(0);
  if (!after) return after.error().to_error();

  CopyReport report;
  report.tables = std::move(copied->tables);
  report.splitting = copied->splitting;
  report.elapsed = CopyClock::now() - start;
  report.before = before->in_use;
  report.after = after->in_use;
  return report;
}

// Returns true if it removed the name, false if there was none or it had to stay. A swap stopped
// between link and rename leaves both names on one inode, and the old name goes. After a finished
// swap data.mdb.old is another inode with a link count of 1, the last name of the old data, and it
// stays.
Result<bool> drop_second_name_of_data_file(const std::string& env_dir) {
  const std::string old_file = path_join(env_dir, "data.mdb.old");
  struct stat old_st;
  // lstat looks at the name itself, so a symbolic link here is not taken for the file it points
  // to.
  if (::lstat(old_file.c_str(), &old_st) != 0) {
    if (errno == ENOENT) return false;
    return os_error(errno, fmt::format("Could not stat {}", old_file));
  }
  struct stat live;
  const bool live_known = ::stat(path_join(env_dir, "data.mdb").c_str(), &live) == 0;
  const bool same = live_known && live.st_dev == old_st.st_dev && live.st_ino == old_st.st_ino;
  // With a link count of 2 or more the data has another name somewhere, so removing this one loses
  // nothing even if data.mdb is a different file or missing.
  if (!same && old_st.st_nlink <= 1) return false;
  if (::unlink(old_file.c_str()) != 0) return os_error(errno, fmt::format("Could not remove {}", old_file));
  if (int e = sync_directory(env_dir)) return os_error(e, fmt::format("Could not sync {}", env_dir));
  KLOG(Info, kCompactLog, "removed {}, which was only a second name of a data file that is still in use", old_file);
  return true;
}

Result<CopyReport> compact_database(const std::string& dir, uint64_t map_size, unsigned threads) {
  const std::string copy_dir = path_join(dir, "compact");
  if (auto st = remove_tree(copy_dir); !st)
    return Error(fmt::format("Could not remove {}", copy_dir), std::move(st).error());
  // Must come before the swap: a link left by a stopped run would make keep_old_name fail with
  // EEXIST.
  if (auto dropped = drop_second_name_of_data_file(dir); !dropped) return std::move(dropped).error();

  auto report = copy_environment(dir, copy_dir, map_size, threads);
  if (!report) return std::move(report).error();

  const std::string live = path_join(dir, "data.mdb");
  auto put_in_place = [&]() -> Status {
    // Done before the rename, so that the live name never shows a file with the wrong mode or
    // owner.
    if (auto st = keep_mode_and_owner(live, path_join(copy_dir, "data.mdb")); !st) return st;
    if (int e = step_point()) return os_error(e);
    if (auto st = keep_old_name(live, path_join(dir, "data.mdb.old"), dir); !st) return st;
    if (int e = step_point()) return os_error(e);
    // rename replaces the live name in one step, but only within one file system; the copy is made
    // below `dir` for that. An error from a later step is returned with the new file already live.
    if (::rename(path_join(copy_dir, "data.mdb").c_str(), live.c_str()) != 0) return os_error(errno);
    if (auto st = sync_dir(dir); !st) return st;
    if (int e = step_point()) return os_error(e);
    // The checkpoint vouches for the old file, which is gone.
    for (const char* name : {"checkpoint", "lock.mdb"})
      if (int e = remove_if_there(path_join(dir, name))) return os_error(e);
    if (int e = step_point()) return os_error(e);
    if (auto st = remove_tree(copy_dir); !st) return st;
    if (int e = step_point()) return os_error(e);
    // Makes the removals last, as the sync above did for the rename.
    if (auto st = sync_dir(dir); !st) return st;
    if (int e = step_point()) return os_error(e);
    return {};
  };
  if (auto st = put_in_place(); !st) return could_not_put_in_place(std::move(st), dir).error();
  return report;
}

// Copies exactly the first `length` bytes; what the source holds beyond them is left out. The
// target must not exist (O_EXCL), and a failed copy stays behind, so it has to be removed before
// another try under the same name.
Status copy_file_with_progress(const std::string& source, const std::string& target, uint64_t length) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return os_error(errno);
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return os_error(errno);
  if (auto st = keep_mode_and_owner(in.fd, out.fd); !st) return st;

  std::string buffer(kRewritePiece, '\0');
  const auto start = CopyClock::now();
  auto last_progress = start;
  uint64_t written = 0;
  while (written < length) {
    // The last piece may be short: a length of 40 MiB goes in pieces of 16, 16 and 8 MiB.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - written, kRewritePiece));
    size_t got = 0;
    // pread may give less than asked, so it is repeated from `written + got` until the piece is
    // full.
    while (got < piece) {
      const ssize_t n = ::pread(in.fd, buffer.data() + got, piece - got, static_cast<off_t>(written + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      // The source ends before the length: nothing more to write.
      if (n == 0) return os_error(EIO, fmt::format("{} ends at {} bytes, before {}", source, written + got, length));
      got += static_cast<size_t>(n);
    }
    size_t put = 0;
    // write may take only part of the piece too; `put` marks where to go on.
    while (put < piece) {
      const ssize_t n = ::write(out.fd, buffer.data() + put, piece - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      put += static_cast<size_t>(n);
    }
    written += piece;
    const auto now = CopyClock::now();
    // At most one progress line a second, and none for a copy that takes less.
    if (now - last_progress >= 1s) {
      CopyProgress p{"bodies", "bytes", written, length, written, now - start, {}};
      std::fprintf(stderr, "%s\n", to_string(p).c_str());
      last_progress = now;
    }
  }
  // The data must be on disk before swap_in_copy gives the file the live name. The file's own
  // directory entry is not synced here.
  if (int e = fsync_retry(out.fd)) return os_error(e);
  return {};
}

// Lets success through unchanged and puts the path in front of a failure, so a caller can wrap a
// result without testing it first.
Status could_not_write_anew(Status result, const std::string& path) {
  if (result) return result;
  return Error(fmt::format("Could not write {} anew", path), std::move(result).error());
}

// The same order as in compact_database, but no checkpoint is removed and the mode and owner are
// not touched: new_file must have them already, be synced, and lie on the file system of
// data_file. An error doesn't say which file is live, as it may come after the rename.
Status swap_in_copy(const std::string& data_file, const std::string& dir, const std::string& new_file) {
  if (int e = step_point()) return os_error(e);
  if (auto st = keep_old_name(data_file, path_join(dir, "data.mdb.old"), dir); !st) return st;
  if (int e = step_point()) return os_error(e);
  if (::rename(new_file.c_str(), data_file.c_str()) != 0) return os_error(errno);
  if (auto st = sync_dir(dir); !st) return st;
  if (int e = step_point()) return os_error(e);
  // LMDB makes a new lock file when the environment is next opened for writing.
  if (int e = remove_if_there(path_join(dir, "lock.mdb"))) return os_error(e);
  if (int e = step_point()) return os_error(e);
  if (auto st = sync_dir(dir); !st) return st;
  if (int e = step_point()) return os_error(e);
  return {};
}

Status could_not_put_in_place(Status result, const std::string& dir) {
  if (result) return result;
  return Error(fmt::format("Could not put the copy in place in {}", dir), std::move(result).error());
}

}  // namespace kavro
