// The web of trust at open: cleared, reset or reseeded to match the settings.
// Only the seeding happens here; the trust spreads over later walk steps.
#include "store/wot_rebuild.h"

#include <cstring>

#include "log/log.h"
#include "store/log_target.h"
#include "store/store.h"
#include "wot/wot.h"

namespace kavro {

namespace {

PubkeyList stored_seeds(std::string_view bytes) {
  PubkeyList out;
  // A trailing partial pubkey is no seed.
  for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    Pubkey k;
    std::memcpy(k.data(), bytes.data() + at, 32);
    out.push_back(k);
  }
  return out;
}

// kWotTotal split among the seeds, the first taking what the division leaves,
// times `sign`.
LmdbStatus seed_shares(Txn& txn, const Tables& tables, uint64_t threshold, const PubkeyList& seeds, int64_t sign) {
  if (seeds.empty()) return {};
  const auto r = static_cast<int64_t>(seeds.size());
  const int64_t share = kWotTotal / r;
  const int64_t first = kWotTotal - (r - 1) * share;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const int64_t amount = (i == 0 ? first : share) * sign;
    if (auto st = Wot::add_residual(txn, tables, threshold, seeds[i].data(), amount); !st) return st;
  }
  return {};
}

}  // namespace

LmdbStatus rebuild_wot(Store& store, const std::optional<WotParams>& params) {
  const Tables& tables = store.tables;
  {
    auto w = store.begin_write();
    if (!w) return w.error();
    Txn& txn = w->txn();
    auto got = txn.get(tables.meta, meta_key::wot_params);
    if (!got) return got.error();
    std::optional<std::string> stored;
    if (*got) stored.emplace(**got);

    if (!params) {
      if (!stored) return {};
      if (auto st = Wot::clear(txn, tables); !st) return st;
      return w->commit();
    }

    const std::string current = params->stored().encode();
    PubkeyList old_seeds;
    if (stored == current) {
      auto seeds = txn.get(tables.meta, meta_key::wot_seeds);
      if (!seeds) return seeds.error();
      if (*seeds) old_seeds = stored_seeds(**seeds);
    } else {
      if (stored) KLOG(Warn, kStoreLog, "rebuilding the web of trust");
      if (auto st = Wot::clear(txn, tables); !st) return st;
      auto p = txn.put(tables.meta, meta_key::wot_params, current);
      if (!p) return p.error();
    }

    if (old_seeds != params->seeds) {
      if (auto st = seed_shares(txn, tables, params->threshold, old_seeds, -1); !st) return st;
      if (auto st = seed_shares(txn, tables, params->threshold, params->seeds, 1); !st) return st;
      std::string joined;
      for (const Pubkey& k : params->seeds) joined.append(reinterpret_cast<const char*>(k.data()), k.size());
      auto p = txn.put(tables.meta, meta_key::wot_seeds, joined);
      if (!p) return p.error();
      // Their weights as rankings applied them are stale now.
      for (const PubkeyList* list : {static_cast<const PubkeyList*>(&old_seeds), &params->seeds})
        for (const Pubkey& k : *list) {
          auto q = txn.put(tables.rank_queue, std::string_view(reinterpret_cast<const char*>(k.data()), 32),
                           std::string_view());
          if (!q) return q.error();
        }
    }
    if (auto st = w->commit(); !st) return st;
  }

  // A failed check leaves the open going: the state stays usable, only off by its error.
  auto snapshot = store.begin_read();
  Status check = snapshot ? Wot::check_total(*snapshot, tables) : Status(Error(snapshot.error().message()));
  if (!check) KLOG(Error, kStoreLog, "the web of trust doesn't add up: {}", check.error().message());
  return {};
}

}  // namespace kavro
