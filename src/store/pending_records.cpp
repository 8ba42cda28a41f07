// The `pending` table's records: queueing a deletion, its picked set and
// progress, removing its keys, reading the queued deletions back, and
// publishing the matcher that hides what they cover.
#include "store/pending_records.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "base/text.h"
#include "deletion/pending/deletion_json.h"
#include "filter/filter.h"
#include "log/log.h"
#include "store/log_target.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/tables.h"

namespace kavro {

namespace {

// Kept in `pending` itself, beside the deletions it numbers.
constexpr std::string_view kNextPending = "next_pending";

std::string key_of(uint64_t id, PendingPart part) { return PendingKey{id, part}.encode(); }

// The result has three states: an LMDB error, no value when the id has no picked key, or a view of
// the stored bytes. Callers here decode the view at once, while the transaction is still open.
LmdbResult<std::optional<std::string_view>> picked_bytes(const Store& store, Txn& txn, uint64_t id) {
  // Tests make the read fail here.
  if (int code = fail_point("pending.read")) return LmdbError{code};
  return txn.get(store.tables.pending, key_of(id, PendingPart::Picked));
}

// The bytes as a shared set, or the reason they aren't one.
Result<SharedSeqSet> shared_set(std::string_view bytes) {
  auto set = SeqSet::deserialize(bytes);
  if (!set) return std::move(set).error();
  return SharedSeqSet(std::make_shared<const SeqSet>(std::move(set).value()));
}

// Publishes the matcher `rebuild` makes from the current one; when another
// thread published in between, rebuilds from the one it published.
template <typename F>
void publish(Store& store, F&& rebuild) {
  // Compare-and-swap loop: `rebuild` may run several times, so it must derive its result only from
  // the matcher it is handed. If two threads both start from M and the other publishes M1 first,
  // this one gets M1 back and rebuilds on it, so neither change is lost.
  std::shared_ptr<const PendingMatcher> current = store.deletions().matcher();
  while (true) {
    std::shared_ptr<const PendingMatcher> next = rebuild(*current);
    std::shared_ptr<const PendingMatcher> held = store.deletions().exchange_matcher(current, std::move(next));
    // Getting back the very pointer we expected means the swap took effect; any other pointer is
    // the matcher that beat us.
    if (held == current) return;
    current = std::move(held);
  }
}

}  // namespace

// ---- the open transaction's deletions ----

StoreDeletions::StoreDeletions() : matcher_(PendingMatcher::empty()) {}

void UncommittedDeletions::note(uint64_t id) {
  MutexLock lock(mu_);
  ids_.push_back(id);
}

// Swapping under the lock hands over the ids and leaves the list empty, so an id is given out once
// and a second call returns nothing.
std::vector<uint64_t> UncommittedDeletions::take() {
  std::vector<uint64_t> ids;
  MutexLock lock(mu_);
  ids.swap(ids_);
  return ids;
}

// For a transaction that committed: the ids are forgotten while the matcher keeps hiding what
// their deletions cover.
void Pending::clear_uncommitted(Store& store) { (void)store.deletions().uncommitted().take(); }

// For a transaction that did not commit: its records are gone from `pending`, so each id `queue`
// noted must also leave the matcher, or events would stay hidden by a deletion that no longer
// exists.
void Pending::withdraw_uncommitted(Store& store) {
  // Taken under the list's lock, withdrawn after it is released.
  for (uint64_t id : store.deletions().uncommitted().take()) withdraw_from_matcher(store, id);
}

void withdraw_from_matcher(Store& store, uint64_t id) {
  // The filter runs on the matcher passed in, not on one captured earlier, so a retry keeps
  // deletions that other threads added in the meantime.
  publish(store, [id](const PendingMatcher& m) {
    std::vector<std::shared_ptr<const Spec>> specs;
    specs.reserve(m.specs().size());
    for (const auto& s : m.specs())
      if (s->id != id) specs.push_back(s);
    return PendingMatcher::build(std::move(specs));
  });
}

// ---- queueing ----

LmdbResult<std::shared_ptr<const Spec>> Pending::queue(Store& store, WriteTxn& wtxn, SpecTarget target,
                                                       uint64_t watermark) {
  Txn& txn = wtxn.txn();
  const Table pending = store.tables.pending;
  auto stored = txn.get(pending, kNextPending);
  if (!stored) return stored.error();
  // With no counter stored yet, numbering starts at 1.
  uint64_t id = 1;
  if (*stored) {
    auto n = read_u64be(**stored);
    // Counting from 1 again would overwrite the deletions queued so far.
    if (!n) {
      KLOG(Error, kStoreLog, "pending \"next_pending\" holds {} bytes, not 8", (*stored)->size());
      return LmdbError{MDB_CORRUPTED};
    }
    id = *n;
  }
  // The counter moves in the same transaction as the records, so an abort takes back both. With 7
  // stored, this deletion becomes 7 and 8 is written for the next one.
  if (auto r = txn.put(pending, kNextPending, u64be(id + 1)); !r) return r.error();
  auto spec = std::make_shared<Spec>(Spec{id, watermark, std::move(target)});
  if (auto r = txn.put(pending, key_of(id, PendingPart::Spec), spec_to_json(*spec)); !r) return r.error();
  // Only a deletion of picked events has a second record; load_pending_deletions needs it to fill
  // in the target's set again.
  if (const auto* seqs = std::get_if<SeqsTarget>(&spec->target)) {
    if (auto st = save_picked(store, wtxn, id, *seqs->seqs); !st) return st.error();
  }
  std::shared_ptr<const Spec> shared = std::move(spec);
  // Published only after every put has succeeded, so an error return above leaves the matcher
  // untouched. Readers start hiding the covered events here, before the commit.
  publish(store, [&](const PendingMatcher& m) { return m.with(shared); });
  // Noted so that withdraw_uncommitted can find the id if the transaction fails after this point.
  store.deletions().uncommitted().note(id);
  return shared;
}

LmdbStatus Pending::save_picked(Store& store, WriteTxn& wtxn, uint64_t id, const SeqSet& seqs) {
  auto r = wtxn.txn().put(store.tables.pending, key_of(id, PendingPart::Picked), seqs.serialize());
  if (!r) return r.error();
  return {};
}

// Both a failed read and undecodable bytes come back as a plain Error. load_pending_deletions must
// tell the two apart, so it goes through picked_bytes and shared_set itself.
Result<std::optional<SharedSeqSet>> Pending::load_picked(const Store& store, Txn& txn, uint64_t id) {
  auto got = picked_bytes(store, txn, id);
  if (!got) return got.error().to_error();
  if (!*got) return std::optional<SharedSeqSet>();
  auto set = shared_set(**got);
  if (!set) return std::move(set).error();
  return std::optional<SharedSeqSet>(std::move(set).value());
}

// Stops at the first failing delete, which can leave some of the keys removed in this transaction;
// on an error the caller must not commit.
LmdbStatus Pending::remove(Store& store, WriteTxn& wtxn, uint64_t id) {
  for (PendingPart part : {PendingPart::Spec, PendingPart::Picked, PendingPart::Progress}) {
    if (auto r = wtxn.txn().del(store.tables.pending, key_of(id, part)); !r) return r.error();
  }
  return {};
}

LmdbStatus save_progress(Store& store, WriteTxn& wtxn, uint64_t id, const Progress& progress) {
  auto r = wtxn.txn().put(store.tables.pending, key_of(id, PendingPart::Progress), progress.to_json());
  if (!r) return r.error();
  return {};
}

// An entry whose JSON doesn't parse gives the same empty result as one never written, so callers
// can't tell them apart.
LmdbResult<std::optional<Progress>> load_progress(const Store& store, Txn& txn, uint64_t id) {
  auto got = txn.get(store.tables.pending, key_of(id, PendingPart::Progress));
  if (!got) return got.error();
  if (!*got) return std::optional<Progress>();
  return Progress::from_json(**got);
}

// ---- reading back ----

LmdbResult<PendingDeletions> load_pending_deletions(const Store& store, Txn& txn) {
  // The deletions' own keys first, in ascending id order; each entry's picked set and
  // progress are then read by key.
  std::vector<std::pair<uint64_t, std::string>> entries;
  {
    // The cursor lives only in this block, so it is closed before the lookups by key below begin.
    auto cursor = txn.open_cursor(store.tables.pending);
    if (!cursor) return cursor.error();
    for (auto r = cursor->first();; r = cursor->next()) {
      if (!r) return r.error();
      if (!*r) break;
      auto key = PendingKey::decode((*r)->key);
      // Passes over keys that don't decode as a PendingKey, and the picked and progress keys,
      // which are looked up later for the entries that need them.
      if (!key || key->part != PendingPart::Spec) continue;
      // The value is copied into a string because the entries are used after the cursor is gone.
      entries.emplace_back(key->id, std::string((*r)->value));
    }
  }
  PendingDeletions out;
  for (auto& [id, json] : entries) {
    // Holds a format error, which concerns this entry alone; LMDB errors return from the function
    // instead and give up the whole load.
    std::optional<Error> failed;
    auto parsed = spec_from_json(json, store.settings().indexed_tags);
    if (!parsed) {
      failed = std::move(parsed).error();
    } else if (auto* seqs = std::get_if<SeqsTarget>(&parsed->target)) {
      // A failed read fails the load; only bad bytes make the entry unreadable.
      auto picked = picked_bytes(store, txn, id);
      if (!picked) return picked.error();
      if (!*picked) {
        failed = Error("the events picked are missing");
      } else if (auto set = shared_set(**picked); !set) {
        failed = std::move(set).error();
      } else {
        seqs->seqs = std::move(set).value();
      }
    }
    if (!failed) {
      // The id comes from the key, while the watermark and target come from the JSON.
      out.specs.push_back(std::make_shared<const Spec>(Spec{id, parsed->watermark, std::move(parsed->target)}));
      continue;
    }
    // A sweep under way has taken entries out of the indexes already: it
    // must finish, and its picked set says exactly what it removes.
    auto progress = load_progress(store, txn, id);
    if (!progress) return progress.error();
    // A `records` progress counts as begun only once `after` is set; without it the sweep is still
    // at its start and the entry can be dropped. Missing or unparsable progress also counts as not
    // begun.
    const bool sweep_begun = *progress && ((*progress)->kind == Progress::Kind::table ||
                                           (*progress)->kind == Progress::Kind::forget ||
                                           ((*progress)->kind == Progress::Kind::records && (*progress)->after));
    if (sweep_begun) {
      auto picked = picked_bytes(store, txn, id);
      if (!picked) return picked.error();
      // If the picked set is absent or doesn't decode either, nothing says what to finish, and
      // control falls through to `unreadable`.
      if (*picked) {
        if (auto set = shared_set(**picked)) {
          SharedSeqSet shared = std::move(set).value();
          // Every picked seq is below the deletion's watermark, which may be unreadable.
          const uint64_t watermark = shared->max() ? *shared->max() + 1 : 0;
          out.specs.push_back(std::make_shared<const Spec>(Spec{id, watermark, SeqsTarget(std::move(shared))}));
          out.kept.emplace_back(id, std::move(*failed));
          continue;
        }
      }
    }
    out.unreadable.emplace_back(id, std::move(*failed));
  }
  return out;
}

// Works in order: load in a read transaction, log, drop the unreadable entries, then set the
// matcher. Any error returns before the matcher is set. Kept entries are not rewritten, so a later
// open that still finds their keys makes the same substitution again.
Status restore_pending_deletions(Store& store) {
  PendingDeletions loaded;
  {
    // The block ends the read transaction before begin_write below, so this thread doesn't hold
    // both at once.
    auto txn = store.begin_read();
    if (!txn) return Error("Could not read the queued deletions", txn.error().to_error());
    auto got = load_pending_deletions(store, *txn);
    if (!got) return Error("Could not read the queued deletions", got.error().to_error());
    loaded = std::move(got).value();
  }
  for (const auto& [id, error] : loaded.unreadable)
    KLOG(Error, kStoreLog, "dropping pending deletion {}, unreadable: {}", id, error.one_line());
  for (const auto& [id, error] : loaded.kept)
    KLOG(Error, kStoreLog,
         "pending deletion {} is unreadable ({}), but its sweep has begun: finishing it as the deletion of the "
         "events it picked",
         id, error.one_line());
  if (!loaded.unreadable.empty()) {
    // One transaction covers all the drops, so a failure on any of them returns before the commit
    // and none takes effect.
    auto begun = store.begin_write();
    if (!begun) return Error("Could not drop the unreadable deletions", begun.error().to_error());
    WriteTxn wtxn = std::move(begun).value();
    for (const auto& entry : loaded.unreadable) {
      if (auto st = Pending::remove(store, wtxn, entry.first); !st)
        return Error("Could not drop the unreadable deletions", st.error().to_error());
    }
    if (auto st = wtxn.commit(); !st) return Error("Could not drop the unreadable deletions", st.error().to_error());
  }
  if (!loaded.specs.empty())
    KLOG(Info, kStoreLog, "{} deletions pending, hiding what they cover", loaded.specs.size());
  store.deletions().set_matcher(PendingMatcher::build(std::move(loaded.specs)));
  return {};
}

// ---- the queue the store uses ----

LmdbResult<SeqSet> nip09_covered(const Store& store, Txn& txn, const DeletionTarget& target, uint64_t watermark,
                                 uint64_t limit) {
  SeqSet out;
  // Needed because the limit is checked only after an insert; without this, a limit of 0 would
  // still return one seq.
  if (limit == 0) return out;
  for (const Bytes32& id : target.ids) {
    auto seq = store.seq_of_id(txn, id.data());
    if (!seq) return seq.error();
    // Skips an id that isn't stored, and an event whose seq is at or past the watermark, which
    // this deletion doesn't reach.
    if (!*seq || **seq >= watermark) continue;
    auto record = linked_record(store.tables, txn, **seq);
    if (!record) return record.error();
    if (!*record) continue;
    auto view = Record::decode_header(**record);
    if (!view || !Record::vanish_covers(target.author.data(), *view)) continue;
    out.insert(**seq);
    if (out.size() >= limit) return out;
  }
  for (const std::string& address : target.addresses) {
    auto cursor = txn.open_cursor(store.tables.history);
    if (!cursor) return cursor.error();
    // Starts at the address's first history entry and steps through its duplicates only, so the
    // walk ends with this address.
    for (auto r = cursor->set_key(address);; r = cursor->get(MDB_NEXT_DUP)) {
      if (!r) return r.error();
      if (!*r) break;
      auto v = IndexValue::decode((*r)->value);
      if (!v) continue;
      // An entry past `until` ends the walk, which relies on duplicates being sorted by
      // created_at. With `until` 100 and versions at 90, 100 and 110, the first two are
      // considered. A seq past the watermark only skips its own entry, since seqs need not follow
      // that order.
      if (v->created_at > target.until) break;
      if (v->seq >= watermark) continue;
      out.insert(v->seq);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

LmdbResult<std::shared_ptr<const Spec>> Pending::StoredDeletionQueue::queue(Store& store, WriteTxn& wtxn,
                                                                            uint64_t watermark, SpecTarget target) {
  return Pending::queue(store, wtxn, std::move(target), watermark);
}

LmdbResult<bool> Pending::StoredDeletionQueue::covers_any(Store& store, Txn& txn, const SpecTarget& target,
                                                          uint64_t watermark) {
  const auto* d = std::get_if<DeletionTarget>(&target);
  // Only NIP-09 deletions are resolved at insert; anything else may cover something.
  if (!d) return true;
  // A limit of 1 makes the search stop at the first covered event, as only its existence matters.
  auto seqs = nip09_covered(store, txn, *d, watermark, 1);
  if (!seqs) return seqs.error();
  return !seqs->empty();
}

// The `Pending::` prefix here and in the next method selects the free function; the bare name
// would make the method call itself without end.
void Pending::StoredDeletionQueue::clear_uncommitted(Store& store) { Pending::clear_uncommitted(store); }
void Pending::StoredDeletionQueue::withdraw_uncommitted(Store& store) { Pending::withdraw_uncommitted(store); }
std::string Pending::StoredDeletionQueue::describe(const Spec& spec) const { return describe_spec(spec); }

// ---- texts ----

std::string describe_spec(const Spec& spec) {
  // One overload per target type and no catch-all, so adding a type to the variant fails to
  // compile until it gets a text here.
  struct Describe {
    uint64_t id;
    std::string operator()(const FilterTarget& t) const {
      return fmt::format("deletion {} of what {} matches", id, t.text);
    }
    std::string operator()(const SeqsTarget& t) const {
      return fmt::format("deletion {} of {} events picked", id, t.seqs->size());
    }
    std::string operator()(const DeletionTarget&) const { return fmt::format("NIP-09 deletion {}", id); }
    std::string operator()(const VanishTarget& t) const {
      return fmt::format("request to vanish {} by {}", id, to_hex(t.author));
    }
  };
  return std::visit(Describe{spec.id}, spec.target);
}

// Zero takes the plural: 0 with "event" and "events" gives "0 events".
std::string count_phrase(uint64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

}  // namespace kavro
