// kavro-search-index-bench: the relay's search index, write side, each
// figure beside its target and its same-run references, in one run:
// - a store of --docs events (notes of Zipf-drawn wamerican words of up to
//   280 characters, zipf_words.h; every tenth a profile with names) filled
//   through the real writer thread: its sustained rate is one reference;
// - the indexer's catch-up of that store from an empty index directory
//   (SearchIndex::open, then the search-indexer thread until it publishes
//   the store's next_seq), pinned to --cores, with its peak resident set;
//   beside SQLite FTS5 (detail=column, fts5_reference.h) and Xapian
//   (xapian_reference.h) inserting the same texts (Record::search_text of
//   each stored record, Xapian given the "nostr" analyzer's tokens);
// - the index's bytes an event after a full merge (skarvel-merge-bench
//   --merge-index, the engine's side), the text field's share beside FTS5's
//   after its optimize and Xapian's compacted database;
// - with --ingest-events, kavro-load's search scenario against the relay
//   binary: 8 x 16 ingest with search on beside search off, the
//   store-to-searchable lag and the search backlog gauge.
//
// Run by hand on a quiet machine; --docs 20000 --ingest-events 0 is the
// quick check (ctest runs it).
//
//   kavro-search-index-bench [--docs N] [--seed N] [--cores N] [--window N]
//                            [--commit-ms N] [--ingest-events N] [--dir PATH]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/writer_thread.h"
#include "bench_args.h"
#include "bench_util.h"
#include "event/event.h"
#include "fts5_reference.h"
#include "record/record.h"
#include "search/text.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "writer/search_feed.h"
#include "writer/writer.h"
#include "writer_mix.h"
#include "search_corpus.h"
#include "xapian_reference.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  size_t docs = 1'000'000;
  uint64_t seed = 63;
  size_t cores = 8;
  uint64_t window = 2'000;  // writes in flight to the writer
  uint64_t commit_ms = 1'000;
  size_t ingest_events = 80'000;  // kavro-load's search scenario; 0: not run
  fs::path dir = "/tmp";
  uint64_t map_gib = 64;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kavro-search-index-bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string verdict(bool met) { return met ? "met" : "missed"; }

void figure(const std::string& what, const std::string& value, const std::string& target = "",
            const std::string& beside = "") {
  std::printf("%-56s %16s   target %-22s %s\n", what.c_str(), value.c_str(), target.empty() ? "-" : target.c_str(),
              beside.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The events and the store, through the writer (search_corpus.h)

using bench::Corpus;
using bench::make_corpus;
using bench::RefText;

struct Fill : bench::Fill {
  std::shared_ptr<Store> store;
};

Fill fill_store(const Options& o, const fs::path& dir, const Corpus& corpus) {
  auto opened = Store::open(dir.string(), o.map_gib << 30, StoreSettings{}, Store::OpenMode::writable);
  if (!opened) die("opening the store: " + opened.error().message());
  Fill f;
  f.store = std::move(opened).value();
  static_cast<bench::Fill&>(f) = bench::fill_through_writer(f.store, corpus.records, o.window);
  if (f.errors != 0) die(std::to_string(f.errors) + " writes failed");
  return f;
}

// ---------------------------------------------------------------------------
// The references

struct Reference {
  double per_second = 0;
  uint64_t merged_bytes = 0;  // FTS5 after its optimize; Xapian compacted
};

Reference run_fts5(const std::vector<RefText>& texts) {
  sqlite3* db = bench::open_fts5();
  const auto t0 = Clock::now();
  bench::insert_fts5(db, texts, 0, texts.size());
  Reference r;
  r.per_second = static_cast<double>(texts.size()) / seconds(Clock::now() - t0);
  bench::sqlite_exec(db, "INSERT INTO notes(notes) VALUES('optimize')");
  r.merged_bytes = bench::fts5_index_bytes(db);
  sqlite3_close(db);
  return r;
}

Reference run_xapian(const std::vector<RefText>& texts) {
  const std::string path = bench::scratch_dir_removed_at_exit() + "/xapian";
  Reference r;
  try {
    {
      Xapian::WritableDatabase db(path, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
      const auto t0 = Clock::now();
      bench::add_to_xapian(db, texts.size(), [&](size_t i, auto&& add) {
        for_each_token(texts[i].text, [&](std::string_view token) {
          add(token);
          return true;
        });
      });
      r.per_second = static_cast<double>(texts.size()) / seconds(Clock::now() - t0);
      db.close();
    }
    r.merged_bytes = bench::xapian_compacted_bytes(path);
  } catch (const Xapian::Error& e) {
    die("xapian: " + e.get_description());
  }
  return r;
}

// ---------------------------------------------------------------------------
// The catch-up

using bench::allowed_cpus;
using bench::anon_bytes;

void set_cpus(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The largest RssAnon seen every 20 ms while it lives.
class AnonPeak {
 public:
  AnonPeak() : thread_([this] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), anon_bytes()));
        std::this_thread::sleep_for(20ms);
      }
    }) {}
  ~AnonPeak() { stop(); }
  uint64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

struct CatchUp {
  bool done = false;
  std::string why;  // when not done
  double open_s = 0, catch_up_s = 0;  // SearchIndex::open; then to the published next_seq
  uint64_t target = 0;
  size_t cpus = 0;
  uint64_t peak_rss = 0, start_rss = 0, anon_peak = 0, anon_start = 0;
  bool peak_reset = false;
};

// SearchIndex::open on the empty `dir`, then the indexer thread until it
// has published the store's next_seq (its caught-up commit), on the first
// `cores` processors allowed.
CatchUp run_catch_up(const Options& o, const std::shared_ptr<Store>& store, const fs::path& dir) {
  CatchUp c;
  const std::vector<int> allowed = allowed_cpus();
  const std::vector<int> pinned(allowed.begin(), allowed.begin() + static_cast<ptrdiff_t>(std::min(o.cores, allowed.size())));
  c.cpus = pinned.size();
  // Every thread the index and the indexer start from here on inherits it.
  set_cpus(pinned);
  {
    auto target = current_next_seq(*store);
    if (!target) die("reading the store's next_seq: " + target.error().message());
    c.target = *target;
    c.peak_reset = bench::reset_peak_rss();
    c.start_rss = bench::resident_bytes();
    c.anon_start = anon_bytes();
    AnonPeak anon;
    const auto t0 = Clock::now();
    std::optional<OpenedSearchIndex> opened;
    {
      ActingWriter acting;
      auto r = SearchIndex::open(dir.string(), {}, *store);
      if (!r) die("opening the search index: " + r.error().message());
      opened.emplace(std::move(r).value());
    }
    const auto t1 = Clock::now();
    std::shared_ptr<SearchIndex> index = opened->index;
    auto work = std::make_shared<SearchChannel>();
    SearchIndexer indexer{work, std::move(opened->state), o.commit_ms, store, {}};
    opened.reset();
    std::unique_ptr<IndexerThread> thread = IndexerThread::start(std::move(indexer));
    // Ten seconds, and a millisecond an event: far beyond the target rate.
    const auto deadline = t1 + 10s + std::chrono::milliseconds(c.target);
    while (index->indexed_up_to() < c.target && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    const auto t2 = Clock::now();
    c.done = index->indexed_up_to() >= c.target;
    if (!c.done)
      c.why = "the index had published " + std::to_string(index->indexed_up_to()) + " of " +
              std::to_string(c.target) + " within " + fixed(seconds(t2 - t1), 0) + " s";
    c.peak_rss = bench::peak_rss();
    c.anon_peak = anon.stop();
    thread->stop();
    c.open_s = seconds(t1 - t0);
    c.catch_up_s = seconds(t2 - t1);
  }
  set_cpus(allowed);
  return c;
}

// ---------------------------------------------------------------------------
// The engine's tools beside this one

fs::path sibling(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// The output of `command`, and whether it exited 0.
std::pair<std::string, bool> run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {out, false};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, status == 0};
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

struct Merged {
  bool ok = false;
  std::string report;  // the tool's lines
  uint64_t docs = 0, total = 0, text = 0;
};

// The committed index in `dir` merged into one segment by the engine's
// benchmark tool (the relay reaches no merge through the public headers).
Merged full_merge(const fs::path& dir) {
  Merged m;
  const fs::path tool = sibling("skarvel-merge-bench");
  auto [out, ok] = run_command(quoted(tool.string()) + " --merge-index " + quoted(dir.string()));
  m.report = out;
  const size_t at = out.rfind("merged-bytes ");
  unsigned long long docs = 0, total = 0, text = 0;
  if (ok && at != std::string::npos &&
      std::sscanf(out.c_str() + at, "merged-bytes docs=%llu total=%llu text=%llu", &docs, &total, &text) == 3) {
    m.ok = true;
    m.docs = docs;
    m.total = total;
    m.text = text;
  }
  return m;
}

// ---------------------------------------------------------------------------

Options parse(int argc, char** argv) {
  Options o;
  bench::Args args("kavro-search-index-bench",
                   "The search index's catch-up beside the writer, FTS5 and Xapian; its bytes an event after a full "
                   "merge; ingest with search on beside off.");
  args.integer("--docs", &o.docs, "events in the store", 1000)
      .integer("--seed", &o.seed, "the events' seed")
      .integer("--cores", &o.cores, "processors the catch-up is pinned to", 1, 1024)
      .integer("--window", &o.window, "writes in flight to the writer while filling", 1)
      .integer("--commit-ms", &o.commit_ms, "the indexer's search_commit_ms", 0)
      .integer("--ingest-events", &o.ingest_events, "events of kavro-load's search scenario (0: not run)")
      .text("--dir", &o.dir, "the store and the index go into a fresh directory under it")
      .integer("--map-gib", &o.map_gib, "the store's map size", 1);
  args.parse(argc, argv);
  return o;
}

}  // namespace

// The run's directory, removed at exit however the run ends.
std::string g_scratch;

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string scratch = (o.dir / "kavro-search-index-XXXXXX").string();
  if (!mkdtemp(scratch.data())) die("making a directory under " + o.dir.string() + ": " + std::strerror(errno));
  g_scratch = scratch;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
  });
  const fs::path db = fs::path(scratch) / "db", search = fs::path(scratch) / "search";
  fs::create_directories(db);

  std::fprintf(stderr, "making %zu events...\n", o.docs);
  Corpus corpus = make_corpus(o.docs, o.seed);
  std::printf("kavro-search-index-bench: %zu events (%zu profiles), text %.0f bytes an event on average, under %s\n",
              o.docs, corpus.profiles, static_cast<double>(corpus.text_bytes) / static_cast<double>(o.docs),
              scratch.c_str());

  std::fprintf(stderr, "filling the store through the writer...\n");
  Fill fill = fill_store(o, db, corpus);
  std::fprintf(stderr, "FTS5 and Xapian...\n");
  const Reference fts5 = run_fts5(corpus.texts);
  const Reference xapian = run_xapian(corpus.texts);
  corpus = Corpus{};  // the catch-up's resident set without them
  const auto rate = [](double v) { return fixed(v, 0) + "/s"; };
  figure("writer: events stored, sustained", rate(fill.per_second), "",
         "(with its stop sequence " + rate(fill.with_stop_per_second) + "; " + std::to_string(fill.stored) + " stored)");
  figure("FTS5 detail=column: the same texts inserted", rate(fts5.per_second));
  figure("Xapian: the same tokens inserted", rate(xapian.per_second));

  std::fprintf(stderr, "catching up...\n");
  const CatchUp c = run_catch_up(o, fill.store, search);
  fill.store.reset();
  const Merged merged = c.done ? full_merge(search) : Merged{};

  const double n = static_cast<double>(o.docs);
  const std::string on = "catch-up on " + std::to_string(c.cpus) + " cores";
  if (c.cpus < o.cores) std::printf("NOTE: only %zu processors are allowed here, not %zu\n", c.cpus, o.cores);
  if (!c.done) {
    figure(on + ": events/s", "n/a", ">= 60000");
    std::printf("n/a: %s\n", c.why.c_str());
  } else {
    const double per_s = n / c.catch_up_s;
    figure(on + ": events/s", rate(per_s), ">= 60000: " + verdict(per_s >= 60'000),
           "(open " + fixed(c.open_s * 1e3, 1) + " ms; " + fixed(per_s / fill.per_second, 2) + "x the writer)");
    figure(on + ": over FTS5's insert rate", fixed(per_s / fts5.per_second, 2) + "x",
           ">= 2x: " + verdict(per_s >= 2 * fts5.per_second), "(over Xapian's " + fixed(per_s / xapian.per_second, 2) + "x)");
  }
  figure(on + ": peak resident set", fixed(static_cast<double>(c.peak_rss) / 1e6, 1) + " MB", "",
         "(" + fixed(static_cast<double>(c.peak_rss - std::min(c.peak_rss, c.start_rss)) / 1e6, 1) +
             " MB above its start" + (c.peak_reset ? "" : ", the process's peak: clear_refs refused") +
             "; anonymous " + fixed(static_cast<double>(c.anon_peak) / 1e6, 1) + " MB at its peak, " +
             fixed(static_cast<double>(c.anon_peak - std::min(c.anon_peak, c.anon_start)) / 1e6, 1) + " MB above)");
  if (merged.ok) {
    std::printf("%s", merged.report.substr(0, merged.report.rfind("merged-bytes ")).c_str());
    figure("index bytes an event, fully merged", fixed(static_cast<double>(merged.total) / n, 1), "",
           "(" + std::to_string(merged.docs) + " documents)");
    figure("text field bytes an event, fully merged", fixed(static_cast<double>(merged.text) / n, 1),
           "<= FTS5's: " + verdict(merged.text <= fts5.merged_bytes));
  } else {
    figure("index bytes an event, fully merged", "n/a", "", c.done ? merged.report : "no caught-up index");
  }
  figure("FTS5 bytes an event, optimized", fixed(static_cast<double>(fts5.merged_bytes) / n, 1));
  figure("Xapian bytes an event, compacted", fixed(static_cast<double>(xapian.merged_bytes) / n, 1));
  std::error_code ec;
  fs::remove_all(scratch, ec);  // before kavro-load's relays fill the disk

  if (o.ingest_events > 0) {
    std::fflush(stdout);
    const std::string load = quoted(sibling("kavro-load").string()) + " --only search --cores " +
                             std::to_string(o.cores) + " --search-events " + std::to_string(o.ingest_events) +
                             " --search-commit-ms " + std::to_string(o.commit_ms);
    if (std::system(load.c_str()) != 0) die("kavro-load's search scenario failed: " + load);
  }
  return 0;
}
