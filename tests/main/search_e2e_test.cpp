// NIP-50 searches end to end: the relay as scripts/run.sh starts it (its
// config, its fixed loopback ports), nostr-tools clients publishing a corpus
// and searching it (e2e/search_e2e.mjs, which checks every answer against an
// oracle of its own). The same searches run while nothing is indexed yet
// (the unindexed tail answers alone), after a restart has committed it all,
// with a second batch left unindexed beside it (the index and the tail
// answer together), and once the indexer of a running relay has committed
// and reloaded; a search also stays open after EOSE for a new event. With
// search off, a word search is refused. On a corpus with engagement, the
// ranked sorts with words and COUNTs with search equal the script's oracle,
// and `delete --dry-run` and `export` with a word-search filter select what
// the REQ returns, beside the serving relay and with it stopped.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/node_script.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_sh_relay.h"
#include "support/serving.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = test::kRunShPort;
// The relay offers no way to hold the index's commits, so the tail's steps
// run under a commit window of an hour, which no run of them comes near even
// on a slow loaded machine: the window the first event opens is committed by
// the relay's stop, and whatever a stop left out by the catch-up of the next
// start. The test still checks the backlog around those steps. No trend
// labels among the events.
const std::string kHeldConfig = "search_commit_ms = 3600000\ntrends_interval = 0\n";
// A running relay's indexer commits within a moment.
const std::string kPromptConfig = "search_commit_ms = 100\ntrends_interval = 0\n";
// The script's searches, and its REQ of a search beside a plain filter.
constexpr size_t kSearches = 27;
// The script's ranked searches and its counts.
constexpr size_t kRankedChecks = 18 + 15;

class SearchEndToEnd : public testing::Test {
 protected:
  // run.sh's relay with `extra` in its config, once it serves.
  test::Child serve(const std::string& extra) {
    auto relay = test::start_run_sh_relay(t_, extra);
    EXPECT_TRUE(test::wait_until_serving(relay, kPort)) << relay.out_so_far() << relay.err_so_far();
    return relay;
  }

  void stop(test::Child& relay) {
    relay.kill(SIGTERM);
    test::Outcome o = relay.wait();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
  }

  // The script's lines, run against the relay on run.sh's port.
  std::vector<std::string> script(const std::string& args) {
    const auto run = test::run_e2e_script("search_e2e.mjs " + std::to_string(kPort) + " " + args);
    EXPECT_TRUE(run.unavailable.empty()) << run.unavailable;
    EXPECT_EQ(run.status, 0) << args << ": " << run.out;
    return test::lines_of(run.out);
  }

  // The lines of the script run with `args`: `checks` lines ending in "ok",
  // then every event the relay sent verified.
  void expect_all_ok(const std::string& args, size_t checks, const test::Child& relay) {
    const auto lines = script(args);
    ASSERT_EQ(lines.size(), checks + 1) << testing::PrintToString(lines) << relay.out_so_far();
    for (size_t i = 0; i < checks; ++i) EXPECT_TRUE(lines[i].ends_with(" ok")) << lines[i];
    const std::string& verified = lines.back();
    ASSERT_TRUE(verified.starts_with("verified ")) << verified;
    const std::string counts = verified.substr(9);
    const size_t of = counts.find(" of ");
    ASSERT_NE(of, std::string::npos) << verified;
    EXPECT_EQ(counts.substr(0, of), counts.substr(of + 4)) << verified;
    EXPECT_NE(counts.substr(0, of), "0") << verified;
  }

  // The searches of one state of the index.
  void expect_searches_ok(const std::string& where, const test::Child& relay) {
    SCOPED_TRACE("the index holding " + where);
    expect_all_ok("query " + corpus_ + " " + where, kSearches, relay);
  }

  // The ranked sorts and counts of one state of the index.
  void expect_ranked_ok(const std::string& where, const test::Child& relay) {
    SCOPED_TRACE("the index holding " + where);
    expect_all_ok("ranked " + ranked_, kRankedChecks, relay);
  }

  // `searches` while the index lacks the last `unindexed` events stored,
  // before and after them: those were answered by the tail.
  template <typename Searches>
  void with_tail_of(uint64_t unindexed, const std::string& what, const test::Child& relay, Searches searches) {
    ASSERT_EQ(search_backlog(), std::optional<uint64_t>(unindexed)) << relay.out_so_far();
    searches();
    ASSERT_EQ(search_backlog(), std::optional<uint64_t>(unindexed))
        << "the index committed before the " << what << " ended: their orders were not the tail's\n"
        << relay.out_so_far();
  }

  // The sample of the search backlog (events stored but not yet searchable
  // through the index); none when the metrics don't answer.
  std::optional<uint64_t> search_backlog() {
    auto http = test::HttpClient::connect(test::kRunShMetricsPort);
    if (!http || !http->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
    auto answer = http->read_answer();
    if (!answer || answer->status != 200) return std::nullopt;
    const std::string sample = "kavro_relay_backlog{work=\"search\"} ";
    const size_t at = answer->body.find(sample);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(answer->body.substr(at + sample.size()));
  }

  bool wait_for_backlog(uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + test::kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (search_backlog() == std::optional<uint64_t>(n)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One filter the commands select with: how many events its REQ returned,
  // and how many a deletion by it removes (replaced versions go with the
  // current ones).
  struct Selection {
    std::string name;
    std::string returned;
    std::string deleted;
    std::string filter;
  };

  // The script's "<name> <n> <d> <filter>" lines.
  std::vector<Selection> selections(const test::Child& relay) {
    std::vector<Selection> out;
    for (const std::string& line : script("selections " + ranked_)) {
      std::vector<size_t> spaces;
      for (size_t at = line.find(' '); at != std::string::npos && spaces.size() < 3; at = line.find(' ', at + 1))
        spaces.push_back(at);
      EXPECT_EQ(spaces.size(), 3u) << line << relay.out_so_far();
      if (spaces.size() != 3) continue;
      auto field = [&](size_t i) { return line.substr(spaces[i] + 1, spaces[i + 1] - spaces[i] - 1); };
      EXPECT_NE(field(0), "bad") << line << relay.out_so_far();
      out.push_back({line.substr(0, spaces[0]), field(0), field(1), line.substr(spaces[2] + 1)});
    }
    return out;
  }

  // The relay binary on run.sh's config, not serving.
  test::Outcome command(std::vector<std::string> args) {
    test::Command c;
    c.argv = {test::relay_binary(), "-c", "data/kavro-relay.toml"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"NO_COLOR", "1"}, {"HOME", t_.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    c.cwd = t_.path();
    return test::run(c);
  }

  // A dry run counts what the REQ returned (and the versions it replaced),
  // and an export writes it.
  void expect_commands_select(const std::vector<Selection>& picked, const std::string& relay_is) {
    for (const Selection& s : picked) {
      SCOPED_TRACE(s.name + " " + s.filter + ", " + s.returned + " returned, the relay " + relay_is);
      const test::Outcome dry = command({"delete", "--filter", s.filter, "--dry-run"});
      EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
      // The log shares standard output; the count is the last line.
      const auto said = test::lines_of(dry.out);
      ASSERT_FALSE(said.empty()) << dry.err;
      EXPECT_EQ(said.back(), "would delete " + s.deleted + " events") << dry.out << dry.err;
      const test::Outcome exported = command({"export", "--filter", s.filter});
      EXPECT_EQ(exported.status, 0) << exported.err;
      const std::string lines = "export-" + s.name + ".jsonl";
      t_.write(lines, exported.out);
      EXPECT_EQ(script("exported " + ranked_ + " " + s.name + " " + t_.path() + "/" + lines),
                (std::vector<std::string>{"exported ok"}));
    }
  }

  test::TempDir t_;
  const std::string corpus_ = t_.path() + "/corpus.jsonl";
  const std::string ranked_ = t_.path() + "/ranked.jsonl";
};

TEST_F(SearchEndToEnd, WordSearchesEqualTheOracleFromTheTailTheIndexAndBothAcrossRestarts) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  {
    auto relay = serve(kHeldConfig);
    ASSERT_TRUE(wait_for_backlog(0)) << relay.out_so_far();
    ASSERT_EQ(script("publish " + corpus_), (std::vector<std::string>{"published 30 of 30"})) << relay.out_so_far();
    // Nothing committed yet, before the searches and after them: the tail
    // alone answered.
    ASSERT_NO_FATAL_FAILURE(with_tail_of(30, "tail's searches", relay, [&] { expect_searches_ok("tail", relay); }));
    stop(relay);
  }
  {
    auto relay = serve(kHeldConfig);
    ASSERT_TRUE(wait_for_backlog(0)) << relay.out_so_far();
    expect_searches_ok("index", relay);
    EXPECT_EQ(script("info"), (std::vector<std::string>{"nip50 yes"}));
    // A second batch the index doesn't hold yet: a note newer and one older
    // than the indexed ones, a profile replacing an indexed one, the deletion
    // of an indexed note.
    ASSERT_EQ(script("more " + corpus_), (std::vector<std::string>{"published 4 of 4"})) << relay.out_so_far();
    ASSERT_NO_FATAL_FAILURE(with_tail_of(4, "mixed searches", relay, [&] { expect_searches_ok("mixed", relay); }));
    stop(relay);
  }
  // New events committed by the running indexer, its reader reloaded.
  auto relay = serve(kPromptConfig);
  ASSERT_TRUE(wait_for_backlog(0)) << relay.out_so_far();
  EXPECT_EQ(script("live " + corpus_), (std::vector<std::string>{"live ok"})) << relay.out_so_far();
  ASSERT_TRUE(wait_for_backlog(0)) << relay.out_so_far();
  expect_searches_ok("index", relay);
  stop(relay);
}

TEST_F(SearchEndToEnd, RankedSortsAndCountsWithWordsEqualTheOracleAndTheCommandsSelectWhatTheReqReturns) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  {
    auto relay = serve(kHeldConfig);
    ASSERT_TRUE(wait_for_backlog(0)) << relay.out_so_far();
    const auto published = script("engage " + ranked_);
    ASSERT_EQ(published.size(), 1u) << testing::PrintToString(published) << relay.out_so_far();
    const std::string& line = published.front();
    const size_t of = line.find(" of ");
    ASSERT_TRUE(line.starts_with("published ") && of != std::string::npos) << line;
    ASSERT_EQ(line.substr(10, of - 10), line.substr(of + 4)) << line << relay.out_so_far();
    const uint64_t stored = std::stoull(line.substr(of + 4));
    ASSERT_NO_FATAL_FAILURE(with_tail_of(stored, "tail's searches", relay, [&] { expect_ranked_ok("tail", relay); }));
    stop(relay);
  }
  auto relay = serve(kHeldConfig);
  ASSERT_TRUE(wait_for_backlog(0)) << relay.out_so_far();
  expect_ranked_ok("index", relay);
  const auto picked = selections(relay);
  ASSERT_FALSE(picked.empty());
  expect_commands_select(picked, "serving");
  stop(relay);
  expect_commands_select(picked, "stopped");
}

TEST_F(SearchEndToEnd, WithSearchOffWordsAreRefusedConditionsStillAnswerAndNip50IsNotListed) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  auto relay = serve("search = false\ntrends_interval = 0\n");
  EXPECT_EQ(script("off"), (std::vector<std::string>{
                               "words 0 closed unsupported: search is not enabled",
                               "excluded 0 closed unsupported: search is not enabled",
                               "conditions media eose",
                           }))
      << relay.out_so_far();
  EXPECT_EQ(script("info"), (std::vector<std::string>{"nip50 no"}));
  stop(relay);
}

}  // namespace
}  // namespace kavro
