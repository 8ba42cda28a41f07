/*
 * Copies tables by walking each source table in key order and appending what it finds to the copy,
 * so the new pages fill up from left to right. copy_tables first cuts the tables into ranges, then
 * starts workers that read pages ahead of the walk, and runs copy_range on the calling thread for
 * one range after another. A range is also the smallest unit between two commits. One Counters
 * object travels along with the walk and drives the progress lines, the commit threshold and the
 * pauses for the relay. At the end the entry counts of both sides are compared within the snapshot
 * the walk used.
 */
#include "compact/copy.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "compact/log_target.h"
#include "compact/read_ahead.h"
#include "log/log.h"
#include "writer/phases.h"

namespace kavro {

namespace {

using namespace std::chrono_literals;


// A transaction is committed at the end of a range once it holds this much.
constexpr uint64_t kCommitBytes = uint64_t{64} << 20;
// put_copied looks at the clock after each put, so this is the least time spent copying between
// two of its waits.
constexpr auto kStepAsideEvery = 20ms;
constexpr auto kReportEvery = 1s;
// More read-ahead threads than this only fight over the disk.
constexpr unsigned kMaxThreads = 64;

unsigned clamp_threads(unsigned threads) {
  // hardware_concurrency may return 0 when the number of cores is unknown; that counts as one
  // core. With 8 cores a request for 100 threads gives 32, with 32 cores it gives 64. A request
  // for 0 stays 0: the split then uses one worker and no read-ahead thread starts.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({threads, 4 * cores, kMaxThreads});
}

std::string whole_seconds_text(CopyClock::duration d) {
  // The cast cuts off the fraction, so 1.9 s is passed on as 1'000'000'000; a negative duration
  // becomes 0 before it turns unsigned.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return duration_text(static_cast<uint64_t>(std::max<int64_t>(s, 0)) * 1'000'000'000, 0);
}

// Both conversions only lend the bytes. The MDB_val is good as long as the viewed string lives,
// and a view of LMDB's memory only as long as its transaction.
MDB_val to_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view from_val(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// What the copier counts as it writes.
struct Counters {
  CopyClock::time_point start;
  bool online = false;
  uint64_t total = 0;
  uint64_t done = 0;
  // Bytes of the transactions already committed; txn_bytes holds those of the open one and starts
  // again at 0 with each commit. Progress lines show the sum of the two.
  uint64_t committed_bytes = 0;
  uint64_t txn_bytes = 0;
  CopyClock::duration waited{};
  CopyClock::time_point last_report;
  CopyClock::time_point last_step_aside;
};

// One item to write: a pair, or a page of one key's fixed-size duplicates.
struct Item {
  std::string_view key;
  std::string_view value;  // the pair's value, or the page's bytes
  size_t element = 0;      // page: the size of one value; 0 for a pair
  bool page = false;
  bool first_page = false;
};

// Writes one item at the end of the table, then does the bookkeeping for it. MDB_APPEND and
// MDB_APPENDDUP skip the search for the right place and fail if the order is broken, so items must
// come in the table's own order.
LmdbStatus put_copied(MDB_cursor* cursor, const Item& item, Counters& c, const std::string& table,
                      const ProgressSink& sink) {
  MDB_val k = to_val(item.key);
  if (!item.page) {
    MDB_val v = to_val(item.value);
    if (int rc = mdb_cursor_put(cursor, &k, &v, MDB_APPEND); rc != 0) return LmdbError{rc};
    c.done += 1;
    c.txn_bytes += item.key.size() + item.value.size();
  } else {
    // The size must be a whole number of values, and a zero element would divide by zero below. A
    // page of 4096 bytes with 32-byte values passes as 128 values.
    if (item.value.empty() || item.element == 0 || item.value.size() % item.element != 0) return LmdbError{EINVAL};
    const size_t count = item.value.size() / item.element;
    // MDB_MULTIPLE takes two MDB_vals: the first has the size of one value and the start of the
    // run, the second the number of values. LMDB writes back into the second how many it stored.
    MDB_val v[2] = {{item.element, const_cast<char*>(item.value.data())}, {count, nullptr}};
    unsigned flags = MDB_APPENDDUP | MDB_MULTIPLE;
    // Only the first page brings a new key. For later pages the key is already the table's last
    // one, and MDB_APPEND would refuse it with MDB_KEYEXIST.
    if (item.first_page) flags |= MDB_APPEND;
    if (int rc = mdb_cursor_put(cursor, &k, v, flags); rc != 0) return LmdbError{rc};
    if (v[1].mv_size != count) return LmdbError{kMdbMultipleMismatch};
    c.done += count;
    c.txn_bytes += item.value.size();
  }
  auto now = CopyClock::now();
  if (c.online && now - c.last_step_aside >= kStepAsideEvery) {
    c.waited += wait_for_relay_writes();
    now = CopyClock::now();
    // Stamped after the wait, so that the 20 ms measure copying and not the waiting itself.
    c.last_step_aside = now;
  }
  if (now - c.last_report >= kReportEvery) {
    sink(to_string(CopyProgress{table, "entries", c.done, c.total, c.committed_bytes + c.txn_bytes, now - c.start,
                                c.waited}));
    c.last_report = now;
  }
  return {};
}

// Copies one range; errors of the source cursor and of the puts.
LmdbStatus copy_range(Txn& source, MDB_cursor* from, MDB_cursor* to, const TableInfo& info, const KeyRange& range,
                      Counters& c, const ProgressSink& sink) {
  MDB_val k{0, nullptr}, v{0, nullptr};
  int rc;
  // LMDB refuses a search for a zero-length key, so the empty start needs its own way to the first
  // entry.
  if (range.start.empty()) {
    rc = mdb_cursor_get(from, &k, &v, MDB_FIRST);
  } else {
    k = to_val(range.start);
    rc = mdb_cursor_get(from, &k, &v, MDB_SET_RANGE);
  }
  // The end belongs to the next range, which starts there, so stopping at it keeps a key from
  // being copied twice. The table's comparison is used because integer keys don't sort as byte
  // strings.
  auto past_end = [&](const MDB_val& key) {
    return range.end && key_ranges::compare_keys(source, info, from_val(key), *range.end) >= 0;
  };
  while (rc == 0) {
    if (past_end(k)) return {};
    if (info.dupfixed) {
      // The value the cursor stands on is the key's first; its size is every value's.
      const size_t element = v.mv_size;
      MDB_val page{0, nullptr};
      rc = mdb_cursor_get(from, &k, &page, MDB_GET_MULTIPLE);
      if (rc != 0) return LmdbError{rc};
      // A key with one value has no page of duplicates.
      const MDB_val first = page.mv_data ? page : v;
      if (auto st = put_copied(to, Item{from_val(k), from_val(first), element, true, true}, c, info.name, sink); !st)
        return st;
      for (;;) {
        rc = mdb_cursor_get(from, &k, &page, MDB_NEXT_MULTIPLE);
        // MDB_NEXT_MULTIPLE stays within the key: not found means that this key has no more pages,
        // not that the table ends. MDB_NEXT_NODUP below then moves on to the next key.
        if (rc == MDB_NOTFOUND) break;
        if (rc != 0) return LmdbError{rc};
        if (auto st = put_copied(to, Item{from_val(k), from_val(page), element, true, false}, c, info.name, sink);
            !st)
          return st;
      }
      rc = mdb_cursor_get(from, &k, &v, MDB_NEXT_NODUP);
    } else {
      if (auto st = put_copied(to, Item{from_val(k), from_val(v)}, c, info.name, sink); !st) return st;
      rc = mdb_cursor_get(from, &k, &v, MDB_NEXT);
    }
  }
  // Not found is the normal end, and also what an empty table gives at the first read.
  if (rc != MDB_NOTFOUND) return LmdbError{rc};
  return {};
}

// In a table with duplicates ms_entries counts each value, which is why put_copied adds a whole
// page's count to done.
LmdbResult<uint64_t> entries(Txn& txn, Table t) {
  MDB_stat st;
  if (int rc = mdb_stat(txn.raw(t.env), t.dbi, &st); rc != 0) return LmdbError{rc};
  return static_cast<uint64_t>(st.ms_entries);
}

// The read-ahead workers, stopped and joined however the copy ends.
class Workers {
 public:
  explicit Workers(ReadAheadState state) : state_(std::move(state)) {}
  ~Workers() { stop(); }
  void start(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto t = key_ranges::start_thread([this] { read_ahead_worker(state_); });
      if (!t) {
        // The copy reads what it needs itself; it is only slower.
        KLOG(Debug, kCompactLog, "couldn't start a read-ahead thread: {}", t.error().one_line());
        break;
      }
      // The threads hold a pointer to this object and read state_ through it, so it must stay
      // where it is until stop has joined them.
      threads_.push_back(std::move(*t));
    }
  }
  // Relaxed order is enough: the number only steers which ranges are worth reading, and no other
  // data hangs on it.
  void at_range(uint64_t r) { state_.shared->walker.store(r, std::memory_order_relaxed); }
  void stop() {
    state_.shared->stop.store(true, std::memory_order_relaxed);
    for (auto& t : threads_) t.join();
    // copy_tables calls stop itself before the destructor does; with the list empty the second
    // call has nothing to join.
    threads_.clear();
  }

 private:
  ReadAheadState state_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string to_string(const CopyProgress& p) {
  std::string estimate;
  if (p.done > 0) {
    // An excess of done over total counts as nothing left, where the unsigned difference would
    // wrap to a huge number. With 2,000,000 of 5,000,000 entries done in 600 s, 3,000,000 x 600 /
    // 2,000,000 / 60 gives 15 minutes.
    const double left = p.done > p.total ? 0.0 : static_cast<double>(p.total - p.done);
    const double secs = std::chrono::duration<double>(p.elapsed).count();
    estimate = fmt::format(", about {:.0f} minutes left", left * secs / static_cast<double>(p.done) / 60.0);
  }
  std::string waiting;
  if (p.waited >= 1s) waiting = fmt::format(", {} of it waiting for the relay's writes", whole_seconds_text(p.waited));
  return fmt::format("{}: {} of {} {}, {:.1f} GB, in {}{}{}", p.table, p.done, p.total, p.unit,
                     static_cast<double>(p.bytes) / 1e9, whole_seconds_text(p.elapsed), estimate, waiting);
}

CopyClock::duration wait_for_relay_writes() {
  constexpr uint64_t kBusyQueue = 50;
  constexpr uint64_t kFreshMicros = 250'000;
  const auto start = CopyClock::now();
  const WriterPhases& w = writer_phases();
  for (;;) {
    const auto now = CopyClock::now();
    if (now - start >= 5s) break;
    // Read without locks: a stale figure only makes the wait a little off.
    const auto queued = static_cast<int64_t>(w.queued());
    const bool few_waiting = queued < static_cast<int64_t>(kBusyQueue);
    const uint8_t phase = w.current();
    // A phase number outside this range counts as an idle writer, and then the queue alone
    // decides.
    if (phase >= 1 && phase <= kWriterPhaseCount) {
      const uint64_t at = micros_since_base(now);
      // The phase may have begun after now was read; the min turns that into an age of 0 instead
      // of a wrapped number. A phase that began at 1,000,000 is fresh at 1,240,000 and no longer
      // at 1,260,000.
      const uint64_t began = w.phase_start_micros();
      if (at - std::min(at, began) < kFreshMicros && few_waiting) break;
    } else if (few_waiting) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return CopyClock::now() - start;
}

Result<CopiedTables> copy_tables(const CopyInputs& in, Txn* source_txn, const ProgressSink& sink) {
  if (in.copy_tables.size() != in.source_tables.size())
    invariant_failed("a copy without a table for every source table");
  const unsigned threads = clamp_threads(in.threads);

  auto ranges = std::make_shared<std::vector<KeyRange>>();
  for (size_t i = 0; i < in.source_tables.size(); ++i) {
    // The split reads in transactions of its own, so its keys may come from another snapshot than
    // the walk's. That loses no entry: the keys only say where to cut, and each table's first and
    // last range are open outwards.
    auto keys = split_table(*in.source, in.source_tables[i], std::max(1u, threads));
    if (!keys) return std::move(keys).error();
    for (KeyRange& r : to_ranges(i, *keys)) ranges->push_back(std::move(r));
  }
  CopiedTables out;
  out.splitting = CopyClock::now() - in.start;

  // Declared out here because the snapshot is needed again after the walk, for the final count.
  std::optional<Txn> own_txn;
  Txn* source = source_txn;
  if (!source) {
    auto begun = in.source->begin(MDB_RDONLY);
    if (!begun) return begun.error().to_error();
    own_txn.emplace(std::move(begun).value());
    source = &*own_txn;
  }

  Counters c;
  c.start = in.start;
  c.online = in.online;
  for (const TableInfo& t : in.source_tables) {
    auto n = entries(*source, t.table());
    if (!n) return n.error().to_error();
    c.total += *n;
  }

  ReadAheadState state;
  state.envs = in.source;
  state.tables = in.source_tables;
  state.ranges = ranges;
  state.shared = std::make_shared<ReadAheadShared>();
  state.window = 16 * uint64_t{threads};
  // Online the workers take a new snapshot for each step, since an old reader keeps LMDB from
  // reusing freed pages.
  state.fresh_snapshot = in.online;
  // Created after everything the early returns below leave behind, so its destructor joins the
  // threads first.
  Workers workers(std::move(state));
  workers.start(threads);

  // Each failure says whether it is the table's (wrapped) or the copy's own.
  std::optional<Error> failed;
  {
    auto begun = in.copy->begin(0);
    if (!begun) return begun.error().to_error();
    Txn txn = std::move(begun).value();
    c.last_report = c.last_step_aside = CopyClock::now();
    for (uint64_t r = 0; r < ranges->size() && !failed; ++r) {
      workers.at_range(r);
      const KeyRange& range = (*ranges)[r];
      const TableInfo& info = in.source_tables[range.table];
      const Table to = in.copy_tables[range.table];
      {
        // Both cursors close before the transaction may commit.
        MDB_cursor* to_cursor = nullptr;
        if (int rc = mdb_cursor_open(txn.raw(to.env), to.dbi, &to_cursor); rc != 0) {
          failed = LmdbError{rc}.to_error();
          break;
        }
        Cursor to_guard(to_cursor);
        auto from = source->open_cursor(info.table());
        LmdbStatus st = from ? copy_range(*source, from->raw(), to_cursor, info, range, c, sink) : from.error();
        if (!st) {
          failed = Error(fmt::format("Could not copy the table {}", info.name), st.error().to_error());
          break;
        }
      }
      // Checked only between ranges, so a transaction can outgrow the threshold by what its last
      // range wrote: 60 MiB followed by a range of 10 MiB is committed at 70 MiB.
      if (c.txn_bytes >= kCommitBytes) {
        // A commit writes out the transaction's dirty pages in one burst, so a quiet moment of the
        // relay is awaited first.
        if (c.online) c.waited += wait_for_relay_writes();
        if (auto done = Txn::commit(std::move(txn)); !done) {
          failed = done.error().to_error();
          break;
        }
        c.committed_bytes += std::exchange(c.txn_bytes, 0);
        auto next = in.copy->begin(0);
        if (!next) {
          failed = next.error().to_error();
          break;
        }
        txn = std::move(next).value();
      }
    }
    // Commits what the last ranges wrote below the threshold. After a failure this is skipped, and
    // the copy keeps only the earlier commits.
    if (!failed && txn.valid()) {
      if (auto done = Txn::commit(std::move(txn)); !done) failed = done.error().to_error();
    }
  }
  workers.stop();
  if (failed) return std::move(*failed);

  auto check = in.copy->begin(MDB_RDONLY);
  if (!check) return check.error().to_error();
  for (size_t i = 0; i < in.source_tables.size(); ++i) {
    const TableInfo& info = in.source_tables[i];
    // Counted in the walk's own snapshot, so writes the relay made meanwhile don't show up as a
    // difference.
    auto want = entries(*source, info.table());
    if (!want) return want.error().to_error();
    auto got = entries(*check, in.copy_tables[i]);
    if (!got) return got.error().to_error();
    if (*got != *want)
      return Error(fmt::format("the copy of the table {} has {} entries, not {}", info.name, *got, *want));
    out.tables.emplace_back(info.name, *got);
  }
  return out;
}

}  // namespace kavro
