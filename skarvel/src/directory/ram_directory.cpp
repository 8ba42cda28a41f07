#include "skarvel/src/directory/ram_directory.h"

#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/file_watcher.h"

namespace skarvel {

namespace {

constexpr std::string_view kRamTarget = "skarvel::directory::ram_directory";

// One file, like an inode: its bytes, appended to by the writer that made
// it (even after the name is gone), and the copy its readers share.
class RamFile {
 public:
  RamFile() = default;
  explicit RamFile(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

  void append(std::span<const uint8_t> bytes) {
    MutexLock lock(mu_);
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }

  std::vector<uint8_t> bytes() const {
    MutexLock lock(mu_);
    return data_;
  }

  // The bytes written so far, in the copy the other readers hold while it
  // is still the whole file.
  std::shared_ptr<const FileHandle> handle() const {
    MutexLock lock(mu_);
    if (data_.empty()) return std::make_shared<const OwnedBytesHandle>(OwnedBytes());
    std::shared_ptr<const std::vector<uint8_t>> copy = shared_.lock();
    if (copy == nullptr || copy->size() != data_.size()) {
      copy = std::make_shared<const std::vector<uint8_t>>(data_);
      shared_ = copy;
    }
    return std::make_shared<const OwnedBytesHandle>(OwnedBytes(copy, std::span(*copy)));
  }

 private:
  mutable Mutex mu_;
  std::vector<uint8_t> data_ SKARVEL_GUARDED_BY(mu_);
  // Never kept alive here: it lives while a reader holds it.
  mutable std::weak_ptr<const std::vector<uint8_t>> shared_ SKARVEL_GUARDED_BY(mu_);
};

// open_write's sink: every write lands in the file at once, so readers see
// what the writer's buffer gave up; nothing is made durable.
class RamSink final : public FileSink {
 public:
  explicit RamSink(std::shared_ptr<RamFile> file) : file_(std::move(file)) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    file_->append(bytes);
    return bytes.size();
  }
  Result<void> flush() override { return {}; }
  Result<void> terminate() override { return {}; }

 private:
  std::shared_ptr<RamFile> file_;
};

}  // namespace

struct RamDirectory::Inner {
  mutable SharedMutex files_mu;
  std::map<std::string, std::shared_ptr<RamFile>, std::less<>> files SKARVEL_GUARDED_BY(files_mu);

  // The lock files held, by path.
  Mutex locks_mu;
  CondVar lock_released;
  std::set<std::string, std::less<>> held SKARVEL_GUARDED_BY(locks_mu);

  // Polls "meta.json" as MmapDirectory's watcher polls the file. Set once,
  // before the first handle is shared; its source holds only a weak
  // reference, so the watcher never keeps the files alive.
  std::unique_ptr<MetaFileWatcher> watcher;

  std::shared_ptr<RamFile> find(std::string_view path) const {
    ReaderMutexLock lock(files_mu);
    auto it = files.find(path);
    return it == files.end() ? nullptr : it->second;
  }
};

namespace {

class RamLockGuard final : public LockGuard {
 public:
  RamLockGuard(std::shared_ptr<RamDirectory::Inner> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  ~RamLockGuard() override {
    SKARVEL_LOG(Debug, kRamTarget, "Releasing lock {}", debug_quote(path_));
    MutexLock lock(inner_->locks_mu);
    inner_->held.erase(path_);
    inner_->lock_released.notify_all();
  }

 private:
  std::shared_ptr<RamDirectory::Inner> inner_;
  std::string path_;
};

}  // namespace

RamDirectory::RamDirectory() : inner_(std::make_shared<Inner>()) {
  inner_->watcher = std::make_unique<MetaFileWatcher>(
      "meta.json", [weak = std::weak_ptr<Inner>(inner_)]() -> Result<std::optional<uint32_t>> {
        const std::shared_ptr<Inner> inner = weak.lock();
        // Gone: the watcher stops at the top of its next turn.
        if (inner == nullptr) return std::optional<uint32_t>();
        const std::shared_ptr<RamFile> file = inner->find("meta.json");
        if (file == nullptr) return IoError::from_errno(ENOENT);
        LinesChecksum checksum;
        checksum.feed(file->bytes());
        return checksum.finish();
      });
}

std::vector<std::string> RamDirectory::paths() const {
  ReaderMutexLock lock(inner_->files_mu);
  std::vector<std::string> out;
  for (const auto& [path, file] : inner_->files) out.push_back(path);
  return out;
}

std::unique_ptr<Directory> RamDirectory::clone_box() const { return std::unique_ptr<Directory>(new RamDirectory(inner_)); }

std::string RamDirectory::debug() const { return "RamDirectory"; }

Result<std::shared_ptr<const FileHandle>> RamDirectory::get_file_handle(std::string_view path) const {
  SKARVEL_LOG(Debug, kRamTarget, "Open Read {}", debug_quote(path));
  std::shared_ptr<RamFile> file = inner_->find(path);
  if (file == nullptr) return SkarvelError(OpenReadError::file_does_not_exist(std::string(path)));
  return file->handle();
}

std::optional<DeleteError> RamDirectory::delete_file(std::string_view path) const {
  WriterMutexLock lock(inner_->files_mu);
  auto it = inner_->files.find(path);
  if (it == inner_->files.end()) return DeleteError{DeleteError::Kind::FileDoesNotExist, std::string(path), {}};
  inner_->files.erase(it);
  return std::nullopt;
}

Result<bool> RamDirectory::exists(std::string_view path) const { return inner_->find(path) != nullptr; }

Result<BufferedFileWriter> RamDirectory::open_write(std::string_view path) const {
  SKARVEL_LOG(Debug, kRamTarget, "Open Write {}", debug_quote(path));
  auto file = std::make_shared<RamFile>();
  {
    WriterMutexLock lock(inner_->files_mu);
    if (!inner_->files.emplace(std::string(path), file).second)
      return SkarvelError(OpenWriteError::file_already_exists(std::string(path)));
  }
  return BufferedFileWriter(std::make_unique<RamSink>(std::move(file)));
}

Result<std::vector<uint8_t>> RamDirectory::atomic_read(std::string_view path) const {
  std::shared_ptr<RamFile> file = inner_->find(path);
  if (file == nullptr) return SkarvelError(OpenReadError::file_does_not_exist(std::string(path)));
  return file->bytes();
}

Result<void> RamDirectory::atomic_write(std::string_view path, std::span<const uint8_t> bytes) const {
  SKARVEL_LOG(Debug, kRamTarget, "Atomic Write {}", debug_quote(path));
  // A new file under the name, as a rename puts a new inode there: handles
  // on the former one keep its bytes.
  auto file = std::make_shared<RamFile>(bytes);
  WriterMutexLock lock(inner_->files_mu);
  inner_->files.insert_or_assign(std::string(path), std::move(file));
  return {};
}

Result<void> RamDirectory::sync_directory() const { return {}; }

Result<std::unique_ptr<LockGuard>> RamDirectory::acquire_lock(const LockSpec& spec) const {
  {
    WriterMutexLock lock(inner_->files_mu);
    if (!inner_->files.contains(spec.path)) inner_->files.emplace(spec.path, std::make_shared<RamFile>());
  }
  MutexLock lock(inner_->locks_mu);
  if (inner_->held.contains(spec.path)) {
    if (!spec.blocking) return SkarvelError(LockError::busy());
    inner_->lock_released.wait(inner_->locks_mu, [&]() SKARVEL_REQUIRES(inner_->locks_mu) {
      return !inner_->held.contains(spec.path);
    });
  }
  inner_->held.insert(spec.path);
  return std::unique_ptr<LockGuard>(new RamLockGuard(inner_, spec.path));
}

WatchRegistration RamDirectory::watch(MetaChangeCallback callback) const {
  return inner_->watcher->watch(std::move(callback));
}

}  // namespace skarvel
