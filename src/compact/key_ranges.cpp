/*
 * Finds keys that cut a table into many small consecutive ranges without walking it. split_table
 * starts with the first and last key and, pass after pass, asks key_between for a stored key
 * inside each gap that may still hold one, spreading the gaps over threads. key_between aims with
 * midpoint, a computed key that need not exist in the table. to_ranges then turns the sorted keys
 * into half-open ranges that together cover the table.
 */
#include "compact/key_ranges.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/fail_point.h"

namespace kavro {

namespace {

// No pass starts once this many boundary keys are known.
constexpr size_t kEnoughKeys = 65'536;

// Copies the bytes out because a key inside an LMDB page need not be aligned for T. The caller
// must have checked that s holds at least sizeof(T) bytes.
template <typename T>
T load_native(std::string_view s) {
  T v;
  std::memcpy(&v, s.data(), sizeof v);
  return v;
}

template <typename T>
std::string store_native(T v) {
  std::string out(sizeof v, '\0');
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// A known key together with the state of the gap that follows it. The last key's gap stays closed,
// so an open one can rely on a next element.
struct Boundary {
  std::string key;
  // A key strictly between this one and the next may still exist.
  bool open = false;
};

}  // namespace

std::string midpoint(std::string_view a, std::string_view b, bool integer_keys) {
  if (integer_keys && a.size() == 4 && b.size() == 4) {
    // Added in 64 bits, as two large keys would overflow 32: 4,000,000,000 and 4,200,000,000 give
    // 4,100,000,000.
    const uint64_t sum = uint64_t{load_native<uint32_t>(a)} + load_native<uint32_t>(b);
    return store_native(static_cast<uint32_t>(sum / 2));
  }
  if (integer_keys && a.size() == 8 && b.size() == 8) {
    const uint64_t x = load_native<uint64_t>(a), y = load_native<uint64_t>(b);
    // No wider type is at hand here, so the average is built without the full sum: the bits both
    // share plus half of those that differ. For 6 and 10 that is 2 + (12 >> 1) = 8.
    return store_native((x & y) + ((x ^ y) >> 1));
  }
  // The extra byte makes room between neighbours: 61 and 62 add up to C3 00, and half of that is
  // 61 80, which sorts between them.
  const size_t n = std::max(a.size(), b.size()) + 1;
  std::string out(n, '\0');
  unsigned carry = 0;
  for (size_t i = n; i-- > 0;) {
    const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    const unsigned s = x + y + carry;
    out[i] = static_cast<char>(s & 0xFF);
    carry = s >> 8;
  }
  // Halving: the carry out of the first byte is the sum's ninth top bit.
  for (size_t i = 0; i < n; ++i) {
    // Goes from the first byte to the last; the bit shifted out of one byte becomes the top bit of
    // the next.
    const unsigned v = (carry << 8) | static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(v >> 1);
    carry = v & 1;
  }
  return out;
}

namespace key_ranges {

int compare_keys(Txn& txn, const TableInfo& table, std::string_view a, std::string_view b) {
  MDB_val x{a.size(), const_cast<char*>(a.data())};
  MDB_val y{b.size(), const_cast<char*>(b.data())};
  return mdb_cmp(txn.raw(table.env), table.dbi, &x, &y);
}

LmdbResult<std::optional<std::string>> key_between(Txn& txn, Cursor& cursor, const TableInfo& table,
                                                   std::string_view lower, std::string_view upper) {
  auto between = [&](const std::optional<KeyValue>& kv) {
    return kv && compare_keys(txn, table, kv->key, lower) > 0 && compare_keys(txn, table, kv->key, upper) < 0;
  };
  // The first probe halves the key space, not the number of keys. With the keys 10, 11, 12 and
  // 1000 the midpoint of 10 and 1000 is 505, the search lands on 1000, and only the second probe,
  // one step back from there, finds 12.
  const std::string mid = midpoint(lower, upper, table.integer_keys);
  auto at_mid = cursor.get(MDB_SET_RANGE, mid);
  if (!at_mid) return at_mid.error();
  if (between(*at_mid)) return std::optional<std::string>((*at_mid)->key);
  // The midpoint found nothing inside: the last key below the upper bound may.
  auto at_upper = cursor.get(MDB_SET_RANGE, upper);
  if (!at_upper) return at_upper.error();
  // Without a key at or above the upper bound, the table's last key is the one just below it.
  auto before = *at_upper ? cursor.prev() : cursor.last();
  if (!before) return before.error();
  if (between(*before)) return std::optional<std::string>((*before)->key);
  // The greatest key below upper isn't above lower, so the gap is empty in this snapshot.
  return std::optional<std::string>();
}

Result<std::thread> start_thread(std::function<void()> body) {
  if (int e = fail_point("compact.spawn")) return Error::from_errno(e);
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

}  // namespace key_ranges

Result<std::vector<std::string>> split_table(Environments& envs, const TableInfo& table, unsigned workers) {
  workers = std::max(1u, workers);
  std::vector<Boundary> list;
  {
    auto txn = envs.begin(MDB_RDONLY, table.env);
    if (!txn) return txn.error().to_error();
    auto cursor = txn->open_cursor(table.table());
    if (!cursor) return cursor.error().to_error();
    auto first = cursor->first();
    if (!first) return first.error().to_error();
    if (!*first) return std::vector<std::string>();
    std::string first_key((*first)->key);
    auto last = cursor->last();
    if (!last) return last.error().to_error();
    if (!*last) invariant_failed("a last key, as there's a first");
    if ((*last)->key == first_key) return std::vector<std::string>{first_key};
    list.push_back({std::move(first_key), true});
    list.push_back({std::string((*last)->key), false});
  }

  // A pass at most doubles the list, so the result stays below twice this limit.
  while (list.size() < kEnoughKeys) {
    std::vector<size_t> tasks;
    for (size_t i = 0; i + 1 < list.size(); ++i)
      if (list[i].open) tasks.push_back(i);
    if (tasks.empty()) break;

    // Both divisions round up: 10 gaps for 4 workers make chunks of 3, 3, 3 and 1, while 5 gaps
    // make only three chunks, of 2, 2 and 1.
    const size_t per = (tasks.size() + workers - 1) / workers;
    const size_t chunks = (tasks.size() + per - 1) / per;
    // Each chunk writes only to its own slots of found and failed, so no lock is needed; the list
    // itself stays unchanged until the threads are joined.
    std::vector<std::optional<std::string>> found(tasks.size());
    std::vector<std::optional<Error>> failed(chunks);
    auto run = [&](size_t c) {
      try {
        auto txn = envs.begin(MDB_RDONLY, table.env);
        if (!txn) {
          failed[c] = txn.error().to_error();
          return;
        }
        auto cursor = txn->open_cursor(table.table());
        if (!cursor) {
          failed[c] = cursor.error().to_error();
          return;
        }
        for (size_t t = c * per; t < std::min(tasks.size(), (c + 1) * per); ++t) {
          if (int rc = fail_point("compact.split_task")) {
            failed[c] = LmdbError{rc}.to_error();
            return;
          }
          const size_t i = tasks[t];
          auto k = key_ranges::key_between(*txn, *cursor, table, list[i].key, list[i + 1].key);
          if (!k) {
            failed[c] = k.error().to_error();
            return;
          }
          found[t] = std::move(*k);
        }
      } catch (const std::exception& e) {
        // A fault of the splitter fails this split, never the program.
        failed[c] = Error(std::string("splitting a table failed: ") + e.what());
      } catch (...) {
        failed[c] = Error("splitting a table failed");
      }
    };
    std::vector<std::thread> threads;
    // Chunks that got no thread; the calling thread works through them while the others run.
    std::vector<size_t> here;
    for (size_t c = 0; c < chunks; ++c) {
      if (auto t = key_ranges::start_thread([&run, c] { run(c); }); t.ok()) threads.push_back(std::move(*t));
      else here.push_back(c);
    }
    for (size_t c : here) run(c);
    // Must come before any return, because the threads use this function's locals.
    for (auto& t : threads) t.join();
    for (auto& f : failed)
      if (f) return std::move(*f);

    std::vector<Boundary> next;
    next.reserve(list.size() + tasks.size());
    size_t t = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      // The tasks are in ascending order, so one running index matches them to the list. A key
      // found leaves both halves open; a gap without one is closed and isn't searched again.
      if (t < tasks.size() && tasks[t] == i) {
        std::optional<std::string>& k = found[t++];
        next.push_back({std::move(list[i].key), k.has_value()});
        if (k) next.push_back({std::move(*k), true});
      } else {
        next.push_back(std::move(list[i]));
      }
    }
    list = std::move(next);
  }

  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (auto& b : list) keys.push_back(std::move(b.key));
  return keys;
}

std::vector<KeyRange> to_ranges(uint64_t table, const std::vector<std::string>& keys) {
  std::vector<KeyRange> out;
  if (keys.size() < 2) {
    out.push_back({std::string(), std::nullopt, table});
    return out;
  }
  out.reserve(keys.size() - 1);
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    std::optional<std::string> end;
    // The last boundary key ends no range but lies inside the last one: 10, 20 and 30 give the
    // ranges up to 20 and from 20 on. Keys outside the known first and last are covered too.
    if (i + 2 < keys.size()) end = keys[i + 1];
    out.push_back({i == 0 ? std::string() : keys[i], std::move(end), table});
  }
  return out;
}

}  // namespace kavro
