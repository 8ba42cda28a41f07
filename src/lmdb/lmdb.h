// The LMDB layer: the two environments ("main" and "bodies"), table handles,
// LMDB error values, transactions spanning both environments, and the change
// log an online repack replays.
#pragma once

#include <lmdb.h>

#include <atomic>

#include "base/shared_slot.h"
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace kavro {

// The count LMDB reports back from an MDB_MULTIPLE put differs from the count
// given. Later LMDB releases call this code MDB_PROBLEM; 0.9.24's header
// doesn't name it.
inline constexpr int kMdbMultipleMismatch = -30779;

// One LMDB return code: an LMDB error number or an errno.
struct LmdbError {
  int code = 0;
  // "LMDB: " and mdb_strerror's text for the code.
  std::string message() const;
  Error to_error() const;
  operator Error() const { return to_error(); }
  bool operator==(const LmdbError&) const = default;
};

// Success with a T, or an LmdbError.
template <typename T>
class [[nodiscard]] LmdbResult {
 public:
  LmdbResult(T value) : v_(std::move(value)) {}
  LmdbResult(LmdbError error) : v_(error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  LmdbError error() const { return std::get<1>(v_); }

 private:
  std::variant<T, LmdbError> v_;
};

template <>
class [[nodiscard]] LmdbResult<void> {
 public:
  LmdbResult() = default;
  LmdbResult(LmdbError error) : e_(error) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  LmdbError error() const { return *e_; }

 private:
  std::optional<LmdbError> e_;
};

using LmdbStatus = LmdbResult<void>;

// Immutable bytes shared between holders (a record and its deferred put).
using SharedBytes = std::shared_ptr<const std::string>;

// Names one table: environment index (0 "main", 1 "bodies") and dbi.
struct Table {
  uint64_t env = 0;
  uint32_t dbi = 0;
  bool operator==(const Table&) const = default;
};

// Table spec words: how a table is laid out.
inline constexpr uint32_t kSpecDupSort = 0x1;
inline constexpr uint32_t kSpecDupFixed = 0x100;
inline constexpr uint32_t kSpecIntegerKey = 0x10000;
inline constexpr uint32_t kSpecPlain = 0;
// The word of those bits for a table with these flags.
inline constexpr uint32_t flag_word(bool dupsort, bool dupfixed, bool integerkey) {
  return (dupsort ? kSpecDupSort : kSpecPlain) | (dupfixed ? kSpecDupFixed : kSpecPlain) |
         (integerkey ? kSpecIntegerKey : kSpecPlain);
}
inline constexpr uint32_t kSpecIndex = kSpecDupSort | kSpecDupFixed;  // 257

struct MapRange {
  uintptr_t start = 0;
  uint64_t length = 0;
};

struct OpenedTable {
  std::string name;
  uint32_t dbi = 0;
  bool dupsort = false;
  bool dupfixed = false;
  bool integerkey = false;
  // The index of its environment in the holder that listed it.
  uint64_t env = 0;
  // The flags as the one word open_table takes (kSpecDupSort, kSpecDupFixed, kSpecIntegerKey).
  uint32_t spec() const { return flag_word(dupsort, dupfixed, integerkey); }
};

// One opened environment; closed when its last holder lets go.
class Env {
 public:
  Env(MDB_env* handle, std::optional<MapRange> range, uint64_t map_size, unsigned max_tables = 0,
      unsigned max_readers = 0)
      : handle_(handle), range_(range), map_size_(map_size), max_tables_(max_tables), max_readers_(max_readers) {}
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  MDB_env* handle() const { return handle_; }
  const std::optional<MapRange>& mapping_range() const { return range_; }
  uint64_t map_size() const { return map_size_; }
  // The limits it was opened with (a copy of it is opened with the same).
  unsigned max_tables() const { return max_tables_; }
  unsigned max_readers() const { return max_readers_; }
  std::vector<OpenedTable> tables() const EXCLUDES(tables_mu_);
  // Lists a table once per dbi.
  void note_table(OpenedTable table) EXCLUDES(tables_mu_);

 private:
  // Constant after construction.
  MDB_env* handle_;
  std::optional<MapRange> range_;
  uint64_t map_size_;
  unsigned max_tables_;
  unsigned max_readers_;
  mutable Mutex tables_mu_;
  std::vector<OpenedTable> tables_ GUARDED_BY(tables_mu_);
};

using EnvList = std::vector<std::shared_ptr<Env>>;
using EnvListPtr = std::shared_ptr<const EnvList>;

class Environments;

// The journal an online repack keeps while it copies one environment. The
// repack makes it; write transactions append their change logs to it.
class RepackJournal {
 public:
  // Takes ownership of both descriptors (the same file opened for writing and
  // for reading); -1 for one not used.
  RepackJournal(uint64_t env_index, int write_fd, int read_fd, uint64_t write_pos = 0)
      : env_index_(env_index), write_fd_(write_fd), read_fd_(read_fd), write_pos_(write_pos) {}
  ~RepackJournal();
  RepackJournal(const RepackJournal&) = delete;
  RepackJournal& operator=(const RepackJournal&) = delete;

  uint64_t env_index() const { return env_index_; }
  int read_fd() const { return read_fd_; }
  // Guards appending: the write position and the failed flag change under it.
  Mutex& lock() RETURN_CAPABILITY(mu_) { return mu_; }
  uint64_t write_pos_locked() const REQUIRES(mu_) { return write_pos_.load(std::memory_order_relaxed); }
  bool failed_locked() const REQUIRES(mu_) { return failed_.load(std::memory_order_relaxed); }
  // Read without the lock: a length read late only leaves more for the next
  // replay, and every byte below it is in the file already.
  uint64_t written_length() const { return write_pos_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // With lock() held: appends one record (u64 LE count, then the bytes).
  // A failure marks the journal failed for good.
  void append_locked(std::string_view log) REQUIRES(mu_);

  // Applies the records from byte `offset` up to the written length (read
  // under the lock when `lock_length`) to the first environment of `copy`, a
  // commit every 64 MiB of records and one at the end; the offset after the
  // last record applied. EIO for a failed journal, MDB_CORRUPTED for a record
  // past the written length, an operation cut short or an unknown operation
  // byte, the system's code for a failed read; the open transaction is then
  // aborted (what earlier commits applied stays).
  static LmdbResult<uint64_t> replay(Environments& copy, RepackJournal& journal, uint64_t offset,
                                     bool lock_length);

 private:
  // Constant after construction.
  uint64_t env_index_;
  int write_fd_;
  int read_fd_;
  // Orders the appends: the two atomics change only under it, and are read
  // without it where a late value does no harm (written_length, failed).
  Mutex mu_;
  std::atomic<uint64_t> write_pos_;
  std::atomic<bool> failed_{false};
};

// What one write transaction changed, in the byte form the repack replays.
class ChangeLog {
 public:
  static constexpr uint8_t kPut = 1, kDelete = 2, kClear = 3;
  void push_put(uint32_t dbi, std::string_view key, std::string_view value);
  void push_delete(uint32_t dbi, std::string_view key, std::optional<std::string_view> value);
  void push_clear(uint32_t dbi);
  const std::string& bytes() const { return buf_; }
  bool empty() const { return buf_.empty(); }

 private:
  std::string buf_;
};

// Carried by a write transaction: a change log, present only when a repack
// journal was set as the transaction began, and that journal.
struct JournalLog {
  std::optional<ChangeLog> log;
  std::shared_ptr<RepackJournal> journal;
  // The change log to record a change of environment `env` in, or null.
  ChangeLog* for_env(uint64_t env) {
    return (log && journal && journal->env_index() == env) ? &*log : nullptr;
  }
};

class Txn;
class Environments;
class RecordsWriter;
struct DeferredWrites;
// The memtable layers a transaction sees (the memtable's type; the store
// pins one for each of its transactions).
struct MemtableView;

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// A test's view of every keyed read of LMDB itself (Txn::get, and a cursor
// placed on a key): the environment, the table and the key. Unset in the
// relay, where it costs a relaxed load a read.
using ReadProbe = void (*)(const MDB_env* env, MDB_dbi dbi, std::string_view key);
inline std::atomic<ReadProbe>& read_probe() {
  static std::atomic<ReadProbe> probe{nullptr};
  return probe;
}

// An LMDB cursor; must not outlive its transaction.
class Cursor {
 public:
  explicit Cursor(MDB_cursor* c) : c_(c) {}
  ~Cursor();
  Cursor(Cursor&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Cursor& operator=(Cursor&& o) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  MDB_cursor* raw() const { return c_; }
  // Any cursor operation; `key`/`value` are inputs for the operations that take them.
  LmdbResult<std::optional<KeyValue>> get(MDB_cursor_op op, std::string_view key = {},
                                          std::string_view value = {});
  LmdbResult<std::optional<KeyValue>> set_key(std::string_view key) { return get(MDB_SET_KEY, key); }
  LmdbResult<std::optional<KeyValue>> prev() { return get(MDB_PREV); }
  LmdbResult<std::optional<KeyValue>> last() { return get(MDB_LAST); }
  LmdbResult<std::optional<KeyValue>> next() { return get(MDB_NEXT); }
  LmdbResult<std::optional<KeyValue>> first() { return get(MDB_FIRST); }

 private:
  MDB_cursor* c_;
};

// One transaction over one or both environments. Dropping it aborts it.
class Txn {
 public:
  Txn(EnvListPtr envs, MDB_txn* main, MDB_txn* bodies);
  ~Txn();
  Txn(Txn&& o) noexcept;
  Txn& operator=(Txn&& o) noexcept;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  LmdbResult<std::optional<std::string_view>> get(Table t, std::string_view key);
  // False: not inserted (MDB_KEYEXIST under MDB_NODUPDATA, MDB_NOOVERWRITE or MDB_APPEND).
  LmdbResult<bool> put(Table t, std::string_view key, std::string_view value, unsigned flags = 0);
  // The same for a value the caller shares (not null): a deferred table keeps
  // it and hands it to the records writer without a copy.
  LmdbResult<bool> put(Table t, std::string_view key, SharedBytes value, unsigned flags = 0);
  // Without a value: the key and all its values. Whether something was deleted.
  LmdbResult<bool> del(Table t, std::string_view key, std::optional<std::string_view> value = std::nullopt);
  LmdbStatus clear_table(Table t);
  LmdbResult<Cursor> open_cursor(Table t);
  // Deletes the entry under a cursor of table t opened in this transaction
  // (one value of a duplicate-sorted key), recorded with its key and value
  // for a repack. The cursor then stands where LMDB leaves it.
  LmdbStatus delete_current(Table t, Cursor& cursor);
  // Whether `key` holds a value at or after `value`.
  LmdbResult<bool> find_duplicate(Table t, std::string_view key, std::string_view value);

  // Commits the records writer's work, then "bodies", then "main", appending
  // the change log to the repack journal around the journalled environment's
  // commit.
  static LmdbStatus commit(Txn txn);

  // What a write transaction records for a repack (empty for reads).
  const JournalLog& journal() const { return journal_; }
  JournalLog& journal() { return journal_; }

  // The raw LMDB transaction of an environment, or null when not begun there.
  MDB_txn* raw(uint64_t env) const { return env < 2 ? txns_[env] : nullptr; }
  const EnvListPtr& envs() const { return envs_; }

  // The memtable layers this transaction sees, or null (then reads of the
  // index tables see LMDB alone). Released with the transaction.
  const MemtableView* memtable_view() const { return memtable_view_.get(); }
  void set_memtable_view(std::shared_ptr<const MemtableView> view) { memtable_view_ = std::move(view); }

  // Makes this transaction hand the writes of `env` to the records writer. The
  // transaction must hold a read-only transaction in `env`.
  void defer_writes(std::shared_ptr<RecordsWriter> writer, uint64_t env);
  bool defers(uint64_t env) const;

  // Not moved-from.
  bool valid() const { return envs_ != nullptr; }

 private:
  MDB_txn* txn_for(Table t) const;
  // A put into LMDB itself.
  LmdbResult<bool> put_now(Table t, std::string_view key, std::string_view value, unsigned flags);
  void abort_all();

  std::shared_ptr<const MemtableView> memtable_view_;
  std::unique_ptr<DeferredWrites> deferred_;
  JournalLog journal_;
  EnvListPtr envs_;
  MDB_txn* txns_[2] = {nullptr, nullptr};
};

// What a checkpoint records of one environment: its first two pages (the
// meta pages) as they stood at the snapshot's read transaction.
struct CheckpointSnapshotEntry {
  std::string meta_pages;  // 2 x page_size bytes from offset 0 of the data file
  uint64_t txn_id = 0;
  uint64_t page_size = 0;
};
// One entry per environment, at most two, in list order.
struct CheckpointSnapshot {
  std::vector<CheckpointSnapshotEntry> entries;
};

// Writes the checkpoint file once the environments are on disk.
class CheckpointWriter {
 public:
  virtual Status write(const CheckpointSnapshot& snapshot) = 0;

 protected:
  ~CheckpointWriter() = default;
};

struct EnvUsage {
  uint64_t map_size = 0;
  uint64_t in_use = 0;  // (last page number + 1) x page size
};

// The greatest transaction id among the LMDB meta pages in `pages`, split
// into pages of `page_size` bytes; none when no page carries the meta magic.
std::optional<uint64_t> newest_meta_txn(std::string_view pages, uint64_t page_size);

// The shared holder of the two environments.
class Environments {
 public:
  explicit Environments(bool read_only) : read_only_(read_only) {}
  ~Environments();

  static LmdbResult<std::shared_ptr<Environments>> open(const std::string& path, uint64_t map_size);
  static LmdbResult<std::shared_ptr<Environments>> open_read_only(const std::string& path, uint64_t map_size);
  LmdbResult<uint64_t> add_bodies(const std::string& path, uint64_t map_size);
  LmdbStatus open_environment(std::string_view path, uint64_t map_size, unsigned flags, unsigned max_tables,
                              unsigned max_readers);
  LmdbResult<Table> open_table(uint64_t env, std::string_view name, uint32_t spec);

  EnvListPtr load_list() const { return list_.load(); }
  void publish_list(EnvListPtr list) { list_.store(std::move(list)); }
  std::shared_ptr<RepackJournal> journal() const { return journal_.load(); }
  void set_journal(std::shared_ptr<RepackJournal> j) { journal_.store(std::move(j)); }
  bool read_only() const { return read_only_; }

  // flags: 0 or MDB_RDONLY. `single`: begin in that environment only.
  // `read_only_env`: that environment is begun MDB_RDONLY whatever the flags.
  LmdbResult<Txn> begin(unsigned flags, std::optional<uint64_t> single = std::nullopt,
                        std::optional<uint64_t> read_only_env = std::nullopt);
  // Write transactions on every environment / on one; each takes the repack
  // journal set at this moment (for begin_write_one only when it journals `env`).
  LmdbResult<Txn> begin_write();
  LmdbResult<Txn> begin_write_one(uint64_t env);

  // The checkpoint's two snapshot slots, each an environment-list snapshot with
  // one read transaction per environment.
  struct Snapshot {
    EnvListPtr list;
    std::optional<Txn> txn;
  };
  Mutex& snapshot_mutex() RETURN_CAPABILITY(snap_mu_) { return snap_mu_; }
  std::optional<Snapshot>& pinned() REQUIRES(snap_mu_) { return pinned_; }
  std::optional<Snapshot>& held() REQUIRES(snap_mu_) { return held_; }

  // Begins a read transaction per environment, copies their meta pages and
  // pins them (replacing a pinned snapshot that never reached the disk).
  Result<CheckpointSnapshot> snapshot() EXCLUDES(snap_mu_);
  // Syncs the environments (bodies first), has `writer` write the file and
  // promotes the pinned snapshot.
  Status checkpoint(const CheckpointSnapshot& snapshot, CheckpointWriter& writer);
  // The pinned snapshot becomes the held one.
  void promote_snapshot() EXCLUDES(snap_mu_);
  // Map size and bytes in use of the environment at `index` of the current list.
  LmdbResult<EnvUsage> usage(uint64_t index) const;

  // ---- an online repack's side ----

  // The tables opened in the environment at `index`, sorted by table number.
  std::vector<OpenedTable> tables(uint64_t index) const;
  // Puts the only environment of `other` at `index` of this holder's list,
  // published at once (transactions begun before keep the one they had), and
  // returns a holder of the environment taken out.
  std::shared_ptr<Environments> swap_env(uint64_t index, const Environments& other);
  // A weak handle of the holder's first environment; the holder goes.
  static std::weak_ptr<Env> weak_env(std::shared_ptr<Environments> holder);
  // mdb_env_sync with force on each environment, the last first; the first
  // failing code.
  LmdbStatus sync_all() const;
  // Empties the journal slot: transactions begun from now on record nothing.
  void stop_journal() { set_journal(nullptr); }

 private:
  // Constant after construction.
  bool read_only_;
  // Replaced whole, each under its slot's own lock.
  SharedSlot<const EnvList> list_{std::make_shared<const EnvList>()};
  SharedSlot<RepackJournal> journal_{nullptr};
  // Guarded by snap_mu_.
  Mutex snap_mu_;
  std::optional<Snapshot> pinned_ GUARDED_BY(snap_mu_), held_ GUARDED_BY(snap_mu_);
};

// Finds the line of /proc/self/maps text that maps inode `ino` at offset 0 with
// `length` bytes; none when no line or more than one line matches.
std::optional<MapRange> find_mapping(std::string_view maps, uint64_t ino, uint64_t length);

// The commit-time histogram's buckets (upper bounds in seconds, then an
// unbounded one), count and sum in microseconds.
struct CommitHistogram {
  static constexpr double kBounds[12] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                         0.1,   0.25,   1,     5,     15,    60};
  std::atomic<uint64_t> buckets[13] = {};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sum_micros{0};
  void observe(std::chrono::nanoseconds d);
};
// kavro_relay_commit_seconds: one observation per Txn::commit.
CommitHistogram& commit_seconds();

// Logs "a commit took {}" for a commit of a second or more, at most once a
// minute for the process; whether it logged.
bool note_slow_commit(std::chrono::steady_clock::duration took, std::chrono::steady_clock::time_point now);

}  // namespace kavro
