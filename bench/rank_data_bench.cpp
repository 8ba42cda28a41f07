// kavro-rank-data-bench: what the ranking side costs the writer. One generated
// stream of engagement (notes, Zipf-distributed reactions, replies, reposts
// and quotes, zap receipts whose zap requests are signed, a follow graph
// with the web of trust on) is stored twice in the same run, in batches of
// 1,000 inserts a write transaction as the writer commits them: with the
// ranking side (engagement, scores, zaps, ranked) and without it, which is
// the floor printed beside it; the web of trust is on in both. Then the rank walks drain, and walk steps
// at the walk budget of 10,000 are timed over the busiest engager: its walk is run there and back
// (to weight 1 and back to its own) --walks times, every full step timed, so the store ends as it began.
//
// With --weighted the follow graph is stored and the walks drained before
// the rest is timed, so that contributions carry their authors' weights
// (otherwise only the seed author has one while the stream goes in); with
// --only on|off one store alone is filled, for a profile of one side.
//
// Run by hand: kavro-rank-data-bench --events 1000000 [--authors N] [--dir D] [--weighted] [--only on|off]
// [--keep K] [--walks W]. With --keep the ranking store is built in K and kept; a later run given the same K
// reuses it and times the walk steps alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "bench_args.h"
#include "engagement.h"
#include "event/event.h"
#include "key/key.h"
#include "memtable/memtable.h"
#include "rank/engagement.h"
#include "rank/weight_walk.h"
#include "record/record.h"
#include "store/store.h"
#include "store/wot_rebuild.h"
#include "tables/tables.h"
#include "wot/wot.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t events = 100'000;
  uint64_t authors = 2'000;
  fs::path dir = "/tmp";
  std::string keep;
  uint64_t walks = 2;
  // "on" or "off": ingest into that store alone and stop, for a profile of one side.
  std::string only;
  // The follow graph stored and the walks drained before the timed stream,
  // so that contributions carry their authors' trust weights.
  bool weighted = false;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kavro-rank-data-bench: %s\n", why.c_str());
  std::exit(1);
}

template <typename R>
auto must(R r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// An event of an author whose signature nothing here checks; zap requests
// are signed for real, since the ranking side verifies them.
Event unsigned_event(const std::string& pubkey, uint16_t kind, uint64_t at, TagList tags) {
  Event e;
  e.pubkey = pubkey;
  e.created_at = at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.id = to_hex(e.compute_id());
  e.sig = std::string(128, '0');
  return e;
}

struct Stream {
  std::vector<Bytes> records;
  std::vector<DerivedPrep> prepared;
  std::vector<Pubkey> seeds;
};

Stream generate(const Options& o) {
  const auto t0 = Clock::now();
  std::mt19937_64 rng(42);
  std::vector<Keypair> keys;
  std::vector<std::string> hex;
  for (uint64_t i = 0; i < o.authors; ++i) {
    keys.push_back(Keypair::generate());
    hex.push_back(to_hex(keys.back().pubkey()));
  }
  // Zipf over authors and over targets, newest targets a little likelier.
  auto zipf = [&](size_t n) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min(n - 1, static_cast<size_t>(std::pow(static_cast<double>(n), u)) - 1);
  };
  Stream s;
  s.seeds = {keys[0].pubkey()};
  std::vector<std::string> notes;
  uint64_t at = 1'700'000'000;
  RankingData ranking;
  // The follow graph first: each author follows up to 20, Zipf-chosen.
  for (uint64_t a = 0; a < o.authors && s.records.size() < o.events; ++a) {
    TagList follows;
    for (int f = 0; f < 20; ++f) follows.push_back({"p", hex[zipf(hex.size())]});
    s.records.push_back(Record::encode(unsigned_event(hex[a], 3, ++at, follows), kNoAnalysis));
  }
  while (s.records.size() < o.events) {
    const size_t a = zipf(hex.size());
    const int pick = static_cast<int>(rng() % 100);
    Event e;
    if (notes.empty() || pick < 25) {
      e = unsigned_event(hex[a], 1, ++at, {});
      notes.push_back(e.id);
    } else {
      bench::EngagementOf of;
      of.kind = bench::engagement_of(static_cast<uint64_t>(pick - 25));
      of.target = notes[notes.size() - 1 - zipf(notes.size())];
      of.by = &keys[a];
      of.by_hex = hex[a];
      if (of.kind == bench::Engagement::zap) {
        const size_t to = zipf(hex.size());
        if (to == a) continue;
        of.zap_recipient_hex = hex[to];
        of.zapper_hex = hex[(a + 1) % hex.size()];
        of.zap_nanobitcoin = 1 + rng() % 5000;
      }
      of.at = ++at;
      if (of.kind == bench::Engagement::zap) ++at;  // the receipt's second
      e = bench::engagement_event(of);
      e.id = to_hex(e.compute_id());
      e.sig = std::string(128, '0');
    }
    s.records.push_back(Record::encode(e, kNoAnalysis));
  }
  // What the sending threads work out before the writer sees a write.
  for (const Bytes& r : s.records) s.prepared.push_back(ranking.prepare(*Record::decode_header(r)));
  std::fprintf(stderr, "kavro-rank-data-bench: %zu events generated in %.1fs\n", s.records.size(), seconds_since(t0));
  return s;
}

// Inserts records [from, to) in batches of 1,000 a transaction; events per second.
double ingest(Store& store, const Stream& s, size_t from, size_t to) {
  constexpr size_t kBatch = 1000;
  const auto t0 = Clock::now();
  std::vector<uint64_t> removed;
  for (size_t i = from; i < to; i += kBatch) {
    WriteTxn w = must(store.begin_write(), "a write transaction");
    const uint32_t now = 1'800'000'000;
    for (size_t j = i; j < std::min(i + kBatch, to); ++j) {
      const InsertOutcome out = store.insert(w, s.records[j], nullptr, now, removed, nullptr, &s.prepared[j]);
      if (out.code == InsertOutcome::error) die("an insert failed");
    }
    removed.clear();
    must(w.commit(), "a commit");
    if (((i - from) / kBatch) % 100 == 99) must(store.memtable().merge_all(*store.envs, store.tables), "a merge");
  }
  return static_cast<double>(to - from) / seconds_since(t0);
}

// The timed part of the stream: all of it, or with --weighted what follows
// the follow graph, stored first with the walks drained.
double ingest(Store& store, const Stream& s, const Options& o) {
  size_t from = 0;
  if (o.weighted) {
    from = std::min<size_t>(o.authors, s.records.size());
    (void)ingest(store, s, 0, from);
    while (must(ranking_walk_step(store), "a walk step")) {
    }
  }
  return ingest(store, s, from, s.records.size());
}

// The web of trust is on in both stores, so that the two differ by the
// ranking side alone.
std::shared_ptr<Store> open_store(const fs::path& dir, bool ranking, const Stream& s) {
  StoreSettings settings;
  settings.wot = WotParams::from_settings(s.seeds, 0.85, 100, 0.001, 10000);
  if (ranking) settings.derived = std::make_shared<RankingData>();
  return must(Store::open(dir.string(), uint64_t{64} << 30, settings, Store::OpenMode::writable), "opening");
}

// The engager with the most engagement entries.
Pubkey busiest_engager(Store& store) {
  Txn txn = must(store.begin_read(), "a snapshot");
  Cursor c = must(txn.open_cursor(store.tables.engagement), "a cursor");
  std::map<std::string, uint64_t> counts;
  for (auto at = must(c.first(), "a read"); at; at = must(c.next(), "a read")) ++counts[std::string(at->key.substr(0, 32))];
  std::string best;
  uint64_t most = 0;
  for (const auto& [k, n] : counts)
    if (n > most) best = k, most = n;
  std::fprintf(stderr, "kavro-rank-data-bench: the busiest engager has %llu engagement entries\n",
               static_cast<unsigned long long>(most));
  Pubkey p{};
  std::copy(best.begin(), best.end(), p.begin());
  return p;
}

// Times every step of the busiest engager's walk that collects a full
// budget, walking it to another weight and back `walks` times; milliseconds.
std::vector<double> time_walk_steps(Store& store, uint64_t walks) {
  const Pubkey busiest = busiest_engager(store);
  int64_t own = 0;
  {
    Txn txn = must(store.begin_read(), "a snapshot");
    own = must(applied_weight(store, txn, busiest.data()), "the applied weight");
  }
  // Another weight to walk to and back from.
  const int64_t other = own == 1 ? 2 : 1;
  std::vector<double> took;
  for (uint64_t i = 0; i < 2 * walks; ++i) {
    RankWalkState state;
    state.author = busiest;
    state.old_weight = i % 2 == 0 ? own : other;
    state.new_weight = i % 2 == 0 ? other : own;
    {
      WriteTxn w = must(store.begin_write(), "a write transaction");
      must(w.txn().put(store.tables.meta, meta_key::rank_walk, state.encode()), "a put");
      must(w.commit(), "a commit");
    }
    for (;;) {
      const auto t = Clock::now();
      must(ranking_walk_step(store), "a walk step");
      const double ms = seconds_since(t) * 1000;
      Txn txn = must(store.begin_read(), "a snapshot");
      // A step that left the walk under way collected a full budget.
      if (!must(txn.get(store.tables.meta, meta_key::rank_walk), "a read")) break;
      took.push_back(ms);
    }
  }
  std::sort(took.begin(), took.end());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bench::Args args("kavro-rank-data-bench", "What the ranking data side costs the writer, and rank walk steps.");
  args.integer("--events", &o.events, "events to ingest", 1)
      .integer("--authors", &o.authors, "authors of the events", 2)
      .text("--dir", &o.dir, "where the scratch directory goes")
      .text("--keep", &o.keep, "a directory that keeps the ranking store for later runs (reused when it holds one)")
      .integer("--walks", &o.walks, "walks of the busiest engager there and back", 1)
      .flag("--weighted", &o.weighted, "store the follow graph and drain the walks before timing the rest")
      .text("--only", &o.only, "ingest with the ranking side on or off alone, then stop (for profiling)", {"on", "off"});
  args.parse(argc, argv);

  std::shared_ptr<Store> store;
  std::string scratch;
  const fs::path kept = o.keep.empty() ? fs::path() : fs::path(o.keep);
  if (!kept.empty() && fs::exists(kept / "seed")) {
    Stream s;
    std::ifstream in(kept / "seed", std::ios::binary);
    Pubkey seed{};
    in.read(reinterpret_cast<char*>(seed.data()), 32);
    if (!in) die("reading the kept seed");
    s.seeds = {seed};
    store = open_store(kept / "on", true, s);
    std::printf("reusing the ranking store in %s\n", kept.c_str());
  } else {
    scratch = (o.dir / "kavro-rank-data-bench-XXXXXX").string();
    if (!mkdtemp(scratch.data())) die("making a directory");
    const Stream s = generate(o);
    if (!o.only.empty()) {
      const bool ranking = o.only == "on";
      auto one = open_store(fs::path(scratch) / o.only, ranking, s);
      std::printf("inserts/s with the ranking side %s alone: %.0f\n", o.only.c_str(), ingest(*one, s, o));
      one.reset();
      fs::remove_all(scratch);
      return 0;
    }
    double off = 0, on = 0;
    {
      auto floor_store = open_store(fs::path(scratch) / "off", false, s);
      off = ingest(*floor_store, s, o);
    }
    // Its room, for the store that follows.
    fs::remove_all(fs::path(scratch) / "off");
    const fs::path on_dir = kept.empty() ? fs::path(scratch) / "on" : kept / "on";
    if (!kept.empty()) fs::create_directories(kept);
    store = open_store(on_dir, true, s);
    on = ingest(*store, s, o);
    std::printf("inserts/s with the ranking side: %.0f (without it, the floor: %.0f; %.2fx its cost; target at 1M"
                " events: at most 1.25x, 30000/s sustained)\n",
                on, off, off / on);
    const auto t0 = Clock::now();
    size_t steps = 0;
    while (must(ranking_walk_step(*store), "a walk step")) ++steps;
    std::printf("draining the walks: %zu steps in %.2fs\n", steps, seconds_since(t0));
    if (!kept.empty()) {
      std::ofstream out(kept / "seed", std::ios::binary);
      out.write(reinterpret_cast<const char*>(s.seeds[0].data()), 32);
      if (!out) die("writing the kept seed");
    }
  }

  const std::vector<double> took = time_walk_steps(*store, o.walks);
  if (took.empty()) {
    std::printf("one walk step at budget 10000: no step collected a full budget (a larger --events makes them)\n");
  } else {
    std::printf("one walk step at budget 10000: median %.2f ms of %zu steps (min %.2f, max %.2f; target < 50 ms)\n",
                took[took.size() / 2], took.size(), took.front(), took.back());
  }
  store.reset();
  if (!scratch.empty()) fs::remove_all(scratch);
  return 0;
}
