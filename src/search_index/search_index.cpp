// Opening the search index (keep, or empty and rebuild), its payload, the
// column cache and the commits of whoever feeds it.
#include "search_index/search_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "base/text.h"
#include "json/json.h"
#include "log/log.h"
#include "search/tokenizer.h"
#include "store/store.h"
#include "tables/tables.h"
#include <skarvel/term.h>

namespace kavro {

namespace {

constexpr char kIndexOpenLog[] = "kavro_relay::search";

// The writer's memory, shared by its indexing threads.
constexpr size_t kWriterMemoryBudget = size_t{64} << 20;
// From this many seqs to catch up the writer gets several indexing threads.
constexpr uint64_t kWideCatchUp = 10000;
// Set in searchable_handle, so a handle from open() and one from open_for_reading() search with
// the same number of threads.
constexpr size_t kSearchThreads = 8;

// The other field names, in schema order.
constexpr std::string_view kPubkeyField = "pubkey", kTextField = "text", kNamesField = "names",
                           kFacetsField = "facets";

// An unsigned JSON integer of at most `max`; none for anything else.
std::optional<uint64_t> read_uint_at_most(json::Reader& r, uint64_t max) {
  // The bound is tested on the full 64-bit value, before any caller narrows it. Without it a kind
  // of 65536 would pass and become 0 in the cast to uint16_t.
  auto n = r.read_number();
  if (!n || n->kind != json::Number::Kind::Uint || n->u > max) return std::nullopt;
  return n->u;
}

// What the store says of itself at open (meta "next_seq", "store_id").
struct StoreSide {
  uint64_t next_seq = 1;
  // None when the store has no id yet. keeps() then accepts only an index whose payload names no
  // store either.
  std::optional<std::string> hex;
};

// Both values come from one read transaction, so they describe the same state of the store even if
// something writes meanwhile.
Result<StoreSide> read_store_side(const Store& store) {
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  // A damaged next_seq is refused rather than read as 0: the gap and the
  // keep rule would then take every indexed event as ahead of the store.
  auto next = read_next_seq(*txn, store.tables, store.side_files().dir());
  // Two layers can fail here, the read and the value it found. The value is used only once both
  // have been checked.
  if (!next) return next.error().to_error();
  if (!*next) return std::move(*next).error();
  auto id = txn->get(store.tables.meta, meta_key::store_id);
  if (!id) return id.error().to_error();
  StoreSide side{next->value(), std::nullopt};
  // Turned to hex because the payload is JSON text, and keeps() compares the two ids as strings.
  if (*id) side.hex = to_hex(reinterpret_cast<const uint8_t*>((*id)->data()), (*id)->size());
  return side;
}

// Whether an index with this payload and schema still belongs to this store
// and these settings.
bool keeps(const std::optional<Payload>& payload, const std::vector<uint16_t>& excluded_kinds,
           const skarvel::Schema& schema, const StoreSide& store) {
  // A payload without a "version" key parses as version 0 and is refused here like one of another
  // version.
  if (!payload || payload->version != Payload::kVersion) return false;
  // Compared element by element, order included. This works because both open functions sort the
  // kinds and drop repeats first, and commit() writes that same list.
  if (payload->excluded_kinds != excluded_kinds) return false;
  if (!(schema == search_schema())) return false;
  // Without an id only the position can speak against the index: with the store at 800, an index
  // at 500 is kept and one at 900 is rebuilt.
  if (!payload->store) return payload->next_seq <= store.next_seq;
  // With equal ids the positions aren't compared. An index ahead of its own store is kept, and
  // open() raises the store instead. An id in the payload and none in the store means a rebuild.
  return store.hex && *payload->store == *store.hex;
}

// The index in `dir` with the next seq it holds, when it is kept; none when
// it was found to need a rebuild (it is closed again then).
struct KeptIndex {
  skarvel::Index index;
  uint64_t next_seq;
};

// Has three outcomes: an error, which leaves the directory as it is; a kept index; or an empty
// optional, on which open() deletes the directory. An index that can't be opened is therefore an
// error, not a reason to rebuild.
Result<std::optional<KeptIndex>> open_existing(const std::string& dir, const std::vector<uint16_t>& excluded_kinds,
                                               const StoreSide& store,
                                               const std::shared_ptr<skarvel::FaultPlan>& faults) {
  auto index = skarvel::Index::open_at(dir, faults);
  if (!index) return Error(fmt::format("Could not open the search index at {}", dir), from_engine(index.error()));
  auto committed = committed_payload(*index);
  if (!committed) return std::move(committed).error();
  const std::optional<Payload>& payload = *committed;
  // keeps() is false without a payload, so the payload is present where its next_seq is read
  // below.
  if (keeps(payload, excluded_kinds, index->schema(), store))
    return std::optional<KeptIndex>(KeptIndex{std::move(index).value(), payload->next_seq});
  // Its writer lock is taken (and let go) before anything is deleted: an
  // index whose writer lives is never emptied under it.
  auto probe = open_search_writer(*index, false);
  // A writer that can't be had ends the open with an error, before the caller gets to delete
  // anything.
  if (!probe) return std::move(probe).error();
  // Returning destroys the probe first and then the index, so this function holds neither when
  // open() removes the files.
  return std::optional<KeptIndex>();
}

// Deletes `dir` with everything under it, following no link.
Status remove_index_dir(const std::string& dir) {
  // A directory that doesn't exist counts as removed. The error_code overload reports failures as
  // a value rather than throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Error::from_errno(ec.value());
  return {};
}

Result<skarvel::Index> create_index(const std::string& dir, const std::shared_ptr<skarvel::FaultPlan>& faults) {
  std::error_code ec;
  // Makes missing parents too, and accepts a directory that is already there.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("Could not create the search index at {}", dir), Error::from_errno(ec.value()));
  auto index = skarvel::IndexBuilder().schema(search_schema()).create_at(dir, faults);
  if (!index) return from_engine(index.error());
  return std::move(index).value();
}

// Looks the ids up by name. A missing name stops the program: by this point the schema either
// equals search_schema() or was just made from it.
SearchFields look_up_fields(const skarvel::Schema& schema) {
  auto field = [&](std::string_view name) {
    auto f = schema.get_field(name);
    if (!f) invariant_failed("a field of the schema");
    return *f;
  };
  // Filled by position, and the members all have the same type, so the compiler won't notice two
  // swapped names. The order must follow the declaration of SearchFields.
  return SearchFields{field(kSeqField),  field(kKindField),  field(kPubkeyField), field(kCreatedAtField),
                      field(kTextField), field(kNamesField), field(kFacetsField)};
}

// The shared handle searches read through: the tokenizer, the executor and
// a reader of the last commit.
Result<std::shared_ptr<SearchIndex>> searchable_handle(skarvel::Index& index, uint64_t next_seq,
                                                       const std::vector<uint16_t>& excluded_kinds,
                                                       const Store& store) {
  // Done before the index is copied into the SearchIndex below and before open() takes its writer
  // from the same object. The schema holds only the tokenizer's name, so the name must lead to
  // this instance.
  index.register_tokenizer(kNostrTokenizerName, std::make_unique<NostrTokenizer>());
  if (auto threads = index.set_search_threads(kSearchThreads); !threads) return from_engine(threads.error());
  const SearchFields fields = look_up_fields(index.schema());
  // With manual reloads the reader moves to a new commit only when told to. commit() relies on
  // this to reload first and publish next_seq after.
  auto reader = index.reader_builder()
                    .reload_mode(skarvel::ReloadMode::Manual)
                    .warming_threads(1)
                    .store_cache_blocks(100)
                    .try_into();
  if (!reader) return from_engine(reader.error());
  return std::make_shared<SearchIndex>(excluded_kinds, store.settings().indexed_tags, index,
                                       std::move(reader).value(), next_seq, fields);
}

}  // namespace

// Keeps only the message, so callers can't tell engine errors apart by kind.
Error from_engine(const skarvel::SkarvelError& e) { return Error(e.to_string()); }

// keeps() compares this with the schema of the index on disk. A change to a field or option that
// makes them differ causes open() to rebuild existing indexes and open_for_reading() to return
// none.
skarvel::Schema search_schema() {
  using skarvel::FieldEntry;
  using skarvel::FieldType;
  // For seq and kind. The indexed side lets delete_seqs() find a document by its seq as a term;
  // the fast side gives a column to read the value from per document.
  const skarvel::NumericOptions indexed_fast{
      .indexed = true, .fieldnorms = true, .fast = true, .stored = false, .coerce = false};
  // For created_at, which has a column but no terms, so it can't be looked up by term as seq can.
  const skarvel::NumericOptions fast_only{
      .indexed = false, .fieldnorms = false, .fast = true, .stored = false, .coerce = false};
  // For pubkey and facets, which are matched as terms and have no column.
  const skarvel::BytesOptions indexed_bytes{.indexed = true, .fieldnorms = true, .fast = false, .stored = false};
  // Frequencies are kept for scoring. Positions aren't, so the index can't tell whether two words
  // stood next to each other.
  const skarvel::TextOptions words{
      .indexing = skarvel::TextFieldIndexing{.record = skarvel::RecordOption::WithFreqs,
                                             .fieldnorms = true,
                                             .tokenizer = std::string(kNostrTokenizerName)},
      .stored = false,
      .fast = skarvel::FastFieldTextOptions{},
      .coerce = false};
  skarvel::SchemaBuilder b;
  b.add_field(FieldEntry(std::string(kSeqField), FieldType::u64(indexed_fast)));
  b.add_field(FieldEntry(std::string(kKindField), FieldType::u64(indexed_fast)));
  b.add_field(FieldEntry(std::string(kPubkeyField), FieldType::bytes(indexed_bytes)));
  b.add_field(FieldEntry(std::string(kCreatedAtField), FieldType::u64(fast_only)));
  b.add_field(FieldEntry(std::string(kTextField), FieldType::str(words)));
  b.add_field(FieldEntry(std::string(kNamesField), FieldType::str(words)));
  b.add_field(FieldEntry(std::string(kFacetsField), FieldType::bytes(indexed_bytes)));
  return std::move(b).build();
}

// ---- Payload

std::optional<Payload> Payload::parse(std::string_view text) {
  // Reads key by key and gives up at the first thing that doesn't fit. The caller gets a whole
  // payload or none, never one filled halfway.
  json::Reader r(text);
  if (!r.begin_object()) return std::nullopt;
  Payload p;
  bool has_next_seq = false;
  // Holds ignored keys as well, so an unknown key given twice also makes the text unreadable.
  std::set<std::string, std::less<>> seen;
  std::string key_scratch, value_scratch;
  for (;;) {
    std::string_view key;
    auto more = r.next_key(key, key_scratch);
    if (!more) return std::nullopt;
    if (!*more) break;
    // Tested before the value is read, so a second "next_seq" can't overwrite the first.
    if (!seen.emplace(key).second) return std::nullopt;
    if (key == "next_seq") {
      auto n = read_uint_at_most(r, std::numeric_limits<uint64_t>::max());
      if (!n) return std::nullopt;
      p.next_seq = *n;
      has_next_seq = true;
    } else if (key == "version") {
      auto n = read_uint_at_most(r, std::numeric_limits<uint32_t>::max());
      if (!n) return std::nullopt;
      p.version = static_cast<uint32_t>(*n);
    } else if (key == "store") {
      auto type = r.peek();
      if (!type) return std::nullopt;
      // An explicit null and a missing "store" key give the same result, no id.
      if (*type == json::Type::Null) {
        if (!r.read_null()) return std::nullopt;
        p.store.reset();
      } else {
        auto s = r.read_string(value_scratch);
        if (!s) return std::nullopt;
        p.store = std::string(*s);
      }
    } else if (key == "excluded_kinds") {
      if (!r.begin_array()) return std::nullopt;
      p.excluded_kinds.clear();
      for (;;) {
        auto element = r.next_element();
        if (!element) return std::nullopt;
        if (!*element) break;
        auto kind = read_uint_at_most(r, std::numeric_limits<uint16_t>::max());
        if (!kind) return std::nullopt;
        p.excluded_kinds.push_back(static_cast<uint16_t>(*kind));
      }
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // The flag is needed because a missing next_seq would otherwise pass as the default 0, the
  // position of an index that holds nothing.
  if (!r.finish() || !has_next_seq) return std::nullopt;
  return p;
}

// With next_seq 42, no store and kinds 4 and 7 at version 2, this gives
// {"next_seq":42,"version":2,"store":null,"excluded_kinds":[4,7]}. parse() reads it back to an
// equal Payload.
std::string Payload::to_json() const {
  std::string out = "{\"next_seq\":";
  json::append_uint(out, next_seq);
  out += ",\"version\":";
  json::append_uint(out, version);
  out += ",\"store\":";
  if (store)
    json::append_string(out, *store);
  else
    out += "null";
  out += ",\"excluded_kinds\":[";
  for (size_t i = 0; i < excluded_kinds.size(); ++i) {
    if (i > 0) out += ',';
    json::append_uint(out, excluded_kinds[i]);
  }
  out += "]}";
  return out;
}

// ---- ColumnCache

std::optional<skarvel::FastFieldColumn> ColumnCache::find(const Key& key) const {
  // The column is returned as a copy made under the lock, so the caller can go on using it after
  // retain_live_segments() has dropped the entry.
  MutexLock lock(mu_);
  auto it = columns_.find(key);
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

// Two searches can both miss in find() and open the same column. The later insert gets the earlier
// one's column back, so callers should go on with the returned value, not their own.
skarvel::FastFieldColumn ColumnCache::insert(Key key, skarvel::FastFieldColumn column) {
  MutexLock lock(mu_);
  // try_emplace leaves `column` alone when the key is there already.
  return columns_.try_emplace(std::move(key), std::move(column)).first->second;
}

void ColumnCache::retain_live_segments(std::span<const skarvel::SegmentId> live) {
  // Built before the lock is taken, so searches wait only for the erasing.
  const std::set<skarvel::SegmentId> keep(live.begin(), live.end());
  MutexLock lock(mu_);
  // The first half of the key is the segment, so all columns of a dropped segment go together,
  // whatever their field.
  std::erase_if(columns_, [&](const auto& entry) { return !keep.contains(entry.first.first); });
}

size_t ColumnCache::size() const {
  MutexLock lock(mu_);
  return columns_.size();
}

// ---- SearchIndex

SearchIndex::SearchIndex(std::vector<uint16_t> excluded_kinds_in, std::vector<std::string> tag_names_in,
                         skarvel::Index index_in, skarvel::IndexReader reader_in, uint64_t next_seq_in,
                         SearchFields fields_in)
    : excluded_kinds(std::move(excluded_kinds_in)),
      tag_names(std::move(tag_names_in)),
      index(std::move(index_in)),
      fields(fields_in),
      reader(std::move(reader_in)),
      next_seq(next_seq_in) {}

// Reads the store's side, then keeps, rebuilds or creates the index, then makes the search handle
// and last the writer. Each failure returns at once. Handle and indexer state share one
// SearchIndex, which is how commits reach the searches.
Result<SearchIndex::Opened> SearchIndex::open(const std::string& dir, std::vector<uint16_t> excluded_kinds,
                                              Store& store, std::shared_ptr<skarvel::FaultPlan> faults) {
  // unique() drops only neighbouring repeats, hence the sort first: 7, 1, 7 becomes 1, 7. The same
  // settings in another order then don't look like a change to keeps().
  std::sort(excluded_kinds.begin(), excluded_kinds.end());
  excluded_kinds.erase(std::unique(excluded_kinds.begin(), excluded_kinds.end()), excluded_kinds.end());

  // Comes before the directory is touched, so a store that can't be read leaves the index as it
  // was.
  auto side = read_store_side(store);
  if (!side) return std::move(side).error();

  std::optional<KeptIndex> kept;
  struct stat meta_stat;
  // meta.json marks an existing index. Without it nothing is deleted, and a new index is created
  // in the directory.
  if (::stat((std::filesystem::path(dir) / "meta.json").c_str(), &meta_stat) == 0) {
    auto existing = open_existing(dir, excluded_kinds, *side, faults);
    if (!existing) return std::move(existing).error();
    kept = std::move(existing).value();
    // With the store at 100 and the index at 120, the store is raised to 120. Otherwise new events
    // would get seqs 100 to 119, which the index already counts as taken in.
    if (kept && kept->next_seq > side->next_seq) {
      KLOG(Warn, kIndexOpenLog,
           "the search index has events the database lost, as a crash of the machine can lose them: skipping "
           "their sequence numbers, {} to {}",
           side->next_seq, kept->next_seq);
      if (auto raised = store.raise_next_seq(kept->next_seq); !raised) return std::move(raised).error();
    }
    if (!kept) {
      KLOG(Warn, kIndexOpenLog, "rebuilding the search index at {}", dir);
      if (auto removed = remove_index_dir(dir); !removed) return std::move(removed).error();
    }
  }
  if (!kept) {
    auto created = create_index(dir, faults);
    if (!created) return std::move(created).error();
    // Reached for a new index and for one just emptied. Position 0 puts the store's whole range
    // into the gap below.
    kept = KeptIndex{std::move(created).value(), 0};
  }
  skarvel::Index& index = kept->index;
  const uint64_t index_next = kept->next_seq;
  // Must precede open_search_writer(), since it registers the tokenizer on the index that the
  // writer is opened from.
  auto searched = searchable_handle(index, index_next, excluded_kinds, store);
  if (!searched) return std::move(searched).error();
  std::shared_ptr<SearchIndex> handle = std::move(searched).value();

  // A long catch-up ahead gets several indexing threads; the indexer goes
  // back to one once it has caught up.
  const uint64_t gap = side->next_seq > index_next ? side->next_seq - index_next : 0;
  // The gap is 0 when the index is level or ahead, as the unsigned subtraction would wrap there.
  // With the store at 25000 and the index at 12000 it is 13000, which is wide.
  const bool wide = wide_catch_up(gap);
  auto writer = open_search_writer(index, wide);
  if (!writer) return std::move(writer).error();

  Opened opened{handle, IndexerState{}};
  opened.state.writer.emplace(std::move(writer).value());
  opened.state.store = side->hex;
  opened.state.search = std::move(handle);
  // The index's position, not the store's: feeding resumes at the first seq the last commit didn't
  // cover.
  opened.state.next_seq = index_next;
  opened.state.wide = wide;
  opened.state.dirty = false;
  return opened;
}

Result<std::shared_ptr<SearchIndex>> SearchIndex::open_for_reading(const std::string& dir,
                                                                   std::vector<uint16_t> excluded_kinds,
                                                                   const Store& store) {
  // The same normalising as in open(). Without it keeps() could refuse an index that was built
  // with these very kinds.
  std::sort(excluded_kinds.begin(), excluded_kinds.end());
  excluded_kinds.erase(std::unique(excluded_kinds.begin(), excluded_kinds.end()), excluded_kinds.end());
  auto side = read_store_side(store);
  if (!side) return std::move(side).error();
  struct stat meta_stat;
  if (::stat((std::filesystem::path(dir) / "meta.json").c_str(), &meta_stat) != 0)
    return std::shared_ptr<SearchIndex>();
  auto index = skarvel::Index::open_at(dir);
  if (!index) return Error(fmt::format("Could not open the search index at {}", dir), from_engine(index.error()));
  auto committed = committed_payload(*index);
  if (!committed) return std::move(committed).error();
  // None is a successful result holding a null pointer, so a caller has to test the pointer as
  // well as the error.
  if (!keeps(*committed, excluded_kinds, index->schema(), *side)) return std::shared_ptr<SearchIndex>();
  // The payload was read before the reader is opened here. A relay that commits in between leaves
  // next_seq too low at worst, so the tail scan repeats events the reader holds but skips none.
  return searchable_handle(*index, (*committed)->next_seq, excluded_kinds, store);
}

// No payload and an unreadable one both give none, which leads open() to rebuild. Only a failure
// to load it is an error.
Result<std::optional<Payload>> committed_payload(const skarvel::Index& index) {
  auto text = index.load_payload();
  if (!text) return from_engine(text.error());
  return *text ? Payload::parse(**text) : std::nullopt;
}

bool wide_catch_up(uint64_t gap) { return gap >= kWideCatchUp; }

// Opening a writer also takes the index's writer lock, which is why open_existing() can use this
// call as its probe.
Result<skarvel::IndexWriter> open_search_writer(const skarvel::Index& index, bool wide) {
  auto writer = wide ? index.writer(kWriterMemoryBudget) : index.writer_with_num_threads(1, kWriterMemoryBudget);
  if (!writer) return from_engine(writer.error());
  return std::move(writer).value();
}

// ---- IndexerState

skarvel::IndexWriter& IndexerState::the_writer() {
  if (!writer) invariant_failed("a writer");
  return *writer;
}

// Deletions are only queued; searches see them after commit(). On an error the remaining seqs
// aren't queued. An empty span leaves dirty as it was.
Status IndexerState::delete_seqs(std::span<const uint64_t> seqs) {
  for (uint64_t seq : seqs) {
    // Counted as a change even when it fails: what was queued before it
    // stays queued.
    dirty = true;
    auto queued = the_writer().delete_term(skarvel::Term::from_u64(search->fields.seq, seq));
    if (!queued) return from_engine(queued.error());
  }
  return {};
}

Status IndexerState::commit() {
  // A next_seq that moved on while dirty is unset is neither saved nor published until a commit
  // runs with dirty set.
  if (!dirty) return {};
  // Tests hold the index behind the store here.
  (void)fail_point("search_index.before_commit");
  // next_seq travels in the same commit as the documents it covers, so the index on disk can't
  // claim a position its documents haven't reached.
  const Payload payload{next_seq, Payload::kVersion, store, search->excluded_kinds};
  auto prepared = the_writer().prepare_commit();
  if (!prepared) return from_engine(prepared.error());
  prepared->set_payload(payload.to_json());
  if (auto committed = std::move(prepared).value().commit(); !committed) return from_engine(committed.error());
  // If this fails the commit stands, but next_seq isn't published. Searches go on with the old
  // searcher and the old position, which still match.
  if (auto reloaded = search->reader.reload(); !reloaded) return from_engine(reloaded.error());
  // Taken after the reload, so the segments listed are those new searches will use, not those the
  // commit replaced.
  const std::shared_ptr<const skarvel::Searcher> searcher = search->reader.searcher();
  std::vector<skarvel::SegmentId> live;
  live.reserve(searcher->num_segments());
  for (size_t i = 0; i < searcher->num_segments(); ++i) live.push_back(searcher->segment(i).segment_id());
  search->column_cache.retain_live_segments(live);
  // Only now: a search that reads it finds every document below it in the
  // reader's current searcher.
  search->next_seq.store(next_seq, std::memory_order_release);
  // Cleared last: an error in any step above leaves the state dirty.
  dirty = false;
  return {};
}

}  // namespace kavro
