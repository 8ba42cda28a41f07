// Freeing old data files a step at a time, once nothing uses them.
#include "store/release_old.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/whole_file.h"
#include "log/log.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay::repack";

using Clock = std::chrono::steady_clock;

uint64_t nanos_since(Clock::time_point t) {
  const auto d = Clock::now() - t;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// ---- who uses a file ----

struct FileId {
  dev_t dev;
  ino_t ino;
  bool is(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool parse_hex_field(std::string_view s, unsigned& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Whether one line of /proc/<pid>/maps maps the file: "start-end perms
// offset major:minor inode path", the device in hex. On a stacked file
// system (overlayfs) the line names the lower file's device while stat names
// the stack's; then the inode agrees and the path, looked up, is the file.
bool maps_line_is(std::string_view line, const FileId& id) {
  std::string_view fields[5];
  size_t pos = 0;
  for (std::string_view& f : fields) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t end = line.find(' ', pos);
    f = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (f.empty()) return false;
    pos = end == std::string_view::npos ? line.size() : end;
  }
  uint64_t ino = 0;
  auto r = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), ino);
  if (r.ec != std::errc() || ino == 0 || ino != static_cast<uint64_t>(id.ino)) return false;
  const size_t colon = fields[3].find(':');
  unsigned major_no = 0, minor_no = 0;
  if (colon != std::string_view::npos && parse_hex_field(fields[3].substr(0, colon), major_no) &&
      parse_hex_field(fields[3].substr(colon + 1), minor_no) && makedev(major_no, minor_no) == id.dev)
    return true;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::string path(line.substr(pos));
  struct stat st;
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && id.is(st);
}

bool maps_file(const std::string& pid_dir, const FileId& id) {
  std::optional<std::string> maps = read_whole_file(pid_dir + "/maps");
  if (!maps) return false;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (maps_line_is(line, id)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

bool holds_file_open(const std::string& pid_dir, const FileId& id) {
  const std::string fd_dir = pid_dir + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (!all_digits(e->d_name)) continue;
    // The link leads to the open file itself, whatever its names are now.
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && id.is(st)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// ---- the gradual freeing ----

// What the two callers make of the freeing's moments.
struct FreeingReport {
  std::function<void(pid_t)> waiting;                      // once, on the first wait
  std::function<void(uint64_t, uint64_t)> stepped;         // new size, size at the start
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Returns the OS error of the step that failed, leaving the file as it is.
Result<FreedOldFile> free_gradually(const std::string& path, const ReleaseTuning& tuning, FreeingReport& report) {
  const Clock::time_point began = Clock::now();
  FreedOldFile out;
  FdCloser file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) {
      out.how = FreedOldFile::How::missing;
      return out;
    }
    return Error::from_errno(errno);
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return Error::from_errno(errno);

  // Another name (a live data.mdb that an interrupted compaction also linked
  // here) means the blocks are still in use: shortening would cut the live
  // file. Only this name goes.
  if (st.st_nlink > 1) {
    file.close();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
    out.how = FreedOldFile::How::second_name;
    out.took = std::chrono::nanoseconds(nanos_since(began));
    return out;
  }

  const FileId id{st.st_dev, st.st_ino};
  bool told = false;
  auto wait_while_used = [&] {
    while (std::optional<pid_t> pid = process_using_file(id.dev, id.ino)) {
      if (!told && report.waiting) report.waiting(*pid);
      told = true;
      if (tuning.after_look_found_user) tuning.after_look_found_user(*pid);
      std::this_thread::sleep_for(tuning.poll);
    }
  };

  const uint64_t start_size = static_cast<uint64_t>(st.st_size);
  const uint64_t step = tuning.step == 0 ? 1 : tuning.step;
  uint64_t size = start_size;
  while (size > 0) {
    wait_while_used();
    const Clock::time_point step_began = Clock::now();
    const uint64_t to = size > step ? size - step : 0;
    int rc;
    do rc = ::ftruncate(file.fd, static_cast<off_t>(to));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::from_errno(errno);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - step_began);
    if (tuning.after_step) tuning.after_step(to, took);
    if (report.stepped) report.stepped(to, start_size);
    if (to == 0) break;
    // Resting 4 times as long as the step keeps the file system free for
    // others most of the time; sleep_for resumes after signals.
    const std::chrono::nanoseconds pause = std::max<std::chrono::nanoseconds>(4 * took, tuning.min_pause);
    std::this_thread::sleep_for(pause);
    if (tuning.after_pause) tuning.after_pause(pause);
    size = to;
  }
  wait_while_used();
  file.close();
  if (::unlink(path.c_str()) != 0) return Error::from_errno(errno);
  out.size = start_size;
  out.took = std::chrono::nanoseconds(nanos_since(began));
  return out;
}

// A weak handle that was ever given, expired or not (an empty one shares no
// owner with anything).
bool has_handle(const std::weak_ptr<Env>& w) {
  const std::weak_ptr<Env> none;
  return w.owner_before(none) || none.owner_before(w);
}

}  // namespace

std::optional<pid_t> process_using_file(dev_t dev, ino_t ino) {
  const FileId id{dev, ino};
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  // Without /proc nothing can be seen; the environment's own close is then
  // all there is to wait for.
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    const std::string dir = fmt::format("/proc/{}", e->d_name);
    // This process holds the file open to shorten it; but a mapping of its
    // own (an environment not really closed) would fault here like anywhere.
    if (maps_file(dir, id) || (pid != self && holds_file_open(dir, id))) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void repack_thread(ReleaseJob job) { repack_thread(std::move(job), ReleaseTuning{}); }

void repack_thread(ReleaseJob job, const ReleaseTuning& tuning) {
  if (has_handle(job.old_env)) {
    const Clock::time_point since = Clock::now();
    while (!job.old_env.expired()) {
      if (tuning.after_look_found_env) tuning.after_look_found_env();
      std::this_thread::sleep_for(tuning.poll);
    }
    KLOG(Info, kTarget, "repack: the old file is closed, its last read done after {}: freeing {}",
         duration_text(nanos_since(since), 0), job.path);
    job.old_env.reset();
  }

  const std::string& path = job.path;
  FreeingReport report;
  report.waiting = [&path](pid_t pid) {
    KLOG(Info, kTarget, "repack: {} is still mapped or open in process {}: freeing it once that lets go", path, pid);
  };
  auto freed = free_gradually(path, tuning, report);
  if (!freed) {
    KLOG(Warn, kTarget, "repack: couldn't free {}: {}", path, freed.error().one_line());
    return;
  }
  switch (freed->how) {
    case FreedOldFile::How::missing:
      return;
    case FreedOldFile::How::second_name:
      KLOG(Info, kTarget, "repack: {} was a second name of a file still in use: removed the name, kept the file",
           path);
      return;
    case FreedOldFile::How::freed:
      if (freed->size > 0)
        KLOG(Info, kTarget, "repack: freed {:.1f} GB of {} in {}", static_cast<double>(freed->size) / 1e9, path,
             duration_text(static_cast<uint64_t>(freed->took.count()), 0));
      return;
  }
}

void Repack::spawn_release_old_file(const std::string& path, std::weak_ptr<Env> old_env) {
  try {
    std::thread t([job = ReleaseJob{path, std::move(old_env)}]() mutable {
      ::pthread_setname_np(::pthread_self(), "repack-free");
      repack_thread(std::move(job));
    });
    t.detach();
  } catch (const std::system_error& e) {
    KLOG(Warn, kTarget, "repack: couldn't start freeing an old file: {}", e.what());
  }
}

Result<FreedOldFile> free_old_file(const std::string& path, const FreeingProgress& progress,
                                   const ReleaseTuning& tuning) {
  Clock::time_point last_report = Clock::now();
  FreeingReport report;
  report.waiting = [&](pid_t pid) {
    if (progress) progress(fmt::format("{} is mapped or open in process {}: waiting until that lets go", path, pid));
  };
  report.stepped = [&](uint64_t now_size, uint64_t start_size) {
    const Clock::time_point now = Clock::now();
    if (now - last_report < tuning.progress_every) return;
    last_report = now;
    if (progress)
      progress(fmt::format("{}: {:.1f} GB of {:.1f} GB left", path, static_cast<double>(now_size) / 1e9,
                           static_cast<double>(start_size) / 1e9));
  };
  auto freed = free_gradually(path, tuning, report);
  if (!freed) return Error(fmt::format("Could not free {}", path), std::move(freed).error());
  return freed;
}

Result<FreedOldFile> free_old_file(const std::string& path) {
  return free_old_file(path, [](const std::string& line) { fmt::print(stderr, "{}\n", line); });
}

}  // namespace kavro
