// The control socket: bound with mode 0600 whatever the umask, a stale file
// replaced, a path too long refused with the path named; its server
// answering root and refusing a peer of another user (a child that drops to
// nobody before it connects), and stopping on its token.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "control/socket.h"
#include "support/scratch_dir.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// What the server makes of the line `ask` sends: no store or writer is needed.
constexpr const char* kStubLine =
    "{\"error\":\"not a request: unknown variant `command`, expected one of `delete`, `cancel`, `import`, `repack`\"}\n";
constexpr const char* kDeniedLine = "{\"error\":\"permission denied\"}\n";

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Connects, sends a request line as a command would, and reads until the end;
// "connect: <errno>" when the connection is refused.
std::string ask(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return "connect: " + std::to_string(e);
  }
  const char request[] = "{\"command\":\"deletions\"}\n";
  (void)!::write(fd, request, sizeof request - 1);
  std::string got;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got += "read: " + std::to_string(errno);
      break;
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// `ask` from a child process running as `uid` (nobody); what it read. The
// child is forked from a threaded process, so it only makes system calls.
std::string ask_as(const std::string& path, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const unsigned char e[2] = {0, static_cast<unsigned char>(errno)};
      (void)!::write(pipe_fds[1], e, 2);
      ::_exit(0);
    }
    const char request[] = "{\"command\":\"deletions\"}\n";
    (void)!::write(fd, request, sizeof request - 1);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(pipe_fds[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  if (got.size() == 2 && got[0] == '\0') return "connect: " + std::to_string(static_cast<unsigned char>(got[1]));
  return got;
}

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
    path_ = control_socket_path(dir_.path().string());
  }
  void TearDown() override {
    stop_.cancel();
    if (served_.valid()) {
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
    rt_.reset();
  }

  void serve(ControlListener listener) {
    // No writer thread and no store: the line `ask` sends never reaches them.
    auto [writer, requests] = Writer::channel(nullptr);
    requests_ = std::move(requests);
    ControlServices services{rt_.get(), std::move(writer), nullptr};
    served_ = asio::co_spawn(io_context(*rt_), serve_control(std::move(listener), std::move(services), stop_),
                             asio::use_future);
  }

  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::string path_;
  CancelToken stop_;
  std::future<void> served_;
  std::shared_ptr<WriterChannel> requests_;
};

TEST_F(ControlSocket, IsBoundInTheDatabaseDirectoryWithModeSixHundredWhateverTheUmask) {
  EXPECT_EQ(path_, dir_.path().string() + "/control.sock");
  const mode_t old = ::umask(0);
  auto listener = bind_control_socket(*rt_, path_);
  ::umask(old);
  ASSERT_TRUE(listener.ok()) << listener.error().one_line();
  EXPECT_TRUE(S_ISSOCK(file_mode(path_)));
  EXPECT_EQ(file_mode(path_) & 07777, 0600u);
  EXPECT_EQ(listener->path(), path_);
}

TEST_F(ControlSocket, ReplacesAStaleFileAndAnswersOnTheNewSocket) {
  // A socket file whose relay died, with a wider mode than ours.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  }
  EXPECT_EQ(ask(path_), "connect: " + std::to_string(ECONNREFUSED)) << "nobody listens on the stale file";

  auto listener = bind_control_socket(*rt_, path_);
  ASSERT_TRUE(listener.ok()) << listener.error().one_line();
  EXPECT_EQ(file_mode(path_) & 07777, 0600u);
  serve(std::move(*listener));
  EXPECT_EQ(ask(path_), kStubLine);
  EXPECT_EQ(ask(path_), kStubLine) << "and the next peer too";
}

TEST_F(ControlSocket, RefusesAPathTooLongForASocketAddressNamingIt) {
  const std::string deep = dir_.path().string() + "/" + std::string(120, 'd');
  auto listener = bind_control_socket(*rt_, control_socket_path(deep));
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "Could not listen on " + control_socket_path(deep));
  EXPECT_EQ(listener.error().causes().size(), 1u);

  // A directory that doesn't exist: the system's error as the cause.
  auto missing = bind_control_socket(*rt_, dir_.path().string() + "/no/such/dir/control.sock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "Could not listen on " + dir_.path().string() +
                                            "/no/such/dir/control.sock: No such file or directory (os error 2)");
}

TEST_F(ControlSocket, AnswersRootWithTheStubLineAndAnotherUserWithPermissionDenied) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops a child to another user";
  auto listener = bind_control_socket(*rt_, path_);
  ASSERT_TRUE(listener.ok()) << listener.error().one_line();
  serve(std::move(*listener));

  // At mode 0600 another user can't even connect.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(ask_as(path_, 65534), "connect: " + std::to_string(EACCES));

  // With the mode widened, the server itself refuses the peer.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(ask_as(path_, 65534), kDeniedLine);
  EXPECT_EQ(ask(path_), kStubLine) << "root is let through";
}

TEST_F(ControlSocket, StopsServingWhenItsTokenFiresAndTheStopRemovesTheFile) {
  auto listener = bind_control_socket(*rt_, path_);
  ASSERT_TRUE(listener.ok()) << listener.error().one_line();
  serve(std::move(*listener));
  EXPECT_EQ(ask(path_), kStubLine);

  stop_.cancel();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready) << "serve_control returns on its token";
  served_.get();
  EXPECT_EQ(ask(path_), "connect: " + std::to_string(ECONNREFUSED)) << "the socket is closed";

  remove_control_socket(path_);
  EXPECT_EQ(file_mode(path_), 0u);
  remove_control_socket(path_);  // already gone: nothing happens
}

}  // namespace
}  // namespace kavro
