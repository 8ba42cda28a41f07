// The relay end to end as scripts/run.sh starts it (its config, its fixed
// loopback port), driven by nostr-tools clients: publish, stored and live
// events, COUNT, AUTH for a protected kind, the information document, and the
// write-policy plugin road with a real plugin process, the trend labels and
// NIP-85 assertions the relay signs itself, and the ranked sorts beside the
// delete command's count of them.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/node_script.h"
#include "support/process.h"
#include "support/raw_ws_client.h"
#include "support/run_sh_relay.h"
#include "support/serving.h"
#include "support/paths.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = test::relay_binary();
const std::string kSource = test::source_dir();
constexpr uint16_t kPort = test::kRunShPort;
using test::lines_of;

class ServeEndToEnd : public testing::Test {
 protected:
  // scripts/run.sh's config, with `extra` after it.
  test::Child start(const std::string& extra) { return test::start_run_sh_relay(t_, extra); }

  bool serving(test::Child& relay) { return test::wait_until_serving(relay, kPort); }

  void stop(test::Child& relay) {
    relay.kill(SIGTERM);
    test::Outcome o = relay.wait();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
  }

  test::TempDir t_;
};

TEST_F(ServeEndToEnd, NostrToolsPublishesSubscribesCountsAuthenticatesAndReadsTheDocument) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  auto relay = start("auth_kinds = [4]\n");
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  const auto run = test::run_e2e_script("serve_e2e.mjs " + std::to_string(kPort));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out << relay.out_so_far();
  EXPECT_EQ(lines[0], "published ok ");
  EXPECT_EQ(lines[1], "stored 1 eose");
  EXPECT_EQ(lines[2], "live from the second");
  EXPECT_EQ(lines[3], "count 1");
  EXPECT_EQ(lines[4], "closed auth-required: auth-protected kinds require an authors or #p filter");
  EXPECT_EQ(lines[5], "auth ok ");
  EXPECT_EQ(lines[6], "protected 0 eose");
  EXPECT_TRUE(lines[7].starts_with("info ")) << lines[7];
  EXPECT_EQ(lines[7].find("failed"), std::string::npos) << lines[7];
  EXPECT_NE(lines[7].find("42"), std::string::npos) << "NIP-42 among the supported NIPs: " << lines[7];
  EXPECT_EQ(run.status, 0);
  stop(relay);
}

TEST_F(ServeEndToEnd, ThePluginRoadAcceptsRejectsAndShadowRejectsAsTheScriptAnswers) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  auto relay = start("write_policy_plugin = \"node " + kSource + "/e2e/content_plugin.mjs\"\n");
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  const auto run = test::run_e2e_script("serve_e2e.mjs " + std::to_string(kPort) + " plugin");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{
                                   "accept ok ",
                                   "reject failed blocked: not wanted here",
                                   "shadow ok ok",
                                   "kept accept",
                               }))
      << run.out << relay.out_so_far();
  stop(relay);
}


TEST_F(ServeEndToEnd, TrendLabelsAndAssertionsAreTheRelaysOwnSignedEventsAsNostrToolsReadsThem) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  auto relay = start("trends_interval = 1\n");
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  const std::string said = "the relay's pubkey is ";
  const std::string out = relay.out_so_far();
  const size_t at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string pubkey = out.substr(at + said.size(), 64);
  const auto run = test::run_e2e_script("trends_nip85.mjs " + std::to_string(kPort) + " " + pubkey);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out << relay.out_so_far();
  EXPECT_EQ(lines[0], "labels ok");
  EXPECT_EQ(lines[1], "user ok");
  EXPECT_EQ(lines[2], "event ok");
  // Every label and assertion verifies.
  EXPECT_TRUE(lines[3].starts_with("verified ")) << lines[3];
  const std::string counts = lines[3].substr(9);
  const size_t of = counts.find(" of ");
  ASSERT_NE(of, std::string::npos) << lines[3];
  EXPECT_EQ(counts.substr(0, of), counts.substr(of + 4)) << lines[3];
  EXPECT_GE(std::stoul(counts.substr(0, of)), 3u) << lines[3];
  EXPECT_EQ(run.status, 0);
  stop(relay);
}

TEST_F(ServeEndToEnd, RankedSortsAnswerInTheOrderTheirScoresGiveAndDeleteCountsWhatTheReqReturns) {
  const auto probe = test::run_e2e_script("-e 0");
  KAVRO_REQUIRE_SCRIPT_RAN(probe);
  auto relay = start("");
  ASSERT_TRUE(serving(relay)) << relay.out_so_far() << relay.err_so_far();
  const auto run = test::run_e2e_script("ranked_sorts.mjs " + std::to_string(kPort));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out << relay.out_so_far();
  EXPECT_EQ(lines[0], "hot ok");
  EXPECT_EQ(lines[1], "distinct ok");
  // Eight notes have engagement: the script's own count, not the relay's.
  EXPECT_EQ(lines[2], "top 8");
  // hot's 8, distinct's 4 and top's 8, each verified.
  EXPECT_EQ(lines[3], "verified 20 of 20");
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(lines[2].starts_with("top ")) << lines[2];

  // A dry run only reads, so it runs beside the serving relay.
  test::Command c;
  c.argv = {kBinary, "-c", "data/kavro-relay.toml", "delete", "--filter",
            R"({"kinds":[1],"search":"sort:top","limit":100})", "--dry-run"};
  c.env = {{"NO_COLOR", "1"}, {"HOME", t_.path()}};
  c.cwd = t_.path();
  const test::Outcome dry = test::run(c);
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The log shares standard output; the count is the last line.
  const auto said = lines_of(dry.out);
  ASSERT_FALSE(said.empty()) << dry.err;
  EXPECT_EQ(said.back(), "would delete " + lines[2].substr(4) + " events") << dry.out << dry.err;
  stop(relay);
}

}  // namespace
}  // namespace kavro
