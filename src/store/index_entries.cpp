// The secondary index entries of an event and how they are written, the checks
// whether a stored deletion or request to vanish covers an event, the data
// derived from a new current version, and what a newly stored deletion or
// request to vanish sets in motion.
#include "store/index_entries.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/text.h"
#include "deletion/filter/filter.h"
#include "facets/facets.h"
#include "filter/filter.h"
#include "store/hooks.h"
#include "store/store.h"

namespace kavro {

namespace {

// A deletion with more targets than this is queued without first looking
// whether it covers anything stored.
constexpr size_t kCheckedTargets = 64;

// A bound above every index value.
constexpr std::string_view kTopBound{"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", IndexValue::kSize};

// The seqs of the index values under a tags key, newest first, down to and
// including `lowest` (an IndexValue bound). Collected before any record is
// read: the merged scan holds memtable read locks while it runs.
LmdbResult<std::vector<uint64_t>> tag_seqs_from(Txn& txn, Table tags, std::string_view key,
                                                std::string_view lowest) {
  std::vector<uint64_t> seqs;
  auto st = scan_values(txn, txn.memtable_view(), tags, key, true, [&](std::string_view v) {
    if (v < lowest) return false;
    if (v.size() == IndexValue::kSize) seqs.push_back(load_seq48(v.data() + 4));
    return true;
  });
  if (!st) return st.error();
  return seqs;
}

}  // namespace

std::vector<IndexEntry> index_entries(const Store& store, const RecordView& record) {
  const Tables& tables = store.tables;
  const StoreSettings& settings = store.settings();
  const uint16_t kind = record.kind();
  std::vector<std::string> tag_keys = Record::tag_keys(settings.indexed_tags, record);
  std::vector<std::string> facet_keys = Record::facet_values(record, settings.indexed_tags);
  std::vector<IndexEntry> out;
  out.reserve(2 + tag_keys.size() + facet_keys.size());
  out.push_back({tables.kinds, kind_key(kind)});
  out.push_back({tables.author_kinds, author_kind_key(record.pubkey(), kind)});
  for (auto& k : tag_keys) out.push_back({tables.tags, std::move(k)});
  for (auto& k : facet_keys) out.push_back({tables.facets, std::move(k)});
  return out;
}

LmdbStatus put_index_value(Store& store, WriteTxn& wtxn, Table table, std::string_view key, std::string_view value) {
  Memtable& memtable = store.memtable();
  Txn& txn = wtxn.txn();
  for (const MemtableTable& mt : *memtable.tables()) {
    if (mt.table != table) continue;
    if (!txn.memtable_view()) invariant_failed("a store's write transaction");
    memtable.put(mt.column, key, value, wtxn.commit_number());
    return {};
  }
  // A value already there is what this put would have made.
  auto r = txn.put(table, key, value, MDB_NODUPDATA);
  if (!r) return r.error();
  return {};
}

LmdbResult<std::optional<std::string>> last_value(Txn& txn, Table table, std::string_view key,
                                                  std::string_view bound) {
  const MemtableView* view = txn.memtable_view();
  std::optional<uint8_t> col;
  if (view) col = view->column_of(table);
  if (col && !Memtable::lacks_key(*view, *col, key)) {
    // Merged with the layers: the first value at or below the bound, newest first.
    std::optional<std::string> found;
    auto st = scan_values(txn, view, table, key, true, [&](std::string_view v) {
      if (v > bound) return true;
      found.emplace(v);
      return false;
    });
    if (!st) return st.error();
    return found;
  }

  auto cursor = txn.open_cursor(table);
  if (!cursor) return cursor.error();
  auto r = cursor->get(MDB_GET_BOTH_RANGE, key, bound);
  if (!r) return r.error();
  if (*r) {
    if ((*r)->value == bound) return std::optional<std::string>(std::string((*r)->value));
    // The first value above the bound: the one before it, if any, is the answer.
    auto p = cursor->get(MDB_PREV_DUP);
    if (!p) return p.error();
    if (!*p) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*p)->value));
  }
  // Every value is below the bound (or the key is absent).
  auto k = cursor->set_key(key);
  if (!k) return k.error();
  if (!*k) return std::optional<std::string>();
  auto l = cursor->get(MDB_LAST_DUP);
  if (!l) return l.error();
  if (!*l) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*l)->value));
}

void prefetch_deletes(const Store& store, Txn& txn, const std::vector<IndexEntry>& entries, size_t i) {
  const Memtable& memtable = store.memtable();
  constexpr size_t kAhead = 4;
  const MemtableView* view = txn.memtable_view();
  if (!view) return;
  for (size_t j = i == 0 ? 0 : i + kAhead; j <= i + kAhead && j < entries.size(); ++j) {
    if (std::optional<uint8_t> col = view->column_of(entries[j].table))
      memtable.prefetch_key(*view, *col, entries[j].key);
  }
}

LmdbResult<std::optional<uint32_t>> vanish_time(const Store& store, Txn& txn, const uint8_t* pubkey32) {
  const std::shared_ptr<DeletionFilter>& filter = store.deletions().filter();
  const std::string key = author_kind_key(pubkey32, 62);
  if (filter && filter->lacks(key)) return std::optional<uint32_t>();
  auto v = last_value(txn, store.tables.author_kinds, key, kTopBound);
  if (!v) return v.error();
  if (!*v || (*v)->size() < 4) return std::optional<uint32_t>();
  return std::optional<uint32_t>(load_u32be((*v)->data()));
}

LmdbResult<bool> is_deleted(const Store& store, Txn& txn, const RecordView& record) {
  const std::shared_ptr<DeletionFilter>& filter = store.deletions().filter();
  const Tables& tables = store.tables;
  const uint16_t kind = record.kind();
  const uint32_t created_at = record.created_at();

  // A request to vanish by the author.
  auto vanished = vanish_time(store, txn, record.pubkey());
  if (!vanished) return vanished.error();
  if (*vanished && created_at <= **vanished) return true;

  // A gift wrap is its recipients' as much as its throwaway author's.
  if (kind == 1059) {
    RecordTags tags(record.tags_block);
    TagRef tag;
    while (tags.next(tag)) {
      TagValues values(tag);
      if (!tag_named(values, "p")) continue;
      auto v = values.next();
      if (!v || v->form() != TagValue::Form::Hex32) continue;
      auto t = vanish_time(store, txn, v->bytes());
      if (!t) return t.error();
      if (*t && created_at <= **t) return true;
    }
  }

  // A deletion by id, whenever it was made.
  {
    std::string value_key(1, '\x01');
    value_key.append(reinterpret_cast<const char*>(record.id()), 32);
    const std::string key = tags_key("e", value_key, uint16_t{5});
    if (!filter || !filter->lacks(key)) {
      auto seqs = tag_seqs_from(txn, tables.tags, key, {});
      if (!seqs) return seqs.error();
      for (uint64_t seq : *seqs) {
        auto del = store.live_record(txn, seq);
        if (!del) return del.error();
        if (*del && Record::vanish_covers((*del)->pubkey(), record)) return true;
      }
    }
  }

  // A deletion by address, made at or after this version's created_at.
  const std::optional<std::string> value_key = Record::address_value_key(record);
  if (!value_key) return false;
  const std::string key = tags_key("a", *value_key, uint16_t{5});
  if (filter && filter->lacks(key)) return false;
  std::string lowest;
  append_u32be(lowest, created_at);
  lowest.append(6, '\0');
  auto seqs = tag_seqs_from(txn, tables.tags, key, lowest);
  if (!seqs) return seqs.error();
  for (uint64_t seq : *seqs) {
    auto del = store.live_record(txn, seq);
    if (!del) return del.error();
    if (*del && std::memcmp((*del)->pubkey(), record.pubkey(), 32) == 0) return true;
  }
  return false;
}

DeletionTarget deletion_targets(const RecordView& record) {
  DeletionTarget target;
  std::memcpy(target.author.data(), record.pubkey(), 32);
  target.until = record.created_at();

  RecordTags tags(record.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    auto name = values.next();
    if (!name || !name->is_text()) continue;
    if (name->text() == "e") {
      auto v = values.next();
      if (!v || v->form() != TagValue::Form::Hex32) continue;
      Bytes32 id;
      std::memcpy(id.data(), v->bytes(), 32);
      target.ids.push_back(id);
    } else if (name->text() == "a") {
      auto v = values.next();
      if (!v) continue;
      if (auto address = Record::deletion_address(*v, record.pubkey())) target.addresses.push_back(std::move(*address));
    }
  }
  std::sort(target.ids.begin(), target.ids.end());
  target.ids.erase(std::unique(target.ids.begin(), target.ids.end()), target.ids.end());
  std::sort(target.addresses.begin(), target.addresses.end());
  target.addresses.erase(std::unique(target.addresses.begin(), target.addresses.end()), target.addresses.end());
  return target;
}

LmdbStatus derive_at_insert(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                            const DerivedPrep* prepared) {
  const Tables& tables = store.tables;
  if (store.derived()) {
    if (auto st = store.derived()->at_insert(store, wtxn, seq, record, prepared); !st) return st;
  }
  // The profile's place in the trust ranking.
  if (record.kind() == 0 && store.settings().wot) {
    auto node = Wot::read_node(wtxn.txn(), tables, record.pubkey());
    if (!node) return node.error();
    const int64_t estimate = *node ? (*node)->estimate : 0;
    if (estimate > 0) {
      const std::string value = ProfileRankValue{static_cast<uint64_t>(estimate), seq}.encode();
      if (auto st = put_index_value(store, wtxn, tables.ranked, kProfileRankKey, value); !st) return st;
    }
  }
  return {};
}

LmdbStatus after_current_stored(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record) {
  DeletionQueue* deletions = store.deletions().queue();
  const std::shared_ptr<DeletionFilter>& filter = store.deletions().filter();
  // Not undone when the transaction is abandoned: a key too many only costs a lookup.
  if (filter) {
    for (const std::string& key : deletion_filter_keys_of(record)) filter->insert(key);
  }
  if (!deletions) return {};
  const uint16_t kind = record.kind();
  if (kind == 62) {
    VanishTarget target;
    std::memcpy(target.author.data(), record.pubkey(), 32);
    target.until = record.created_at();
    auto q = deletions->queue(store, wtxn, seq, SpecTarget(std::move(target)));
    if (!q) return q.error();
    return {};
  }
  if (kind == 5) {
    DeletionTarget target = deletion_targets(record);
    if (target.ids.size() + target.addresses.size() <= kCheckedTargets) {
      // A small deletion is queued only when it covers something stored.
      auto covers = deletions->covers_any(store, wtxn.txn(), SpecTarget(target), seq);
      if (!covers) return covers.error();
      if (!*covers) return {};
    }
    auto q = deletions->queue(store, wtxn, seq, SpecTarget(std::move(target)));
    if (!q) return q.error();
    return {};
  }
  return {};
}

}  // namespace kavro
