/*
 * Wraps LMDB transactions over up to two environments, main at index 0 and bodies at index 1,
 * behind get, put, del and cursors. Environments::begin opens the handles, the calls in between
 * work on them, and commit or the destructor ends them. When an environment is deferred, its
 * writes go to the records writer and into an in-memory table that get consults before LMDB.
 * Otherwise each successful change is also added to the change log, which commit appends to the
 * repack journal.
 */
#include <chrono>
#include <cstring>

#include "base/fail_point.h"
#include "lmdb/lmdb.h"
#include "lmdb/records_writer.h"
#include "log/log.h"

namespace kavro {

namespace {

// The const_cast is there because MDB_val has no const form; LMDB doesn't write through the
// pointers it is given as input.
MDB_val to_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view from_val(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

}  // namespace

// Returns true when a line was logged. After a line at second 0, a slow commit at second 59 is
// silent and one at second 60 is logged; silent ones don't move the time forward.
bool note_slow_commit(std::chrono::steady_clock::duration took, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  if (took < seconds(1)) return false;
  // Worth a line, but not more than one a minute for the whole process.
  static Mutex mu;
  static std::optional<steady_clock::time_point> last GUARDED_BY(mu);
  {
    MutexLock lock(mu);
    if (last && now - *last < seconds(60)) return false;
    last = now;
  }
  KLOG(Warn, "kavro_relay::metrics", "a commit took {:.1f}s", duration<double>(took).count());
  return true;
}

// ---- Cursor ----

Cursor::~Cursor() {
  if (c_) mdb_cursor_close(c_);
}

Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    if (c_) mdb_cursor_close(c_);
    c_ = std::exchange(o.c_, nullptr);
  }
  return *this;
}

// A missing entry is an empty optional, not an error. The views returned point into LMDB's own
// pages, so they hold only until the transaction's next write or its end.
LmdbResult<std::optional<KeyValue>> Cursor::get(MDB_cursor_op op, std::string_view key, std::string_view value) {
  if (ReadProbe probe = read_probe().load(std::memory_order_relaxed)) {
    // Only lookups by key are reported to the probe; steps such as MDB_NEXT pass no key of their
    // own.
    if (op == MDB_SET || op == MDB_SET_KEY || op == MDB_SET_RANGE || op == MDB_GET_BOTH || op == MDB_GET_BOTH_RANGE)
      probe(mdb_txn_env(mdb_cursor_txn(c_)), mdb_cursor_dbi(c_), key);
  }
  MDB_val k = to_val(key), v = to_val(value);
  int rc = mdb_cursor_get(c_, &k, &v, op);
  if (rc == MDB_NOTFOUND) return std::optional<KeyValue>();
  if (rc != 0) return LmdbError{rc};
  return std::optional<KeyValue>(KeyValue{from_val(k), from_val(v)});
}

// ---- Txn ----

Txn::Txn(EnvListPtr envs, MDB_txn* main, MDB_txn* bodies) : envs_(std::move(envs)), txns_{main, bodies} {}

Txn::~Txn() { abort_all(); }

// The handles are exchanged for null so that the source's destructor doesn't abort transactions
// that now belong here.
Txn::Txn(Txn&& o) noexcept
    : memtable_view_(std::move(o.memtable_view_)),
      deferred_(std::move(o.deferred_)),
      journal_(std::move(o.journal_)),
      envs_(std::move(o.envs_)),
      txns_{std::exchange(o.txns_[0], nullptr), std::exchange(o.txns_[1], nullptr)} {}

Txn& Txn::operator=(Txn&& o) noexcept {
  if (this != &o) {
    abort_all();
    memtable_view_ = std::move(o.memtable_view_);
    deferred_ = std::move(o.deferred_);
    journal_ = std::move(o.journal_);
    envs_ = std::move(o.envs_);
    txns_[0] = std::exchange(o.txns_[0], nullptr);
    txns_[1] = std::exchange(o.txns_[1], nullptr);
  }
  return *this;
}

// Leaves the object empty, so calling it again does nothing. The environment list is let go after
// the aborts, because the handles need their environments open until then.
void Txn::abort_all() {
  for (auto*& t : txns_) {
    if (t) mdb_txn_abort(t);
    t = nullptr;
  }
  // Sends the records writer its abort when the batch is still live.
  deferred_.reset();
  journal_ = {};
  envs_.reset();
  memtable_view_.reset();
}

MDB_txn* Txn::txn_for(Table t) const {
  if (t.env > 1 || !txns_[t.env]) invariant_failed("a table of an environment the transaction isn't in");
  return txns_[t.env];
}

bool Txn::defers(uint64_t env) const { return deferred_ && deferred_->live && deferred_->env == env; }

// The transaction keeps its handle in the deferred environment for reads of what was there before
// the batch. Writes made from here on are kept in memory and sent to the writer.
void Txn::defer_writes(std::shared_ptr<RecordsWriter> writer, uint64_t env) {
  if (env > 1 || !txns_[env]) invariant_failed("a table of an environment the transaction isn't in");
  auto d = std::make_unique<DeferredWrites>();
  d->writer = std::move(writer);
  d->env = env;
  deferred_ = std::move(d);
  // The records writer journals the deferred environment's changes itself.
  if (journal_.journal && journal_.journal->env_index() == env) journal_ = {};
}

LmdbResult<std::optional<std::string_view>> Txn::get(Table t, std::string_view key) {
  if (defers(t.env)) {
    auto tab = deferred_->tables.find(t.dbi);
    if (tab != deferred_->tables.end()) {
      auto it = tab->second.find(std::string(key));
      if (it != tab->second.end()) {
        // A null entry marks a key deleted in this batch, so the older record LMDB still shows
        // must stay hidden.
        if (!it->second) return std::optional<std::string_view>();
        // This view points into the string held by the batch, so a later put or del of the same
        // key can end its life.
        return std::optional<std::string_view>(*it->second);
      }
    }
  }
  MDB_txn* txn = txn_for(t);
  if (ReadProbe probe = read_probe().load(std::memory_order_relaxed)) probe(mdb_txn_env(txn), t.dbi, key);
  MDB_val k = to_val(key), v{0, nullptr};
  int rc = mdb_get(txn, t.dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return LmdbError{rc};
  return std::optional<std::string_view>(from_val(v));
}

LmdbResult<bool> Txn::put(Table t, std::string_view key, std::string_view value, unsigned flags) {
  if (defers(t.env)) return put(t, key, std::make_shared<const std::string>(value), flags);
  return put_now(t, key, value, flags);
}

// For a deferred table true means queued, not written: a failure in the records writer shows up at
// commit. The in-memory entry and the op share one string, so the bytes aren't copied again.
LmdbResult<bool> Txn::put(Table t, std::string_view key, SharedBytes value, unsigned flags) {
  if (!value) invariant_failed("a value to put");
  if (defers(t.env)) {
    deferred_->tables[t.dbi][std::string(key)] = value;
    deferred_->send(WriterOp{WriterOp::Put, flags, t.env, t.dbi, std::string(key), std::move(value)});
    return true;
  }
  return put_now(t, key, *value, flags);
}

LmdbResult<bool> Txn::put_now(Table t, std::string_view key, std::string_view value, unsigned flags) {
  MDB_txn* txn = txn_for(t);
  MDB_val k = to_val(key), v = to_val(value);
  int rc = mdb_put(txn, t.dbi, &k, &v, flags);
  // LMDB answers this when the flags forbid the write, as MDB_NOOVERWRITE does for a key already
  // there. Nothing was stored, so nothing is logged.
  if (rc == MDB_KEYEXIST) return false;
  if (rc != 0) return LmdbError{rc};
  if (ChangeLog* log = journal_.for_env(t.env)) log->push_put(t.dbi, key, value);
  return true;
}

LmdbResult<bool> Txn::del(Table t, std::string_view key, std::optional<std::string_view> value) {
  if (defers(t.env)) {
    if (value) invariant_failed("a value deleted from a table whose writes are deferred");
    // The writer's result comes too late to tell the caller whether the key existed, so it is
    // looked up first, in the batch's own entries and then in LMDB.
    auto present = get(t, key);
    if (!present) return present.error();
    if (!*present) return false;
    deferred_->tables[t.dbi][std::string(key)] = nullptr;
    deferred_->send(WriterOp{WriterOp::Delete, 0, t.env, t.dbi, std::string(key), nullptr});
    return true;
  }
  MDB_txn* txn = txn_for(t);
  MDB_val k = to_val(key);
  MDB_val v = value ? to_val(*value) : MDB_val{0, nullptr};
  // Without a value LMDB removes the key with all its duplicates; with one, just that duplicate in
  // a table that has them.
  int rc = mdb_del(txn, t.dbi, &k, value ? &v : nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return LmdbError{rc};
  if (ChangeLog* log = journal_.for_env(t.env)) log->push_delete(t.dbi, key, value);
  return true;
}

LmdbStatus Txn::clear_table(Table t) {
  if (defers(t.env)) invariant_failed("a table whose writes are deferred, read but by key");
  MDB_txn* txn = txn_for(t);
  if (int rc = mdb_drop(txn, t.dbi, 0); rc != 0) return LmdbError{rc};
  if (ChangeLog* log = journal_.for_env(t.env)) log->push_clear(t.dbi);
  return {};
}

LmdbResult<Cursor> Txn::open_cursor(Table t) {
  if (defers(t.env)) invariant_failed("a table whose writes are deferred, read but by key");
  MDB_txn* txn = txn_for(t);
  MDB_cursor* c = nullptr;
  if (int rc = mdb_cursor_open(txn, t.dbi, &c); rc != 0) return LmdbError{rc};
  return Cursor(c);
}

LmdbStatus Txn::delete_current(Table t, Cursor& cursor) {
  if (defers(t.env)) invariant_failed("a table whose writes are deferred, read but by key");
  ChangeLog* log = journal_.for_env(t.env);
  std::string key, value;
  if (log) {
    // Copied first: the deletion may move the page they point into.
    auto at = cursor.get(MDB_GET_CURRENT);
    if (!at) return at.error();
    if (!*at) return LmdbError{MDB_NOTFOUND};
    key.assign((*at)->key);
    value.assign((*at)->value);
  }
  if (int rc = mdb_cursor_del(cursor.raw(), 0); rc != 0) return LmdbError{rc};
  if (log) log->push_delete(t.dbi, key, value);
  return {};
}

// MDB_GET_BOTH_RANGE wants the key exactly but takes the first duplicate at or after value. In
// LMDB's default order, asking for "b" gives true when the key holds just "c".
LmdbResult<bool> Txn::find_duplicate(Table t, std::string_view key, std::string_view value) {
  auto c = open_cursor(t);
  if (!c) return c.error();
  auto r = c->get(MDB_GET_BOTH_RANGE, key, value);
  if (!r) return r.error();
  return r->has_value();
}

LmdbStatus Txn::commit(Txn txn) {
  auto start = std::chrono::steady_clock::now();
  LmdbStatus result;

  if (txn.deferred_ && txn.deferred_->live) {
    uint64_t denv = txn.deferred_->env;
    // The snapshot of "bodies" read during the batch; the records writer writes it.
    if (denv < 2 && txn.txns_[denv]) {
      mdb_txn_abort(txn.txns_[denv]);
      txn.txns_[denv] = nullptr;
    }
    // Cleared before the writer is asked to commit, so that destroying the deferred part doesn't
    // send an abort after it.
    txn.deferred_->live = false;
    // What the batch still holds goes with the commit op, in one run.
    result = txn.deferred_->writer->commit(std::exchange(txn.deferred_->unsent, {}));
  }

  if (result) {
    // Bodies commit before main, so a failure in between leaves records without index entries
    // rather than index entries without records. A deferred environment's handle is already null
    // here and is skipped.
    for (uint64_t env : {uint64_t{1}, uint64_t{0}}) {
      MDB_txn* raw = std::exchange(txn.txns_[env], nullptr);
      if (!raw) continue;
      if (env == 0) {
        if (int rc = fail_point("txn.before_main_commit")) {
          // The handle has been taken out of txn, so its destructor would no longer abort it.
          mdb_txn_abort(raw);
          result = LmdbError{rc};
          break;
        }
      }
      ChangeLog* log = txn.journal_.for_env(env);
      int rc;
      // LMDB frees the transaction whether or not its commit succeeds.
      if (log && !log->empty()) {
        RepackJournal& journal = *txn.journal_.journal;
        // Held across LMDB's commit and the append so the journal keeps LMDB's order.
        MutexLock lock(journal.lock());
        rc = mdb_txn_commit(raw);
        if (rc == 0) journal.append_locked(log->bytes());
      } else {
        rc = mdb_txn_commit(raw);
      }
      if (rc != 0) {
        result = LmdbError{rc};
        break;
      }
    }
  }

  // The time covers the wait for the records writer too, and failed commits are counted as well.
  auto took = std::chrono::steady_clock::now() - start;
  commit_seconds().observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  note_slow_commit(took, std::chrono::steady_clock::now());
  return result;  // `txn` aborts whatever it still holds as it goes
}

// ---- beginning ----

LmdbResult<Txn> Environments::begin(unsigned flags, std::optional<uint64_t> single,
                                    std::optional<uint64_t> read_only_env) {
  for (;;) {
    EnvListPtr list = load_list();
    if (list->empty()) invariant_failed("a transaction begun before any environment is open");
    MDB_txn* t[2] = {nullptr, nullptr};
    auto begin_in = [&](uint64_t env) -> int {
      unsigned f = (read_only_env && *read_only_env == env) ? MDB_RDONLY : flags;
      return mdb_txn_begin((*list)[env]->handle(), nullptr, f, &t[env]);
    };
    int rc = 0;
    // With single set to 0 or 1 just that environment is begun; unset, both are, main first.
    if (!single || *single != 1) rc = begin_in(0);
    if (rc == 0 && list->size() == 2 && (!single || *single != 0)) rc = begin_in(1);
    if (rc != 0) {
      if (t[0]) mdb_txn_abort(t[0]);
      if (t[1]) mdb_txn_abort(t[1]);
      return LmdbError{rc};
    }
    Txn txn(list, t[0], t[1]);
    // A write transaction must not write an environment a repack replaced meanwhile.
    if ((flags & MDB_RDONLY) || load_list() == list) return txn;
  }
}

LmdbResult<Txn> Environments::begin_write() {
  auto txn = begin(0);
  if (!txn) return txn;
  // Asked for after begin returns, so a journal set up while begin waited for the write lock is
  // still picked up.
  if (auto j = journal()) {
    txn->journal().log.emplace();
    txn->journal().journal = std::move(j);
  }
  return txn;
}

LmdbResult<Txn> Environments::begin_write_one(uint64_t env) {
  auto txn = begin(0, env);
  if (!txn) return txn;
  // A journal of the other environment is left alone, as this transaction can't change anything it
  // records.
  if (auto j = journal(); j && j->env_index() == env) {
    txn->journal().log.emplace();
    txn->journal().journal = std::move(j);
  }
  return txn;
}

}  // namespace kavro
