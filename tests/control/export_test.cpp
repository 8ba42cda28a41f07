// The export command: the events clients may see, in the order they were
// stored, from a store with versions, history, expirations, removals and
// queued deletions; its filter and history choices; its output and progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "control/export.h"
#include "deletion/pending/pending_deletion.h"
#include "event/event.h"
#include "key/key.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/event_lines.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "support/paths.h"

namespace kavro {
namespace {

constexpr uint64_t kMap = uint64_t{256} << 20;

uint32_t wall_now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}


std::string id_hex(const Bytes& record) { return to_hex(view_of(record).id(), 32); }

// The ids of the event lines, each checked as a whole, signed event.
std::vector<std::string> ids_of_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> ids;
  for (const std::string& line : lines) {
    auto event = Event::from_json(line);
    if (!event) {
      ADD_FAILURE() << "not an event: " << line;
      continue;
    }
    EXPECT_TRUE(signed_as_stored(*event)) << line;
    EXPECT_EQ(event->to_json(), line) << "not in the compact key order";
    ids.push_back(event->id);
  }
  return ids;
}

struct Exported {
  Status status;
  std::string out;
  std::string err;
};

StoreSettings settings() {
  StoreSettings s;
  s.history_max_versions = 2;
  return s;
}

// A database as the relay leaves it, then opened read-only for each export.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  std::string db() const { return (dir_.path() / "db").string(); }

  std::shared_ptr<Store> open_writable() {
    return must(Store::open(db(), kMap, settings(), Store::OpenMode::writable));
  }

  // Stores each record in its own transaction; the outcome codes.
  std::vector<InsertOutcome> store_all(Store& store, const std::vector<Bytes>& records, uint32_t at) {
    std::vector<InsertOutcome> outcomes;
    for (const Bytes& r : records) {
      WriteTxn w = must(store.begin_write());
      std::vector<uint64_t> removed;
      outcomes.push_back(store.insert(w, r, nullptr, at, removed));
      EXPECT_GE(outcomes.back().code, InsertOutcome::stored);
      must(w.commit());
    }
    return outcomes;
  }

  void queue(Store& store, SpecTarget target) {
    const uint64_t watermark = must(current_next_seq(store));
    WriteTxn w = must(store.begin_write());
    (void)must(Pending::queue(store, w, std::move(target), watermark));
    must(w.commit());
    Pending::clear_uncommitted(store);
  }

  Exported run(const ExportOptions& options) {
    auto store = must(Store::open(db(), kMap, settings(), Store::OpenMode::read_only));
    const std::string out_path = (dir_.path() / "out").string();
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    std::FILE* err = std::tmpfile();
    Exported e;
    e.status = run_export(*store, options, out, err);
    ::close(out);
    e.out = test::read_bytes(out_path);
    std::rewind(err);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) e.err.append(buf, n);
    std::fclose(err);
    return e;
  }

  ScratchDir dir_;
};

// Authors and their events; `visible` says what a client would get now.
struct History {
  struct Stored {
    Bytes record;
    bool visible;
    bool kept_version;  // a version the history table keeps
  };
  std::vector<Stored> events;  // in the order stored
  Author a, b, c, d;
};

TEST_F(ExportTest, WritesExactlyWhatClientsSeeInStoredOrder) {
  const uint32_t now = wall_now();
  const uint32_t at = now - 1000;
  History h;
  auto add = [&](Bytes r, bool visible, bool kept = false) { h.events.push_back({std::move(r), visible, kept}); };
  // Notes, one of them picked by a queued deletion.
  for (int i = 0; i < 5; ++i) add(make_record(h.a, 1, at + i, {{"t", "x"}}, fmt::format("note {}", i)), i != 2);
  // Three versions of a profile, of which two are kept: the first is trimmed away.
  add(make_record(h.a, 0, at + 10, {}, "{\"name\":\"one\"}"), false, false);
  add(make_record(h.a, 0, at + 20, {}, "{\"name\":\"two\"}"), true, true);
  add(make_record(h.a, 0, at + 30, {}, "{\"name\":\"three\"}"), true, true);
  // Two versions of an article; the older is kept as history.
  add(make_record(h.b, 30023, at + 40, {{"d", "x"}}, "v1 \"quoted\"\n\ttabbed"), true, true);
  add(make_record(h.b, 30023, at + 50, {{"d", "x"}}, "v2 \\ \x01"), true, true);
  // An event whose expiration has passed, and one that expires later.
  add(make_record(h.c, 1, at + 60, {{"expiration", std::to_string(now - 10)}}, "gone"), false);
  add(make_record(h.c, 1, at + 61, {{"expiration", std::to_string(now + 100000)}}, "later"), true);
  // An author who asked to vanish.
  for (int i = 0; i < 3; ++i) add(make_record(h.d, 1, at + 70 + i, {}, "vanishing"), false);
  // An event removed since (listed in unlinked, its record still kept).
  add(make_record(h.b, 1, at + 80, {}, "removed"), false);

  {
    auto store = open_writable();
    std::vector<Bytes> records;
    for (const auto& e : h.events) records.push_back(e.record);
    auto outcomes = store_all(*store, records, at + 100);
    queue(*store, SeqsTarget{{outcomes[2].seq}});
    queue(*store, VanishTarget{h.d.pk(), now});
    unlink_event(*store, outcomes.back().seq);
    must(store->close());
  }

  std::vector<std::string> visible, versions;
  for (const auto& e : h.events) {
    if (e.visible) visible.push_back(id_hex(e.record));
    if (e.kept_version && e.visible) versions.push_back(id_hex(e.record));
  }

  Exported all = run({});
  ASSERT_TRUE(all.status) << all.status.error().report();
  EXPECT_EQ(ids_of_lines(lines_of(all.out)), visible);
  EXPECT_EQ(all.err, fmt::format("exported {} events\n", visible.size()));

  Exported history = run({std::nullopt, true});
  ASSERT_TRUE(history.status) << history.status.error().report();
  EXPECT_EQ(ids_of_lines(lines_of(history.out)), versions);

  // With history the filter is only checked; a bad one still fails.
  Exported both = run({std::string(R"({"kinds":[1]})"), true});
  ASSERT_TRUE(both.status);
  EXPECT_EQ(ids_of_lines(lines_of(both.out)), versions);
  Exported bad = run({std::string(R"({"kinds":)"), true});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "the filter isn't JSON");
  EXPECT_EQ(bad.out, "");

  // A limit picks the newest of a's notes (the hidden one among them stays
  // out) and they come in stored order, not newest first.
  const std::string a_notes = fmt::format(R"({{"authors":["{}"],"kinds":[1],"limit":3}})", h.a.hex());
  Exported limited = run({a_notes, false});
  ASSERT_TRUE(limited.status) << limited.status.error().report();
  EXPECT_EQ(ids_of_lines(lines_of(limited.out)),
            (std::vector<std::string>{id_hex(h.events[3].record), id_hex(h.events[4].record)}));
  EXPECT_EQ(limited.err, "exported 2 events\n");

  // Without a limit: everything the filter matches that is live.
  Exported vanished = run({fmt::format(R"({{"authors":["{}"]}})", h.d.hex()), false});
  ASSERT_TRUE(vanished.status);
  EXPECT_EQ(vanished.out, "");
  EXPECT_EQ(vanished.err, "exported 0 events\n");
  Exported articles = run({std::string(R"({"kinds":[30023]})"), false});
  ASSERT_TRUE(articles.status);
  // A filter finds the current version only.
  EXPECT_EQ(ids_of_lines(lines_of(articles.out)), (std::vector<std::string>{id_hex(h.events[9].record)}));

  Exported unindexed = run({std::string(R"({"#xyz":["a"]})"), false});
  ASSERT_FALSE(unindexed.status);
  EXPECT_EQ(unindexed.status.error().message(), "unsupported: #xyz is not indexed");
}

TEST_F(ExportTest, AnEmptyDatabaseWritesNothingAndCountsZero) {
  must(open_writable()->close());
  Exported e = run({});
  ASSERT_TRUE(e.status);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "exported 0 events\n");
}

// Many quick (unsigned) records, in batches of one transaction each.
void store_many(Store& store, const std::string& pubkey, uint32_t count, uint32_t at) {
  for (uint32_t from = 0; from < count; from += 5000) {
    WriteTxn w = must(store.begin_write());
    std::vector<uint64_t> removed;
    for (uint32_t i = from; i < std::min(count, from + 5000); ++i) {
      Bytes r = quick_record(pubkey, 1, at + i, {}, fmt::format("event number {} with some words", i));
      ASSERT_EQ(store.insert(w, r, nullptr, at + count, removed).code, InsertOutcome::stored);
    }
    must(w.commit());
  }
}

// The output and the progress share one pipe, read a second late: each
// progress line must come after exactly the lines it counts.
TEST_F(ExportTest, ProgressComesAfterTheLinesItCounts) {
  const std::string pubkey(64, 'a');
  constexpr uint32_t kCount = 25000;
  {
    auto store = open_writable();
    store_many(*store, pubkey, kCount, 1000);
    must(store->close());
  }
  for (bool by_filter : {false, true}) {
    SCOPED_TRACE(by_filter ? "by filter" : "walking events");
    auto store = must(Store::open(db(), kMap, settings(), Store::OpenMode::read_only));
    ExportOptions options;
    if (by_filter) options.filter = R"({"kinds":[1]})";
    Status st;
    const std::string merged =
        on_one_pipe([&](int out, std::FILE* err) { st = run_export(*store, options, out, err); },
                    std::chrono::milliseconds(1200));
    ASSERT_TRUE(st) << st.error().report();

    uint64_t events = 0, progress_lines = 0;
    for (const std::string& line : lines_of(merged)) {
      if (line.starts_with("{")) {
        ++events;
        continue;
      }
      if (line == fmt::format("exported {} events", kCount)) {
        EXPECT_EQ(events, kCount);
        continue;
      }
      unsigned long long n = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "exported %llu events so far", &n), 1) << line;
      EXPECT_EQ(n, events) << "progress before its lines were written";
      // At the end of a transaction of 10000, or of the last one, shorter.
      EXPECT_TRUE(n % 10000 == 0 || n == kCount) << n;
      ++progress_lines;
    }
    EXPECT_EQ(events, kCount);
    // The first transaction of 10000 ends after the reader's delay.
    EXPECT_GE(progress_lines, 1u);
  }
}

TEST_F(ExportTest, AReaderThatGoesAwayEndsTheExportWithSuccess) {
  {
    auto store = open_writable();
    store_many(*store, std::string(64, 'b'), 3000, 1000);
    must(store->close());
  }
  auto store = must(Store::open(db(), kMap, settings(), Store::OpenMode::read_only));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::FILE* err = std::tmpfile();
  Status st = run_export(*store, {}, fds[1], err);
  ::close(fds[1]);
  EXPECT_TRUE(st) << st.error().report();
  // No last line: the count would claim lines nobody got.
  EXPECT_EQ(std::ftell(err), 0);
  std::fclose(err);
}

// The real program: a closed pipe and a reader that stops after one line end
// it with status 0 and no count; before the relay first ran there's nothing
// to export and nothing is made.
TEST_F(ExportTest, TheCommandOnAClosedPipeAndWithoutADatabase) {
  const std::string data = (dir_.path() / "data").string();
  const std::string config = (dir_.path() / "relay.toml").string();
  {
    std::FILE* f = std::fopen(config.c_str(), "w");
    std::fprintf(f, "url = \"wss://relay.example.com\"\ndata_dir = \"%s\"\n", data.c_str());
    std::fclose(f);
  }
  test::Command cmd;
  cmd.argv = {test::relay_binary(), "-c", config, "export"};
  cmd.env = {{"HOME", dir_.path().string()}, {"NO_COLOR", "1"}};
  test::Outcome none = test::run(cmd);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(fmt::format("there's no database in {}/db yet: the relay makes it when it first starts",
                                      data)),
            std::string::npos)
      << none.err;
  EXPECT_FALSE(std::filesystem::exists(data + "/db/data.mdb"));

  {
    auto store = must(Store::open(data + "/db", uint64_t{1} << 30, {}, Store::OpenMode::writable));
    store_many(*store, std::string(64, 'c'), 20000, 1000);
    must(store->close());
  }
  test::Outcome whole = test::run(cmd);
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(lines_of(whole.out).size(), 20000u) << whole.out.substr(0, 300);
  EXPECT_NE(whole.err.find("exported 20000 events\n"), std::string::npos) << whole.err;

  cmd.stdout_pipe_closed = true;
  test::Outcome closed = test::run(cmd);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.err.find("exported"), std::string::npos) << closed.err;

  // A reader that stops after the first line, as head does.
  cmd.stdout_pipe_closed = false;
  cmd.program = "/bin/sh";
  cmd.argv = {"sh", "-c", fmt::format("'{}' -c '{}' export > fifo_out & pid=$!; head -n 1 fifo_out; "
                                      "wait $pid; echo exit=$?",
                                      test::relay_binary(), config)};
  cmd.cwd = dir_.path().string();
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo_out").c_str(), 0600), 0);
  test::Outcome head = test::run(cmd);
  EXPECT_EQ(head.status, 0) << head.err;
  const auto head_lines = lines_of(head.out);
  ASSERT_EQ(head_lines.size(), 2u) << head.out;
  EXPECT_TRUE(Event::from_json(head_lines[0]));
  EXPECT_EQ(head_lines[1], "exit=0");
  EXPECT_EQ(head.err.find("exported"), std::string::npos) << head.err;
}

}  // namespace
}  // namespace kavro
