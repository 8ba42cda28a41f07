// The control-port client against a scripted peer that writes exactly the
// bytes of each case, and against the real tor daemon (network disabled).
#include "tor/control.h"

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/text.h"
#include "runtime/asio.h"
#include "support/fake_tor_control.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace kavro::tor {
namespace {

using namespace std::chrono_literals;
using test::FakeTorControl;

using test::get;
using test::spawn;

// A success becomes the text "(ok)", so a command that should have failed shows up as a plain
// mismatch in EXPECT_EQ.
std::string error_of(const Result<Reply>& r) { return r ? "(ok)" : r.error().one_line(); }

// The helpers start work on the runtime and hand back a future, which leaves the test's thread
// free to play the peer. A test must send the peer's answer before it waits on the future, or
// neither side would move.
class ControlTest : public test::ControlPeerTest {
 protected:
  std::future<std::optional<Result<Reply>>> command(std::string line) {
    return spawn(*rt_, conn_->command(std::move(line)));
  }

  // expected_line is the whole SETEVENTS line, including keywords of earlier subscriptions. The
  // peer's 250 has to go out before get(), since subscribe() finishes on that reply. On failure
  // the result is null, so callers assert it before use.
  std::shared_ptr<EventStream> subscribe(std::vector<std::string> keywords, const std::string& expected_line) {
    auto f = spawn(*rt_, conn_->subscribe(std::move(keywords)));
    EXPECT_TRUE(peer_->answer(expected_line, "250 OK\r\n"));
    auto s = get(f);
    EXPECT_TRUE(s.ok()) << s.error().one_line();
    return s ? *s : nullptr;
  }

  // An empty result means either that the token was cancelled or that the stream is over; ended()
  // tells the two apart.
  std::optional<Event> next_event(EventStream& s, CancelToken until = CancelToken()) {
    auto f = spawn(*rt_, s.next(until));
    return get(f);
  }
};

TEST_F(ControlTest, RepliesAreReadWholeHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::vector<std::string> lines;
  };
  // The lines of a data block are joined to the line that opened it with "\n". "config-text=",
  // "SocksPort 0", "..leading dot" and a blank line become "config-text=\nSocksPort 0\n.leading
  // dot\n": the doubled dot loses one, and the blank line leaves the final newline. The lone "."
  // that ends the block is dropped, so an empty block adds nothing and gives just "b=".
  const std::vector<Case> cases = {
      {"one line", "250 OK\r\n", 250, {"OK"}},
      {"mid lines", "250-version=0.4.9.11\r\n250-config-file=/x\r\n250 OK\r\n", 250,
       {"version=0.4.9.11", "config-file=/x", "OK"}},
      {"a data block, dot-unstuffed, blank lines kept",
       "250+config-text=\r\nSocksPort 0\r\n..leading dot\r\n\r\n.\r\n250 OK\r\n", 250,
       {"config-text=\nSocksPort 0\n.leading dot\n", "OK"}},
      {"two data blocks", "250+a=\r\n1\r\n.\r\n250+b=\r\n.\r\n250 OK\r\n", 250, {"a=\n1", "b=", "OK"}},
      {"another 2xx", "251 Resource exhausted\r\n", 251, {"Resource exhausted"}},
  };
  for (const auto& c : cases) {
    // Writing single bytes can split the stream anywhere, even between CR and LF or inside the dot
    // that ends a block. All cases share one connection, so a byte left over from one would spoil
    // the next.
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", a byte a write" : ", one write"));
      auto f = command("GETINFO something");
      // The command must have arrived before the reply goes out, because a reply with no command
      // waiting ends the connection.
      ASSERT_EQ(peer_->read_line(), "GETINFO something");
      if (byte_by_byte) {
        for (char ch : c.bytes) peer_->send(std::string_view(&ch, 1));
      } else {
        peer_->send(c.bytes);
      }
      auto r = get(f);
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->lines, c.lines);
    }
  }
}

TEST_F(ControlTest, ARefusalIsAnErrorNamingTheCommandAndTorsTextAndTheConnectionGoesOn) {
  auto f = command("SETCONF Foo=1");
  ASSERT_TRUE(peer_->answer("SETCONF Foo=1", "552 Unrecognized option: Unknown option 'Foo'.  Failing.\r\n"));
  // Only the command's first word is named, not its arguments.
  EXPECT_EQ(error_of(get(f)), "Tor refused SETCONF: 552 Unrecognized option: Unknown option 'Foo'.  Failing.");

  auto g = command("GETINFO a b");
  ASSERT_TRUE(peer_->answer("GETINFO a b", "552-Unrecognized key \"a\"\r\n552 Unrecognized key \"b\"\r\n"));
  // The lines of a longer refusal are joined with "; " and the status is given once.
  EXPECT_EQ(error_of(get(g)), "Tor refused GETINFO: 552 Unrecognized key \"a\"; Unrecognized key \"b\"");

  auto h = command("GETINFO version");
  ASSERT_TRUE(peer_->answer("GETINFO version", "250-version=0.4.9.11\r\n250 OK\r\n"));
  EXPECT_TRUE(get(h).ok());
}

TEST_F(ControlTest, EventsBetweenTheLinesOfAReplyReachTheStreamsOfTheirKeywordsInOrder) {
  // SETEVENTS replaces tor's whole list, so the second subscription must name STATUS_CLIENT again
  // or the first stream would fall silent. The keywords go out sorted, not in the order of
  // subscribing.
  auto status = subscribe({"STATUS_CLIENT"}, "SETEVENTS STATUS_CLIENT");
  // The daemon is asked for every keyword some stream wants.
  auto descriptors = subscribe({"HS_DESC", "HS_DESC_CONTENT"}, "SETEVENTS HS_DESC HS_DESC_CONTENT STATUS_CLIENT");
  ASSERT_TRUE(status && descriptors);

  auto f = command("GETINFO a");
  ASSERT_EQ(peer_->read_line(), "GETINFO a");
  // Four events arrive inside one reply. CIRC has no subscriber and must be dropped without
  // disturbing its neighbours, and the "650 OK" closes the event with the data block, not the
  // reply.
  peer_->send(
      "250-a=1\r\n"
      "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n"
      "650 HS_DESC UPLOADED abc UNKNOWN $AAAA\r\n"
      "650 CIRC 1 BUILT\r\n"
      "650+HS_DESC_CONTENT abc desc $AAAA\r\nhs-descriptor 3\r\n.\r\n650 OK\r\n"
      "250 OK\r\n");
  auto r = get(f);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->lines, (std::vector<std::string>{"a=1", "OK"}));

  auto e1 = next_event(*status);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->keyword, "STATUS_CLIENT");
  EXPECT_EQ(e1->text, "NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"");
  // One stream holds both keywords, so its events come out in the order of arrival, HS_DESC first.
  auto e2 = next_event(*descriptors);
  auto e3 = next_event(*descriptors);
  ASSERT_TRUE(e2 && e3);
  EXPECT_EQ(e2->keyword, "HS_DESC");
  EXPECT_EQ(e2->text, "UPLOADED abc UNKNOWN $AAAA");
  EXPECT_EQ(e3->keyword, "HS_DESC_CONTENT");
  // The text is the rest of the first line, the block and the closing "OK", joined by newlines.
  EXPECT_EQ(e3->text, "abc desc $AAAA\nhs-descriptor 3\nOK");

  // Nothing else is queued: a wait with a cancelled token comes back empty,
  // and the stream has not ended.
  CancelToken now;
  now.cancel();
  EXPECT_FALSE(next_event(*status, now));
  EXPECT_FALSE(next_event(*descriptors, now));
  EXPECT_FALSE(status->ended());
}

// "650+KEYWORD" with nothing after it: its data block is the event's text,
// never part of its keyword (the event would reach no stream).
TEST_F(ControlTest, AKeywordAloneBeforeADataBlockIsTheWholeKeyword) {
  auto content = subscribe({"HS_DESC_CONTENT"}, "SETEVENTS HS_DESC_CONTENT");
  ASSERT_TRUE(content);
  peer_->send("650+HS_DESC_CONTENT\r\nhs-descriptor 3\r\n.\r\n650 OK\r\n"
              "650 HS_DESC_CONTENT abc\r\n");
  auto e1 = next_event(*content);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->keyword, "HS_DESC_CONTENT");
  // Nothing follows the keyword, so the text begins with an empty first line, hence the leading
  // newline.
  ASSERT_EQ(e1->text, "\nhs-descriptor 3\nOK");
  // The plain event after the block shows that the parser found the block's end and is back in
  // step.
  auto e2 = next_event(*content);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->text, "abc");
}

TEST_F(ControlTest, AWaitForAnEventEndsWhenItsTokenIsCancelled) {
  auto status = subscribe({"STATUS_CLIENT"}, "SETEVENTS STATUS_CLIENT");
  ASSERT_TRUE(status);
  CancelToken until;
  auto f = spawn(*rt_, status->next(until));
  // The wait must still be pending here; otherwise a next() that returned empty at once would pass
  // the checks below.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  until.cancel();
  EXPECT_FALSE(get(f));
  // Cancelling gives up this one wait and leaves the subscription as it was.
  EXPECT_FALSE(status->ended());
  // Events sent meanwhile are still there for the next wait.
  peer_->send("650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n");
  auto e = next_event(*status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "NOTICE CIRCUIT_ESTABLISHED");
}

TEST_F(ControlTest, ThePeerClosingFailsTheCommandAndEndsTheStreamsAsLost) {
  auto status = subscribe({"STATUS_CLIENT"}, "SETEVENTS STATUS_CLIENT");
  ASSERT_TRUE(status);
  // This event is left unread on purpose, so that it is already on its way when the connection
  // ends.
  peer_->send("650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n");
  auto f = command("GETINFO version");
  // Reading the line makes sure the command is waiting for its reply when the peer closes, rather
  // than still unsent.
  ASSERT_EQ(peer_->read_line(), "GETINFO version");
  peer_->close_client();

  EXPECT_EQ(error_of(get(f)), "the Tor control connection has ended: Tor closed its control connection");
  // What came before the end is still delivered, then the end.
  auto e = next_event(*status);
  ASSERT_TRUE(e);
  EXPECT_FALSE(next_event(*status));
  EXPECT_TRUE(status->ended());
  // lost() holds a reason only when the connection ended without our closing it.
  ASSERT_TRUE(status->lost());
  EXPECT_EQ(status->lost()->message(), "Tor closed its control connection");

  // There is no peer left to answer, so the command has to fail by itself, with the reason kept
  // from the end.
  auto g = command("GETINFO version");
  EXPECT_EQ(error_of(get(g)), "the Tor control connection has ended: Tor closed its control connection");
}

TEST_F(ControlTest, ClosingItOurselvesEndsTheStreamsWithoutLosingThem) {
  auto status = subscribe({"STATUS_CLIENT"}, "SETEVENTS STATUS_CLIENT");
  ASSERT_TRUE(status);
  auto f = command("GETINFO version");
  ASSERT_EQ(peer_->read_line(), "GETINFO version");
  conn_->close();
  // The wording differs from a loss: "was closed" for our own close(), "has ended" with a reason
  // for everything else.
  EXPECT_EQ(error_of(get(f)), "the Tor control connection was closed");
  EXPECT_FALSE(next_event(*status));
  EXPECT_TRUE(status->ended());
  // An ended stream without a reason is how a subscriber knows that the close was intended.
  EXPECT_FALSE(status->lost());
  EXPECT_FALSE(peer_->read_line(2s));  // the socket is closed
}

TEST_F(ControlTest, ABrokenOrOverlongStreamEndsTheConnectionWithItsReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Each line is 4 + 1000 + 2 = 1006 bytes, far below the line limit, so only the limit on the
  // whole reply can trip. The loop stops at 1108 lines. Their text alone is 1108000 bytes, over
  // 1048576 even if prefixes and line ends are not counted.
  std::string many_lines;
  while (many_lines.size() <= kMaxControlReplyBytes + 64 * 1024) many_lines += "250-" + std::string(1000, 'x') + "\r\n";
  // The first case never sends a line end, so the limit must act on what has been buffered instead
  // of waiting for a CRLF. The last two error texts quote the offending line or name the missing
  // command, which tells a parse failure from a reply out of turn.
  const std::vector<Case> cases = {
      {"a line without its end", std::string(kMaxControlLineBytes + 10, 'x'),
       "Tor's control connection sent a line over 65536 bytes"},
      {"a long line", "250-" + std::string(kMaxControlLineBytes + 10, 'x') + "\r\n250 OK\r\n",
       "Tor's control connection sent a line over 65536 bytes"},
      {"a reply over the cap", many_lines + "250 OK\r\n", "Tor's control connection sent a reply over 1048576 bytes"},
      {"a line that is no reply", "HELLO\r\n", "Tor's control connection sent a line that is no reply: HELLO"},
      {"an unknown separator", "250*OK\r\n", "Tor's control connection sent a line that is no reply: 250*OK"},
      {"a reply to no command", "250 OK\r\n250 OK\r\n", "Tor's control connection sent a reply to no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case ends its connection, so each one starts with a new one.
    reconnect();
    auto status = subscribe({"STATUS_CLIENT"}, "SETEVENTS STATUS_CLIENT");
    ASSERT_TRUE(status);
    auto f = command("GETINFO version");
    ASSERT_EQ(peer_->read_line(), "GETINFO version");
    peer_->send(c.bytes);
    auto r = get(f);
    // Two replies are sent for one command, so here the command itself succeeds and only the
    // stream sees the failure.
    if (std::string_view(c.name) == "a reply to no command") {
      // The first answers the command; the second answers nothing.
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_EQ(error_of(r), "the Tor control connection has ended: " + c.error);
    }
    EXPECT_FALSE(next_event(*status));
    ASSERT_TRUE(status->lost());
    EXPECT_EQ(status->lost()->message(), c.error);
  }
}

TEST_F(ControlTest, CommandsGoOneAtATimeInTheOrderTheyCame) {
  // Replies carry no number to match them by. Their order is the only link to the commands, which
  // is why a second command has to wait.
  auto first = command("GETINFO a");
  ASSERT_EQ(peer_->read_line(), "GETINFO a");
  auto second = command("GETINFO b");
  // The second is not written before the first has its reply.
  EXPECT_FALSE(peer_->read_line(200ms));
  // The end of the first reply is what releases the second command.
  peer_->send("250-a=1\r\n250 OK\r\n");
  ASSERT_TRUE(peer_->answer("GETINFO b", "250-b=2\r\n250 OK\r\n"));
  EXPECT_EQ(get(first)->lines.front(), "a=1");
  EXPECT_EQ(get(second)->lines.front(), "b=2");
}

TEST_F(ControlTest, ACommandWithALineBreakIsRefusedUnsent) {
  // A line break would turn one command into two: the first text would also send SIGNAL HALT and
  // stop the daemon. The length 11 keeps the NUL and the "b" after it in the string, which would
  // otherwise end at "GETINFO a". The last case is an empty command.
  for (std::string bad : {std::string("SETCONF A=1\r\nSIGNAL HALT"), std::string("SIGNAL\nHALT"),
                          std::string("GETINFO a\0b", 11), std::string()}) {
    auto f = command(bad);
    const std::string error = error_of(get(f));
    EXPECT_TRUE(error.starts_with("a Tor control command must be one line")) << error;
  }
  auto f = command("GETINFO version");
  // The next line the peer reads is this one, so nothing of the refused commands was written.
  ASSERT_TRUE(peer_->answer("GETINFO version", "250 OK\r\n"));
  EXPECT_TRUE(get(f).ok());
}

TEST_F(ControlTest, CookieAuthentication) {
  const std::string cookie(32, '\x5a');
  // AUTHENTICATE takes the cookie in hex, so the 32 bytes become 64 digits on the line.
  const std::string hex = to_hex(reinterpret_cast<const uint8_t*>(cookie.data()), cookie.size());
  struct Case {
    const char* name;
    std::string cookie_file;  // written when not empty
    std::optional<std::string> auth_reply;  // none: no AUTHENTICATE may come
    std::string error;                      // empty: success
  };
  // 31 and 33 bytes lie on either side of the only length accepted. These files must be refused
  // before anything is sent, so their auth_reply is empty. "{}" stands for the path, which is
  // known only at run time.
  const std::vector<Case> cases = {
      {"accepted", cookie, "250 OK\r\n", ""},
      {"refused", cookie, "515 Authentication failed: Authentication cookie did not match expected value.\r\n",
       "Tor refused AUTHENTICATE: 515 Authentication failed: Authentication cookie did not match expected value."},
      {"a short cookie", std::string(31, 'x'), std::nullopt, "{} is not Tor's control cookie: it must be 32 bytes"},
      {"a long cookie", std::string(33, 'x'), std::nullopt, "{} is not Tor's control cookie: it must be 32 bytes"},
      {"no cookie file", "", std::nullopt, "couldn't read Tor's control cookie {}: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_.path() / "control.cookie").string();
    // The file of the case before has to go, or "no cookie file" would find one.
    std::filesystem::remove(path);
    if (!c.cookie_file.empty()) std::ofstream(path, std::ios::binary) << c.cookie_file;
    auto f = spawn(*rt_, conn_->authenticate_with_cookie(path));
    if (c.auth_reply) {
      ASSERT_TRUE(peer_->answer("AUTHENTICATE " + hex, *c.auth_reply));
    }
    Status st = get(f);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().one_line();
    } else {
      ASSERT_FALSE(st.ok());
      std::string want = c.error;
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
      // Only the start is compared, because the system's own wording follows "No such file".
      EXPECT_TRUE(st.error().one_line().starts_with(want)) << st.error().one_line();
      // The cookie never shows in an error.
      EXPECT_EQ(st.error().one_line().find(hex), std::string::npos);
    }
    if (!c.auth_reply) {
      // Nothing was sent: the next line is the probe's.
      auto probe = command("GETINFO version");
      ASSERT_TRUE(peer_->answer("GETINFO version", "250 OK\r\n"));
      EXPECT_TRUE(get(probe).ok());
    }
  }
}

TEST(ControlTexts, QuotedStringsAndArguments) {
  EXPECT_EQ(quoted_string("plain"), "\"plain\"");
  // CR, LF and tab become two-character escapes, so any value fits on one line, as a command must.
  EXPECT_EQ(quoted_string("a \"b\" \\c\r\n\t"), "\"a \\\"b\\\" \\\\c\\r\\n\\t\"");

  Arguments a = parse_arguments(
      "WARN BOOTSTRAP PROGRESS=0 TAG=starting SUMMARY=\"Starting\" WARNING=\"Network is \\\"down\\\"\" "
      "REASON=NOROUTE HOSTADDR=\"1.2.3.4:443\" EMPTY= ");
  // A part without "=" is a word, and one with "=" is looked up by its name. The space after the
  // last one adds no empty word.
  EXPECT_EQ(a.words, (std::vector<std::string>{"WARN", "BOOTSTRAP"}));
  ASSERT_TRUE(a.find("WARNING"));
  // The quotes are taken off and the escapes undone, and the spaces inside them don't split the
  // value.
  EXPECT_EQ(*a.find("WARNING"), "Network is \"down\"");
  EXPECT_EQ(*a.find("PROGRESS"), "0");
  EXPECT_EQ(*a.find("HOSTADDR"), "1.2.3.4:443");
  // A name with nothing after "=" is found with an empty value, while a name that isn't there
  // gives a null pointer.
  EXPECT_EQ(*a.find("EMPTY"), "");
  EXPECT_EQ(a.find("COUNT"), nullptr);
  // An unterminated quote takes the rest of the line.
  EXPECT_EQ(*parse_arguments("X=\"a b").find("X"), "a b");
}

// ---- the real daemon ----

std::string tor_binary() {
  // The first path that may be executed wins, and an empty string means there was none.
  for (const char* p : {"/usr/sbin/tor", "/usr/bin/tor"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

TEST(ControlWithRealTor, TheDaemonAnswersAuthenticatesAndRefusesAsParsed) {
  const std::string tor = tor_binary();
  if (tor.empty()) {
    // On CI a missing tor is a failure, since a skip there could go unnoticed; elsewhere the test
    // is skipped.
    if (test::on_ci()) FAIL() << "tor is not installed";
    GTEST_SKIP() << "tor is not installed";
  }
  ScratchDir dir;
  const std::string d = dir.path().string();
  // An empty defaults file keeps the machine's own tor defaults out of the test.
  const std::string empty = (dir.path() / "defaults").string();
  std::ofstream(empty).flush();
  const std::string torrc = (dir.path() / "torrc").string();
  // Never on the network: DisableNetwork stays 1 for the whole test.
  std::ofstream(torrc) << "DataDirectory " << d << "/state\n"
                       << "SocksPort 0\n"
                       << "ControlSocket " << d << "/control.sock\n"
                       << "CookieAuthentication 1\n"
                       << "CookieAuthFile " << d << "/control.cookie\n"
                       << "DisableNetwork 1\n"
                       << "Log notice stdout\n";
  test::Command cmd;
  cmd.argv = {tor, "--defaults-torrc", empty, "-f", torrc};
  cmd.env = {{"HOME", d}};
  test::Child child = test::Child::start(cmd);
  const std::string sock = d + "/control.sock";
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Both the socket and the cookie are awaited, as the test needs the two of them. The loop gives
  // up after 30 seconds, or sooner if the daemon exits.
  while (std::chrono::steady_clock::now() < until && child.running() &&
         !(std::filesystem::exists(sock) && std::filesystem::exists(d + "/control.cookie")))
    std::this_thread::sleep_for(20ms);
  // On failure the daemon's log, which torrc sends to stdout, tells why it didn't start.
  ASSERT_TRUE(std::filesystem::exists(sock)) << child.out_so_far();

  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  {
    // A wrong cookie is refused with tor's reason.
    const std::string wrong = d + "/wrong.cookie";
    // 32 bytes is the right length, so the client's own check lets the file through and the
    // refusal comes from tor.
    std::ofstream(wrong, std::ios::binary) << std::string(32, '\0');
    // tor closes a connection after a failed authentication, so the right cookie is tried on a
    // connection of its own below.
    auto wf = spawn(**rt, ControlConnection::connect(sock));
    auto w = get(wf);
    ASSERT_TRUE(w.ok()) << w.error().one_line();
    auto waf = spawn(**rt, (*w)->authenticate_with_cookie(wrong));
    Status refused = get(waf);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().one_line().starts_with("Tor refused AUTHENTICATE: 515 Authentication failed"))
        << refused.error().one_line();
  }
  {
    auto cf = spawn(**rt, ControlConnection::connect(sock));
    auto conn = get(cf);
    ASSERT_TRUE(conn.ok()) << conn.error().one_line();
    auto c = *conn;

    auto af = spawn(**rt, c->authenticate_with_cookie(d + "/control.cookie"));
    Status auth = get(af);
    ASSERT_TRUE(auth.ok()) << auth.error().one_line();

    auto vf = spawn(**rt, c->command("GETINFO version"));
    auto version = get(vf);
    ASSERT_TRUE(version.ok()) << version.error().one_line();
    EXPECT_EQ(version->status, 250);
    // Only the release series is fixed, so the test passes with whichever 0.4 release is
    // installed.
    EXPECT_TRUE(version->lines.front().starts_with("version=0.4.")) << version->lines.front();
    EXPECT_EQ(version->lines.back(), "OK");

    auto tf = spawn(**rt, c->command("GETINFO config-text"));
    auto text = get(tf);
    ASSERT_TRUE(text.ok()) << text.error().one_line();
    ASSERT_FALSE(text->lines.empty());
    // tor sends the configuration as a data block, so the whole of it sits in the first line of
    // the reply. The search below starts with a newline to match the option at the beginning of a
    // line.
    EXPECT_TRUE(text->lines.front().starts_with("config-text=\n")) << text->lines.front();
    EXPECT_NE(text->lines.front().find("\nDisableNetwork 1"), std::string::npos) << text->lines.front();

    auto bf = spawn(**rt, c->command("SETCONF NoSuchOption=1"));
    auto bad = get(bf);
    ASSERT_FALSE(bad.ok());
    // The code is pinned but tor's wording after it is not.
    EXPECT_TRUE(bad.error().one_line().starts_with("Tor refused SETCONF: 552 ")) << bad.error().one_line();

    // A round trip through tor: quoted_string() escapes the quotes and the backslash, tor undoes
    // it, and GETCONF gives the value back unquoted. Equality shows that both sides agree on the
    // escapes.
    const std::string odd = "a \"b\" \\c";
    auto sf = spawn(**rt, c->command("SETCONF ContactInfo=" + quoted_string(odd)));
    auto set = get(sf);
    ASSERT_TRUE(set.ok()) << set.error().one_line();
    auto gf = spawn(**rt, c->command("GETCONF ContactInfo"));
    auto got = get(gf);
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    EXPECT_EQ(got->lines.front(), "ContactInfo=" + odd);

    auto ef = spawn(**rt, c->subscribe({"STATUS_CLIENT", "HS_DESC"}));
    auto events = get(ef);
    ASSERT_TRUE(events.ok()) << events.error().one_line();
    // With events switched on, commands must still get their own replies. The answer also confirms
    // that the daemon stayed off the network.
    auto nf = spawn(**rt, c->command("GETCONF DisableNetwork"));
    auto net = get(nf);
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net->lines.front(), "DisableNetwork=1");
    // The connection is closed while the runtime that serves it is still running.
    c->close();
  }
  (*rt)->shutdown();
  // SIGTERM asks tor to exit in an orderly way, and the wait gives it up to 20 seconds before the
  // scratch directory goes.
  child.kill(SIGTERM);
  child.wait(20s);
}

}  // namespace
}  // namespace kavro::tor
