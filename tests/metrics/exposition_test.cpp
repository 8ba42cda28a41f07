// The registry as Prometheus text: the number format, the three family
// writers, the writer's CPU family, and a whole rendering after real writes,
// checked line by line and by promtool.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "query/search_port.h"
#include "support/events.h"
#include "support/metrics_support.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// Checks the metrics text from its smallest piece upwards: single numbers against a table and
// random values, then the family writers on hand-made samples, then whole renderings of a scratch
// store. The two helpers split a rendering into lines and pick out one family's samples, so tests
// can compare complete lines. The counters and the writer's thread id are shared by the whole
// process, while the store is new for each rendering test. Event counts can therefore be exact,
// but write and phase counts are compared with what the registry itself reports.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and gives no empty last line for text that ends in one: "a\nb\n"
  // yields two lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sample lines of one family (without HELP and TYPE), in order.
std::vector<std::string> samples_of(const std::string& text, const std::string& family) {
  std::vector<std::string> out;
  const std::string name = "kavro_relay_" + family;
  for (const std::string& line : lines_of(text)) {
    // Searching back from position 0 can match only at the start of the line, so HELP and TYPE
    // lines, which start with '#', are passed over although they hold the name.
    if (line.rfind(name, 0) != 0) continue;
    // The name must end here, at a space or an opening brace. Without this check "commit_seconds"
    // would also collect the _bucket, _sum and _count lines. A line that stops right after the
    // name gets '\0' and is skipped.
    const char next = line.size() > name.size() ? line[name.size()] : '\0';
    if (next == ' ' || next == '{') out.push_back(line);
  }
  return out;
}

// ---- numbers ----

TEST(MetricNumbers, AreTheShortestRoundTripDigitsInFixedNotation) {
  struct Case {
    double value;
    const char* text;
  };
  // Large values show that the digits are the shortest ones, padded with zeros.
  // 18446744073709551615.0 is held as 18446744073709551616; the 17 digits 18446744073709552 are
  // enough to read it back, so the text ends in 000.
  const std::vector<Case> cases = {
      {5, "5"},
      {0, "0"},
      {1, "1"},
      {60, "60"},
      {1234567, "1234567"},
      {0.25, "0.25"},
      {0.0025, "0.0025"},
      {0.001, "0.001"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-05, "0.00001"},
      {2.5e-06, "0.0000025"},
      {123.456, "123.456"},
      {-3, "-3"},
      {-0.5, "-0.5"},
      {9007199254740992.0, "9007199254740992"},
      {1e21, "1000000000000000000000"},
      {1.5e22, "15000000000000000000000"},
      {18446744073709551615.0, "18446744073709552000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing the texts lets NaN sit in the same table, since as a value it's unequal even to
  // itself.
  for (const Case& c : cases) EXPECT_EQ(metric_number(c.value), c.text) << "for " << c.value;
}

TEST(MetricNumbers, ReadBackAsTheSameValueAndNeverUseExponents) {
  // The fixed seed repeats the same values from run to run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> exponent(-30, 30);
  // The two limits give the longest fixed texts: more than 320 decimal places for denorm_min and
  // 309 digits for max. 0.1 + 0.2 needs 17 significant digits, 0.30000000000000004.
  std::vector<double> values = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                0.1 + 0.2, 1.0 / 3};
  // The exponent is drawn, not the value, so tiny and huge magnitudes are equally likely. Values
  // drawn evenly up to 1e30 would nearly all be huge. Even turns are negative.
  for (int i = 0; i < 2000; ++i) values.push_back(std::pow(10.0, exponent(rng)) * (i % 2 ? 1 : -1));
  for (double v : values) {
    const std::string text = metric_number(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Exact equality is meant here: a text that reads back as a neighbouring double has lost a
    // digit.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// ---- the family writers ----

TEST(MetricFamilies, ACounterOfFiveRendersAsFiveUnderItsHelpAndType) {
  std::string out;
  // Labels arrive already quoted as name="value"; write_family only puts the braces round them.
  const MetricSample samples[] = {{"result=\"accepted\"", 5}, {"result=\"duplicate\"", 12}};
  write_family(out, "events_total", "Events received, by what became of them.", "counter", samples);
  EXPECT_EQ(out,
            "# HELP kavro_relay_events_total Events received, by what became of them.\n"
            "# TYPE kavro_relay_events_total counter\n"
            "kavro_relay_events_total{result=\"accepted\"} 5\n"
            "kavro_relay_events_total{result=\"duplicate\"} 12\n");

  out.clear();
  // A sample without labels is written without braces, and a gauge may be negative.
  const MetricSample gauge[] = {{"", -2}};
  write_family(out, "connections", "Open WebSocket connections.", "gauge", gauge);
  EXPECT_EQ(out,
            "# HELP kavro_relay_connections Open WebSocket connections.\n"
            "# TYPE kavro_relay_connections gauge\n"
            "kavro_relay_connections -2\n");
}

TEST(MetricFamilies, APairOfOnePointFiveSecondsRendersItsCountThenItsSeconds) {
  std::string out;
  // One base name and one phrase make two families. "req" becomes reqs_total and
  // req_seconds_total, and 1,500,000 microseconds become 1.5 seconds.
  write_count_and_seconds(out, "req", "REQ queries", PairSample{3, 1'500'000});
  EXPECT_EQ(out,
            "# HELP kavro_relay_reqs_total REQ queries.\n"
            "# TYPE kavro_relay_reqs_total counter\n"
            "kavro_relay_reqs_total 3\n"
            "# HELP kavro_relay_req_seconds_total Time spent on REQ queries, in total.\n"
            "# TYPE kavro_relay_req_seconds_total counter\n"
            "kavro_relay_req_seconds_total 1.5\n");
}

TEST(MetricFamilies, AHistogramOfOneTwoSecondObservationCountsFromTheBucketOfFive) {
  Histogram h;
  // No bound lies between 1 and 5, so 2 s is first counted under le="5" and then in each wider
  // bucket.
  h.observe(2s);
  std::string out;
  write_histogram(out, "write_latency_seconds", "Time from handing an event to the writer to hearing back.", h);
  EXPECT_EQ(out,
            "# HELP kavro_relay_write_latency_seconds Time from handing an event to the writer to hearing back.\n"
            "# TYPE kavro_relay_write_latency_seconds histogram\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.001\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.0025\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.005\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.01\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.025\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.05\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.1\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"0.25\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"1\"} 0\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"5\"} 1\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"15\"} 1\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"60\"} 1\n"
            "kavro_relay_write_latency_seconds_bucket{le=\"+Inf\"} 1\n"
            "kavro_relay_write_latency_seconds_sum 2\n"
            "kavro_relay_write_latency_seconds_count 1\n");
}

TEST(MetricFamilies, HistogramBucketsAreCumulativeAndInfCountsWhatLiesPastSixtySeconds) {
  Histogram h;
  // Half a millisecond falls under 0.001, the two of 3 ms under 0.005 and 0.3 s under 1, so the
  // running counts go 1, 3, 4. 61 s is past the last bound and only brings +Inf to 5. The sum is
  // 0.0005 + 0.006 + 0.3 + 61 = 61.3065.
  for (std::chrono::nanoseconds d : {500us, 3000us, 3000us, 300000us, 61000000us}) h.observe(d);
  std::string out;
  write_histogram(out, "commit_seconds", "x", h);
  const std::vector<std::string> want = {
      "kavro_relay_commit_seconds_bucket{le=\"0.001\"} 1",  "kavro_relay_commit_seconds_bucket{le=\"0.0025\"} 1",
      "kavro_relay_commit_seconds_bucket{le=\"0.005\"} 3",  "kavro_relay_commit_seconds_bucket{le=\"0.01\"} 3",
      "kavro_relay_commit_seconds_bucket{le=\"0.025\"} 3",  "kavro_relay_commit_seconds_bucket{le=\"0.05\"} 3",
      "kavro_relay_commit_seconds_bucket{le=\"0.1\"} 3",    "kavro_relay_commit_seconds_bucket{le=\"0.25\"} 3",
      "kavro_relay_commit_seconds_bucket{le=\"1\"} 4",      "kavro_relay_commit_seconds_bucket{le=\"5\"} 4",
      "kavro_relay_commit_seconds_bucket{le=\"15\"} 4",     "kavro_relay_commit_seconds_bucket{le=\"60\"} 4",
      "kavro_relay_commit_seconds_bucket{le=\"+Inf\"} 5",   "kavro_relay_commit_seconds_sum 61.3065",
      "kavro_relay_commit_seconds_count 5",
  };
  // Twelve finite bounds and +Inf.
  EXPECT_EQ(samples_of(out, "commit_seconds_bucket").size(), 13u);
  std::vector<std::string> got = lines_of(out);
  // Drops the HELP and TYPE lines, leaving the samples.
  got.erase(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, want);

  // An observation caught between its bucket and the total never puts +Inf
  // under the last bound.
  Histogram torn;
  // The fields are set by hand because observe() would raise both. The finite buckets then add up
  // to 2 while the total still says 1, and the larger number has to win.
  torn.buckets[0] = 2;
  torn.count = 1;
  out.clear();
  write_histogram(out, "commit_seconds", "x", torn);
  EXPECT_EQ(samples_of(out, "commit_seconds_bucket").back(), "kavro_relay_commit_seconds_bucket{le=\"+Inf\"} 2");
  // _count follows the +Inf bucket, not the stored total of 1, as the format needs the two to be
  // equal.
  EXPECT_EQ(samples_of(out, "commit_seconds_count").back(), "kavro_relay_commit_seconds_count 2");
}

// ---- whole renderings ----

class Rendering : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_test_store(dir_.path()); }
  // The thread id belongs to the process, not to the fixture; left set, it would carry over into
  // the next test's renderings.
  void TearDown() override { writer_phases().set_writer_thread(0); }

  std::string render() {
    auto text = render_metrics(*store_);
    // ASSERT macros return without a value and can't be used in a function that returns one. The
    // failure is recorded and the caller goes on with an empty text.
    if (!text) ADD_FAILURE() << text.error().one_line();
    return text ? *text : std::string();
  }

  // Declared before the store so that it's destroyed after it: the fixture lets go of the store
  // first.
  ScratchDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(Rendering, HasNoCpuFamilyBeforeTheWriterThreadIsKnownNorWhenItsStatFileIsGone) {
  writer_phases().set_writer_thread(0);
  std::string text = render();
  EXPECT_EQ(text.find("writer_cpu_seconds_total"), std::string::npos) << "not even HELP or TYPE";

  // A thread id this process has no task for.
  writer_phases().set_writer_thread(std::numeric_limits<uint32_t>::max());
  text = render();
  EXPECT_EQ(text.find("writer_cpu_seconds_total"), std::string::npos);

  // The test's own thread stands in for the writer. It's alive during the rendering, so its CPU
  // times can be read.
  writer_phases().set_writer_thread(static_cast<uint32_t>(::syscall(SYS_gettid)));
  text = render();
  const std::vector<std::string> cpu = samples_of(text, "writer_cpu_seconds_total");
  ASSERT_EQ(cpu.size(), 2u) << text;
  // Only the labels are compared, since the CPU times differ from run to run.
  EXPECT_EQ(cpu[0].rfind("kavro_relay_writer_cpu_seconds_total{mode=\"user\"} ", 0), 0u);
  EXPECT_EQ(cpu[1].rfind("kavro_relay_writer_cpu_seconds_total{mode=\"system\"} ", 0), 0u);
  // Right after writer_busy_seconds.
  const size_t busy = text.find("# HELP kavro_relay_writer_busy_seconds");
  const size_t cpu_at = text.find("# HELP kavro_relay_writer_cpu_seconds_total");
  // The space after the name keeps the search from stopping at a longer name that begins the same
  // way.
  const size_t queue = text.find("# HELP kavro_relay_write_queue ");
  EXPECT_LT(busy, cpu_at);
  EXPECT_LT(cpu_at, queue);
}

TEST_F(Rendering, WritesEveryFamilyInOrderWithTheStoresValues) {
  Author alice;
  store_records(*store_, {make_record(alice, 1, 1000), make_record(alice, 1, 1001), make_record(alice, 7, 1002)},
                1700000000);
  // With no writer thread known the CPU family is left out, which makes the list of families below
  // exact.
  writer_phases().set_writer_thread(0);
  const std::string text = render();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  // Every family once, in the registry's order; nothing but HELP, TYPE and samples.
  std::vector<std::string> helps;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // Takes the word after "# HELP ", which is 7 characters long: the family name up to the next
      // space.
      helps.push_back(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.rfind("# TYPE ", 0) != 0) {
      EXPECT_EQ(line.rfind("kavro_relay_", 0), 0u) << line;
      // The search starts at the last space, so it covers the value alone; names and labels may
      // well contain an "e".
      EXPECT_EQ(line.find_first_of("eE", line.rfind(' ')), std::string::npos) << line;
    }
  }
  std::vector<std::string> want;
  for (const ExposedFamily& f : exposed_families())
    if (f.name != "writer_cpu_seconds_total") want.push_back("kavro_relay_" + f.name);
  EXPECT_EQ(helps, want);

  EXPECT_EQ(samples_of(text, "stored_events"), std::vector<std::string>{"kavro_relay_stored_events 3"});
  EXPECT_EQ(samples_of(text, "backlog"),
            (std::vector<std::string>{"kavro_relay_backlog{work=\"wot\"} 0", "kavro_relay_backlog{work=\"rank\"} 0"}))
      << "no search sample while search is off";
  const auto used = samples_of(text, "lmdb_used_bytes");
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].rfind("kavro_relay_lmdb_used_bytes{env=\"main\"} ", 0), 0u);
  EXPECT_EQ(used[1].rfind("kavro_relay_lmdb_used_bytes{env=\"bodies\"} ", 0), 0u);
  const std::string map_bytes = std::to_string(kTestMapSize);
  EXPECT_EQ(samples_of(text, "lmdb_map_bytes"),
            (std::vector<std::string>{"kavro_relay_lmdb_map_bytes{env=\"main\"} " + map_bytes,
                                      "kavro_relay_lmdb_map_bytes{env=\"bodies\"} " + map_bytes}));
  EXPECT_EQ(samples_of(text, "writer_phases_total").size(), 8u);
  // Index 7 is the merge phase. Its count belongs to the process and may include earlier tests, so
  // the expected number is read from the registry.
  EXPECT_EQ(samples_of(text, "writer_phases_total")[7], "kavro_relay_writer_phases_total{phase=\"merge\"} " +
                                                            metric_number(metrics().sample(Family::writer_phases, 7)));
}

// An index as far as a test says.
class FixedSearchPort final : public SearchPort {
 public:
  explicit FixedSearchPort(uint64_t next) : next_(next) {}
  // The backlog is worked out from this answer: the first seq the index hasn't taken yet.
  uint64_t indexed_up_to() const override { return next_; }
  const std::vector<uint16_t>& text_excluded_kinds() const override { return none_; }
  Result<std::vector<SearchHit>> search(const Store&, Txn&, const Filter&, uint64_t, uint32_t) const override {
    // The searches find nothing; they are here because the interface requires them.
    return std::vector<SearchHit>{};
  }
  Status add_search_matches(const Store&, Txn&, const Filter&, absl::flat_hash_set<uint64_t>&) const override {
    return {};
  }

 private:
  std::vector<uint16_t> none_;
  uint64_t next_;
};

TEST_F(Rendering, TheSearchBacklogIsTheStoresNextSeqLessTheIndexsFlooredAtZero) {
  Author alice;
  // Seqs 1 to 3: the store's next_seq is 4.
  store_records(*store_, {make_record(alice, 1, 1000), make_record(alice, 1, 1001), make_record(alice, 1, 1002)},
                1700000000);
  // The backlog is a plain difference from 4. Index 0 therefore gives 4, one more than the three
  // events, because seqs start at 1. Index 9 must give 0, where an unsigned 4 - 9 would wrap round
  // to a huge number.
  struct Case {
    uint64_t indexed_up_to;
    const char* backlog;
  };
  // A fresh index (0), one behind, caught up, and ahead of the store's
  // snapshot (a commit between the two reads).
  for (const Case& c : {Case{0, "4"}, Case{3, "1"}, Case{4, "0"}, Case{9, "0"}}) {
    SCOPED_TRACE(c.indexed_up_to);
    const FixedSearchPort index(c.indexed_up_to);
    // Passing the port is what adds the "search" sample; render() passes none.
    auto text = render_metrics(*store_, &index);
    ASSERT_TRUE(text) << text.error().one_line();
    EXPECT_EQ(samples_of(*text, "backlog"),
              (std::vector<std::string>{"kavro_relay_backlog{work=\"wot\"} 0", "kavro_relay_backlog{work=\"rank\"} 0",
                                        std::string("kavro_relay_backlog{work=\"search\"} ") + c.backlog}));
  }
}

// promtool is the scraper's own reading of the format: a rendering after real
// writes through the writer thread must pass its format and lint checks.
TEST_F(Rendering, PassesPromtoolsCheckAfterWritesThroughTheWriter) {
  std::string text;
  uint64_t writes = 0;
  {
    // The rendering has to happen inside this block: the CPU family needs the writer's thread to
    // be running still.
    test::RunningWriter writer(store_);
    Author bob;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(writer.write(make_record(bob, 1, 2000 + i)));
    // Counted over the whole process, so earlier tests may have added to it and only a lower bound
    // is checked. It's read after the last write, so the latency histogram in the text must show
    // the same number.
    writes = metrics().pair(Family::write).count;
    EXPECT_GE(writes, 20u);
    text = render();
  }
  // The store is this test's own, so exactly the 20 events written here are in it.
  EXPECT_EQ(samples_of(text, "stored_events"), std::vector<std::string>{"kavro_relay_stored_events 20"});
  EXPECT_EQ(samples_of(text, "writer_cpu_seconds_total").size(), 2u) << "the writer thread is running";
  EXPECT_EQ(samples_of(text, "write_latency_seconds_count"),
            std::vector<std::string>{"kavro_relay_write_latency_seconds_count " + std::to_string(writes)});
  EXPECT_PROMTOOL_ACCEPTS(text);
}

}  // namespace
}  // namespace kavro
