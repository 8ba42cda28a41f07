// delete and export with a word search, as the real binary runs them with
// search on, beside a running relay and with it stopped: a filter with a
// limit picks what the search run answers (the events the index hasn't
// taken in first under relevance, then the best scored), not the newest; a
// dry run counts exactly that; a deletion through the relay picks through
// its index, and one with the relay stopped through the index on disk,
// removing the events from the store and the index.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/session/messages.h"
#include "support/events.h"
#include "support/free_port.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/serving.h"
#include <skarvel/index.h>
#include <skarvel/reader.h>
#include <skarvel/term.h>
#include <skarvel/term_query.h>

namespace kavro {
namespace {

using namespace std::chrono_literals;

// The live documents of the index at `dir` that hold `seq`.
uint64_t documents_of(const std::string& dir, uint64_t seq) {
  auto index = skarvel::Index::open_at(dir);
  EXPECT_TRUE(index.ok()) << dir;
  if (!index.ok()) return 0;
  auto field = index->schema().get_field("seq");
  auto reader = index->reader_builder().reload_mode(skarvel::ReloadMode::Manual).try_into();
  EXPECT_TRUE(field.ok() && reader.ok());
  if (!field.ok() || !reader.ok()) return 0;
  const skarvel::TermQuery query(skarvel::Term::from_u64(*field, seq), skarvel::RecordOption::Basic);
  auto n = query.count(*reader->searcher());
  return n.ok() ? *n : 0;
}

class WordSearchCommands : public testing::Test {
 protected:
  void SetUp() override { configure(100); }

  // search_commit_ms of `commit_ms`: an hour keeps what is published in the
  // unindexed tail for the whole test.
  void configure(uint64_t commit_ms) {
    t_.write("c.toml", "url = \"ws://127.0.0.1:" + std::to_string(port_) + "/\"\n" +  //
                           "bind = \"127.0.0.1:" + std::to_string(port_) + "\"\nmetrics_bind = \"\"\n" +
                           "data_dir = \"data\"\ntrends_interval = 0\nsearch_commit_ms = " +
                           std::to_string(commit_ms) + "\n");
  }

  test::Command command(std::vector<std::string> args) const {
    test::Command c;
    c.argv = {test::relay_binary(), "-c", "c.toml"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"NO_COLOR", "1"}, {"HOME", home_}};
    c.cwd = t_.path();
    return c;
  }
  test::Outcome run(std::vector<std::string> args) const { return test::run(command(std::move(args))); }

  std::string search_dir() const { return t_.path() + "/data/search"; }

  void import(const std::vector<Event>& events) {
    test::Command c = command({"import", "-"});
    c.stdin_text = json_lines(events);
    test::Outcome o = test::run(c);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }

  // The ids an export with `args` writes, checked to end well.
  std::set<std::string> exported(std::vector<std::string> args) const {
    args.insert(args.begin(), "export");
    test::Outcome o = run(std::move(args));
    EXPECT_EQ(o.status, 0) << o.err;
    std::set<std::string> ids;
    for (size_t at = 0; (at = o.out.find("{\"id\":\"", at)) != std::string::npos; at += 7)
      ids.insert(o.out.substr(at + 7, 64));
    return ids;
  }
  // The last line of a command's standard output (log lines come first).
  std::string result_of(std::vector<std::string> args) const {
    test::Outcome o = run(std::move(args));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const size_t last = o.out.rfind('\n', o.out.size() >= 2 ? o.out.size() - 2 : 0);
    return last == std::string::npos ? o.out : o.out.substr(last + 1);
  }
  std::string dry_run(const std::string& filter) const {
    return result_of({"delete", "--dry-run", "--filter", filter});
  }

  static std::set<std::string> ids(const std::vector<Event>& events) {
    std::set<std::string> out;
    for (const Event& e : events) out.insert(e.id);
    return out;
  }

  test::TempDir t_;
  std::string home_ = t_.mkdir("home");
  uint16_t port_ = test::free_tcp_port();
  Author alice, bob;
  const uint64_t now_ = static_cast<uint64_t>(time(nullptr));
};

TEST_F(WordSearchCommands, ALimitedWordSearchPicksWhatTheSearchRunAnswersWithTheRelayRunningAndStopped) {
  const uint64_t t = now_ - 1000;
  // Seqs 1 to 6 in this order. The older notes say the word most.
  const Event s0 = make_event(alice, 1, t, {}, "lighthouse lighthouse lighthouse");
  const Event s1 = make_event(bob, 1, t + 1, {}, "lighthouse lighthouse");
  const Event m0 = make_event(alice, 1, t + 2, {}, "lighthouse beacon lighthouse here");
  const Event w0 = make_event(alice, 1, t + 10, {}, "a lighthouse somewhere along a long and winding coast road");
  const Event w1 = make_event(bob, 1, t + 11, {}, "we saw one lighthouse from the ferry but mostly fog and grey");
  const Event other = make_event(bob, 1, t + 12, {}, "nothing about the coast at all");
  import({s0, s1, m0, w0, w1, other});
  {
    // Everything imported is committed by the catch-up.
    test::Child relay = test::Child::start(command({"serve"}));
    ASSERT_TRUE(test::wait_until_serving(relay, port_)) << relay.out_so_far() << relay.err_so_far();
    const auto until = std::chrono::steady_clock::now() + test::kDeadline;
    while (documents_of(search_dir(), 5) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    relay.kill(SIGTERM);
    ASSERT_EQ(relay.wait().status, 0);
    ASSERT_EQ(documents_of(search_dir(), 5), 1u);
  }

  const std::string top3 = R"({"search":"lighthouse","limit":3})";
  const std::string every = R"({"search":"lighthouse"})";
  const Event tail0 = make_event(alice, 1, t + 20, {}, "the lighthouse keeper's log, written late");
  {
    configure(3600000);
    test::Child relay = test::Child::start(command({"serve"}));
    ASSERT_TRUE(test::wait_until_serving(relay, port_)) << relay.out_so_far() << relay.err_so_far();
    auto client = test::RawWsClient::connect(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text("[\"EVENT\"," + tail0.to_json() + "]"));
    ASSERT_EQ(client->read_text(), std::optional<std::string>(encode_ok(tail0.id, true, "")));

    // Beside the running relay, its index read from disk and the tail.
    EXPECT_EQ(exported({"--filter", top3}), ids({tail0, s0, s1})) << "not the newest three";
    EXPECT_EQ(dry_run(top3), "would delete 3 events\n");
    EXPECT_EQ(exported({"--filter", every}), ids({s0, s1, m0, w0, w1, tail0}));
    EXPECT_EQ(dry_run(every), "would delete 6 events\n");

    // The relay picks through its own index, and hides them at once.
    EXPECT_TRUE(result_of({"delete", "--filter", top3}).starts_with("queued deletion ")) << top3;
    EXPECT_EQ(exported({"--filter", every}), ids({m0, w0, w1}));
    relay.kill(SIGTERM);
    test::Outcome o = relay.wait();
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }
  // Published within its commit window, tail0 was never committed.
  EXPECT_EQ(documents_of(search_dir(), 7), 0u);

  // With the relay stopped: an event imported now is in the tail too.
  const Event tail1 = make_event(bob, 1, t + 21, {}, "a lighthouse at dawn, short");
  import({tail1});
  const std::string top2 = R"({"search":"lighthouse","limit":2})";
  EXPECT_EQ(exported({"--filter", top2}), ids({tail1, m0}));
  EXPECT_EQ(dry_run(top2), "would delete 2 events\n");
  EXPECT_EQ(result_of({"delete", "--filter", top2}), "deleted 2 events\n");

  EXPECT_EQ(exported({}), ids({w0, w1, other}));
  for (uint64_t seq : {1, 2, 3}) EXPECT_EQ(documents_of(search_dir(), seq), 0u) << seq;
  for (uint64_t seq : {4, 5, 6}) EXPECT_EQ(documents_of(search_dir(), seq), 1u) << seq;
}

}  // namespace
}  // namespace kavro
