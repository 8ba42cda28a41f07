// Planning a deletion: the seqs of the stored events it removes, below its
// watermark, under a snapshot of its own; filters and requests to vanish on
// "deletion-plan" threads, which hand their one outcome over a one-value
// channel the worker polls.
#include "deletion/purge/planning.h"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/fail_point.h"
#include "query/whole_scans.h"
#include "record/tag_value.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "tables/tables.h"

namespace kavro {

namespace {

constexpr uint16_t kGiftWrap = 1059;

// Kinds whose matches bring the versions kept for their address.
bool has_address(uint16_t kind) {
  return kind == 0 || kind == 3 || (kind >= 10000 && kind < 20000) || (kind >= 30000 && kind < 40000);
}

LmdbStatus plan_filter(const Store& store, Txn& txn, const Filter& filter, uint64_t watermark, SeqSet& plan) {
  auto hits = scan_filter_all(store, txn, filter);
  if (!hits) return hits.error();
  for (const FilterHit& hit : *hits) {
    if (hit.seq >= watermark) continue;
    if (hit.kind && !has_address(*hit.kind)) {
      plan.insert(hit.seq);
      continue;
    }
    // The record tells: a current version takes the versions of its address along.
    auto versions = collect_replaceable_versions(store, txn, hit.seq, filter);
    if (!versions) return versions.error();
    for (uint64_t seq : versions->seqs)
      if (seq < watermark) plan.insert(seq);
  }
  return {};
}

// history isn't in the memtable: its keys (an address, led by the pubkey) are
// walked in LMDB from the author's first.
LmdbStatus history_of_author(const Store& store, Txn& txn, const Bytes32& author, uint32_t until,
                             std::vector<uint64_t>& seqs) {
  const std::string_view prefix(reinterpret_cast<const char*>(author.data()), author.size());
  auto cursor = txn.open_cursor(store.tables.history);
  if (!cursor) return cursor.error();
  for (auto at = cursor->get(MDB_SET_RANGE, prefix);; at = cursor->next()) {
    if (!at) return at.error();
    if (!*at || !(*at)->key.starts_with(prefix)) return {};
    std::optional<IndexValue> v = IndexValue::decode((*at)->value);
    if (v && v->created_at <= until) seqs.push_back(v->seq);
  }
}

LmdbStatus plan_vanish(const Store& store, Txn& txn, const VanishTarget& target, uint64_t watermark, SeqSet& plan) {
  const std::string author(reinterpret_cast<const char*>(target.author.data()), target.author.size());
  std::vector<uint64_t> seqs;
  if (auto st = scan_index_prefix(txn, store.tables.authors, author, target.until, seqs); !st) return st;
  // The gift wraps addressed to the author.
  std::string p_key;
  TagValue::hex32(target.author.data()).append_key(p_key);
  if (auto st = scan_index_prefix(txn, store.tables.tags, tags_key("p", p_key, kGiftWrap), target.until, seqs); !st)
    return st;
  if (auto st = history_of_author(store, txn, target.author, target.until, seqs); !st) return st;
  for (uint64_t seq : seqs)
    if (seq < watermark) plan.insert(seq);
  return {};
}

}  // namespace

Result<SharedSeqSet> plan_deletion(const Store& store, const Spec& spec) {
  // A picked set is its own plan, shared as it stands.
  if (const auto* picked = std::get_if<SeqsTarget>(&spec.target))
    return picked->seqs ? picked->seqs : std::make_shared<const SeqSet>();

  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  SeqSet plan;
  LmdbStatus st = std::visit(
      [&](const auto& target) -> LmdbStatus {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, FilterTarget>) {
          return plan_filter(store, *txn, target.filter, spec.watermark, plan);
        } else if constexpr (std::is_same_v<T, VanishTarget>) {
          return plan_vanish(store, *txn, target, spec.watermark, plan);
        } else if constexpr (std::is_same_v<T, DeletionTarget>) {
          auto seqs = nip09_covered(store, *txn, target, spec.watermark);
          if (!seqs) return seqs.error();
          plan = std::move(*seqs);
          return {};
        } else {
          return {};  // picked sets returned above
        }
      },
      spec.target);
  if (!st) return st.error().to_error();
  return std::make_shared<const SeqSet>(std::move(plan));
}

Result<uint64_t> count_filter_plan(const Store& store, const Filter& filter) {
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  SeqSet plan;
  if (LmdbStatus st = plan_filter(store, *txn, filter, std::numeric_limits<uint64_t>::max(), plan); !st)
    return st.error().to_error();
  return plan.size();
}

// ---- Planners ----

using Outcome = Result<SharedSeqSet>;

struct Planners::Entry {
  OneShotReceiver<Outcome> rx;
  uint64_t id = 0;
  uint8_t cls = 0;
};

Planners::Planners() = default;
Planners::~Planners() = default;

bool Planners::busy(uint8_t cls) const {
  for (const auto& e : entries_)
    if (e->cls == cls) return true;
  return false;
}

Status Planners::start(std::shared_ptr<Store> store, std::shared_ptr<const Spec> spec, uint8_t cls) {
  if (busy(cls)) return Error(fmt::format("a deletion-plan thread of class {} runs already", cls));
  const uint64_t id = spec->id;
  auto [tx, rx] = one_shot<Outcome>();
  int err = fail_point("deletion_plan.spawn");
  if (err == 0) {
    try {
      std::thread t([store = std::move(store), spec = std::move(spec), tx = std::move(tx)]() mutable {
        pthread_setname_np(pthread_self(), "deletion-plan");
        try {
          (void)fail_point("deletion_plan.run");
          tx.send(plan_deletion(*store, *spec));
        } catch (...) {
          // Nothing is sent: the worker hears "planning panicked". The
          // program goes on.
        }
      });
      t.detach();
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err != 0) return Error("couldn't start a deletion-plan thread", Error::from_errno(err));
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(rx), id, cls}));
  return {};
}

std::vector<std::pair<uint64_t, Result<SharedSeqSet>>> Planners::collect() {
  std::vector<std::pair<uint64_t, Outcome>> out;
  for (size_t i = 0; i < entries_.size();) {
    // A deadline already reached: a look, never a wait.
    bool ended = false;
    std::optional<Outcome> got = entries_[i]->rx.wait_until(std::chrono::steady_clock::now(), &ended);
    if (!ended) {
      ++i;
      continue;
    }
    out.emplace_back(entries_[i]->id, got ? std::move(*got) : Outcome(Error("planning panicked")));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

void Planners::drop(uint64_t id) {
  std::erase_if(entries_, [&](const std::unique_ptr<Entry>& e) { return e->id == id; });
}

}  // namespace kavro
