#include "skarvel/src/directory/file_watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "skarvel-common/display.h"
#include "skarvel-common/json.h"
#include "skarvel-common/log.h"

namespace skarvel {

namespace {

constexpr std::string_view kWatcherTarget = "skarvel::directory::mmap_directory::file_watcher";
constexpr size_t kReadBufferBytes = 8192;

// The state counter: the thread runs only while it is kRunning.
enum : int { kNotStarted = 0, kRunning = 1, kStopping = 2 };

// Closes the descriptor on every path out.
struct WatchedFd {
  int fd;
  ~WatchedFd() { ::close(fd); }
};

}  // namespace

void LinesChecksum::feed(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t take = nl == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const uint8_t*>(nl) - bytes.data());
    line_.append(reinterpret_cast<const char*>(bytes.data()), take);
    if (nl == nullptr) return;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    end_line();
    bytes = bytes.subspan(take + 1);
  }
}

void LinesChecksum::end_line() {
  if (!is_valid_utf8(line_)) valid_ = false;
  crc_ = static_cast<uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(line_.data()), line_.size()));
  line_.clear();
}

std::optional<uint32_t> LinesChecksum::finish() {
  // A last line without "\n" keeps a "\r" it ends with.
  if (!line_.empty()) end_line();
  if (!valid_) return std::nullopt;
  return crc_;
}

Result<std::optional<uint32_t>> meta_file_checksum(const std::string& full_path) {
  const int fd = ::open(full_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::last_os_error();
  const WatchedFd closer{fd};
  LinesChecksum checksum;
  uint8_t buf[kReadBufferBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::optional<uint32_t>();
    if (n == 0) break;
    checksum.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
  return checksum.finish();
}

struct MetaFileWatcher::Shared {
  Shared(std::string p, MetaChecksumSource s) : path(std::move(p)), source(std::move(s)) {}

  // Constant after construction.
  const std::string path;
  const MetaChecksumSource source;

  WatchCallbackList callbacks;
  std::atomic<int> state{kNotStarted};
  // Wakes the thread from its wait between polls when it must stop.
  Mutex mu;
  CondVar stopping;
};

namespace {

// One poll: the broadcast runs, and is waited for, when the checksum moved
// or none was recorded yet.
void poll_meta_file(MetaFileWatcher::Shared& shared, std::optional<uint32_t>& recorded) {
  Result<std::optional<uint32_t>> now = shared.source();
  if (!now.ok()) {
    const IoError* io = now.error().io_error();
    SKARVEL_LOG(Warn, kWatcherTarget, "Failed to open meta file {}: {}", debug_quote(shared.path),
                io != nullptr ? io->debug() : now.error().debug());
    return;
  }
  if (!now->has_value() || recorded == **now) return;
  SKARVEL_LOG(Info, kWatcherTarget, "Meta file {} was modified", debug_quote(shared.path));
  recorded = **now;
  // Success or not, the watcher goes on: a failed callback is the waiter's
  // SystemError and was logged where it failed.
  (void)shared.callbacks.notify_all().wait();
}

void watch_meta_file(const std::shared_ptr<MetaFileWatcher::Shared>& shared) {
  name_this_thread("thread-skarvel-meta-file-watcher");
  std::optional<uint32_t> recorded;
  while (shared->state.load() == kRunning) {
    poll_meta_file(*shared, recorded);
    const auto next_poll = std::chrono::steady_clock::now() + MetaFileWatcher::kPollInterval;
    MutexLock lock(shared->mu);
    shared->stopping.wait_until(shared->mu, next_poll, [&] { return shared->state.load() != kRunning; });
  }
}

}  // namespace

MetaFileWatcher::MetaFileWatcher(std::string path, MetaChecksumSource source)
    : shared_(std::make_shared<Shared>(std::move(path), std::move(source))) {}

MetaFileWatcher::~MetaFileWatcher() {
  MutexLock lock(shared_->mu);
  shared_->state.store(kStopping);
  shared_->stopping.notify_all();
}

WatchRegistration MetaFileWatcher::watch(MetaChangeCallback callback) {
  WatchRegistration registration = shared_->callbacks.register_callback(std::move(callback));
  int expected = kNotStarted;
  if (shared_->state.compare_exchange_strong(expected, kRunning)) {
    try {
      std::thread(watch_meta_file, shared_).detach();
    } catch (const std::system_error&) {
      invariant_failed("Failed to spawn meta file watcher thread");
    }
  }
  return registration;
}

}  // namespace skarvel
