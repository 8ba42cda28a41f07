/*
 * Writes ranking data straight into a store's tables and builds a seeded store of events with
 * known scores to test ranked reads against. The small writers each commit their own transaction.
 * build_ranked_store draws events, stores them, marks some as dead, and then writes scores and
 * ranked rows for all of them, dead ones included, so a reader has to leave those out itself.
 */
#include "support/rank_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/endian.h"
#include "base/unix_now.h"
#include "deletion/pending/pending_deletion.h"
#include "rank/rank_kind.h"
#include "store/store.h"
#include "store/store_deletions.h"
#include "support/events.h"
#include "support/test_store.h"
#include "tables/tables.h"
#include "wot/wot.h"

namespace kavro {

namespace {

// The view doesn't own the bytes, so the array must outlive it.
std::string_view view32(const std::array<uint8_t, 32>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

}  // namespace

// The key is the rank kind byte and the big-endian event kind, so rank kind 1 of kind 7 is 01 00
// 07. The value is the score key followed by the seq, big-endian as well, so that LMDB's byte
// order sorts rows by score and then by seq.
void put_ranked(Store& store, const std::vector<RankedRow>& rows) {
  WriteTxn w = must(store.begin_write());
  for (const RankedRow& r : rows) {
    std::string key(1, static_cast<char>(r.rank_kind));
    append_u16be(key, r.kind);
    std::string value;
    append_u64be(value, r.key);
    append_seq48(value, r.seq);
    // Many rows share one key as duplicates; with this flag LMDB refuses a pair that is already
    // there instead of ignoring it.
    must(w.txn().put(store.tables.ranked, key, value, MDB_NODUPDATA));
  }
  must(w.commit());
}

// Fills the first 40 bytes of an 87-byte record, little-endian, and leaves the rest zero. The
// 128-bit amount goes in low half first: 2^64 + 5 is stored as 5 at offset 24 and 1 at offset 32.
std::string score_record(int64_t engaged, int64_t replied, int64_t reacted, __int128 zapped) {
  std::string rec(87, '\0');
  store_le(rec.data(), static_cast<uint64_t>(engaged), 8);
  store_le(rec.data() + 8, static_cast<uint64_t>(replied), 8);
  store_le(rec.data() + 16, static_cast<uint64_t>(reacted), 8);
  const auto z = static_cast<unsigned __int128>(zapped);
  store_le(rec.data() + 24, static_cast<uint64_t>(z), 8);
  store_le(rec.data() + 32, static_cast<uint64_t>(z >> 64), 8);
  return rec;
}

void put_scores(Store& store, const std::vector<std::pair<std::array<uint8_t, 32>, std::string>>& values) {
  WriteTxn w = must(store.begin_write());
  for (const auto& [key, value] : values) must(w.txn().put(store.tables.scores, view32(key), value));
  must(w.commit());
}

void put_trust(Store& store, const std::array<uint8_t, 32>& pubkey, int64_t estimate) {
  WriteTxn w = must(store.begin_write());
  WotNode node;
  node.estimate = estimate;
  must(w.txn().put(store.tables.wot, view32(pubkey), node.encode()));
  must(w.commit());
}

// The matcher knows only the seqs of this call. The spec's bound is one past the highest of them:
// seqs 3 and 9 give 10.
void hide_events(Store& store, const std::vector<uint64_t>& seqs) {
  SeqSet set;
  uint64_t top = 0;
  for (uint64_t s : seqs) {
    set.insert(s);
    top = std::max(top, s);
  }
  store.deletions().set_matcher(PendingMatcher::build({std::make_shared<const Spec>(Spec{1, top + 1, SeqsTarget(std::move(set))})}));
}

RankedStore build_ranked_store(const std::filesystem::path& dir, uint64_t seed, size_t notes) {
  RankedStore out;
  out.store = open_test_store(dir);
  Store& store = *out.store;
  std::mt19937_64 rng(seed);
  out.now = unix_now();
  for (int i = 0; i < 6; ++i) out.authors.push_back(Author{}.hex());
  // Repeated values make ties in the ranking, and 0 makes events that get no row.
  const int64_t counts[] = {0, 1000, 1000, 2000, 2500, 7000, 7000, 12000, 150, 999999};
  const uint32_t two_weeks = 2 * 604800;

  std::vector<Bytes> live, expiring;
  std::vector<RankedEvent> live_events, expiring_events;
  const auto add = [&](uint16_t kind, bool expired) {
    RankedEvent e;
    e.kind = kind;
    // Times run from two weeks ago to almost ten minutes ahead of now, so some events lie in the
    // future.
    e.created_at = out.now - two_weeks + static_cast<uint32_t>(rng() % (two_weeks + 600));
    const std::string& author = out.authors[rng() % out.authors.size()];
    TagList tags;
    e.tagged = rng() % 3 == 0;
    if (e.tagged) tags.push_back({"t", "x"});
    if (expired) tags.push_back({"expiration", std::to_string(out.now - 60)});
    e.engaged = counts[rng() % std::size(counts)];
    e.replied = counts[rng() % std::size(counts)];
    e.reacted = counts[rng() % std::size(counts)];
    // The random number in the text keeps two events with the same author, kind, second and tags
    // from getting the same id.
    Bytes rec = quick_record(author, kind, e.created_at, tags, "note " + std::to_string(rng()));
    const RecordView v = view_of(rec);
    std::copy_n(v.id(), 32, e.id.begin());
    std::copy_n(v.pubkey(), 32, e.pubkey.begin());
    e.dead = expired;
    // Copied, not moved, because the record itself is moved into the batch on the next line; the
    // view v must not be used after that.
    e.record = rec;
    (expired ? expiring : live).push_back(std::move(rec));
    (expired ? expiring_events : live_events).push_back(e);
  };
  for (size_t i = 0; i < notes; ++i) add(1, false);
  for (int i = 0; i < 300; ++i) add(7, false);
  for (int i = 0; i < 60; ++i) add(6, false);
  for (int i = 0; i < 20; ++i) add(rng() % 2 ? 1 : 7, true);
  const auto live_seqs = store_records(store, live, out.now);
  // These expired a minute ago, so they are stored as of an hour ago, when they were still alive.
  // That is why they form a batch of their own.
  const auto expiring_seqs = store_records(store, expiring, out.now - 3600);
  // The records and their descriptions were appended in step, so the same index means the same
  // event.
  for (size_t i = 0; i < live_seqs.size(); ++i) live_events[i].seq = live_seqs[i];
  for (size_t i = 0; i < expiring_seqs.size(); ++i) expiring_events[i].seq = expiring_seqs[i];
  out.events = live_events;
  out.events.insert(out.events.end(), expiring_events.begin(), expiring_events.end());

  // Some gone, some hidden.
  std::vector<uint64_t> hidden;
  for (RankedEvent& e : out.events) {
    // Expired events are already dead and take no draw. Of the others, about one in 40 is unlinked
    // and one in 40 hidden.
    if (e.dead) continue;
    const uint64_t r = rng() % 40;
    if (r == 0) {
      unlink_event(store, e.seq);
      e.dead = true;
    } else if (r == 1) {
      hidden.push_back(e.seq);
      e.dead = true;
    }
  }
  if (!hidden.empty()) hide_events(store, hidden);

  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
  std::vector<RankedRow> rows;
  for (const RankedEvent& e : out.events) {
    scores.emplace_back(e.id, score_record(e.engaged, e.replied, e.reacted));
    if (e.engaged > 0) {
      rows.push_back({0, e.kind, static_cast<uint64_t>(e.engaged), e.seq});
      rows.push_back({1, e.kind, score_key(hot_score(e.created_at, 86400, static_cast<double>(e.engaged))), e.seq});
    }
    // With either count at 0 the product below would be 0, so there is no row.
    if (e.replied > 0 && e.reacted > 0) {
      // The smaller count weighs more than the total: 2000 and 2000 give sqrt(4000) * 2000, about
      // 126491, while 1000 and 7000 give sqrt(8000) * 1000, about 89443.
      const double sum = static_cast<double>(e.replied) + static_cast<double>(e.reacted);
      rows.push_back({3, e.kind, score_key(std::sqrt(sum) * static_cast<double>(std::min(e.replied, e.reacted))), e.seq});
    }
  }
  put_scores(store, scores);
  put_ranked(store, rows);
  // As the relay's stores have: the rising walk reads headers when it can.
  give_headers_file(store, dir);
  return out;
}

}  // namespace kavro
