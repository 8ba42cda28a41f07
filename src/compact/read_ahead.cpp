/*
 * Reads the parts of tables that a walk will need soon, so that their pages are in memory when it
 * arrives; what is read is thrown away. Workers loop over a step that either claims the next range
 * within a window ahead of the walker or takes a piece that another read handed out. A read that
 * grows past its budget, or meets a key with many values, cuts the remaining work into pieces and
 * puts them into the shared map under its lock. The walker's position, the next unclaimed range
 * and the stop flag are shared atomics.
 */
#include "compact/read_ahead.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "compact/log_target.h"
#include "log/log.h"

namespace kavro {

namespace {

// Bytes of keys and values one range read walks before handing the rest out.
constexpr uint64_t kBudget = uint64_t{1} << 20;
// A key with this many values or more is handed out as values pieces.
constexpr size_t kManyValues = 256;
// The number of values a piece aims at, not a limit; plan_values may make larger ones.
constexpr uint64_t kValuesPerPiece = 4096;
constexpr uint64_t kMostValuePieces = 16'384;
// The rest of a range is bisected into this many pieces where it can be.
constexpr size_t kRestPieces = 8;
constexpr size_t kPage = 4096;

// Where the bytes touched go, so that reading them can't be left out.
std::atomic<unsigned> touched_sink{0};

// Reads one byte in each 4096, which is enough to make the system load the page. The volatile
// pointer keeps the compiler from dropping the loads; an empty view reads nothing.
unsigned touch(std::string_view bytes) {
  unsigned x = 0;
  const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(bytes.data());
  for (size_t off = 0; off < bytes.size(); off += kPage) x ^= p[off];
  return x;
}

// One thread's reader with a transaction of its own. It keeps only a reference to the state, which
// must outlive it.
class Worker {
 public:
  explicit Worker(const ReadAheadState& s) : s_(s) {}
  ~Worker() { touched_sink.fetch_xor(sink_, std::memory_order_relaxed); }

  bool begin() {
    auto t = s_.envs->begin(MDB_RDONLY);
    if (!t) return false;
    txn_.emplace(std::move(*t));
    return true;
  }

  void run() {
    if (!begin()) return;
    if (s_.shared->stop.load(std::memory_order_relaxed)) return;
    for (;;) {
      if (s_.fresh_snapshot) {
        // The old transaction must end before the next begins, as by default LMDB gives a thread
        // one reader slot. Without the renewal a long run would pin old pages of a database that
        // is being written to.
        txn_.reset();
        if (!begin()) return;
      }
      // A failed step costs only its own range or piece, and the loop goes on with the next.
      if (auto st = step(); !st)
        KLOG(Debug, kCompactLog, "reading ahead failed: {}", st.error().to_error().one_line());
      // Looked at between steps only, so a stop takes effect once the current range or piece is
      // finished.
      if (s_.shared->stop.load(std::memory_order_relaxed)) return;
    }
  }

  LmdbStatus read_range_number(uint64_t r) {
    const KeyRange& range = s_.ranges->at(r);
    return read_range(range.start, range.end, range.table, r);
  }

 private:
  LmdbStatus step() {
    ReadAheadShared& sh = *s_.shared;
    const std::vector<KeyRange>& ranges = *s_.ranges;
    uint64_t c = sh.next_unclaimed.load();
    const uint64_t p = sh.walker.load(std::memory_order_relaxed);
    // With the walker at range 100 and a window of 128, range 228 may still be claimed, but 229
    // has to wait.
    const bool in_window = c < ranges.size() && c <= p + s_.window;
    std::optional<std::pair<PieceKey, ReadAheadPiece>> piece;
    {
      MutexLock lock(sh.pieces_mu);
      auto& m = sh.pieces;
      while (!m.empty() && m.begin()->first.range < p) m.erase(m.begin());
      // Pieces of the walker's range and the next one go before new ranges, as they are needed
      // soonest. Later pieces are taken only when no range may be claimed.
      if (!m.empty() && (!in_window || m.begin()->first.range <= p + 1)) {
        // Taken out of the map under the lock, so no other worker gets the same piece; the reading
        // itself happens after the lock is gone.
        auto node = m.extract(m.begin());
        piece.emplace(std::move(node.key()), std::move(node.mapped()));
      }
    }
    if (!piece) {
      if (!in_window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
      }
      // If another worker claimed c first, the exchange fails and the next step looks again. A
      // range the walker has already passed is claimed but not read, which lets the counter catch
      // up.
      if (sh.next_unclaimed.compare_exchange_strong(c, c + 1) && c >= p) {
        return read_range_number(c);
      }
      return {};
    }
    const ReadAheadPiece& pc = piece->second;
    if (pc.kind == ReadAheadPiece::Kind::keys) return read_range(pc.key, pc.end, pc.table, piece->first.range);
    return read_values(pc);
  }

  int cmp(const TableInfo& t, std::string_view a, std::string_view b) {
    return key_ranges::compare_keys(*txn_, t, a, b);
  }

  LmdbStatus read_range(const std::string& start, const std::optional<std::string>& end, uint64_t pos, uint64_t r) {
    const TableInfo& t = s_.tables.at(pos);
    auto cur = txn_->open_cursor(t.table());
    if (!cur) return cur.error();
    auto at = start.empty() ? cur->first() : cur->get(MDB_SET_RANGE, start);
    if (!at) return at.error();
    if (!*at) return {};
    KeyValue kv = **at;
    uint64_t budget = 0;
    // The entry a read starts at is always read, so that a piece that begins
    // with a large entry can't be handed out again and again.
    bool first = true;
    for (;;) {
      if (end && cmp(t, kv.key, *end) >= 0) return {};
      if (!t.dupfixed) {
        sink_ ^= touch(kv.value);
        budget += kv.key.size() + kv.value.size();
        // The rest starts at the key just read, which the next worker reads once more. Its pages
        // are in memory by then, and first makes that worker go on beyond it.
        if (budget >= kBudget && !first) return split_rest(t, std::string(kv.key), end, pos, r);
        first = false;
        auto n = cur->next();
        if (!n) return n.error();
        if (!*n) return {};
        kv = **n;
        continue;
      }
      const std::string key(kv.key);
      size_t count = 0;
      if (int rc = mdb_cursor_count(cur->raw(), &count); rc != 0) return LmdbError{rc};
      if (count >= kManyValues) {
        // Copied before the cursor moves to the key's last value. The values of such a key aren't
        // charged to the budget, since other workers read them.
        const std::string first_value(kv.value);
        auto last = cur->get(MDB_LAST_DUP);
        if (!last) return last.error();
        if (*last) plan_values(key, first_value, std::string((*last)->value), count, pos, r);
      } else if (count == 1) {
        // A lone value sits in the key's node: no page of duplicates to fetch.
        sink_ ^= touch(kv.value);
        budget += key.size() + kv.value.size();
      } else {
        auto m = cur->get(MDB_GET_MULTIPLE);
        while (m && *m) {
          sink_ ^= touch((*m)->value);
          // The key's size is added for each page of duplicates, not for each value.
          budget += key.size() + (*m)->value.size();
          m = cur->get(MDB_NEXT_MULTIPLE);
        }
        if (!m) return m.error();
      }
      if (budget >= kBudget && !first) return split_rest(t, key, end, pos, r);
      first = false;
      auto n = cur->get(MDB_NEXT_NODUP);
      if (!n) return n.error();
      if (!*n) return {};
      kv = **n;
    }
  }

  // Hands what is left of range r, from key k, to other workers as key pieces.
  LmdbStatus split_rest(const TableInfo& t, std::string k, const std::optional<std::string>& end, uint64_t pos,
                        uint64_t r) {
    // A second cursor, because the bisection moves it about.
    auto cur = txn_->open_cursor(t.table());
    if (!cur) return cur.error();
    std::string upper;
    if (end) {
      upper = *end;
    } else {
      // Without an end the last key serves as the upper bound for the bisection only; the last
      // piece below still gets the open end.
      auto last = cur->last();
      if (!last) return last.error();
      if (!*last) return {};
      upper = std::string((*last)->key);
    }
    std::vector<std::string> bounds{std::move(k), std::move(upper)};
    // Each pass at most doubles the pieces, as in 1, 2, 4, 8, and a pass that finds no key in any
    // gap ends the loop.
    while (bounds.size() - 1 < kRestPieces) {
      std::vector<std::string> next;
      bool added = false;
      for (size_t i = 0; i < bounds.size(); ++i) {
        next.push_back(bounds[i]);
        if (i + 1 == bounds.size()) break;
        auto between = key_ranges::key_between(*txn_, *cur, t, bounds[i], bounds[i + 1]);
        if (!between) return between.error();
        if (*between) {
          next.push_back(std::move(**between));
          added = true;
        }
      }
      bounds = std::move(next);
      if (!added) break;
    }
    // Locked only now, since the bisection above may wait for the disk.
    MutexLock lock(s_.shared->pieces_mu);
    const size_t gaps = bounds.size() - 1;
    for (size_t i = 0; i < gaps; ++i) {
      ReadAheadPiece piece;
      piece.kind = ReadAheadPiece::Kind::keys;
      piece.key = bounds[i];
      piece.end = i + 1 < gaps ? std::optional<std::string>(bounds[i + 1]) : end;
      piece.table = pos;
      // The range and the start make up the key, so handing out the same piece again replaces the
      // waiting one instead of adding another.
      s_.shared->pieces[PieceKey{r, bounds[i], std::string()}] = std::move(piece);
    }
    return {};
  }

  // Hands the values of a key with many of them to other workers.
  void plan_values(const std::string& key, std::string first, std::string last, size_t count, uint64_t pos,
                   uint64_t r) {
    // 100,000 values give a target of 24, and fewer than 8192 give 1, which means no cutting. The
    // loop doubles while the result stays within the target, so 24 leads to 16 pieces: the next
    // step would make 32.
    const uint64_t pieces = std::clamp<uint64_t>(count / kValuesPerPiece, 1, kMostValuePieces);
    std::vector<std::string> bounds{std::move(first), std::move(last)};
    if (pieces >= 2) {
      for (;;) {
        std::vector<std::string> next;
        bool added = false;
        for (size_t i = 0; i < bounds.size(); ++i) {
          next.push_back(bounds[i]);
          if (i + 1 == bounds.size()) break;
          // The cut points are computed and need not be stored values, because read_values starts
          // at the first value at or above its bound.
          std::string mid = midpoint(bounds[i], bounds[i + 1], false);
          if (bounds[i] < mid && mid < bounds[i + 1]) {
            next.push_back(std::move(mid));
            added = true;
          }
        }
        bounds = std::move(next);
        if (!added || 2 * (bounds.size() - 1) > pieces) break;
      }
    }
    // The last value is only a bound and starts no piece. The final piece has no end_value and
    // reads on to the key's last value.
    bounds.pop_back();
    MutexLock lock(s_.shared->pieces_mu);
    for (size_t i = 0; i < bounds.size(); ++i) {
      ReadAheadPiece piece;
      piece.kind = ReadAheadPiece::Kind::values;
      piece.key = key;
      piece.first_value = bounds[i];
      if (i + 1 < bounds.size()) piece.end_value = bounds[i + 1];
      piece.table = pos;
      s_.shared->pieces[PieceKey{r, key, bounds[i]}] = std::move(piece);
    }
  }

  LmdbStatus read_values(const ReadAheadPiece& pc) {
    const TableInfo& t = s_.tables.at(pc.table);
    auto cur = txn_->open_cursor(t.table());
    if (!cur) return cur.error();
    auto at = cur->get(MDB_GET_BOTH_RANGE, pc.key, pc.first_value);
    if (!at) return at.error();
    if (!*at) return {};
    const size_t size = (*at)->value.size();
    auto m = cur->get(MDB_GET_MULTIPLE);
    while (m && *m) {
      const std::string_view page = (*m)->value;
      sink_ ^= touch(page);
      // Values of a key have one size, so the page's last value is its last size bytes. Once that
      // reaches end_value, the following pages belong to the next piece.
      if (pc.end_value && size > 0 && page.size() >= size && page.substr(page.size() - size) >= *pc.end_value)
        return {};
      m = cur->get(MDB_NEXT_MULTIPLE);
    }
    if (!m) return m.error();
    return {};
  }

  const ReadAheadState& s_;
  std::optional<Txn> txn_;
  unsigned sink_ = 0;
};

}  // namespace

void read_ahead_worker(const ReadAheadState& state) {
  try {
    Worker(state).run();
  } catch (const std::exception& e) {
    // Read-ahead only serves the walk's speed: its faults never stop the walk.
    KLOG(Debug, kCompactLog, "reading ahead failed: {}", e.what());
  } catch (...) {
    KLOG(Debug, kCompactLog, "reading ahead failed");
  }
}

LmdbStatus read_ahead_range(const ReadAheadState& state, uint64_t r) {
  Worker w(state);
  // The reason for the failure is lost in begin, so MDB_BAD_TXN is reported in its place. What
  // exceeds the read's budget isn't read here but goes to the shared pieces.
  if (!w.begin()) return LmdbError{MDB_BAD_TXN};
  return w.read_range_number(r);
}

std::shared_ptr<const std::vector<KeyRange>> SweepAheadCells::publish(std::vector<KeyRange> ranges) {
  MutexLock lock(mu_);
  // The first list stays: a later call gets that one back and its own is dropped, so range numbers
  // mean the same to all who hold the list.
  if (!ranges_) ranges_ = std::make_shared<const std::vector<KeyRange>>(std::move(ranges));
  published_.store(true, std::memory_order_release);
  return ranges_;
}

std::shared_ptr<const std::vector<KeyRange>> SweepAheadCells::ranges() const {
  // Answers without the lock until there is a list. The acquire pairs with the release in publish.
  if (!published_.load(std::memory_order_acquire)) return nullptr;
  MutexLock lock(mu_);
  return ranges_;
}

void read_ahead_table(std::shared_ptr<Environments> envs, std::shared_ptr<SweepAheadCells> cells, unsigned workers) {
  workers = std::max(1u, workers);
  // The sweep may be past this table before the split ends.
  auto keys = split_table(*envs, cells->table, workers, &cells->shared->stop);
  if (!keys) {
    KLOG(Debug, kCompactLog, "splitting a table to read ahead failed: {}", keys.error().one_line());
    return;
  }
  ReadAheadState state;
  state.envs = std::move(envs);
  state.tables = {cells->table};
  // Uses the list that publish returns, which may be an earlier one, so the workers count ranges
  // as the readers of the cells do.
  state.ranges = cells->publish(to_ranges(0, *keys));
  state.shared = cells->shared;
  state.window = 16 * uint64_t{workers};
  state.fresh_snapshot = true;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i)
    if (auto t = key_ranges::start_thread([&state] { read_ahead_worker(state); }); t.ok())
      threads.push_back(std::move(*t));
  // The threads refer to the local state, so this waits for all of them; normally they end once
  // the shared stop flag is set.
  for (auto& t : threads) t.join();
}

uint64_t range_of_key(const std::vector<KeyRange>& ranges, std::string_view key) {
  // Finds the first range that starts above the key and steps back one. With the starts empty, g
  // and p, the key k gives index 2 and so range 1. Starts must ascend in byte order.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), key,
                             [](std::string_view k, const KeyRange& r) { return k < std::string_view(r.start); });
  // An empty list ends up here and gives 0, so the caller must not take the result as proof that
  // such a range exists.
  if (it == ranges.begin()) return 0;
  return static_cast<uint64_t>(it - ranges.begin()) - 1;
}

}  // namespace kavro
