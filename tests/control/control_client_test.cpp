// The command's side of control.sock against a fake relay on a real Unix
// socket in a temporary database directory: when the command works in its
// own process (no socket, or a stale one, and the lock free), when it fails
// (the lock held, a socket it may not open, a path too long), and the
// conversation once connected (the relay's "error" beating a failed write,
// hang-ups, nonsense, progress on standard error), never falling back once
// a relay answered.
#include "control/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/lock.h"
#include "runtime/runtime.h"
#include "support/fake_relay.h"
#include "support/scratch_dir.h"

namespace kavro::control {
namespace {

using namespace std::chrono_literals;

using test::FakeRelay;
using test::listen_at;
using test::read_request_line;
using test::send_text;

// Everything the peer sends until its half-close.
std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

class ControlClient : public testing::Test {
 protected:
  std::string db() const { return dir_.path().string() + "/db"; }
  std::string sock() const { return control_socket_path(db()); }
  void SetUp() override { std::filesystem::create_directories(db()); }

  // The command pattern with a `delete` by filter: "queued N" through the
  // relay, "here" when the work was done in this process (with the lock
  // checked held meanwhile).
  Result<std::string> run_delete() {
    std::string outcome;
    Status st = run_command(
        db(),
        [&](const Connection& c) -> Status {
          auto reply = ask(c, Request{Request::Delete{R"({"kinds":[1]})", std::nullopt, false}});
          if (!reply) return std::move(reply).error();
          auto queued = expect_reply<Reply::Queued>(std::move(reply).value(), "the relay couldn't delete");
          if (!queued) return std::move(queued).error();
          outcome = "queued " + std::to_string(queued->id);
          return {};
        },
        [&]() -> Status {
          auto other = try_lock_database(db());
          EXPECT_TRUE(other && !other->has_value()) << "the lock is held while the work is done";
          outcome = "here";
          return {};
        });
    if (!st) return std::move(st).error();
    return outcome;
  }

  std::string busy_message() const {
    return "the relay is using the database but isn't answering on " + sock() +
           ": it may be starting or stopping, so try again";
  }

  ScratchDir dir_;
};

TEST_F(ControlClient, NoSocketFileAndTheLockFreeMeansWorkingHere) {
  auto got = run_delete();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, "here");
  auto again = try_lock_database(db());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "released when the work is done";
}

// A relay that crashed left its socket file: connecting is refused.
TEST_F(ControlClient, AStaleSocketAndTheLockFreeMeansWorkingHere) {
  ::close(listen_at(sock()));
  struct stat st;
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  auto got = run_delete();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, "here");
}

// A relay starting or stopping: the lock held, nobody answering.
TEST_F(ControlClient, TheLockHeldWithoutAnAnsweringSocketFails) {
  auto held = try_lock_database(db());
  ASSERT_TRUE(held && held->has_value());
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale socket" : "no socket");
    if (stale) ::close(listen_at(sock()));
    auto got = run_delete();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(), busy_message());
  }
  auto lock = lock_for_work_here(db());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), busy_message());
}

TEST_F(ControlClient, ARelayThatAnswersDoesTheWork) {
  std::string request;
  FakeRelay relay(sock(), [&](int fd) {
    request = read_request_line(fd);
    send_text(fd, "{\"queued\":17}\r\n");
  });
  auto got = run_delete();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, "queued 17");
  relay.closed().wait();
  EXPECT_EQ(request, "{\"delete\":{\"filter\":\"{\\\"kinds\\\":[1]}\",\"age\":null}}\n");
}

// Once a relay answered, every failure is the command's: it never goes on
// to work alone beside a relay.
TEST_F(ControlClient, FailuresOfTheConversationNeverFallBack) {
  const std::string big(5 << 20, 'x');
  struct Case {
    std::string what;
    std::function<void(int)> relay;
    std::string error;
  } cases[] = {
      {"hangs up at once after the request", [](int fd) { read_request_line(fd); },
       "the relay hung up before answering"},
      {"closes in the middle of its reply",
       [](int fd) {
         read_request_line(fd);
         send_text(fd, "{\"queued\":1");
       },
       "the relay answered nonsense"},
      {"answers nonsense",
       [](int fd) {
         read_request_line(fd);
         send_text(fd, "{\"queued\":1,\"cancelled\":2}\n");
       },
       "the relay answered nonsense"},
      {"answers something else",
       [](int fd) {
         read_request_line(fd);
         send_text(fd, "{\"cancelled\":1}\n");
       },
       "the relay answered something else"},
      {"refuses", [](int fd) {
         read_request_line(fd);
         send_text(fd, "{\"error\":\"delete needs --filter, --age, or both\"}\n");
       },
       "the relay couldn't delete: delete needs --filter, --age, or both"},
      // A reply line of several megabytes is read whole.
      {"refuses at length", [&](int fd) {
         read_request_line(fd);
         send_text(fd, "{\"error\":\"" + big + "\"}\n");
       },
       "the relay couldn't delete: " + big},
      {"answers bytes that aren't UTF-8",
       [](int fd) {
         read_request_line(fd);
         send_text(fd, "{\"error\":\"\xff\"}\n");
       },
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRelay relay(sock(), c.relay);
    auto got = run_delete();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error) << got.error().one_line();
    relay.closed().wait();
    ::unlink(sock().c_str());
  }
}

// The ids or events sent after the request, flushed and half-closed before
// the reply is read; a piece larger than the buffer goes through whole.
TEST_F(ControlClient, DataLinesFollowTheRequestUntilTheHalfClose) {
  const std::string huge(3 << 20, 'e');
  std::string received;
  FakeRelay relay(sock(), [&](int fd) {
    received = read_to_end(fd);  // ends only at the client's half-close
    send_text(fd, "{\"imported\":{\"stored\":2,\"archived\":0,\"duplicate\":1,\"refused\":{\"ephemeral\":1}}}\n");
  });
  auto connected = connect_control(sock());
  ASSERT_TRUE(connected && connected->has_value());
  Streaming s(**connected, Request{Request::Import{false}});
  std::string expected = "{\"import\":{\"verify\":false}}\n";
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "{\"n\":" + std::to_string(i) + "}";
    s.line(line);
    expected += line + "\n";
  }
  s.line(huge);
  s.line("");
  s.line("  last, untrimmed ");
  expected += huge + "\n\n  last, untrimmed \n";
  auto reply = std::move(s).finish();
  ASSERT_TRUE(reply) << reply.error().one_line();
  auto imported = expect_reply<Reply::Imported>(std::move(reply).value(), "the relay couldn't import");
  ASSERT_TRUE(imported) << imported.error().one_line();
  EXPECT_EQ(imported->tally.total(), 4u);
  relay.closed().wait();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A relay that refused the request and closed early is reported in its own
// words, not as the broken pipe of the next write (which raises no SIGPIPE:
// this test would die of it); without its words, the write's failure stands.
TEST_F(ControlClient, TheRelaysErrorWinsOverAFailedWrite) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the relay answers first" : "the relay just closes");
    FakeRelay relay(sock(), [&](int fd) {
      read_request_line(fd);
      if (answers) send_text(fd, "{\"error\":\"line 2: not an event id\"}\n");
    });
    auto connected = connect_control(sock());
    ASSERT_TRUE(connected && connected->has_value());
    Streaming s(**connected, Request{Request::Delete{std::nullopt, std::nullopt, true}});
    s.line(std::string(64, 'a'));
    s.line(std::string(2 << 20, 'z'));  // written straight through: reaches the relay now
    relay.closed().wait();
    // The relay is gone: the buffer's next flush fails, and writing stops.
    for (int i = 0; i < 40 && !s.failed(); ++i) s.line(std::string(100000, 'b'));
    EXPECT_TRUE(s.failed());
    auto reply = std::move(s).finish();
    if (answers) {
      ASSERT_TRUE(reply) << reply.error().one_line();
      auto queued = expect_reply<Reply::Queued>(std::move(reply).value(), "the relay couldn't delete");
      ASSERT_FALSE(queued);
      EXPECT_EQ(queued.error().one_line(), "the relay couldn't delete: line 2: not an event id");
    } else {
      ASSERT_FALSE(reply);
      const std::string e = reply.error().one_line();
      EXPECT_TRUE(e == Error::from_errno(EPIPE).message() || e == Error::from_errno(ECONNRESET).message()) << e;
    }
    ::unlink(sock().c_str());
  }
}

TEST_F(ControlClient, ARepackThroughTheRelayShowsItsProgressOnStandardError) {
  std::string request;
  FakeRelay relay(sock(), [&](int fd) {
    request = read_request_line(fd);
    send_text(fd, "{\"progress\":\"copying the events table\"}\n{\"progress\":\"copied 1 of 2 tables\"}\n");
    send_text(fd,
              "{\"repacked\":{\"tables\":[[\"events\",3]],\"before\":10,\"after\":4,\"elapsed\":{\"secs\":1,"
              "\"nanos\":5},\"paused\":{\"secs\":0,\"nanos\":7}}}\n");
  });
  testing::internal::CaptureStderr();
  auto got = repack_through_relay(sock(), true, 1000000, {});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->tables, (std::vector<std::pair<std::string, uint64_t>>{{"events", 3}}));
  EXPECT_EQ((*got)->after, 4u);
  EXPECT_EQ((*got)->paused, (WireDuration{0, 7}));
  EXPECT_EQ(err, "copying the events table\ncopied 1 of 2 tables\n");
  relay.closed().wait();
  const uint64_t most = std::min<uint64_t>(64, 4 * available_parallelism());
  EXPECT_EQ(request, "{\"repack\":{\"bodies\":true,\"threads\":" + std::to_string(most) + "}}\n");
}

TEST_F(ControlClient, ARepackThroughTheRelayFailsAsTheRelaySays) {
  struct Case {
    std::string what;
    std::string replies;
    std::string error;
  } cases[] = {
      {"hangs up after some progress", "{\"progress\":\"a\"}\n", "the relay hung up before it was done"},
      {"hangs up at once", "", "the relay hung up before it was done"},
      {"refuses", "{\"progress\":\"a\"}\n{\"error\":\"a repack is under way already\"}\n",
       "the relay couldn't repack: a repack is under way already"},
      {"answers something else", "{\"queued\":1}\n", "the relay answered something else"},
      {"answers nonsense", "{\"progress\":1}\n", "the relay answered nonsense: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> progress;
    FakeRelay relay(sock(), [&](int fd) {
      read_request_line(fd);
      send_text(fd, c.replies);
    });
    auto got = repack_through_relay(sock(), false, 2, [&](std::string_view p) { progress.emplace_back(p); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(), c.error);
    relay.closed().wait();
    ::unlink(sock().c_str());
  }
  auto nobody = repack_through_relay(sock(), false, 2, {});
  ASSERT_TRUE(nobody) << nobody.error().one_line();
  EXPECT_FALSE(nobody->has_value());
}

// What connect_control makes of each way a socket can't be reached.
TEST_F(ControlClient, OnlyAMissingSocketOrNobodyListeningMeansNobodyAnswers) {
  auto missing = connect_control(sock());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A directory too deep for a Unix-domain address: an error, not "nobody".
  const std::string deep = db() + "/" + std::string(120, 'd');
  auto too_long = run_command(
      deep, [](const Connection&) -> Status { return Error("connected"); },
      []() -> Status { return Error("fell back"); });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().one_line(), "couldn't reach the relay at " + control_socket_path(deep) +
                                             "; run this as the relay's user: " +
                                             Error::from_errno(ENAMETOOLONG).message());
}

// A socket of another user: from a child that runs as nobody (the test runs
// as root), or as this user with the file's mode taken away.
TEST_F(ControlClient, ASocketThisUserMayNotOpenIsAnErrorNamingIt) {
  const int listener = listen_at(sock());
  ASSERT_GE(listener, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const bool root = ::geteuid() == 0;
  if (!root) ::chmod(sock().c_str(), 0);
  const pid_t pid = ::fork();  // no thread runs yet: the child may allocate
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto got = connect_control(sock());
    const std::string text = !got ? got.error().one_line() : got->has_value() ? "connected" : "nobody";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(listener);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "couldn't reach the relay at " + sock() + "; run this as the relay's user: " +
                      Error::from_errno(EACCES).message());
}

TEST_F(ControlClient, SendAllWritesEverythingAndReportsAGonePeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string data(4 << 20, 's');
  std::string got;
  std::thread reader([&] { got = read_to_end(fds[1]); });
  ASSERT_TRUE(send_all(fds[0], data));
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == data);
  ::close(fds[1]);
  auto gone = send_all(fds[0], "x");  // MSG_NOSIGNAL: a failure, not SIGPIPE
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), Error::from_errno(EPIPE).message());
  ::close(fds[0]);
}

}  // namespace
}  // namespace kavro::control
