// kill -9 of a process writing the store: a child (this binary, re-executed)
// commits index changes through the memtable and runs small merge turns; it is
// killed mid merge turn, between the environments' commits, or at a random
// moment. The parent reopens the database (replaying `filed`) and checks that
// every acknowledged commit is there, the one in flight wholly or not at all,
// and that a full merge leaves exactly the same in LMDB.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/fail_point.h"
#include "memtable/memtable.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/crash_child.h"
#include "support/process.h"
#include "support/seed.h"
#include "support/test_store.h"
#include "tables/tables.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::unhex;

// The variable carries the whole order for a round, written by run_round and read by the child
// test, which passes it to run_child.
constexpr const char* kChildEnv = "KAVRO_CRASH_CHILD";
constexpr const char* kChildName = "crash child";  // what its complaints begin with
// The column number of `created`. The helpers below treat a column that is neither ids nor tags as
// this one.
constexpr uint8_t kColCreated = 1;

// A fixed mixing of 64 bits, without state. The multiplications wrap, which is defined for
// unsigned integers, so the parent and the child get the same result for the same input.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Each word gives 8 bytes, the lowest first, and the last word is cut if n isn't a multiple of 8:
// 32 bytes take four words. The result depends on the tag alone and not on the seed, so every
// process and round has the same keys.
std::string bytes_of(uint64_t tag, size_t n) {
  std::string out;
  for (uint64_t i = 0; out.size() < n; ++i) {
    uint64_t w = splitmix(tag * 1000003 + i);
    for (int b = 0; b < 8 && out.size() < n; ++b) out.push_back(static_cast<char>(w >> (8 * b)));
  }
  return out;
}

// The keys every round works on: ids keys of 32 bytes, tags keys shaped like
// (name length, name, value length, value, kind), and created's single key.
struct Universe {
  std::vector<std::string> ids, tags, created;
  // The ids keys use tags 100 to 139 and the tags keys 200 to 205, so their byte streams don't
  // overlap. Few keys and many commits mean that the same keys are hit again and again, in the
  // memtable and in LMDB.
  Universe() {
    for (uint64_t i = 0; i < 40; ++i) ids.push_back(bytes_of(100 + i, 32));
    for (uint64_t i = 0; i < 6; ++i) {
      // The length 3 covers the bytes 1, 'p' and 32, that is the name's length, the name and the
      // value's length. With 32 bytes of value and 2 of kind the key has 37 bytes.
      std::string k = std::string("\x01p\x20", 3) + bytes_of(200 + i, 32);
      append_u16be(k, static_cast<uint16_t>(i % 3));
      tags.push_back(k);
    }
    created.push_back(std::string(kListKey));
  }
  // Meant for the two columns with several values per key. Asked for ids, it would return the key
  // of created.
  const std::vector<std::string>& dup_keys(uint8_t col) const { return col == kColumnTags ? tags : created; }
};

const Universe& universe() {
  static const Universe u;
  return u;
}

// One change to one table. For ids a put replaces the value and a delete needs only the key. For
// the other columns both act on a single value among those of the key.
struct Op {
  bool del = false;
  uint8_t col = 0;
  std::string key, value;
};

// What the index tables hold: ids key -> value; (column, key) -> values.
struct Model {
  std::map<std::string, std::string> ids;
  std::map<std::pair<uint8_t, std::string>, std::set<std::string>> dups;

  // Used by the child to plan a commit and by the parent to repeat an acknowledged one, so both
  // sides follow the same rules.
  void apply(const Op& op) {
    if (op.col == kColumnIds) {
      if (op.del) ids.erase(op.key);
      else ids[op.key] = op.value;
      return;
    }
    auto& s = dups[{op.col, op.key}];
    if (op.del) s.erase(op.value);
    else s.insert(op.value);
    // A key without values is dropped, so that the model looks like one filled by read_model,
    // which stores non-empty sets only.
    if (s.empty()) dups.erase({op.col, op.key});
  }
  // Returns a shared empty set for an absent key, so callers needn't tell absent from empty. The
  // reference may point into dups and must not be used after an apply() that could erase the
  // entry.
  const std::set<std::string>& values(uint8_t col, const std::string& key) const {
    static const std::set<std::string> none;
    auto it = dups.find({col, key});
    return it == dups.end() ? none : it->second;
  }
  size_t dup_total(uint8_t col) const {
    size_t n = 0;
    for (const auto& [k, s] : dups)
      if (k.first == col) n += s.size();
    return n;
  }
};

// One commit becomes one line: "P", then for each change a space, "d" or "p", the column, the key
// and the value. Hex keeps raw bytes such as newlines, spaces and colons out of the line, which
// the parent splits on.
std::string encode_ops(const std::vector<Op>& ops) {
  std::string line = "P";
  for (const Op& op : ops)
    line += std::string(" ") + (op.del ? "d" : "p") + std::to_string(op.col) + ":" + hex(op.key) + ":" + hex(op.value);
  return line + "\n";
}

// Takes the line without its newline. For the token "d1:01:02" the colons are at 2 and 5, so the
// column is "1", the key starts at 3 with length 2, and the value is the rest from 6. The order of
// the changes is kept, which matters when two of them touch the same value.
std::vector<Op> decode_ops(const std::string& line) {
  std::vector<Op> ops;
  std::istringstream in(line.substr(1));
  std::string tok;
  while (in >> tok) {
    Op op;
    op.del = tok[0] == 'd';
    size_t a = tok.find(':'), b = tok.find(':', a + 1);
    op.col = static_cast<uint8_t>(std::stoi(tok.substr(1, a - 1)));
    op.key = unhex(tok.substr(a + 1, b - a - 1));
    op.value = unhex(tok.substr(b + 1));
    ops.push_back(op);
  }
  return ops;
}

Table table_of(const Tables& t, uint8_t col) {
  return col == kColumnIds ? t.ids : col == kColumnTags ? t.tags : t.created;
}

// Reads the universe's keys. With the memtable: the merged reads every reader
// uses; without (view null): LMDB alone, and then the whole tables are walked
// too, so that no stray entry goes unseen.
Model read_model(const Tables& tables, Txn& txn, bool with_memtable, std::string& err) {
  // The model means something only if err is empty on return: a key that couldn't be read is left
  // out, and the caller has to look at err before it compares.
  Model m;
  const MemtableView* view = with_memtable ? txn.memtable_view() : nullptr;
  // Keeps the first trouble and ignores the later ones, which are often its consequences.
  auto fail = [&](const std::string& what, const LmdbError& e) {
    if (err.empty()) err = what + ": " + e.message();
  };
  for (const auto& key : universe().ids) {
    if (with_memtable) {
      auto r = get_with_memtable(txn, tables.ids, key);
      if (!r) fail("ids read", r.error());
      else if (*r) m.ids[key] = std::string(r->view());
    } else {
      // The null view makes this a read of LMDB alone, in contrast to the merged read above. The
      // scans below get the same effect from their null view argument.
      auto r = memtable_get(txn, nullptr, tables.ids, key);
      if (!r) fail("ids read", r.error());
      else if (*r) m.ids[key] = **r;
    }
  }
  for (uint8_t col : {kColCreated, kColumnTags}) {
    Table t = table_of(tables, col);
    // Each key is read in three ways, upwards, downwards and by counting, and the three must
    // agree. This checks the merged cursors in both directions and not only the final set of
    // values.
    for (const auto& key : universe().dup_keys(col)) {
      std::vector<std::string> asc, desc;
      auto s1 = scan_values(txn, view, t, key, false, [&](std::string_view v) {
        asc.emplace_back(v);
        return true;
      });
      auto s2 = scan_values(txn, view, t, key, true, [&](std::string_view v) {
        desc.emplace_back(v);
        return true;
      });
      auto n = count_values(txn, view, t, key);
      if (!s1) fail("scan", s1.error());
      if (!s2) fail("descending scan", s2.error());
      if (!n) fail("count", n.error());
      if (!s1 || !s2 || !n) continue;
      std::set<std::string> got(asc.begin(), asc.end());
      std::vector<std::string> back(desc.rbegin(), desc.rend());
      // is_sorted lets equal neighbours pass, so the set's size is compared too: a, a, b is
      // sorted, but its set has 2 members against 3 values read.
      if (err.empty() && (!std::is_sorted(asc.begin(), asc.end()) || got.size() != asc.size()))
        err = "col " + std::to_string(col) + " key " + hex(key) + ": the scan is not strictly ascending";
      if (err.empty() && back != asc)
        err = "col " + std::to_string(col) + " key " + hex(key) + ": descending scan differs from ascending";
      if (err.empty() && *n != asc.size())
        err = "col " + std::to_string(col) + " key " + hex(key) + ": count " + std::to_string(*n) + ", scan " +
              std::to_string(asc.size());
      if (!got.empty()) m.dups[{col, key}] = got;
    }
  }
  if (!with_memtable) {
    // Every entry of the three tables must belong to a universe key, so the
    // totals must agree with what the keys hold.
    for (uint8_t col : {kColumnIds, kColCreated, kColumnTags}) {
      auto c = txn.open_cursor(table_of(tables, col));
      if (!c) {
        fail("cursor", c.error());
        continue;
      }
      size_t n = 0;
      // The walk also ends when the cursor reports an error. The count is then too small and shows
      // up as a mismatch below, unless an earlier error has been noted.
      for (auto r = c->first(); r && *r; r = c->next()) ++n;
      size_t want = col == kColumnIds ? m.ids.size() : m.dup_total(col);
      if (err.empty() && n != want)
        err = "table of col " + std::to_string(col) + " holds " + std::to_string(n) + " entries, its keys " +
              std::to_string(want);
    }
  }
  return m;
}

// The first difference, or empty.
std::string diff(const Model& got, const Model& want) {
  // Goes through the fixed keys and not through the maps, so a key missing on either side is
  // noticed.
  for (const auto& key : universe().ids) {
    auto g = got.ids.find(key), w = want.ids.find(key);
    // "none" can't be mistaken for a value, since hex text has no letter n. An absent key and one
    // with an empty value therefore differ.
    std::string gs = g == got.ids.end() ? "none" : hex(g->second);
    std::string ws = w == want.ids.end() ? "none" : hex(w->second);
    if (gs != ws) return "ids " + hex(key) + ": read " + gs + ", expected " + ws;
  }
  for (uint8_t col : {kColCreated, kColumnTags})
    for (const auto& key : universe().dup_keys(col)) {
      const auto& g = got.values(col, key);
      const auto& w = want.values(col, key);
      if (g == w) continue;
      std::string msg = "col " + std::to_string(col) + " key " + hex(key) + ": read " + std::to_string(g.size()) +
                        " values, expected " + std::to_string(w.size());
      // A lost value is looked for first and an extra one second. The sets differ at this point,
      // so one of the two loops returns.
      for (const auto& v : w)
        if (!g.count(v)) return msg + "; missing " + hex(v);
      for (const auto& v : g)
        if (!w.count(v)) return msg + "; extra " + hex(v);
      return msg;
    }
  return {};
}

// ---------------------------------------------------------------------------
// The child

enum class Kill : int {
  // The numbers travel to the child in the order string and also index the names in describe(), so
  // a new mode has to be added in all of these places.
  merge_turn = 0,      // on the N-th "merge.before_commit"
  store_commit = 1,    // on the N-th "txn.before_main_commit" of a store commit
  merge_commit = 2,    // on the N-th "txn.before_main_commit" of a merge turn
  after_acks = 3,      // by the parent after N acknowledgements
  after_time = 4,      // by the parent N microseconds after the start
  after_commit = 5,    // right after the N-th store commit, before its acknowledgement
};
// Must equal the number of modes above, as the rounds pick their mode by the remainder of a
// division by it.
constexpr int kKillModes = 6;

struct KillPoint {
  // Null in the rounds where the hook doesn't do the killing. kill_hook then matches nothing.
  const char* where = nullptr;
  int scope = -1;  // 0: store commits only, 1: merge turns only, -1: either
  uint64_t after = 0;
};
// These are globals because the fail point takes a plain function pointer, which can't carry
// state. g_kill is written before the hook is installed and not changed afterwards.
KillPoint g_kill;
std::atomic<uint64_t> g_hits{0};
std::atomic<int> g_in_merge{0};

// The order of the conditions matters: the counter goes up only when the name and the scope both
// match, so `after` counts matching hits and not every fail point passed. SIGKILL can't be caught,
// so no destructor runs and no buffer is flushed.
int kill_hook(const char* where) {
  if (g_kill.where && std::strcmp(where, g_kill.where) == 0 &&
      (g_kill.scope < 0 || g_kill.scope == g_in_merge.load()) && ++g_hits == g_kill.after)
    raise(SIGKILL);
  return 0;
}

// Works until it is killed or has made max_commits commits. It opens the database that earlier
// rounds left, reads its state, and then repeats: plan a commit, announce it, commit, acknowledge,
// and run up to two merge turns.
void run_child(const std::string& spec) {
  int fd = 0, mode = 0;
  unsigned long long seed = 0, round = 0, n = 0;
  char dir[4096] = {};
  // The field order must match the string built in run_round. %4095s leaves room for the closing
  // zero in dir and stops at white space, so the path must contain none.
  if (std::sscanf(spec.c_str(), "%d %llu %llu %d %llu %4095s", &fd, &seed, &round, &mode, &n, dir) != 6)
    test::child_fail(kChildName, "bad spec " + spec);
  // The round is mixed in so that each round makes different changes, while the same seed and
  // round give the same generator again.
  std::mt19937_64 rng(seed * 7919 + round);

  auto store = open_test_store(dir);
  // The state is read from the store rather than sent by the parent. A commit that was in flight
  // at the last kill is thus in it exactly if it landed, the same rule by which the parent adopts
  // it.
  Model state;
  {
    auto txn = store->begin_read();
    if (!txn) test::child_fail(kChildName, "begin_read: " + txn.error().message());
    std::string err;
    state = read_model(store->tables, *txn, true, err);
    if (!err.empty()) test::child_fail(kChildName, err);
  }

  // The other three modes set no kill point: two are up to the parent, and after_commit is handled
  // in the commit loop below.
  switch (static_cast<Kill>(mode)) {
    case Kill::merge_turn: g_kill = {"merge.before_commit", -1, n}; break;
    case Kill::store_commit: g_kill = {"txn.before_main_commit", 0, n}; break;
    case Kill::merge_commit: g_kill = {"txn.before_main_commit", 1, n}; break;
    default: break;
  }
  // Installed after the store is open and read, so fail points passed during the opening don't
  // count as hits.
  fail_point_hook().store(&kill_hook);

  const Universe& u = universe();
  uint64_t counter = 0;
  // Fresh values only: the round and a counter make each one new.
  auto fresh_u64 = [&] { return (round << 40) | ++counter; };
  // The first field is random, so new values fall anywhere in the sort order and not just at the
  // end. The mask keeps the second field below kSeqLimit.
  auto fresh_index = [&] {
    IndexValue v{static_cast<uint32_t>(rng()), ((round << 32) | ++counter) & (kSeqLimit - 1)};
    return v.encode();
  };
  const Kill kill = static_cast<Kill>(mode);
  // When the parent does the killing, the child has to last until then, hence the large number. In
  // the other modes the child may finish without reaching its kill point and then exits normally.
  uint64_t max_commits = kill == Kill::after_acks || kill == Kill::after_time ? 100000 : 1500;
  for (uint64_t i = 0; i < max_commits; ++i) {
    // The changes are tried on a copy, so a later change in the same commit sees the earlier ones.
    // The copy becomes the state only after the acknowledgement.
    Model next = state;
    std::vector<Op> ops;
    size_t nops = 1 + rng() % 6;
    for (size_t j = 0; j < nops; ++j) {
      Op op;
      // Of ten draws four go to ids, four (4 to 7) to tags and two to created.
      uint64_t r = rng() % 10;
      if (r < 4) {
        op.col = kColumnIds;
        op.key = u.ids[rng() % u.ids.size()];
        // A key that is present is deleted and one that is absent is put, so an ids entry isn't
        // overwritten in place. The delete carries the value now stored.
        auto it = next.ids.find(op.key);
        op.del = it != next.ids.end();
        op.value = op.del ? it->second : u64be(fresh_u64());
      } else {
        op.col = r < 8 ? kColumnTags : kColCreated;
        const auto& keys = u.dup_keys(op.col);
        op.key = keys[rng() % keys.size()];
        const auto& vals = next.values(op.col, op.key);
        // Up to 40 values a key mostly grows, with 35 deletes in 100. From 41 on, 70 in 100 are
        // deletes, which keeps the sets from growing without end.
        unsigned del_pct = vals.size() > 40 ? 70 : 35;
        op.del = !vals.empty() && rng() % 100 < del_pct;
        if (op.del) op.value = *std::next(vals.begin(), static_cast<long>(rng() % vals.size()));
        else op.value = fresh_index();
      }
      next.apply(op);
      ops.push_back(std::move(op));
    }

    auto w = store->begin_write();
    if (!w) test::child_fail(kChildName, "begin_write: " + w.error().message());
    for (const Op& op : ops) {
      // The changes go into the memtable under the commit number of the open write transaction, so
      // begin_write has to come first and all of them belong to one commit.
      if (op.del) store->memtable().del(op.col, op.key, op.value, w->commit_number());
      else store->memtable().put(op.col, op.key, op.value, w->commit_number());
    }
    // The intended commit goes out before the commit; its acknowledgement after.
    test::child_write_all(fd, encode_ops(ops));
    // Once this starts, the parent may already hold the announced changes. A kill before the
    // acknowledgement leaves it unsure whether they landed, and it accepts either outcome, wholly.
    auto st = w->commit();
    if (!st) test::child_fail(kChildName, "commit: " + st.error().message());
    // n counts from 1 and i from 0. The commit has returned but the parent hasn't heard of it,
    // which is the one case where the commit in flight is required to be there.
    if (kill == Kill::after_commit && i + 1 == n) raise(SIGKILL);
    test::child_write_all(fd, "A\n");
    state = std::move(next);

    // Of sixteen draws four give no merge turn, ten give one and two give two, so changes pile up
    // at times before they are merged.
    uint64_t r = rng() % 16;
    int turns = r < 4 ? 0 : r < 14 ? 1 : 2;
    for (int t = 0; t < turns; ++t) {
      // One turn in forty gets the full budget. The others get 1 to 16 for a first turn and 1 to
      // 64 for a second, small enough that a merge can stay unfinished over several commits and be
      // interrupted by a kill.
      uint64_t budget = rng() % 40 == 0 ? kCommitMax : 1 + rng() % (t ? 64 : 16);
      // Lets kill_hook tell a merge turn's commit from a store commit, as both pass the same fail
      // point.
      g_in_merge = 1;
      auto m = store->memtable().merge(*store->envs, store->tables, budget);
      g_in_merge = 0;
      if (!m) test::child_fail(kChildName, "merge: " + m.error().message());
    }
  }
  // Taken out before the store closes at the end of the function, so closing it can't set off the
  // kill.
  fail_point_hook().store(nullptr);
}

// Re-executed by the parent with its orders in the environment.
KAVRO_CHILD_TEST(CrashChild, Writer, kChildEnv) { run_child(std::getenv(kChildEnv)); }

// ---------------------------------------------------------------------------
// The parent

struct RoundResult {
  std::vector<Op> pending;  // sent but not acknowledged
  bool has_pending = false;
  int status = 0;           // as waitpid gives it
  std::string error;        // protocol or timeout trouble
};

// Starts one child, follows its lines and reaps it. The model changes only on an acknowledgement,
// and a commit announced without one is handed back in the result for check_reopened to judge.
RoundResult run_round(const fs::path& dir, uint64_t seed, uint64_t round, Kill mode, uint64_t n,
                      std::mt19937_64& rng, Model& model) {
  RoundResult out;
  // The leading 3 is the descriptor on which the child writes its lines. The rest follows the
  // order in which run_child reads it.
  std::string spec = "3 " + std::to_string(seed) + " " + std::to_string(round) + " " +
                     std::to_string(static_cast<int>(mode)) + " " + std::to_string(n) + " " + dir.string();
  test::Spawned child = test::spawn_self("CrashChild.Writer", kChildEnv, spec);
  if (child.pid < 0) {
    out.error = child.error;
    return out;
  }
  const pid_t pid = child.pid;
  const int read_fd = child.read_fd;

  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(60);
  auto kill_at = mode == Kill::after_time ? start + std::chrono::microseconds(n)
                                          : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  uint64_t acks = 0;
  std::string buf;
  // At most one commit can be open, because the child announces the next only after it has
  // acknowledged the last.
  std::optional<std::vector<Op>> pending;
  // Safe to call again: the signal is sent once. The child isn't reaped before the waitpid at the
  // end, so its pid can't have passed to another process.
  auto kill_now = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_now();
      out.error = "the child outlived its deadline";
      break;
    }
    // The loop goes on after the kill. Lines the child wrote before it died are still in the pipe,
    // and an acknowledgement among them counts as given.
    if (now >= kill_at) kill_now();
    int wait_ms = 100;
    // The wait is cut to whole milliseconds, so with 0.7 ms left poll returns at once and the loop
    // comes round until the moment is reached. The lower bound of 0 keeps a negative number, which
    // would mean no timeout, away from poll.
    if (!killed && kill_at != std::chrono::steady_clock::time_point::max())
      wait_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - now).count()));
    pollfd p{read_fd, POLLIN, 0};
    if (::poll(&p, 1, std::min(wait_ms, 100)) <= 0) continue;
    char chunk[65536];
    ssize_t got = ::read(read_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every write end is gone: the child has ended
    buf.append(chunk, static_cast<size_t>(got));
    size_t nl;
    // One read may bring several lines or part of one. The unfinished rest stays in buf for the
    // next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.size() && line[0] == 'P') {
        if (pending && out.error.empty()) out.error = "two commits in flight";
        pending = decode_ops(line);
      } else if (line == "A") {
        if (!pending) {
          if (out.error.empty()) out.error = "an acknowledgement without a commit";
          continue;
        }
        for (const Op& op : *pending) model.apply(op);
        pending.reset();
        // The counter moves only in this mode, and equality makes the kill fire at the n-th
        // acknowledgement alone.
        if (mode == Kill::after_acks && ++acks == n && !killed) {
          // Somewhere in the next commit, its merge turns or between them.
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          kill_now();
        }
      } else if (out.error.empty()) {
        out.error = "an unreadable line from the child: " + line;
      }
    }
  }
  ::close(read_fd);
  // Doesn't wait long: the loop ended either because the child closed its pipe or after SIGKILL
  // was sent.
  waitpid(pid, &out.status, 0);
  if (!buf.empty() && out.error.empty()) out.error = "a line cut short";
  if (pending) {
    out.pending = std::move(*pending);
    out.has_pending = true;
  }
  return out;
}

// Copies the data file of both environments and no lock files. No store may have the source open,
// and the target must not hold these files yet, because copy_file refuses to overwrite.
void copy_database(const fs::path& from, const fs::path& to) {
  fs::create_directories(to / "bodies");
  for (const char* sub : {"", "bodies"}) fs::copy_file(from / sub / "data.mdb", to / sub / "data.mdb");
}

// Reopens the database the child left and compares it with the model, or the
// model with the commit in flight; adopts whichever it equals.
// must_land: the commit in flight had committed when the child died.
void check_reopened(const fs::path& dir, Model& model, const RoundResult& rr, bool must_land, int& resumed_merges) {
  auto store = open_test_store(dir);
  // Counts the reopenings that find a merge under way, which shows that a kill had interrupted
  // one.
  resumed_merges += store->memtable().is_merging();
  auto txn = store->begin_read();
  ASSERT_TRUE(txn) << txn.error().message();
  std::string err;
  Model got = read_model(store->tables, *txn, true, err);
  ASSERT_EQ(err, "");
  std::string without = diff(got, model);
  // The database equals the acknowledged commits, so a commit in flight either left no trace or
  // was never announced. With must_land this isn't enough, and the comparison with the pending
  // changes has to succeed as well.
  if (without.empty() && !must_land) return;
  ASSERT_TRUE(rr.has_pending) << (must_land ? "no commit in flight" : "acknowledged commits differ: " + without);
  Model with = model;
  for (const Op& op : rr.pending) with.apply(op);
  std::string with_pending = diff(got, with);
  ASSERT_EQ(with_pending, "") << "neither the acknowledged commits (" << without
                              << ") nor those with the one in flight";
  // The next child starts from this database, so the parent's model has to include the commit that
  // landed.
  model = std::move(with);
}

// In a copy of the database: a full merge must leave the model in LMDB, no
// filed change set, no merge under way, and the same again after reopening.
void check_merged_copy(const fs::path& dir, const fs::path& copy, const Model& model) {
  // The full merge is done on a copy, so the original keeps its unmerged changes and any half-done
  // merge for the next round to go on from.
  copy_database(dir, copy);
  {
    auto store = open_test_store(copy);
    auto m = store->memtable().merge_all(*store->envs, store->tables);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(store->memtable().newest_layer_keys(), 0u);
    EXPECT_FALSE(store->memtable().is_merging());
    {
      auto txn = store->begin_read();
      ASSERT_TRUE(txn) << txn.error().message();
      std::string err;
      Model got = read_model(store->tables, *txn, true, err);
      ASSERT_EQ(err, "");
      EXPECT_EQ(diff(got, model), "") << "merged reads after merge_all";
    }
    // A transaction taken straight from the environments and read without the memtable, so that
    // the answer comes from LMDB and nothing in memory can cover for a missing entry.
    auto raw = store->envs->begin(MDB_RDONLY);
    ASSERT_TRUE(raw) << raw.error().message();
    std::string err;
    Model lmdb = read_model(store->tables, *raw, false, err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(diff(lmdb, model), "") << "LMDB after merge_all";
    auto merging = raw->get(store->tables.meta, meta_key::merging);
    // Two levels: the first check is that the read worked, the second that the key is absent.
    ASSERT_TRUE(merging);
    EXPECT_FALSE(*merging) << "meta merging left after merge_all";
    if (store->tables.has_filed) {
      auto c = raw->open_cursor(store->tables.filed);
      ASSERT_TRUE(c);
      auto first = c->first();
      ASSERT_TRUE(first);
      EXPECT_FALSE(*first) << "filed change sets left after merge_all";
    }
  }
  {
    // Reopened: nothing is replayed, LMDB alone answers.
    auto store = open_test_store(copy);
    // The first store was closed at the end of its block, so this one knows only what is on disk.
    // An empty memtable shows that no filed change set was left to replay.
    EXPECT_EQ(store->memtable().newest_layer_keys(), 0u);
    EXPECT_FALSE(store->memtable().is_merging());
    auto txn = store->begin_read();
    ASSERT_TRUE(txn) << txn.error().message();
    std::string err;
    Model got = read_model(store->tables, *txn, true, err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(diff(got, model), "") << "after reopening the merged copy";
  }
  // The next round copies to the same place, which has to be free by then.
  fs::remove_all(copy);
}

// The names stand in the order of Kill's numbers, and n follows as the hit, the count or the
// microseconds.
std::string describe(Kill mode, uint64_t n) {
  static const char* names[] = {"mid merge turn, hit", "before main's commit of a store commit, hit",
                                "before main's commit of a merge turn, hit", "by the parent after acks",
                                "by the parent after us", "after its commit, before the ack, commit"};
  return std::string(names[static_cast<int>(mode)]) + " " + std::to_string(n);
}

// All rounds use one database, so each child continues from what the previous kill left and damage
// from an early round would show in a later one. The 24 rounds give each of the six modes four
// turns.
TEST(StoreCrash, KilledWritersLoseNothingCommittedAndShowNothingHalfCommitted) {
  uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::printf("crash test seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  test::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "db";
  fs::path copy = fs::path(tmp.path()) / "merged";
  Model model;
  auto began = std::chrono::steady_clock::now();
  int kills = 0, in_flight_landed = 0, resumed_merges = 0;
  const int rounds = 24;
  for (int round = 1; round <= rounds; ++round) {
    // Every kill point comes round in turn; the hit at which it fires is random.
    Kill mode = static_cast<Kill>((round - 1) % kKillModes);
    uint64_t n = 0;
    switch (mode) {
      case Kill::merge_turn: n = 1 + rng() % 40; break;
      case Kill::store_commit: n = 1 + rng() % 200; break;
      case Kill::merge_commit: n = 1 + rng() % 40; break;
      case Kill::after_acks: n = 1 + rng() % 300; break;
      // In microseconds, from 0 to just under a quarter of a second, so the kill may come while
      // the child is still starting.
      case Kill::after_time: n = rng() % 250000; break;
      case Kill::after_commit: n = 1 + rng() % 200; break;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + describe(mode, n));
    RoundResult rr = run_round(dir, seed, static_cast<uint64_t>(round), mode, n, rng, model);
    ASSERT_EQ(rr.error, "");
    bool by_kill = WIFSIGNALED(rr.status) && WTERMSIG(rr.status) == SIGKILL;
    // A normal exit is accepted too, since a child may run out of commits before its kill point is
    // reached. Another signal or exit code means a failure in the child itself.
    ASSERT_TRUE(by_kill || (WIFEXITED(rr.status) && WEXITSTATUS(rr.status) == 0))
        << "the child ended otherwise (status " << rr.status << "; see its standard error above)";
    kills += by_kill;
    // A child that ended by itself has acknowledged each commit it announced.
    if (!by_kill) {
      ASSERT_FALSE(rr.has_pending);
    }
    if (!fs::exists(dir / "data.mdb")) continue;  // killed before it had created the database
    // Kept to see whether check_reopened adopts the commit in flight. A difference between the two
    // models afterwards means that it did.
    Model prior = model;
    check_reopened(dir, model, rr, mode == Kill::after_commit && by_kill, resumed_merges);
    // An ASSERT in a helper returns from that helper only, so the test has to ask for the failure
    // and stop here itself.
    if (HasFatalFailure()) return;
    in_flight_landed += diff(prior, model).empty() ? 0 : 1;
    check_merged_copy(dir, copy, model);
    // Asks for non-fatal failures as well, because check_merged_copy reports most differences with
    // EXPECT.
    if (HasFailure()) return;
    // Limits the total time on slow machines. The limit is looked at between rounds, so a round
    // that has begun is finished.
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(120)) break;
  }
  std::printf("crash test: %d kills; the commit in flight visible after %d, a merge resumed at %d reopenings\n",
              kills, in_flight_landed, resumed_merges);
  // A run in which no child was killed would pass the comparisons without having tested a crash.
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace kavro
