// The store's transactions: read snapshots at meta "commit", write
// transactions under the next commit number, and the commit that files the
// memtable's changes before LMDB commits.
#include "store/store.h"


#include "checkpoint/checkpoint.h"
#include "headers/headers.h"
#include "json_cache/json_cache.h"
#include "lmdb/records_writer.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "store/log_target.h"
#include "store/write_marks.h"

namespace kavro {

namespace {

// meta "commit" as stored: 0 when absent or not 8 bytes.
LmdbResult<uint64_t> stored_commit(Txn& txn, const Tables& tables) {
  auto r = txn.get(tables.meta, meta_key::commit);
  if (!r) return r.error();
  if (!*r) return uint64_t{0};
  return read_u64be(**r).value_or(0);
}

// writer: the memtable, for the write transactions' views, whose reads see
// the changes they stage.
void attach_view(Txn& txn, const Memtable& memtable, const LayerListPtr& layers, uint64_t commit,
                 Memtable* writer = nullptr) {
  MemtableView view = MemtableView::pin(layers, memtable.tables(), commit);
  view.writer = writer;
  txn.set_memtable_view(std::make_shared<const MemtableView>(std::move(view)));
}

HeadersFlush headers_flush(const std::shared_ptr<HeadersFile>& headers) {
  if (!headers || !headers->writable()) return nullptr;
  return [headers] { return headers->flush(); };
}

// Starts a checkpoint when one is due (first thing of every write
// transaction); none without a checkpointer.
void maybe_begin_checkpoint(Checkpointer* checkpointer, const std::shared_ptr<Environments>& envs,
                            const std::string& dir, const std::optional<std::string>& boot_id,
                            const std::shared_ptr<HeadersFile>& headers, uint64_t events_env) {
  if (checkpointer) checkpointer->maybe_begin(envs, dir, boot_id, headers_flush(headers), events_env);
}

}  // namespace

Store::Store(std::shared_ptr<Environments> envs_in, Tables tables_in, uint64_t events_env_in)
    : envs(std::move(envs_in)),
      tables(tables_in),
      events_env(events_env_in),
      memtable_(std::make_unique<Memtable>(columns_of(tables))),
      json_cache_(std::make_unique<JsonCache>()),
      write_marks_(std::make_unique<WriteMarks>()) {}

Store::~Store() = default;

SideFiles::SideFiles() = default;
SideFiles::~SideFiles() = default;

CheckpointState* SideFiles::checkpoint_state() { return checkpointer_ ? &checkpointer_->state() : nullptr; }

ColumnList columns_of(const Tables& t) {
  return std::make_shared<const std::vector<MemtableTable>>(std::vector<MemtableTable>{
      {t.ids, 0}, {t.created, 1}, {t.kinds, 2}, {t.authors, 3}, {t.author_kinds, 4}, {t.tags, 5}, {t.facets, 6}});
}

LmdbResult<Txn> Store::begin_read() const {
  for (;;) {
    // Loaded before LMDB begins, so that a layer merged meanwhile is still in
    // the list; its merged_at tells whether this snapshot already holds it.
    LayerListPtr layers = memtable_->load_layers();
    auto txn = envs->begin(MDB_RDONLY);
    if (!txn) return txn.error();
    auto c = stored_commit(*txn, tables);
    if (!c) return c.error();
    // A freeze in between put a new open layer in front, and commits this
    // snapshot sees may have written into it: take the list again. Lists are
    // replaced only by freezes and finished merges, so this seldom repeats.
    if (memtable_->load_layers() != layers) continue;
    attach_view(*txn, *memtable_, layers, *c);
    return std::move(txn).value();
  }
}

LmdbResult<WriteTxn> Store::begin_write() {
  maybe_begin_checkpoint(side_files_.checkpointer_.get(), envs, side_files_.dir_, side_files_.boot_id_,
                         side_files_.headers_, events_env);
  LayerListPtr layers = memtable_->load_layers();
  auto txn = envs->begin_write();
  if (!txn) return txn.error();
  auto c = stored_commit(*txn, tables);
  if (!c) return c.error();
  attach_view(*txn, *memtable_, layers, *c + 1, memtable_.get());
  return WriteTxn(*this, std::move(txn).value(), *c + 1);
}

LmdbResult<WriteTxn> Store::begin_batch_txn() {
  std::shared_ptr<RecordsWriter>& records_writer = side_files_.records_writer_;
  if (!side_files_.records_writer_tried_) {
    side_files_.records_writer_tried_ = true;
    if (events_env != 0) {
      auto w = RecordsWriter::start(envs, events_env);
      if (w)
        records_writer = std::move(w).value();
      else
        KLOG(Warn, kStoreLog, "couldn't start storing records apart: {}", w.error().message());
    }
  }
  if (!records_writer) return begin_write();

  maybe_begin_checkpoint(side_files_.checkpointer_.get(), envs, side_files_.dir_, side_files_.boot_id_,
                         side_files_.headers_, events_env);
  LayerListPtr layers = memtable_->load_layers();
  // "main" for writing; the events environment as a read snapshot while the
  // records writer writes it.
  auto txn = envs->begin(0, std::nullopt, events_env);
  if (!txn) return txn.error();
  if (auto j = envs->journal()) {
    txn->journal().log.emplace();
    txn->journal().journal = std::move(j);
  }
  // Drops the journal again when it is the deferred environment's.
  txn->defer_writes(records_writer, events_env);
  auto c = stored_commit(*txn, tables);
  if (!c) return c.error();
  attach_view(*txn, *memtable_, layers, *c + 1, memtable_.get());
  return WriteTxn(*this, std::move(txn).value(), *c + 1);
}

LmdbResult<uint64_t> next_seq_in(const Store& store, Txn& txn) {
  auto next = read_next_seq(txn, store.tables, store.side_files().dir());
  if (!next) return next.error();
  if (!*next) {
    // Taken as 0, it would save a deletion filter bound below every stored
    // event and queue deletions that cover nothing.
    KLOG(Error, kStoreLog, "{}", next->error().message());
    return LmdbError{MDB_CORRUPTED};
  }
  return next->value();
}

LmdbResult<uint64_t> current_next_seq(const Store& store) {
  auto txn = store.begin_read();
  if (!txn) return txn.error();
  return next_seq_in(store, *txn);
}


Status Store::raise_next_seq(uint64_t target) {
  auto w = begin_write();
  if (!w) return w.error().to_error();
  auto next = read_next_seq(w->txn(), tables, side_files_.dir());
  if (!next) return next.error().to_error();
  if (!*next) return std::move(*next).error();
  if (**next >= target) return {};
  if (auto put = w->txn().put(tables.meta, meta_key::next_seq, u64be(target)); !put) return put.error().to_error();
  if (auto c = w->commit(); !c) return c.error().to_error();
  return {};
}

Status Store::close() {
  const SideFiles& f = side_files_;
  if (!f.checkpointer_) return {};
  return f.checkpointer_->close(*envs, f.dir_, f.boot_id_, headers_flush(f.headers_));
}

Status checkpoint_now_locked(Store& store) {
  const SideFiles& files = store.side_files();
  if (auto flush = headers_flush(files.headers())) {
    if (auto st = flush(); !st) return Error("Could not sync the events' headers", std::move(st).error());
  }
  auto snap = store.envs->snapshot();
  if (!snap) return std::move(snap).error();
  std::optional<std::string_view> boot;
  if (files.boot_id()) boot = *files.boot_id();
  return checkpoint_environments(*store.envs, files.dir(), data_file_paths(files.dir()), boot, *snap);
}

// ---- WriteTxn ----

WriteTxn::WriteTxn(Store& store, Txn txn, uint64_t commit) : store_(&store), txn_(std::move(txn)), commit_(commit) {}

WriteTxn::WriteTxn(WriteTxn&& o) noexcept : store_(o.store_), txn_(std::move(o.txn_)), commit_(o.commit_) {
  // A moved-from optional stays engaged; the moved-from WriteTxn must not abort.
  o.txn_.reset();
}

WriteTxn::~WriteTxn() { abort_unchecked(); }

Txn& WriteTxn::txn() {
  if (!txn_) invariant_failed("not committed");
  return *txn_;
}

LmdbStatus WriteTxn::commit() {
  if (!txn_) invariant_failed("not committed");
  Txn txn = std::move(*txn_);
  txn_.reset();
  Memtable& mt = store_->memtable();
  const Tables& tables = store_->tables;

  std::string changes = mt.take_change_set();
  if (!changes.empty()) {
    const MemtableView* view = txn.memtable_view();
    if (!view) invariant_failed("a store's write transaction");
    const uint64_t c = view->commit;
    if (tables.has_filed) {
      // Commit numbers only grow and the merge deletes filed sets from the
      // lowest up, so c is past every key: appended, it takes no descent and
      // splits no page in two. Should a set of c be there after all, it is
      // replaced as before.
      auto key = native_key(c);
      auto r = txn.put(tables.filed, key_view(key), changes, MDB_APPEND);
      if (r && !*r) r = txn.put(tables.filed, key_view(key), changes, 0);
      if (!r) {
        mt.roll_back();
        return r.error();
      }
    }
    // Even without filed: readers pin at meta "commit", so the number must
    // advance or this commit's slots stay unseen and a later roll back of the
    // same number would remove them.
    if (auto r = txn.put(tables.meta, meta_key::commit, u64be(c), 0); !r) {
      mt.roll_back();
      return r.error();
    }
  }

  if (auto st = Txn::commit(std::move(txn)); !st) {
    mt.roll_back();
    return st;
  }
  mt.clear_pending_commit();
  return {};
}

void WriteTxn::abort() { abort_unchecked(); }

void WriteTxn::abort_unchecked() {
  if (!txn_) return;
  // Aborts LMDB and tells the records writer to drop the batch.
  txn_.reset();
  Memtable& mt = store_->memtable();
  mt.roll_back();
  (void)mt.take_change_set();
}

}  // namespace kavro
