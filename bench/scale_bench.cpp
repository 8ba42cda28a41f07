// kavro-scale: ingest at scale, where the memtable has to earn its cost. The
// writer benchmark's event mix goes into a fresh store two ways, one after
// the other: through the writer thread as serve runs it (its own batches, the
// default merge thresholds, the stop sequence's final merge, filter save and
// checkpoint all timed), and as plain LMDB puts of the same records and index
// entries, one transaction a batch, synced at the end. Each arm prints its
// rate per interval (per million events by default), the bytes it had the
// kernel write per event (/proc/self/io write_bytes), the merge's share of
// the time and how busy its writing thread was (its CPU time per event is
// steadier than the rates on a shared machine); then a summary line. With
// --cache-limit-mib the process first moves into a memory cgroup of its own
// (cgroup v1: the page cache counts toward the limit), or says why it can't.
//
// Run by hand (bench/scale_bench.sh runs the four cases); --events gives a
// small run for a quick check.
#include <errno.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_now.h"
#include "bench_args.h"
#include "bench_util.h"
#include "record/record.h"
#include "store/index_entries.h"
#include "store/store.h"
#include "tables/tables.h"
#include "writer_mix.h"
#include "writer/phases.h"
#include "writer/writer.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t events = 20'000'000;
  std::string arm = "both";  // writer, plain or both (writer first)
  fs::path dir = "/tmp";     // the stores go into a fresh directory under it
  size_t batch = 1'000;      // the plain arm's transaction
  uint64_t window = 0;       // writes in flight to the writer; 0: twice the batch
  uint64_t report_every = 0;  // 0: a million, or a tenth of a smaller run
  uint64_t cache_limit_mib = 0;  // 0: unbounded
  uint64_t map_gib = 64;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kavro-scale: %s\n", why.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double gb(double bytes) { return bytes / 1e9; }

// ---------------------------------------------------------------------------
// The memory bound

bool write_file(const fs::path& p, const std::string& text, std::string& why) {
  std::ofstream f(p);
  f << text;
  f.close();
  if (!f) {
    why = "writing " + p.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::map<std::string, uint64_t> read_stat(const fs::path& p) {
  std::map<std::string, uint64_t> m;
  std::ifstream f(p);
  std::string k;
  uint64_t v;
  while (f >> k >> v) m[k] = v;
  return m;
}

uint64_t read_number(const fs::path& p) {
  std::ifstream f(p);
  uint64_t v = 0;
  f >> v;
  return v;
}

// The process in a memory cgroup of its own with `limit` bytes, page cache
// included; left (and removed) when this goes.
class MemoryBound {
 public:
  static std::unique_ptr<MemoryBound> enter(uint64_t limit, std::string& why) {
    const fs::path root = "/sys/fs/cgroup/memory";
    fs::path home = root;
    // The group the process is in now, as /proc/self/cgroup names it.
    std::ifstream cg("/proc/self/cgroup");
    for (std::string line; std::getline(cg, line);) {
      const auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (("," + controllers + ",").find(",memory,") == std::string::npos) continue;
      const fs::path own = root / fs::path(line.substr(b + 1)).relative_path();
      if (fs::exists(own / "cgroup.procs")) home = own;
    }
    if (!fs::exists(home / "memory.limit_in_bytes")) {
      why = "no cgroup v1 memory controller at " + root.string();
      return nullptr;
    }
    auto bound = std::unique_ptr<MemoryBound>(new MemoryBound);
    bound->home_ = home;
    bound->dir_ = home / ("kavro-scale-" + std::to_string(getpid()));
    if (mkdir(bound->dir_.c_str(), 0755) != 0) {
      why = "making " + bound->dir_.string() + ": " + std::strerror(errno);
      return nullptr;
    }
    bound->made_ = true;
    if (!write_file(bound->dir_ / "memory.limit_in_bytes", std::to_string(limit), why)) return nullptr;
    if (read_number(bound->dir_ / "memory.limit_in_bytes") > limit) {
      why = "the limit didn't take";
      return nullptr;
    }
    if (!write_file(bound->dir_ / "cgroup.procs", std::to_string(getpid()), why)) return nullptr;
    bound->joined_ = true;
    bound->limit_ = limit;
    return bound;
  }
  ~MemoryBound() {
    std::string why;
    if (joined_ && !write_file(home_ / "cgroup.procs", std::to_string(getpid()), why))
      std::fprintf(stderr, "kavro-scale: leaving the memory cgroup: %s\n", why.c_str());
    if (made_ && rmdir(dir_.c_str()) != 0)
      std::fprintf(stderr, "kavro-scale: removing %s: %s\n", dir_.c_str(), std::strerror(errno));
  }
  uint64_t limit() const { return limit_; }
  uint64_t usage() const { return read_number(dir_ / "memory.usage_in_bytes"); }
  uint64_t max_usage() const { return read_number(dir_ / "memory.max_usage_in_bytes"); }
  // The page cache and the anonymous memory charged to the group.
  std::pair<uint64_t, uint64_t> cache_and_rss() const {
    auto m = read_stat(dir_ / "memory.stat");
    return {m["cache"], m["rss"]};
  }
  uint64_t failcnt() const { return read_number(dir_ / "memory.failcnt"); }
  // The peak and the count start again (for the next arm).
  void reset_peak() const {
    std::string why;
    if (!write_file(dir_ / "memory.max_usage_in_bytes", "0", why) || !write_file(dir_ / "memory.failcnt", "0", why))
      std::fprintf(stderr, "kavro-scale: %s\n", why.c_str());
  }

 private:
  MemoryBound() = default;
  fs::path home_, dir_;
  bool made_ = false, joined_ = false;
  uint64_t limit_ = 0;
};

// ---------------------------------------------------------------------------
// The events, made ahead on threads of their own

template <class T>
class Pipe {
 public:
  explicit Pipe(size_t cap) : cap_(cap) {}
  void push(T v) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  // None once closed and drained; `waited` gains the time spent waiting.
  std::optional<T> pop(Clock::duration& waited) {
    std::unique_lock l(mu_);
    if (q_.empty() && !closed_) {
      const auto t0 = Clock::now();
      not_empty_.wait(l, [&] { return !q_.empty() || closed_; });
      waited += Clock::now() - t0;
    }
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

struct Chunk {
  std::vector<SharedRecord> records;
  // The plain arm's, from its preparing thread.
  std::vector<std::vector<IndexEntry>> entries;
  std::vector<uint32_t> created;
};

// The writer benchmark's mix with its 100 events an author, unsigned (the
// store never checks signatures), about as old as the run is long, and the
// generator's memory bounded.
bench::MixOptions mix_options(const Options& o) {
  bench::MixOptions m;
  m.authors = std::max<size_t>(200, o.events / 100);
  m.first_created_at = static_cast<uint64_t>(unix_now()) - o.events - 86400;
  m.sign = false;
  m.note_window = 100'000;
  m.own_window = 8;
  return m;
}

void generate(const Options& o, Pipe<Chunk>& out) {
  bench::EventMix mix(mix_options(o));
  for (uint64_t made = 0; made < o.events;) {
    const uint64_t n = std::min<uint64_t>(o.batch, o.events - made);
    Chunk c;
    c.records.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
      c.records.push_back(std::make_shared<const std::string>(Record::encode(mix.next(), kNoAnalysis)));
    made += n;
    out.push(std::move(c));
  }
  out.close();
}

// ---------------------------------------------------------------------------
// Progress

uint64_t bytes_on_disk(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// CPU time of one thread of this process (its schedstat: nanoseconds on a CPU).
double thread_cpu_seconds(uint32_t tid) {
  if (tid == 0) return 0;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return 1e-9 * static_cast<double>(ns);
}

double own_thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

using bench::anon_bytes;

uint64_t write_bytes() {
  const auto io = bench::read_io();
  return io.write_bytes_known ? io.write_bytes : io.wchar;
}

std::string grouped(double v) {
  auto n = static_cast<long long>(v + 0.5);
  std::string s = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return n < 0 ? "-" + s : s;
}

// One line an interval: its rate, the rate since the start, the bytes
// written per event in it, the merge's share of it, how much of it the
// writing thread was on a CPU, and how much of it that thread waited for
// events to be made (when not near 0 the figure is the generator's, not the
// store's).
class Progress {
 public:
  struct Probe {
    std::function<double()> merge_seconds;  // 0 for the plain arm
    std::function<double()> busy_seconds;
    std::function<double()> starved_seconds;
    std::function<std::string()> extra;  // more for the line, or empty
  };
  Progress(std::string arm, uint64_t every, fs::path dir, const MemoryBound* bound, Probe probe)
      : arm_(std::move(arm)), every_(every), dir_(std::move(dir)), bound_(bound), probe_(std::move(probe)) {
    start_ = last_ = take(0);
    next_ = every_;
  }
  void at(uint64_t events) {
    if (events < next_) return;
    line(events);
    while (next_ <= events) next_ += every_;
  }
  // The last interval, when it is not a whole one.
  void finish(uint64_t events) {
    if (events > last_.events) line(events);
  }
  uint64_t written_since_start() const { return write_bytes() - start_.written; }
  double merge_since_start() const { return probe_.merge_seconds() - start_.merge; }
  double busy_since_start() const { return probe_.busy_seconds() - start_.busy; }
  double starved_since_start() const { return probe_.starved_seconds() - start_.starved; }
  Clock::time_point started() const { return start_.t; }

 private:
  struct Sample {
    Clock::time_point t;
    uint64_t events = 0, written = 0;
    double merge = 0, busy = 0, starved = 0;
  };
  Sample take(uint64_t events) const {
    return {Clock::now(), events, write_bytes(), probe_.merge_seconds(), probe_.busy_seconds(),
            probe_.starved_seconds()};
  }
  void line(uint64_t events) {
    const Sample s = take(events);
    const double dt = seconds(s.t - last_.t), n = static_cast<double>(s.events - last_.events);
    char mem[128];
    int used = std::snprintf(mem, sizeof mem, "anon %.2f GB", gb(static_cast<double>(anon_bytes())));
    if (bound_) {
      const auto [cache, rss] = bound_->cache_and_rss();
      std::snprintf(mem + used, sizeof mem - static_cast<size_t>(used), ", cgroup %.2f GB (cache %.2f, rss %.2f)",
                    gb(static_cast<double>(bound_->usage())), gb(static_cast<double>(cache)),
                    gb(static_cast<double>(rss)));
    }
    std::printf("%-6s %12s events  %9s/s  overall %9s/s  written %7s B/event  merge %.3f  busy %.2f (%s us/event)  "
                "starved %.2f  store %.2f GB  %s%s\n",
                arm_.c_str(), grouped(static_cast<double>(s.events)).c_str(), grouped(n / dt).c_str(),
                grouped(static_cast<double>(s.events) / seconds(s.t - start_.t)).c_str(),
                grouped(static_cast<double>(s.written - last_.written) / n).c_str(), (s.merge - last_.merge) / dt,
                (s.busy - last_.busy) / dt, grouped(1e6 * (s.busy - last_.busy) / n).c_str(),
                (s.starved - last_.starved) / dt,
                gb(static_cast<double>(bytes_on_disk(dir_))), mem,
                probe_.extra ? probe_.extra().c_str() : "");
    std::fflush(stdout);
    last_ = s;
  }

  std::string arm_;
  uint64_t every_, next_;
  fs::path dir_;
  const MemoryBound* bound_;
  Probe probe_;
  Sample start_, last_;
};

struct ArmResult {
  std::string arm;
  uint64_t events = 0;
  double total_s = 0;     // start to the end of the stop sequence / the sync
  double to_last_s = 0;   // start to the last answer / commit
  double written = 0;     // bytes, write_bytes
  double merge_s = 0, busy_s = 0, starved_s = 0;
  uint64_t batches = 0, stored = 0;
  uint64_t store_bytes = 0;
  double rate() const { return static_cast<double>(events) / total_s; }
};

void summary(const ArmResult& r, const MemoryBound* bound) {
  const double n = static_cast<double>(r.events);
  std::printf("%-6s summary: %s events in %.1f s: %s events/s (to the last %s %s/s; then %.1f s of %s); written %s "
              "B/event; merge share %.3f; writing thread until then busy %.2f (%s us/event), starved %.2f",
              r.arm.c_str(), grouped(n).c_str(), r.total_s, grouped(r.rate()).c_str(),
              r.arm == "writer" ? "answer" : "commit", grouped(n / r.to_last_s).c_str(), r.total_s - r.to_last_s,
              r.arm == "writer" ? "stop sequence: final merge, filter save, checkpoint" : "sync",
              grouped(r.written / n).c_str(), r.merge_s / r.total_s, r.busy_s / r.to_last_s,
              grouped(1e6 * r.busy_s / n).c_str(), r.starved_s / r.to_last_s);
  if (r.arm == "writer")
    std::printf("; %s batches of %s events on average; %s stored", grouped(static_cast<double>(r.batches)).c_str(),
                grouped(n / static_cast<double>(std::max<uint64_t>(r.batches, 1))).c_str(),
                grouped(static_cast<double>(r.stored)).c_str());
  std::printf("; store %.2f GB on disk", gb(static_cast<double>(r.store_bytes)));
  if (bound)
    std::printf("; cgroup peak %.2f of %.2f GB, %s times at the limit", gb(static_cast<double>(bound->max_usage())),
                gb(static_cast<double>(bound->limit())), grouped(static_cast<double>(bound->failcnt())).c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Through the writer

ArmResult run_writer(const Options& o, const fs::path& dir, const MemoryBound* bound) {
  const uint64_t map = o.map_gib << 30;
  auto opened = Store::open(dir.string(), map, StoreSettings{}, Store::OpenMode::writable);
  if (!opened) die("opening the store: " + opened.error().message());
  std::shared_ptr<Store> store = std::move(opened).value();

  Pipe<Chunk> made(16);
  std::thread gen([&] { generate(o, made); });
  bench::Answers answers;
  WriterJoin join;
  std::optional<Writer> started = bench::start_writer(store, join);
  if (!started) die("starting the writer failed");
  const Writer& writer = *started;
  WriterPhases& phases = writer_phases();
  // The writer records its thread id as it starts.
  for (int i = 0; i < 1000 && phases.writer_thread() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t batches_before = phases.count(WriterPhase::batch);
  Clock::duration starved{};
  Progress progress("writer", o.report_every, dir, bound,
                    {[&] { return 1e-6 * static_cast<double>(phases.time_micros(WriterPhase::merge)); },
                     [&] { return thread_cpu_seconds(phases.writer_thread()); },
                     [&] { return seconds(starved); },
                     [&] {
                       return "  open layer " + grouped(static_cast<double>(store->memtable().newest_layer_keys())) +
                              " slots";
                     }});

  // By default as many writes in flight as two batches: one being written,
  // one queued. The writer takes what is queued when it starts a batch.
  const uint64_t window = o.window != 0 ? o.window : 2 * o.batch;
  uint64_t sent = 0;
  while (auto chunk = made.pop(starved)) {
    for (SharedRecord& rec : chunk->records) {
      if (sent >= window) answers.wait(sent - window + 1);
      writer.send_write(std::move(rec), answers.reply());
      ++sent;
      progress.at(answers.answered());
    }
  }
  answers.wait(sent);
  progress.finish(sent);
  const auto answered_at = Clock::now();
  const double busy_before_stop = progress.busy_since_start();
  Writer::stop(writer, join);
  const auto stopped_at = Clock::now();
  gen.join();

  ArmResult r;
  r.arm = "writer";
  r.events = sent;
  r.total_s = seconds(stopped_at - progress.started());
  r.to_last_s = seconds(answered_at - progress.started());
  r.written = static_cast<double>(progress.written_since_start());
  r.merge_s = progress.merge_since_start();
  // The writer thread is gone after its stop sequence: its CPU time is up to the last answer.
  r.busy_s = busy_before_stop;
  r.starved_s = progress.starved_since_start();
  r.batches = phases.count(WriterPhase::batch) - batches_before;
  r.stored = answers.stored();
  if (answers.errors() != 0) die(std::to_string(answers.errors()) + " writes failed");
  store.reset();
  r.store_bytes = bytes_on_disk(dir);
  return r;
}

// ---------------------------------------------------------------------------
// Plain LMDB puts

ArmResult run_plain(const Options& o, const fs::path& dir, const MemoryBound* bound) {
  const uint64_t map = o.map_gib << 30;
  fs::create_directories(dir / "bodies");
  auto envs = Environments::open(dir.string(), map);
  if (!envs) die("opening the environments: " + envs.error().message());
  auto bodies = (*envs)->add_bodies((dir / "bodies").string(), map);
  if (!bodies) die("opening the bodies environment: " + bodies.error().message());
  auto tables = open_tables(**envs, *bodies);
  if (!tables) die("opening the tables: " + tables.error().message());
  // Index entries as the preparing threads hand them to the writer.
  Store keys_of(*envs, *tables, *bodies);

  Pipe<Chunk> made(16), prepared(16);
  std::thread gen([&] { generate(o, made); });
  std::thread prep([&] {
    Clock::duration unused{};
    while (auto c = made.pop(unused)) {
      c->entries.reserve(c->records.size());
      c->created.reserve(c->records.size());
      for (const SharedRecord& rec : c->records) {
        auto v = Record::decode_header(*rec);
        if (!v) die("a made record doesn't decode");
        c->entries.push_back(index_entries(keys_of, *v));
        c->created.push_back(v->created_at());
      }
      prepared.push(std::move(*c));
    }
    prepared.close();
  });

  Clock::duration starved{};
  const double cpu0 = own_thread_cpu_seconds();
  Progress progress("plain", o.report_every, dir, bound,
                    {[] { return 0.0; }, [] { return own_thread_cpu_seconds(); }, [&] { return seconds(starved); }, nullptr});
  uint64_t seq = 0;
  while (auto c = prepared.pop(starved)) {
    auto txn = (*envs)->begin_write();
    if (!txn) die("beginning a transaction: " + txn.error().message());
    for (size_t i = 0; i < c->records.size(); ++i)
      if (!bench::put_plain(*txn, *tables, ++seq, *c->records[i], c->created[i], c->entries[i])) die("a put failed");
    if (auto st = Txn::commit(std::move(txn).value()); !st) die("a commit failed: " + st.error().message());
    progress.at(seq);
  }
  progress.finish(seq);
  const auto committed_at = Clock::now();
  const double busy = own_thread_cpu_seconds() - cpu0;
  // The environments are opened without syncing commits; the writer's stop
  // sequence ends in a checkpoint, which syncs them: so does this.
  for (const auto& env : *(*envs)->load_list())
    if (int rc = mdb_env_sync(env->handle(), 1); rc != 0) die(std::string("syncing: ") + mdb_strerror(rc));
  const auto synced_at = Clock::now();
  gen.join();
  prep.join();

  ArmResult r;
  r.arm = "plain";
  r.events = seq;
  r.total_s = seconds(synced_at - progress.started());
  r.to_last_s = seconds(committed_at - progress.started());
  r.written = static_cast<double>(progress.written_since_start());
  r.busy_s = busy;
  r.starved_s = progress.starved_since_start();
  r.store_bytes = bytes_on_disk(dir);
  return r;
}

// ---------------------------------------------------------------------------

Options parse(int argc, char** argv) {
  Options o;
  bench::Args args("kavro-scale", "Ingest at scale, through the writer thread and as plain LMDB puts.");
  args.integer("--events", &o.events, "events to ingest", 1)
      .text("--arm", &o.arm, "which arm runs (writer first)", {"writer", "plain", "both"})
      .text("--dir", &o.dir, "the stores go into a fresh directory under it")
      .integer("--batch", &o.batch, "the plain arm's events a transaction", 1)
      .integer("--window", &o.window, "writes in flight to the writer", 1, UINT64_MAX, "2 x batch")
      .integer("--report-every", &o.report_every, "events between two progress lines", 1, UINT64_MAX,
               "a million, or a tenth of a smaller run")
      .integer("--cache-limit-mib", &o.cache_limit_mib, "the memory the run may keep resident", 1, UINT64_MAX,
               "unbounded")
      .integer("--map-gib", &o.map_gib, "each store's map size", 1);
  args.parse(argc, argv);
  if (o.report_every == 0) o.report_every = std::min<uint64_t>(1'000'000, std::max<uint64_t>(o.events / 10, 1));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::unique_ptr<MemoryBound> bound;
  if (o.cache_limit_mib != 0) {
    std::string why;
    bound = MemoryBound::enter(o.cache_limit_mib << 20, why);
    if (!bound) {
      std::fprintf(stderr, "kavro-scale: can't bound memory: %s\n", why.c_str());
      return 2;
    }
  }
  std::string scratch = (o.dir / "kavro-scale-XXXXXX").string();
  if (!mkdtemp(scratch.data())) die("making a directory under " + o.dir.string() + ": " + std::strerror(errno));
  std::printf("kavro-scale: %s events, batch %zu, writer window %s, %s, stores under %s\n",
              grouped(static_cast<double>(o.events)).c_str(), o.batch,
              grouped(static_cast<double>(o.window != 0 ? o.window : 2 * o.batch)).c_str(),
              bound ? ("page cache and memory bounded to " + std::to_string(o.cache_limit_mib) + " MiB").c_str()
                    : "memory unbounded",
              scratch.c_str());
  std::vector<ArmResult> results;
  for (const char* arm : {"writer", "plain"}) {
    if (o.arm != "both" && o.arm != arm) continue;
    const fs::path dir = fs::path(scratch) / arm;
    fs::create_directories(dir);
    if (bound) bound->reset_peak();
    results.push_back(std::string(arm) == "writer" ? run_writer(o, dir, bound.get()) : run_plain(o, dir, bound.get()));
    summary(results.back(), bound.get());
    // One store at a time on the disk.
    fs::remove_all(dir);
  }
  fs::remove_all(scratch);
  if (results.size() == 2)
    std::printf("writer vs plain: %.3f (events/s, stop and sync included)\n", results[0].rate() / results[1].rate());
  return 0;
}
