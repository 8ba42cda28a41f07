// The ranked walk. `ranked` is a table of fixed-size sorted duplicates, so a
// key's values are read a page at a time (MDB_GET_MULTIPLE, then
// MDB_PREV_MULTIPLE), from the last value backwards, and merged over the
// kinds in one heap.
#include "rank/ranked_walk.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "base/endian.h"
#include "base/unix_now.h"
#include "filter/filter.h"
#include "headers/headers.h"
#include "log/log.h"
#include "rank/counters.h"
#include "rank/log_target.h"
#include "rank/score.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/score_record.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr size_t kValueSize = 14;
using Pubkey32 = std::array<uint8_t, 32>;

std::array<char, kValueSize> checked_value(std::string_view v) {
  if (v.size() != kValueSize) invariant_failed("a ranked value");
  std::array<char, kValueSize> out;
  std::memcpy(out.data(), v.data(), kValueSize);
  return out;
}

std::string ranked_key(RankKind kind, uint16_t event_kind) {
  std::string key(1, static_cast<char>(kind));
  append_u16be(key, event_kind);
  return key;
}

// The event kinds that have a key under the rank kind.
LmdbResult<std::vector<uint16_t>> kinds_under(Table ranked, Txn& txn, RankKind kind) {
  std::vector<uint16_t> kinds;
  auto cursor = txn.open_cursor(ranked);
  if (!cursor) return cursor.error();
  const char prefix = static_cast<char>(kind);
  auto at = cursor->get(MDB_SET_RANGE, std::string_view(&prefix, 1));
  for (;;) {
    if (!at) return at.error();
    if (!*at || (*at)->key.empty() || (*at)->key[0] != prefix) break;
    if ((*at)->key.size() < 3) invariant_failed("a ranked key of three bytes");
    kinds.push_back(static_cast<uint16_t>(load_be((*at)->key.data() + 1, 2)));
    at = cursor->get(MDB_NEXT_NODUP);
  }
  return kinds;
}

bool heap_less(const std::array<char, kValueSize>& a, uint32_t ai, const std::array<char, kValueSize>& b,
               uint32_t bi) {
  const int c = std::memcmp(a.data(), b.data(), kValueSize);
  return c != 0 ? c < 0 : ai < bi;
}

// The hot cut-off: the key of an event created at `since` with the least
// count that ranks at all.
uint64_t hot_cut_off(const Store& store, uint32_t since) {
  double m = 1000;
  if (const auto& wot = store.settings().wot) {
    const double product = std::floor(wot->min_weight * 1000);
    uint64_t floored = 0;
    if (product >= 18446744073709551616.0) floored = UINT64_MAX;
    else if (product > 0) floored = static_cast<uint64_t>(product);
    m = static_cast<double>(std::max<uint64_t>(1, floored));
  }
  return score_key(hot_score(since, store.settings().hot_half_life, m));
}

struct Rising {
  double value = 0;
  SearchHit hit;
};

bool rising_before(const Rising& a, const Rising& b) {
  if (auto c = std::strong_order(a.value, b.value); c != 0) return c > 0;
  const uint32_t ta = a.hit.record.created_at(), tb = b.hit.record.created_at();
  if (ta != tb) return ta > tb;
  return std::memcmp(a.hit.record.id(), b.hit.record.id(), 32) < 0;
}

bool value_less(double a, double b) { return std::strong_order(a, b) < 0; }

// The k-th largest rising value held (with distinct, of each author's
// largest), kept up to date as values come, so that reading it costs nothing
// however many entries the walk holds.
class KthRising {
 public:
  KthRising(uint64_t k, bool distinct) : k_(k), distinct_(distinct) {}

  void add(double value, const Pubkey32& author) {
    if (!distinct_) {
      const auto greater = [](double a, double b) { return value_less(b, a); };
      if (heap_.size() < k_) {
        heap_.push_back(value);
        std::push_heap(heap_.begin(), heap_.end(), greater);
      } else if (value_less(heap_.front(), value)) {
        std::pop_heap(heap_.begin(), heap_.end(), greater);
        heap_.back() = value;
        std::push_heap(heap_.begin(), heap_.end(), greater);
      }
      return;
    }
    auto [it, fresh] = best_.try_emplace(author, value);
    if (!fresh) {
      if (!value_less(it->second, value)) return;
      const auto was = top_.find({it->second, author});
      it->second = value;
      if (was != top_.end()) {
        top_.erase(was);
        top_.insert({value, author});
        return;
      }
    }
    if (top_.size() < k_) {
      top_.insert({value, author});
    } else if (value_less(top_.begin()->first, value)) {
      top_.erase(top_.begin());
      top_.insert({value, author});
    }
  }

  // None while fewer than k values (authors, with distinct) are held.
  std::optional<double> kth() const {
    if (!distinct_) return heap_.size() < k_ ? std::nullopt : std::optional<double>(heap_.front());
    return top_.size() < k_ ? std::nullopt : std::optional<double>(top_.begin()->first);
  }

  // Whether an entry of this value can still be handed out, whatever the walk
  // meets later: not below the k-th value nor, with distinct, below its
  // author's best. Ties can: created_at and id order them.
  bool may_enter(double value, const Pubkey32& author) const {
    if (distinct_) {
      const auto it = best_.find(author);
      if (it != best_.end() && value_less(value, it->second)) return false;
    }
    const auto cut = kth();
    return !cut || !value_less(value, *cut);
  }

 private:
  struct ByValue {
    bool operator()(const std::pair<double, Pubkey32>& a, const std::pair<double, Pubkey32>& b) const {
      if (auto c = std::strong_order(a.first, b.first); c != 0) return c < 0;
      return a.second < b.second;
    }
  };
  uint64_t k_;
  bool distinct_;
  // Without distinct: the k largest values, smallest first (a min-heap).
  std::vector<double> heap_;
  // With distinct: every author's largest value, and the k largest of those.
  absl::flat_hash_map<Pubkey32, double> best_;
  std::set<std::pair<double, Pubkey32>, ByValue> top_;
};

// s + offset is a sum of terms near created_at / h, each rounded: at a tie
// with the k-th value it can come out a few units in the last place below
// log2 of the very value it bounds, and the walk must not stop there.
double bound_slack(double s, double offset) {
  const double slack = 64 * std::numeric_limits<double>::epsilon() * (std::fabs(s) + std::fabs(offset) + 1);
  return std::isfinite(slack) ? slack : 0;
}

LmdbResult<WalkResult> walk_rising(const Store& store, Txn& txn, const Filter& filter, const RankWalkParams& p,
                                 uint32_t now) {
  WalkResult out;
  if (p.k == 0) return out;
  const double h = static_cast<double>(store.settings().hot_half_life);
  auto merge = RankMerge::open(store.tables.ranked, txn, filter, RankKind::hot);
  if (!merge) return merge.error();
  const double short_bound = 360 / h - std::log2(360.0);
  const double long_bound = 604800 / h - std::log2(604800.0);
  const double offset =
      (std::isnan(long_bound) ? short_bound : std::max(short_bound, long_bound)) + std::log2(1000.0) - now / h;
  double threshold = -std::numeric_limits<double>::infinity();
  uint64_t steps = 0, reads = 0;
  bool budget_hit = false;
  // Every entry with a rising value counts as held for when the threshold is
  // raised; only those that can still be handed out are kept.
  uint64_t valued = 0;
  KthRising cut(p.k, p.distinct);
  std::vector<Rising> held;
  // Entries kept before the k-th value rose are dropped now and then, so
  // that what is kept stays near k.
  const std::shared_ptr<HeadersFile>& headers = store.side_files().headers();
  // log2 of the k-th value held, or minus infinity while fewer are held.
  const auto kth_threshold = [&cut] {
    const auto kth = cut.kth();
    return kth ? std::log2(*kth) : -std::numeric_limits<double>::infinity();
  };
  // The event's rising value from its score record: none when the record is
  // missing or damaged or the count gives none.
  const auto rising_of = [&](const uint8_t* id32, uint32_t created_at) -> LmdbResult<std::optional<double>> {
    auto got = txn.get(store.tables.scores, std::string_view(reinterpret_cast<const char*>(id32), 32));
    if (!got) return got.error();
    const auto rec = *got ? ScoreRecord::decode(**got) : std::nullopt;
    if (!rec) return std::optional<double>();
    return rising_value(rec->engaged, created_at, now);
  };
  const size_t prune_floor = p.k > 1 << 20 ? size_t{1} << 21 : std::max<size_t>(64, 2 * p.k);
  size_t prune_at = prune_floor;
  auto made = HitTest::make(store, txn, filter, p.text_checked, unix_now());
  if (!made) return made.error();
  const HitTest& test_hit = *made;
  for (;;) {
    auto next = merge->next();
    if (!next) return next.error();
    if (!*next) break;
    const double s = score_of_key((*next)->key);
    if (s + offset + bound_slack(s, offset) < threshold) break;
    if (++steps > p.step_budget) {
      budget_hit = true;
      break;
    }
    const uint64_t seq = (*next)->seq;
    if (p.candidates && !std::binary_search(p.candidates->begin(), p.candidates->end(), seq)) continue;
    if (++reads > p.read_budget) {
      budget_hit = true;
      break;
    }
    // Past the k-th entry most of what the walk meets cannot enter. Its
    // rising value needs only the id, created_at and author, which the
    // event's header holds: a value that cannot enter (whether or not the
    // record is live and matches) passes without the record read, which
    // is most of a step's cost. Before that, every entry is counted.
    std::optional<double> value;
    if (valued > p.k && headers) {
      if (const std::optional<Header> h = headers->read(seq)) {
        auto got = rising_of(h->id.data(), h->created_at);
        if (!got) return got.error();
        if (!*got) continue;
        if (!cut.may_enter(**got, h->pubkey)) {
          // Held or not, the k-th value is what it was: raising the
          // threshold on the usual beat only stops the walk sooner.
          if (reads % 64 == 0) threshold = kth_threshold();
          continue;
        }
        value = *got;
      }
    }
    auto record = test_hit(txn, seq);
    if (!record) return record.error();
    if (!*record) continue;
    if (!value) {
      auto got = rising_of((*record)->id(), (*record)->created_at());
      if (!got) return got.error();
      if (!*got) continue;
      value = *got;
    }
    ++valued;
    const Pubkey32 author = author_of(**record);
    cut.add(*value, author);
    if (cut.may_enter(*value, author)) {
      held.push_back(Rising{*value, SearchHit{seq, **record}});
      if (held.size() >= prune_at) {
        std::erase_if(held, [&](const Rising& r) { return !cut.may_enter(r.value, author_of(r.hit.record)); });
        prune_at = std::max(prune_floor, 2 * held.size());
      }
    }
    // Raised only as often as this: the walk's reads stay where they were.
    if (valued == p.k || (valued > p.k && reads % 64 == 0)) threshold = kth_threshold();
  }
  std::stable_sort(held.begin(), held.end(), rising_before);
  absl::flat_hash_set<Pubkey32> authors;
  for (Rising& r : held) {
    if (out.hits.size() == p.k) break;
    if (p.distinct && !authors.insert(author_of(r.hit.record)).second) continue;
    out.hits.push_back(r.hit);
  }
  out.cut_short = budget_hit && out.hits.size() < p.k;
  return out;
}

}  // namespace

std::array<uint8_t, 32> author_of(const RecordView& view) {
  Pubkey32 out;
  std::memcpy(out.data(), view.pubkey(), out.size());
  return out;
}

HitTest::HitTest(const Store& store, const Filter& filter, bool text_checked, uint32_t now, bool unlinked_nonempty)
    : store_(store),
      filter_(filter),
      text_checked_(text_checked),
      now_(now),
      matcher_(store.deletions().matcher()),
      unlinked_nonempty_(unlinked_nonempty) {}

LmdbResult<HitTest> HitTest::make(const Store& store, Txn& txn, const Filter& filter, bool text_checked,
                                  uint32_t now) {
  auto cursor = txn.open_cursor(store.tables.unlinked);
  if (!cursor) return cursor.error();
  auto first = cursor->first();
  if (!first) return first.error();
  return HitTest(store, filter, text_checked, now, first->has_value());
}

LmdbResult<std::optional<RecordView>> HitTest::operator()(Txn& txn, uint64_t seq) const {
  const auto key = native_key(seq);
  auto stored = txn.get(store_.tables.events, key_view(key));
  if (!stored) return stored.error();
  if (!*stored) return std::optional<RecordView>();
  if (unlinked_nonempty_) {
    auto unlinked = txn.get(store_.tables.unlinked, key_view(key));
    if (!unlinked) return unlinked.error();
    if (*unlinked) return std::optional<RecordView>();
  }
  const std::optional<RecordView> record = live_view(**stored, seq, now_, *matcher_);
  if (!record) return record;
  const RecordView& view = *record;
  if (!(text_checked_ ? filter_.matches_record(view) : filter_.matches(view))) return std::optional<RecordView>();
  auto current = is_current_version(store_.tables, txn, seq, view);
  if (!current) return current.error();
  if (!*current) return std::optional<RecordView>();
  return record;
}

struct RankMerge::Source {
  Cursor cursor;
  // The page of values not yet taken is page[0 .. remaining * 14).
  std::string_view page;
  size_t remaining = 0;
  // The cursor has no earlier page.
  bool done = false;
};

RankMerge::RankMerge() = default;
RankMerge::RankMerge(RankMerge&&) noexcept = default;
RankMerge& RankMerge::operator=(RankMerge&&) noexcept = default;
RankMerge::~RankMerge() = default;

LmdbResult<RankMerge> RankMerge::open(Table ranked, Txn& txn, const Filter& filter, RankKind kind) {
  std::vector<uint16_t> kinds;
  if (filter.kinds) {
    kinds = *filter.kinds;
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  } else {
    auto listed = kinds_under(ranked, txn, kind);
    if (!listed) return listed.error();
    kinds = std::move(listed).value();
  }
  std::vector<uint16_t> hidden = filter.hidden_kinds;
  std::sort(hidden.begin(), hidden.end());
  std::erase_if(kinds, [&](uint16_t k) { return std::binary_search(hidden.begin(), hidden.end(), k); });

  // Sources opened so far close with `merge` on an error.
  RankMerge merge;
  for (uint16_t event_kind : kinds) {
    auto cursor = txn.open_cursor(ranked);
    if (!cursor) return cursor.error();
    const std::string key = ranked_key(kind, event_kind);
    auto at = cursor->get(MDB_SET, key);
    if (!at) return at.error();
    if (!*at) continue;
    auto last = cursor->get(MDB_LAST_DUP);
    if (!last) return last.error();
    if (!*last) continue;
    const auto head = checked_value((*last)->value);
    Source source{std::move(cursor).value(), {}, 0, false};
    auto before = source.cursor.get(MDB_PREV_DUP);
    if (!before) return before.error();
    if (!*before) {
      source.done = true;
    } else {
      auto page = source.cursor.get(MDB_GET_MULTIPLE);
      if (!page) return page.error();
      const std::string_view values = *page ? (*page)->value : std::string_view();
      if (values.size() % kValueSize != 0) invariant_failed("a ranked value");
      source.page = values;
      source.remaining = values.size() / kValueSize;
      // The last value may sit on this page or alone past it.
      if (source.remaining > 0 &&
          std::memcmp(values.data() + values.size() - kValueSize, head.data(), kValueSize) == 0)
        --source.remaining;
    }
    const auto index = static_cast<uint32_t>(merge.sources_.size());
    merge.sources_.push_back(std::move(source));
    merge.heap_.push_back(Head{head, index});
    std::push_heap(merge.heap_.begin(), merge.heap_.end(),
                   [](const Head& a, const Head& b) { return heap_less(a.value, a.source, b.value, b.source); });
  }
  return merge;
}

LmdbResult<std::optional<RankMerge::Entry>> RankMerge::next() {
  const auto less = [](const Head& a, const Head& b) { return heap_less(a.value, a.source, b.value, b.source); };
  if (heap_.empty()) return std::optional<Entry>();
  std::pop_heap(heap_.begin(), heap_.end(), less);
  const Head top = heap_.back();
  heap_.pop_back();
  Source& s = sources_[top.source];
  std::optional<std::array<char, kValueSize>> refill;
  if (s.remaining > 0) {
    --s.remaining;
    refill = checked_value(s.page.substr(s.remaining * kValueSize, kValueSize));
  } else if (!s.done) {
    auto page = s.cursor.get(MDB_PREV_MULTIPLE);
    if (!page) return page.error();
    if (!*page || (*page)->value.empty()) {
      s.done = true;
    } else {
      const std::string_view values = (*page)->value;
      if (values.size() % kValueSize != 0) invariant_failed("a ranked value");
      s.page = values;
      s.remaining = values.size() / kValueSize - 1;
      refill = checked_value(values.substr(s.remaining * kValueSize, kValueSize));
    }
  }
  if (refill) {
    heap_.push_back(Head{*refill, top.source});
    std::push_heap(heap_.begin(), heap_.end(), less);
  }
  return std::optional<Entry>(Entry{load_be(top.value.data(), 8), load_seq48(top.value.data() + 8)});
}

LmdbResult<WalkResult> walk_ranked_entries(const Store& store, Txn& txn, const Filter& filter, RankKind kind,
                                         const RankWalkParams& p) {
  if (kind == RankKind::rising) return walk_rising(store, txn, filter, p, p.now ? *p.now : unix_now());
  WalkResult out;
  uint64_t steps = 0, reads = 0;
  const auto done = [&]() -> LmdbResult<WalkResult> {
    KLOG(Debug, kRankLog, "walked {} ranked entries, reading {}", steps, reads);
    return std::move(out);
  };
  if (p.k == 0) return done();
  auto merge = RankMerge::open(store.tables.ranked, txn, filter, kind);
  if (!merge) return merge.error();
  const uint64_t cut_off = kind == RankKind::hot ? hot_cut_off(store, filter.since) : 0;
  absl::flat_hash_set<Pubkey32> authors;
  auto made = HitTest::make(store, txn, filter, p.text_checked, unix_now());
  if (!made) return made.error();
  const HitTest& test_hit = *made;
  while (out.hits.size() < p.k) {
    auto next = merge->next();
    if (!next) return next.error();
    if (!*next || (*next)->key < cut_off) break;
    if (++steps > p.step_budget) {
      out.cut_short = true;
      return out;
    }
    const uint64_t seq = (*next)->seq;
    if (p.candidates && !std::binary_search(p.candidates->begin(), p.candidates->end(), seq)) continue;
    if (++reads > p.read_budget) {
      out.cut_short = true;
      return out;
    }
    auto record = test_hit(txn, seq);
    if (!record) return record.error();
    if (!*record) continue;
    if (p.distinct && !authors.insert(author_of(**record)).second) continue;
    out.hits.push_back(SearchHit{seq, **record});
  }
  return done();
}

LmdbResult<std::vector<std::array<uint8_t, 32>>> top_ranked_entries(const Store& store, Txn& txn, RankKind kind) {
  RankWalkParams p;
  p.k = 1000;
  p.read_budget = 100000;
  p.distinct = true;
  auto walk = walk_ranked_entries(store, txn, Filter{}, kind, p);
  if (!walk) return walk.error();
  if (walk->cut_short) ranked_walks_cut_short().fetch_add(1, std::memory_order_relaxed);
  std::vector<Pubkey32> authors;
  authors.reserve(walk->hits.size());
  for (const SearchHit& hit : walk->hits) authors.push_back(author_of(hit.record));
  return authors;
}

}  // namespace kavro
