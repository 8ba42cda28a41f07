// Maintenance commands against a real relay process: an import through the
// relay whose client, then whose relay, is killed with SIGKILL halfway; the
// round trips of export (plain, --history, --filter with a limit) offline and
// through a relay; an online repack while nostr-tools clients publish and
// subscribe; and cancel of a long deletion through a relay's control socket
// (served in this process, where the test holds the deletion worker).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "control/deletions.h"
#include "control/lock.h"
#include "control/socket.h"
#include "event/event.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/command_setup.h"
#include "support/event_lines.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/scratch_dir.h"
#include "support/serving_writer.h"
#include "support/slowness_lines.h"
#include "support/store_invariants.h"
#include "support/test_store.h"
#include "writer/writer.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMap = uint64_t{1} << 30;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoull(v) : fallback;
}

// The first number after `prefix` in `text`; none when the prefix is absent.
std::optional<uint64_t> number_after(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + prefix.size()));
}

// One database with its own config: the data directory, the binary run on it,
// a relay served from it, and what export makes of it.
class Database {
 public:
  Database(const fs::path& dir, const std::string& name)
      : dir_(dir), data_((dir / name).string()), db_(data_ + "/db") {
    fs::create_directories(dir / (name + "-conf"));
    config_ = test::write_command_config(dir / (name + "-conf"), data_, kMap);
  }

  const std::string& db() const { return db_; }
  std::string socket() const { return db_ + "/control.sock"; }

  test::Command command(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) const {
    test::Command c = test::binary_command(config_, dir_, std::move(args));
    c.stdin_text = std::move(in);
    // Under ThreadSanitizer the relay is checked too, with the suppressions.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) c.env["TSAN_OPTIONS"] = tsan;
    return c;
  }
  test::Outcome run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) const {
    return test::run(command(std::move(args), std::move(in)));
  }

  // The relay, once it serves clients and answers on control.sock; its port.
  test::Child serve(uint16_t& port) const {
    test::Child relay = test::Child::start(command({"serve"}));
    EXPECT_TRUE(relay.wait_for_out("listening on ws://127.0.0.1:")) << relay.out_so_far() << relay.err_so_far();
    port = static_cast<uint16_t>(number_after(relay.out_so_far(), "listening on ws://127.0.0.1:").value_or(0));
    const auto until = std::chrono::steady_clock::now() + test::kDeadline;
    while (relay.running() && !fs::exists(socket()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(socket())) << relay.out_so_far() << relay.err_so_far();
    return relay;
  }

  // SIGTERM, and the relay's orderly end; its log.
  std::string stop(test::Child& relay) const {
    relay.kill(SIGTERM);
    test::Outcome o = relay.wait();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return o.out;
  }

  // What export writes with `args`, checked to end well with its count.
  std::string exported(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), "export");
    test::Outcome o = run(std::move(args));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(contains(o.err, fmt::format("exported {} events\n", lines_of(o.out).size()))) << o.err;
    return o.out;
  }
  // Export writes the id first: taken from there, as a large export is
  // too slow to parse whole.
  std::set<std::string> exported_ids() const {
    std::set<std::string> ids;
    for (const std::string& line : lines_of(exported())) {
      EXPECT_TRUE(line.starts_with("{\"id\":\"")) << line;
      ids.insert(line.substr(7, 64));
    }
    return ids;
  }
  // How many events an export beside a running relay finds now: the lines
  // it writes (a slow export's standard error has "so far" counts first).
  uint64_t count_now() const { return lines_of(exported()).size(); }

  // Opened for writing (recovering what a killed process left), with every
  // invariant holding and no lock left behind.
  void expect_whole() const {
    auto lock = try_lock_database(db_);
    ASSERT_TRUE(lock) << lock.error().report();
    EXPECT_TRUE(lock->has_value()) << "the database lock is still held";
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    EXPECT_STORE_OK(store);
    must(store->close());
  }

 private:
  fs::path dir_;
  std::string data_, db_, config_;
};

class RelayCommands : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  ScratchDir dir_;
  Database db_{dir_.path(), "data"};
};

// ---- import, killed halfway ----

// Unsigned events (imported with --no-verify) of one author: notes, a
// version chain of kind 0 and one of an address, duplicates, deletions of
// earlier notes and a blank line now and then. The deleted notes' ids.
struct KillInput {
  std::vector<std::string> lines;
  std::set<std::string> deleted;
};

KillInput kill_input(uint64_t count, const std::string& pubkey) {
  KillInput in;
  std::vector<std::string> notes;
  auto event = [&](uint16_t kind, uint32_t i, TagList tags, std::string content) {
    Event e;
    e.pubkey = pubkey;
    e.created_at = 1'700'000'000 + i;
    e.kind = kind;
    e.tags = std::move(tags);
    e.content = std::move(content);
    e.id = to_hex(e.compute_id());
    e.sig = std::string(128, 'a');
    return e;
  };
  for (uint32_t i = 0; in.lines.size() < count; ++i) {
    Event e;
    if (i % 50 == 7) {
      e = event(0, i, {}, fmt::format("{{\"name\":\"v{}\"}}", i));
    } else if (i % 50 == 19) {
      e = event(30023, i, {{"d", "post"}}, fmt::format("version {}", i));
    } else if (i % 50 == 33 && notes.size() > 10) {
      const std::string target = notes[notes.size() - 5];
      if (!in.deleted.insert(target).second) continue;
      e = event(5, i, {{"e", target}}, "");
    } else {
      e = event(1, i, {{"t", fmt::format("t{}", i % 13)}}, fmt::format("note {} {}", i, std::string(i % 200, 'n')));
      notes.push_back(e.id);
    }
    in.lines.push_back(e.to_json());
    if (i % 97 == 3) in.lines.push_back(e.to_json());  // here again
    if (i % 211 == 5) in.lines.push_back("");
  }
  return in;
}

std::string joined(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += lines[i] + "\n";
  return text;
}

// The first `n` lines that aren't blank, and the blank ones among them.
std::string first_events(const std::vector<std::string>& lines, uint64_t n) {
  std::string text;
  for (const std::string& l : lines) {
    if (n == 0) break;
    text += l + "\n";
    if (!l.empty()) --n;
  }
  return text;
}

uint64_t event_lines(const std::vector<std::string>& lines) {
  return static_cast<uint64_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); }));
}

// A named pipe the import reads as its file: the test decides when lines
// arrive, so the kill comes halfway for certain.
class Feed {
 public:
  explicit Feed(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
  }
  ~Feed() { close(); }
  const std::string& path() const { return path_; }
  // Waits for the reader to open the pipe.
  bool open() {
    const auto until = std::chrono::steady_clock::now() + test::kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) return ::fcntl(fd_, F_SETFL, 0) == 0;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool write(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Waits until an export beside the relay counts at least `n` events.
bool wait_for_count(const Database& db, uint64_t n) {
  const auto until = std::chrono::steady_clock::now() + test::kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (db.count_now() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A signed note published over WebSocket; whether the relay said OK true.
bool publish(test::RawWsClient& client, const Event& e) {
  if (!client.send_text("[\"EVENT\"," + e.to_json() + "]")) return false;
  for (;;) {
    auto text = client.read_text();
    if (!text) return false;
    if (text->starts_with("[\"OK\",\"" + e.id + "\"")) return contains(*text, "\"" + e.id + "\",true");
  }
}

// The client is killed halfway: the relay handles what it was sent, says so
// in its log, and goes on serving; what it counted is what an import of those
// lines stores in a fresh database. Run again in full, the database ends as a
// run never killed leaves it, the tally adds up and deleted notes stay refused.
TEST_F(RelayCommands, AnImportWhoseClientIsKilledHalfwayKeepsWhatTheRelayCounted) {
  const Author author;
  const KillInput input = kill_input(env_count("KAVRO_RELAY_KILL_EVENTS", 12000), author.hex());
  const std::string whole = test::write_text_file(dir_.path() / "whole.jsonl", joined(input.lines, 0, input.lines.size()));

  Database golden(dir_.path(), "golden");
  test::Outcome golden_run = golden.run({"import", "--no-verify", whole});
  ASSERT_EQ(golden_run.status, 0) << golden_run.err;

  uint16_t port = 0;
  test::Child relay = db_.serve(port);
  {
    Feed feed((dir_.path() / "feed").string());
    test::Child client = test::Child::start(db_.command({"import", "--no-verify", feed.path()}));
    ASSERT_TRUE(feed.open()) << client.err_so_far();
    // More than the client's buffer holds, so the relay has some for certain.
    ASSERT_TRUE(feed.write(joined(input.lines, 0, input.lines.size() * 2 / 3)));
    ASSERT_TRUE(wait_for_count(db_, 1000)) << relay.out_so_far();
    ASSERT_TRUE(client.running()) << client.err_so_far();
    client.kill(SIGKILL);
    client.wait();
  }
  ASSERT_TRUE(relay.wait_for_out(" here already, ")) << relay.out_so_far();
  const std::string log = relay.out_so_far();
  const size_t line_at = log.find("imported ");
  const std::string logged = log.substr(line_at, log.find('\n', line_at) - line_at);
  const uint64_t handled = number_after(logged, "imported ").value();
  const uint64_t refused = number_after(logged, " here already, ").value();
  ASSERT_GT(handled, 0u) << logged;
  ASSERT_LT(handled, event_lines(input.lines)) << logged;
  // Only a line cut by the kill is refused: it was no whole event.
  ASSERT_LE(refused, 1u) << logged;
  const uint64_t whole_lines = handled - refused;

  Database prefix(dir_.path(), "prefix");
  const std::string counted = test::write_text_file(dir_.path() / "counted.jsonl", first_events(input.lines, whole_lines));
  ASSERT_EQ(prefix.run({"import", "--no-verify", counted}).status, 0);
  EXPECT_EQ(db_.exported_ids(), prefix.exported_ids());

  // Still serving: the whole input again, through the relay.
  test::Outcome rerun = db_.run({"import", "--no-verify", whole});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_TRUE(test::import_summary_of(rerun.out).starts_with(fmt::format("imported {} events: ", event_lines(input.lines))))
      << rerun.out;
  EXPECT_EQ(db_.exported_ids(), golden.exported_ids());
  // Each line of a deleted note, repeats too, is refused as deleted.
  const auto deleted_lines = std::count_if(input.lines.begin(), input.lines.end(), [&](const std::string& l) {
    return !l.empty() && input.deleted.count(must(Event::from_json(l)).id) > 0;
  });
  test::Outcome third = db_.run({"import", "--no-verify", whole});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(contains(test::import_summary_of(third.out), fmt::format("  {} refused: deleted\n", deleted_lines)))
      << third.out;
  EXPECT_TRUE(contains(test::import_summary_of(third.out), " 0 stored, ")) << third.out;

  // The connection that went away is nothing to warn about (a loaded
  // machine's slow batches are, and said so).
  const std::string relay_log = test::without_slowness_reports(db_.stop(relay));
  EXPECT_FALSE(contains(relay_log, " WARN ") || contains(relay_log, " ERROR ")) << relay_log;
  db_.expect_whole();
  EXPECT_EQ(db_.exported_ids(), golden.exported_ids());
}

// The relay is killed halfway through an import: what it had acknowledged
// (an earlier import's tally, OKs to a WebSocket client) is all there after
// the store is reopened, the store is whole, the client fails saying so, and
// an import of the whole input then ends as a run never killed.
TEST_F(RelayCommands, AnImportWhoseRelayIsKilledHalfwayLosesNothingAcknowledged) {
  const Author author;
  const KillInput input = kill_input(env_count("KAVRO_RELAY_KILL_EVENTS", 12000), author.hex());
  const size_t first_part = input.lines.size() / 4;
  const std::string whole = test::write_text_file(dir_.path() / "whole.jsonl", joined(input.lines, 0, input.lines.size()));
  const std::string before = test::write_text_file(dir_.path() / "before.jsonl", joined(input.lines, 0, first_part));
  Database golden(dir_.path(), "golden");
  ASSERT_EQ(golden.run({"import", "--no-verify", whole}).status, 0);

  uint16_t port = 0;
  test::Child relay = db_.serve(port);
  test::Outcome acknowledged = db_.run({"import", "--no-verify", before});
  ASSERT_EQ(acknowledged.status, 0) << acknowledged.err;
  const std::set<std::string> imported_before = db_.exported_ids();
  ASSERT_FALSE(imported_before.empty());

  auto ws = test::RawWsClient::connect(port);
  ASSERT_TRUE(ws);
  const Author publisher;
  std::set<std::string> ok_ids;
  for (int i = 0; i < 20; ++i) {
    const Event e = make_event(publisher, 1, unix_now() - 60 + i, {}, fmt::format("published {}", i));
    ASSERT_TRUE(publish(*ws, e));
    ok_ids.insert(e.id);
  }

  Feed feed((dir_.path() / "feed").string());
  test::Child client = test::Child::start(db_.command({"import", "--no-verify", feed.path()}));
  ASSERT_TRUE(feed.open()) << client.err_so_far();
  ASSERT_TRUE(feed.write(joined(input.lines, first_part, input.lines.size() * 3 / 4)));
  ASSERT_TRUE(wait_for_count(db_, imported_before.size() + ok_ids.size() + 1000)) << relay.out_so_far();
  // Publishing beside the import, up to the kill.
  for (int i = 0; i < 5; ++i) {
    const Event e = make_event(publisher, 1, unix_now() - 30 + i, {}, fmt::format("beside {}", i));
    ASSERT_TRUE(publish(*ws, e));
    ok_ids.insert(e.id);
  }
  relay.kill(SIGKILL);
  relay.wait();
  feed.close();
  test::Outcome failed = client.wait();
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  // One line: the failed write to the relay that went away, or its hang-up.
  EXPECT_TRUE(failed.err.starts_with("Error: ") && lines_of(failed.err).size() == 1 &&
              (contains(failed.err, "Broken pipe") || contains(failed.err, "Connection reset") ||
               contains(failed.err, "the relay hung up")))
      << failed.err;

  db_.expect_whole();
  EXPECT_EQ(db_.run({"check"}).status, 0);
  const std::set<std::string> after = db_.exported_ids();
  // Newer versions later in the input may have replaced an imported
  // version, and a deletion later in it an imported note: every other
  // imported event stays.
  std::map<std::string, uint16_t> kinds;
  for (const std::string& l : input.lines) {
    if (l.empty()) continue;
    const Event e = must(Event::from_json(l));
    kinds[e.id] = e.kind;
  }
  for (const std::string& id : imported_before) {
    if ((kinds[id] == 1 && !input.deleted.count(id)) || kinds[id] == 5) {
      EXPECT_TRUE(after.count(id)) << "lost an imported event " << id << " of kind " << kinds[id];
    }
  }
  for (const std::string& id : ok_ids) EXPECT_TRUE(after.count(id)) << "lost a published event " << id;

  // The killed relay's socket file is still there: nobody answers on it, so
  // the import works in this process.
  EXPECT_TRUE(fs::exists(db_.socket()));
  test::Outcome rerun = db_.run({"import", "--no-verify", whole});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_TRUE(test::import_summary_of(rerun.out).starts_with(fmt::format("imported {} events: ", event_lines(input.lines))))
      << rerun.out;
  std::set<std::string> want = golden.exported_ids();
  want.insert(ok_ids.begin(), ok_ids.end());
  EXPECT_EQ(db_.exported_ids(), want);
  db_.expect_whole();

  // A relay started again serves what is there.
  test::Child again = db_.serve(port);
  ASSERT_TRUE(again.running()) << again.out_so_far() << again.err_so_far();
  auto restarted = test::RawWsClient::connect(port);
  ASSERT_TRUE(restarted);
  const Event late = make_event(publisher, 1, unix_now(), {}, "after the restart");
  EXPECT_TRUE(publish(*restarted, late));
  restarted.reset();
  db_.stop(again);
  want.insert(late.id);
  EXPECT_EQ(db_.exported_ids(), want);
}

// ---- export, round trips ----

// What export writes of a database with history (two version chains, one
// version arriving late), expirations (one passed since it was stored), a
// NIP-09 deletion and a deletion queued through the relay, and imported into
// a fresh database: the same bytes again, offline and through a relay; so
// with --history and with a --filter carrying a limit.
TEST_F(RelayCommands, ExportsRoundTripThroughImportByteForByte) {
  const Author a, b, c;
  const uint32_t now = unix_now();
  std::vector<Event> events;
  for (int i = 0; i < 30; ++i) events.push_back(make_event(a, 1, now - 3000 + i * 10, {}, fmt::format("note {}", i)));
  for (int i = 1; i <= 4; ++i) events.push_back(make_event(a, 0, now - 2000 + i, {}, fmt::format("{{\"v\":{}}}", i)));
  events.push_back(make_event(a, 0, now - 2000, {}, "{\"v\":0}"));  // older than what is stored: history only
  for (int i = 0; i < 3; ++i) events.push_back(make_event(b, 30023, now - 1000 + i, {{"d", "post"}}, fmt::format("v{}", i)));
  for (int i = 0; i < 5; ++i) events.push_back(make_event(c, 1, now - 5000 + i, {}, fmt::format("by c {}", i)));
  // Expired from this second on, and stored as of the one before.
  const Event soon = make_event(a, 1, now - 4000, {{"expiration", std::to_string(now)}}, "gone soon");
  const Event later = make_event(a, 1, now - 3999, {{"expiration", std::to_string(now + 86400)}}, "stays a day");
  events.push_back(soon);
  events.push_back(later);
  events.push_back(make_event(a, 5, now - 50, {{"e", events[3].id}}));
  std::string text;
  for (const Event& e : events)
    if (e.id != soon.id) text += e.to_json() + "\n";
  test::Outcome imported = db_.run({"import", "-"}, text);
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(contains(test::import_summary_of(imported.out), fmt::format("imported {} events: {} stored, 1 kept as history only",
                                                             events.size() - 1, events.size() - 2)))
      << imported.out;
  // The import takes the time from the clock, which has passed the expiration
  // already: the expiring note is stored here, as of a second before it.
  {
    auto store = must(Store::open(db_.db(), kMap, StoreSettings{}, Store::OpenMode::writable));
    store_records(*store, {Record::encode(soon, kNoAnalysis)}, now - 1);
    must(store->close());
  }

  uint16_t port = 0;
  test::Child relay = db_.serve(port);
  test::Outcome queued = db_.run({"delete", "--filter", fmt::format(R"({{"authors":["{}"]}})", c.hex())});
  ASSERT_EQ(queued.status, 0) << queued.err;
  ASSERT_TRUE(contains(queued.out, "queued deletion ")) << queued.out;

  const std::string plain = db_.exported();
  const std::string history = db_.exported({"--history"});
  const std::string limit_filter = R"({"kinds":[1],"limit":5})";
  const std::string limited = db_.exported({"--filter", limit_filter});
  db_.stop(relay);

  // What clients see: nothing of c, the expired note and the deleted one left out.
  std::vector<std::string> want_plain;
  for (const Event& e : events)
    if (e.pubkey != c.hex() && e.id != soon.id && e.id != events[3].id) want_plain.push_back(e.id);
  std::vector<std::string> got_plain;
  for (const std::string& line : lines_of(plain)) got_plain.push_back(must(Event::from_json(line)).id);
  EXPECT_EQ(got_plain, want_plain);
  // Every kept version of both addresses, in stored order.
  std::vector<std::string> want_history;
  for (const Event& e : events)
    if (e.kind == 0 || e.kind == 30023) want_history.push_back(e.id);
  std::vector<std::string> got_history;
  for (const std::string& line : lines_of(history)) got_history.push_back(must(Event::from_json(line)).id);
  EXPECT_EQ(got_history, want_history);
  // The five newest notes, in stored order. (The limit is taken before what
  // clients can't see is left out: the hidden and expired notes are older
  // here, so that the five are the same however far the relay got.)
  std::vector<const Event*> notes;
  for (const Event& e : events)
    if (e.kind == 1 && e.pubkey != c.hex() && e.id != soon.id && e.id != events[3].id) notes.push_back(&e);
  std::vector<const Event*> newest = notes;
  std::sort(newest.begin(), newest.end(), [](const Event* x, const Event* y) { return x->created_at > y->created_at; });
  newest.resize(5);
  std::vector<std::string> want_limited;
  for (const Event* e : notes)
    if (std::find(newest.begin(), newest.end(), e) != newest.end()) want_limited.push_back(e->id);
  std::vector<std::string> got_limited;
  for (const std::string& line : lines_of(limited)) got_limited.push_back(must(Event::from_json(line)).id);
  EXPECT_EQ(got_limited, want_limited);

  struct Trip {
    std::string name;
    const std::string* out;
    std::vector<std::string> export_args;
  };
  const std::vector<Trip> trips = {
      {"plain", &plain, {}},
      {"history", &history, {"--history"}},
      {"limited", &limited, {"--filter", limit_filter}},
  };
  for (const Trip& t : trips) {
    SCOPED_TRACE(t.name);
    Database fresh(dir_.path(), "fresh-" + t.name);
    const std::string file = test::write_text_file(dir_.path() / (t.name + ".jsonl"), *t.out);
    test::Outcome in = fresh.run({"import", file});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_TRUE(contains(test::import_summary_of(in.out), " 0 here already, 0 refused\n")) << in.out;
    EXPECT_EQ(fresh.exported(t.export_args), *t.out);
  }

  // Through a relay: the import goes over control.sock, the exports beside it.
  Database served(dir_.path(), "served");
  uint16_t served_port = 0;
  test::Child other = served.serve(served_port);
  const std::string file = test::write_text_file(dir_.path() / "through.jsonl", plain);
  test::Outcome through = served.run({"import", file});
  ASSERT_EQ(through.status, 0) << through.err;
  EXPECT_TRUE(contains(test::import_summary_of(through.out), " 0 here already, 0 refused\n")) << through.out;
  EXPECT_EQ(served.exported(), plain);
  EXPECT_EQ(served.exported({"--history"}), history);
  EXPECT_EQ(served.exported({"--filter", limit_filter}), limited);
  const std::string log = served.stop(other);
  EXPECT_TRUE(contains(log, "importing events")) << log;
  served.expect_whole();
}

// ---- repack and cancel on a served database ----

// A stopped database of `n` unsigned notes of kind `kind` by one author, and
// `others` of kind 7 by another, made in this process; their ids.
std::vector<std::string> fill(const Database& db, uint64_t n, uint64_t others) {
  auto store = must(Store::open(db.db(), kMap, StoreSettings{}, Store::OpenMode::writable));
  const Author a, b;
  std::vector<Bytes> records;
  for (uint64_t i = 0; i < n + others; ++i)
    records.push_back(quick_record(i < n ? a.hex() : b.hex(), i < n ? 1 : 7, 1'700'000'000 + i,
                                   {{"t", fmt::format("t{}", i % 17)}}, fmt::format("filled {}", i)));
  std::vector<std::string> ids;
  for (const Bytes& r : records) ids.push_back(to_hex(view_of(r).id(), 32));
  for (size_t at = 0; at < records.size(); at += 5000) {
    std::vector<Bytes> part(records.begin() + static_cast<long>(at),
                            records.begin() + static_cast<long>(std::min(records.size(), at + 5000)));
    store_records(*store, part, 1'700'100'000);
  }
  must(store->close());
  return ids;
}

// Both environments repacked through the relay while nostr-tools clients
// publish and a subscription watches: every OK'd note is stored and was
// delivered live, nothing stored before is lost, and the store reopens whole.
TEST_F(RelayCommands, RepackThroughTheRelayWhileClientsPublishAndSubscribe) {
  const uint64_t n = env_count("KAVRO_REPACK_LOAD_EVENTS", 20000);
  const std::vector<std::string> filled = fill(db_, n, 0);
  uint16_t port = 0;
  test::Child relay = db_.serve(port);

  const std::string ready = (dir_.path() / "ready").string(), stop = (dir_.path() / "stop").string();
  test::ScriptRun load;
  std::atomic<bool> ended{false};
  std::thread clients([&] {
    load = test::run_e2e_script(fmt::format("publish_load.mjs {} '{}' '{}' 2", port, ready, stop));
    ended.store(true);
  });
  const auto until = std::chrono::steady_clock::now() + test::kDeadline;
  while (!fs::exists(ready) && !ended.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const bool loaded = fs::exists(ready);
  uint64_t before = 0, after = 0;
  std::vector<test::Outcome> repacks;
  if (loaded) {
    std::this_thread::sleep_for(200ms);
    before = db_.count_now();
    repacks.push_back(db_.run({"repack", "--threads", "2"}));
    repacks.push_back(db_.run({"repack", "--bodies"}));
    after = db_.count_now();
  }
  test::write_text_file(stop, "stop\n");
  clients.join();
  KAVRO_REQUIRE_SCRIPT_RAN(load);
  ASSERT_TRUE(loaded) << load.out;
  ASSERT_EQ(load.status, 0) << load.out;

  for (const test::Outcome& o : repacks) {
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "repacked ") && contains(o.out, ", the writer waiting ")) << o.out;
    EXPECT_FALSE(o.err.empty()) << "no progress from the relay";
  }
  EXPECT_GT(after, before) << "nothing was published while the repacks ran";

  std::set<std::string> ok, live;
  for (const std::string& line : lines_of(load.out)) {
    if (line.starts_with("ok ")) ok.insert(line.substr(3));
    else if (line.starts_with("live ")) live.insert(line.substr(5));
    else ADD_FAILURE() << line;
  }
  ASSERT_FALSE(ok.empty());
  for (const std::string& id : ok) EXPECT_TRUE(live.count(id)) << "the subscription missed " << id;

  const std::set<std::string> stored = db_.exported_ids();
  for (const std::string& id : ok) EXPECT_TRUE(stored.count(id)) << "lost a published note " << id;
  for (const std::string& id : filled) ASSERT_TRUE(stored.count(id)) << "lost a stored note " << id;
  EXPECT_EQ(stored.size(), filled.size() + ok.size());

  db_.stop(relay);
  db_.expect_whole();
  EXPECT_EQ(db_.run({"check"}).status, 0);
  EXPECT_EQ(db_.exported_ids(), stored);
}

// The writer with its deletion worker and the control server, as serve runs
// them, in this process and with the database lock held: the commands reach
// them over control.sock as they reach a relay, and the test can hold the
// worker's turns, which no fail point reaches in a relay process of its own.
class RelayHere {
 public:
  explicit RelayHere(const std::string& db) : lock_(must(try_lock_database(db))), path_(control_socket_path(db)) {
    EXPECT_TRUE(lock_.has_value()) << "the database lock is held elsewhere";
    rt_ = must(Runtime::build());
    store_ = must(Store::open(db, kMap, StoreSettings{}, Store::OpenMode::writable));
    writer_.emplace(test::start_serving_writer(store_, join_));
    ControlListener listener = must(bind_control_socket(*rt_, path_));
    served_ = asio::co_spawn(io_context(*rt_),
                             serve_control(std::move(listener), ControlServices{rt_.get(), *writer_, store_, nullptr}, stop_),
                             asio::use_future);
  }
  // The stop in serve's order: the control server and its file, then the
  // writer, which closes the store.
  ~RelayHere() {
    stop_.cancel();
    EXPECT_EQ(served_.wait_for(test::kDeadline), std::future_status::ready);
    remove_control_socket(path_);
    Writer::stop(*writer_, join_);
    writer_.reset();
    store_.reset();
    rt_->shutdown();
  }
  RelayHere(const RelayHere&) = delete;
  RelayHere& operator=(const RelayHere&) = delete;

  // What `deletions` lists now.
  std::string deletions() const { return deletions_text(must(list_deletions(*store_))); }

 private:
  std::optional<DatabaseLock> lock_;
  std::string path_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  std::optional<Writer> writer_;
  WriterJoin join_;
  CancelToken stop_;
  std::future<void> served_;
};

// A long deletion queued through the relay and cancelled partway: cancel
// prints its line, the relay refuses a second cancel and an unknown id in its
// own words, nothing is left queued, what wasn't removed is shown again, and
// the relay, left to go on, removes none of it.
TEST_F(RelayCommands, CancelThroughTheRelayStopsALongDeletion) {
  const uint64_t n = env_count("KAVRO_CANCEL_EVENTS", 5000);
  const std::vector<std::string> filled = fill(db_, n, 100);
  const std::set<std::string> notes(filled.begin(), filled.begin() + static_cast<long>(n));
  std::optional<test::TurnGate> gate(std::in_place);
  std::optional<RelayHere> relay(std::in_place, db_.db());

  test::Outcome queued = db_.run({"delete", "--filter", R"({"kinds":[1]})"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  const std::optional<uint64_t> id = number_after(queued.out, "queued deletion ");
  ASSERT_TRUE(id) << queued.out;
  // A turn at a time until it has removed some (a turn removes at most a
  // thousand), then held there: partway for certain when the cancel comes.
  const auto until = std::chrono::steady_clock::now() + test::kDeadline;
  std::string stage = relay->deletions();
  uint64_t removed = 0;
  while (removed == 0 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(gate->pass_one()) << "the worker took no further turn: " << stage;
    stage = relay->deletions();
    removed = number_after(stage, "  removed ").value_or(0);
  }
  ASSERT_GT(removed, 0u) << stage;
  ASSERT_LT(removed, n) << stage;
  test::Outcome listing = db_.run({"deletions"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(contains(listing.out, fmt::format("  removed {} of {} events\n", removed, n))) << listing.out;
  test::Outcome cancelled = db_.run({"cancel", std::to_string(*id)});
  ASSERT_EQ(cancelled.status, 0) << cancelled.out << cancelled.err;
  EXPECT_TRUE(cancelled.out.ends_with(
      fmt::format("cancelled deletion {}: what it hadn't removed yet is shown again\n", *id)))
      << cancelled.out;

  for (const uint64_t refused : {*id, *id + 1000}) {
    test::Outcome o = db_.run({"cancel", std::to_string(refused)});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.err, fmt::format("Error: no deletion {} is pending\n", refused));
  }
  test::Outcome listed = db_.run({"deletions"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.ends_with("no deletions pending\n")) << listed.out;

  const std::set<std::string> shown = db_.exported_ids();
  const std::set<std::string> all(filled.begin(), filled.end());
  uint64_t notes_shown = 0;
  for (const std::string& e : shown) {
    ASSERT_TRUE(all.count(e)) << e;
    notes_shown += notes.count(e);
  }
  EXPECT_EQ(notes_shown, n - removed) << "what the deletion hadn't removed isn't all shown again";
  EXPECT_EQ(shown.size() - notes_shown, 100u);

  // Its turns let go, the relay goes on serving and removes nothing more: a
  // later deletion runs to its end beside the cancelled one's notes.
  gate.reset();
  test::Outcome again = db_.run({"delete", "--filter", R"({"kinds":[7]})"});
  ASSERT_EQ(again.status, 0) << again.err;
  stage = relay->deletions();
  const auto done_by = std::chrono::steady_clock::now() + test::kDeadline;
  while (stage != "no deletions pending\n" && std::chrono::steady_clock::now() < done_by) {
    std::this_thread::sleep_for(10ms);
    stage = relay->deletions();
  }
  EXPECT_EQ(stage, "no deletions pending\n");
  relay.reset();
  db_.expect_whole();
  std::set<std::string> want;
  for (const std::string& e : shown)
    if (notes.count(e)) want.insert(e);
  EXPECT_EQ(db_.exported_ids(), want);
}

}  // namespace
}  // namespace kavro
