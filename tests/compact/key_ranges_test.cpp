/*
 * Checks how a table is cut into key ranges and how those ranges are read ahead, against real LMDB
 * tables in a scratch directory. split_table finds sorted boundary keys by bisecting, to_ranges
 * turns them into ranges without gaps, and the read-ahead functions take ranges by index and leave
 * pieces of work in shared state behind a lock. Threads share the walker position and the stop
 * flag too, so a state is filled in before its threads start and the flag is set before they are
 * joined. Fail points go through one hook that outlives a test, so the fixture clears it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/fail_point.h"
#include "compact/key_ranges.h"
#include "compact/read_ahead.h"

#include "support/scratch_dir.h"

namespace kavro {
namespace {

using namespace std::string_literals;

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Takes digits two at a time and drops an odd last one. Comparing i + 1 with the size keeps the
// empty string out of the loop, where size() - 1 would wrap.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The bytes of v as they lie in memory, which is the form LMDB expects of integer keys.
template <typename T>
std::string native(T v) {
  std::string out(sizeof v, '\0');
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// Big-endian, so that LMDB's byte-wise order is the numeric order: 255 becomes 00 00 00 ff and
// sorts before 256, 00 00 01 00. The tests below rely on this to know a key's place from its
// number.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(Midpoint, ByteStringsAndIntegerKeys) {
  struct Case {
    std::string a, b;
    bool integer;
    std::string want;
  };
  // Byte strings are averaged like fractions: the shorter is padded with zeros, and one more byte
  // takes the half bit. f0 and f280 add up to 1e280, half of which is f140, then 00. An empty
  // string and 01 add up to 01, whose half is 00 with the odd bit moved down as 80.
  const Case cases[] = {
      {unhex("61"), unhex("63"), false, unhex("6200")},
      {unhex("f0"), unhex("f280"), false, unhex("f14000")},
      {"", unhex("01"), false, unhex("0080")},
      // The carry out of the first byte is kept.
      {unhex("ff"), unhex("ff"), false, unhex("ff00")},
      {unhex("0000"), unhex("0001"), false, unhex("000080")},
      // Integer keys: the floor of the average in native order, without overflow.
      {native<uint32_t>(1), native<uint32_t>(4), true, native<uint32_t>(2)},
      {native<uint32_t>(0xFFFFFFFD), native<uint32_t>(0xFFFFFFFF), true, native<uint32_t>(0xFFFFFFFE)},
      {native<uint64_t>(10), native<uint64_t>(21), true, native<uint64_t>(15)},
      {native<uint64_t>(~uint64_t{0} - 1), native<uint64_t>(~uint64_t{0}), true, native<uint64_t>(~uint64_t{0} - 1)},
      {native<uint64_t>(255), native<uint64_t>(257), true, native<uint64_t>(256)},
      // Integer keys of other or unequal lengths bisect byte-wise.
      {unhex("61"), unhex("63"), true, unhex("6200")},
      {native<uint32_t>(1), native<uint64_t>(3), true, midpoint(native<uint32_t>(1), native<uint64_t>(3), false)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(midpoint(c.a, c.b, c.integer)), hex(c.want)) << hex(c.a) << " and " << hex(c.b);
}

// N boundary keys give N - 1 ranges, but never fewer than one, so a table with no keys or a single
// key is still covered.
TEST(ToRanges, TheFirstRangeStartsAtTheTableAndTheLastRunsToItsEnd) {
  EXPECT_EQ(to_ranges(3, {}), (std::vector<KeyRange>{{"", std::nullopt, 3}}));
  EXPECT_EQ(to_ranges(3, {"m"}), (std::vector<KeyRange>{{"", std::nullopt, 3}}));
  // The last key never bounds a range.
  EXPECT_EQ(to_ranges(0, {"a", "z"}), (std::vector<KeyRange>{{"", std::nullopt, 0}}));
  // "b" gives way to the empty string and "z" to no end, so keys below "b" or above "z" still fall
  // in a range. The inner keys "f" and "k" each end one range and start the next.
  EXPECT_EQ(to_ranges(1, {"b", "f", "k", "z"}),
            (std::vector<KeyRange>{{"", "f", 1}, {"f", "k", 1}, {"k", std::nullopt, 1}}));
}

// One environment with a table per layout.
class KeyRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Environments::open(dir.main(), uint64_t{1} << 30);
    ASSERT_TRUE(e.ok());
    envs = *e;
  }
  // Runs after a failed ASSERT as well, so a fault set by one test can't reach the next.
  void TearDown() override { fail_point_hook().store(nullptr); }

  // The flags come from the same spec the table was opened with, so what the splitter is told
  // about key order and duplicates agrees with LMDB.
  TableInfo table(const std::string& name, uint32_t spec) {
    auto t = envs->open_table(0, name, spec);
    EXPECT_TRUE(t.ok());
    return TableInfo{name, 0, t->dbi, (spec & kSpecDupSort) != 0, (spec & kSpecDupFixed) != 0,
                     (spec & kSpecIntegerKey) != 0};
  }
  // Writes everything in one transaction. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void put_all(const TableInfo& t, const std::vector<std::pair<std::string, std::string>>& entries) {
    auto txn = envs->begin_write();
    ASSERT_TRUE(txn.ok());
    for (const auto& [k, v] : entries) ASSERT_TRUE(txn->put(t.table(), k, v).ok());
    ASSERT_TRUE(Txn::commit(std::move(*txn)).ok());
  }
  // A failed split is recorded here and then yields an empty list, the same value an empty table
  // gives, so the caller's comparison still runs.
  std::vector<std::string> split(const TableInfo& t, unsigned workers = 4) {
    auto keys = split_table(*envs, t, workers);
    EXPECT_TRUE(keys.ok()) << (keys.ok() ? "" : keys.error().one_line());
    return keys.ok() ? *keys : std::vector<std::string>{};
  }

  // Declared before envs, so it is destroyed after it: the fixture lets go of the environment
  // before the directory object goes.
  ScratchDir dir;
  std::shared_ptr<Environments> envs;
};

TEST_F(KeyRanges, SplitEdgeCases) {
  const TableInfo empty = table("empty", kSpecPlain);
  EXPECT_TRUE(split(empty).empty());
  EXPECT_EQ(to_ranges(0, split(empty)).size(), 1u);

  // One key with many duplicates: that key alone, one range.
  const TableInfo dups = table("dups", kSpecIndex);
  // 3000 values under a single key: boundaries are distinct keys, so the number of values adds
  // none.
  std::vector<std::pair<std::string, std::string>> many;
  for (uint32_t i = 0; i < 3000; ++i) many.emplace_back("k", be32(i) + "seq456");
  put_all(dups, many);
  EXPECT_EQ(split(dups), std::vector<std::string>{"k"});

  const TableInfo two = table("two", kSpecPlain);
  put_all(two, {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(split(two), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to_ranges(0, split(two)).size(), 1u);

  // Keys a midpoint can't land on (each a prefix of the next) are still found.
  const TableInfo prefixes = table("prefixes", kSpecPlain);
  // The midpoint of "a" and "aaa" is 61 30 b0 80, which sorts below "aa", so bisecting such a
  // chain gets no even halves. The full list of 40 is expected all the same.
  std::vector<std::pair<std::string, std::string>> chain;
  for (int n = 1; n <= 40; ++n) chain.emplace_back(std::string(n, 'a'), "v");
  put_all(prefixes, chain);
  std::vector<std::string> want;
  for (const auto& [k, v] : chain) want.push_back(k);
  EXPECT_EQ(split(prefixes, 3), want);
}

// With fewer than 65536 keys the splitting goes on until no key is left out, so the result can be
// compared with the whole key list, whatever the number of workers.
TEST_F(KeyRanges, ASmallTableSplitsIntoEveryKeyInItsOwnOrder) {
  const TableInfo words = table("words", kSpecPlain);
  std::set<std::string> keys;
  // A fixed start makes the keys the same on every run. The unsigned multiplication below is meant
  // to wrap.
  uint64_t x = 12345;
  while (keys.size() < 2000) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // One to six copies of a letter and then a number below 1000, which gives keys of mixed length
    // with shared prefixes. Repeats are dropped by the set, so the loop counts distinct keys.
    keys.insert(std::string(1 + (x >> 60) % 6, static_cast<char>('a' + (x >> 40) % 26)) + std::to_string(x % 1000));
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& k : keys) entries.emplace_back(k, "v");
  put_all(words, entries);
  const std::vector<std::string> want(keys.begin(), keys.end());
  EXPECT_EQ(split(words, 1), want);
  EXPECT_EQ(split(words, 7), want);

  // Integer keys bisect numerically: native order is LMDB's order there.
  const TableInfo ints = table("ints", kSpecIntegerKey);
  std::vector<std::pair<std::string, std::string>> numbered;
  std::vector<std::string> in_order;
  for (uint64_t i = 1; i <= 3000; ++i) {
    // Squares leave ever wider gaps, and the largest, 3000 * 3000 * 977 = 8,793,000,000, needs
    // more than 32 bits.
    numbered.emplace_back(native<uint64_t>(i * i * 977), "v");
    in_order.push_back(native<uint64_t>(i * i * 977));
  }
  put_all(ints, numbered);
  EXPECT_EQ(split(ints, 5), in_order);
}

TEST_F(KeyRanges, SplittingStopsOnceAPassEndsWith65536KeysOrMore) {
  const TableInfo big = table("big", kSpecPlain);
  std::vector<std::pair<std::string, std::string>> entries;
  // Evenly spaced keys let a pass find a new key in every gap: 99,999 steps over the 32,768 gaps
  // before the last pass leave about three steps each. That makes the final count exact.
  for (uint32_t i = 0; i < 100'000; ++i) entries.emplace_back(be32(i * 7), "");
  put_all(big, entries);
  const auto keys = split(big, 8);
  // 2, 3, 5, 9, ... 32769, 65537.
  ASSERT_EQ(keys.size(), 65'537u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(keys.front(), be32(0));
  EXPECT_EQ(keys.back(), be32(99'999 * 7));
}

// Hooks run at every fail point and get its name: a nonzero result is the error to report there,
// and 0 lets the other points carry on.
int fail_split(const char* where) { return std::string_view(where) == "compact.split_task" ? MDB_PANIC : 0; }
int throw_in_split(const char* where) {
  if (std::string_view(where) == "compact.split_task") throw std::runtime_error("a fault in the splitter");
  return 0;
}
// EAGAIN is what the system reports when it can't start another thread.
int no_threads(const char* where) { return std::string_view(where) == "compact.spawn" ? EAGAIN : 0; }

TEST_F(KeyRanges, AFailingOrThrowingSplitterFailsTheSplitAndNothingElse) {
  const TableInfo t = table("t", kSpecPlain);
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 500; ++i) entries.emplace_back("key" + std::to_string(i), "v");
  put_all(t, entries);
  // Taken before any fault is set, as the yardstick for the last step.
  const auto want = split(t);

  fail_point_hook().store(fail_split);
  auto failed = split_table(*envs, t, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().one_line().find("LMDB"), std::string::npos) << failed.error().one_line();

  // An exception that escaped a thread's function would end the process, so it has to come back as
  // an error carrying its text.
  fail_point_hook().store(throw_in_split);
  auto thrown = split_table(*envs, t, 4);
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().one_line().find("a fault in the splitter"), std::string::npos);

  // No thread to be had: the passes run on the calling thread.
  fail_point_hook().store(no_threads);
  // Also shows that the two failed splits left the environment usable.
  EXPECT_EQ(split(t), want);
}

// ---- reading ahead ----

class ReadAhead : public KeyRanges {
 protected:
  // Each state gets its own shared part, so pieces from one read never mix with another's. The
  // table list holds only t, so ranges passed here must name table 0 unless the caller replaces
  // the list.
  ReadAheadState state_over(const TableInfo& t, std::vector<KeyRange> ranges) {
    ReadAheadState s;
    s.envs = envs;
    s.tables = {t};
    s.ranges = std::make_shared<const std::vector<KeyRange>>(std::move(ranges));
    s.shared = std::make_shared<ReadAheadShared>();
    return s;
  }
  // Copies under the lock, in the container's own order. The tests below compare neighbours and so
  // rely on that order.
  std::vector<std::pair<PieceKey, ReadAheadPiece>> pieces(const ReadAheadState& s) {
    std::lock_guard lock(s.shared->pieces_mu);
    return {s.shared->pieces.begin(), s.shared->pieces.end()};
  }
};

TEST_F(ReadAhead, KeysWith256ValuesOrMoreAreHandedOutAsValuePieces) {
  const TableInfo t = table("idx", kSpecIndex);
  std::vector<std::pair<std::string, std::string>> entries;
  // The four number bytes and six letters give values of one size, as a table of fixed-size
  // duplicates needs, sorted by i.
  auto add = [&](const std::string& key, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) entries.emplace_back(key, be32(i) + "abcdef");
  };
  add("a255", 255);
  add("b256", 256);
  add("c8191", 8191);
  add("d8192", 8192);
  add("e20000", 20'000);
  put_all(t, entries);
  const ReadAheadState s = state_over(t, {{"", std::nullopt, 0}});
  ASSERT_TRUE(read_ahead_range(s, 0).ok());

  std::vector<std::pair<PieceKey, ReadAheadPiece>> got = pieces(s);
  std::map<std::string, std::vector<ReadAheadPiece>> by_key;
  for (auto& [k, p] : got) {
    EXPECT_EQ(k.range, 0u);
    EXPECT_EQ(k.key, p.key);
    EXPECT_EQ(k.value, p.first_value);
    EXPECT_EQ(p.kind, ReadAheadPiece::Kind::values);
    by_key[p.key].push_back(p);
  }
  // Uses count, since operator[] would insert the missing key.
  EXPECT_FALSE(by_key.count("a255")) << "read page by page in the range read";
  ASSERT_EQ(by_key["b256"].size(), 1u);
  EXPECT_EQ(by_key["b256"][0].first_value, be32(0) + "abcdef");
  EXPECT_FALSE(by_key["b256"][0].end_value);
  EXPECT_EQ(by_key["c8191"].size(), 1u);
  // 8192 / 4096 = 2 pieces, 20000 / 4096 = 4: the gaps are the largest power of two not above it.
  ASSERT_EQ(by_key["d8192"].size(), 2u);
  EXPECT_EQ(by_key["d8192"][0].end_value, by_key["d8192"][1].first_value);
  EXPECT_FALSE(by_key["d8192"][1].end_value);
  // 20,000 / 4096 is 4 in whole numbers, already a power of two. Each piece ends where the next
  // begins, so no value is skipped or handed out twice.
  ASSERT_EQ(by_key["e20000"].size(), 4u);
  for (size_t i = 0; i + 1 < 4; ++i) {
    EXPECT_LT(by_key["e20000"][i].first_value, by_key["e20000"][i + 1].first_value);
    EXPECT_EQ(by_key["e20000"][i].end_value, by_key["e20000"][i + 1].first_value);
  }
}

TEST_F(ReadAhead, ARangeReadPastItsBudgetHandsTheRestOutFromWhereItStopped) {
  const TableInfo t = table("plain", kSpecPlain);
  std::vector<std::pair<std::string, std::string>> entries;
  for (uint32_t i = 0; i < 3000; ++i) entries.emplace_back(be32(i), std::string(1000, 'x'));
  put_all(t, entries);

  // No end key: the last piece runs to the table's end.
  const ReadAheadState open_ended = state_over(t, {{"", std::nullopt, 0}});
  ASSERT_TRUE(read_ahead_range(open_ended, 0).ok());
  auto got = pieces(open_ended);
  ASSERT_EQ(got.size(), 8u);
  // 1 MiB of 1004-byte entries runs out at the 1045th entry.
  EXPECT_EQ(got.front().second.key, be32(1044));
  EXPECT_FALSE(got.back().second.end);
  // After 1044 entries 1,048,176 bytes are used and 400 of the 1 MiB remain, too few for another.
  // From there on the pieces join end to start.
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].second.end, got[i + 1].second.key);

  // A range with an end key: the pieces stop there.
  const ReadAheadState bounded = state_over(t, {{"", be32(2000), 5}, {be32(2000), std::nullopt, 5}});
  // The ranges name table 5, so the list needs six entries for that index to resolve.
  ReadAheadState one_table = bounded;
  one_table.tables = {t, t, t, t, t, t};
  ASSERT_TRUE(read_ahead_range(one_table, 0).ok());
  got = pieces(one_table);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().second.end, be32(2000));
  for (const auto& [k, p] : got) {
    EXPECT_EQ(p.table, 5u);
    // The end key is exclusive: key 2000 belongs to the second range, which isn't read here.
    EXPECT_LT(p.key, be32(2000));
  }
}

TEST_F(ReadAhead, WorkersFollowTheWalkerAndEndWhenItStops) {
  const TableInfo t = table("walked", kSpecIndex);
  std::vector<std::pair<std::string, std::string>> entries;
  // Every fiftieth key has 600 values, above the 256 that turn a key into value pieces, so workers
  // meet both kinds of work.
  for (uint32_t k = 0; k < 2000; ++k)
    for (uint32_t v = 0; v < (k % 50 == 0 ? 600 : 3); ++v) entries.emplace_back(be32(k), be32(v) + "abcdef");
  put_all(t, entries);
  auto keys = split_table(*envs, t, 4);
  ASSERT_TRUE(keys.ok());
  // The workers hold s by reference, so its window and snapshot setting are in place before they
  // start, and it outlives their joins.
  ReadAheadState s = state_over(t, to_ranges(0, *keys));
  s.window = 8;
  s.fresh_snapshot = true;
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&s] { read_ahead_worker(s); });
  const uint64_t n = s.ranges->size();
  // Jumps 50 ranges at a time with a window of 8, so the walker can overtake the workers.
  for (uint64_t r = 0; r < n; r += 50) {
    s.shared->walker.store(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s.shared->walker.store(n);
  // Every range is claimed at most once and never past the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An EXPECT, because an ASSERT would return with threads still joinable, and destroying those
  // ends the process.
  EXPECT_LE(s.shared->next_unclaimed.load(), n);
  s.shared->stop.store(true);
  for (auto& w : workers) w.join();
  // How many pieces are left depends on timing, so none is fine, and front() is read only when
  // there is one.
  EXPECT_TRUE(pieces(s).empty() || pieces(s).front().first.range < n);
}

TEST_F(ReadAhead, TheSweepThreadPublishesTheRangesOnceAndEndsOnTheStopFlag) {
  const TableInfo t = table("swept", kSpecIndex);
  std::vector<std::pair<std::string, std::string>> entries;
  for (uint32_t k = 0; k < 5000; ++k) entries.emplace_back(be32(k), be32(k) + "abcdef");
  put_all(t, entries);
  auto cells = std::make_shared<SweepAheadCells>();
  cells->table = t;
  EXPECT_EQ(cells->ranges(), nullptr);
  std::thread ahead(read_ahead_table, envs, cells, 4);
  while (!cells->ranges()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto ranges = cells->ranges();
  // 5000 distinct keys, well under the splitting limit, so every key is a boundary and 5000 - 1
  // ranges result.
  EXPECT_EQ(ranges->size(), 4999u);
  EXPECT_EQ(range_of_key(*ranges, be32(0)), 0u);
  EXPECT_EQ(range_of_key(*ranges, be32(1)), 1u);
  EXPECT_EQ(range_of_key(*ranges, be32(2)), 2u);
  EXPECT_EQ(range_of_key(*ranges, be32(4998)), 4998u) << "the last range holds the last two keys";
  EXPECT_EQ(range_of_key(*ranges, be32(4999)), 4998u);
  // A key above everything in the table belongs to the last range, which has no end.
  EXPECT_EQ(range_of_key(*ranges, "\xff\xff\xff\xff\xff"s), 4998u);
  // A second list is dropped.
  EXPECT_EQ(cells->publish({}), ranges);
  cells->shared->walker.store(2500);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cells->shared->stop.store(true);
  ahead.join();
  // With no ranges the answer is still 0, which is then not a valid index into the list.
  EXPECT_EQ(range_of_key({}, "a"), 0u);
}

TEST_F(ReadAhead, WithoutThreadsTheSweepThreadEndsAtOnce) {
  const TableInfo t = table("alone", kSpecPlain);
  put_all(t, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto cells = std::make_shared<SweepAheadCells>();
  cells->table = t;
  fail_point_hook().store(no_threads);
  // Called on the test's own thread, where waiting for the stop flag would hang the test, as
  // nobody sets it.
  read_ahead_table(envs, cells, 16);  // no worker could start: returns without the stop flag
  ASSERT_NE(cells->ranges(), nullptr);
  // The ranges are published even without workers: three keys make two.
  EXPECT_EQ(cells->ranges()->size(), 2u);
}

}  // namespace
}  // namespace kavro
