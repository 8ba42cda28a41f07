// The salvage command on copies of a damaged records file, run as the real
// program with a deadline: every line it writes is a whole event with a valid
// signature, its counts add up, and every record the damage spared comes
// out, with --from past the damage where a walk stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "control/salvage.h"
#include "event/event.h"
#include "key/key.h"
#include "store/store.h"
#include "support/event_lines.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/paths.h"

namespace kavro {
namespace {

constexpr uint64_t kMap = uint64_t{256} << 20;


uint16_t u16(const std::string& f, uint64_t at) {
  uint16_t v;
  std::memcpy(&v, f.data() + at, 2);
  return v;
}
uint32_t u32(const std::string& f, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}
uint64_t u64(const std::string& f, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, f.data() + at, 8);
  return v;
}

// The events tree of a records file, read from LMDB 0.9's page layout
// itself: the meta page with the newest transaction, the main tree's node
// "events", then every branch and leaf below its root.
struct Tree {
  uint64_t page_size = 0;
  uint64_t root = 0;
  uint64_t pages = 0;  // in the file
  // Leaves in key order, with their seqs and each record's value offset in the file.
  struct Leaf {
    uint64_t page;
    std::vector<uint64_t> seqs;
    std::vector<uint64_t> value_at, value_size;
    std::vector<uint64_t> path;  // the branch pages above it, root first
  };
  std::vector<Leaf> leaves;
  std::map<uint64_t, int> branch_level;  // page -> depth below the root (root 0)
};

constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kBigData = 0x01;

Tree read_tree(const std::string& f) {
  Tree t;
  t.page_size = u32(f, 16 + 24);
  const uint64_t meta = u64(f, 144) >= u64(f, t.page_size + 144) ? 0 : t.page_size;
  const uint64_t main_root = u64(f, meta + 16 + 24 + 48 + 40);
  t.pages = f.size() / t.page_size;
  auto page = [&](uint64_t n) { return n * t.page_size; };
  auto nodes = [&](uint64_t p) { return (u16(f, p + 12) - 16u) / 2; };
  auto node = [&](uint64_t p, unsigned i) { return p + u16(f, p + 16 + 2 * i); };
  // The main tree of a records file is one leaf.
  const uint64_t m = page(main_root);
  EXPECT_EQ(u16(f, m + 10) & kLeaf, kLeaf);
  std::optional<uint64_t> events_root;
  for (unsigned i = 0; i < nodes(m); ++i) {
    const uint64_t n = node(m, i);
    const uint16_t ksize = u16(f, n + 6);
    if (f.compare(n + 8, ksize, "events") == 0 && ksize == 6) events_root = u64(f, n + 8 + ksize + 40);
  }
  EXPECT_TRUE(events_root);
  t.root = events_root.value_or(0);
  std::vector<uint64_t> path;
  auto walk = [&](auto& self, uint64_t pg) -> void {
    const uint64_t p = page(pg);
    const uint16_t flags = u16(f, p + 10);
    if (flags & kBranch) {
      t.branch_level[pg] = static_cast<int>(path.size());
      path.push_back(pg);
      for (unsigned i = 0; i < nodes(p); ++i) {
        const uint64_t n = node(p, i);
        const uint64_t child = u16(f, n) | uint64_t{u16(f, n + 2)} << 16 | uint64_t{u16(f, n + 4)} << 32;
        self(self, child);
      }
      path.pop_back();
      return;
    }
    EXPECT_EQ(flags & kLeaf, kLeaf);
    Tree::Leaf leaf{pg, {}, {}, {}, path};
    for (unsigned i = 0; i < nodes(p); ++i) {
      const uint64_t n = node(p, i);
      EXPECT_EQ(u16(f, n + 4) & kBigData, 0) << "records this small stay on their leaf";
      EXPECT_EQ(u16(f, n + 6), 8);
      leaf.seqs.push_back(u64(f, n + 8));
      leaf.value_at.push_back(n + 16);
      leaf.value_size.push_back(u16(f, n) | uint64_t{u16(f, n + 2)} << 16);
    }
    t.leaves.push_back(std::move(leaf));
  };
  walk(walk, t.root);
  return t;
}

struct Outcome {
  int status = 0;
  std::vector<std::string> lines;
  std::string err;
};

class SalvageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new ScratchDir();
    const std::string db = (suite_dir_->path() / "db").string();
    auto store = must(Store::open(db, kMap, {}, Store::OpenMode::writable));
    std::mt19937 rng(7);
    std::vector<Author> authors(8);
    ids_ = new std::map<std::string, uint64_t>();
    for (int batch = 0; batch < 6; ++batch) {
      WriteTxn w = must(store->begin_write());
      std::vector<uint64_t> removed;
      for (int i = 0; i < 500; ++i) {
        const int n = batch * 500 + i;
        std::string content(100 + rng() % 300, 'a' + n % 26);
        Bytes r = make_record(authors[n % 8], 1, 1000 + n, {{"t", fmt::format("tag{}", n % 5)}}, content);
        InsertOutcome o = store->insert(w, r, nullptr, 5000, removed);
        ASSERT_EQ(o.code, InsertOutcome::stored);
        (*ids_)[to_hex(view_of(r).id(), 32)] = o.seq;
      }
      must(w.commit());
    }
    must(store->close());
    store.reset();
    original_ = new std::string(test::read_bytes(db + "/bodies/data.mdb"));
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    delete ids_;
    delete original_;
  }

  // A copy of the records file, as `damage` leaves it.
  std::string damaged(const std::string& name, const std::string& bytes) {
    const std::filesystem::path d = dir_.path() / name;
    std::filesystem::create_directories(d);
    std::FILE* f = std::fopen((d / "data.mdb").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return d.string();
  }

  std::string config() {
    const std::string path = (dir_.path() / "relay.toml").string();
    if (!std::filesystem::exists(path)) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      std::fprintf(f, "url = \"wss://relay.example.com\"\ndata_dir = \"%s/data\"\n", dir_.path().c_str());
      std::fclose(f);
    }
    return path;
  }

  // The program on `dir` from `from`, its lines checked one by one: each a
  // whole event whose signature holds and that was stored, under its seq.
  Outcome salvage(const std::string& dir, std::optional<uint64_t> from, std::vector<uint64_t>* seqs) {
    test::Command cmd;
    cmd.argv = {test::relay_binary(), "-c", config(), "salvage", dir};
    if (from) {
      cmd.argv.push_back("--from");
      cmd.argv.push_back(std::to_string(*from));
    }
    cmd.env = {{"HOME", dir_.path().string()}, {"NO_COLOR", "1"}};
    test::Outcome o = test::run(cmd);
    Outcome r{o.status, lines_of(o.out), o.err};
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "ended by a signal or the deadline: " << r.status << "\n" << r.err;
    for (const std::string& line : r.lines) {
      auto event = Event::from_json(line);
      if (!event) {
        ADD_FAILURE() << "not an event: " << line.substr(0, 200);
        continue;
      }
      EXPECT_TRUE(signed_as_stored(*event)) << line.substr(0, 200);
      auto it = ids_->find(event->id);
      if (it == ids_->end()) {
        ADD_FAILURE() << "an event never stored: " << event->id;
        continue;
      }
      if (seqs) seqs->push_back(it->second);
    }
    if (r.status == 0) {
      unsigned long long written = 0, unreadable = 0;
      const std::string last = lines_of(r.err).empty() ? "" : lines_of(r.err).back();
      EXPECT_EQ(std::sscanf(last.c_str(), "salvaged %llu events; %llu records couldn't be read", &written, &unreadable),
                2)
          << r.err;
      EXPECT_EQ(written, r.lines.size());
      last_unreadable_ = unreadable;
    } else {
      EXPECT_NE(r.err.find(fmt::format("Could not read the records in {}", dir)), std::string::npos) << r.err;
    }
    return r;
  }

  // Runs from the start and, each time a run stops, again from the first
  // spared seq past what it wrote; every seq that came out.
  std::set<uint64_t> salvage_all(const std::string& dir, const std::set<uint64_t>& spared, int* runs) {
    std::set<uint64_t> got;
    std::optional<uint64_t> from;
    for (*runs = 1; *runs <= 20; ++*runs) {
      std::vector<uint64_t> seqs;
      Outcome r = salvage(dir, from, &seqs);
      for (uint64_t s : seqs) EXPECT_TRUE(got.insert(s).second) << "seq " << s << " came out twice";
      if (r.status == 0) break;
      uint64_t past = from.value_or(1);
      if (!seqs.empty()) past = std::max(past, *std::max_element(seqs.begin(), seqs.end()) + 1);
      auto next = spared.lower_bound(past);
      if (next == spared.end()) break;
      from = *next;
    }
    return got;
  }

  std::set<uint64_t> all_seqs() const {
    std::set<uint64_t> all;
    for (const auto& [id, seq] : *ids_) all.insert(seq);
    return all;
  }

  static ScratchDir* suite_dir_;
  static std::map<std::string, uint64_t>* ids_;
  static std::string* original_;
  ScratchDir dir_;
  uint64_t last_unreadable_ = 0;
};

ScratchDir* SalvageTest::suite_dir_ = nullptr;
std::map<std::string, uint64_t>* SalvageTest::ids_ = nullptr;
std::string* SalvageTest::original_ = nullptr;

TEST_F(SalvageTest, AnUndamagedFileComesOutWholeAndFromWhereAsked) {
  const std::string dir = damaged("whole", *original_);
  std::vector<uint64_t> seqs;
  Outcome r = salvage(dir, std::nullopt, &seqs);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<uint64_t> all = all_seqs();
  EXPECT_EQ(seqs, std::vector<uint64_t>(all.begin(), all.end())) << "in stored order";
  EXPECT_EQ(last_unreadable_, 0u);

  seqs.clear();
  r = salvage(dir, 2001, &seqs);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(seqs.size(), all.size() - 2000);
  EXPECT_EQ(seqs.front(), 2001u);

  seqs.clear();
  r = salvage(dir, *all.rbegin() + 1, &seqs);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(seqs.empty());
  EXPECT_NE(r.err.find("salvaged 0 events; 0 records couldn't be read\n"), std::string::npos);
}

TEST_F(SalvageTest, FlippedRecordBytesAreCountedUnreadableAndTheRestComesOut) {
  const Tree t = read_tree(*original_);
  ASSERT_GT(t.leaves.size(), 10u);
  std::string bytes = *original_;
  // A bit of one record's content (its last bytes), and one of another's signature.
  const Tree::Leaf& l1 = t.leaves[3];
  const Tree::Leaf& l2 = t.leaves[7];
  bytes[l1.value_at[1] + l1.value_size[1] - 20] ^= 0x01;
  const uint64_t sig_at = kRecordSigOffset;
  bytes[l2.value_at[0] + sig_at + 5] ^= 0x40;
  const std::string dir = damaged("flipped", bytes);

  std::vector<uint64_t> seqs;
  Outcome r = salvage(dir, std::nullopt, &seqs);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<uint64_t> expected = all_seqs();
  expected.erase(l1.seqs[1]);
  expected.erase(l2.seqs[0]);
  EXPECT_EQ(std::set<uint64_t>(seqs.begin(), seqs.end()), expected);
  EXPECT_EQ(last_unreadable_, 2u);
  EXPECT_EQ(seqs.size() + last_unreadable_, all_seqs().size());
}

TEST_F(SalvageTest, AZeroedLeafStopsTheWalkAndFromPastItTheRestComesOut) {
  const Tree t = read_tree(*original_);
  const Tree::Leaf& leaf = t.leaves[t.leaves.size() / 2];
  std::string bytes = *original_;
  std::fill_n(bytes.begin() + leaf.page * t.page_size, t.page_size, '\0');
  std::set<uint64_t> spared = all_seqs();
  for (uint64_t s : leaf.seqs) spared.erase(s);
  int runs = 0;
  const std::set<uint64_t> got = salvage_all(damaged("zeroed", bytes), spared, &runs);
  EXPECT_EQ(got, spared);
  EXPECT_EQ(runs, 2);
}

// A node's key length damaged: the walk stops at that record, having written
// every record before it, the ones on its own leaf included.
TEST_F(SalvageTest, AKeyOfTheWrongLengthStopsTheWalkAfterWhatCameBefore) {
  const Tree t = read_tree(*original_);
  const Tree::Leaf& leaf = t.leaves[t.leaves.size() / 3];
  ASSERT_GE(leaf.seqs.size(), 3u);
  std::string bytes = *original_;
  // The node's header ends 16 bytes before its value (after its 8-byte key);
  // its last two bytes hold the key's length.
  const uint64_t ksize_at = leaf.value_at[2] - 16 + 6;
  bytes[ksize_at] = 4;
  const std::string dir = damaged("short-key", bytes);

  std::vector<uint64_t> seqs;
  Outcome first = salvage(dir, std::nullopt, &seqs);
  ASSERT_EQ(first.status, 1) << first.err;
  EXPECT_NE(first.err.find("an events key of 4 bytes, where a sequence number takes 8"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find(fmt::format("reading on after {} failed", leaf.seqs[1])), std::string::npos) << first.err;
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), leaf.seqs[1]);
  EXPECT_EQ(seqs.size(), static_cast<size_t>(leaf.seqs[1]));

  std::set<uint64_t> spared = all_seqs();
  spared.erase(leaf.seqs[2]);
  int runs = 0;
  EXPECT_EQ(salvage_all(dir, spared, &runs), spared);
  EXPECT_EQ(runs, 2);
}

// An earlier leaf written over a later one (a misdirected page write): its
// keys come again, and the walk stops there, saying where.
TEST_F(SalvageTest, KeysThatGoBackStopTheWalkWithWhereItWas) {
  const Tree t = read_tree(*original_);
  ASSERT_GT(t.leaves.size(), 20u);
  const Tree::Leaf& early = t.leaves[5];
  const size_t later = t.leaves.size() / 2;
  const Tree::Leaf& overwritten = t.leaves[later];
  std::string bytes = *original_;
  bytes.replace(overwritten.page * t.page_size, t.page_size, *original_, early.page * t.page_size, t.page_size);
  // The copy keeps its page number; LMDB doesn't look at it.
  const std::string dir = damaged("went-back", bytes);

  std::vector<uint64_t> seqs;
  Outcome first = salvage(dir, std::nullopt, &seqs);
  ASSERT_EQ(first.status, 1) << first.err;
  const uint64_t before = t.leaves[later - 1].seqs.back();
  uint64_t written = 0;
  for (size_t i = 0; i < later; ++i) written += t.leaves[i].seqs.size();
  EXPECT_NE(first.err.find(fmt::format("the records are damaged: after {} came {}, having written {}", before,
                                       early.seqs.front(), written)),
            std::string::npos)
      << first.err;
  EXPECT_EQ(seqs.size(), written) << "everything before the damage is written";

  std::set<uint64_t> spared = all_seqs();
  for (uint64_t s : overwritten.seqs) spared.erase(s);
  int runs = 0;
  EXPECT_EQ(salvage_all(dir, spared, &runs), spared);
  EXPECT_EQ(runs, 2);
}

TEST_F(SalvageTest, ASmashedBranchLosesItsLeavesOnly) {
  const Tree t = read_tree(*original_);
  // A branch below the root, not the first: the walk reaches it by moving on.
  std::optional<uint64_t> branch;
  for (const auto& [page, level] : t.branch_level)
    if (level == 1 && t.leaves.front().path.size() > 1 && page != t.leaves.front().path[1]) branch = page;
  ASSERT_TRUE(branch) << "the tree needs three levels";
  std::string bytes = *original_;
  std::mt19937 rng(11);
  // The page header stays (the page is still taken for a branch); its node
  // offsets and children become noise.
  for (uint64_t i = 16; i < t.page_size; ++i) bytes[*branch * t.page_size + i] = static_cast<char>(rng());
  std::set<uint64_t> spared;
  for (const Tree::Leaf& l : t.leaves)
    if (std::find(l.path.begin(), l.path.end(), *branch) == l.path.end()) spared.insert(l.seqs.begin(), l.seqs.end());
  ASSERT_LT(spared.size(), all_seqs().size());
  int runs = 0;
  const std::set<uint64_t> got = salvage_all(damaged("smashed", bytes), spared, &runs);
  for (uint64_t s : spared) EXPECT_TRUE(got.count(s)) << "spared seq " << s << " didn't come out";
}

TEST_F(SalvageTest, ABadFirstMetaPageIsAnErrorWithNothingWritten) {
  std::string bytes = *original_;
  std::mt19937 rng(5);
  const uint64_t page_size = u32(bytes, 16 + 24);
  for (uint64_t i = 0; i < page_size; ++i) bytes[i] = static_cast<char>(rng());
  const std::string dir = damaged("meta", bytes);
  Outcome r = salvage(dir, std::nullopt, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_NE(r.err.find("LMDB: "), std::string::npos) << r.err;
}

TEST_F(SalvageTest, ATruncatedFileGivesWhatItStillHolds) {
  const Tree t = read_tree(*original_);
  // Cut past every branch when the branches come first, else in the middle.
  uint64_t cut = t.root;
  for (const auto& [page, level] : t.branch_level) cut = std::max(cut, page);
  cut += 1;
  if (cut >= t.pages - 2) cut = t.pages / 2;
  std::set<uint64_t> spared;
  for (const Tree::Leaf& l : t.leaves) {
    bool whole = l.page < cut;
    for (uint64_t p : l.path) whole &= p < cut;
    if (whole) spared.insert(l.seqs.begin(), l.seqs.end());
  }
  int runs = 0;
  const std::string dir = damaged("cut", original_->substr(0, cut * t.page_size));
  const std::set<uint64_t> got = salvage_all(dir, spared, &runs);
  for (uint64_t s : spared) EXPECT_TRUE(got.count(s)) << "spared seq " << s << " didn't come out";
  RecordProperty("spared", static_cast<int>(spared.size()));
  RecordProperty("runs", runs);
  RecordProperty("got", static_cast<int>(got.size()));
}

// In-process: an empty records file, and the progress line that comes
// after exactly the lines it counts (output and progress share a pipe that
// is read a second late).
TEST(SalvageInProcess, EmptyFileAndProgressAfterItsLines) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir dir;
  const std::string db = (dir.path() / "db").string();
  {
    auto store = must(Store::open(db, kMap, {}, Store::OpenMode::writable));
    must(store->close());
  }
  auto run = [&](const std::string& bodies, bool late) {
    Status st;
    const std::string merged =
        on_one_pipe([&](int out, std::FILE* err) { st = run_salvage(bodies, kMap, 0, out, err); },
                    std::chrono::milliseconds(late ? 1200 : 0));
    EXPECT_TRUE(st) << st.error().report();
    return merged;
  };
  EXPECT_EQ(run(db + "/bodies", false), "salvaged 0 events; 0 records couldn't be read\n");

  const std::string db2 = (dir.path() / "db2").string();
  constexpr uint32_t kCount = 25000;
  {
    auto store = must(Store::open(db2, kMap, {}, Store::OpenMode::writable));
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    Author a;
    for (uint32_t i = 0; i < kCount; ++i) {
      Bytes r = make_record(a, 1, 1000 + i, {}, fmt::format("n{}", i));
      ASSERT_EQ(store->insert(w, r, nullptr, 100000, removed).code, InsertOutcome::stored);
    }
    must(w.commit());
    must(store->close());
  }
  uint64_t events = 0, progress_lines = 0;
  for (const std::string& line : lines_of(run(db2 + "/bodies", true))) {
    if (line.starts_with("{")) {
      ++events;
      continue;
    }
    if (line == fmt::format("salvaged {} events; 0 records couldn't be read", kCount)) {
      EXPECT_EQ(events, kCount);
      continue;
    }
    unsigned long long n = 0, through = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "salvaged %llu events so far, through %llu", &n, &through), 2) << line;
    EXPECT_EQ(n, events) << "progress before its lines were written";
    EXPECT_EQ(n % 10000, 0u);
    // Seqs 1 to kCount, all written: the n-th line is seq n.
    EXPECT_EQ(through, n);
    ++progress_lines;
  }
  EXPECT_EQ(events, kCount);
  EXPECT_GE(progress_lines, 1u);
}

}  // namespace
}  // namespace kavro
