// The benchmarks' shared store of generated events, and their measuring pieces.
#include "query_store.h"

#include <algorithm>

#include "base/text.h"
#include "base/unix_now.h"
#include "event/event.h"
#include "json/json.h"
#include "query/plan.h"
#include "query/query.h"
#include "record/record.h"
#include "store/expiry.h"
#include "tables/tables.h"

namespace kavro::bench {

namespace {

constexpr uint64_t kMapSize = uint64_t{16} << 30;
constexpr size_t kBatch = 10'000;

// A setting below 100,001, or text that parses to 0, is raised to kInLayers + 1, so the unsigned n
// - kInLayers in data() cannot wrap around.
size_t event_count() {
  if (const char* s = std::getenv("KAVRO_BENCH_QUERY_EVENTS")) return std::max<size_t>(kInLayers + 1, std::strtoull(s, nullptr, 10));
  return 1'000'000;
}

}  // namespace

Zipf::Zipf(size_t n) : cdf_(n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
  for (double& c : cdf_) c /= sum;
}

// The first rank whose cumulative share reaches u; with the three ranks 0.545, 0.818, 1, a draw of
// 0.6 gives rank 1. The last share is exactly 1, so the search always finds a rank.
size_t Zipf::operator()(std::mt19937_64& rng) const {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
}

Data& data() {
  static std::unique_ptr<Data> d = [] {
    auto d = std::make_unique<Data>();
    d->store = open_bench_store(d->dir.path(), kMapSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kAuthors; ++i) {
      // Hashing an event that differs only in its content gives distinct 64-digit hex keys without
      // making key pairs.
      Event seed;
      seed.content = std::to_string(i);
      d->authors.push_back(to_hex(seed.compute_id()));
    }
    for (size_t i = 0; i < kTopics; ++i) d->topics.push_back("topic" + std::to_string(i));
    const size_t n = event_count();
    // Times start 40 days back and cover 30 days, so even the newest event is about 10 days old.
    d->base = unix_now() - 40 * 86400;
    d->span = 30 * 86400;
    const std::string zero_sig(128, '0');
    const auto start = Clock::now();
    size_t i = 0;
    std::vector<uint64_t> removed;
    while (i < n) {
      WriteTxn w = or_die(d->store->begin_write(), "a write transaction");
      for (size_t end = std::min(n, i + kBatch); i < end; ++i) {
        Event e;
        e.pubkey = d->authors[d->author_rank(rng)];
        // Times rise with i, about 2.6 s per event at 1,000,000, and up to 59 s of jitter puts
        // neighbours slightly out of order. The product is taken in 64 bits because i * span goes
        // far beyond 32.
        e.created_at = d->base + static_cast<uint32_t>(static_cast<uint64_t>(i) * d->span / n) + rng() % 60;
        const unsigned pick = rng() % 100;
        auto any_author = [&] { return d->authors[rng() % kAuthors]; };
        // References point at events generated earlier; the very first has none to pick and gets a
        // filler id.
        auto any_id = [&] { return d->ids.empty() ? std::string(64, 'a') : to_hex(d->ids[rng() % d->ids.size()]); };
        if (pick < 60) {
          e.kind = 1;
          if (rng() % 2) e.tags.push_back({"t", d->topics[d->topic_rank(rng)]});
          if (rng() % 10 < 3) e.tags.push_back({"p", any_author()});
          if (rng() % 10 < 2) e.tags.push_back({"e", any_id()});
          e.content = "a note " + std::to_string(i);
        } else if (pick < 80) {
          e.kind = 7;
          e.tags = {{"e", any_id()}, {"p", any_author()}};
          e.content = "+";
        } else if (pick < 88) {
          e.kind = 6;
          e.tags = {{"e", any_id()}, {"p", any_author()}};
        } else if (pick < 92) {
          e.kind = 0;
          e.content = "{\"name\":\"x" + std::to_string(i) + "\"}";
        } else if (pick < 95) {
          e.kind = 3;
          for (int k = 0; k < 5; ++k) e.tags.push_back({"p", any_author()});
        } else {
          e.kind = 30023;
          // With only five slugs, a busy author writes the same address repeatedly.
          e.tags = {{"d", "slug" + std::to_string(rng() % 5)}, {"t", d->topics[d->topic_rank(rng)]}};
          e.content = "an article " + std::to_string(i);
        }
        // The id hashes the other fields, so it is computed once they are all set.
        const auto id = e.compute_id();
        e.id = to_hex(id);
        e.sig = zero_sig;
        d->ids.push_back(id);
        const Bytes record = Record::encode(e, kNoAnalysis);
        if (d->store->insert(w, record, nullptr, unix_now(), removed).code == InsertOutcome::error) std::abort();
      }
      or_die(w.commit(), "a commit");
      // The last part stays in the memtable's layers.
      if (i <= n - kInLayers) or_die(d->store->memtable().merge_all(*d->store->envs, d->store->tables), "a merge");
    }
    // As the writer's forget phase does: the records of trimmed versions go.
    or_die(remove_records_turn(*d->store), "forgetting");
    std::fprintf(stderr, "bench: %zu events stored in %.1fs, the last %zu in memtable layers\n", n,
                 seconds(Clock::now() - start), kInLayers);
    return d;
  }();
  return *d;
}

// The store with everything merged (from then on).
Data& merged_data() {
  Data& d = data();
  if (!d.merged) {
    const auto start = Clock::now();
    or_die(d.store->memtable().merge_all(*d.store->envs, d.store->tables), "a merge");
    d.merged = true;
    std::fprintf(stderr, "bench: the layers merged in %.1fs\n", seconds(Clock::now() - start));
  }
  return d;
}

size_t lmdb_floor(Data& d, Txn& txn, const Filter& f, uint64_t limit) {
  const Tables& t = d.store->tables;
  size_t read = 0;
  auto read_record = [&](uint64_t seq) {
    auto r = txn.get(t.events, key_view(native_key(seq)));
    if (r && *r) ++read;
  };
  // Ids need no plan, and the limit is not applied to them; an id without an entry is skipped.
  if (f.ids) {
    for (const auto& id : *f.ids) {
      auto v = txn.get(t.ids, std::string_view(reinterpret_cast<const char*>(id.data()), 32));
      if (v && *v) read_record(read_u64be(**v).value_or(0));
    }
    return read;
  }
  // Callers that time this function include the planning in the floor.
  QueryPlan plan = or_die(run_filter_plan(*d.store, txn, f), "a plan");
  for (const std::string& key : plan.keys) {
    auto c = or_die(txn.open_cursor(plan.table), "a cursor");
    auto r = c.set_key(key);
    // set_key lands on the key's first duplicate, the oldest, so the walk jumps to the last before
    // going backwards.
    if (r && *r) r = c.get(MDB_LAST_DUP);
    // The limit counts per key: three keys at 500 may read 1,500 records.
    for (uint64_t n = 0; r && *r && n < limit; ++n) {
      read_record(load_seq48((*r)->value.data() + 4));
      // At the key's first value this finds nothing and ends the loop, instead of moving into the
      // previous key.
      r = c.get(MDB_PREV_DUP);
    }
  }
  return read;
}

}  // namespace kavro::bench
