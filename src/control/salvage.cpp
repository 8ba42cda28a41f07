#include "control/salvage.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control/event_lines.h"
#include "event/event.h"
#include "key/key.h"
#include "lmdb/lmdb.h"
#include "reads/reads.h"
#include "record/event_json.h"
#include "record/record.h"
#include "tables/tables.h"

namespace kavro {

namespace {

// Records are checked this many at a time, on several threads, then written
// in their order.
constexpr size_t kBatch = 4096;

struct Salvaged {
  uint64_t seq = 0;
  std::string line;  // empty: unreadable
};

// Whether the line is the event its record was signed as: a damaged record
// that still decodes renders as another event, whose id or signature fails.
bool holds(const std::string& line) {
  auto event = Event::from_json(line);
  if (!event) return false;
  auto checked = event->check();
  return checked && verify_schnorr(checked->sig.data(), checked->id.data(), checked->id.size(), checked->parsed_pubkey);
}

void check_batch(std::vector<Salvaged>& batch) {
  const size_t n = batch.size();
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  auto check_part = [&batch, n, threads](size_t part) {
    for (size_t i = part; i < n; i += threads)
      if (!batch[i].line.empty() && !holds(batch[i].line)) batch[i].line.clear();
  };
  std::vector<std::thread> running;
  if (n >= 64) {
    for (size_t part = 1; part < threads; ++part) {
      try {
        running.emplace_back(check_part, part);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // Parts without a thread of their own are checked here.
  for (size_t part = running.size() + 1; part < threads; ++part) check_part(part);
  check_part(0);
  for (auto& t : running) t.join();
}

class Walk {
 public:
  Walk(LineOutput& out, std::FILE* err) : out_(out), err_(err) {}

  uint64_t written() const { return written_; }
  uint64_t unreadable() const { return unreadable_; }

  // Takes one entry; an error for a key that isn't a seq or breaks the order.
  Status take(const KeyValue& entry) {
    const auto seq = read_native_key(entry.key);
    if (!seq) {
      // Whatever was read before it comes out first.
      if (auto st = emit(); !st) return st;
      return stopped(
          Error(fmt::format("an events key of {} bytes, where a sequence number takes 8", entry.key.size())));
    }
    if (last_ && *seq <= *last_) {
      if (auto st = emit(); !st) return st;
      return Error(fmt::format("the records are damaged: after {} came {}, having written {}", *last_, *seq,
                               written_));
    }
    last_ = *seq;
    Salvaged s{*seq, {}};
    if (auto record = Record::decode_header(entry.value)) {
      bool complete = false;
      s.line = record_to_event_json(*record, &complete);
      if (!complete) s.line.clear();
    }
    batch_.push_back(std::move(s));
    if (batch_.size() == kBatch) return emit();
    return {};
  }

  // Checks and writes what was taken since the last call.
  Status emit() {
    check_batch(batch_);
    for (const Salvaged& s : batch_) {
      if (s.line.empty()) {
        ++unreadable_;
        continue;
      }
      if (auto st = out_.write_line(s.line); !st) return st;
      ++written_;
      if (written_ % 10000 == 0 && progress_.due()) {
        // The lines through this seq have reached the reader before it is
        // told so, so that a run cut short after it can go on from here.
        if (auto st = out_.flush(); !st) return st;
        write_progress(err_, fmt::format("salvaged {} events so far, through {}", written_, s.seq));
        progress_.restart();
      }
    }
    batch_.clear();
    return {};
  }

  // Where a failure of LMDB left the walk, for a later run's --from.
  Error stopped(Error cause) const {
    if (!last_) return cause;
    return Error(fmt::format("reading on after {} failed, having written {}", *last_, written_), std::move(cause));
  }

 private:
  LineOutput& out_;
  std::FILE* err_;
  ProgressClock progress_;
  std::vector<Salvaged> batch_;
  std::optional<uint64_t> last_;
  uint64_t written_ = 0;
  uint64_t unreadable_ = 0;
};

// A data file shorter than the pages its last commit used (cut short by a
// copy or a full disk) would end the walk with SIGBUS where the map passes
// the file's end: zero pages stand in for the missing ones there, which LMDB
// reports as damage instead.
Status cover_missing_end(const Env& env, std::FILE* err, const std::string& dir) {
  MDB_envinfo info;
  MDB_stat stat;
  mdb_filehandle_t fd;
  if (int rc = mdb_env_info(env.handle(), &info); rc != 0) return LmdbError{rc}.to_error();
  if (int rc = mdb_env_stat(env.handle(), &stat); rc != 0) return LmdbError{rc}.to_error();
  if (int rc = mdb_env_get_fd(env.handle(), &fd); rc != 0) return LmdbError{rc}.to_error();
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  const uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size >= used) return {};
  const uint64_t os_page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t from = (size + os_page - 1) / os_page * os_page;
  const uint64_t to = std::min<uint64_t>(used, info.me_mapsize);
  write_progress(err, fmt::format("the records file in {} holds {} bytes of the {} its last commit used; the records "
                                  "past its end can't be read",
                                  dir, size, used));
  if (from >= to) return {};
  // mdb_env_info's address is the one a fixed map asks for, not the map's.
  const auto& range = env.mapping_range();
  if (!range || to > range->length)
    return Error("couldn't find where the records file is mapped, to stand in for its missing end");
  void* at = reinterpret_cast<char*>(range->start) + from;
  if (::mmap(at, to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    return Error("couldn't map zero pages over the missing end of the records file", Error::from_errno(errno));
  return {};
}

// What LMDB's assertion handler needs to end the command as a failure would.
struct Stop {
  const std::string& dir;
  LineOutput& out;
  std::FILE* err;
  Walk& walk;
};

// LMDB stops the process when a damaged page breaks one of its assertions (a
// branch where a leaf belongs): before it does, the lines read so far are
// written and the failure is reported as any other, with where the walk got
// to, so that a later run can begin past the damage.
void on_lmdb_assert(MDB_env* env, const char* msg) {
  auto* stop = static_cast<Stop*>(mdb_env_get_userctx(env));
  if (!stop) return;
  (void)stop->walk.emit();
  (void)stop->out.flush();
  const Error e(fmt::format("Could not read the records in {}", stop->dir),
                stop->walk.stopped(Error(fmt::format("LMDB found a damaged page: {}", msg))));
  const std::string report = e.report();
  (void)std::fwrite(report.data(), 1, report.size(), stop->err);
  (void)std::fflush(stop->err);
  ::_exit(1);
}

Status salvage(const std::string& dir, uint64_t map_size, uint64_t from, LineOutput& out, std::FILE* err,
               Walk& walk) {
  // Outlives the environment, which points at it.
  Stop stop{dir, out, err, walk};
  auto envs = std::make_shared<Environments>(true);
  if (auto st = envs->open_environment(dir, map_size, MDB_RDONLY, 2, 16); !st) return st.error().to_error();
  MDB_env* handle = envs->load_list()->front()->handle();
  (void)mdb_env_set_userctx(handle, &stop);
  (void)mdb_env_set_assert(handle, on_lmdb_assert);
  // Before any page is read, the table's own place in the main tree included.
  if (auto st = cover_missing_end(*envs->load_list()->front(), err, dir); !st) return st;
  auto table = envs->open_table(0, "events", kSpecIntegerKey);
  if (!table) return table.error().to_error();

  auto txn = envs->begin(MDB_RDONLY);
  if (!txn) return txn.error().to_error();
  auto cursor = txn->open_cursor(*table);
  if (!cursor) return cursor.error().to_error();
  const auto start = native_key(from);
  auto entry = cursor->get(MDB_SET_RANGE, std::string_view(start.data(), start.size()));
  const char* ahead_from = nullptr;
  for (;;) {
    if (!entry) {
      if (auto st = walk.emit(); !st) return st;
      return walk.stopped(entry.error().to_error());
    }
    if (!*entry) break;
    const char* at = (*entry)->value.data();
    if (!ahead_from || static_cast<uint64_t>(std::abs(at - ahead_from)) > kReadAheadReissue) {
      read_ahead(*envs, 0, at);
      ahead_from = at;
    }
    if (auto st = walk.take(**entry); !st) return st;
    entry = cursor->next();
  }
  if (auto st = walk.emit(); !st) return st;
  if (auto st = out.flush(); !st) return st;
  return {};
}

}  // namespace

Status run_salvage(const std::string& dir, uint64_t map_size, uint64_t from, int out_fd, std::FILE* err) {
  LineOutput out(out_fd);
  Walk walk(out, err);
  Status st = salvage(dir, map_size, from, out, err, walk);
  if (!st) {
    // What was written before the failure reaches the reader before the error.
    (void)out.flush();
    return Error(fmt::format("Could not read the records in {}", dir), std::move(st).error());
  }
  write_progress(err, fmt::format("salvaged {} events; {} records couldn't be read", walk.written(),
                                  walk.unreadable()));
  return {};
}

}  // namespace kavro
