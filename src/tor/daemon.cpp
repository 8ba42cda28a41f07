/*
 * Prepares tor's directory, writes its configuration and onion service files, and runs it as a
 * child process. The directory and socket path checks and the file writers belong before spawn(),
 * which starts tor on the two torrc files; read_hostname() then picks up the name tor writes. A
 * reader thread drains tor's output through a pipe and keeps the latest lines, from which
 * last_lines() builds the cause of a failure. ended() collects the exit status without blocking,
 * and stop() ends the process and joins the thread.
 */
#include "tor/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/file_sync.h"
#include "base/spawn.h"
#include "base/thread_annotations.h"
#include "base/whole_file.h"
#include "tor/control.h"

namespace kavro::tor {

namespace {

constexpr size_t kKeptLines = 20;
constexpr size_t kCauseLines = 5;
constexpr size_t kMaxLine = 4096;

Error errno_error(std::string message, int err) { return Error(std::move(message), Error::from_errno(err)); }

// A file written whole with `mode` (whatever the umask), failing when
// something is at the path already.
int write_new_file(const std::string& path, const void* data, size_t len, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // open() applies the umask to the mode it is given, so the exact mode is set here, before a byte
  // is written.
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, data, len);
  // An earlier error is kept over one from close(). EINTR is passed over because Linux has
  // released the descriptor by then.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  // A half-written file must not stay: it could be read as whole, and O_EXCL would refuse the next
  // attempt.
  if (err != 0) ::unlink(path.c_str());
  return err;
}

// A path inside a port value: quoted as tor's unix: form wants it.
std::string unix_target(const std::string& path) {
  std::string out = "unix:\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Finds the values tor would not read back as written: "#" starts a comment in a torrc, and spaces
// at the ends would be lost. A space inside is no reason to quote.
bool needs_quotes(const std::string& v) {
  if (v.empty() || v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return true;
  // Unsigned, so that bytes of UTF-8 text from 0x80 up aren't negative and taken for control
  // characters.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '#' || c == '"' || c == '\\') return true;
  }
  return false;
}

// The line's text without tor's date and time: "[warn] ...".
std::string without_timestamp(const std::string& line) {
  // "Jan 01 10:00:00.000 [warn] Low memory" becomes "[warn] Low memory". is_warning() looks at the
  // start of the line and depends on this cut.
  const size_t bracket = line.find(" [");
  return bracket == std::string::npos ? line : line.substr(bracket + 1);
}

bool is_warning(const std::string& line) {
  return line.rfind("[warn]", 0) == 0 || line.rfind("[err]", 0) == 0;
}

}  // namespace

TorPaths TorPaths::under(const std::string& dir) {
  TorPaths p;
  p.dir = dir;
  p.torrc = dir + "/torrc";
  p.defaults_torrc = dir + "/torrc-defaults";
  p.state = dir + "/state";
  p.cache = dir + "/cache";
  p.control_socket = dir + "/control.sock";
  p.cookie = dir + "/control.cookie";
  p.service = dir + "/service";
  p.onion_socket = dir + "/onion.sock";
  return p;
}

Error tor_couldnt_start(const std::string& dir, Error cause) {
  return Error(fmt::format("Tor couldn't start. It keeps its state in {}, which the relay's user must be able to "
                           "write and no other user may",
                           dir),
               std::move(cause));
}

// Makes the directory when it is missing, then checks type, owner and mode on what is really
// there, whether new or old. Other stat failures, such as a parent that can't be searched, are
// reported and nothing is made.
Status check_tor_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return tor_couldnt_start(dir, errno_error(fmt::format("couldn't look at {}", dir), errno));
    if (int err = make_private_directories(dir))
      return tor_couldnt_start(dir, errno_error(fmt::format("couldn't make {}", dir), err));
    if (::stat(dir.c_str(), &st) != 0)
      return tor_couldnt_start(dir, errno_error(fmt::format("couldn't look at {}", dir), errno));
  }
  if (!S_ISDIR(st.st_mode)) return tor_couldnt_start(dir, Error(fmt::format("{} is not a directory", dir)));
  if (st.st_uid != ::geteuid())
    return tor_couldnt_start(
        dir, Error(fmt::format("{} belongs to user {}, not to the relay's user {}", dir, st.st_uid, ::geteuid())));
  // 022 is the write bit for group and others: mode 0770 leaves 020 and is refused, while 0755
  // leaves 0 and passes.
  if ((st.st_mode & 022) != 0)
    return tor_couldnt_start(
        dir, Error(fmt::format("other users may write {} (mode {:04o})", dir, st.st_mode & 07777)));
  return {};
}

Status check_socket_path(const std::string& path) {
  // One byte is kept for the closing NUL; on Linux sun_path has 108 bytes, so a path may have 107.
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMax)
    return Error(fmt::format("the socket path {} is {} bytes long; a unix socket's path may have at most {}", path,
                             path.size(), kMax));
  return {};
}

std::string torrc_value(const std::string& value) {
  // tor reads a quoted value back with the control protocol's escapes.
  return needs_quotes(value) ? quoted_string(value) : value;
}

std::string torrc_text(const TorrcInput& in) {
  std::string text;
  const auto line = [&](std::string_view name, const std::string& value) {
    text += name;
    text += ' ';
    text += torrc_value(value);
    text += '\n';
  };
  const TorPaths& p = in.paths;
  line("DataDirectory", p.state);
  line("CacheDirectory", p.cache);
  line("SocksPort", "0");
  // The unix: form of the control port takes a quoted path, so any path works.
  line("ControlPort", unix_target(p.control_socket));
  line("CookieAuthentication", "1");
  line("CookieAuthFile", p.cookie);
  line("__OwningControllerProcess", std::to_string(in.owner));
  // Tor starts without using the network, until this setting is changed while it runs.
  line("DisableNetwork", "1");
  // Standard output is the pipe that spawn() sets up, so these lines are the ones last_lines()
  // reports.
  line("Log", "notice stdout");
  for (const auto& [name, value] : in.client.options()) {
    // Where tor keeps its state is the launch's to say.
    if (name == "DataDirectory" || name == "CacheDirectory") continue;
    line(name, value);
  }
  // HiddenServiceDir opens a service's section, and the HiddenService options after it belong to
  // that service; so the service's own options must follow it.
  line("HiddenServiceDir", p.service);
  // The value holds quotes of its own, so line() quotes it again: port 80 and /t/onion.sock give
  // HiddenServicePort "80 unix:\"/t/onion.sock\"".
  line("HiddenServicePort", fmt::format("{} {}", in.port, unix_target(p.onion_socket)));
  for (const auto& [name, value] : in.service.options()) line(name, value);
  return text;
}

// Builds the service directory from nothing each time, so no client's key or hostname from an
// earlier run survives. A failure halfway leaves a partial directory, which the next call clears.
Status prepare_service_dir(const TorPaths& paths, const OnionKey& key, const ServiceConfig& service) {
  const auto fail = [&](int err) {
    return errno_error(fmt::format("couldn't prepare the onion service's directory {}", paths.service), err);
  };
  std::error_code ec;
  std::filesystem::remove_all(paths.service, ec);
  if (ec) return errno_error("couldn't clear Tor's onion service state", ec.value());
  if (::mkdir(paths.service.c_str(), 0700) != 0) return fail(errno);
  // The umask can take bits from mkdir's mode but not from chmod's.
  if (::chmod(paths.service.c_str(), 0700) != 0) return fail(errno);
  auto bytes = onion_key_file_bytes(key);
  const int err = write_new_file(paths.service + "/hs_ed25519_secret_key", bytes.data(), bytes.size(), 0600);
  // Wiped before the result is looked at, so the secret key's copy is cleared after a failed write
  // too.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (err != 0) return fail(err);
  if (!service.restricted_discovery()) return {};

  const std::string clients = paths.service + "/authorized_clients";
  if (::mkdir(clients.c_str(), 0700) != 0) return fail(errno);
  for (const auto& [name, client_key] : service.authorized_clients()) {
    const std::string text = client_key + "\n";
    // The name becomes a file name. One that appears twice, here or in a key directory below,
    // fails with EEXIST instead of replacing the first key.
    if (int e = write_new_file(clients + "/" + name + ".auth", text.data(), text.size(), 0600)) return fail(e);
  }
  // The key directories hold more clients, one "<name>.auth" file each.
  for (const std::string& dir : service.authorized_client_dirs()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno_error(fmt::format("couldn't read the clients' key directory {}", dir), errno);
    // Names are collected first, so the directory is closed before the copying, which can return
    // early.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // "alice.auth" has 10 characters and is compared from the 5th on; a file called just ".auth"
      // has no client name and is passed over.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".auth") == 0) names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string from = dir + "/" + name;
      auto text = read_whole_file(from);
      if (!text) return errno_error(fmt::format("couldn't read the client key {}", from), errno);
      if (int e = write_new_file(clients + "/" + name, text->data(), text->size(), 0600)) return fail(e);
    }
  }
  return {};
}

Status write_torrc(const TorPaths& paths, const std::string& text) {
  const auto write = [](const std::string& path, const std::string& bytes) -> Status {
    // Truncates what is there, unlike write_new_file(), since both files are written anew at a
    // launch. O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error(fmt::format("couldn't write {}", path), errno);
    // The mode given to open() counts only for a file it creates; an older file gets 0600 here.
    int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
    if (err == 0) err = write_all(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) return errno_error(fmt::format("couldn't write {}", path), err);
    return {};
  };
  // spawn() names this empty file as the defaults, so tor doesn't take settings from the system's
  // own defaults file.
  if (Status s = write(paths.defaults_torrc, ""); !s) return s;
  return write(paths.torrc, text);
}

// Has three outcomes: an error, no name yet, or the name without its line feed. No name yet is no
// fault, and the caller may ask again.
Result<std::optional<std::string>> read_hostname(const TorPaths& paths) {
  const std::string path = paths.service + "/hostname";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error(fmt::format("couldn't read {}", path), errno);
  }
  std::string text;
  const int err = read_to_end(fd, text);
  ::close(fd);
  if (err != 0) return errno_error(fmt::format("couldn't read {}", path), err);
  // tor writes the name and its line feed in one go; a file without it is
  // still being written.
  if (text.empty() || text.back() != '\n') return std::optional<std::string>();
  text.pop_back();
  return std::optional<std::string>(std::move(text));
}

// ---- the process ----

struct TorProcess::Output {
  // Guards the lines alone. fd is set before the reader starts and closed after it is joined, and
  // the two flags are atomic.
  Mutex mu;
  std::deque<std::string> lines GUARDED_BY(mu);
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread reader;
  int fd = -1;

  void keep(std::string line) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    MutexLock lock(mu);
    lines.push_back(without_timestamp(line));
    if (lines.size() > kKeptLines) lines.pop_front();
  }

  // Reads until the daemon closes its end, or stop is asked: a child of tor's
  // may hold the pipe open after tor itself has gone.
  void run() {
    std::string partial;
    char buf[4096];
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{fd, POLLIN, 0};
      // Waits 100 ms at most, so that a request to stop is noticed even when tor writes nothing.
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        keep(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      // Bounds the memory for text without a line feed. What has come so far is kept, cut to 4096
      // bytes, and the rest of that line becomes an entry of its own.
      if (partial.size() > kMaxLine) {
        keep(partial);
        partial.clear();
      }
    }
    // Tor's last words may lack a line feed, for instance when it was killed in the middle of a
    // line.
    if (!partial.empty()) keep(partial);
    done.store(true, std::memory_order_release);
  }

  // Once tor has gone: what it wrote last is read to the end (for a second at
  // most, should a child of tor's still hold the pipe), then the reader ends.
  void finish() {
    // Makes a second call harmless: after the join below the thread is no longer joinable, so the
    // descriptor isn't closed twice. last_lines() and stop() may both come here.
    if (!reader.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    ::close(fd);
  }
};

Result<std::unique_ptr<TorProcess>> TorProcess::spawn(const std::string& binary, const TorPaths& paths) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errno_error("couldn't make a pipe for tor's output", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error share the pipe. dup2 leaves close-on-exec off on the copies, so they
  // survive into tor, and closing from 3 up afterwards drops the other descriptors.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc =
      spawn_in_own_group({binary, "-f", paths.torrc, "--defaults-torrc", paths.defaults_torrc}, &actions, pid);
  // The parent's write end is closed next: while it stayed open, the reader would never see the
  // end of tor's output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return errno_error(fmt::format("couldn't run {}", binary), rc);
  }
  std::unique_ptr<TorProcess> p(new TorProcess);
  p->pid_ = pid;
  p->output_ = std::make_shared<Output>();
  p->output_->fd = out[0];
  p->output_->reader = std::thread([o = p->output_] { o->run(); });
  return p;
}

TorProcess::~TorProcess() { stop(); }

// Asks without blocking and remembers the answer. A child can be reaped only once, and its pid may
// then pass to another process, so waitpid isn't called again after an answer.
std::optional<std::string> TorProcess::ended() {
  if (ended_ || pid_ < 0) return ended_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) ended_ = "tor is gone";  // reaped by someone else
  else if (WIFEXITED(status)) ended_ = fmt::format("tor exited with status {}", WEXITSTATUS(status));
  else ended_ = fmt::format("tor was killed by signal {}", WTERMSIG(status));
  return ended_;
}

// Gives the last five warnings and errors, oldest first, or the last five lines of whatever kind
// when there are none. With 20 lines kept, 7 of them warnings, it returns warnings 3 to 7 joined
// by "; ".
std::string TorProcess::last_lines() {
  // Once tor has gone, the rest of the pipe is read first, since the reason for its exit is often
  // in the last line.
  if (ended()) output_->finish();
  std::vector<std::string> lines;
  {
    MutexLock lock(output_->mu);
    lines.assign(output_->lines.begin(), output_->lines.end());
  }
  std::vector<std::string> picked;
  for (const auto& l : lines) {
    if (is_warning(l)) picked.push_back(l);
  }
  if (picked.empty()) picked = lines;
  if (picked.size() > kCauseLines) picked.erase(picked.begin(), picked.end() - kCauseLines);
  std::string out;
  for (const auto& l : picked) {
    if (!out.empty()) out += "; ";
    out += l;
  }
  return out.empty() ? "tor logged nothing" : out;
}

// Asks with SIGTERM, looks every 20 ms until the grace has passed, then kills. A repeated call
// finds the end recorded and sends no signal, so the destructor may follow an explicit stop().
void TorProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !ended()) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ended() was just false, so the child is not yet reaped and the pid still belongs to it when
    // the signal is sent.
    if (!ended()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      // Blocks until the child is reaped, so it doesn't stay behind as a zombie; only an
      // interrupted wait is repeated.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended_ = "tor was killed by signal 9";
    }
  }
  // Outside the branch above, so the reader thread is also joined when tor ended by itself.
  if (output_) output_->finish();
}

}  // namespace kavro::tor
