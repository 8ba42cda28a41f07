// kavro-commit-bytes: where the bytes of a commit go; run by hand. The
// events are the scale benchmark's mix (100 an author, or --authors N).
//
// --window W (default 1): --events N through the writer thread with W writes
// in flight (1: a commit per event; 128: as 8 connections x 16 EVENTs), then
// the stop sequence. Prints the writer's batches and their mean size, the
// checkpoints taken, and the bytes the kernel was given to write per event
// (/proc/self/io write_bytes, which counts a page each time it turns dirty:
// what reaches the disk, but for the file system's own blocks).
//
// --plain B: the floor for the same events, plain LMDB puts of each record
// and its index entries, B events a transaction, a snapshot held and both
// environments synced every second as the checkpoints do.
//
// --breakdown: fills a store with N events through the writer (2,000 in
// flight), then measures commits of 1 and of 100 events, optionally the
// merge turns of a layer of --merge-layer M events, and the merge of what is
// left, each between two walks of both environments' B-trees from their
// newest meta page. A page a commit wrote is one the second walk finds and
// the first didn't (copy on write puts every page a commit changes at a page
// number no live page had), so the diff names, per table, the pages each
// commit wrote; the meta page (rewritten in place) comes on top.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "base/unix_now.h"
#include "bench_args.h"
#include "bench_util.h"
#include "checkpoint/checkpoint.h"
#include "record/record.h"
#include "store/index_entries.h"
#include "store/store.h"
#include "tables/tables.h"
#include "writer_mix.h"
#include "writer/phases.h"
#include "writer/batch.h"
#include "writer/writer.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kavro-commit-bytes: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// An LMDB data file's pages by owner, read with pread (LMDB writes its pages
// with pwrite here, so the reads see every commit).

constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kLeaf2 = 0x20;
constexpr uint16_t kBigData = 0x01, kSubData = 0x02, kDupData = 0x04;
constexpr uint64_t kInvalid = ~uint64_t{0};
constexpr size_t kPageHeader = 16, kNodeHeader = 8;
constexpr size_t kDbRootAt = 40;  // md_root in MDB_db (48 bytes)

uint16_t load_u16le(const void* p) { return static_cast<uint16_t>(load_le(p, 2)); }

class PageMap {
 public:
  // pgno -> owner ("free-list", "catalog", or a table's name).
  std::map<uint64_t, std::string> owner;

  static PageMap of(const std::string& path) {
    PageMap m;
    m.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd_ < 0) die("opening " + path);
    std::string meta[2];
    m.psize_ = 4096;
    for (int i = 0; i < 2; ++i) meta[i] = m.page(static_cast<uint64_t>(i));
    const int newest = load_u64le(meta[1].data() + 144) > load_u64le(meta[0].data() + 144) ? 1 : 0;
    const char* dbs = meta[newest].data() + 40;
    m.walk(load_u64le(dbs + kDbRootAt), "free-list", false);
    m.walk(load_u64le(dbs + 48 + kDbRootAt), "catalog", true);
    ::close(m.fd_);
    return m;
  }

 private:
  std::string page(uint64_t pgno) {
    std::string p(psize_, '\0');
    if (pread(fd_, p.data(), psize_, static_cast<off_t>(pgno * psize_)) != static_cast<ssize_t>(psize_))
      die("reading a page");
    return p;
  }
  // `catalog`: the leaves' sub-databases are tables, named by their keys.
  void walk(uint64_t root, const std::string& name, bool catalog) {
    if (root == kInvalid) return;
    std::vector<uint64_t> todo{root};
    while (!todo.empty()) {
      const uint64_t pgno = todo.back();
      todo.pop_back();
      const std::string p = page(pgno);
      const uint16_t flags = load_u16le(p.data() + 10);
      owner[pgno] = name;
      if (flags & kOverflow) continue;
      if (flags & kLeaf2) continue;
      const uint16_t lower = load_u16le(p.data() + 12);
      const size_t n = (lower - kPageHeader) / 2;
      for (size_t i = 0; i < n; ++i) {
        const char* node = p.data() + load_u16le(p.data() + kPageHeader + 2 * i);
        const uint64_t lo = load_u16le(node), hi = load_u16le(node + 2), nf = load_u16le(node + 4);
        const uint16_t ksize = load_u16le(node + 6);
        if (flags & kBranch) {
          todo.push_back(lo | (hi << 16) | (nf << 32));
          continue;
        }
        const char* data = node + kNodeHeader + ksize;
        if (nf & kBigData) {
          const uint64_t first = load_u64le(data);
          const std::string op = page(first);
          const uint32_t count = load_u32le(op.data() + 12);
          for (uint32_t k = 0; k < count; ++k) owner[first + k] = name;
        } else if (nf & kSubData) {
          const uint64_t sub = load_u64le(data + kDbRootAt);
          if (catalog && !(nf & kDupData)) walk(sub, std::string(node + kNodeHeader, ksize), false);
          else walk(sub, name, false);
        }
      }
    }
  }
  int fd_ = -1;
  size_t psize_ = 4096;
};

// The pages in `after` that `before` didn't hold, counted by owner.
std::map<std::string, uint64_t> written(const PageMap& before, const PageMap& after) {
  std::map<std::string, uint64_t> n;
  for (const auto& [pgno, who] : after.owner) {
    auto it = before.owner.find(pgno);
    if (it == before.owner.end() || it->second != who) ++n[who];
  }
  return n;
}

struct Walks {
  PageMap env[2];
};

Walks walk_all(const fs::path& dir) {
  const DataFilePaths paths = data_file_paths(dir.string());
  return {PageMap::of(paths[0]), PageMap::of(paths[1])};
}

void print_diff(const char* what, const Walks& a, const Walks& b, double events) {
  uint64_t total = 0;
  std::string line;
  for (int e = 0; e < 2; ++e) {
    for (const auto& [who, pages] : written(a.env[e], b.env[e])) {
      total += pages;
      line += "  " + std::string(e == 0 ? "main:" : "bodies:") + who + " " + std::to_string(pages);
    }
  }
  std::printf("%s: %llu pages (+2 meta pages) = %.1f KB per event;%s\n", what, static_cast<unsigned long long>(total),
              (static_cast<double>(total + 2) * 4096 / 1024) / events, line.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------

struct Options {
  uint64_t events = 20'000;
  uint64_t window = 1;
  bool breakdown = false;
  uint64_t layer_events = 0;  // --merge-layer
  uint64_t plain_batch = 0;   // --plain: the floor instead of the writer
  fs::path dir = "/tmp";
};

// The scale benchmark's mix: 100 events an author (or `authors`), unsigned.
uint64_t g_authors = 0;

std::vector<SharedRecord> make_events(uint64_t n, uint64_t created_from, uint64_t seed = 20240611) {
  bench::MixOptions m;
  m.seed = seed;
  m.authors = g_authors != 0 ? g_authors : std::max<uint64_t>(200, n / 100);
  m.note_window = 100'000;
  m.own_window = 8;
  m.first_created_at = created_from;
  m.sign = false;
  bench::EventMix mix(m);
  std::vector<SharedRecord> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(std::make_shared<const std::string>(Record::encode(mix.next(), kNoAnalysis)));
  return out;
}

std::shared_ptr<Store> open_store(const fs::path& dir) {
  auto s = Store::open(dir.string(), uint64_t{8} << 30, StoreSettings{}, Store::OpenMode::writable);
  if (!s) die("opening the store: " + s.error().message());
  return std::move(s).value();
}

void write_direct(Store& store, const std::vector<SharedRecord>& recs, size_t from, size_t n) {
  std::vector<WriteJob> jobs;
  for (size_t i = from; i < from + n; ++i)
    jobs.push_back(WriteJob{std::nullopt, recs[i], WriteReply([](WriteResult r) {
                              if (!r) die("a write failed: " + r.error().message());
                            })});
  write_batch(store, jobs, nullptr, nullptr, false);
}

// The first `n` of `recs` through a writer thread with `window` writes in
// flight, then its stop sequence; the store stays open.
void through_writer(const std::shared_ptr<Store>& store, const std::vector<SharedRecord>& recs, uint64_t n,
                    uint64_t window) {
  bench::Answers answers;
  WriterJoin join;
  std::optional<Writer> started = bench::start_writer(store, join);
  if (!started) die("starting the writer");
  const Writer& writer = *started;
  WriterPhases& phases = writer_phases();
  const uint64_t batches0 = phases.count(WriterPhase::batch), cp0 = checkpoints_total();
  const auto io0 = bench::read_io();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const SharedRecord& rec = recs[i];
    if (sent >= window) answers.wait(sent - window + 1);
    writer.send_write(rec, answers.reply());
    ++sent;
  }
  answers.wait(sent);
  const auto io1 = bench::read_io();
  const uint64_t batches = phases.count(WriterPhase::batch) - batches0, cps = checkpoints_total() - cp0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Writer::stop(writer, join);
  const auto io2 = bench::read_io();
  if (answers.errors() != 0) die("writes failed");
  const double events = static_cast<double>(n);
  std::printf("window %llu: %llu events, %llu batches (%.1f events a batch), %llu checkpoints, %.0f events/s "
              "(loaded machine, indicative); written %.0f B/event to the last answer, %.0f B/event with the stop "
              "sequence\n",
              static_cast<unsigned long long>(window), static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(batches), events / static_cast<double>(std::max<uint64_t>(batches, 1)),
              static_cast<unsigned long long>(cps), events / secs,
              static_cast<double>(io1.write_bytes - io0.write_bytes) / events,
              static_cast<double>(io2.write_bytes - io0.write_bytes) / events);
  std::fflush(stdout);
}

// The floor: the same records and index entries as plain LMDB puts, one
// transaction per `batch` events, no ids, versions, memtable or records
// writer; a snapshot taken and both environments synced every second, the
// previous snapshot held until then, as the checkpoints do.
void run_plain(const std::vector<SharedRecord>& recs, const fs::path& dir, uint64_t batch) {
  fs::create_directories(dir / "bodies");
  auto envs = Environments::open(dir.string(), uint64_t{8} << 30);
  if (!envs) die("opening the environments");
  auto bodies = (*envs)->add_bodies((dir / "bodies").string(), uint64_t{8} << 30);
  if (!bodies) die("opening bodies");
  auto tables = open_tables(**envs, *bodies);
  if (!tables) die("opening the tables");
  std::vector<std::vector<IndexEntry>> entries;
  std::vector<uint32_t> created;
  {
    Store keys_of(*envs, *tables, *bodies);
    for (const SharedRecord& r : recs) {
      auto v = Record::decode_header(*r);
      if (!v) die("a record doesn't decode");
      entries.push_back(index_entries(keys_of, *v));
      created.push_back(v->created_at());
    }
  }
  const auto io0 = bench::read_io();
  std::optional<Txn> held, pinned;
  auto last = std::chrono::steady_clock::now();
  uint64_t commits = 0;
  for (size_t from = 0; from < recs.size(); from += batch) {
    auto txn = (*envs)->begin_write();
    if (!txn) die("beginning");
    for (size_t i = from; i < std::min(recs.size(), from + batch); ++i)
      if (!bench::put_plain(*txn, *tables, i + 1, *recs[i], created[i], entries[i])) die("a put failed");
    if (!Txn::commit(std::move(txn).value())) die("a commit failed");
    ++commits;
    if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
      last = std::chrono::steady_clock::now();
      auto r = (*envs)->begin(MDB_RDONLY);
      if (!r) die("a snapshot");
      pinned.emplace(std::move(r).value());
      if (!(*envs)->sync_all()) die("syncing");
      held = std::move(pinned);
      pinned.reset();
    }
  }
  if (!(*envs)->sync_all()) die("syncing");
  const auto io1 = bench::read_io();
  std::printf("plain puts, %llu a transaction: %llu events, %llu commits; written %.0f B/event\n",
              static_cast<unsigned long long>(batch), static_cast<unsigned long long>(recs.size()),
              static_cast<unsigned long long>(commits),
              static_cast<double>(io1.write_bytes - io0.write_bytes) / static_cast<double>(recs.size()));
  std::fflush(stdout);
}

void run_window(const Options& o, const fs::path& dir) {
  const auto recs = make_events(o.events, static_cast<uint64_t>(unix_now()) - o.events - 86400);
  if (o.plain_batch > 0) {
    run_plain(recs, dir, o.plain_batch);
    return;
  }
  through_writer(open_store(dir), recs, o.events, o.window);
}

void run_breakdown(const Options& o, const fs::path& dir) {
  const auto recs = make_events(o.events + 20'000, static_cast<uint64_t>(unix_now()) - o.events - 86400);
  auto store = open_store(dir);
  through_writer(store, recs, o.events, 2'000);
  size_t next = o.events;
  // A second of single commits first, as a connection with one EVENT in
  // flight makes them: the checkpoint's snapshots hold the pages they free.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until && next + 300 < recs.size()) write_direct(*store, recs, next++, 1);
  std::printf("then %zu single commits\n", next - o.events);
  for (int round = 0; round < 3; ++round) {
    Walks a = walk_all(dir);
    write_direct(*store, recs, next++, 1);
    Walks b = walk_all(dir);
    print_diff("commit of 1 event", a, b, 1);
  }
  for (int round = 0; round < 3; ++round) {
    Walks a = walk_all(dir);
    write_direct(*store, recs, next, 100);
    next += 100;
    Walks b = walk_all(dir);
    print_diff("commit of 100 events", a, b, 100);
  }
  if (o.layer_events > 0) {
    // A layer as the writer's threshold lets one grow, merged in the writer's
    // turns of 20,000 slots: the first turns one by one, the rest together.
    const auto more = make_events(o.layer_events, static_cast<uint64_t>(unix_now()) - 3600, 7);
    for (size_t at = 0; at < more.size(); at += 1000) write_direct(*store, more, at, std::min<size_t>(1000, more.size() - at));
    const uint64_t slots = store->memtable().newest_layer_keys();
    std::printf("a layer of %llu events, %llu slots\n", static_cast<unsigned long long>(o.layer_events),
                static_cast<unsigned long long>(slots));
    const double per_turn = static_cast<double>(o.layer_events) * 20'000 / static_cast<double>(slots);
    for (int turn = 0; turn < 3; ++turn) {
      Walks a = walk_all(dir);
      if (!store->memtable().merge(*store->envs, store->tables, 20'000)) die("merging");
      Walks b = walk_all(dir);
      print_diff("merge turn of 20,000 slots", a, b, per_turn);
    }
    Walks a = walk_all(dir);
    uint64_t turns = 0;
    while (store->memtable().is_merging()) {
      if (!store->memtable().merge(*store->envs, store->tables, 20'000)) die("merging");
      ++turns;
    }
    Walks b = walk_all(dir);
    print_diff(("the other " + std::to_string(turns) + " turns").c_str(), a, b,
               static_cast<double>(o.layer_events) - 3 * per_turn);
  }
  {
    Walks a = walk_all(dir);
    const uint64_t slots = store->memtable().newest_layer_keys();
    if (!store->memtable().merge_all(*store->envs, store->tables)) die("merging");
    Walks b = walk_all(dir);
    print_diff(("merge of " + std::to_string(next - o.events) + " events (" + std::to_string(slots) + " slots)").c_str(),
               a, b, static_cast<double>(next - o.events));
  }
  (void)store->close();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bench::Args args("kavro-commit-bytes", "Where the bytes of a commit go, per event at a window or per table.");
  args.integer("--events", &o.events, "events to store")
      .integer("--window", &o.window, "writes in flight to the writer", 1)
      .flag("--breakdown", &o.breakdown, "fill a store, then walk the B-trees around single commits and merges")
      .integer("--merge-layer", &o.layer_events, "with --breakdown: the events of a layer whose merge turns to measure")
      .integer("--authors", &g_authors, "authors of the mix", 0, UINT64_MAX, "one for each 100 events, at least 200")
      .integer("--plain", &o.plain_batch, "the floor instead of the writer: plain puts, this many events a transaction",
               1, UINT64_MAX, "off")
      .text("--dir", &o.dir, "where the scratch directory goes");
  args.parse(argc, argv);
  std::string scratch = (o.dir / "kavro-commit-bytes-XXXXXX").string();
  if (!mkdtemp(scratch.data())) die("making a directory");
  if (o.breakdown) run_breakdown(o, scratch);
  else run_window(o, scratch);
  fs::remove_all(scratch);
  return 0;
}
