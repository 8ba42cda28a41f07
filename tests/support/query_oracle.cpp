/*
 * Fills a store with 360 signed events drawn from a seeded generator, leaves its memtable in the
 * requested state, and works out by full scan which seqs a filter must return. Builder makes all
 * the events first, inserts them in small batches, merges, freezes, unlinks and hides along the
 * way, and checks the store's invariants before handing it over. The two oracle functions share
 * one scan and differ in which events count and how a limit cuts. The filter shapes are written
 * from the finished store's own authors, ids and seconds, so the store has to be built first.
 */
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/seq_set.h"
#include "store/store.h"
#include "support/query_oracle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>

#include "base/text.h"
#include "json/json.h"
#include "record/tag_value.h"
#include "store/remove.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {

namespace {

// Aborts instead of reporting an error, so helpers that return values can use their results
// without further checks.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "seeded store: %s\n", what.c_str());
  std::abort();
}

// Unwraps a result or stops the process, naming the step that failed. A result whose value() can't
// be moved out, such as that of a commit, is only checked, and the function then returns void.
template <typename R>
auto or_fail(R r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
  if constexpr (requires { std::move(r).value(); }) return std::move(r).value();
}

// Counts whole zero bytes as 8 and then the zero bits above the first set bit: an id starting 00
// 1f gives 8 + 3 = 11. An id of 32 zero bytes gives 256.
uint32_t leading_zero_bits(const std::array<uint8_t, 32>& id) {
  uint32_t n = 0;
  for (uint8_t b : id) {
    if (b == 0) {
      n += 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && !(b >> bit & 1); --bit) ++n;
    break;
  }
  return n;
}

// Makes one seeded store. Each random choice comes from the single generator rng_, so an added,
// dropped or moved draw changes everything chosen after it. build() moves the result out, so a
// Builder serves for one call only.
class Builder {
 public:
  Builder(const std::filesystem::path& dir, uint64_t seed, StoreState state)
      : rng_(seed), state_(state), now_(unix_now()) {
    out_.store = open_test_store(dir);
    // The keys come from the seeded generator too, so a seed gives the same six authors on each
    // run.
    for (int i = 0; i < 6; ++i) {
      std::array<uint8_t, 32> secret{};
      for (auto& b : secret) b = static_cast<uint8_t>(rng_());
      std::optional<Keypair> key = Keypair::from_secret(secret.data());
      if (!key) fail("a secret key");
      Author a;
      a.key = *key;
      out_.authors.push_back(std::move(a));
    }
    // Times are counted back from the clock read at construction. The 360 events fall within 151
    // seconds, so equal created_at values are common and the tie-breaking order gets exercised.
    out_.base = now_ - 100000;
    out_.busy_second = out_.base + 60;
    out_.last = out_.base + 150;
  }

  SeededStore build() {
    const size_t total = 360;
    std::vector<Event> events;
    // Events are made before the first insert, so what is drawn for them doesn't depend on the
    // state asked for.
    for (size_t i = 0; i < total; ++i) events.push_back(next_event());
    // Where the memtable stands: a first part merged into LMDB, the rest in layers.
    const size_t merged_part = state_ == StoreState::merged ? total : state_ == StoreState::layered ? 216 : 144;
    // A mid-merge store takes its last events after the merge stopped.
    const size_t before_merge = state_ == StoreState::mid_merge ? 324 : total;
    size_t i = 0;
    while (i < total) {
      if (i >= before_merge && !merged_part_way_) {
        remove_some();
        merge_part_way();
        merged_part_way_ = true;
      }
      const size_t batch = 1 + rng_() % 8;
      // The end is clipped at before_merge so that no batch straddles it: in a mid-merge store the
      // part-way merge then comes after exactly 324 events, and the last 36 go in behind it.
      const size_t end = std::min(i + batch, i < before_merge ? before_merge : total);
      insert_batch(events, i, end);
      i = end;
      // A batch can overshoot the mark by up to 7 events, so this tests for reaching it, and the
      // flag keeps the merge to one run.
      if (i >= merged_part && !merged_once_) {
        merge_all();
        merged_once_ = true;
      }
      // In a layered store about 216 events are merged, those up to about 306 are frozen as one
      // layer, and the rest go into the layer after it.
      if (state_ == StoreState::layered && i >= 306 && !frozen_) {
        freeze();
        frozen_ = true;
      }
    }
    // A mid-merge store has already had its removals, just before the merge that stopped.
    if (!merged_part_way_) remove_some();
    // The removals came after the first full merge and changed the indexes again, so a merged
    // store needs a second one.
    if (state_ == StoreState::merged) merge_all();
    hide_some();
    auto problems = check_store_invariants(*out_.store, now_);
    if (!problems.empty()) fail(describe_store_problems(problems));
    return std::move(out_);
  }

 private:
  // The upper bound is drawn first, from 1 to 6, and then an index below it. The first author gets
  // about 41% of the events and the last about 3%; filter_shapes counts on the later authors being
  // the quiet ones.
  const Author& author() {
    // Some authors much busier than others.
    return out_.authors[rng_() % (1 + rng_() % out_.authors.size())];
  }
  // One event in eight lands on the busy second on purpose; the others are spread evenly from base
  // to last, both included.
  uint32_t created_at() {
    if (rng_() % 8 == 0) return out_.busy_second;
    return out_.base + static_cast<uint32_t>(rng_() % (out_.last - out_.base + 1));
  }
  // Picks among the events made so far, so references point backwards. Before the first event
  // there is nothing to point at, and a made-up id of the right length stands in.
  std::string some_id() {
    if (out_.ids.empty()) return std::string(64, 'a');
    return to_hex(out_.ids[rng_() % out_.ids.size()]);
  }
  std::string some_pubkey() { return out_.authors[rng_() % out_.authors.size()].hex(); }
  std::string some_topic() {
    static const char* kTopics[] = {"nostr", "bitcoin", "art", "zap"};
    return kTopics[rng_() % 4];
  }

  // Draws one event: author, kind and tags, then expiration, time and, last, id and signature. The
  // pick thresholds are running percentages: below 40 is a plain note (40%), 40 to 47 a note with
  // proof of work (8%), 48 to 62 a reaction (15%), and so on up to 100.
  Event next_event() {
    const Author& a = author();
    const unsigned pick = rng_() % 100;
    uint16_t kind = 1;
    TagList tags;
    std::string content;
    bool pow = false;
    if (pick < 40) {
      kind = 1;
      for (unsigned n = rng_() % 3; n > 0; --n) tags.push_back({"t", some_topic()});
      if (rng_() % 2) tags.push_back({"p", some_pubkey()});
      if (rng_() % 3 == 0) tags.push_back({"e", some_id()});
      content = rng_() % 3 == 0 ? "hello world" : "just a note";
    } else if (pick < 48) {
      kind = 1;
      pow = true;
      content = "worked for it";
    } else if (pick < 63) {
      kind = 7;
      tags.push_back({"e", some_id()});
      tags.push_back({"p", some_pubkey()});
      // The reacted-to author is the last p.
      if (rng_() % 2) tags.push_back({"p", some_pubkey()});
      if (rng_() % 5 == 0) tags.push_back({"t", "nostr"});
      content = "+";
    } else if (pick < 71) {
      kind = 6;
      tags.push_back({"e", some_id()});
      tags.push_back({"p", some_pubkey()});
    } else if (pick < 79) {
      kind = 0;
      content = "{\"name\":\"someone\"}";
    } else if (pick < 84) {
      kind = 3;
      for (unsigned n = 1 + rng_() % 3; n > 0; --n) tags.push_back({"p", some_pubkey()});
    } else if (pick < 96) {
      kind = 30023;
      static const char* kSlugs[] = {"a", "b", ""};
      if (rng_() % 10 != 0) tags.push_back({"d", kSlugs[rng_() % 3]});
      if (rng_() % 5 < 2) tags.push_back({"t", "nostr"});
      content = "an article";
    } else {
      kind = 10002;
      tags.push_back({"r", "wss://relay.example"});
    }
    const unsigned expiring = rng_() % 100;
    // Past expirations stay off versioned kinds: a version arriving after its
    // address's current one expired becomes current whatever its age, which
    // the store's invariant checker takes for a lost newer version.
    const bool versioned = kind == 0 || kind == 3 || kind == 10002 || kind == 30023;
    // A versioned kind that draws below 8 falls through to the next branch and gets a future
    // expiration instead. So 12% of versioned events expire later, while other kinds split into 8%
    // already expired and 4% expiring later.
    if (expiring < 8 && !versioned) {
      expired_at_.push_back(now_ - 3600 - static_cast<uint32_t>(rng_() % 1000));
      tags.push_back({"expiration", std::to_string(expired_at_.back())});
    } else if (expiring < 12) {
      tags.push_back({"expiration", std::to_string(now_ + 86400)});
    }
    Event e;
    e.pubkey = a.hex();
    e.created_at = created_at();
    e.kind = kind;
    e.content = content;
    e.tags = std::move(tags);
    std::array<uint8_t, 32> id;
    if (pow) {
      const uint32_t target = rng_() % 9;
      // The nonce tag must be the last one added, because the loop rewrites it through back().
      e.tags.push_back({"nonce", "0", std::to_string(target)});
      // The id is a hash over the tags as well, so each new nonce gives a new id. A target of at
      // most 8 bits takes about 256 tries on average, which keeps the search short.
      for (uint64_t n = 0;; ++n) {
        e.tags.back()[1] = std::to_string(n);
        id = e.compute_id();
        if (leading_zero_bits(id) >= target) break;
      }
    } else {
      id = e.compute_id();
    }
    e.id = to_hex(id);
    // The signature is made over the id, so it has to wait until the tags, nonce included, are
    // final.
    e.sig = to_hex(a.key.sign(id.data()));
    out_.ids.push_back(id);
    return e;
  }

  // Stores events[from, to) in one write transaction, so a batch becomes visible as a whole at the
  // commit.
  void insert_batch(const std::vector<Event>& events, size_t from, size_t to) {
    WriteTxn w = or_fail(out_.store->begin_write(), "a write transaction");
    std::vector<uint64_t> removed;
    for (size_t i = from; i < to; ++i) {
      const Bytes record = Record::encode(events[i], kNoAnalysis);
      // An event that has expired by now was stored while it still lived.
      uint32_t at = now_;
      // The insert time is 100 seconds before a past expiration: an event that expired at now -
      // 4000 goes in as of now - 4100. A future expiration leaves it at now, because of the min.
      if (auto exp = Tags::value_of(events[i].tags, "expiration"))
        at = std::min<uint32_t>(at, static_cast<uint32_t>(std::stoul(std::string(*exp))) - 100);
      InsertOutcome o = out_.store->insert(w, record, nullptr, at, removed);
      // Only an error stops the build; any other outcome counts as a normal result of inserting
      // these events.
      if (o.code == InsertOutcome::error) fail("an insert");
    }
    or_fail(w.commit(), "a commit");
  }

  void merge_all() { or_fail(out_.store->memtable().merge_all(*out_.store->envs, out_.store->tables), "a merge"); }

  // Reads the commit number from the meta table, stored as a big-endian integer; a store without
  // one counts as 0. freeze() passes it on as the commit the frozen layer reaches.
  uint64_t last_commit() {
    Txn t = or_fail(out_.store->begin_read(), "a read");
    auto v = or_fail(t.get(out_.store->tables.meta, meta_key::commit), "meta commit");
    return v ? read_u64be(*v).value_or(0) : 0;
  }

  void freeze() { out_.store->memtable().freeze(last_commit()); }

  // Merge turns until one stops in the column chosen, leaving the rest of
  // the frozen layer to be merged.
  void merge_part_way() {
    // The column is drawn from 1 to kColumnCount - 1, never 0, so the merge has moved past the
    // first column before it is stopped.
    const uint8_t column = static_cast<uint8_t>(1 + rng_() % (kColumnCount - 1));
    Memtable& mt = out_.store->memtable();
    // The turns are kept small so that the position can be checked between them. The loop also
    // ends when no merge is running any more, and the cap keeps it from spinning forever.
    for (int turn = 0; turn < 10000; ++turn) {
      or_fail(mt.merge(*out_.store->envs, out_.store->tables, 20), "a merge turn");
      if (!mt.is_merging()) break;
      // The merge state may only be read with this mutex held; the guard is released at the end of
      // each pass, before the next turn.
      std::lock_guard g(mt.merge_mutex());
      auto& st = mt.merge_state_locked();
      if (st && st->position && st->position->first >= column) break;
    }
  }

  // Live current events of every seq stored so far.
  std::vector<uint64_t> current_seqs() {
    // The read transaction ends with this function, so remove_some() opens its write transaction
    // with no read left open and works from a fixed list.
    Store& s = *out_.store;
    Txn t = or_fail(s.begin_read(), "a read");
    std::vector<uint64_t> seqs;
    auto c = or_fail(t.open_cursor(s.tables.events), "a cursor");
    for (auto r = c.first();; r = c.next()) {
      if (!r) fail("reading events");
      if (!*r) break;
      const uint64_t seq = read_native_key((*r)->key).value_or(0);
      auto live = or_fail(s.live_record_at(t, seq, now_), "a record");
      if (live && or_fail(is_current_version(s.tables, t, seq, *live), "a version")) seqs.push_back(seq);
    }
    return seqs;
  }

  // Unlinks about one in 25 of the current events and records each seq that went, including those
  // relinking reports.
  void remove_some() {
    Store& s = *out_.store;
    std::vector<uint64_t> seqs = current_seqs();
    WriteTxn w = or_fail(s.begin_write(), "a write transaction");
    std::vector<uint64_t> removed;
    for (uint64_t seq : seqs) {
      if (rng_() % 25 != 0) continue;
      // The record is read again inside the write transaction, since the list came from an earlier
      // snapshot and this loop changes the store as it goes.
      auto record = or_fail(record_by_seq(s.tables, w.txn(), seq), "a record");
      if (!record) continue;
      // The address is copied into a string before the removal, because the relink afterwards
      // still needs it.
      std::optional<std::string> address = Record::replaceable_address(*Record::decode_header(*record));
      if (!or_fail(s.remove_event(w, seq, false), "a removal")) continue;
      out_.unlinked.push_back(seq);
      // An address whose current version goes gets its newest older one back,
      // as the deletion worker does: left without one, a later older version
      // would become current over newer ones kept in its history.
      if (address) or_fail(relink_previous(w, *address, now_, removed), "a relink");
    }
    out_.unlinked.insert(out_.unlinked.end(), removed.begin(), removed.end());
    or_fail(w.commit(), "a commit");
  }

  // Queues two deletions without carrying them out: one by a list of seqs, one by a filter. The
  // matcher alone makes these events disappear for clients; their records stay in place.
  void hide_some() {
    Store& s = *out_.store;
    Txn t = or_fail(s.begin_read(), "a read");
    // The result is nested, one for the read and one for the value, hence the two unwraps.
    const uint64_t next = or_fail(or_fail(read_next_seq(t, s.tables, s.side_files().dir()), "next_seq"), "next_seq");
    SeqSet chosen;
    // Seqs start at 1 and next is the first unused one. About one in 20 is chosen, whether or not
    // it is still linked. Only these go into hidden; the reposts caught by the filter below are
    // not listed there.
    for (uint64_t seq = 1; seq < next; ++seq)
      if (rng_() % 20 == 0) {
        chosen.insert(seq);
        out_.hidden.push_back(seq);
      }
    // And every repost of the first author.
    auto reposts = FilterTarget::parse(fmt::format(R"({{"kinds":[6],"authors":["{}"]}})", out_.authors[0].hex()),
                                       std::nullopt, {});
    if (!reposts) std::abort();
    auto by_seqs = std::make_shared<const Spec>(Spec{1, next, SeqsTarget{std::move(chosen)}});
    auto by_filter = std::make_shared<const Spec>(Spec{2, next, std::move(reposts).value()});
    s.deletions().set_matcher(PendingMatcher::build({by_seqs, by_filter}));
  }

  std::mt19937_64 rng_;
  StoreState state_;
  uint32_t now_;
  SeededStore out_;
  std::vector<uint32_t> expired_at_;
  bool merged_once_ = false;
  bool frozen_ = false;
  bool merged_part_way_ = false;
};

}  // namespace

const char* state_name(StoreState state) {
  switch (state) {
    case StoreState::merged:
      return "merged";
    case StoreState::layered:
      return "layered";
    case StoreState::mid_merge:
      return "mid-merge";
  }
  // Reached only by a value outside the enum. Leaving out a default lets the compiler warn when a
  // new state has no name.
  return "?";
}

SeededStore build_seeded_store(const std::filesystem::path& dir, uint64_t seed, StoreState state) {
  return Builder(dir, seed, state).build();
}

Filter filter_from_json(std::string_view json, const std::vector<std::string>& indexed_tags) {
  auto v = json::parse(json);
  if (!v) fail("filter JSON " + std::string(json) + ": " + v.error().message());
  auto f = Filter::parse(*v, indexed_tags, UINT64_MAX);
  if (!f) fail("filter " + std::string(json) + ": " + f.error().message());
  return std::move(f).value();
}

namespace {

struct OracleMatch {
  uint32_t created_at = 0;
  std::array<uint8_t, 32> id{};
  uint64_t seq = 0;
};

// Every linked record, in seq order, that the filter matches under the
// version rule of oracle_seqs; when `live_at` is given, only those clients
// may see then (not expired, not hidden by the store's queued deletions).
std::vector<OracleMatch> oracle_matches(const Store& store, Txn& txn, const Filter& filter,
                                        std::optional<uint32_t> live_at) {
  // One address named: every version of it counts.
  std::optional<std::string> address;
  // Decides whether the filter names exactly one address. One author with kinds [0] and no tags
  // does; adding a second kind or a #t condition does not, and the current-version rule applies
  // again. Time bounds don't matter here, as they only narrow the versions matched.
  if (!filter.ids && !filter.search && filter.authors && filter.authors->size() == 1 && filter.kinds &&
      filter.kinds->size() == 1) {
    const uint16_t kind = filter.kinds->front();
    const uint8_t* pubkey = filter.authors->front().data();
    if (is_replaceable_kind(kind) && filter.tags.empty())
      address = address_key(pubkey, kind, TagValue::key_from_text(""));
    else if (is_addressable_kind(kind) && filter.tags.size() == 1 && filter.tags[0].name == "d" &&
             filter.tags[0].values.size() == 1)
      address = address_key(pubkey, kind, filter.tags[0].values[0]);
  }

  // Holding the shared pointer keeps one matcher for the whole scan, even if the store is given
  // another meanwhile.
  std::shared_ptr<const PendingMatcher> matcher = store.deletions().matcher();
  std::vector<OracleMatch> matches;
  auto cursor = or_fail(txn.open_cursor(store.tables.events), "a cursor");
  for (auto r = cursor.first();; r = cursor.next()) {
    if (!r) fail("reading events");
    if (!*r) break;
    const uint64_t seq = read_native_key((*r)->key).value_or(0);
    if (or_fail(txn.get(store.tables.unlinked, (*r)->key), "unlinked")) continue;
    std::optional<RecordView> view = Record::decode_header((*r)->value);
    if (!view) continue;
    if (live_at) {
      // An event whose expiration equals live_at already counts as expired.
      if (view->has_expiration && view->expiration <= *live_at) continue;
      if (matcher->hides(seq, *view)) continue;
    }
    if (!filter.matches(*view)) continue;
    if (address) {
      // An event of a kind without an address yields no value here, which never equals the
      // address, so it is skipped too.
      if (Record::replaceable_address(*view) != address) continue;
    } else if (!filter.ids && !or_fail(is_current_version(store.tables, txn, seq, *view), "a version")) {
      continue;
    }
    OracleMatch m{view->created_at(), {}, seq};
    // The id is copied because the view points into the cursor's record.
    std::memcpy(m.id.data(), view->id(), 32);
    matches.push_back(m);
  }
  return matches;
}

}  // namespace

// Only the limit argument cuts the answer; the filter's own limit is not looked at, so the caller
// has to pass the one it wants applied.
std::vector<uint64_t> oracle_seqs(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                  uint32_t now) {
  std::vector<OracleMatch> matches = oracle_matches(store, txn, filter, now);
  std::sort(matches.begin(), matches.end(), [](const OracleMatch& a, const OracleMatch& b) {
    // Swapping a and b for created_at only gives newest first with the smaller id first on ties:
    // (100, 02), (90, 05), (100, 01) becomes (100, 01), (100, 02), (90, 05).
    return std::tie(b.created_at, a.id) < std::tie(a.created_at, b.id);
  });
  std::vector<uint64_t> seqs;
  for (const auto& m : matches) {
    if (seqs.size() >= limit) break;
    seqs.push_back(m.seq);
  }
  return seqs;
}

std::vector<uint64_t> oracle_all_seqs(const Store& store, Txn& txn, const Filter& filter) {
  std::vector<OracleMatch> matches = oracle_matches(store, txn, filter, std::nullopt);
  // The limit picks the newest matches, with the higher seq winning a tie, unlike the id order of
  // oracle_seqs. With limit 2, seqs 4 and 9 at second 5 and seq 2 at second 7 leave 2 and 9.
  if (filter.limit && matches.size() > *filter.limit) {
    std::sort(matches.begin(), matches.end(), [](const OracleMatch& a, const OracleMatch& b) {
      return std::tie(b.created_at, b.seq) < std::tie(a.created_at, a.seq);
    });
    matches.resize(*filter.limit);
  }
  std::vector<uint64_t> seqs;
  for (const auto& m : matches) seqs.push_back(m.seq);
  // Needed after the cut above, which leaves the matches in time order.
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

namespace {

// Writes a JSON array of strings; an empty list gives [].
std::string hex_list(const std::vector<std::string>& hex) {
  std::string out;
  for (const auto& h : hex) out += (out.empty() ? "\"" : ",\"") + h + "\"";
  return "[" + out + "]";
}

}  // namespace

// Needs the six authors and at least four ids of a built store, as it indexes them directly.
// Doubled braces in the format strings are fmt's escape for a single one.
std::vector<FilterShape> filter_shapes(const SeededStore& s) {
  const auto& a = s.authors;
  std::vector<FilterShape> out;
  auto add = [&](std::string name, const std::string& json) { out.push_back({std::move(name), filter_from_json(json)}); };

  std::vector<std::string> ids;
  // Every 23rd of 360 ids gives 16 spread over the whole store, some of them likely expired,
  // unlinked or hidden.
  for (size_t i = 0; i < s.ids.size(); i += 23) ids.push_back(to_hex(s.ids[i]));
  ids.push_back(std::string(64, 'f'));  // none stored
  add("ids", fmt::format(R"({{"ids":{}}})", hex_list(ids)));
  add("ids and kinds", fmt::format(R"({{"ids":{},"kinds":[1,30023]}})", hex_list(ids)));

  add("one author", fmt::format(R"({{"authors":["{}"]}})", a[0].hex()));
  add("two authors, limit 7", fmt::format(R"({{"authors":["{}","{}"],"limit":7}})", a[0].hex(), a[1].hex()));
  add("authors x kinds", fmt::format(R"({{"authors":["{}","{}","{}"],"kinds":[0,1,7]}})", a[0].hex(), a[1].hex(),
                                     a[2].hex()));
  {
    // 70 authors x 60 kinds = 4200 pairs: the authors scan with kinds.
    // Two of the quieter authors among unknown ones, so that their scan is the cheapest.
    std::vector<std::string> many = {a[4].hex(), a[5].hex()};
    for (int i = 0; many.size() < 70; ++i) many.push_back(fmt::format("{:064x}", i + 1));
    std::string kinds;
    for (int k = 0; k < 60; ++k) kinds += (k ? "," : "") + std::to_string(k);
    add("authors x kinds over 4096", fmt::format(R"({{"authors":{},"kinds":[{}]}})", hex_list(many), kinds));
    // Counting from 1000 keeps these keys apart from the 1 to 68 added above, so the list has 5000
    // different authors.
    for (int i = 0; many.size() < 5000; ++i) many.push_back(fmt::format("{:064x}", 1000 + i));
    add("5000 authors, one kind", fmt::format(R"({{"authors":{},"kinds":[7]}})", hex_list(many)));
  }

  add("one kind", R"({"kinds":[1]})");
  add("replaceable kinds", R"({"kinds":[0,3,10002]})");
  add("addressable kind, limit 5", R"({"kinds":[30023],"limit":5})");

  add("one tag", R"({"#t":["nostr"]})");
  add("p tag", fmt::format(R"({{"#p":["{}"]}})", a[1].hex()));
  // An early event, so nearly all later ones could have picked it as their reference.
  add("e tag", fmt::format(R"({{"#e":["{}"]}})", to_hex(s.ids[3])));
  add("one tag, two values", R"({"#t":["nostr","art"]})");
  add("two tag conditions", fmt::format(R"({{"#t":["nostr"],"#p":["{}"]}})", a[1].hex()));
  add("a tag value under several kinds", R"({"#t":["nostr"],"kinds":[7,30023]})");
  add("reactions to an author", fmt::format(R"({{"kinds":[7],"#p":["{}"]}})", a[2].hex()));
  add("author and tag", fmt::format(R"({{"authors":["{}"],"#t":["bitcoin","nostr"]}})", a[0].hex()));

  add("proof of work", R"({"search":"pow:3"})");
  add("proof of work of one kind", R"({"search":"pow:5","kinds":[1]})");
  add("two proof-of-work conditions", R"({"search":"pow:2 pow:6"})");
  add("search words", R"({"search":"hello"})");
  add("search words of one kind, limit 3", R"({"search":"hello","kinds":[1],"limit":3})");

  add("since = until", fmt::format(R"({{"since":{0},"until":{0}}})", s.busy_second));
  add("one kind in one second", fmt::format(R"({{"kinds":[1],"since":{0},"until":{0}}})", s.busy_second));
  // The window has the busy second in its middle, so the limit is likely to cut among events of
  // equal time.
  add("a window, limit 20", fmt::format(R"({{"since":{},"until":{},"limit":20}})", s.base + 30, s.base + 90));
  add("everything, limit 50", R"({"limit":50})");
  add("limit 0", R"({"kinds":[1],"limit":0})");

  // Each of these names a single address, so oracle_matches expects every live version and not
  // just the current one.
  for (size_t i = 0; i < a.size(); ++i) {
    add("profile versions of author " + std::to_string(i), fmt::format(R"({{"authors":["{}"],"kinds":[0]}})", a[i].hex()));
    add("contact list versions of author " + std::to_string(i),
        fmt::format(R"({{"authors":["{}"],"kinds":[3]}})", a[i].hex()));
    for (const char* d : {"a", "b", ""})
      add(fmt::format("article \"{}\" of author {}", d, i),
          fmt::format(R"({{"authors":["{}"],"kinds":[30023],"#d":["{}"]}})", a[i].hex(), d));
  }

  // Empty lists, as a caller that doesn't skip them would pass them.
  for (const char* json : {R"({"authors":[]})", R"({"kinds":[]})", R"({"#t":[]})"}) {
    Filter f = filter_from_json(json);
    // With never cleared, the query has to cope with the empty list itself instead of being
    // answered by the flag.
    f.never = false;
    out.push_back({std::string("empty list ") + json, std::move(f)});
  }

  // Hidden kinds, as the client protocol sets them on filters without kinds.
  auto hidden = [&](std::string name, const std::string& json, std::vector<uint16_t> kinds) {
    // The hidden kinds are set on the parsed filter, not written in its JSON.
    Filter f = filter_from_json(json);
    f.hidden_kinds = std::move(kinds);
    out.push_back({std::move(name), std::move(f)});
  };
  hidden("one author, kind 7 hidden", fmt::format(R"({{"authors":["{}"]}})", a[0].hex()), {7});
  hidden("one tag, kind 7 hidden", R"({"#t":["nostr"]})", {7});
  hidden("p tag, kinds 6 and 7 hidden", fmt::format(R"({{"#p":["{}"]}})", a[1].hex()), {6, 7});
  hidden("everything since, kind 1 hidden", fmt::format(R"({{"since":{}}})", s.base + 40), {1});
  return out;
}


}  // namespace kavro
