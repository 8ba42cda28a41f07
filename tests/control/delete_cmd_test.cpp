// The delete command as the real binary: by filter, age and ids with the
// relay stopped (the events gone, nothing left queued, the store whole), dry
// runs that count and change nothing, a running relay that hides what it
// queued at once, a stand-in relay that is sent every id and whose refusal is
// shown, and arguments refused before anything is opened.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "control/deletions.h"
#include "store/store.h"
#include "support/command_setup.h"
#include "support/events.h"
#include "support/fake_relay.h"
#include "support/process.h"
#include "support/rank_fixture.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMap = uint64_t{256} << 20;
constexpr int kEvents = 60;

// Log lines share standard output: the command's result is its last line.
std::string last_line(const std::string& out) {
  if (!out.ends_with('\n')) return out;
  const size_t start = out.rfind('\n', out.size() - 2);
  return start == std::string::npos ? out : out.substr(start + 1);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Event i: kind 7 when i % 3 == 0, else kind 1; the first 40 are years old,
// the rest a few minutes.
uint16_t kind_of(int i) { return i % 3 == 0 ? 7 : 1; }
bool is_old(int i) { return i < 40; }

class DeleteCommand : public ::testing::Test {

 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    data_ = (dir_.path() / "data").string();
    db_ = data_ + "/db";
    config_ = test::write_command_config(dir_.path(), data_, kMap);
  }

  test::Command command(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) const {
    test::Command c = test::binary_command(config_, dir_.path(), std::move(args));
    c.stdin_text = std::move(in);
    return c;
  }
  test::Outcome run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) const {
    return test::run(command(std::move(args), std::move(in)));
  }

  // A stopped database of kEvents events, made anew.
  void make_database() {
    fs::remove_all(data_);
    fs::create_directories(db_);
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    const Author a, b;
    const uint32_t now = unix_now();
    std::vector<Bytes> records;
    for (int i = 0; i < kEvents; ++i)
      records.push_back(quick_record(i % 2 ? a.hex() : b.hex(), kind_of(i),
                                     is_old(i) ? 1'700'000'000 + i : now - 300 + i, {},
                                     "note " + std::to_string(i)));
    ids_.clear();
    for (const Bytes& r : records) ids_.push_back(to_hex(view_of(r).id(), 32));
    seqs_ = store_records(*store, records, now - 200);
    must(store->close());
  }

  // The events still stored, by index; no deletion is left queued and the
  // store's invariants hold.
  std::set<int> stored_events() {
    std::set<int> out;
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    {
      auto txn = must(store->begin_read());
      for (int i = 0; i < kEvents; ++i)
        if (must(store->live_record(txn, seqs_[i]))) out.insert(i);
    }
    EXPECT_TRUE(must(list_deletions(*store)).empty());
    EXPECT_STORE_OK(store);
    must(store->close());
    return out;
  }

  static std::set<int> events_where(const std::function<bool(int)>& pred) {
    std::set<int> out;
    for (int i = 0; i < kEvents; ++i)
      if (pred(i)) out.insert(i);
    return out;
  }
  static std::set<int> every_event() {
    return events_where([](int) { return true; });
  }

  std::string write_file(const std::string& name, const std::string& text) const {
    const std::string path = (dir_.path() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }

  // The event ids an export lists now.
  std::set<std::string> exported_ids() const {
    test::Outcome o = run({"export"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::set<std::string> out;
    for (const std::string& id : ids_)
      if (contains(o.out, "\"id\":\"" + id + "\"")) out.insert(id);
    return out;
  }

  ScratchDir dir_;
  std::string data_, db_, config_;
  std::vector<uint64_t> seqs_;
  std::vector<std::string> ids_;
};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// By filter, by age, by both and by ids (a file and standard input), with the
// relay stopped: the dry run counts what the deletion then removes and changes
// nothing; the deletion removes exactly that, and leaves nothing queued.
TEST_F(DeleteCommand, OfflineDeletionsRemoveWhatTheirDryRunsCount) {
  const std::string unknown(64, 'a');
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(DeleteCommand&)> args;
    std::function<std::optional<std::string>(DeleteCommand&)> in;
    std::function<bool(int)> deleted;
  };
  const auto no_input = [](DeleteCommand&) -> std::optional<std::string> { return std::nullopt; };
  const std::vector<Case> cases = {
      {"kinds", [](DeleteCommand&) { return std::vector<std::string>{"--filter", R"({"kinds":[7]})"}; }, no_input,
       [](int i) { return kind_of(i) == 7; }},
      {"age", [](DeleteCommand&) { return std::vector<std::string>{"--age", "7776000"}; }, no_input, is_old},
      {"kinds and age",
       [](DeleteCommand&) { return std::vector<std::string>{"--filter", R"({"kinds":[1]})", "--age", "7776000"}; },
       no_input, [](int i) { return kind_of(i) == 1 && is_old(i); }},
      {"limit",
       [](DeleteCommand&) { return std::vector<std::string>{"--filter", R"({"kinds":[1],"limit":5})"}; }, no_input,
       // The newest five of kind 1.
       [](int i) { return kind_of(i) == 1 && i >= 53; }},
      // Blank lines, upper case, a repeat and an id not stored.
      {"id file",
       [&](DeleteCommand& t) {
         const std::string text = "\n" + upper(t.ids_[3]) + "\r\n  " + t.ids_[50] + "  \n\n" + t.ids_[3] + "\n" +
                                  unknown + "\n";
         return std::vector<std::string>{"--ids", t.write_file("ids.txt", text)};
       },
       no_input, [](int i) { return i == 3 || i == 50; }},
      {"ids on standard input", [](DeleteCommand&) { return std::vector<std::string>{"--ids", "-"}; },
       [](DeleteCommand& t) -> std::optional<std::string> { return t.ids_[0] + "\n" + t.ids_[59]; },
       [](int i) { return i == 0 || i == 59; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_database();
    std::vector<std::string> args = {"delete"};
    for (std::string& a : c.args(*this)) args.push_back(std::move(a));
    const std::set<int> gone = events_where(c.deleted);

    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    test::Outcome counted = run(dry, c.in(*this));
    ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
    EXPECT_EQ(last_line(counted.out), fmt::format("would delete {} events\n", gone.size()));
    EXPECT_EQ(stored_events(), every_event());

    test::Outcome done = run(args, c.in(*this));
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(last_line(done.out), fmt::format("deleted {} events\n", gone.size()));
    EXPECT_EQ(stored_events(), events_where([&](int i) { return !gone.contains(i); }));
    test::Outcome listed = run({"deletions"});
    EXPECT_EQ(last_line(listed.out), "no deletions pending\n") << listed.err;
  }
}

// A ranked filter with a limit picks what the ranked query returns: the most
// engaged-with events, and only events with engagement, whatever their age.
TEST_F(DeleteCommand, ARankedFilterCountsExportsAndDeletesWhatTheRankedQueryReturns) {
  make_database();
  const std::pair<int, int64_t> engaged[] = {{1, 3000}, {2, 1000}, {4, 2000}, {5, 500}};
  {
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
    std::vector<RankedRow> rows;
    for (auto [i, count] : engaged) {
      scores.emplace_back(*parse_hex32(ids_[i]), score_record(count));
      rows.push_back({0, kind_of(i), static_cast<uint64_t>(count), seqs_[i]});
    }
    put_scores(*store, scores);
    put_ranked(*store, rows);
    must(store->close());
  }
  const std::string top2 = R"({"kinds":[1],"search":"sort:top","limit":2})";
  test::Outcome counted = run({"delete", "--filter", top2, "--dry-run"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(last_line(counted.out), "would delete 2 events\n");
  counted = run({"delete", "--filter", R"({"kinds":[1],"search":"sort:top","limit":50})", "--dry-run"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(last_line(counted.out), "would delete 4 events\n");

  test::Outcome exported = run({"export", "--filter", top2});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::set<int> listed;
  for (int i = 0; i < kEvents; ++i)
    if (contains(exported.out, "\"id\":\"" + ids_[i] + "\"")) listed.insert(i);
  EXPECT_EQ(listed, (std::set<int>{1, 4}));

  test::Outcome done = run({"delete", "--filter", top2});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(last_line(done.out), "deleted 2 events\n");
  EXPECT_EQ(stored_events(), events_where([](int i) { return i != 1 && i != 4; }));
}

// An empty id list, or blank lines only, counts and deletes nothing.
TEST_F(DeleteCommand, AnEmptyIdListDeletesNothing) {
  make_database();
  for (const std::string& text : {std::string(), std::string("\n  \n\r\n")}) {
    const std::string path = write_file("ids.txt", text);
    test::Outcome counted = run({"delete", "--ids", path, "--dry-run"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(last_line(counted.out), "would delete 0 events\n");
    test::Outcome done = run({"delete", "--ids", path});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(last_line(done.out), "deleted 0 events\n");
  }
  EXPECT_EQ(stored_events(), every_event());
}

// With the relay running: the dry run counts and changes nothing, and what the
// relay queued is gone from an export as soon as the command returns.
TEST_F(DeleteCommand, ARunningRelayHidesWhatItQueuedAtOnce) {
  make_database();
  test::Child relay = test::Child::start(command({"serve"}));
  ASSERT_TRUE(relay.wait_for_out("opened LMDB at")) << relay.out_so_far() << relay.err_so_far();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(db_ + "/control.sock") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(db_ + "/control.sock"));
  const std::set<std::string> all(ids_.begin(), ids_.end());
  ASSERT_EQ(exported_ids(), all);

  test::Outcome counted = run({"delete", "--filter", R"({"kinds":[1]})", "--dry-run"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(last_line(counted.out), fmt::format("would delete {} events\n", events_where([](int i) { return kind_of(i) == 1; }).size()));
  EXPECT_EQ(exported_ids(), all);

  test::Outcome by_filter = run({"delete", "--filter", R"({"kinds":[7]})"});
  ASSERT_EQ(by_filter.status, 0) << by_filter.err;
  EXPECT_TRUE(last_line(by_filter.out).starts_with("queued deletion ")) << by_filter.out;
  EXPECT_TRUE(by_filter.out.ends_with(": what it matches is hidden now, and the relay removes it in the background, "
                                      "saying how it goes in its log\n"))
      << by_filter.out;
  std::set<std::string> left;
  for (int i = 0; i < kEvents; ++i)
    if (kind_of(i) != 7) left.insert(ids_[i]);
  EXPECT_EQ(exported_ids(), left);

  const std::string path = write_file("ids.txt", ids_[1] + "\n" + ids_[2] + "\n");
  test::Outcome by_ids = run({"delete", "--ids", path});
  ASSERT_EQ(by_ids.status, 0) << by_ids.err;
  EXPECT_TRUE(by_ids.out.ends_with(": what it picked is hidden now, and the relay removes it in the background, "
                                   "saying how it goes in its log\n"))
      << by_ids.out;
  left.erase(ids_[1]);
  left.erase(ids_[2]);
  EXPECT_EQ(exported_ids(), left);

  relay.kill(SIGTERM);
  test::Outcome stopped = relay.wait();
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  // Whatever the relay had not removed yet, the store stays whole.
  auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
  EXPECT_STORE_OK(store);
  must(store->close());
}

// The relay is sent the request and every id in order, repeats included, as
// lower-case hex; its refusal is the command's error.
TEST_F(DeleteCommand, TheRelayGetsEveryIdAndItsRefusalIsShown) {
  fs::create_directories(db_);
  std::string got;
  test::FakeRelay relay(db_ + "/control.sock", [&](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    test::send_text(fd, "{\"error\":\"the store is read-only\"}\n");
  });
  const std::string a(64, 'a'), b(64, 'b');
  const std::string path = write_file("ids.txt", upper(a) + "\n" + b + "\n\n" + a + "\n");
  test::Outcome o = run({"delete", "--ids", path});
  // The stand-in's thread wrote `got`: read it once that thread is done.
  relay.closed().wait();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: the relay couldn't delete: the store is read-only\n");
  EXPECT_EQ(got, "{\"delete\":{\"filter\":null,\"age\":null,\"ids\":true}}\n" + a + "\n" + b + "\n" + a + "\n");
}

// The filter text reaches the relay as written, with the age.
TEST_F(DeleteCommand, TheRelayGetsTheFilterAsWritten) {
  fs::create_directories(db_);
  std::string got;
  test::FakeRelay relay(db_ + "/control.sock", [&](int fd) {
    got = test::read_request_line(fd);
    test::send_text(fd, "{\"queued\":9}\n");
  });
  test::Outcome o = run({"delete", "--filter", R"({ "kinds": [1] })", "--age", "60"});
  relay.closed().wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(last_line(o.out), "queued deletion 9: what it matches is hidden now, and the relay removes it in the background, "
                   "saying how it goes in its log\n");
  EXPECT_EQ(got, "{\"delete\":{\"filter\":\"{ \\\"kinds\\\": [1] }\",\"age\":60}}\n");
}

// Bad arguments and id lists are refused before the database is opened or
// the relay asked (no database directory appears).
TEST_F(DeleteCommand, BadArgumentsAreRefusedBeforeAnythingIsOpened) {
  const std::string good(64, 'c');
  const std::string bad_third = write_file("bad.txt", good + "\n" + good + "\nnope\n");
  const std::string not_utf8 = write_file("utf8.txt", good + "\n\xff\xfe\n");
  const std::string missing = (dir_.path() / "missing.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"delete", "--filter", "{"}, "Error: the filter isn't JSON\n\nCaused by:\n"},
      {{"delete", "--filter", "[1]"}, "Error: the filter isn't JSON\n\nCaused by:\n"},
      {{"delete", "--filter", R"({"until":5})", "--age", "10"},
       "Error: --age and a filter with until can't be used together\n"},
      {{"delete", "--ids", bad_third}, "Error: line 3\n\nCaused by:\n    \"nope\" isn't an event id"},
      {{"delete", "--ids", bad_third, "--dry-run"}, "Error: line 3\n\nCaused by:\n"},
      {{"delete", "--ids", not_utf8}, "Error: couldn't read the ids\n\nCaused by:\n"},
      {{"delete", "--ids", missing}, "Error: couldn't open " + missing + "\n\nCaused by:\n"},
  };
  for (const Case& c : cases) {
    test::Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << testing::PrintToString(c.args) << "\n" << o.err;
    EXPECT_FALSE(fs::exists(db_)) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kavro
