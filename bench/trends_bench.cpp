// The events the relay signs itself. One NIP-85 assertion (a user's three
// counters, the record encoded with its analysis, signed, rendered) beside
// its floor, a bare BIP-340 signature with kernel randomness. A trends round
// over N notes of the last 24 hours (KAVRO_BENCH_TRENDS_NOTES, default
// 100000), its ranked search of notes the relay's own, beside its floor:
// the same kinds values walked and their records read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "key/key.h"
#include "memtable/walks.h"
#include "nip85/assertions.h"
#include "query/query.h"
#include "query/ranked.h"
#include "store/store.h"
#include "trends/find.h"
#include "bench_store.h"

namespace {
namespace trends_bench {

using namespace kavro;
using namespace kavro::bench;

constexpr uint64_t kMapSize = uint64_t{8} << 30;
constexpr size_t kAuthors = 5'000, kTopics = 300, kBatch = 10'000;

size_t note_count() {
  if (const char* s = std::getenv("KAVRO_BENCH_TRENDS_NOTES"))
    return std::max<size_t>(1, std::strtoull(s, nullptr, 10));
  return 100'000;
}

struct Data {
  ScratchStore scratch{"trends-bench", kMapSize};
  Store& store = *scratch.store;
  Keypair key = Keypair::generate();
  std::string subject;  // a user with followers and posts, as hex
  uint32_t now = unix_now();
};

Data& data() {
  static std::unique_ptr<Data> d = [] {
    auto d = std::make_unique<Data>();
    std::mt19937_64 rng(85);
    const auto hex32 = [&] { return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()); };
    std::vector<std::string> authors;
    for (size_t i = 0; i < kAuthors; ++i) authors.push_back(hex32());
    d->subject = authors[0];
    const size_t n = note_count();
    const std::string zero_sig(128, '0');
    std::vector<uint64_t> removed;
    for (size_t i = 0; i < n + kAuthors;) {
      WriteTxn w = or_die(d->store.begin_write(), "a write transaction");
      for (size_t end = std::min(n + kAuthors, i + kBatch); i < end; ++i) {
        Event e;
        if (i < n) {
          // Notes over the last day, one to three hashtags each.
          e.kind = 1;
          e.pubkey = authors[rng() % kAuthors];
          e.created_at = d->now - static_cast<uint32_t>(i * 86000 / n);
          for (uint64_t t = 0, k = 1 + rng() % 3; t < k; ++t)
            e.tags.push_back({"t", fmt::format("Topic{}", rng() % kTopics)});
          e.content = "a note " + std::to_string(i);
        } else {
          // A contact list per author, each following the subject.
          e.kind = 3;
          e.pubkey = authors[i - n];
          e.created_at = d->now - 100000;
          e.tags = {{"p", d->subject}};
        }
        e.id = to_hex(e.compute_id());
        e.sig = zero_sig;
        if (d->store.insert(w, Record::encode(e, kNoAnalysis), nullptr, unix_now(), removed).code ==
            InsertOutcome::error)
          std::abort();
      }
      or_die(w.commit(), "a commit");
      or_die(d->store.memtable().merge_all(*d->store.envs, d->store.tables), "a merge");
    }
    std::fprintf(stderr, "trends_bench: %zu notes and %zu contact lists stored\n", n, kAuthors);
    return d;
  }();
  return *d;
}

void BM_Nip85UserAssertion(benchmark::State& state) {
  Data& d = data();
  const Filter g = parse_filter(fmt::format(R"({{"kinds":[30382],"authors":["{}"],"#d":["{}"]}})",
                                            to_hex(d.key.pubkey()), d.subject));
  Txn txn = or_die(d.store.begin_read(), "a read");
  for (auto _ : state) {
    auto got = or_die(answer_assertions(d.store, txn, g, 1, d.now, d.key, {}, CancelToken()), "an assertion");
    if (got.size() != 1) std::abort();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Nip85UserAssertion)->Unit(benchmark::kMicrosecond);

void BM_BareSchnorrSign(benchmark::State& state) {
  const Keypair key = Keypair::generate();
  std::array<uint8_t, 32> msg{};
  for (auto _ : state) {
    auto sig = key.sign_own(msg.data());
    msg[0] = sig[0];
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareSchnorrSign)->Unit(benchmark::kMicrosecond);

void BM_TrendsRound(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    auto events = or_die(find_trends(d.store, "wss://bench/", d.key, 691200, d.now, &run_ranked_filter, CancelToken()),
                         "a round");
    benchmark::DoNotOptimize(events);
  }
  state.counters["notes"] = static_cast<double>(note_count());
}
BENCHMARK(BM_TrendsRound)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same kinds values of the day, each record read.
void BM_TrendsRoundFloor(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    Txn txn = or_die(d.store.begin_read(), "a read");
    ValueBounds bounds;
    bounds.lo = std::string();
    append_u32be(*bounds.lo, d.now - 86400);
    bounds.lo->append(6, '\0');
    bounds.hi = std::string();
    append_u32be(*bounds.hi, d.now);
    bounds.hi->append(6, '\xff');
    auto cursor = or_die(ValueCursor::open(txn, txn.memtable_view(), d.store.tables.kinds, std::string("\0\1", 2),
                                           bounds, false),
                         "a cursor");
    uint64_t read = 0;
    for (;;) {
      auto v = or_die(cursor.next(), "a value");
      if (!v) break;
      auto record = or_die(d.store.live_record(txn, load_be(v->data() + 4, 6)), "a record");
      if (record) read += record->bytes.size();
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_TrendsRoundFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace trends_bench
}  // namespace
