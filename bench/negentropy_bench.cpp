// Negentropy reconciliation: whole syncs of 10k, 100k and 1M items at 1% and
// 50% difference, timing only our replies and adding up their bytes. Beside
// them, the floors measured in the same run: one fingerprint over the whole
// list (the least a reply can cost), and the bytes of the differing ids alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "negentropy/reconcile.h"

namespace {
namespace negentropy_bench {

using kavro::NegentropyBound;
using kavro::ReconcileItem;

uint64_t read_varint(std::string_view& s) {
  uint64_t v = 0;
  for (;;) {
    const uint8_t b = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return v;
  }
}

bool below(const ReconcileItem& item, const NegentropyBound& bound) {
  if (item.timestamp != bound.timestamp) return item.timestamp < bound.timestamp;
  return item.id < bound.prefix;
}

// The peer that opens the sync and works out the differences, as a client
// does; trusted input only (our own replies).
class Initiator {
 public:
  Initiator(const std::vector<ReconcileItem>& items, uint64_t limit) : items_(items), limit_(limit) {}

  std::string initiate() {
    std::string out(1, static_cast<char>(kavro::kNegentropyVersion));
    uint64_t last = 0;
    kavro::split_range(out, items_, 0, items_.size(), NegentropyBound{kavro::kNegentropyInfinity}, last);
    return out;
  }

  // The next message, or nothing when the sync is done.
  std::optional<std::string> step(std::string_view in) {
    in.remove_prefix(1);
    std::string out(1, static_cast<char>(kavro::kNegentropyVersion));
    uint64_t last_in = 0, last_out = 0;
    size_t lower = 0, written = 0;
    NegentropyBound previous;
    bool skip = false;
    std::string o;
    while (!in.empty()) {
      NegentropyBound bound;
      const uint64_t t = read_varint(in);
      bound.timestamp = t == 0 ? kavro::kNegentropyInfinity : last_in + t - 1;
      last_in = bound.timestamp;
      bound.prefix_len = static_cast<uint8_t>(read_varint(in));
      std::memcpy(bound.prefix.data(), in.data(), bound.prefix_len);
      in.remove_prefix(bound.prefix_len);
      const uint64_t mode = read_varint(in);
      const size_t upper = static_cast<size_t>(
          std::partition_point(items_.begin() + static_cast<ptrdiff_t>(lower), items_.end(),
                               [&](const ReconcileItem& it) { return below(it, bound); }) -
          items_.begin());
      o.clear();
      auto emit_skip = [&] {
        if (!skip) return;
        kavro::encode_bound(o, previous, last_out);
        kavro::encode_varint(o, 0);
        skip = false;
      };
      if (mode == 0) {
        skip = true;
      } else if (mode == 1) {
        const auto ours = kavro::range_fingerprint(std::span(items_).subspan(lower, upper - lower));
        if (std::memcmp(in.data(), ours.data(), 16) == 0) {
          skip = true;
        } else {
          emit_skip();
          kavro::split_range(o, items_, lower, upper, bound, last_out);
        }
        in.remove_prefix(16);
      } else {
        const size_t n = read_varint(in);
        theirs_.clear();
        for (size_t i = 0; i < n; ++i) {
          std::array<uint8_t, 32> id;
          std::memcpy(id.data(), in.data() + 32 * i, 32);
          theirs_.push_back(id);
        }
        in.remove_prefix(32 * n);
        std::sort(theirs_.begin(), theirs_.end());
        for (size_t i = lower; i < upper; ++i) {
          if (!std::binary_search(theirs_.begin(), theirs_.end(), items_[i].id)) have.push_back(items_[i].id);
        }
        std::vector<std::array<uint8_t, 32>> ours;
        for (size_t i = lower; i < upper; ++i) ours.push_back(items_[i].id);
        std::sort(ours.begin(), ours.end());
        std::set_difference(theirs_.begin(), theirs_.end(), ours.begin(), ours.end(), std::back_inserter(need));
        skip = true;
      }
      if (out.size() + o.size() > limit_ - 200) {
        kavro::encode_bound(out, NegentropyBound{kavro::kNegentropyInfinity}, last_out);
        kavro::encode_varint(out, 1);
        const auto fp = kavro::range_fingerprint(std::span(items_).subspan(written));
        out.append(reinterpret_cast<const char*>(fp.data()), fp.size());
        break;
      }
      if (!o.empty()) {
        out += o;
        written = upper;
      }
      lower = upper;
      previous = bound;
    }
    if (out.size() == 1) return std::nullopt;
    return out;
  }

  // A region settled by an id list can come round again inside a closing
  // range, so the same id may be reported twice: count them once.
  size_t differences() {
    for (auto* v : {&have, &need}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return have.size() + need.size();
  }

  std::vector<std::array<uint8_t, 32>> have, need;

 private:
  const std::vector<ReconcileItem>& items_;
  uint64_t limit_;
  std::vector<std::array<uint8_t, 32>> theirs_;
};

struct Sets {
  std::vector<ReconcileItem> initiator;
  kavro::ReconcileItems relay;
  size_t differing = 0;
};

// n items on each side; `percent` of each side's items are its own.
Sets make_sets(size_t n, unsigned percent) {
  std::mt19937_64 rng(n * 100 + percent);
  auto random_item = [&] {
    ReconcileItem it;
    it.timestamp = 1700000000 + rng() % (n * 4);
    for (auto& b : it.id) b = static_cast<uint8_t>(rng());
    return it;
  };
  const size_t own = n * percent / 100;
  Sets s;
  std::vector<ReconcileItem> relay;
  for (size_t i = 0; i < n - own; ++i) {
    const auto it = random_item();
    s.initiator.push_back(it);
    relay.push_back(it);
  }
  for (size_t i = 0; i < own; ++i) {
    s.initiator.push_back(random_item());
    relay.push_back(random_item());
  }
  s.initiator = *kavro::make_reconcile_items(std::move(s.initiator));
  s.relay = kavro::make_reconcile_items(std::move(relay));
  s.differing = 2 * own;
  return s;
}

const Sets& sets(size_t n, unsigned percent) {
  static std::map<std::pair<size_t, unsigned>, Sets> cache;
  auto it = cache.find({n, percent});
  if (it == cache.end()) it = cache.emplace(std::pair{n, percent}, make_sets(n, percent)).first;
  return it->second;
}

// A whole sync per iteration; the time is that of our replies only.
void BM_NegentropySync(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const unsigned percent = static_cast<unsigned>(state.range(1));
  const Sets& s = sets(n, percent);
  size_t reply_bytes = 0, rounds = 0;
  for (auto _ : state) {
    Initiator peer(s.initiator, kavro::kNegentropyFrameSizeLimit);
    std::optional<std::string> msg = peer.initiate();
    double seconds = 0;
    reply_bytes = rounds = 0;
    while (msg) {
      const auto start = std::chrono::steady_clock::now();
      kavro::Reconciler r{s.relay};
      auto reply = kavro::reconcile(r, *msg);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!reply) {
        state.SkipWithError(reply.error().message().c_str());
        return;
      }
      reply_bytes += reply->size();
      ++rounds;
      msg = peer.step(*reply);
    }
    if (peer.differences() != s.differing) {
      state.SkipWithError("the sync missed differences");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  state.counters["diff_id_bytes_floor"] = static_cast<double>(32 * s.differing);
  state.counters["rounds"] = static_cast<double>(rounds);
}
BENCHMARK(BM_NegentropySync)
    ->ArgsProduct({{10000, 100000, 1000000}, {1, 50}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: one fingerprint over the whole list.
void BM_NegentropyFingerprintFloor(benchmark::State& state) {
  const Sets& s = sets(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::range_fingerprint(*s.relay));
}
BENCHMARK(BM_NegentropyFingerprintFloor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace negentropy_bench
}  // namespace
