/*
 * Opens LMDB environments, holds them in a list, opens tables in them and exchanges one
 * environment for another. A published list isn't edited: open_environment and swap_env load it,
 * change a copy and publish that, so whoever holds an older list keeps its environments open.
 * Loading and publishing are separate steps, so two such changes must not overlap, or one is lost.
 * The first environment is opened by open or open_read_only, add_bodies appends the second, and
 * tables are then addressed by index. Helpers find an environment's memory mapping and count
 * commit times.
 */
#include "lmdb/lmdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"

namespace kavro {

std::string LmdbError::message() const {
  // Answered without asking mdb_strerror, so the text doesn't depend on whether the linked LMDB
  // knows this code.
  if (code == kMdbMultipleMismatch) return "LMDB: MDB_PROBLEM: Unexpected problem - txn should abort";
  const char* text = mdb_strerror(code);
  return fmt::format("LMDB: {}", lossy_utf8(text ? text : ""));
}

Error LmdbError::to_error() const { return Error(message()); }

Env::~Env() {
  if (handle_) mdb_env_close(handle_);
}

std::vector<OpenedTable> Env::tables() const {
  // The caller gets a copy, so it can walk the tables without holding the lock.
  MutexLock lock(tables_mu_);
  return tables_;
}

void Env::note_table(OpenedTable table) {
  MutexLock lock(tables_mu_);
  // LMDB gives the same dbi for a name that is already open, so opening a table again ends here.
  for (const auto& t : tables_)
    if (t.dbi == table.dbi) return;
  tables_.push_back(std::move(table));
}

Environments::~Environments() {
  // The checkpoint's read transactions end before the environments they read.
  MutexLock lock(snap_mu_);
  held_.reset();
  pinned_.reset();
}

namespace {

bool parse_hex(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  // The whole field must be consumed: "1000" gives 4096, while "10zz" stops early and is refused.
  // A number too large for 64 bits fails through r.ec.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_dec(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits off the next space-separated field.
std::string_view next_field(std::string_view& line) {
  size_t b = line.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(b);
  // Without a further space, substr takes the whole rest and the line becomes empty. From "r--s
  // 00" the field is "r--s" and " 00" stays for the next call, which skips the leading space.
  size_t e = line.find(' ');
  std::string_view f = line.substr(0, e);
  line.remove_prefix(e == std::string_view::npos ? line.size() : e);
  return f;
}

std::optional<std::string> read_proc_maps() {
  std::ifstream in("/proc/self/maps");
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A failure at any step gives no range rather than an error, so an environment still opens when
// its mapping can't be found.
std::optional<MapRange> lookup_mapping(MDB_env* env) {
  MDB_envinfo info;
  if (mdb_env_info(env, &info) != 0) return std::nullopt;
  mdb_filehandle_t fd;
  if (mdb_env_get_fd(env, &fd) != 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  auto maps = read_proc_maps();
  if (!maps) return std::nullopt;
  // A mapping covers whole pages, so the size is rounded up to 4096: 10000 becomes 12288, the
  // length find_mapping compares.
  uint64_t len = (static_cast<uint64_t>(info.me_mapsize) + 4095) / 4096 * 4096;
  return find_mapping(*maps, static_cast<uint64_t>(st.st_ino), len);
}

}  // namespace

std::optional<MapRange> find_mapping(std::string_view maps, uint64_t ino, uint64_t length) {
  std::optional<MapRange> found;
  while (!maps.empty()) {
    size_t nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps.remove_prefix(nl == std::string_view::npos ? maps.size() : nl + 1);
    // start-end perms offset dev inode [path]
    std::string_view range = next_field(line);
    next_field(line);  // perms
    std::string_view offset = next_field(line);
    next_field(line);  // dev
    std::string_view inode = next_field(line);
    size_t dash = range.find('-');
    // A line that doesn't parse is passed over; it doesn't end the search.
    if (dash == std::string_view::npos) continue;
    uint64_t start, end, off, in;
    if (!parse_hex(range.substr(0, dash), start) || !parse_hex(range.substr(dash + 1), end) ||
        !parse_hex(offset, off) || !parse_dec(inode, in) || end < start)
      continue;
    // The file may be mapped more than once, so the inode alone isn't enough: the mapping must
    // also start at offset 0 and have the exact length. The end < start test above keeps this
    // subtraction from wrapping.
    if (in != ino || off != 0 || end - start != length) continue;
    // Two candidates: we can't tell which is ours, so claim none.
    if (found) return std::nullopt;
    found = MapRange{static_cast<uintptr_t>(start), length};
  }
  return found;
}

LmdbStatus Environments::open_environment(std::string_view path, uint64_t map_size, unsigned flags,
                                          unsigned max_tables, unsigned max_readers) {
  // c_str() would end at the zero byte and LMDB would open a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return LmdbError{EINVAL};
  std::string cpath(path);
  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return LmdbError{rc};
  // LMDB takes the table and reader limits only between create and open. Each step runs only if
  // the one before succeeded, so rc keeps the first failure.
  int rc = mdb_env_set_mapsize(env, map_size);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, max_tables);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, max_readers);
  // Read transactions move between threads and the checkpoint keeps them open.
  if (rc == 0) rc = mdb_env_open(env, cpath.c_str(), flags | MDB_NOTLS | MDB_NORDAHEAD, 0600);
  if (rc != 0) {
    // LMDB requires the close even when the open failed; no Env owns the handle yet.
    mdb_env_close(env);
    return LmdbError{rc};
  }
  // From here the Env owns the handle and closes it. The mapping is looked up now because the
  // descriptor and the map exist only after the open.
  auto e = std::make_shared<Env>(env, lookup_mapping(env), map_size, max_tables, max_readers);
  auto list = load_list();
  auto next = std::make_shared<EnvList>(*list);
  // A Txn has room for two LMDB transactions, one per environment.
  if (next->size() >= 2) invariant_failed("too many environments");
  next->push_back(std::move(e));
  publish_list(std::move(next));
  return {};
}

LmdbResult<std::shared_ptr<Environments>> Environments::open(const std::string& path, uint64_t map_size) {
  auto envs = std::make_shared<Environments>(false);
  // With MDB_NOSYNC a commit doesn't flush to disk; a forced sync, as in sync_all, does.
  if (auto st = envs->open_environment(path, map_size, MDB_NOSYNC, 32, 1024); !st) return st.error();
  return envs;
}

LmdbResult<std::shared_ptr<Environments>> Environments::open_read_only(const std::string& path,
                                                                       uint64_t map_size) {
  auto envs = std::make_shared<Environments>(true);
  if (auto st = envs->open_environment(path, map_size, MDB_RDONLY, 32, 1024); !st) return st.error();
  return envs;
}

LmdbResult<uint64_t> Environments::add_bodies(const std::string& path, uint64_t map_size) {
  if (load_list()->size() >= 2) invariant_failed("too many environments");
  if (auto st = open_environment(path, map_size, read_only_ ? MDB_RDONLY : MDB_NOSYNC, 2, 1024); !st)
    return st.error();
  // The new environment was appended, so its index is the last: 1 when one was open before.
  return static_cast<uint64_t>(load_list()->size() - 1);
}

LmdbResult<Table> Environments::open_table(uint64_t env, std::string_view name, uint32_t spec) {
  if (name.find('\0') != std::string_view::npos) return LmdbError{EINVAL};
  std::string cname(name);
  unsigned flags = 0;
  if (spec & kSpecDupSort) flags |= MDB_DUPSORT;
  if (spec & kSpecDupFixed) flags |= MDB_DUPFIXED;
  if (spec & kSpecIntegerKey) flags |= MDB_INTEGERKEY;
  // A read-only holder can't create tables, so a missing one comes back as MDB_NOTFOUND.
  if (!read_only_) flags |= MDB_CREATE;

  // A plain begin, not begin_write: a repack journal has no business here.
  auto txn = begin(read_only_ ? MDB_RDONLY : 0);
  if (!txn) return txn.error();
  if (env > 1) invariant_failed("a table of an environment the transaction isn't in");
  MDB_txn* raw = txn->raw(env);
  if (!raw) invariant_failed("a table of an environment the transaction isn't in");
  MDB_dbi dbi;
  if (int rc = mdb_dbi_open(raw, cname.c_str(), flags, &dbi); rc != 0) return LmdbError{rc};
  // Taken from the transaction's own list before the commit consumes it, so the table is noted on
  // the environment it was opened in even if the list is replaced meanwhile.
  std::shared_ptr<Env> e = (*txn->envs())[env];
  // A new handle becomes usable by other transactions only once this commits, and an abort would
  // close it, so the table is noted afterwards.
  if (auto st = Txn::commit(std::move(*txn)); !st) return st.error();
  e->note_table(OpenedTable{std::move(cname), dbi, (spec & kSpecDupSort) != 0, (spec & kSpecDupFixed) != 0,
                            (spec & kSpecIntegerKey) != 0});
  return Table{env, dbi};
}

std::vector<OpenedTable> Environments::tables(uint64_t index) const {
  EnvListPtr list = load_list();
  if (index >= list->size()) invariant_failed("an environment index past the list's end");
  std::vector<OpenedTable> out = (*list)[index]->tables();
  // An Env doesn't know its place in a list, so the index is filled in on the copies.
  for (auto& t : out) t.env = index;
  std::sort(out.begin(), out.end(), [](const OpenedTable& a, const OpenedTable& b) { return a.dbi < b.dbi; });
  return out;
}

std::shared_ptr<Environments> Environments::swap_env(uint64_t index, const Environments& other) {
  EnvListPtr theirs = other.load_list();
  if (theirs->size() != 1) invariant_failed("a holder of one environment to swap in");
  EnvListPtr list = load_list();
  if (index >= list->size()) invariant_failed("an environment index past the list's end");
  auto next = std::make_shared<EnvList>(*list);
  // Only the private copy changes. Transactions on the old list still use the environment taken
  // out, which closes when they and the returned holder are gone. `other` keeps its own reference
  // to the one put in.
  std::shared_ptr<Env> out = std::exchange((*next)[index], (*theirs)[0]);
  publish_list(std::move(next));
  auto holder = std::make_shared<Environments>(read_only_);
  holder->publish_list(std::make_shared<const EnvList>(EnvList{std::move(out)}));
  return holder;
}

// Taking the holder by value drops the caller's moved-in reference on return. The weak handle then
// expires once no list or other owner keeps the environment.
std::weak_ptr<Env> Environments::weak_env(std::shared_ptr<Environments> holder) {
  EnvListPtr list = holder->load_list();
  if (list->empty()) return {};
  return (*list)[0];
}

LmdbStatus Environments::sync_all() const {
  EnvListPtr list = load_list();
  // Counts down without the unsigned index wrapping: two environments are visited as 1, then 0,
  // the order Txn::commit uses. A failure leaves the lower indexes unsynced.
  for (size_t i = list->size(); i-- > 0;)
    if (int rc = mdb_env_sync((*list)[i]->handle(), 1); rc != 0) return LmdbError{rc};
  return {};
}

void CommitHistogram::observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; converted directly it would become a huge unsigned number.
  uint64_t ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  double secs = static_cast<double>(ns) / 1e9;
  // Finds the first bound not below the time; 12 is the unbounded bucket. 3 ms passes 0.001 and
  // 0.0025, stops at 0.005 and lands in bucket 2, adding 3000 to the sum. Exactly 1 ms stays in
  // bucket 0.
  size_t i = 0;
  while (i < 12 && secs > kBounds[i]) ++i;
  // Only one bucket rises per observation, so the buckets aren't cumulative. The three relaxed
  // updates are separate, and a concurrent reader may see one without the others.
  buckets[i].fetch_add(1, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  sum_micros.fetch_add(ns / 1000, std::memory_order_relaxed);
}

CommitHistogram& commit_seconds() {
  // Built on the first call, once even if several threads arrive together, and shared by the whole
  // process.
  static CommitHistogram h;
  return h;
}

}  // namespace kavro
