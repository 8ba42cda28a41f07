/*
 * Checks a store's tables against its records within one read transaction and returns a line of
 * text for each disagreement. A Checker first copies the tables' keys and values into maps and
 * sets, then compares both ways: from each linked record to the entries it is owed, and from the
 * entries back to the record they name. The order in run matters, because check_records decides
 * which version of an address is current and check_owned_entries builds its expectations from
 * that. Problems collect in one shared list, and a failed read throws out of the remaining checks.
 * The free functions at the end wrap a Checker and format its list.
 */
#include "deletion/pending/seq_set.h"
#include "store/store.h"
#include "support/store_invariants.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <tuple>

#include "base/text.h"
#include "facets/facets.h"
#include "headers/headers.h"
#include "memtable/layer.h"
#include "record/record.h"
#include "record/tag_value.h"

namespace kavro {

namespace {

using ValueSet = std::set<std::string>;
using KeyValues = std::map<std::string, ValueSet>;

std::string hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
// Reads exactly 32 bytes from p, whatever they hold, so p must point at a full id.
std::string hex32(const uint8_t* p) { return to_hex(p, 32); }

// Headers past this many seqs are not scanned for stale slots.
constexpr uint64_t kHeaderScanLimit = 1'000'000;

// The six tables that hold a current version's entries and nothing else.
enum Owned : size_t { kCreated, kAuthors, kKinds, kAuthorKinds, kTags, kFacets, kOwnedCount };
// Indexed by Owned, so the names must stay in the order of that enum. The handles array in
// read_tables follows the same order.
constexpr std::array<std::string_view, kOwnedCount> kOwnedNames = {"created", "authors", "kinds",
                                                                   "author_kinds", "tags", "facets"};

// One key and value pair of one owned table. The defaulted comparison orders by table, then key,
// then value, which lets entries be map keys and set members and makes a match mean all three are
// equal.
struct Entry {
  size_t table;
  std::string key;
  std::string value;
  auto operator<=>(const Entry&) const = default;
};

// A linked record as the checks use it. The address is empty for a record that is not replaceable,
// and current stays false until check_records has compared the record with the replaceable table.
struct Rec {
  RecordView view;
  std::optional<std::string> address;
  bool current = false;
};

// A failed LMDB read ends the check: what was read so far proves nothing.
struct ReadFailed {
  // The finished problem line, which run adds after the problems found before the failure.
  std::string what;
};

class Checker {
 public:
  // Keeps a reference to the store and the bare sweeping pointer, so both must outlive the call to
  // run. A null sweeping means that no record is excused.
  Checker(Store& store, uint32_t now, const SeqSet* sweeping) : store_(store), now_(now), sweeping_(sweeping) {}

  std::vector<std::string> run() {
    auto txn = store_.begin_read();
    // A read that cannot begin is returned as a problem, since an empty list would tell the caller
    // that every invariant holds.
    if (!txn) return {"beginning a read failed: " + txn.error().message()};
    txn_ = &*txn;
    view_ = txn_->memtable_view();
    try {
      read_records();
      read_tables();
      check_records();
      check_owned_entries();
      check_ids();
      check_replaceable();
      check_history();
      check_expiring();
      check_hll();
      check_headers();
    } catch (const ReadFailed& f) {
      problem(f.what);
    }
    // A member is not moved from implicitly on return, so the move is spelled out. It leaves this
    // checker's own list spent.
    return std::move(problems_);
  }

 private:
  template <typename... A>
  void problem(fmt::format_string<A...> f, A&&... a) {
    problems_.push_back(fmt::format(f, std::forward<A>(a)...));
  }
  // Takes text that is already complete, such as a ReadFailed message, and stores it as it is, so
  // braces in an error message are not read as format fields.
  void problem(std::string p) { problems_.push_back(std::move(p)); }

  // Turns a failed result into a ReadFailed, which run catches. It has to come before the result
  // is dereferenced, and it works with any result type that tests as a bool and has an error().
  template <typename R>
  static void must(const R& r, std::string_view what) {
    if (!r) throw ReadFailed{fmt::format("reading {} failed: {}", what, r.error().message())};
  }

  // ---- reading the snapshot ----

  // Every key a reader of the table could see, each once: LMDB's, and every
  // key of every layer of the view, parts already merged for this snapshot
  // included. The merged read of each key then decides; a key whose values
  // are all deleted reads back empty and the caller drops it.
  std::set<std::string> keys_of(Table t, std::string_view name) {
    // Holds copies, so a key found both in LMDB and in several layers appears once, and the keys
    // stay usable after each layer's lock is released.
    std::set<std::string> keys;
    auto cursor = txn_->open_cursor(t);
    must(cursor, name);
    auto r = cursor->first();
    for (;;) {
      must(r, name);
      if (!*r) break;
      keys.emplace((*r)->key);
      // Steps to the next distinct key and skips the remaining duplicates of this one. In a table
      // without duplicates it is a plain step forward, which is why read_singles can share this
      // function.
      r = cursor->get(MDB_NEXT_NODUP);
    }
    if (view_) {
      // A table without a column in the view has nothing to add from the layers, and its LMDB keys
      // are then the whole answer.
      if (auto col = view_->column_of(t)) {
        for (const LayerPtr& layer : view_->layers) {
          const LayerTable& lt = *layer->tables[*col];
          std::shared_lock g(lt.mu);
          for (const auto& kv : lt.keys) keys.emplace(*kv.first);
        }
      }
    }
    return keys;
  }

  // A duplicate-sorted table as a reader sees it.
  KeyValues read_dups(Table t, std::string_view name) {
    KeyValues out;
    for (const std::string& key : keys_of(t, name)) {
      ValueSet values;
      auto st = scan_values(*txn_, view_, t, key, false, [&](std::string_view v) {
        values.emplace(v);
        return true;
      });
      // Checked before the values are kept, because a scan that broke off halfway would make
      // present entries look missing.
      must(st, name);
      if (!values.empty()) out.emplace(key, std::move(values));
    }
    return out;
  }

  // A table with one value a key, as a reader sees it.
  std::map<std::string, std::string> read_singles(Table t, std::string_view name) {
    std::map<std::string, std::string> out;
    for (const std::string& key : keys_of(t, name)) {
      auto v = memtable_get(*txn_, view_, t, key);
      must(v, name);
      if (*v) out.emplace(key, std::move(**v));
    }
    return out;
  }

  void read_records() {
    const Tables& tables = store_.tables;
    auto next = txn_->get(tables.meta, meta_key::next_seq);
    must(next, "meta");
    // Without a stored counter no seq counts as handed out, so any record is reported as outside
    // the range. With a counter of 5, seqs 1 to 4 are in range. A value of the wrong length also
    // leaves this at 1.
    next_seq_ = 1;
    if (*next) {
      if (auto v = read_u64be(**next))
        next_seq_ = *v;
      else
        problem("meta next_seq is {} bytes long", (*next)->size());
    }

    // The unlinked seqs have to be known before the events loop, which uses them to keep those
    // records out of linked_.
    auto uc = txn_->open_cursor(tables.unlinked);
    must(uc, "unlinked");
    for (auto r = uc->first();; r = uc->next()) {
      must(r, "unlinked");
      if (!*r) break;
      auto seq = read_native_key((*r)->key);
      if (!seq) {
        problem("unlinked key {} is not a seq", hex((*r)->key));
        continue;
      }
      unlinked_.insert(*seq);
    }

    auto ec = txn_->open_cursor(tables.events);
    must(ec, "events");
    for (auto r = ec->first();; r = ec->next()) {
      must(r, "events");
      if (!*r) break;
      auto seq = read_native_key((*r)->key);
      if (!seq) {
        problem("events key {} is not a seq", hex((*r)->key));
        continue;
      }
      // Noted before any of the tests below, so that unlinked, swept and undecodable records still
      // count as having a record in unresolved and check_headers.
      stored_.emplace(*seq, (*r)->value);
      if (*seq == 0 || *seq >= next_seq_) problem("record {} is outside the seqs handed out (next_seq {})", *seq, next_seq_);
      if (unlinked_.count(*seq)) continue;
      // A sweep under way takes its events' entries out table by table before
      // their records go: what is left of them is the sweep's, not a fault.
      if (sweeping_ && sweeping_->contains(*seq)) {
        // A seq that is both unlinked and being swept never gets here, so an entry that still
        // names it is reported as naming an unlinked seq.
        swept_.insert(*seq);
        continue;
      }
      std::optional<RecordView> view = Record::decode_header((*r)->value);
      if (!view) {
        problem("record {} does not decode", *seq);
        continue;
      }
      Rec rec{*view, Record::replaceable_address(*view), false};
      linked_.emplace(*seq, std::move(rec));
    }
    for (uint64_t seq : unlinked_)
      if (!stored_.count(seq)) problem("unlinked seq {} has no record left", seq);
  }

  void read_tables() {
    const Tables& t = store_.tables;
    // The handles must follow the order of Owned, because the loop pairs each one with the name
    // and the slot at the same index.
    const std::array<Table, kOwnedCount> handles = {t.created, t.authors, t.kinds, t.author_kinds, t.tags, t.facets};
    for (size_t i = 0; i < kOwnedCount; ++i) owned_[i] = read_dups(handles[i], kOwnedNames[i]);
    ids_ = read_singles(t.ids, "ids");
    replaceable_ = read_singles(t.replaceable, "replaceable");
    hll_ = read_singles(t.hll, "hll");
    history_ = read_dups(t.history, "history");
    expiring_ = read_dups(t.expiring, "expiring");
  }

  // ---- what entries name ----

  // Why a seq an entry names is no linked record; none when it is one.
  std::optional<std::string> unresolved(uint64_t seq) const {
    // The order of these tests matters, since stored_ also holds the unlinked seqs. Callers must
    // test swept_ first: a swept seq is in stored_ but not in linked_, and would be described here
    // as a record that does not decode.
    if (linked_.count(seq)) return std::nullopt;
    if (unlinked_.count(seq)) return fmt::format("seq {}, which is unlinked", seq);
    if (stored_.count(seq)) return fmt::format("seq {}, whose record does not decode", seq);
    return fmt::format("seq {}, which has no record", seq);
  }

  static std::string iv_of(const RecordView& v, uint64_t seq) { return IndexValue{v.created_at(), seq}.encode(); }

  // ---- checks ----

  void check_records() {
    for (auto& [seq, rec] : linked_) {
      if (rec.address) {
        auto it = replaceable_.find(*rec.address);
        // A malformed replaceable value reads as no number and equals no seq, so the record is not
        // current. check_replaceable reports the bad value itself.
        rec.current = it != replaceable_.end() && read_u64be(it->second) == seq;
      } else {
        rec.current = true;
      }
      std::string id(reinterpret_cast<const char*>(rec.view.id()), 32);
      auto found = ids_.find(id);
      if (found == ids_.end())
        problem("record {} (id {}) is not findable by id", seq, hex(id));
      else if (read_u64be(found->second) != seq)
        problem("record {} (id {}): ids names {} instead", seq, hex(id), hex(found->second));

      // Every linked version must be in its address's history, not just the current one. If seqs 7
      // and 9 share an address and replaceable names 9, both need a history value, but only 9 is
      // owed entries in the six owned tables.
      const std::string iv = iv_of(rec.view, seq);
      if (rec.address) {
        auto h = history_.find(*rec.address);
        if (h == history_.end() || !h->second.count(iv)) problem("record {} lacks its history value", seq);
      }
      if (rec.view.has_expiration) {
        // All expiring values sit under the single key kListKey, and the record is found there by
        // its expiration and seq together.
        const std::string ev = ExpiringValue{rec.view.expiration, seq}.encode();
        auto e = expiring_.find(std::string(kListKey));
        if (e == expiring_.end() || !e->second.count(ev)) problem("record {} lacks its expiring value", seq);
      }
    }
  }

  // Adds every entry a current record is owed to out, mapped to the record's seq. The seq is part
  // of each value, so two records never claim the same entry, and a key produced twice for one
  // record collapses into one.
  void expect_entries(uint64_t seq, const Rec& rec, std::map<Entry, uint64_t>& out) const {
    const RecordView& v = rec.view;
    const std::string iv = iv_of(v, seq);
    const std::string pubkey(reinterpret_cast<const char*>(v.pubkey()), 32);
    auto add = [&](size_t table, std::string key, std::string value) {
      out.emplace(Entry{table, std::move(key), std::move(value)}, seq);
    };
    add(kCreated, std::string(kListKey), iv);
    add(kAuthors, pubkey, AuthorValue{IndexValue{v.created_at(), seq}, v.kind()}.encode());
    add(kKinds, kind_key(v.kind()), iv);
    add(kAuthorKinds, author_kind_key(v.pubkey(), v.kind()), iv);
    // Which tags and facets are owed follows from the store's present indexed_tags setting, so
    // entries written under a different setting can show up as missing or stray.
    for (std::string& k : Record::tag_keys(store_.settings().indexed_tags, v)) add(kTags, std::move(k), iv);
    for (std::string& k : Record::facet_values(v, store_.settings().indexed_tags)) add(kFacets, std::move(k), iv);
  }

  // Current versions hold exactly their entries; nothing else is in these tables.
  void check_owned_entries() {
    std::map<Entry, uint64_t> expected;
    for (const auto& [seq, rec] : linked_)
      if (rec.current) expect_entries(seq, rec, expected);

    std::set<Entry> seen;
    // Versions of one address holding a created entry: more than one is two current versions.
    std::map<std::string, std::vector<uint64_t>> holding;
    for (size_t t = 0; t < kOwnedCount; ++t) {
      for (const auto& [key, values] : owned_[t]) {
        for (const std::string& value : values) {
          Entry e{t, key, value};
          // An exact match on table, key and value settles an entry. What falls through is stray,
          // and the rest of the loop only works out why.
          if (auto it = expected.find(e); it != expected.end()) {
            const Rec& rec = linked_.at(it->second);
            // Only the created table is counted, because a version is owed one entry there but may
            // be owed several in tags or facets.
            if (t == kCreated && rec.address) holding[*rec.address].push_back(it->second);
            seen.insert(std::move(e));
            continue;
          }
          auto iv = IndexValue::decode_prefix(value);
          // An author value carries the kind after the index value, so decoding the prefix
          // succeeds on it too, and only the size tells the two layouts apart.
          const size_t want = t == kAuthors ? AuthorValue::kSize : IndexValue::kSize;
          if (!iv || value.size() != want) {
            problem("{} under {} holds a malformed value {}", kOwnedNames[t], hex(key), hex(value));
            continue;
          }
          // Swept records are absent from linked_, so nothing was expected of them. What is left
          // of their entries is passed over here, whether that is all of them or none.
          if (swept_.count(iv->seq)) continue;
          std::string why;
          if (auto u = unresolved(iv->seq)) {
            why = "it names " + *u;
          } else {
            const Rec& rec = linked_.at(iv->seq);
            if (!rec.current) {
              why = fmt::format("seq {} is not the current version of its address", iv->seq);
              // An older version that kept its created entry counts as well. If replaceable names
              // seq 9 and seq 7 still has its entry, the result is a stray line for 7 and then one
              // line naming seqs 7 and 9.
              if (t == kCreated && rec.address) holding[*rec.address].push_back(iv->seq);
            } else {
              why = fmt::format("seq {} does not own it", iv->seq);
            }
          }
          problem("stray {} value {} under {}: {}", kOwnedNames[t], hex(value), hex(key), why);
        }
      }
    }
    // The opposite direction: whatever was expected but never met in the tables is missing.
    for (const auto& [e, seq] : expected)
      if (!seen.count(e)) problem("record {} lacks its {} entry under {}", seq, kOwnedNames[e.table], hex(e.key));
    for (auto& [address, seqs] : holding) {
      if (seqs.size() < 2) continue;
      std::sort(seqs.begin(), seqs.end());
      problem("address {} has {} current versions: seqs {}", hex(address), seqs.size(), fmt::join(seqs, ", "));
    }
  }

  // Goes from ids to records, where check_records goes from records to ids. This finds surplus ids
  // entries that no record would lead to.
  void check_ids() {
    for (const auto& [id, value] : ids_) {
      auto seq = read_u64be(value);
      if (!seq) {
        problem("ids under {} holds a malformed value {}", hex(id), hex(value));
        continue;
      }
      if (swept_.count(*seq)) continue;
      if (auto u = unresolved(*seq)) {
        problem("ids entry {} names {}", hex(id), *u);
        continue;
      }
      const Rec& rec = linked_.at(*seq);
      // The comparison covers length as well, so a key that is not 32 bytes long fails here even
      // if it begins with the right id.
      if (id != std::string_view(reinterpret_cast<const char*>(rec.view.id()), 32))
        problem("ids entry {} names seq {}, whose id is {}", hex(id), *seq, hex32(rec.view.id()));
    }
  }

  // The better of two versions of one address: later created_at, then lower id.
  static bool beats(const RecordView& a, const RecordView& b) {
    if (a.created_at() != b.created_at()) return a.created_at() > b.created_at();
    // Compares the ids as unsigned bytes, so with equal created_at an id starting 01 beats one
    // starting 02. Equal versions do not beat each other.
    return std::memcmp(a.id(), b.id(), 32) < 0;
  }

  void check_replaceable() {
    for (const auto& [address, value] : replaceable_) {
      auto seq = read_u64be(value);
      if (!seq) {
        problem("replaceable under {} holds a malformed value {}", hex(address), hex(value));
        continue;
      }
      if (swept_.count(*seq)) continue;
      if (auto u = unresolved(*seq)) {
        problem("replaceable for address {} names {}", hex(address), *u);
        continue;
      }
      const Rec& cur = linked_.at(*seq);
      // An empty address differs from every string, so a named record that is not replaceable at
      // all is caught here too.
      if (cur.address != address) {
        problem("replaceable for address {} names seq {} of another address", hex(address), *seq);
        continue;
      }
      // A kept version that was live might have won; one that had expired or
      // was hidden when a newer one arrived lost whatever its created_at.
      auto h = history_.find(address);
      // Nothing is reported here because check_records has already said that the current version
      // lacks its history value.
      if (h == history_.end()) continue;
      for (const std::string& v : h->second) {
        auto iv = IndexValue::decode(v);
        // Passes over values that cannot be compared. check_history reports the malformed ones and
        // those naming no linked record, and leaves swept ones alone in the same way.
        if (!iv || iv->seq == *seq || !linked_.count(iv->seq)) continue;
        const Rec& other = linked_.at(iv->seq);
        if (other.address != address) continue;
        auto live = store_.live_record_at(*txn_, iv->seq, now_);
        // A failure here is a failed read, not a version that is no longer live, and it ends the
        // whole check.
        must(live, "events");
        if (*live && beats(other.view, cur.view))
          problem("replaceable for address {} names seq {}, but kept version seq {} is newer", hex(address), *seq,
                  iv->seq);
      }
    }
  }

  void check_history() {
    for (const auto& [address, values] : history_) {
      for (const std::string& v : values) {
        auto iv = IndexValue::decode(v);
        if (!iv) {
          problem("history under {} holds a malformed value {}", hex(address), hex(v));
          continue;
        }
        if (swept_.count(iv->seq)) continue;
        if (auto u = unresolved(iv->seq)) {
          problem("history for address {} names {}", hex(address), *u);
          continue;
        }
        const Rec& rec = linked_.at(iv->seq);
        // History is compared with the record in both parts: the address it is filed under and the
        // created_at inside the value. A value giving seq 7 created_at 100 is reported if the
        // record says 200.
        if (rec.address != address)
          problem("history for address {} names seq {} of another address", hex(address), iv->seq);
        else if (rec.view.created_at() != iv->created_at)
          problem("history for address {} gives seq {} created_at {}, its record {}", hex(address), iv->seq,
                  iv->created_at, rec.view.created_at());
      }
    }
  }

  void check_expiring() {
    for (const auto& [key, values] : expiring_) {
      if (key != kListKey) {
        problem("expiring has a key {} besides 00", hex(key));
        continue;
      }
      for (const std::string& v : values) {
        auto ev = ExpiringValue::decode(v);
        if (!ev) {
          problem("expiring holds a malformed value {}", hex(v));
          continue;
        }
        if (swept_.count(ev->seq)) continue;
        if (auto u = unresolved(ev->seq)) {
          problem("expiring value {} names {}", hex(v), *u);
          continue;
        }
        const Rec& rec = linked_.at(ev->seq);
        // The flag is tested first, because a record without an expiration has none to compare
        // with the entry's.
        if (!rec.view.has_expiration || rec.view.expiration != ev->expiration)
          problem("expiring value {} gives seq {} an expiration its record lacks", hex(v), ev->seq);
      }
    }
  }

  // Registers outlive no tags key: removing the key's last value drops them.
  void check_hll() {
    // read_dups drops keys left without values, so being present in the map means the key has at
    // least one. The check runs one way only: a tags key without registers is not reported.
    for (const auto& [key, value] : hll_)
      if (!owned_[kTags].count(key)) problem("hll keeps registers for tags key {}, which has no values", hex(key));
  }

  void check_headers() {
    if (!store_.side_files().headers()) return;
    const HeadersFile& file = *store_.side_files().headers();
    // An unlinked record keeps its header until the record itself goes.
    for (const auto& [seq, bytes] : stored_) {
      // Walks stored_ rather than linked_, so unlinked, swept and undecodable records have their
      // headers compared too.
      std::optional<Header> slot = file.read(seq);
      if (!slot) continue;  // not filed yet, or past the file's reach
      std::optional<Header> want = Header::of_record(bytes);
      if (!want)
        problem("seq {} has a header, but its record gets none", seq);
      else if (*slot != *want)
        problem("header of seq {} does not match its record", seq);
    }
    // The end is exclusive: with next_seq 5 the slots 1 to 4 are read, and with a very large
    // counter the last one read is 999,999.
    const uint64_t end = std::min(next_seq_, kHeaderScanLimit);
    for (uint64_t seq = 1; seq < end; ++seq)
      if (!stored_.count(seq) && file.read(seq)) problem("seq {} has no record but a header", seq);
  }

  Store& store_;
  uint32_t now_;
  const SeqSet* sweeping_;
  // Points at the transaction local to run, as view_ points at that transaction's view, so neither
  // may be used once run has returned.
  Txn* txn_ = nullptr;
  const MemtableView* view_ = nullptr;
  std::vector<std::string> problems_;

  uint64_t next_seq_ = 1;
  std::set<uint64_t> unlinked_;
  // Linked records of the sweep under way.
  std::set<uint64_t> swept_;
  // Every record in events, unlinked ones too, borrowed from the transaction.
  std::map<uint64_t, std::string_view> stored_;
  // Records that decode and are neither unlinked nor being swept. The checks call at() on this map
  // only after unresolved has found the seq, or with a seq taken from the map itself.
  std::map<uint64_t, Rec> linked_;
  std::array<KeyValues, kOwnedCount> owned_;
  std::map<std::string, std::string> ids_, replaceable_, hll_;
  KeyValues history_, expiring_;
};

}  // namespace

// Each call builds a new Checker, because the maps and the problem list it fills belong to a
// single snapshot.
std::vector<std::string> check_store_invariants(Store& store, uint32_t now) {
  return Checker(store, now, nullptr).run();
}

std::vector<std::string> check_store_invariants_mid_sweep(Store& store, const SeqSet* sweeping, uint32_t now) {
  return Checker(store, now, sweeping).run();
}

// Dereferences the pointer directly, so it must hold a store.
std::vector<std::string> check_store_invariants(const std::shared_ptr<Store>& store, uint32_t now) {
  return check_store_invariants(*store, now);
}

std::string describe_store_problems(const std::vector<std::string>& problems) {
  constexpr size_t kShown = 50;
  std::string out = fmt::format("{} store problem(s):", problems.size());
  for (size_t i = 0; i < problems.size() && i < kShown; ++i) out += "\n  " + problems[i];
  // The closing line appears only when something was left out: 50 problems are listed in full,
  // while 52 give 50 lines and then "... and 2 more".
  if (problems.size() > kShown) out += fmt::format("\n  ... and {} more", problems.size() - kShown);
  return out;
}

}  // namespace kavro
