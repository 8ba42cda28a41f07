// The control server against a real store and writer thread: the edge cases
// of the request line and its data lines over a socketpair, deletions by ids
// and by filter that the store then hides, cancelling and its refusals, a
// repack with its progress replies, who the socket lets in, and imports:
// their lines trimmed and counted, many batches, the event line's limit.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/protocol.h"
#include "control/socket.h"
#include "import/import.h"
#include "base/error.h"
#include "base/text.h"
#include "key/key.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/scratch_dir.h"
#include "support/serving_writer.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// Returns once the other side has closed, so a caller waits here until every copy of the far end
// is gone. An interrupted read is tried again. Any other failure ends the loop as the end of the
// stream does and keeps what was read before it.
std::string read_all(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A line feed ends a line and doesn't start another, so "a\n" gives one line and "a\nb" gives two.
// Empty text gives none, which is how a conversation without a reply shows up as a size of 0.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return out;
}

// `id` must point at 32 readable bytes, since no length is passed. The result is 64 lower-case
// digits, the high half of each byte first, so 0xAF becomes "af".
std::string hex_of(const uint8_t* id) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    const uint8_t b = id[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Gives each test its own runtime, store and running writer, then plays the client through talk(),
// which hands one end of a socket pair straight to the connection handler. One test goes through a
// bound socket instead and leaves its server in served_, which TearDown ends through stop_.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = must(Runtime::build());
    store_ = must(Store::open((dir_.path() / "db").string(), kTestMapSize, {}, Store::OpenMode::writable));
    join_ = std::make_shared<WriterJoin>();
    writer_.emplace(test::start_serving_writer(store_, *join_));
  }
  // The order matters. A listening server runs until stop_ is cancelled, and it uses the writer
  // and the runtime, so it is waited for before either goes away. served_ is valid just in the
  // test that started one, and waiting on a future without a state is undefined. The time limit
  // turns a server that ignores the token into a failed check.
  void TearDown() override {
    stop_.cancel();
    if (served_.valid()) {
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
    Writer::stop(*writer_, *join_);
    writer_.reset();
    rt_->shutdown();
    rt_.reset();
  }

  // Built anew at each call, so a test that changes start_import_ has the change used by its next
  // conversation.
  ControlServices services() { return ControlServices{rt_.get(), *writer_, store_, start_import_}; }

  // The whole conversation over a socketpair: `sent` written from a thread of
  // its own (half-closed after it when `half_close`), the replies read to
  // the end the server closes.
  std::vector<std::string> talk(const std::string& sent, bool half_close = true) {
    // fds[0] goes to the handler and fds[1] stays with the test, which is why one descriptor alone
    // is closed here. The handler closing its end is what lets read_all below return.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The strand keeps the handler's steps from running at the same time on different runtime
    // threads. The future lets the test's own thread wait for the handler to finish.
    auto handled = asio::co_spawn(asio::make_strand(io_context(*rt_)), handle_control_connection(fds[0], services()),
                                  asio::use_future);
    // Data and replies have to flow at once: an import can send 64 MiB, and the server may refuse
    // and close long before all of it is sent. The send then fails and the loop stops.
    std::thread writer([&] {
      size_t at = 0;
      while (at < sent.size()) {
        const ssize_t n = ::send(fds[1], sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // Where data lines follow the request, the end of the stream marks the end of the list.
      // Tests that pass false leave the connection open and so also check that the server answers
      // from the request line alone, without waiting for the client to finish.
      if (half_close) ::shutdown(fds[1], SHUT_WR);
    });
    // Replies are read to their end before the join. By then the server has closed its side, so a
    // writer still in the middle of sending gets an error and can be joined.
    const std::string got = read_all(fds[1]);
    writer.join();
    ::close(fds[1]);
    EXPECT_EQ(handled.wait_for(10s), std::future_status::ready);
    return lines_of(got);
  }

  // The stored event's seq and whether readers are kept from it now.
  bool hidden(uint64_t seq, const Bytes& record) { return store_->deletions().matcher()->hides(seq, view_of(record)); }

  // Declared first and therefore destroyed last, so the store's files keep their directory until
  // the fixture has let go of store_.
  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  std::optional<Writer> writer_;
  std::shared_ptr<WriterJoin> join_;
  CancelToken stop_;
  std::future<void> served_;
  // The relay's real importer unless a test replaces it. A null one makes the server refuse
  // imports.
  StartImport start_import_ = &start_relay_import;
};

// Begins a read transaction of its own at each call, so a caller that polls sees what the writer
// has committed since the last look. A malformed id and a failed lookup both count as not stored.
bool stored(Store& store, const Event& e) {
  auto id = parse_hex32(e.id);
  if (!id) return false;
  Txn txn = must(store.begin_read());
  auto got = store.get_by_id(txn, id->data());
  return got && got->has_value();
}

// The one reply of a conversation as a tally, or what it said instead.
Result<control::Tally> tally_of(const std::vector<std::string>& replies) {
  // A conversation that didn't end in one tally becomes an error holding what the server said, cut
  // to 200 bytes, so a failed assertion prints the refusal itself.
  if (replies.size() != 1) return Error(fmt::format("{} replies", replies.size()));
  auto reply = control::decode_reply(replies[0]);
  if (!reply) return std::move(reply).error();
  auto* imported = std::get_if<control::Reply::Imported>(&reply->what);
  if (imported == nullptr) return Error(replies[0].substr(0, 200));
  return imported->tally;
}

TEST_F(ControlServer, AnswersEachEdgeOfTheRequestLineAndItsDataLines) {
  const std::string day_old = R"({"delete":{"filter":null,"age":86400}})";
  std::string padded = day_old;
  // Trailing spaces fill the request to 1048575 bytes, so that with its line feed it takes the
  // whole limit and must still be accepted.
  padded.resize(control::REQUEST_LINE_LIMIT - 1, ' ');
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::string sent;
    std::string want_prefix;  // of the one reply line
  };
  // Each row expects one reply and gives just its beginning, because a queued deletion's id and
  // the JSON reader's wording are not what is being tested. Rows that end in a complete JSON
  // object fix the server's own refusals to the letter.
  const std::vector<Case> cases = {
      {"an empty connection", "", R"({"error":"not a request: )"},
      {"1048575 bytes and the line feed", padded + "\n", R"({"queued":)"},
      {"1048576 bytes without a line feed", std::string(control::REQUEST_LINE_LIMIT, ' '),
       R"({"error":"a line is longer than 1048576 bytes"})"},
      {"a key given twice", R"({"cancel":{"id":5,"id":6}})" "\n", R"({"error":"not a request: )"},
      {"an unknown key skipped", R"({"cancel":{"id":5,"extra":1}})" "\n",
       R"({"error":"no deletion 5 is pending"})"},
      {"no id", R"({"cancel":{}})" "\n", R"({"error":"not a request: )"},
      {"another variant", R"({"vanish":{}})" "\n", R"({"error":"not a request: )"},
      {"not UTF-8", "{\"delete\":{\"filter\":\"\xff\"}}\n", R"({"error":"stream did not contain valid UTF-8"})"},
      {"neither filter nor age", R"({"delete":{"filter":null,"age":null}})" "\n",
       R"({"error":"delete needs --filter, --age, or both"})"},
      {"ids false is no ids", R"({"delete":{"filter":"{\"kinds\":[1]}","age":null,"ids":false}})" "\n",
       R"({"queued":)"},
      {"delete by ids with no ids", R"({"delete":{"filter":null,"age":null,"ids":true}})" "\n", R"({"queued":)"},
      {"ids in the request's write, upper case, spaced, blank lines between",
       R"({"delete":{"ids":true}})" "\n  " + upper + " \n\n\r\n" + std::string(64, 'b') + "\n", R"({"queued":)"},
      {"a malformed id", R"({"delete":{"ids":true}})" "\n" + std::string(63, 'a') + "\n", R"({"error":")"},
      {"an id line too long", R"({"delete":{"ids":true}})" "\n" + std::string(control::REQUEST_LINE_LIMIT, 'a'),
       R"({"error":"a line is longer than 1048576 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the conversation so that a refusal can be shown to have left the deletions as
    // they were. This matters most for the rows with a bad id line, where the request line itself
    // was good and the fault came after it.
    const auto before = store_->deletions().matcher()->specs().size();
    const auto replies = talk(c.sent);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind(c.want_prefix, 0), 0u) << replies[0].substr(0, 200);
    auto reply = control::decode_reply(replies[0]);
    ASSERT_TRUE(reply) << reply.error().one_line();
    if (!std::holds_alternative<control::Reply::Queued>(reply->what)) {
      EXPECT_EQ(store_->deletions().matcher()->specs().size(), before) << "a refused request queues nothing";
    }
  }
}

// The reply is the promise tested here: once Queued has been received, the matcher must already
// hide the event. The checks run with no wait, so a server that answered before the matcher had
// the new deletion could fail them.
TEST_F(ControlServer, DeletionsByIdsAndByFilterAreHiddenOnceQueued) {
  Author alice, bob;
  const Bytes a1 = make_record(alice, 1, 1000), a2 = make_record(alice, 1, 1001), b1 = make_record(bob, 7, 1002);
  const auto seqs = store_records(*store_, {a1, a2, b1}, 2000);

  // The id follows the request as a data line, and talk() half-closes after it to end the list.
  // The other event by the same author has to stay visible, which shows that the match is by id.
  const std::string by_ids = R"({"delete":{"ids":true}})" "\n" + hex_of(view_of(a1).id()) + "\n";
  auto replies = talk(by_ids);
  ASSERT_EQ(replies.size(), 1u);
  auto first = control::decode_reply(replies[0]);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<control::Reply::Queued>(first->what)) << replies[0];
  EXPECT_TRUE(hidden(seqs[0], a1));
  EXPECT_FALSE(hidden(seqs[1], a2));

  // The filter selects kind 7, which is Bob's event. Alice's second one is of kind 1, so it must
  // be untouched by both deletions.
  replies = talk(R"({"delete":{"filter":"{\"kinds\":[7]}"}})" "\n", false);
  ASSERT_EQ(replies.size(), 1u);
  auto second = control::decode_reply(replies[0]);
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<control::Reply::Queued>(second->what)) << replies[0];
  // A later deletion gets a larger id, even if the earlier one has finished in the meantime.
  EXPECT_GT(std::get<control::Reply::Queued>(second->what).id, std::get<control::Reply::Queued>(first->what).id);
  EXPECT_TRUE(hidden(seqs[2], b1));
  EXPECT_FALSE(hidden(seqs[1], a2));
}

TEST_F(ControlServer, CancelsAQueuedDeletionOnceAndRefusesAnUnknownOne) {
  // An empty store's deletion is done at its first turn: held, it stays
  // pending for the cancels.
  test::HeldTurns held;
  auto replies = talk(R"({"delete":{"filter":"{\"kinds\":[3]}","age":5}})" "\n", false);
  ASSERT_EQ(replies.size(), 1u);
  auto queued = control::decode_reply(replies[0]);
  ASSERT_TRUE(queued && std::holds_alternative<control::Reply::Queued>(queued->what)) << replies[0];
  const uint64_t id = std::get<control::Reply::Queued>(queued->what).id;

  // Doubled braces come out of fmt as single ones, so an id of 7 gives {"cancel":{"id":7}}.
  const std::string cancel = fmt::format(R"({{"cancel":{{"id":{}}}}})" "\n", id);
  EXPECT_EQ(talk(cancel, false), std::vector<std::string>{fmt::format(R"({{"cancelled":{}}})", id)});
  // The first cancel used the deletion up, so the same request is now an error. An id that was
  // never queued is refused too, and there the full wording is checked.
  const auto again = talk(cancel, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rfind(R"({"error":")", 0), 0u) << again[0];
  EXPECT_EQ(talk(R"({"cancel":{"id":424242}})" "\n", false),
            std::vector<std::string>{R"({"error":"no deletion 424242 is pending"})"});
}

TEST_F(ControlServer, TwoCancelsOfOneDeletionAtOnceGetOneCancelledAndOneRefusal) {
  test::HeldTurns held;
  auto replies = talk(R"({"delete":{"age":5}})" "\n", false);
  ASSERT_EQ(replies.size(), 1u);
  auto queued = control::decode_reply(replies[0]);
  ASSERT_TRUE(queued && std::holds_alternative<control::Reply::Queued>(queued->what)) << replies[0];
  const uint64_t id = std::get<control::Reply::Queued>(queued->what).id;

  const std::string cancel = fmt::format(R"({{"cancel":{{"id":{}}}}})" "\n", id);
  std::vector<std::string> first, second;
  // Each call of talk() has a socket pair and a connection of its own, so the two cancels can
  // reach the server in either order or overlap.
  std::thread other([&] { second = talk(cancel, false); });
  first = talk(cancel, false);
  other.join();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const std::string cancelled = fmt::format(R"({{"cancelled":{}}})", id);
  // The comparisons add up as 0 or 1 each. A sum of 2 would mean that both clients were told they
  // had cancelled it, and 0 that neither was. Which of them wins is left open, so the refusal is
  // picked out afterwards.
  EXPECT_EQ((first[0] == cancelled) + (second[0] == cancelled), 1) << first[0] << " / " << second[0];
  const std::string& refused = first[0] == cancelled ? second[0] : first[0];
  EXPECT_EQ(refused.rfind(R"({"error":")", 0), 0u) << refused;
}

TEST_F(ControlServer, RepacksASmallStoreSendingProgressThenTheResult) {
  Author alice;
  std::vector<Bytes> records;
  for (int i = 0; i < 50; ++i) records.push_back(make_record(alice, 1, 1000 + i));
  store_records(*store_, records, 2000);

  const auto replies = talk(R"({"repack":{"bodies":false,"threads":2}})" "\n", false);
  // At least one progress line has to come before the result. Every reply but the last must be
  // progress, and the last must be the result, so nothing may follow it.
  ASSERT_GE(replies.size(), 2u);
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    auto r = control::decode_reply(replies[i]);
    ASSERT_TRUE(r) << replies[i];
    EXPECT_TRUE(std::holds_alternative<control::Reply::Progress>(r->what)) << replies[i];
  }
  auto last = control::decode_reply(replies.back());
  ASSERT_TRUE(last) << replies.back();
  ASSERT_TRUE(std::holds_alternative<control::Reply::Repacked>(last->what)) << replies.back();
  EXPECT_FALSE(std::get<control::Reply::Repacked>(last->what).repacked.tables.empty());
}

TEST_F(ControlServer, ARepackWhoseClientLeftAfterItsFirstProgressLineCompletes) {
  Author alice;
  std::vector<Bytes> records;
  for (int i = 0; i < 20; ++i) records.push_back(make_record(alice, 1, 1000 + i));
  store_records(*store_, records, 2000);

  // Done by hand because talk() reads until the server closes, while this client has to leave in
  // the middle.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto handled = asio::co_spawn(asio::make_strand(io_context(*rt_)), handle_control_connection(fds[0], services()),
                                asio::use_future);
  const std::string request = R"({"repack":{"bodies":false,"threads":1}})" "\n";
  ASSERT_TRUE(control::send_all(fds[1], request));
  // Read one byte at a time so that the client stops exactly at the first line feed and closes
  // while the rest of the conversation is still to come.
  char c = 0;
  std::string first;
  while (::read(fds[1], &c, 1) == 1 && c != '\n') first += c;
  ::close(fds[1]);
  EXPECT_EQ(first.rfind(R"({"progress":)", 0), 0u) << first;
  // The connection's task ends only once the repack has.
  ASSERT_EQ(handled.wait_for(60s), std::future_status::ready);

  // The store must still take a repack after the one whose client left, this time of the bodies as
  // well. Its last reply has to be a result and not an error.
  const auto again = talk(R"({"repack":{"bodies":true,"threads":1}})" "\n", false);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().rfind(R"({"repacked":)", 0), 0u) << again.back() << ": the first repack had finished";
}

// A request from a child running as nobody: what the server answered, or
// "connect: <errno>" when the socket refused it. The runtime's threads run
// here, so past the fork the child makes system calls only: a lock another
// thread held at the fork (the allocator's, a sanitizer's) stays taken in the
// child, and its first allocation would wait forever. (How the client words a
// refusal is the control client's test, whose child forks before any thread.)
std::string ask_as_nobody(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the array, so that the zeroed structure still holds a
  // terminating zero after the copy.
  if (path.size() >= sizeof addr.sun_path) return "path too long";
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Built before the fork, along with the address, so that the child has nothing to allocate. The
  // array ends in a zero byte, which the `- 1` at the send leaves out.
  const char request[] = "{\"cancel\":{\"id\":1}}\n";
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group is changed first, because once the user is no longer root the process may not
    // change its group. The child's exit status tells the parent how far it got: 2 is a failed
    // drop, 3 no socket, 4 a refused connect with errno in the pipe, and 0 a finished
    // conversation.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(3);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Saved at once, since the write that reports it could change errno.
      const int err = errno;
      (void)!::write(pipe_fds[1], &err, sizeof err);
      ::_exit(4);
    }
    (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(pipe_fds[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end is closed before this, or the read would never see the end.
  // Reading comes before waitpid so that a child with much to say can't get stuck on a full pipe
  // while the parent waits for it to exit.
  std::string got = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 4 with exactly one int in the pipe means the bytes are an errno and not a reply.
  // It is worded through Error::from_errno, as the expected text in the test is.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4 && got.size() == sizeof(int)) {
    int err = 0;
    std::memcpy(&err, got.data(), sizeof err);
    return "connect: " + Error::from_errno(err).message();
  }
  // Death by a signal or any other status gives a text that matches no expected answer, so a
  // broken child can't pass for a refusal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

TEST_F(ControlServer, OnlyTheRelaysUserIsServedThroughTheSocket) {
  // Changing to another user in the child needs root, so the test fails at the start without it.
  ASSERT_EQ(::geteuid(), 0u) << "the test drops a child to another user";
  const std::string path = control_socket_path((dir_.path() / "db").string());
  auto listener = bind_control_socket(*rt_, path);
  ASSERT_TRUE(listener) << listener.error().one_line();
  struct stat st {};
  // lstat looks at the path itself and would not follow a symbolic link. The mask keeps the set-id
  // and sticky bits in the comparison, so the mode must be exactly 0600.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Runs until stop_ is cancelled. Storing the future in served_ makes TearDown wait for the
  // server before it takes the writer and the runtime away.
  served_ = asio::co_spawn(io_context(*rt_), serve_control(std::move(*listener), services(), stop_), asio::use_future);

  // Both directories are opened to everyone, so that the refusal below comes from the socket's own
  // mode and not from a directory the other user can't pass through.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_.path() / "db").c_str(), 0755), 0);
  EXPECT_EQ(ask_as_nobody(path), "connect: " + Error::from_errno(EACCES).message());
  // With the socket open to all, the connect succeeds and the server itself has to turn the other
  // user away. It answers before closing, so that client gets a reason.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(ask_as_nobody(path), "{\"error\":\"permission denied\"}\n");

  // The relay's own user is served.
  auto conn = control::connect_control(path);
  // There are two layers to check: the connect may fail with an error, or succeed and still hold
  // no connection.
  ASSERT_TRUE(conn && conn->has_value());
  const int fd = (*conn)->fd();
  ASSERT_TRUE(control::send_all(fd, "{\"cancel\":{\"id\":77}}\n"));
  EXPECT_EQ(read_all(fd), "{\"error\":\"no deletion 77 is pending\"}\n");
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// `n` notes of `a`, each also appended to `lines` as one line.
std::vector<Event> notes(const Author& a, int n, std::string& lines) {
  // The creation times rise by one second and the contents differ, so no two notes share an id and
  // none is counted as a duplicate. `lines` is appended to, not replaced, so a caller can add more
  // lines after these.
  std::vector<Event> events;
  for (int i = 0; i < n; ++i) {
    events.push_back(make_event(a, 1, 1700000000 + i, {}, fmt::format("n{}", i)));
    lines += events.back().to_json() + "\n";
  }
  return events;
}

const std::string kImportRequest = control::Request{control::Request::Import{true}}.to_json() + "\n";

// What an import's lines come to: blank and white-space lines skipped, the
// line ends and white space around a line trimmed, a last line without its
// line feed kept, bytes that aren't UTF-8 one more refused line.
TEST_F(ControlServer, AnImportsLinesAreTrimmedCountedAndStored) {
  Author a;
  std::vector<Event> good;
  // The fourth event is never sent. It is there for the last check, which shows that stored() can
  // also say no.
  for (int i = 0; i < 4; ++i) good.push_back(make_event(a, 1, 1700000000 + i, {}, fmt::format("note {}", i)));
  struct Case {
    const char* name;
    std::string lines;
    control::Tally want;
  };
  control::Tally none;
  control::Tally two;
  two.stored = 2;
  control::Tally bad;
  bad.stored = 1;
  // The two lines that are no events share one reason: the one with bytes that aren't UTF-8 and
  // the one that isn't JSON. Kind 20001 lies in the ephemeral range, 20000 to 29999, so that event
  // is valid but refused under its own reason.
  bad.refused = {{"not a NIP-01 event", 2}, {"ephemeral", 1}};
  control::Tally again;
  again.duplicate = 3;
  // The rows share one store and must run in this order. The last one expects three duplicates
  // because the third row stored two of those events and the fourth row stored the other. The
  // bytes C2 A0 are a no-break space, so white space here goes beyond ASCII.
  const std::vector<Case> cases = {
      {"nothing at all", "", none},
      {"blank lines only", "\n\r\n \t \n\xC2\xA0\n", none},
      {"spaced, CRLF, and the last without a line feed",
       "  " + good[0].to_json() + " \r\n\n" + good[1].to_json(), two},
      {"broken lines among good ones",
       "{\"content\":\"\xFF\xFE\"}\nnot json\n" + make_event(a, 20001, 1700000100).to_json() + "\n" +
           good[2].to_json() + "\n",
       bad},
      {"a second time, here already", good[0].to_json() + "\n" + good[1].to_json() + "\n" + good[2].to_json() + "\n",
       again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tally = tally_of(talk(kImportRequest + c.lines));
    ASSERT_TRUE(tally) << tally.error().one_line();
    EXPECT_EQ(*tally, c.want);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stored(*store_, good[i])) << i;
  EXPECT_FALSE(stored(*store_, good[3]));
}

// Lines of more than one batch are all counted, oldest first, whatever the
// client's writes look like.
TEST_F(ControlServer, AnImportOfManyBatchesCountsEveryLine) {
  Author a;
  std::string lines;
  // 2500 is no multiple of the 1000 that the next test counts on as a batch, so a last batch that
  // is only partly full has to be stored and counted too.
  const std::vector<Event> events = notes(a, 2500, lines);
  auto tally = tally_of(talk(kImportRequest + lines));
  ASSERT_TRUE(tally) << tally.error().one_line();
  control::Tally want;
  want.stored = 2500;
  EXPECT_EQ(*tally, want);
  // Looks up six events, at 0, 499 and so on up to 2495, which spreads the sample over the whole
  // import without 2500 lookups.
  for (size_t i = 0; i < events.size(); i += 499) EXPECT_TRUE(stored(*store_, events[i])) << i;
}

// An event line of 64 MiB with its line feed is read (and judged as an
// event); one that fills 64 MiB without a line feed ends the import with the
// limit, and the batch handed to the writer before it stays stored.
TEST_F(ControlServer, AnEventLineOverItsLimitEndsTheImportKeepingWhatWasHandedOver) {
  // With its line feed this line is exactly 67108864 bytes. Getting a tally back, and not an
  // error, shows that the line was read whole and then judged.
  std::string exact(control::EVENT_LINE_LIMIT - 1, 'x');
  exact += '\n';
  auto tally = tally_of(talk(kImportRequest + exact));
  ASSERT_TRUE(tally) << tally.error().one_line();
  EXPECT_EQ(tally->refused, (std::map<std::string, uint64_t>{{"not a NIP-01 event", 1}}));
  // Gives back 64 MiB before the second half of the test builds another line of that size.
  exact.clear();
  exact.shrink_to_fit();

  Author a;
  std::string lines;
  const std::vector<Event> events = notes(a, 1000, lines);
  // The 1000 notes fill a batch that goes to the writer, and this event starts the next one. It is
  // valid and comes before the overlong line, yet it must not be stored, because the import ends
  // while its batch is still being gathered.
  const Event late = make_event(a, 1, 1800000000, {}, "after the batch");
  lines += late.to_json() + "\n";
  lines += std::string(control::EVENT_LINE_LIMIT, 'y');
  const auto replies = talk(kImportRequest + lines);
  // The limit's error takes the place of the tally, so the client isn't told how many events were
  // kept. The store has to be asked instead.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"error":"a line is longer than 67108864 bytes"})");
  // The writer may still be storing the batch it was handed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!stored(*store_, events.back()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  for (const Event& e : events) ASSERT_TRUE(stored(*store_, e));
  EXPECT_FALSE(stored(*store_, late)) << "a line still in the batch is never checked";
}

TEST_F(ControlServer, WithoutAnImporterAnImportIsRefused) {
  // Set before the conversation, because talk() reads it when it builds the services. The request
  // itself is well-formed, so the one reply is about the missing importer and not about the line.
  start_import_ = nullptr;
  const auto replies = talk(kImportRequest);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"error":"import through the relay is not available in this build"})");
}

}  // namespace
}  // namespace kavro
