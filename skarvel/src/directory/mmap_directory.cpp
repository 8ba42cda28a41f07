/*
 * Keeps an index's files in one directory on disk, reading them through shared memory maps and
 * writing them with plain system calls. Copies made by clone_box() share one Inner, and with it
 * the map cache and the watcher of "meta.json". open_write() creates new files only, whereas
 * atomic_write() replaces a file by way of a temporary one and a rename. Both sync file data (the
 * first on terminate), but a new or changed name is durable only after sync_directory(). Fail
 * points ahead of several system calls can supply an errno in place of the real call.
 */
#include "skarvel/src/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/fail_point.h"
#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/file_watcher.h"

namespace skarvel {

namespace {

constexpr std::string_view kMmapTarget = "skarvel::directory::mmap_directory";

// The errno a fail point asks for, or that of the call that just failed.
IoError os_error(int injected = 0) { return IoError::from_errno(injected != 0 ? injected : errno); }

// A read-only shared map of a whole file, unmapped when the last view goes.
class Mmap {
 public:
  // Takes over a mapping that succeeded and is not empty; the destructor unmaps exactly this
  // range.
  Mmap(void* addr, size_t len) : addr_(addr), len_(len) {}
  ~Mmap() { ::munmap(addr_, len_); }
  // A copy would unmap the same range twice, and by then another mapping might occupy it.
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), len_}; }

 private:
  void* addr_;
  size_t len_;
};

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left with -1, which reset() ignores, so the descriptor is closed once.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's own errno on failure.
  int reset() {
    if (fd_ < 0) return 0;
    // Forgets the descriptor before the result is known: after a failed close the number may
    // already belong to another file, so it must not be closed again. A second reset() returns 0.
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// fdatasync, repeated while a signal interrupts it; 0 or the errno.
int fdatasync_retrying(int fd, const char* point) {
  if (int e = fail_point(point)) return e;
  // An interrupted sync has promised nothing yet, so it starts over; other errors end the loop.
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// The memory-mapped directory's sink: writes go straight to the file,
// terminate syncs its data.
class SyncingFileWriter final : public FileSink {
 public:
  explicit SyncingFileWriter(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    // The system may take fewer bytes than offered; the count tells the caller how far it got.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) return os_error();
    return static_cast<size_t>(n);
  }
  // Nothing is buffered at this level, so there is nothing to push out. This gives no durability;
  // that comes from terminate().
  Result<void> flush() override { return {}; }
  Result<void> terminate() override {
    if (int e = fdatasync_retrying(fd_.get(), "syncing_writer.fdatasync")) return os_error(e);
    return {};
  }

 private:
  Fd fd_;
};

// Holds a flock for as long as its descriptor is open. The destructor's body runs before fd_ is
// destroyed, so the message is logged just before the lock is released.
class MmapLockGuard final : public LockGuard {
 public:
  MmapLockGuard(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~MmapLockGuard() override {
    SKARVEL_LOG(Debug, kMmapTarget, "Releasing lock {}", debug_quote(path_));
  }

 private:
  Fd fd_;
  std::string path_;
};

class MmapHandle final : public FileHandle {
 public:
  explicit MmapHandle(std::shared_ptr<const Mmap> map) : map_(std::move(map)) {}
  size_t len() const override { return map_->bytes().size(); }
  std::string debug() const override { return fmt::format("MmapHandle(len={})", len()); }
  Result<OwnedBytes> read_bytes(size_t from, size_t to) const override {
    // Hands the map over along with the view, so the bytes can outlive this handle. Needs from <=
    // to <= len(), since subspan() does no check of its own.
    return OwnedBytes(map_, map_->bytes().subspan(from, to - from));
  }

 private:
  std::shared_ptr<const Mmap> map_;
};

// 6 characters drawn from A-Z, a-z, 0-9.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    uint8_t buf[16];
    const ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n <= 0) continue;  // interrupted; the entropy pool never runs dry after boot
    // Bytes from 248 up are dropped: 247 maps to index 61, the last character, but 248 would start
    // again at 0 and favour the first eight. If too few bytes are left, the outer loop draws more.
    for (ssize_t i = 0; i < n && out.size() < 6; ++i)
      if (buf[i] < 248) out += kAlphabet[buf[i] % 62];  // 248 = 4 * 62: no bias
  }
  return out;
}

}  // namespace

struct MmapDirectory::Inner {
  explicit Inner(std::string canonical_root)
      : root(std::move(canonical_root)),
        watcher(root + "/meta.json", [meta = root + "/meta.json"] { return meta_file_checksum(meta); }) {}

  // Must stay declared before the watcher, whose initializer reads it; members are built in
  // declaration order.
  const std::string root;
  // Its thread reads the file by path only: it never keeps this alive.
  MetaFileWatcher watcher;
  mutable SharedMutex cache_mu;
  // Weak pointers let a map go once its last view is dropped. The dead entry remains until the
  // same path is opened again.
  mutable std::unordered_map<std::string, std::weak_ptr<const Mmap>> cache SKARVEL_GUARDED_BY(cache_mu);
};

Result<MmapDirectory> MmapDirectory::open(std::string_view directory_path) {
  const std::string given(directory_path);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) return SkarvelError(OpenDirectoryError::does_not_exist(given));
  // The canonical path is absolute, so a later change of working directory does not move the
  // index. realpath() allocates the result, which is copied and then freed.
  char* canonical = ::realpath(given.c_str(), nullptr);
  if (canonical == nullptr) return SkarvelError(OpenDirectoryError::io_error(os_error(), given));
  std::string root(canonical);
  std::free(canonical);
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return SkarvelError(OpenDirectoryError::not_a_directory(given));
  return MmapDirectory(std::make_shared<Inner>(std::move(root)));
}

const std::string& MmapDirectory::root() const { return inner_->root; }

std::string MmapDirectory::full_path(std::string_view path) const {
  return fmt::format("{}/{}", inner_->root, path);
}

// Shares inner_ rather than copying it, so a clone finds the maps and watch callbacks of the
// original.
std::unique_ptr<Directory> MmapDirectory::clone_box() const { return std::unique_ptr<Directory>(new MmapDirectory(inner_)); }

std::string MmapDirectory::debug() const { return fmt::format("MmapDirectory({})", debug_quote(inner_->root)); }

Result<std::shared_ptr<const FileHandle>> MmapDirectory::get_file_handle(std::string_view path) const {
  SKARVEL_LOG(Debug, kMmapTarget, "Open Read {}", debug_quote(path));
  const std::string full = full_path(path);
  // Held across the lookup, the open and the map, so a file is mapped once
  // while a map of it lives.
  WriterMutexLock lock(inner_->cache_mu);
  // Matches by path without looking at the disk, so a file unlinked since is still served while
  // some view keeps its map alive.
  if (auto it = inner_->cache.find(full); it != inner_->cache.end()) {
    if (std::shared_ptr<const Mmap> map = it->second.lock()) return std::shared_ptr<const FileHandle>(new MmapHandle(map));
    inner_->cache.erase(it);
  }
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOENT gets its own error because callers treat a missing file differently from a failed
    // read.
    if (errno == ENOENT) return SkarvelError(OpenReadError::file_does_not_exist(full));
    return SkarvelError(OpenReadError::io_error(os_error(), full));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SkarvelError(OpenReadError::io_error(os_error(), full));
  // An empty file cannot be mapped: an empty buffer, not cached.
  if (st.st_size == 0) return std::shared_ptr<const FileHandle>(new OwnedBytesHandle(OwnedBytes()));
  // The length is fixed at this moment; bytes appended later are not part of the map.
  const auto len = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return SkarvelError(OpenReadError::io_error(os_error(), full));
  // The descriptor closes on return, which does not disturb the mapping.
  auto map = std::make_shared<const Mmap>(addr, len);
  inner_->cache[full] = map;
  return std::shared_ptr<const FileHandle>(new MmapHandle(std::move(map)));
}

std::optional<DeleteError> MmapDirectory::delete_file(std::string_view path) const {
  const std::string full = full_path(path);
  const int injected = fail_point("mmap_directory.delete");
  // Removes only the name: maps already handed out stay readable until their last view goes.
  if (injected == 0 && ::unlink(full.c_str()) == 0) return std::nullopt;
  const int e = injected != 0 ? injected : errno;
  if (e == ENOENT) return DeleteError{DeleteError::Kind::FileDoesNotExist, std::string(path), {}};
  return DeleteError{DeleteError::Kind::IoError, std::string(path), IoError::from_errno(e)};
}

Result<bool> MmapDirectory::exists(std::string_view path) const {
  struct stat st {};
  if (::stat(full_path(path).c_str(), &st) == 0) return true;
  // Only ENOENT means "no". A failure such as a denied search permission leaves the answer unknown
  // and is returned as an error.
  if (errno == ENOENT) return false;
  return SkarvelError(OpenReadError::io_error(os_error(), std::string(path)));
}

Result<BufferedFileWriter> MmapDirectory::open_write(std::string_view path) const {
  SKARVEL_LOG(Debug, kMmapTarget, "Open Write {}", debug_quote(path));
  // O_EXCL makes creation fail when the name is taken, so an existing file, perhaps mapped by
  // readers, is not truncated or overwritten.
  Fd fd(::open(full_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return SkarvelError(OpenWriteError::file_already_exists(std::string(path)));
    return SkarvelError(OpenWriteError::io_error(os_error(), std::string(path)));
  }
  return BufferedFileWriter(std::make_unique<SyncingFileWriter>(std::move(fd)));
}

Result<std::vector<uint8_t>> MmapDirectory::atomic_read(std::string_view path) const {
  // Reads through a descriptor and leaves the map cache alone, because these files get replaced.
  // The open descriptor stays with one file, so a rename during the read cannot mix old and new
  // content.
  Fd fd(::open(full_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return SkarvelError(OpenReadError::file_does_not_exist(std::string(path)));
    return SkarvelError(OpenReadError::io_error(os_error(), std::string(path)));
  }
  std::vector<uint8_t> out;
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return SkarvelError(OpenReadError::io_error(os_error(), std::string(path)));
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<void> MmapDirectory::atomic_write(std::string_view path, std::span<const uint8_t> bytes) const {
  SKARVEL_LOG(Debug, kMmapTarget, "Atomic Write {}", debug_quote(path));
  const std::string full = full_path(path);
  const size_t slash = full.rfind('/');
  // The root is absolute, so the full path always has a parent.
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);

  std::string tmp;
  std::optional<Fd> file;
  for (int attempt = 0; attempt < 65536 && !file; ++attempt) {
    // Placed beside the target because rename() works only within one filesystem.
    tmp = fmt::format("{}/.tmp{}", parent, random_suffix());
    const int injected = fail_point("atomic_write.create");
    const int fd = injected != 0 ? -1 : ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.emplace(fd);
      break;
    }
    const int e = injected != 0 ? injected : errno;
    // Only a name already taken is worth another try with a new suffix; a full disk or a missing
    // directory would fail again.
    if (e != EEXIST) return os_error(e).at_path(tmp);
  }
  if (!file)
    return IoError(IoErrorKind::AlreadyExists, "too many temporary files exist").at_path(parent);

  // Any failure from here removes the temporary file; the target stays.
  auto fail = [&](IoError e) -> Result<void> {
    // Results of the close and the unlink are ignored, so the caller sees the error that started
    // the cleanup.
    file->reset();
    ::unlink(tmp.c_str());
    return e;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    if (int e = fail_point("atomic_write.write")) return fail(os_error(e).at_path(tmp));
    // Resumes after a partial write: if 4 of 10 bytes were taken, the next call offers the
    // remaining 6. Empty input skips the loop and produces an empty file.
    const ssize_t n = ::write(file->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error().at_path(tmp));
    }
    // Without this check a write that takes nothing would repeat for ever.
    if (n == 0) return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer").at_path(tmp));
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a power loss could leave the target's name on a file whose
  // content never reached the disk.
  if (int e = fdatasync_retrying(file->get(), "atomic_write.fdatasync")) return fail(os_error(e));
  int e = fail_point("atomic_write.close");
  // Closed before the rename so that an error reported by close() still leaves the old target in
  // place. After a real close, the reset() in fail does nothing; after an injected error it does
  // the closing.
  if (e == 0) e = file->reset();
  if (e != 0) return fail(os_error(e));
  e = fail_point("atomic_write.rename");
  // Replaces the target in one step: anyone opening it gets the whole old file or the whole new
  // one. The temporary name is gone afterwards.
  if (e == 0 && ::rename(tmp.c_str(), full.c_str()) != 0) e = errno;
  if (e != 0) return fail(os_error(e));
  return {};
}

Result<void> MmapDirectory::sync_directory() const {
  // Syncing a directory needs a descriptor of its own. This covers the entries of the root itself,
  // not those of directories below it.
  Fd fd(::open(inner_->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_error();
  if (int e = fdatasync_retrying(fd.get(), "mmap_directory.sync_directory")) return os_error(e);
  return {};
}

Result<std::unique_ptr<LockGuard>> MmapDirectory::acquire_lock(const LockSpec& spec) const {
  // A fresh open each time: flock belongs to the open file description, so
  // a second guard in this process conflicts with the first.
  Fd fd(::open(full_path(spec.path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  // The lock file is created on first use and is left in place on release; the lock is the flock,
  // not the file's existence.
  if (fd.get() < 0) return SkarvelError(LockError::io_error(os_error()));
  if (spec.blocking) {
    // Waits until the holder lets go; a signal may end the wait early, so it resumes on EINTR.
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return SkarvelError(LockError::io_error(os_error()));
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return SkarvelError(LockError::busy());
  }
  // The guard now owns the descriptor and so the lock. On the earlier returns fd closes by itself.
  return std::unique_ptr<LockGuard>(new MmapLockGuard(std::move(fd), spec.path));
}

WatchRegistration MmapDirectory::watch(MetaChangeCallback callback) const {
  // Registers with the watcher in Inner, so clones of this directory use the same one.
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace skarvel
