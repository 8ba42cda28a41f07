// The program's commands with search on, as the real binary runs them: serve
// opens the search index and its indexer makes what is published searchable
// (the metrics' search backlog falls to 0), an index that can't be opened
// stops serve, and an import or an offline delete that removes events takes
// their documents out of the index. The index is read back through the
// engine after each command, one `seq` term at a time.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/session/messages.h"
#include "support/events.h"
#include "support/free_port.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/serving.h"
#include "support/paths.h"
#include <skarvel/index.h>
#include <skarvel/reader.h>
#include <skarvel/term.h>
#include <skarvel/term_query.h>

namespace kavro {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = test::relay_binary();

// How many live documents of the index at `dir` hold each seq of [1, last].
std::map<uint64_t, uint64_t> documents_by_seq(const std::string& dir, uint64_t last) {
  auto index = skarvel::Index::open_at(dir);
  EXPECT_TRUE(index.ok()) << dir;
  if (!index.ok()) return {};
  auto field = index->schema().get_field("seq");
  EXPECT_TRUE(field.ok());
  auto reader = index->reader_builder().reload_mode(skarvel::ReloadMode::Manual).try_into();
  EXPECT_TRUE(reader.ok());
  if (!field.ok() || !reader.ok()) return {};
  const auto searcher = reader->searcher();
  std::map<uint64_t, uint64_t> docs;
  for (uint64_t seq = 1; seq <= last; ++seq) {
    const skarvel::TermQuery query(skarvel::Term::from_u64(*field, seq), skarvel::RecordOption::Basic);
    auto n = query.count(*searcher);
    EXPECT_TRUE(n.ok()) << seq;
    docs[seq] = n.ok() ? *n : 0;
  }
  return docs;
}

// The value of the search backlog's sample in a metrics text; none without one.
std::optional<uint64_t> search_backlog(const std::string& metrics) {
  const std::string sample = "kavro_relay_backlog{work=\"search\"} ";
  const size_t at = metrics.find(sample);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(metrics.substr(at + sample.size()));
}

class SearchCommands : public testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_tcp_port();
    metrics_port_ = test::free_tcp_port();
    home_ = t_.mkdir("home");
    // Commits every 100 ms; no trend labels among the test's events.
    t_.write("c.toml", "url = \"ws://127.0.0.1:" + std::to_string(port_) + "/\"\n" +  //
                           "bind = \"127.0.0.1:" + std::to_string(port_) + "\"\n" +
                           "metrics_bind = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" +
                           "data_dir = \"data\"\nsearch_commit_ms = 100\ntrends_interval = 0\n");
  }

  test::Command command(std::vector<std::string> args) const {
    test::Command c;
    c.argv = {kBinary, "-c", "c.toml"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"NO_COLOR", "1"}, {"HOME", home_}};
    c.cwd = t_.path();
    return c;
  }

  std::string search_dir() const { return t_.path() + "/data/search"; }

  std::string metrics_text() {
    auto http = test::HttpClient::connect(metrics_port_);
    if (!http || !http->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
    auto answer = http->read_answer();
    return answer && answer->status == 200 ? answer->body : "";
  }

  // Polls the metrics until the index has caught up with the store.
  bool wait_until_indexed() {
    const auto until = std::chrono::steady_clock::now() + test::kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (search_backlog(metrics_text()) == std::optional<uint64_t>(0)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // serve until everything stored is indexed, then SIGTERM; its log.
  std::string serve_until_indexed() {
    auto relay = test::Child::start(command({"serve"}));
    EXPECT_TRUE(test::wait_until_serving(relay, port_)) << relay.out_so_far() << relay.err_so_far();
    EXPECT_TRUE(wait_until_indexed()) << metrics_text() << relay.out_so_far();
    relay.kill(SIGTERM);
    test::Outcome o = relay.wait();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return o.out;
  }

  void import(const std::vector<Event>& events) {
    test::Command c = command({"import", "-"});
    c.stdin_text = json_lines(events);
    test::Outcome o = test::run(c);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }

  // Whether an export prints the event: whether it is live in the store.
  bool exported(const Event& e) {
    test::Outcome o = test::run(command({"export"}));
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out.find("{\"id\":\"" + e.id + "\"") != std::string::npos;
  }

  test::TempDir t_;
  std::string home_;
  uint16_t port_ = 0;
  uint16_t metrics_port_ = 0;
  Author alice, bob;
  const uint64_t now_ = static_cast<uint64_t>(time(nullptr));
};

TEST_F(SearchCommands, ServeIndexesWhatIsPublishedAndItsSearchBacklogFallsToZero) {
  auto relay = test::Child::start(command({"serve"}));
  ASSERT_TRUE(test::wait_until_serving(relay, port_)) << relay.out_so_far() << relay.err_so_far();
  auto client = test::RawWsClient::connect(port_);
  ASSERT_TRUE(client);
  const std::vector<Event> events = {
      make_event(alice, 1, now_, {}, "the first note about lighthouses"),
      make_event(alice, 0, now_, {}, R"({"name":"alice","about":"keeps lighthouses"})"),
      make_event(bob, 1, now_, {{"t", "lighthouse"}}, "a second note #lighthouse"),
  };
  for (const Event& e : events) {
    ASSERT_TRUE(client->send_text("[\"EVENT\"," + e.to_json() + "]"));
    ASSERT_EQ(client->read_text(), std::optional<std::string>(encode_ok(e.id, true, "")));
  }
  ASSERT_TRUE(wait_until_indexed()) << metrics_text() << relay.out_so_far();
  relay.kill(SIGTERM);
  test::Outcome o = relay.wait();
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("INFO kavro_relay: opened the search index at " + search_dir() + "\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("not available"), std::string::npos) << o.out;
  // Seqs from 1 in the order stored; nothing past them.
  const std::map<uint64_t, uint64_t> expected = {{1, 1}, {2, 1}, {3, 1}, {4, 0}};
  EXPECT_EQ(documents_by_seq(search_dir(), 4), expected);
}

// Rebuilding it would throw away a whole index over what may be a passing
// fault; serve stops instead and leaves it on disk.
TEST_F(SearchCommands, AnIndexThatCantBeOpenedEndsServeAndStaysOnDisk) {
  const std::string meta = t_.write("data/search/meta.json", "{ not json");
  test::Outcome o = test::run(command({"serve"}), test::kDeadline);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(o.err.starts_with("Error: Could not open the search index at " + search_dir())) << o.err;
  EXPECT_EQ(o.out.find("listening on"), std::string::npos) << o.out;
  struct stat st;
  EXPECT_EQ(stat(meta.c_str(), &st), 0) << "the index was removed";
}

// An import replaces a profile and brings a NIP-09 deletion; a later offline
// delete removes a note (and finishes the NIP-09 deletion if the import's
// writer left it queued). After each command no removed event keeps a
// document, and the next serve indexes what was added without bringing the
// removed ones back.
TEST_F(SearchCommands, AnImportAndAnOfflineDeleteLeaveNoRemovedEventInTheIndex) {
  const Event note_a = make_event(alice, 1, now_ - 100, {}, "a note alice takes back");
  const Event profile = make_event(alice, 0, now_ - 100, {}, R"({"name":"alice"})");
  const Event note_b = make_event(bob, 1, now_ - 100, {}, "a note the operator deletes");
  const Event note_c = make_event(bob, 1, now_ - 90, {}, "a note that stays");
  import({note_a, profile, note_b, note_c});
  serve_until_indexed();
  const std::map<uint64_t, uint64_t> all_four = {{1, 1}, {2, 1}, {3, 1}, {4, 1}};
  ASSERT_EQ(documents_by_seq(search_dir(), 4), all_four) << "seqs 1 to 4 in the order imported";

  const Event renamed = make_event(alice, 0, now_ - 50, {}, R"({"name":"alice l."})");
  const Event take_back = make_event(alice, 5, now_ - 50, {{"e", note_a.id}}, "");
  import({renamed, take_back});
  {
    auto docs = documents_by_seq(search_dir(), 4);
    EXPECT_EQ(docs[2], 0u) << "the replaced profile keeps its document";
    const bool a_live = exported(note_a);
    EXPECT_EQ(docs[1], a_live ? 1u : 0u) << "note a is " << (a_live ? "" : "not ") << "stored";
    EXPECT_EQ(docs[3], 1u);
    EXPECT_EQ(docs[4], 1u);
  }

  test::Outcome deleted = test::run(command({"delete", "--filter", "{\"ids\":[\"" + note_b.id + "\"]}"}));
  ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  // Its log lines come first; the result is the last line.
  const size_t last_line = deleted.out.rfind('\n', deleted.out.size() - 2);
  EXPECT_TRUE(deleted.out.substr(last_line + 1).starts_with("deleted ")) << deleted.out;
  EXPECT_FALSE(exported(note_a));
  EXPECT_FALSE(exported(note_b));
  const std::map<uint64_t, uint64_t> after_delete = {{1, 0}, {2, 0}, {3, 0}, {4, 1}};
  EXPECT_EQ(documents_by_seq(search_dir(), 4), after_delete);

  // The catch-up reads the store from the index's next_seq: the new profile
  // comes in, the removed events whose records still wait don't.
  serve_until_indexed();
  const auto docs = documents_by_seq(search_dir(), 7);
  for (uint64_t seq : {1, 2, 3}) EXPECT_EQ(docs.at(seq), 0u) << seq;
  EXPECT_EQ(docs.at(4), 1u);
  EXPECT_EQ(docs.at(5), 1u) << "the new profile";
  EXPECT_EQ(docs.at(7), 0u);
}

}  // namespace
}  // namespace kavro
