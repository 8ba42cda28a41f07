#include "skarvel/src/directory/faulty_directory.h"

#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/thread_annotations.h"

namespace skarvel {

namespace {

// What a call of a process that crashed gets.
IoError dead_process_error() { return IoError::from_errno(EIO); }

// A file as the model knows it: every byte written into it, and how many
// of them a data sync made durable.
struct FaultyFile {
  std::vector<uint8_t> data;
  size_t synced = 0;
  bool fully_synced() const { return synced == data.size(); }
};

// A directory entry change not yet made durable: the file `path` names
// afterwards, none for a deletion.
struct EntryChange {
  std::string path;
  std::shared_ptr<FaultyFile> file;
};

// splitmix64: the same stream from a seed everywhere, unlike the standard
// distributions.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// A lock of the wrapped directory held by some process: released when its
// guard goes, or earlier by a crash.
class HeldLock {
 public:
  explicit HeldLock(std::unique_ptr<LockGuard> inner) : inner_(std::move(inner)) {}
  void release() {
    std::unique_ptr<LockGuard> gone;
    MutexLock lock(mu_);
    gone = std::move(inner_);
  }

 private:
  Mutex mu_;
  std::unique_ptr<LockGuard> inner_ SKARVEL_GUARDED_BY(mu_);
};

class FaultyLockGuard final : public LockGuard {
 public:
  explicit FaultyLockGuard(std::shared_ptr<HeldLock> held) : held_(std::move(held)) {}

 private:
  std::shared_ptr<HeldLock> held_;
};

}  // namespace

struct FaultyDirectory::State {
  State(std::unique_ptr<Directory> d, std::shared_ptr<FaultPlan> p) : inner(std::move(d)), plan(std::move(p)) {}

  // Constant after construction; the plan synchronises itself.
  const std::unique_ptr<Directory> inner;
  const std::shared_ptr<FaultPlan> plan;

  // Held across every call into `inner` but a lock's wait, so a crash
  // falls between two calls of the old process, never inside one.
  Mutex mu;
  // The process alive now: a handle of an earlier one is dead.
  uint64_t process SKARVEL_GUARDED_BY(mu) = 0;
  // The paths changed through here (a path the model never met is durable
  // as the wrapped directory holds it) with the file each names, none for
  // no file: as the process sees them, and as the last sync_directory left
  // them. Both maps have the same keys. The files' fields are guarded by
  // `mu` too.
  std::map<std::string, std::shared_ptr<FaultyFile>, std::less<>> live SKARVEL_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<FaultyFile>, std::less<>> durable SKARVEL_GUARDED_BY(mu);
  // The entry changes since that sync, in order.
  std::vector<EntryChange> unsynced SKARVEL_GUARDED_BY(mu);
  std::vector<std::weak_ptr<HeldLock>> locks SKARVEL_GUARDED_BY(mu);

  // The injected failure of this step, if it is the one that fails.
  // Taken under `mu`, so that a step and the call it guards are one.
  std::optional<IoError> step(FaultKind kind) SKARVEL_REQUIRES(mu) { return take_step(*plan, kind); }

  // Brings `path` into the model before its first change, with what the
  // wrapped directory holds as its durable state.
  Result<void> track(std::string_view path) SKARVEL_REQUIRES(mu) {
    if (live.contains(path)) return {};
    std::shared_ptr<FaultyFile> file;
    Result<std::vector<uint8_t>> read = inner->atomic_read(path);
    if (read.ok()) {
      file = std::make_shared<FaultyFile>();
      file->data = std::move(read).value();
      file->synced = file->data.size();
    } else {
      const OpenReadError* e = read.error().open_read_error();
      if (e == nullptr || e->kind != OpenReadError::Kind::FileDoesNotExist) return std::move(read).error();
    }
    live.emplace(path, file);
    durable.emplace(path, std::move(file));
    return {};
  }

  void change(std::string_view path, std::shared_ptr<FaultyFile> file) SKARVEL_REQUIRES(mu) {
    unsynced.push_back({std::string(path), file});
    live.insert_or_assign(std::string(path), std::move(file));
  }
};

namespace {

// The sink of a file made by open_write: counts and fails writes and data
// syncs, records what reaches the file, and dies with its process.
class FaultySink final : public FileSink {
 public:
  FaultySink(std::shared_ptr<FaultyDirectory::State> state, uint64_t process, std::shared_ptr<FaultyFile> file,
             std::unique_ptr<FileSink> inner)
      : state_(std::move(state)), process_(process), file_(std::move(file)), inner_(std::move(inner)) {}

  Result<size_t> write(std::span<const uint8_t> bytes) override {
    MutexLock lock(state_->mu);
    if (process_ != state_->process) return dead_process_error();
    if (std::optional<IoError> e = state_->step(FaultKind::Write)) return *e;
    SKARVEL_ASSIGN_OR_RETURN(const size_t n, inner_->write(bytes));
    file_->data.insert(file_->data.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }

  Result<void> flush() override {
    MutexLock lock(state_->mu);
    if (process_ != state_->process) return dead_process_error();
    return inner_->flush();
  }

  Result<void> terminate() override {
    MutexLock lock(state_->mu);
    if (process_ != state_->process) return dead_process_error();
    if (std::optional<IoError> e = state_->step(FaultKind::Sync)) return *e;
    SKARVEL_TRY(inner_->terminate());
    file_->synced = file_->data.size();
    return {};
  }

 private:
  const std::shared_ptr<FaultyDirectory::State> state_;
  const uint64_t process_;
  const std::shared_ptr<FaultyFile> file_;
  const std::unique_ptr<FileSink> inner_;
};

}  // namespace

FaultyDirectory::FaultyDirectory(std::unique_ptr<Directory> inner)
    : FaultyDirectory(std::move(inner), std::make_shared<FaultPlan>()) {}

FaultyDirectory::FaultyDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<FaultPlan> plan)
    : state_(std::make_shared<State>(std::move(inner), std::move(plan))), process_(0) {
  SKARVEL_CHECK(state_->plan != nullptr, "a FaultyDirectory without a plan");
}

std::optional<IoError> FaultyDirectory::take_step(FaultPlan& plan, FaultKind kind) {
  std::optional<int> err = plan.take_step(kind);
  if (!err) return std::nullopt;
  return IoError::from_errno(*err);
}

void FaultyDirectory::fail_nth(FaultKind kind, uint64_t n, int err) { state_->plan->fail_nth(kind, n, err); }

void FaultyDirectory::clear_faults() { state_->plan->clear_faults(); }

uint64_t FaultyDirectory::count(FaultKind kind) const { return state_->plan->count(kind); }

uint64_t FaultyDirectory::fired(FaultKind kind) const { return state_->plan->fired(kind); }

Result<void> FaultyDirectory::crash(uint64_t seed) {
  State& s = *state_;
  MutexLock lock(s.mu);
  process_ = ++s.process;
  s.plan->clear_faults();
  for (const std::weak_ptr<HeldLock>& w : s.locks)
    if (std::shared_ptr<HeldLock> h = w.lock()) h->release();
  s.locks.clear();

  std::map<std::string, std::shared_ptr<FaultyFile>, std::less<>> after = s.durable;
  SplitMix64 rng(seed);
  for (const EntryChange& c : s.unsynced)
    if (rng.next() >> 63) after.insert_or_assign(c.path, c.file);
  for (auto& [path, file] : after) {
    const std::shared_ptr<FaultyFile>& now = s.live.at(path);
    if (file == now && (file == nullptr || file->fully_synced())) continue;
    if (std::optional<DeleteError> e = s.inner->delete_file(path);
        e && e->kind != DeleteError::Kind::FileDoesNotExist)
      return *e->io;
    if (file == nullptr) continue;
    auto kept = std::make_shared<FaultyFile>();
    kept->data.assign(file->data.begin(), file->data.begin() + static_cast<ptrdiff_t>(file->synced));
    kept->synced = kept->data.size();
    SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter w, s.inner->open_write(path));
    SKARVEL_TRY(w.write_all(kept->data));
    SKARVEL_TRY(w.terminate());
    file = std::move(kept);
  }
  s.live = after;
  s.durable = std::move(after);
  s.unsynced.clear();
  return {};
}

std::unique_ptr<Directory> FaultyDirectory::clone_box() const {
  return std::unique_ptr<Directory>(new FaultyDirectory(state_, process_));
}

std::string FaultyDirectory::debug() const { return fmt::format("FaultyDirectory({})", state_->inner->debug()); }

Result<std::shared_ptr<const FileHandle>> FaultyDirectory::get_file_handle(std::string_view path) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process) return SkarvelError(OpenReadError::io_error(dead_process_error(), std::string(path)));
  return state_->inner->get_file_handle(path);
}

Result<FileSlice> FaultyDirectory::open_read(std::string_view path) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process) return SkarvelError(OpenReadError::io_error(dead_process_error(), std::string(path)));
  return state_->inner->open_read(path);
}

std::optional<DeleteError> FaultyDirectory::delete_file(std::string_view path) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process)
    return DeleteError{DeleteError::Kind::IoError, std::string(path), dead_process_error()};
  if (Result<void> r = state_->track(path); !r.ok()) {
    const IoError* io = r.error().io_error();
    return DeleteError{DeleteError::Kind::IoError, std::string(path),
                       io != nullptr ? *io : IoError(IoErrorKind::Other, r.error().to_string())};
  }
  if (std::optional<DeleteError> e = state_->inner->delete_file(path)) return e;
  state_->change(path, nullptr);
  return std::nullopt;
}

Result<bool> FaultyDirectory::exists(std::string_view path) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process) return SkarvelError(OpenReadError::io_error(dead_process_error(), std::string(path)));
  return state_->inner->exists(path);
}

Result<BufferedFileWriter> FaultyDirectory::open_write(std::string_view path) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process)
    return SkarvelError(OpenWriteError::io_error(dead_process_error(), std::string(path)));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter inner, state_->inner->open_write(path));
  // The creation succeeded, so the path named no file before: that is its
  // durable state when the model meets it here first.
  if (!state_->live.contains(path)) {
    state_->live.emplace(path, nullptr);
    state_->durable.emplace(path, nullptr);
  }
  auto file = std::make_shared<FaultyFile>();
  state_->change(path, file);
  // Its buffer is empty yet, so taking the sink out writes nothing.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<FileSink> sink, inner.into_inner());
  return BufferedFileWriter(std::make_unique<FaultySink>(state_, process_, std::move(file), std::move(sink)));
}

Result<std::vector<uint8_t>> FaultyDirectory::atomic_read(std::string_view path) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process) return SkarvelError(OpenReadError::io_error(dead_process_error(), std::string(path)));
  return state_->inner->atomic_read(path);
}

Result<void> FaultyDirectory::atomic_write(std::string_view path, std::span<const uint8_t> bytes) const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process) return dead_process_error();
  SKARVEL_TRY(state_->track(path));
  if (std::optional<IoError> e = state_->step(FaultKind::Rename)) return *e;
  SKARVEL_TRY(state_->inner->atomic_write(path, bytes));
  auto file = std::make_shared<FaultyFile>();
  file->data.assign(bytes.begin(), bytes.end());
  file->synced = file->data.size();
  state_->change(path, std::move(file));
  return {};
}

Result<void> FaultyDirectory::sync_directory() const {
  MutexLock lock(state_->mu);
  if (process_ != state_->process) return dead_process_error();
  if (std::optional<IoError> e = state_->step(FaultKind::Sync)) return *e;
  SKARVEL_TRY(state_->inner->sync_directory());
  state_->durable = state_->live;
  state_->unsynced.clear();
  return {};
}

Result<std::unique_ptr<LockGuard>> FaultyDirectory::acquire_lock(const LockSpec& spec) const {
  {
    MutexLock lock(state_->mu);
    if (process_ != state_->process) return SkarvelError(LockError::io_error(dead_process_error()));
  }
  // Not under the state's lock: a blocking lock waits here for its holder,
  // whose release may need that lock.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<LockGuard> inner, state_->inner->acquire_lock(spec));
  auto held = std::make_shared<HeldLock>(std::move(inner));
  MutexLock lock(state_->mu);
  // A crash came while it waited: the lock goes back at once.
  if (process_ != state_->process) return SkarvelError(LockError::io_error(dead_process_error()));
  std::erase_if(state_->locks, [](const std::weak_ptr<HeldLock>& w) { return w.expired(); });
  state_->locks.push_back(held);
  return std::unique_ptr<LockGuard>(new FaultyLockGuard(std::move(held)));
}

WatchRegistration FaultyDirectory::watch(MetaChangeCallback callback) const {
  return state_->inner->watch(std::move(callback));
}

}  // namespace skarvel
