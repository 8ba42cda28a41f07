/*
 * Saves the first two pages of both data files at a synced snapshot, and puts them back when the
 * machine has restarted since. On the way out, a snapshot from Environments is joined with each
 * file's inode, encoded with a digest and moved into place by a rename. On the way in,
 * restore_checkpoint compares boot ids, checks both data files and only then writes to either; it
 * has to run before the environments are opened. Checkpointer runs the saving on a background
 * thread, one at a time, with its state under one mutex, and close makes a last checkpoint on the
 * caller's thread.
 */
#include "checkpoint/checkpoint.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/fail_point.h"
#include "base/file_sync.h"
#include "base/host.h"
#include "base/paths.h"
#include "base/text.h"
#include "log/log.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay::store";
constexpr size_t kDigestSize = 32;
constexpr uint64_t kMinPageSize = 152;

// Both are raised by run_checkpoint, for failed runs too; the checkpoint made by
// Checkpointer::close is not counted. They order no other data, so relaxed access is enough.
std::atomic<uint64_t> g_checkpoints{0};
std::atomic<uint64_t> g_checkpoint_micros{0};

std::string sha256(std::string_view bytes) {
  std::string out(kDigestSize, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}


Error os_error(int err, std::string what) { return Error(std::move(what), Error::from_errno(err)); }

// A file descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so its destructor closes nothing.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and keep its number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the error of close.
  int close_checked() {
    // The member is cleared before the result is known, so the destructor doesn't close the number
    // a second time, when it may already belong to another file.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all the bytes, going on after short writes and signals, and returns 0 or the errno. With
// `positioned` it writes from offset `at` and leaves the file position alone; otherwise `at` is
// ignored.
int write_all(int fd, std::string_view bytes, off_t at, bool positioned) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = positioned ? pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done))
                           : write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads `size` bytes at offset 0; fewer when the file ends first. -errno on failure.
ssize_t read_prefix(int fd, std::string& out, size_t size) {
  out.assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return static_cast<ssize_t>(done);
}

// The whole file; none with errno ENOENT when it does not exist.
Result<std::optional<std::string>> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is a success that holds none, which restore_checkpoint reports as
    // no_checkpoint; other failures are errors.
    if (errno == ENOENT) return std::optional<std::string>{};
    return Error::from_errno(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

uint64_t checkpoints_total() { return g_checkpoints.load(std::memory_order_relaxed); }
uint64_t checkpoint_micros_total() { return g_checkpoint_micros.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// The file

std::string encode_checkpoint(std::optional<std::string_view> boot_id, const std::vector<CheckpointEntry>& entries) {
  // The fields are 8-byte little-endian numbers, with lengths ahead of variable parts. A 36-byte
  // boot id and two entries with 4096-byte pages give 8 + 8 + 36 + 8 + 2 * (40 + 8192) + 32 =
  // 16556 bytes.
  std::string out(kCheckpointMagic);
  // An unknown boot id is written as an empty one; the file does not tell the two apart.
  std::string_view id = boot_id.value_or(std::string_view{});
  append_le(out, id.size(), 8);
  out.append(id);
  append_le(out, entries.size(), 8);
  for (const auto& e : entries) {
    append_le(out, e.inode, 8);
    append_le(out, e.reserved, 8);
    append_le(out, e.txn_id, 8);
    append_le(out, e.page_size, 8);
    append_le(out, e.pages.size(), 8);
    out.append(e.pages);
  }
  out.append(sha256(out));
  return out;
}

// Checks the digest before any field is read, then walks the fields with `at` never passing `end`,
// where the digest starts. The layout has to match encode_checkpoint field by field.
std::optional<DecodedCheckpoint> decode_checkpoint(std::string_view bytes) {
  const size_t size = bytes.size();
  if (size < kDigestSize) return std::nullopt;
  const size_t end = size - kDigestSize;
  if (sha256(bytes.substr(0, end)) != bytes.substr(end)) return std::nullopt;
  if (size < 40) return std::nullopt;
  if (bytes.substr(0, 8) != kCheckpointMagic) return std::nullopt;
  // 48 is the magic, the boot id's length and the digest: 8 + 8 + 32.
  if (size < 48) return std::nullopt;
  uint64_t boot_len = load_u64le(bytes.data() + 8);
  // Compared by subtraction, as adding to a huge length could wrap. Once this holds, 16 + boot_len
  // is at most `end`.
  if (boot_len > size - 48) return std::nullopt;
  DecodedCheckpoint out;
  out.boot_id.assign(bytes.substr(16, boot_len));
  if (!is_valid_utf8(out.boot_id)) return std::nullopt;
  size_t at = 16 + boot_len;
  if (at > end || end - at < 8) return std::nullopt;
  uint64_t count = load_u64le(bytes.data() + at);
  at += 8;
  for (uint64_t i = 0; i < count; ++i) {
    // The count itself is not checked against the size and reserves no memory; one that is too
    // large runs out of bytes here.
    if (end - at < 40) return std::nullopt;
    CheckpointEntry e;
    e.inode = load_u64le(bytes.data() + at);
    e.reserved = load_u64le(bytes.data() + at + 8);
    e.txn_id = load_u64le(bytes.data() + at + 16);
    e.page_size = load_u64le(bytes.data() + at + 24);
    uint64_t len = load_u64le(bytes.data() + at + 32);
    at += 40;
    if (len > end - at) return std::nullopt;
    if (e.page_size < kMinPageSize) return std::nullopt;
    // The first test keeps 2 * page_size from wrapping: a page size of 2^63 + 4096 would otherwise
    // match a length of 8192.
    if (e.page_size > len / 2 || len != 2 * e.page_size) return std::nullopt;
    e.pages.assign(bytes.substr(at, len));
    at += len;
    out.entries.push_back(std::move(e));
  }
  // Bytes between the last entry and the digest are left for later versions.
  return out;
}

// The position in this array ties the parts together: write_checkpoint_file pairs path i with
// snapshot entry i, and restore_checkpoint pairs it with entry i of the file. Changing the order
// would make the inode check refuse existing checkpoints.
DataFilePaths data_file_paths(const std::string& dir) {
  return {path_join(dir, "data.mdb"), path_join(path_join(dir, "bodies"), "data.mdb")};
}

Status write_checkpoint_file(const std::string& dir, std::optional<std::string_view> boot_id,
                             const DataFilePaths& paths, const CheckpointSnapshot& snapshot) {
  std::vector<CheckpointEntry> entries;
  size_t n = std::min(paths.size(), snapshot.entries.size());
  for (size_t i = 0; i < n; ++i) {
    struct stat st;
    // The inode lets restore_checkpoint notice that a data file was replaced by another one under
    // the same name.
    if (stat(paths[i].c_str(), &st) != 0) return os_error(errno, fmt::format("Could not stat {}", paths[i]));
    const auto& s = snapshot.entries[i];
    entries.push_back(CheckpointEntry{static_cast<uint64_t>(st.st_ino), 0, s.txn_id, s.page_size, s.meta_pages});
  }
  std::string bytes = encode_checkpoint(boot_id, entries);

  std::string tmp = path_join(dir, "checkpoint.tmp");
  std::string file = path_join(dir, "checkpoint");
  // O_TRUNC clears what an interrupted attempt may have left under the temporary name.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno, fmt::format("Could not create {}", tmp));
  if (int e = write_all(fd.get(), bytes, 0, false)) return os_error(e, fmt::format("Could not write {}", tmp));
  // The contents must be on disk before the rename. Otherwise a power loss could leave the final
  // name on an incomplete file, with the previous checkpoint already gone.
  if (int e = fsync_retry(fd.get())) return os_error(e, fmt::format("Could not sync {}", tmp));
  if (int e = fd.close_checked()) return os_error(e, fmt::format("Could not write {}", tmp));
  (void)fail_point("checkpoint.before_rename");
  if (rename(tmp.c_str(), file.c_str()) != 0)
    return os_error(errno, fmt::format("Could not rename {} to {}", tmp, file));
  // The rename itself lasts through a power loss only once the directory is synced.
  if (int e = sync_directory(dir)) return os_error(e, fmt::format("Could not sync {}", dir));
  // Every page the checkpoint names is on disk now, and so is the file:
  // power-loss tests copy the database here.
  (void)fail_point("checkpoint.synced");
  return {};
}

namespace {

class FileWriter final : public CheckpointWriter {
 public:
  FileWriter(const std::string& dir, const DataFilePaths& paths, std::optional<std::string_view> boot_id)
      : dir_(dir), paths_(paths), boot_id_(boot_id) {}
  Status write(const CheckpointSnapshot& snapshot) override {
    return write_checkpoint_file(dir_, boot_id_, paths_, snapshot);
  }

 private:
  // These are references and a view, not copies, so a writer must not outlive the arguments of the
  // checkpoint_environments call that builds it.
  const std::string& dir_;
  const DataFilePaths& paths_;
  std::optional<std::string_view> boot_id_;
};

}  // namespace

Status checkpoint_environments(Environments& envs, const std::string& dir, const DataFilePaths& paths,
                               std::optional<std::string_view> boot_id, const CheckpointSnapshot& snapshot) {
  FileWriter writer(dir, paths, boot_id);
  return envs.checkpoint(snapshot, writer);
}

// ---------------------------------------------------------------------------
// Restoring

namespace {

// An exclusive lock on byte 0 of an environment's lock file, where every
// process that has the environment open holds LMDB's shared lock. It is an
// open-file-description lock: it conflicts with LMDB's record locks even
// within this process, so a lock LMDB holds here is seen too.
struct EnvLock {
  // The lock lasts as long as this descriptor is open; it stays empty when there was no lock file.
  Fd fd;
};

enum class Probe { free, held_elsewhere, held_here };

Result<Probe> lock_environment(const std::string& lock_path, EnvLock& out) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    // Without a lock file nobody has the environment open.
    if (errno == ENOENT) return Probe::free;
    return os_error(errno, fmt::format("Could not open {}", lock_path));
  }
  // Zeroed because the open-file-description commands require l_pid to be 0.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // This doesn't wait: a conflicting lock is reported at once as EAGAIN or EACCES.
  if (fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) {
    out.fd = std::move(fd);
    return Probe::free;
  }
  int err = errno;
  if (err != EAGAIN && err != EACCES) return os_error(err, fmt::format("Could not lock {}", lock_path));
  struct flock who = {};
  who.l_type = F_WRLCK;
  who.l_whence = SEEK_SET;
  who.l_start = 0;
  who.l_len = 1;
  // Asks who is in the way. A record lock carries its owner's pid, which is how LMDB's lock in
  // this process is told from another's. If the lock went away between the two calls, l_type is
  // F_UNLCK and the answer is still held_elsewhere.
  if (fcntl(fd.get(), F_OFD_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid == getpid()) {
    // Closing any descriptor of the file would drop the record locks LMDB
    // holds on it in this process; this one stays open.
    (void)fd.release();
    return Probe::held_here;
  }
  return Probe::held_elsewhere;
}

std::string parent_dir(const std::string& path) {
  std::string p = parent_path(path);
  return p.empty() ? std::string(".") : p;
}

// Keeps the unknown-boot warning to one per process; the outcome carries its line each time.
std::atomic<bool> g_unknown_boot_logged{false};

}  // namespace

// Goes from cheap checks to writing: the checkpoint file, the boot id, the locks, both data files,
// and last the writes. A refusal is a successful result with a logged warning, while an I/O
// failure or an environment in use is an Error for the caller. The checkpoint file is left as it
// is, old boot id included, so until a new one is written the next start compares against the same
// record.
Result<RestoreOutcome> restore_checkpoint(const std::string& dir, Host& host, const DataFilePaths& paths) {
  auto fail = [&](Error cause) { return Error(fmt::format("Could not restore the database at {}", dir), std::move(cause)); };
  auto refuse = [&](std::string reason) {
    RestoreOutcome o{RestoreOutcome::Kind::refused,
                     fmt::format("not restoring the database's checkpoint, as {}", reason)};
    KLOG(Warn, kTarget, "{}", o.line);
    return o;
  };

  auto file = read_file(path_join(dir, "checkpoint"));
  if (!file) return fail(std::move(file).error());
  if (!*file) return RestoreOutcome{RestoreOutcome::Kind::no_checkpoint, {}};
  auto cp = decode_checkpoint(**file);
  if (!cp) return refuse("it can't be read");

  std::optional<std::string> boot = host.boot_id();
  // While the machine stays up, what a crashed process wrote is still in the kernel's page cache,
  // so the data files need no repair. A checkpoint recorded without a boot id doesn't equal a
  // known one and counts as coming from an earlier boot.
  if (boot && *boot == cp->boot_id) return RestoreOutcome{RestoreOutcome::Kind::same_boot, {}};
  if (!boot) {
    // Without a boot id a reboot can't be told from a restart; putting the
    // checkpoint back at every start would throw away good writes.
    RestoreOutcome o{RestoreOutcome::Kind::unknown_boot,
                     "not restoring the database's checkpoint, as the machine's boot id can't be read, so it "
                     "can't be told whether the machine went down"};
    if (!g_unknown_boot_logged.exchange(true)) KLOG(Warn, kTarget, "{}", o.line);
    return o;
  }
  if (cp->entries.size() != 2) return refuse("it has another number of environments");
  // A test's switch: the data files stay as the crash left them, so that the
  // power-loss probe can show it notices a restore that never happens.
  if (fail_point("checkpoint.skip_restore") != 0) return RestoreOutcome{RestoreOutcome::Kind::same_boot, {}};

  // Meta pages are rewritten under LMDB's feet only when no process has an
  // environment open; the locks stay until the files are written.
  EnvLock locks[2];
  for (size_t i = 0; i < 2; ++i) {
    std::string env_dir = parent_dir(paths[i]);
    auto probe = lock_environment(path_join(env_dir, "lock.mdb"), locks[i]);
    if (!probe) return fail(std::move(probe).error());
    if (*probe == Probe::held_elsewhere)
      return fail(Error(fmt::format("another process has the database at {} open; stop it and start again", env_dir)));
    if (*probe == Probe::held_here)
      return fail(Error(fmt::format("the database at {} is already open in this process", env_dir)));
  }

  // The descriptors checked in this loop are the ones written in the next, so a path that changes
  // in between can't redirect the write. Both files pass their checks before either is changed,
  // and a refusal over the second leaves the first untouched. Being declared after the locks, the
  // files are closed before the locks go.
  Fd files[2];
  std::string found[2];
  std::optional<uint64_t> newest[2];
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = cp->entries[i];
    const std::string& path = paths[i];
    files[i] = Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (files[i].get() < 0) {
      if (errno == ENOENT) return refuse(fmt::format("{} is gone", path));
      return fail(os_error(errno, fmt::format("Could not open {}", path)));
    }
    struct stat st;
    if (fstat(files[i].get(), &st) != 0) return fail(os_error(errno, fmt::format("Could not stat {}", path)));
    if (static_cast<uint64_t>(st.st_ino) != e.inode || e.reserved != 0)
      return refuse(fmt::format("{} has been replaced", path));
    ssize_t got = read_prefix(files[i].get(), found[i], e.pages.size());
    if (got < 0) return fail(os_error(static_cast<int>(-got), fmt::format("Could not read {}", path)));
    if (static_cast<size_t>(got) != e.pages.size())
      return fail(Error(fmt::format("{} is shorter than its checkpoint's {} bytes", path, e.pages.size())));
    newest[i] = newest_meta_txn(found[i], e.page_size);
    // With a checkpoint at commit 120, a file at 118 is older than the checkpoint and is refused,
    // while one at 125 goes on and loses 5 commits. No readable commit is no reason to refuse, as
    // the pages are about to be replaced.
    if (newest[i] && *newest[i] < e.txn_id)
      return refuse(fmt::format("{} is at commit {}, before the checkpoint's {}", path, *newest[i], e.txn_id));
  }

  for (size_t i = 0; i < 2; ++i) {
    const auto& e = cp->entries[i];
    // Nothing to put back, as when no commit followed the checkpoint; the file is neither written
    // nor synced.
    if (found[i] == e.pages) continue;
    if (int err = write_all(files[i].get(), e.pages, 0, true))
      return fail(os_error(err, fmt::format("Could not write {}", paths[i])));
    if (int err = fsync_retry(files[i].get())) return fail(os_error(err, fmt::format("Could not sync {}", paths[i])));
  }

  auto part = [&](size_t i) {
    uint64_t t = cp->entries[i].txn_id;
    if (!newest[i]) return fmt::format("{}, its later meta pages unreadable", t);
    // Can't go below zero, since a file behind its checkpoint was refused above. Commit 120 with
    // 125 found reads "120, dropping 5".
    return fmt::format("{}, dropping {}", t, *newest[i] - t);
  };
  RestoreOutcome o{RestoreOutcome::Kind::restored,
                   fmt::format("the machine went down since the database was last open: put it back as it was at "
                               "its last checkpoint (commit {}), losing what was written after, which may or may "
                               "not have been intact",
                               part(0) + "; bodies commit " + part(1))};
  KLOG(Warn, kTarget, "{}", o.line);
  return o;
}

// ---------------------------------------------------------------------------
// Taking checkpoints

namespace {

// Holds all the thread needs by value, because maybe_begin returns while it runs and its arguments
// may be gone by then. The shared pointer keeps the environments alive until the job is destroyed.
struct CheckpointJob {
  std::shared_ptr<Environments> envs;
  std::string dir;
  DataFilePaths paths;
  std::optional<std::string> boot_id;
  CheckpointSnapshot snapshot;
  HeadersFlush flush_headers;
  uint64_t bodies_env = 1;
};

Status flush_headers(const HeadersFlush& flush) {
  // An empty function means there are no headers to flush and counts as success.
  if (!flush) return {};
  auto st = flush();
  if (!st) return Error("Could not sync the events' headers", std::move(st).error());
  return {};
}

void run_checkpoint(const CheckpointJob& job) {
  auto start = std::chrono::steady_clock::now();
  // The headers go first, and when they can't be synced no checkpoint is written: the previous
  // file stays in force.
  Status st = flush_headers(job.flush_headers);
  if (st) st = checkpoint_environments(*job.envs, job.dir, job.paths, job.boot_id, job.snapshot);

  // The bodies are read rarely once written; their pages stay in the page
  // cache but leave the process's resident set.
  EnvListPtr list = job.envs->load_list();
  // An index beyond the list skips this step. It runs after a failed checkpoint as well, since it
  // concerns memory only.
  if (job.bodies_env < list->size()) {
    auto usage = job.envs->usage(job.bodies_env);
    const auto& range = (*list)[job.bodies_env]->mapping_range();
    // The length is capped at the mapping, so the advice doesn't reach addresses beyond it. A
    // failure is ignored, as it costs only memory.
    if (usage && range && usage->in_use > 0)
      (void)madvise(reinterpret_cast<void*>(range->start), std::min(usage->in_use, range->length), MADV_DONTNEED);
  }

  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  g_checkpoints.fetch_add(1, std::memory_order_relaxed);
  // Nanoseconds are cut to whole microseconds: 2,500,999 adds 2,500.
  g_checkpoint_micros.fetch_add(static_cast<uint64_t>(took.count() < 0 ? 0 : took.count()) / 1000,
                                std::memory_order_relaxed);

  if (!st) {
    KLOG(Error, kTarget, "a checkpoint failed: {}", st.error().one_line());
    return;
  }
  took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (took > std::chrono::seconds(10))
    KLOG(Warn, kTarget, "a checkpoint took {}: the disk may not keep up", duration_text(static_cast<uint64_t>(took.count())));
  else
    KLOG(Debug, kTarget, "checkpointed in {}", duration_text(static_cast<uint64_t>(took.count())));
}

}  // namespace

// Counting from the opening puts the first background checkpoint at least a second after it.
Checkpointer::Checkpointer(Clock::time_point opened) { state_.last_begun = opened; }

Checkpointer::~Checkpointer() {
  MutexLock lock(state_.mu);
  // A std::thread destroyed while joinable ends the process. Waiting with the mutex held can't
  // deadlock on it, as the thread's own code reports through `finished` and doesn't take the
  // mutex.
  if (state_.thread && state_.thread->joinable()) state_.thread->join();
}

bool Checkpointer::maybe_begin(const std::shared_ptr<Environments>& envs, const std::string& dir,
                               const std::optional<std::string>& boot_id, HeadersFlush flush_headers,
                               uint64_t bodies_env, Clock::time_point now) {
  MutexLock lock(state_.mu);
  // With the last one begun at 10.0 s, a call at 10.9 s returns false and one at 11.0 s goes on.
  if (now - state_.last_begun < std::chrono::seconds(1)) return false;
  // A thread whose flag isn't set is still at work. The acquire pairs with the release store at
  // the thread's end, so its effects are visible here once the flag is.
  if (state_.thread && !(state_.finished && state_.finished->load(std::memory_order_acquire))) return false;
  // Before anything can fail: a failing checkpoint is retried a second later.
  state_.last_begun = now;
  // Taken on the calling thread, so the checkpoint describes the moment of this call however long
  // the thread takes to write it.
  auto snap = envs->snapshot();
  if (!snap) {
    KLOG(Error, kTarget, "beginning a checkpoint failed: {}", snap.error().one_line());
    return false;
  }
  // The flag was set, so this waits only for the thread to exit. It is needed before emplace,
  // which destroys the old thread object.
  if (state_.thread && state_.thread->joinable()) state_.thread->join();
  // A new flag for each run, shared with the thread, which keeps its own reference after the
  // state's pointer is replaced.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  CheckpointJob job{envs,          dir, data_file_paths(dir), boot_id, std::move(*snap), std::move(flush_headers),
                    bodies_env};
  try {
    state_.thread.emplace([job = std::move(job), finished] {
      run_checkpoint(job);
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    invariant_failed("the checkpoint thread starts");
  }
  state_.finished = std::move(finished);
  return true;
}

Status Checkpointer::close(Environments& envs, const std::string& dir, const std::optional<std::string>& boot_id,
                           const HeadersFlush& flush, Clock::time_point now) {
  // Held to the end, so a concurrent maybe_begin waits until the last checkpoint is done.
  MutexLock lock(state_.mu);
  if (state_.thread) {
    // Joined before the snapshot: a background run still writing could otherwise rename its older
    // checkpoint over this one, and both use the same temporary file.
    if (state_.thread->joinable()) state_.thread->join();
    state_.thread.reset();
    state_.finished.reset();
  }
  state_.last_begun = now;
  auto snap = envs.snapshot();
  if (!snap) return std::move(snap).error();
  // The same order as in run_checkpoint, but errors go back to the caller instead of the log.
  if (auto st = flush_headers(flush); !st) return st;
  return checkpoint_environments(envs, dir, data_file_paths(dir), boot_id, *snap);
}

}  // namespace kavro
