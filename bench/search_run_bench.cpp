// kavro-search-run-bench: the relay's search run (SearchIndex::search, the
// port a REQ reaches), each figure beside its target and its same-run
// references on the same corpus:
// - the corpus (search_corpus.h): --docs signed events stored through the
//   real writer in a store opened as the relay opens it, indexed in 20
//   segments (20 commits of three sizes, as the log merge policy leaves an
//   index) and a copy of that index merged into one (skarvel-merge-bench);
//   both states are measured;
// - warm, in process: p50/p99 over --queries queries of each kind (one
//   common word; rare; two words; an excluded word; autocomplete on kinds
//   [0]; kinds [1]; a since/until window; "sort:new"), limit 20, each with
//   a read transaction of its own as the REQ task begins one, on 1 thread
//   and on 8 threads each running queries at once;
// - cold beside it: a fresh process of this binary opening the store and
//   the index and timing its first query of each kind (the page cache
//   can't be dropped without root: the files stay cached, the process's
//   maps, searcher and columns are new);
// - the references: the floor of a relay without an index (Filter::matches
//   on every stored record, fewer runs); SQLite FTS5 (detail=full, ORDER BY
//   rank LIMIT 20) and Xapian (BM25Weight(1.2, 0, 1, 0.75, 0)), each with
//   the same kinds of query and its hits read back from LMDB by seq. FTS5,
//   100 times slower than the others on common words, gets fewer timed
//   queries (--fts5-queries): its p99 is then near its slowest query.
//
// The corpus is built once and kept under --cache (store, both indexes,
// FTS5, Xapian, the query words); --rebuild builds it again. The words file
// and the store and merged index are what kavro-load's "words" scenario
// serves (search_bench.sh reads).
//
// With --engagement N the corpus gets N engagement events on its notes
// (reactions, replies, reposts, quotes, zaps: search_corpus.h), stored
// through the same writer with the ranking side on, so that the rank tables
// hold what the relay's would; it has a cache of its own beside the plain
// one (no Xapian) and the run times, in both states on 1 thread, what
// ranks and counts: "sort:top" and "sort:hot" with one common word, limit
// 20 (with the routes the runs took), and the COUNT of one common word
// through the port's add_search_matches beside FTS5's count(*) of the same
// MATCH, the two counts compared. Its store and merged index are what
// kavro-load's "words-ingest" scenario starts from (search_bench.sh ranked).
//
//   kavro-search-run-bench [--docs N] [--seed N] [--cache DIR] [--rebuild] [--build-only]
//                          [--queries N] [--reference-queries N] [--fts5-queries N]
//                          [--floor-runs N] [--cold-runs N] [--engagement N [--ranked-queries N]]
//                          [--profile KIND [--profile-state 20|merged] [--profile-threads N]]
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include "base/unix_now.h"
#include "base/writer_thread.h"
#include "bench_args.h"
#include "config/config.h"
#include "config/store_settings.h"
#include "filter/filter.h"
#include "fts5_reference.h"
#include "json/json.h"
#include "query/query.h"
#include "record/record.h"
#include "search/text.h"
#include "search_corpus.h"
#include "search_index/document.h"
#include "search_index/search_count.h"
#include "search_index/search_index.h"
#include "search_index/search_run.h"
#include "store/store.h"
#include "zipf_words.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  size_t docs = 1'000'000;
  uint64_t seed = 64;
  fs::path cache = fs::temp_directory_path() / "kavro-search-run-bench";
  bool rebuild = false;
  size_t queries = 3000;           // timed queries of each kind, each thread count
  size_t reference_queries = 1000;  // Xapian's
  // FTS5's: it takes 100 ms and more for a common word at 1M events.
  size_t fts5_queries = 100;
  bool build_only = false;
  size_t floor_runs = 5;
  size_t cold_runs = 3;
  size_t engagement = 0;        // engagement events on the notes; 0: the plain corpus
  size_t ranked_queries = 500;  // timed ranked and COUNT queries of each kind, with engagement
  uint64_t window = 2'000;  // writes in flight while filling
  // Internal: a fresh process timing its first queries on one state.
  std::string cold_child;
  // Only the relay's queries of one kind on one state, for a profiler.
  std::string profile;
  std::string profile_state = "merged";
  size_t profile_threads = 1;
};

constexpr uint64_t kLimit = 20;
constexpr size_t kSegments = 20;
constexpr uint64_t kFirstCreatedAt = 1'700'000'000;  // make_corpus's

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kavro-search-run-bench: %s\n", why.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().one_line());
  return std::move(r).value();
}
void must(Status r, const std::string& what) {
  if (!r) die(what + ": " + r.error().one_line());
}
template <typename T>
T must(LmdbResult<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
  return std::move(r).value();
}
template <typename T>
T must(skarvel::Result<T> r, const std::string& what) {
  if (!r.ok()) die(what + ": " + from_engine(r.error()).one_line());
  return std::move(r).value();
}
void must(skarvel::Result<void> r, const std::string& what) {
  if (!r.ok()) die(what + ": " + from_engine(r.error()).one_line());
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}
std::string ms(double v) { return fixed(v, 3) + " ms"; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void figure(const std::string& what, const std::string& value, const std::string& target = "",
            const std::string& beside = "") {
  std::printf("%-60s %14s   target %-26s %s\n", what.c_str(), value.c_str(), target.empty() ? "-" : target.c_str(),
              beside.c_str());
  std::fflush(stdout);
}

// "met"/"missed" after a target, "n/a" when either side is missing.
std::string judged(const std::string& target, double value, double bound) {
  if (std::isnan(value) || std::isnan(bound)) return target + ": n/a";
  return target + (value <= bound ? ": met" : ": missed");
}

// ---------------------------------------------------------------------------
// The cache's layout

struct Paths {
  fs::path root;  // one corpus: <cache>/search-run-<docs>-<seed>
  fs::path data() const { return root / "data"; }            // the relay's data_dir
  fs::path db() const { return data() / "db"; }              // the store, as the relay lays it out
  fs::path segmented() const { return data() / "search"; }  // 20 segments
  fs::path merged() const { return root / "search-merged"; }
  fs::path fts5() const { return root / "fts5.db"; }
  fs::path xapian() const { return root / "xapian"; }
  fs::path words() const { return root / "words.txt"; }
  fs::path built() const { return root / "built"; }  // written last: the cache is whole
};

Paths paths_of(const Options& o) {
  const std::string engaged = o.engagement ? "-engagement-" + std::to_string(o.engagement) : "";
  return {o.cache / ("search-run-" + std::to_string(o.docs) + "-" + std::to_string(o.seed) + engaged)};
}

// The relay's settings for the corpus's data directory: the store and the
// index opened here are the ones `serve` would open, with the same tag names,
// ranking side and excluded kinds.
Config corpus_config(const Paths& p) {
  const std::string text = "url = \"ws://127.0.0.1:7777/\"\ndata_dir = \"" + p.data().string() +
                           "\"\nmap_size = 68719476736\nsearch = true\n";
  File file = must(parse_file(text), "reading the corpus's settings");
  return must(settings_from_file(std::move(file), (p.root / "relay.toml").string(), UserDirs{}),
              "resolving the corpus's settings");
}

// ---------------------------------------------------------------------------
// The query words, chosen once from the corpus and kept with it

struct Words {
  std::vector<std::string> common;    // in 5% to 50% of the events
  std::vector<std::string> rare;      // in about 0.002% to 0.02% of them
  std::vector<std::string> prefixes;  // the first 3 or 4 letters of a profile's name word
  // Common words a COUNT may count: in 5% of the texts or more, in no more
  // than 80% of the index hits a count takes in (or the most common such).
  std::vector<std::string> counted;
};

bool plain_word(std::string_view w) {
  return w.size() >= 3 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

Words choose_words(const bench::Corpus& corpus, uint64_t seed) {
  std::unordered_map<std::string, uint32_t> df;
  std::vector<std::string> seen;
  for (const bench::RefText& t : corpus.texts) {
    seen.clear();
    for_each_token(t.text, [&](std::string_view token) {
      if (plain_word(token)) seen.emplace_back(token);
      return true;
    });
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const std::string& w : seen) ++df[w];
  }
  const double n = static_cast<double>(corpus.texts.size());
  const double rare_lo = std::max(3.0, n * 2e-5), rare_hi = std::max(12.0, n * 2e-4);
  Words w;
  for (const auto& [word, count] : df) {
    if (count >= n * 0.05 && count <= n * 0.5) w.common.push_back(word);
    if (count >= rare_lo && count <= rare_hi) w.rare.push_back(word);
  }
  const double count_hi = std::min(n * 0.5, 0.8 * static_cast<double>(kMaxCountedHits));
  std::vector<std::pair<uint32_t, std::string>> countable;  // (df, word) under count_hi
  for (const auto& [word, count] : df) {
    if (count < count_hi) countable.emplace_back(count, word);
    if (count >= n * 0.05 && count < count_hi) w.counted.push_back(word);
  }
  if (w.counted.empty()) {
    std::sort(countable.begin(), countable.end(), std::greater<>());
    for (size_t i = 0; i < std::min<size_t>(countable.size(), 20); ++i) w.counted.push_back(countable[i].second);
  }
  std::set<std::string> prefixes;
  for (size_t i = 0; i < corpus.records.size() && prefixes.size() < 400; i += 10) {
    const std::optional<RecordView> view = Record::decode_header(*corpus.records[i]);
    if (!view || view->kind() != 0) continue;
    for_each_token(Record::names_text(*view), [&](std::string_view token) {
      if (plain_word(token) && token.size() >= 5) prefixes.emplace(token.substr(0, 3 + i / 10 % 2));
      return false;  // the first name word
    });
  }
  w.prefixes.assign(prefixes.begin(), prefixes.end());
  for (auto* list : {&w.common, &w.rare, &w.prefixes, &w.counted}) {
    std::sort(list->begin(), list->end());
    std::shuffle(list->begin(), list->end(), std::mt19937_64(seed));
  }
  if (w.common.size() < 2 || w.rare.empty() || w.prefixes.empty() || w.counted.empty())
    die("the corpus gave too few query words (" + std::to_string(w.common.size()) + " common, " +
        std::to_string(w.rare.size()) + " rare, " + std::to_string(w.prefixes.size()) + " prefixes, " +
        std::to_string(w.counted.size()) + " to count)");
  return w;
}

void save_words(const Words& w, const fs::path& path) {
  std::ofstream out(path);
  for (const auto& x : w.common) out << "common " << x << "\n";
  for (const auto& x : w.rare) out << "rare " << x << "\n";
  for (const auto& x : w.prefixes) out << "prefix " << x << "\n";
  for (const auto& x : w.counted) out << "count " << x << "\n";
  if (!out) die("couldn't write " + path.string());
}

Words load_words(const fs::path& path) {
  std::ifstream in(path);
  Words w;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = line.substr(0, space), word = line.substr(space + 1);
    if (kind == "common") w.common.push_back(word);
    else if (kind == "rare") w.rare.push_back(word);
    else if (kind == "prefix") w.prefixes.push_back(word);
    else if (kind == "count") w.counted.push_back(word);
  }
  // A plain corpus's words of an older run have none to count.
  if (w.counted.empty()) w.counted = w.common;
  if (w.common.size() < 2 || w.rare.empty() || w.prefixes.empty()) die(path.string() + " holds too few words");
  return w;
}

// ---------------------------------------------------------------------------
// The query kinds: one filter text each, and what the references ask

enum class Kind { common, rare, two, excluded, autocomplete, kinds, window, newest, top, hot, count };
constexpr Kind kKinds[] = {Kind::common,       Kind::rare,  Kind::two,    Kind::excluded,
                           Kind::autocomplete, Kind::kinds, Kind::window, Kind::newest};
// What the corpus with engagement is timed on.
constexpr Kind kRankedKinds[] = {Kind::top, Kind::hot};

// The kinds' names on the command line.
const char* key_of(Kind k) {
  switch (k) {
    case Kind::common: return "common";
    case Kind::rare: return "rare";
    case Kind::two: return "two";
    case Kind::excluded: return "excluded";
    case Kind::autocomplete: return "autocomplete";
    case Kind::kinds: return "kinds";
    case Kind::window: return "window";
    case Kind::newest: return "new";
    case Kind::top: return "top";
    case Kind::hot: return "hot";
    case Kind::count: return "count";
  }
  return "?";
}

const char* name_of(Kind k) {
  switch (k) {
    case Kind::common: return "one common word";
    case Kind::rare: return "rare word";
    case Kind::two: return "two common words";
    case Kind::excluded: return "common word, another excluded";
    case Kind::autocomplete: return "autocomplete, kinds [0]";
    case Kind::kinds: return "common word, kinds [1]";
    case Kind::window: return "common word, a 10% since/until window";
    case Kind::newest: return "common word, sort:new";
    case Kind::top: return "common word, sort:top";
    case Kind::hot: return "common word, sort:hot";
    case Kind::count: return "COUNT of a common word";
  }
  return "?";
}

struct Query {
  Kind kind;
  std::string a, b;  // the words (b: the second or excluded one)
  uint32_t since = 0, until = 0xFFFFFFFFu;
};

// The i-th query of a kind, from the words.
Query query_of(Kind kind, size_t i, const Words& w, size_t docs) {
  const auto pick = [&](const std::vector<std::string>& list, size_t at) { return list[at % list.size()]; };
  Query q{kind, pick(w.common, i), pick(w.common, i + 1 + i / w.common.size())};
  if (q.b == q.a) q.b = pick(w.common, i + 1);
  if (kind == Kind::rare) q.a = pick(w.rare, i);
  if (kind == Kind::autocomplete) q.a = pick(w.prefixes, i);
  if (kind == Kind::count) q.a = pick(w.counted, i);
  if (kind == Kind::window) {
    // A tenth of the events, its start moving with i over the middle half.
    const uint64_t span = docs / 10, start = docs / 4 + (i * 7919) % (docs / 2);
    q.since = static_cast<uint32_t>(kFirstCreatedAt + start);
    q.until = static_cast<uint32_t>(kFirstCreatedAt + start + span - 1);
  }
  return q;
}

std::string filter_json(const Query& q) {
  const std::string limit = "\"limit\":" + std::to_string(kLimit);
  switch (q.kind) {
    case Kind::common:
    case Kind::rare: return "{\"search\":\"" + q.a + "\"," + limit + "}";
    // A COUNT's filter has no limit.
    case Kind::count: return "{\"search\":\"" + q.a + "\"}";
    case Kind::top: return "{\"search\":\"" + q.a + " sort:top\"," + limit + "}";
    case Kind::hot: return "{\"search\":\"" + q.a + " sort:hot\"," + limit + "}";
    case Kind::two: return "{\"search\":\"" + q.a + " " + q.b + "\"," + limit + "}";
    case Kind::excluded: return "{\"search\":\"" + q.a + " -" + q.b + "\"," + limit + "}";
    case Kind::autocomplete: return "{\"kinds\":[0],\"search\":\"" + q.a + "\"," + limit + "}";
    case Kind::kinds: return "{\"kinds\":[1],\"search\":\"" + q.a + "\"," + limit + "}";
    case Kind::window:
      return "{\"since\":" + std::to_string(q.since) + ",\"until\":" + std::to_string(q.until) + ",\"search\":\"" +
             q.a + "\"," + limit + "}";
    case Kind::newest: return "{\"search\":\"" + q.a + " sort:new\"," + limit + "}";
  }
  return "{}";
}

Filter parse_filter(const Query& q, const Store& store) {
  const json::Value value = must(json::parse(filter_json(q)), "a query's JSON");
  return must(Filter::parse(value, store.settings().indexed_tags, 1000), "the filter " + filter_json(q));
}

// ---------------------------------------------------------------------------
// Building the corpus: store, indexes, references

// The index's writer for the benchmark: one worker with room for a whole
// commit's documents, so that each commit is one segment.
skarvel::IndexWriter benchmark_writer(const skarvel::Index& index) {
  return must(index.writer_with_num_threads(1, size_t{1} << 30), "opening an index writer");
}

void commit_with(skarvel::IndexWriter& writer, const Payload& payload) {
  skarvel::PreparedCommit prepared = must(writer.prepare_commit(), "preparing a commit");
  prepared.set_payload(payload.to_json());
  must(std::move(prepared).commit(), "committing");
}

// The handle on the index in `dir` as the relay opens it, without its
// writer (nothing here commits through it, so it plans no merge).
std::shared_ptr<SearchIndex> open_index(const fs::path& dir, const Config& config, Store& store,
                                        std::optional<IndexerState>* state = nullptr) {
  ActingWriter acting;
  OpenedSearchIndex opened = must(SearchIndex::open(dir.string(), config.search_excluded_kinds, store),
                                  "opening the search index at " + dir.string());
  opened.state.writer.reset();
  if (state) state->emplace(std::move(opened.state));
  return opened.index;
}

// The shares of the 20 segments, as the writer's log merge policy leaves an
// index: 7 of 90 parts, 7 of 50 and 6 of 27, each size more than 2^0.75
// times the next, so that no level holds the 8 segments that would merge
// (from about 430,000 events on; below it every segment counts as 10,000
// documents and the policy merges them).
constexpr uint64_t kSegmentParts[kSegments] = {90, 90, 90, 90, 90, 90, 90, 50, 50, 50,
                                               50, 50, 50, 50, 27, 27, 27, 27, 27, 27};

// The stored events indexed in 20 commits, largest first.
void index_in_segments(const Paths& p, const Config& config, Store& store) {
  std::optional<IndexerState> state;
  std::shared_ptr<SearchIndex> index = open_index(p.segmented(), config, store, &state);
  if (index->indexed_up_to() > 1) die(p.segmented().string() + " already holds an index");
  const uint64_t next = must(current_next_seq(store), "reading next_seq");
  Payload payload{0, Payload::kVersion, state->store, index->excluded_kinds};
  skarvel::IndexWriter writer = benchmark_writer(index->index);
  Txn txn = must(store.begin_read(), "a read transaction");
  uint64_t parts = 0, done = 0;
  for (uint64_t part : kSegmentParts) parts += part;
  uint64_t from = 1;
  for (uint64_t part : kSegmentParts) {
    done += part;
    const uint64_t to = 1 + (next - 1) * done / parts;
    for (uint64_t seq = from; seq < to; ++seq) {
      const std::optional<RecordView> view = must(store.live_record(txn, seq), "reading a record");
      if (!view) continue;
      std::optional<skarvel::IndexDocument> doc = SearchDocument::from_record(*index, seq, *view);
      if (doc) must(writer.add_document(std::move(*doc)), "adding a document");
    }
    payload.next_seq = to;
    commit_with(writer, payload);
    from = to;
  }
  must(std::move(writer).wait_merging_threads(), "closing the writer");
}

// A copy of the 20-segment index merged into one by the engine's merge
// benchmark (the relay's writer merges only by its policy), and the payload
// committed again: the tool's commit leaves none, which the relay would
// take for an index of another store and rebuild.
void merge_copy(const Paths& p, const Config& config, Store& store) {
  fs::copy(p.segmented(), p.merged(), fs::copy_options::recursive);
  Payload payload;
  {
    std::optional<IndexerState> state;
    std::shared_ptr<SearchIndex> index = open_index(p.merged(), config, store, &state);
    payload = Payload{index->indexed_up_to(), Payload::kVersion, state->store, index->excluded_kinds};
  }
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "skarvel-merge-bench";
  const std::string command = "'" + tool.string() + "' --merge-index '" + p.merged().string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) die("the full merge failed: " + command);
  skarvel::Index index = must(skarvel::Index::open_at(p.merged().string()), "opening the merged index");
  skarvel::IndexWriter writer = benchmark_writer(index);
  commit_with(writer, payload);
  must(std::move(writer).wait_merging_threads(), "closing the writer");
}

// FTS5 with term counts (its bm25 reads them): the text, the names, and the
// kind as a word ("k0", "k1") that bm25 weighs 0; optimized into one b-tree.
void build_fts5(const Paths& p, const bench::Corpus& corpus) {
  sqlite3* db = nullptr;
  if (sqlite3_open(p.fts5().c_str(), &db) != SQLITE_OK) die("opening " + p.fts5().string());
  bench::sqlite_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  bench::sqlite_exec(db,
                     "CREATE VIRTUAL TABLE notes USING fts5(text, names, kind, content='', detail=full, "
                     "tokenize='unicode61 remove_diacritics 2')");
  bench::sqlite_exec(db, "INSERT INTO notes(notes, rank) VALUES('rank', 'bm25(1.0, 1.0, 0.0)')");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO notes(rowid, text, names, kind) VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  bench::sqlite_exec(db, "BEGIN");
  for (size_t i = 0; i < corpus.records.size(); ++i) {
    const RecordView view = *Record::decode_header(*corpus.records[i]);
    const std::string names = Record::names_text(view), kind = "k" + std::to_string(view.kind());
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(corpus.texts[i].seq));
    sqlite3_bind_text(insert, 2, corpus.texts[i].text.data(), static_cast<int>(corpus.texts[i].text.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, names.data(), static_cast<int>(names.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  bench::sqlite_exec(db, "COMMIT");
  sqlite3_finalize(insert);
  bench::sqlite_exec(db, "INSERT INTO notes(notes) VALUES('optimize')");
  sqlite3_close(db);
}

// Xapian: the relay analyzer's tokens of the text, those of the names
// prefixed "N", the kind as the boolean term "K0" or "K1", created_at in
// value slot 0; docid = seq.
void build_xapian(const Paths& p, const bench::Corpus& corpus) {
  try {
    Xapian::WritableDatabase db(p.xapian().string(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    db.begin_transaction();
    for (size_t i = 0; i < corpus.records.size(); ++i) {
      const RecordView view = *Record::decode_header(*corpus.records[i]);
      Xapian::Document d;
      for_each_token(corpus.texts[i].text, [&](std::string_view t) {
        d.add_term(std::string(t));
        return true;
      });
      for_each_token(Record::names_text(view), [&](std::string_view t) {
        d.add_term("N" + std::string(t));
        return true;
      });
      d.add_boolean_term("K" + std::to_string(view.kind()));
      d.add_value(0, Xapian::sortable_serialise(static_cast<double>(view.created_at())));
      db.replace_document(static_cast<Xapian::docid>(corpus.texts[i].seq), d);
    }
    db.commit_transaction();
    db.close();
  } catch (const Xapian::Error& e) {
    die("xapian: " + e.get_description());
  }
}

// Builds what the cache lacks, or everything with --rebuild.
void build_cache(const Options& o, const Paths& p) {
  if (fs::exists(p.built()) && !o.rebuild) return;
  std::error_code ec;
  fs::remove_all(p.root, ec);
  fs::create_directories(p.db());
  const auto t0 = Clock::now();
  std::fprintf(stderr, "making and signing %zu events...\n", o.docs);
  bench::Corpus corpus = bench::make_corpus(o.docs, o.seed, bench::Signatures::real);
  if (o.engagement) {
    std::fprintf(stderr, "making and signing %zu engagement events...\n", o.engagement);
    bench::add_engagement(corpus, o.engagement, o.seed);
  }
  const Config config = corpus_config(p);
  {
    std::shared_ptr<Store> store = must(open_database(config), "opening the corpus's store");
    std::fprintf(stderr, "storing them through the writer...\n");
    const bench::Fill fill = bench::fill_through_writer(store, corpus.records, o.window);
    if (fill.errors != 0 || fill.stored != corpus.records.size())
      die(std::to_string(fill.stored) + " of " + std::to_string(corpus.records.size()) + " events stored");
    std::fprintf(stderr, "indexing in %zu segments...\n", kSegments);
    index_in_segments(p, config, *store);
    std::fprintf(stderr, "merging a copy...\n");
    merge_copy(p, config, *store);
    ActingWriter acting;
    must(store->close(), "closing the store");
  }
  std::fprintf(stderr, "FTS5...\n");
  build_fts5(p, corpus);
  // The corpus with engagement is timed beside FTS5 alone.
  if (!o.engagement) {
    std::fprintf(stderr, "Xapian...\n");
    build_xapian(p, corpus);
  }
  save_words(choose_words(corpus, o.seed), p.words());
  std::ofstream built(p.built());
  built << o.docs << " events";
  if (o.engagement) built << " and " << o.engagement << " engagement events";
  built << ", seed " << o.seed << ", built in " << fixed(ms_since(t0) / 1e3, 0) << " s\n";
}

// ---------------------------------------------------------------------------
// Runs of queries: the relay's and the references'

// One query's work, timed by the caller; returns its hits.
using Runner = std::function<size_t(const Query&)>;

struct Timed {
  std::vector<double> ms;
  uint64_t hits = 0;
  double p50() const { return percentile(ms, 0.50); }
  double p99() const { return percentile(ms, 0.99); }
  double hits_each() const { return ms.empty() ? NAN : static_cast<double>(hits) / static_cast<double>(ms.size()); }
};

// `count` queries of the kind on `threads` threads at once, each thread
// making its runner with `make` and running its share after one untimed
// query of each of its words (warm).
Timed run_timed(Kind kind, size_t count, size_t threads, const Words& w, size_t docs,
                const std::function<Runner()>& make) {
  std::vector<Timed> per(threads);
  std::vector<std::thread> running;
  for (size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      Runner run = make();
      const size_t share = count / threads + (t < count % threads ? 1 : 0);
      std::vector<Query> mine;
      for (size_t i = 0; i < share; ++i) mine.push_back(query_of(kind, t + i * threads, w, docs));
      // Warm: each distinct query once (the list repeats once the words run out).
      std::set<std::string> warmed;
      for (const Query& q : mine)
        if (warmed.insert(filter_json(q)).second) run(q);
      for (const Query& q : mine) {
        const auto t0 = Clock::now();
        per[t].hits += run(q);
        per[t].ms.push_back(ms_since(t0));
      }
    });
  }
  for (auto& t : running) t.join();
  Timed all;
  for (const Timed& x : per) {
    all.ms.insert(all.ms.end(), x.ms.begin(), x.ms.end());
    all.hits += x.hits;
  }
  return all;
}

// The relay: a read transaction, then the search through the port.
Runner relay_runner(const Store& store, const SearchPort& port) {
  return [&store, &port](const Query& q) -> size_t {
    const Filter filter = parse_filter(q, store);
    Txn txn = must(store.begin_read(), "a read transaction");
    const auto hits = port.search(store, txn, filter, kLimit, unix_now());
    if (!hits) die("a search failed: " + hits.error().one_line());
    return hits->size();
  };
}

// The hits' records read back by seq, as the relay's REQ would send them.
size_t read_back(const Store& store, const std::vector<uint64_t>& seqs) {
  Txn txn = must(store.begin_read(), "a read transaction");
  size_t found = 0;
  for (uint64_t seq : seqs) found += must(store.live_record(txn, seq), "reading a hit back").has_value();
  return found;
}

std::string fts5_match(const Query& q) {
  const auto col = [](const char* c, const std::string& w) { return std::string(c) + " : \"" + w + "\""; };
  switch (q.kind) {
    case Kind::common:
    case Kind::rare:
    case Kind::window:
    case Kind::newest:
    case Kind::top:
    case Kind::hot:
    case Kind::count: return col("text", q.a);
    case Kind::two: return col("text", q.a) + " AND " + col("text", q.b);
    case Kind::excluded: return col("text", q.a) + " NOT " + col("text", q.b);
    case Kind::autocomplete: return "names : \"" + q.a + "\" * AND kind : \"k0\"";
    case Kind::kinds: return col("text", q.a) + " AND kind : \"k1\"";
  }
  return "";
}

// FTS5 on a connection of its own: ORDER BY rank LIMIT 20, the window as a
// rowid range (seq follows created_at in this corpus), "sort:new" as
// ORDER BY rowid DESC.
// A read-only connection of its own to the FTS5 reference.
std::shared_ptr<sqlite3> open_fts5_reader(const Paths& p) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.fts5().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("opening " + p.fts5().string());
  return std::shared_ptr<sqlite3>(db, sqlite3_close);
}

std::shared_ptr<sqlite3_stmt> prepare_fts5(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(std::string("sqlite: ") + sqlite3_errmsg(db));
  return std::shared_ptr<sqlite3_stmt>(s, sqlite3_finalize);
}

Runner fts5_runner(const Store& store, const Paths& p) {
  std::shared_ptr<sqlite3> hold = open_fts5_reader(p);
  const auto prepare = [db = hold.get()](const char* sql) { return prepare_fts5(db, sql); };
  auto by_rank = prepare("SELECT rowid FROM notes WHERE notes MATCH ?1 ORDER BY rank LIMIT 20");
  auto windowed = prepare(
      "SELECT rowid FROM notes WHERE notes MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rank LIMIT 20");
  auto newest = prepare("SELECT rowid FROM notes WHERE notes MATCH ?1 ORDER BY rowid DESC LIMIT 20");
  return [&store, hold, by_rank, windowed, newest](const Query& q) -> size_t {
    sqlite3_stmt* s = (q.kind == Kind::window ? windowed : q.kind == Kind::newest ? newest : by_rank).get();
    const std::string match = fts5_match(q);
    sqlite3_bind_text(s, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    if (q.kind == Kind::window) {
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(q.since - kFirstCreatedAt + 1));
      sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(q.until - kFirstCreatedAt + 1));
    }
    std::vector<uint64_t> seqs;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) seqs.push_back(static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
    if (rc != SQLITE_DONE) die(std::string("fts5 query: ") + match);
    sqlite3_reset(s);
    return read_back(store, seqs);
  };
}

// Xapian on a database handle of its own: BM25Weight(1.2, 0, 1, 0.75, 0)
// top 20; the window a value range over created_at; "sort:new" descending
// docids under BoolWeight (seq follows created_at); autocomplete a wildcard
// over the names' terms.
Runner xapian_runner(const Store& store, const Paths& p) {
  auto db = std::make_shared<Xapian::Database>(p.xapian().string());
  return [&store, db](const Query& q) -> size_t {
    try {
      const auto term = [](const std::string& w) {
        std::string t;
        for_each_token(w, [&](std::string_view token) {
          t = token;
          return false;
        });
        return Xapian::Query(t);
      };
      Xapian::Query query;
      switch (q.kind) {
        case Kind::common:
        case Kind::rare:
        case Kind::newest:
        case Kind::top:
        case Kind::hot:
        case Kind::count: query = term(q.a); break;
        case Kind::two: query = Xapian::Query(Xapian::Query::OP_AND, term(q.a), term(q.b)); break;
        case Kind::excluded: query = Xapian::Query(Xapian::Query::OP_AND_NOT, term(q.a), term(q.b)); break;
        case Kind::autocomplete:
          query = Xapian::Query(Xapian::Query::OP_FILTER, Xapian::Query(Xapian::Query::OP_WILDCARD, "N" + q.a),
                                Xapian::Query("K0"));
          break;
        case Kind::kinds: query = Xapian::Query(Xapian::Query::OP_FILTER, term(q.a), Xapian::Query("K1")); break;
        case Kind::window:
          query = Xapian::Query(Xapian::Query::OP_FILTER, term(q.a),
                                Xapian::Query(Xapian::Query::OP_VALUE_RANGE, 0, Xapian::sortable_serialise(q.since),
                                              Xapian::sortable_serialise(q.until)));
          break;
      }
      Xapian::Enquire enquire(*db);
      enquire.set_query(query);
      if (q.kind == Kind::newest) {
        enquire.set_weighting_scheme(Xapian::BoolWeight());
        enquire.set_docid_order(Xapian::Enquire::DESCENDING);
      } else {
        enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
      }
      std::vector<uint64_t> seqs;
      const Xapian::MSet mset = enquire.get_mset(0, kLimit);
      for (auto it = mset.begin(); it != mset.end(); ++it) seqs.push_back(*it);
      return read_back(store, seqs);
    } catch (const Xapian::Error& e) {
      die("xapian: " + e.get_description());
    }
  };
}

// The floor: a relay without an index tests the search on every stored
// record; the newest 20 matches are the answer.
size_t floor_search(const Store& store, const Filter& filter) {
  Txn txn = must(store.begin_read(), "a read transaction");
  RecordReader reader = must(RecordReader::open(store, txn), "a record reader");
  const uint64_t next = must(next_seq_in(store, txn), "reading next_seq");
  std::vector<std::pair<uint32_t, uint64_t>> matches;  // (created_at, seq)
  for (uint64_t seq = 1; seq < next; ++seq) {
    const std::optional<RecordView> view = must(reader.read(seq), "reading a record");
    if (view && filter.matches(*view)) matches.emplace_back(view->created_at(), seq);
  }
  const size_t kept = std::min<size_t>(matches.size(), kLimit);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<ptrdiff_t>(kept), matches.end(), std::greater<>());
  return kept;
}

// ---------------------------------------------------------------------------
// The report

struct StateRun {
  std::string name;  // "20 segments", "merged"
  std::map<std::pair<Kind, size_t>, Timed> by;  // (kind, threads)
  Timed mix(size_t threads) const {
    Timed all;
    for (const auto& [key, t] : by)
      if (key.second == threads) {
        all.ms.insert(all.ms.end(), t.ms.begin(), t.ms.end());
        all.hits += t.hits;
      }
    return all;
  }
};

struct References {
  std::map<std::pair<Kind, size_t>, Timed> fts5, xapian;
  static Timed mix(const std::map<std::pair<Kind, size_t>, Timed>& by, size_t threads) {
    Timed all;
    for (const auto& [key, t] : by)
      if (key.second == threads) all.ms.insert(all.ms.end(), t.ms.begin(), t.ms.end());
    return all;
  }
};

constexpr size_t kThreadCounts[] = {1, 8};

StateRun measure_state(const std::string& name, const Options& o, const Words& w, const Store& store,
                       const SearchPort& port) {
  StateRun r{name, {}};
  for (size_t threads : kThreadCounts)
    for (Kind kind : kKinds) {
      std::fprintf(stderr, "%s, %zu thread(s): %s...\n", name.c_str(), threads, name_of(kind));
      r.by[{kind, threads}] =
          run_timed(kind, o.queries, threads, w, o.docs, [&] { return relay_runner(store, port); });
    }
  return r;
}

void print_state(const StateRun& r, const References& refs, double floor_p50) {
  for (size_t threads : kThreadCounts) {
    const std::string at = "[" + r.name + ", " + std::to_string(threads) + (threads == 1 ? " thread] " : " threads] ");
    for (Kind kind : kKinds) {
      const Timed& t = r.by.at({kind, threads});
      const Timed& f = refs.fts5.at({kind, threads});
      const Timed& x = refs.xapian.at({kind, threads});
      const std::string beside = "FTS5 " + ms(f.p99()) + ", Xapian " + ms(x.p99()) + "; hits " +
                                 fixed(t.hits_each(), 1) + " (FTS5 " + fixed(f.hits_each(), 1) + ", Xapian " +
                                 fixed(x.hits_each(), 1) + ")";
      figure(at + name_of(kind) + ": p50", ms(t.p50()), "", "FTS5 " + ms(f.p50()) + ", Xapian " + ms(x.p50()));
      // A run that finds nothing where the references find something is
      // no figure to judge.
      const bool empty = t.hits == 0 && f.hits + x.hits > 0;
      const auto judge = [&](const std::string& target, double value, double bound) {
        return empty ? target + ": n/a, no hits" : judged(target, value, bound);
      };
      std::string target;
      if (kind == Kind::common) target = judge("< 5 ms", t.p99(), 5);
      figure(at + name_of(kind) + ": p99", ms(t.p99()), target, beside);
      const double worst = t.p99() / std::min(f.p99(), x.p99());
      if (kind == Kind::common || kind == Kind::rare) {
        const double bound = kind == Kind::common ? 0.5 : 1.0;
        figure(at + name_of(kind) + ": p99 over the faster reference's", fixed(worst, 2) + "x",
               judge(std::string("<= ") + (kind == Kind::common ? "0.5x" : "1x"), worst, bound),
               "(over FTS5's " + fixed(t.p99() / f.p99(), 2) + "x, Xapian's " + fixed(t.p99() / x.p99(), 2) + "x)");
      }
      if (kind == Kind::rare) {
        const double speedup = floor_p50 / t.p50();
        figure(at + "rare word: the floor's p50 over this p50", fixed(speedup, 0) + "x",
               std::string(">= 100x: ") +
                   (empty ? "n/a, no hits" : std::isnan(speedup) ? "n/a" : speedup >= 100 ? "met" : "missed"),
               "(floor " + ms(floor_p50) + ")");
      }
    }
    const Timed mix = r.mix(threads);
    const Timed fmix = References::mix(refs.fts5, threads), xmix = References::mix(refs.xapian, threads);
    const auto judge = [&](const std::string& target, double value, double bound) {
      return mix.hits == 0 ? target + ": n/a, no hits" : judged(target, value, bound);
    };
    figure(at + "the mix: p50", ms(mix.p50()), "", "FTS5 " + ms(fmix.p50()) + ", Xapian " + ms(xmix.p50()));
    figure(at + "the mix: p99", ms(mix.p99()), judge("< 20 ms", mix.p99(), 20),
           "FTS5 " + ms(fmix.p99()) + ", Xapian " + ms(xmix.p99()));
    const double worst = mix.p99() / std::min(fmix.p99(), xmix.p99());
    figure(at + "the mix: p99 over the faster reference's", fixed(worst, 2) + "x", judge("<= 0.5x", worst, 0.5),
           "(over FTS5's " + fixed(mix.p99() / fmix.p99(), 2) + "x, Xapian's " + fixed(mix.p99() / xmix.p99(), 2) +
               "x)");
    if (mix.hits == 0)
      std::printf("%sNOTE: the relay's searches returned no hits at all (is the search run built?)\n", at.c_str());
  }
}

// ---------------------------------------------------------------------------
// With engagement: the ranked sorts with a word and the COUNTs

// The relay's COUNT of a word search through the port, every match's seq
// gathered as the COUNT task gathers them; returns the count. The first
// error is kept in `failed` and the query counts nothing. One thread.
Runner count_runner(const Store& store, const SearchPort& port, std::string& failed) {
  return [&store, &port, &failed](const Query& q) -> size_t {
    const Filter filter = parse_filter(q, store);
    Txn txn = must(store.begin_read(), "a read transaction");
    absl::flat_hash_set<uint64_t> seqs;
    if (const Status counted = port.add_search_matches(store, txn, filter, seqs); !counted) {
      if (failed.empty()) failed = counted.error().one_line();
      return 0;
    }
    return seqs.size();
  };
}

// FTS5's count(*) of the same MATCH; returns the count.
Runner fts5_count_runner(const Paths& p) {
  std::shared_ptr<sqlite3> hold = open_fts5_reader(p);
  std::shared_ptr<sqlite3_stmt> counting = prepare_fts5(hold.get(), "SELECT count(*) FROM notes WHERE notes MATCH ?1");
  return [hold, counting](const Query& q) -> size_t {
    sqlite3_stmt* s = counting.get();
    const std::string match = fts5_match(q);
    sqlite3_bind_text(s, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_ROW) die(std::string("fts5 count: ") + match);
    const auto n = static_cast<size_t>(sqlite3_column_int64(s, 0));
    sqlite3_reset(s);
    return n;
  };
}

// How the ranked runs of a kind were answered, over its first queries.
struct Routes {
  std::map<RankedRoute, size_t> taken;
  uint64_t matches = 0, candidates = 0;
  size_t runs = 0;
};

Routes ranked_routes(Kind kind, size_t runs, const Words& w, size_t docs, const Store& store,
                     const SearchIndex& index) {
  Routes r;
  for (size_t i = 0; i < runs; ++i) {
    const Filter filter = parse_filter(query_of(kind, i, w, docs), store);
    Txn txn = must(store.begin_read(), "a read transaction");
    SearchRunStats stats;
    must(run_search(index, store, txn, filter, kLimit, unix_now(), stats), "a ranked search");
    ++r.taken[stats.ranked];
    r.matches += stats.matches;
    r.candidates += stats.candidates;
    ++r.runs;
  }
  return r;
}

std::string routes_text(const Routes& r) {
  const auto name = [](RankedRoute route) {
    switch (route) {
      case RankedRoute::none: return "none";
      case RankedRoute::walk: return "walk";
      case RankedRoute::scored: return "scored";
      case RankedRoute::newest: return "newest";
    }
    return "?";
  };
  std::string out = "routes of " + std::to_string(r.runs) + ":";
  for (const auto& [route, n] : r.taken) out += std::string(" ") + name(route) + " " + std::to_string(n);
  // The store shortcut ("none") counts no matches.
  const auto shortcut = r.taken.find(RankedRoute::none);
  const size_t indexed = r.runs - (shortcut == r.taken.end() ? 0 : shortcut->second);
  const double runs = static_cast<double>(std::max<size_t>(indexed, 1));
  return out + "; the " + std::to_string(indexed) + " through the index: matches " +
         fixed(static_cast<double>(r.matches) / runs, 0) + ", candidates " +
         fixed(static_cast<double>(r.candidates) / runs, 0) + " on average";
}

// Each distinct word to count, counted untimed by the relay and by FTS5.
struct CountCheck {
  size_t words = 0, equal = 0;
  std::string first_difference;
};

CountCheck compare_counts(const Words& w, size_t docs, const Runner& relay, const Runner& fts5) {
  CountCheck c;
  for (size_t i = 0; i < std::min<size_t>(w.counted.size(), 20); ++i) {
    const Query q = query_of(Kind::count, i, w, docs);
    const size_t ours = relay(q), theirs = fts5(q);
    ++c.words;
    if (ours == theirs) ++c.equal;
    else if (c.first_difference.empty())
      c.first_difference = q.a + ": " + std::to_string(ours) + " beside FTS5's " + std::to_string(theirs);
  }
  return c;
}

// The corpus with engagement, in both states on 1 thread: the ranked sorts
// with one common word and the COUNTs, each beside what stands by it.
void engaged_run(const Options& o, const Paths& p, const Config& config, Store& store, const Words& w) {
  std::fprintf(stderr, "FTS5's counts...\n");
  const Timed fts5 = run_timed(Kind::count, o.fts5_queries, 1, w, o.docs, [&] { return fts5_count_runner(p); });
  for (const auto& [state, dir] : {std::pair<std::string, fs::path>{"20", p.segmented()}, {"merged", p.merged()}}) {
    std::shared_ptr<SearchIndex> index = open_index(dir, config, store);
    const size_t segments = index->reader.searcher()->num_segments();
    const std::string name = state == "merged" ? "merged" : std::to_string(segments) + " segments";
    const std::string at = "[" + name + ", 1 thread] ";
    std::printf("%s: %zu segments, indexed up to seq %llu\n", name.c_str(), segments,
                static_cast<unsigned long long>(index->indexed_up_to()));
    for (Kind kind : kRankedKinds) {
      std::fprintf(stderr, "%s: %s...\n", name.c_str(), name_of(kind));
      const Timed t = run_timed(kind, o.ranked_queries, 1, w, o.docs, [&] { return relay_runner(store, *index); });
      const Routes routes = ranked_routes(kind, std::min<size_t>(o.ranked_queries, 50), w, o.docs, store, *index);
      figure(at + name_of(kind) + ": p50", ms(t.p50()));
      figure(at + name_of(kind) + ": p99", ms(t.p99()),
             t.hits == 0 ? "< 20 ms: n/a, no hits" : judged("< 20 ms", t.p99(), 20),
             "hits " + fixed(t.hits_each(), 1) + "; " + routes_text(routes));
    }
    std::fprintf(stderr, "%s: %s...\n", name.c_str(), name_of(Kind::count));
    std::string failed;
    const Timed t =
        run_timed(Kind::count, o.ranked_queries, 1, w, o.docs, [&] { return count_runner(store, *index, failed); });
    const Runner relay = count_runner(store, *index, failed);
    const CountCheck check = compare_counts(w, o.docs, relay, fts5_count_runner(p));
    const std::string what = at + name_of(Kind::count);
    if (!failed.empty()) {
      figure(what + ": p99", "n/a", "< 20 ms: n/a, failed", "FTS5 count(*) " + ms(fts5.p99()));
      std::printf("%sNOTE: the relay's COUNT failed: %s\n", at.c_str(), failed.c_str());
      continue;
    }
    figure(what + ": p50", ms(t.p50()), "", "FTS5 count(*) " + ms(fts5.p50()));
    figure(what + ": p99", ms(t.p99()), judged("< 20 ms", t.p99(), 20),
           "FTS5 count(*) " + ms(fts5.p99()) + "; counted " + fixed(t.hits_each(), 0) + " each (FTS5 " +
               fixed(fts5.hits_each(), 0) + ")");
    figure(what + ": p99 over FTS5's", fixed(t.p99() / fts5.p99(), 2) + "x");
    std::printf("%sCOUNT equal to FTS5's count(*) on %zu of %zu words%s\n", at.c_str(), check.equal, check.words,
                check.first_difference.empty() ? "" : ("; first difference " + check.first_difference).c_str());
  }
}

// ---------------------------------------------------------------------------
// Cold: a fresh process's first queries

// The child: opens the store and the one index, then times the first query
// of each kind; prints "cold <kind number> <ms>" lines and "cold open <ms>".
int cold_child(const Options& o, const Paths& p) {
  const auto t0 = Clock::now();
  const Config config = corpus_config(p);
  std::shared_ptr<Store> store = must(open_database_read_only(config), "opening the store");
  std::shared_ptr<SearchIndex> index =
      open_index(o.cold_child == "merged" ? p.merged() : p.segmented(), config, *store);
  std::printf("cold open %.3f\n", ms_since(t0));
  const Words w = load_words(p.words());
  Runner run = relay_runner(*store, *index);
  size_t i = 0;
  for (Kind kind : kKinds) {
    const auto q0 = Clock::now();
    run(query_of(kind, 7 + i++, w, o.docs));
    std::printf("cold %d %.3f\n", static_cast<int>(kind), ms_since(q0));
  }
  return 0;
}

struct Cold {
  double open_ms = NAN;
  std::map<int, std::vector<double>> first_ms;  // by kind, one a run
};

Cold run_cold(const Options& o, const std::string& state) {
  Cold c;
  std::vector<double> opens;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (size_t r = 0; r < o.cold_runs; ++r) {
    const std::string command = "'" + self + "' --docs " + std::to_string(o.docs) + " --seed " +
                                std::to_string(o.seed) + " --cache '" + o.cache.string() + "' --cold-child " + state;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) die("couldn't start " + command);
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
      int kind = 0;
      double v = 0;
      if (std::sscanf(line, "cold open %lf", &v) == 1) opens.push_back(v);
      else if (std::sscanf(line, "cold %d %lf", &kind, &v) == 2) c.first_ms[kind].push_back(v);
    }
    if (::pclose(pipe) != 0) die("the cold run failed: " + command);
  }
  c.open_ms = percentile(opens, 0.5);
  return c;
}

void print_cold(const std::string& state, const Cold& c, const StateRun& warm, size_t runs) {
  const std::string at = "[" + state + ", cold] ";
  figure(at + "store and index opened", ms(c.open_ms), "", "(median of " + std::to_string(runs) + " processes)");
  for (Kind kind : kKinds) {
    const auto it = c.first_ms.find(static_cast<int>(kind));
    const double v = it == c.first_ms.end() ? NAN : percentile(it->second, 0.5);
    figure(at + name_of(kind) + ": first query", ms(v), "",
           "(median of the processes; warm p50 " + ms(warm.by.at({kind, 1}).p50()) + ")");
  }
}

// ---------------------------------------------------------------------------
// A profile's run: the relay's queries of one kind alone, nothing else timed
// beside them, so that a profiler attached to the process sees the search.

// Every kind a profile's run can take.
constexpr Kind kProfiledKinds[] = {Kind::common, Kind::rare,  Kind::two, Kind::excluded, Kind::autocomplete, Kind::kinds,
                                   Kind::window, Kind::newest, Kind::top, Kind::hot,     Kind::count};

Kind profile_kind(const std::string& key) {
  for (Kind k : kProfiledKinds)
    if (key == key_of(k)) return k;
  die("no query kind " + key);
}

int profile_run(const Options& o, const Paths& p) {
  const Kind kind = profile_kind(o.profile);
  if ((kind == Kind::top || kind == Kind::hot || kind == Kind::count) && !o.engagement)
    die(std::string("--profile ") + key_of(kind) + " searches the corpus with engagement: give --engagement");
  const Config config = corpus_config(p);
  std::shared_ptr<Store> store = must(open_database_read_only(config), "opening the store");
  const Words w = load_words(p.words());
  std::shared_ptr<SearchIndex> index =
      open_index(o.profile_state == "merged" ? p.merged() : p.segmented(), config, *store);
  const std::string at = "[profile: " + std::to_string(index->reader.searcher()->num_segments()) + " segments, " +
                         std::to_string(o.profile_threads) + " thread(s)] ";
  std::string failed;
  const Timed t = run_timed(kind, o.queries, o.profile_threads, w, o.docs, [&]() -> Runner {
    if (kind == Kind::count) return count_runner(*store, *index, failed);
    return relay_runner(*store, *index);
  });
  if (!failed.empty()) die("a COUNT failed: " + failed);
  figure(at + name_of(kind) + ": p50", ms(t.p50()));
  figure(at + name_of(kind) + ": p99", ms(t.p99()), "", "hits " + fixed(t.hits_each(), 1) + " each");
  return 0;
}

// ---------------------------------------------------------------------------

Options parse(int argc, char** argv) {
  Options o;
  bench::Args args("kavro-search-run-bench",
                   "The relay's search run in 20 segments and merged, warm at 1 and 8 threads and cold, beside the "
                   "floor, FTS5 and Xapian.");
  args.integer("--docs", &o.docs, "events in the corpus", 1000)
      .integer("--seed", &o.seed, "the events' seed")
      .text("--cache", &o.cache, "the corpus is kept in a directory under it")
      .flag("--rebuild", &o.rebuild, "build the corpus again")
      .integer("--queries", &o.queries, "timed relay queries of each kind at each thread count", 8)
      .integer("--reference-queries", &o.reference_queries, "timed Xapian queries of each kind", 8)
      .integer("--fts5-queries", &o.fts5_queries, "timed FTS5 queries of each kind", 8)
      .flag("--build-only", &o.build_only, "build the corpus when the cache lacks it, then stop")
      .integer("--floor-runs", &o.floor_runs, "runs of the floor", 1)
      .integer("--cold-runs", &o.cold_runs, "fresh processes for the cold figures", 1)
      .integer("--window", &o.window, "writes in flight while filling", 1)
      .integer("--engagement", &o.engagement,
               "engagement events on the notes: a corpus of its own, timed on the ranked sorts and COUNTs")
      .integer("--ranked-queries", &o.ranked_queries, "with --engagement, timed queries of each kind", 8)
      .text("--cold-child", &o.cold_child, "(internal) time a fresh process's first queries", {"20", "merged"})
      .text("--profile", &o.profile, "run only the relay's queries of this kind (--queries of them), for a profiler",
            [] {
              std::vector<std::string> keys;
              for (Kind k : kProfiledKinds) keys.push_back(key_of(k));
              return keys;
            }())
      .text("--profile-state", &o.profile_state, "the state a profile's run searches", {"20", "merged"})
      .integer("--profile-threads", &o.profile_threads, "the threads a profile's run searches on at once", 1, 64);
  args.parse(argc, argv);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // SQLite's memory statistics take a process-wide mutex on every
  // allocation, which would serialise FTS5's eight querying threads.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) die("sqlite3_config(SQLITE_CONFIG_MEMSTATUS) failed");
  const Paths p = paths_of(o);
  if (!o.cold_child.empty()) return cold_child(o, p);
  if (!o.profile.empty()) {
    if (!fs::exists(p.built())) die("no corpus at " + p.root.string() + " to profile: build it first (--build-only)");
    return profile_run(o, p);
  }

  const auto t0 = Clock::now();
  build_cache(o, p);
  std::ifstream built(p.built());
  std::string how;
  std::getline(built, how);
  std::printf("kavro-search-run-bench: corpus %s (%s), ready in %.0f s\n", p.root.c_str(), how.c_str(),
              ms_since(t0) / 1e3);
  if (o.build_only) return 0;

  const Config config = corpus_config(p);
  std::shared_ptr<Store> store = must(open_database_read_only(config), "opening the store");
  const Words w = load_words(p.words());
  std::printf("query words: %zu common (in 5%% to 50%% of the events), %zu rare, %zu name prefixes, %zu to count;"
              " limit %llu\n",
              w.common.size(), w.rare.size(), w.prefixes.size(), w.counted.size(),
              static_cast<unsigned long long>(kLimit));
  if (o.engagement) {
    engaged_run(o, p, config, *store, w);
    std::printf("whole run %.0f s\n", ms_since(t0) / 1e3);
    return 0;
  }

  std::fprintf(stderr, "the references...\n");
  References refs;
  for (size_t threads : kThreadCounts)
    for (Kind kind : kKinds) {
      refs.fts5[{kind, threads}] =
          run_timed(kind, o.fts5_queries, threads, w, o.docs, [&] { return fts5_runner(*store, p); });
      refs.xapian[{kind, threads}] =
          run_timed(kind, o.reference_queries, threads, w, o.docs, [&] { return xapian_runner(*store, p); });
    }
  std::fprintf(stderr, "the floor...\n");
  std::vector<double> floor_ms;
  for (size_t r = 0; r < o.floor_runs; ++r) {
    const Filter filter = parse_filter(query_of(Kind::rare, r, w, o.docs), *store);
    const auto f0 = Clock::now();
    floor_search(*store, filter);
    floor_ms.push_back(ms_since(f0));
  }
  const double floor_p50 = percentile(floor_ms, 0.5);
  figure("the floor: a rare word tested on every stored record", ms(floor_p50), "",
         "(median of " + std::to_string(o.floor_runs) + " runs)");

  for (const auto& [state, dir] : {std::pair<std::string, fs::path>{"20", p.segmented()}, {"merged", p.merged()}}) {
    StateRun run;
    std::string name;
    {
      std::shared_ptr<SearchIndex> index = open_index(dir, config, *store);
      const size_t segments = index->reader.searcher()->num_segments();
      name = state == "merged" ? "merged" : std::to_string(segments) + " segments";
      std::printf("%s: %zu segments, indexed up to seq %llu\n", name.c_str(), segments,
                  static_cast<unsigned long long>(index->indexed_up_to()));
      if (state != "merged" && segments != kSegments)
        std::printf("NOTE: the writer's policy merged the segments of a corpus this small\n");
      run = measure_state(name, o, w, *store, *index);
    }
    print_state(run, refs, floor_p50);
    print_cold(name, run_cold(o, state), run, o.cold_runs);
  }
  std::printf("whole run %.0f s\n", ms_since(t0) / 1e3);
  return 0;
}
