// Searches over the notes' texts (skarvel_notes_bench.h), the engine's index
// merged into one segment and in 20, beside the same run's references on
// the same queries: Xapian (glass, BM25Weight(1.2, 0, 1, 0.75, 0), the relay
// analyzer's tokens one posting each, skarvel_xapian_bench.h) and SQLite
// FTS5 (detail=full, optimized into one B-tree, ORDER BY rank LIMIT 20),
// and the floor of every match scored through the same weight's for_each
// into a heap of 20.
//
// Query classes: a single common term, a rare term, two-term AND, two-term
// OR, three-term OR and AND_NOT, common terms being those in 5% to 50% of
// the notes; modes top-20, count only and top-20 with the exact count; 1
// and 8 querying threads, each query on its caller's thread. Latencies p50
// and p99, warm (every query run once before the timed samples), beside the
// targets. Then the documents block-WAND scores on the OR classes beside
// the floor's (block_wand's statistics), and cold top-20 runs: the index
// files synced and dropped from the page cache (posix_fadvise DONTNEED)
// before each, the reader or database opened again.
//
// FTS5 runs without SQLite's memory statistics (a process-wide mutex on
// every allocation, which serialised its eight querying threads), and, 50
// to 1000 times slower than the others on common terms, with fewer timed
// runs (--fts5-samples); its p99 is then near its slowest run.
//
//   skarvel-search-bench [--docs N] [--seed N] [--segments N] [--queries N] [--samples N]
//                        [--fts5-samples N] [--cold-samples N] [--profile-or] [--profile-or3]
//                        [--profile-and]
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/term.h>

#include "bench_args.h"
#include "bench_util.h"
#include "skarvel/src/collector/top_docs.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/query/block_wand.h"
#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/boolean_weight.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/src/reader/index_reader.h"
#include "fts5_reference.h"
#include "skarvel_index_bench.h"
#include "skarvel_notes_bench.h"
#include "skarvel_xapian_bench.h"

namespace {

using namespace skarvel;
using namespace kavro::bench;

constexpr Field kBody = 0;  // text_schema()'s one field
// The FTS5 statement spells out its own LIMIT 20, as do the mode names and the report headings, so
// a change here has to be made there too.
constexpr size_t kTop = 20;
// Must stay in ascending order: back() is taken as the largest count and decides how many Xapian
// and FTS5 handles are opened, one for each querying thread.
constexpr std::array<size_t, 2> kThreads = {1, 8};

// --- Queries --------------------------------------------------------------

enum class Shape { Term, And, Or, AndNot };  // AndNot: the first term without the second

// The order of the terms matters for AndNot alone, where the first is kept and the second
// excluded. Term reads only the first.
struct QuerySpec {
  Shape shape;
  std::vector<std::string> terms;
};

struct QueryClass {
  const char* name;
  std::vector<QuerySpec> queries;
  double p99_target_ms = 0;       // 0: none
  double reference_ratio = 0;     // the top-20 p99 at most this times Xapian's and FTS5's; 0: none
  bool wand = false;              // a union of common terms: block-WAND weighed against the floor
};

// The notes holding each plain lowercase token of at least two letters,
// from the relay analyzer's tokens.
std::vector<std::pair<std::string, uint32_t>> doc_freqs(const std::vector<Note>& notes) {
  // Gives the frequencies that sort terms into common and rare. They are counted from the tokens
  // in memory, before any index exists.
  RelayLikeTokenizer analyzer;
  std::unordered_map<std::string, uint32_t> df;
  std::vector<std::string> seen;
  for (const Note& note : notes) {
    seen.clear();
    std::unique_ptr<TokenStream> tokens = analyzer.token_stream(note.text);
    while (tokens->advance()) seen.push_back(tokens->token().text);
    // Sorting and removing repeats makes a term count once per note however often it occurs there,
    // so the result is a document frequency and not an occurrence count.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const std::string& t : seen) ++df[t];
  }
  std::vector<std::pair<std::string, uint32_t>> out;
  for (auto& [t, n] : df) {
    // Only a to z get through, which also means the terms can be put in FTS5's quotes without
    // escaping.
    if (t.size() >= 2 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      out.emplace_back(t, n);
  }
  // A hash map has no dependable order, and draw() picks terms by position. Sorting here is what
  // makes the same seed give the same queries.
  std::sort(out.begin(), out.end());
  return out;
}

// The terms whose notes are [lo, hi] of them.
std::vector<std::string> terms_between(const std::vector<std::pair<std::string, uint32_t>>& df, double lo,
                                       double hi) {
  std::vector<std::string> out;
  for (const auto& [t, n] : df)
    if (n >= lo && n <= hi) out.push_back(t);
  return out;
}

// `k` distinct terms of `pool` at random. REQUIRES: pool.size() >= k.
std::vector<std::string> draw(const std::vector<std::string>& pool, size_t k, std::mt19937_64& rng) {
  // A repeated term is drawn again, so a pool with fewer than k terms would loop for ever. The
  // check in make_classes for three common terms and one rare one covers the largest k used with
  // each pool.
  std::vector<std::string> out;
  while (out.size() < k) {
    const std::string& t = pool[rng() % pool.size()];
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<QueryClass> make_classes(const std::vector<Note>& notes, size_t per_class, uint64_t seed) {
  const auto df = doc_freqs(notes);
  const double n = static_cast<double>(notes.size());
  // For 1,000,000 notes these are terms in 50,000 to 500,000 of them.
  const std::vector<std::string> common = terms_between(df, 0.05 * n, 0.5 * n);
  // For 1,000,000 notes these are terms in 100 to 500 of them. The minimums matter for small runs:
  // with 1000 notes the limits would be 0.1 and 0.5, and become 1 and 2.
  const std::vector<std::string> rare = terms_between(df, std::max(1.0, n / 10000), std::max(2.0, n / 2000));
  if (common.size() < 3 || rare.empty()) {
    std::fprintf(stderr, "%s: %zu common and %zu rare terms: too few notes\n", program_invocation_short_name,
                 common.size(), rare.size());
    std::exit(2);
  }
  // One generator runs through the classes in turn, so reordering them or changing the number of
  // queries changes the terms drawn for the later ones.
  std::mt19937_64 rng(seed);
  const auto queries = [&](Shape shape, const std::vector<std::string>& pool, size_t k) {
    std::vector<QuerySpec> out;
    for (size_t i = 0; i < per_class; ++i) out.push_back({shape, draw(pool, k, rng)});
    return out;
  };
  std::vector<QueryClass> classes;
  // The position of each class is part of the interface: the --profile flags in main pick 2, 3 and
  // 4 from this list. The figures after the queries are the p99 target in ms and the allowed ratio
  // to the references, so this class wants under 2 ms and at most half of Xapian's and FTS5's p99.
  classes.push_back({"common term", queries(Shape::Term, common, 1), 2, 0.5});
  classes.push_back({"rare term", queries(Shape::Term, rare, 1), 0, 1});
  classes.push_back({"two-term AND", queries(Shape::And, common, 2), 5, 0.5});
  // The last field marks a union for wand_scored, which needs a boolean weight made of term
  // clauses; setting it on a single-term class would make its cast throw.
  classes.push_back({"two-term OR", queries(Shape::Or, common, 2), 0, 0.5, true});
  classes.push_back({"three-term OR", queries(Shape::Or, common, 3), 8, 0, true});
  classes.push_back({"AND_NOT", queries(Shape::AndNot, common, 2), 0, 0.5});
  std::fprintf(stderr, "%zu common terms (5%% to 50%% of the notes), %zu rare ones\n", common.size(), rare.size());
  return classes;
}

enum class Mode { Top, Count, TopAndCount };
// Table uses each mode's integer value as an index and this array's size as the stride, so the
// array must list every enumerator and the enumerators must keep their default values from 0.
constexpr std::array<Mode, 3> kModes = {Mode::Top, Mode::Count, Mode::TopAndCount};
const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Top: return "top-20";
    case Mode::Count: return "count only";
    case Mode::TopAndCount: return "top-20 + exact count";
  }
  return "?";
}

// --- The engine -----------------------------------------------------------

std::unique_ptr<Query> engine_query(const QuerySpec& q) {
  // Term frequencies are asked for because the pages are ranked by score.
  const auto term = [](const std::string& t) {
    return std::make_unique<TermQuery>(Term::from_text(kBody, t), RecordOption::WithFreqs);
  };
  // A single term stays a plain TermQuery, with no boolean query around it.
  if (q.shape == Shape::Term) return term(q.terms[0]);
  std::vector<QueryClause> clauses;
  for (size_t i = 0; i < q.terms.size(); ++i) {
    // Or makes every clause optional, And makes every clause required, and AndNot requires the
    // first term and forbids the second.
    const Occur occur = q.shape == Shape::Or                    ? Occur::Should
                        : q.shape == Shape::AndNot && i > 0 ? Occur::MustNot
                                                            : Occur::Must;
    clauses.emplace_back(occur, term(q.terms[i]));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// One index of the notes, with the reader searches take their searcher from.
struct EngineIndex {
  std::string dir;
  std::optional<Index> index;
  // Optional so that the cold runs can destroy it before the page cache is dropped and open it
  // again under the clock.
  std::optional<IndexReader> reader;
  size_t segments = 0;

  // The new reader is opened before emplace destroys an old one, so a caller that needs the old
  // one gone first has to reset it, as the cold runs do. Reload is manual, so the reader must be
  // opened after the last commit or merge.
  void open_reader() {
    reader.emplace(must(index->reader_builder().reload_mode(ReloadMode::Manual).try_into(), "open a reader"));
    segments = reader->searcher()->num_segments();
  }
};

// The notes' texts in `segments` commits of equal shares by one worker.
EngineIndex build_segmented(const std::vector<Note>& notes, size_t segments) {
  EngineIndex e;
  e.dir = scratch_dir_removed_at_exit();
  e.index.emplace(new_index(e.dir, text_schema()));
  {
    // Unmerged, so that the index holds the segments asked for.
    IndexWriter writer = must(IndexWriter::State::open(*e.index, 1, kWorkerBudget,
                                                       {nullptr, std::make_shared<const NoMergePolicy>()}),
                              "create the writer");
    for (size_t s = 0; s < segments; ++s) {
      // Shares meet end to end, so every note is added once: 1000 notes in 3 segments give 333,
      // 333 and 334.
      for (size_t i = notes.size() * s / segments; i < notes.size() * (s + 1) / segments; ++i)
        must(writer.add_document(text_index_document(notes[i])), "add a document");
      commit(writer);
    }
  }
  // The writer's block has ended by now, so every commit is in place when the reader opens.
  e.open_reader();
  return e;
}

// A copy of `from`'s files merged into one segment.
EngineIndex build_merged(const EngineIndex& from) {
  EngineIndex e;
  e.dir = scratch_dir_removed_at_exit();
  // Copying the files saves indexing the notes a second time and gives both indexes the same
  // content. The source's writer was closed in build_segmented, so nothing changes the files
  // during the copy.
  std::filesystem::copy(from.dir, e.dir, std::filesystem::copy_options::recursive |
                                             std::filesystem::copy_options::overwrite_existing);
  e.index.emplace(must(Index::open_at(e.dir), "open the copy"));
  // The copy is opened as a new Index object, so the tokenizer is registered on it too, before a
  // writer uses it.
  e.index->register_tokenizer("nostr", std::make_unique<RelayLikeTokenizer>());
  {
    IndexWriter writer = must(IndexWriter::State::open(*e.index, 1, kWorkerBudget,
                                                       {nullptr, std::make_shared<FullMergePolicy>()}),
                              "create the merging writer");
    // No document is added; the commit is there to set the merge policy to work on the copied
    // segments.
    commit(writer);
    // The merge has to finish before open_reader below, or the reader could open on the segments
    // it is about to replace.
    must(std::move(writer).wait_merging_threads(), "wait for the merge");
  }
  e.open_reader();
  return e;
}

// What one run of a query returns, compared across systems: the count, or
// the page's length.
uint64_t run_engine(const Query& query, const Searcher& searcher, Mode mode) {
  // Every mode builds its weight inside the call, so the timings include that cost and not just
  // the walk over the postings. Counting turns scoring off; the other two need it to rank the
  // page.
  const Executor executor = Executor::single_thread();
  switch (mode) {
    case Mode::Top: {
      const auto weight = must(query.weight(ScoringMode::enabled(searcher)), "build the weight");
      return must(TopDocs(kTop).search(*weight, searcher, executor), "search").size();
    }
    case Mode::Count: {
      const auto weight = must(query.weight(ScoringMode::disabled(searcher.schema(), &searcher)), "build the weight");
      return must(count_matches(*weight, searcher, executor), "count");
    }
    case Mode::TopAndCount: {
      const auto weight = must(query.weight(ScoringMode::enabled(searcher)), "build the weight");
      return must(TopDocs(kTop).search_with_count(*weight, searcher, executor), "search and count").count;
    }
  }
  return 0;
}

// Uses the collector's own ordering, so the floor breaks ties between equal scores as TopDocs
// does.
bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  return TopNBuffer<Score, DocAddress>::better({a.feature, a.address}, {b.feature, b.address});
}

// The floor: every match of the weight scored through for_each and offered
// to a heap of the best 20. The page best first, and how many were scored.
std::pair<std::vector<ScoredDoc>, uint64_t> floor_top(const Weight& weight, const Searcher& searcher) {
  // A priority_queue keeps on top the element that comes last in its ordering. With ranks_before
  // as that ordering the top is the worst of the 20 kept, the one a new match has to beat.
  std::priority_queue<ScoredDoc, std::vector<ScoredDoc>, decltype(&ranks_before)> heap(&ranks_before);
  uint64_t scored = 0;
  // Each segment's ids start again at 0, so the segment's ordinal goes into the address to keep
  // hits apart. The heap is shared by all the segments.
  for (uint32_t ord = 0; ord < searcher.num_segments(); ++ord) {
    must(weight.for_each(searcher.segment(ord),
                         [&](DocId doc, Score score) {
                           ++scored;
                           const ScoredDoc d{score, {ord, doc}};
                           if (heap.size() < kTop) {
                             heap.push(d);
                           } else if (ranks_before(d, heap.top())) {
                             heap.pop();
                             heap.push(d);
                           }
                         }),
         "walk every match");
  }
  std::vector<ScoredDoc> page(heap.size());
  // The heap gives up its worst hit first, so the page is filled from the back: of three hits, the
  // first popped goes to index 2 and the best ends at index 0.
  for (size_t i = page.size(); i-- > 0; heap.pop()) page[i] = heap.top();
  return {std::move(page), scored};
}

std::vector<ScoredDoc> floor_page(const Query& query, const Searcher& searcher) {
  const auto weight = must(query.weight(ScoringMode::enabled(searcher)), "build the weight");
  return floor_top(*weight, searcher).first;
}

// The documents block-WAND scores collecting the top 20 of a union of term
// queries, each segment as the collector runs it: the union's clause
// weights' term scorers straight into block_wand, counted by its
// statistics. Aborts unless its page is the collector's.
uint64_t wand_scored(const Query& query, const Searcher& searcher) {
  const auto weight = must(query.weight(ScoringMode::enabled(searcher)), "build the weight");
  // A reference cast throws std::bad_cast if the weight is of another kind, so only unions of
  // several terms may come here; the wand flag of QueryClass keeps to that.
  const auto& boolean = dynamic_cast<const BooleanWeight<SumCombiner>&>(*weight);
  // Declared outside the segment loop, so the count adds up over all of them.
  BlockWandStats stats;
  std::vector<std::vector<ScoredDoc>> results;
  for (uint32_t ord = 0; ord < searcher.num_segments(); ++ord) {
    const SegmentView& segment = searcher.segment(ord);
    std::vector<std::unique_ptr<Scorer>> scorers;
    for (const WeightClause& clause : boolean.clauses()) {
      std::unique_ptr<Scorer> s = must(clause.second->scorer(segment, 1.0f), "build a term scorer");
      // block_wand is given term scorers only, and any other kind of scorer a clause returns for a
      // segment is left out. The page comparison at the end would show it if that lost a hit.
      if (dynamic_cast<TermScorer*>(s.get()) != nullptr) scorers.push_back(std::move(s));
    }
    // A fresh buffer for each segment, so the threshold starts from the lowest score each time and
    // an earlier segment's hits do not help to skip documents in this one.
    TopNBuffer<Score, DocId> buffer(kTop);
    must(block_wand(std::move(scorers), kLowestScore,
                    [&](DocId doc, Score score) {
                      // The value returned is the score to beat from here on. Until the buffer has
                      // a threshold of its own it stays at the lowest score, so nothing is skipped
                      // early on.
                      buffer.push(score, doc);
                      return buffer.threshold().value_or(kLowestScore);
                    },
                    &stats),
         "block-WAND");
    results.emplace_back();
    for (const auto& e : std::move(buffer).into_top_n()) results.back().push_back({e.feature, {ord, e.doc}});
  }
  // The segments' pages are merged with the same limit and no offset, then compared exactly with
  // the collector's page. A difference ends the program, because the count would then describe
  // another search than the one timed.
  const auto page = merge_segment_results(results, kTop, 0);
  const auto collected = must(TopDocs(kTop).search(*weight, searcher, Executor::single_thread()), "search");
  if (page != collected) {
    std::fprintf(stderr, "%s: block-WAND called directly gave another page than the collector\n",
                 program_invocation_short_name);
    std::exit(1);
  }
  return stats.scored;
}

// Whether two pages hold the same scores rank by rank, within 4 ulp: the
// floor sums a union's scores in member order, block-WAND in doc order.
bool same_scores(const std::vector<ScoredDoc>& a, const std::vector<ScoredDoc>& b) {
  // Addresses are left out of the comparison, since rounding can change the order of documents
  // whose scores are nearly equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const float x = a[i].feature, y = b[i].feature;
    // The tolerance grows with the scores: 4 epsilon is about 4.8e-7, so two scores near 10 may
    // differ by about 4.8e-6. Two zeros pass, because the test is strictly greater.
    if (std::fabs(x - y) > 4 * std::numeric_limits<float>::epsilon() * std::max(std::fabs(x), std::fabs(y)))
      return false;
  }
  return true;
}

// --- Xapian ---------------------------------------------------------------

Xapian::Query xapian_query(const QuerySpec& q) {
  std::vector<Xapian::Query> terms;
  for (const std::string& t : q.terms) terms.emplace_back(t);
  switch (q.shape) {
    case Shape::Term: return terms[0];
    case Shape::And: return Xapian::Query(Xapian::Query::OP_AND, terms.begin(), terms.end());
    case Shape::Or: return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
    case Shape::AndNot: return Xapian::Query(Xapian::Query::OP_AND_NOT, terms[0], terms[1]);
  }
  return {};
}

// One querying thread's database: BM25 for pages, BoolWeight for counts.
struct XapianSide {
  // Each weighting scheme is set once here and kept, so a run only sets its query.
  explicit XapianSide(const std::string& path) : db(path), bm25(db), boolean(db) {
    bm25.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
    boolean.set_weighting_scheme(Xapian::BoolWeight());
  }
  uint64_t run(const Xapian::Query& q, Mode mode) {
    // Passed to get_mset as the number of documents to check at least. With the whole database
    // checked the "estimated" match count is exact; without it Xapian may stop early and return a
    // guess.
    const Xapian::doccount all = db.get_doccount();
    switch (mode) {
      case Mode::Top: {
        bm25.set_query(q);
        return bm25.get_mset(0, kTop).size();
      }
      case Mode::Count: {
        boolean.set_query(q);
        // Asks for no results at all, only the count.
        return boolean.get_mset(0, 0, all).get_matches_estimated();
      }
      case Mode::TopAndCount: {
        bm25.set_query(q);
        return bm25.get_mset(0, kTop, all).get_matches_estimated();
      }
    }
    return 0;
  }
  // Both enquires are built from db in the initialiser list, and members are initialised in
  // declaration order, so it has to stay first.
  Xapian::Database db;
  Xapian::Enquire bm25, boolean;
};

std::string build_xapian(const std::vector<Note>& notes) {
  const std::string path = scratch_dir_removed_at_exit() + "/xapian";
  try {
    Xapian::WritableDatabase db(path, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    add_to_xapian(db, notes);
    // Closing commits what is still pending. Done here, a failure is thrown inside the try block
    // and reported, which a destructor could not do.
    db.close();
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "%s: xapian: %s\n", program_invocation_short_name, e.get_description().c_str());
    std::exit(1);
  }
  return path;
}

// --- FTS5 -----------------------------------------------------------------

std::string fts5_match(const QuerySpec& q) {
  // Produces for example "tea" OR "milk", quotes included; a single term has no operator. The
  // quotes make FTS5 read each term as a string and not as query syntax.
  const char* op = q.shape == Shape::Or ? " OR " : q.shape == Shape::AndNot ? " NOT " : " AND ";
  std::string out;
  for (size_t i = 0; i < q.terms.size(); ++i) out += (i ? op : "") + ("\"" + q.terms[i] + "\"");
  return out;
}

// One querying thread's connection, read-only.
class Fts5Side {
 public:
  explicit Fts5Side(const std::string& path) {
    // NOMUTEX leaves out the connection's lock, so a connection may be used by only one thread at
    // a time. main opens one for each querying thread.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: cannot open %s\n", program_invocation_short_name, path.c_str());
      std::exit(1);
    }
    top_ = prepare("SELECT rowid FROM notes WHERE notes MATCH ?1 ORDER BY rank LIMIT 20");
    count_ = prepare("SELECT count(*) FROM notes WHERE notes MATCH ?1");
  }
  // A copy would finalize the statements and close the connection a second time.
  Fts5Side(const Fts5Side&) = delete;
  Fts5Side& operator=(const Fts5Side&) = delete;
  ~Fts5Side() {
    // The statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(top_);
    sqlite3_finalize(count_);
    sqlite3_close(db_);
  }

  uint64_t run(const std::string& match, Mode mode) {
    // The combined mode runs both statements one after the other, so its latency is the sum of a
    // page and a count. The top mode returns the rows of its page, the other two the full count.
    uint64_t rows = 0, count = 0;
    if (mode != Mode::Count) rows = step_all(top_, match);
    if (mode != Mode::Top) count = first_int(count_, match);
    return mode == Mode::Top ? rows : count;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sql);
    return stmt;
  }
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: sqlite: %s: %s\n", program_invocation_short_name, what, sqlite3_errmsg(db_));
    std::exit(1);
  }
  uint64_t step_all(sqlite3_stmt* stmt, const std::string& match) {
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so `match` must stay alive
    // and unchanged while the statement is stepped. Each run binds again before stepping, so an
    // old pointer is never read.
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    uint64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
    if (rc != SQLITE_DONE) fail(match.c_str());
    // A statement has to be reset before it can take a new binding, so leaving this out would
    // break the next query.
    sqlite3_reset(stmt);
    return rows;
  }
  uint64_t first_int(sqlite3_stmt* stmt, const std::string& match) {
    sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    // count(*) returns one row even when nothing matches, so any other result is an error.
    if (sqlite3_step(stmt) != SQLITE_ROW) fail(match.c_str());
    const auto v = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    return v;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* top_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

std::string build_fts5(const std::vector<Note>& notes) {
  sqlite3* db = open_fts5("full");
  insert_fts5(db, notes, 0, notes.size());
  sqlite_exec(db, "INSERT INTO notes(notes) VALUES('optimize')");
  // The name belongs to the connection, so it is copied into a string before the connection is
  // closed.
  const std::string path = sqlite3_db_filename(db, "main");
  sqlite3_close(db);
  return path;
}

// --- Timing ---------------------------------------------------------------

struct Quantiles {
  double p50 = 0, p99 = 0;
};

// `samples` runs of run(thread, sample) spread over `threads` threads, each
// taking the next sample as it finishes one; the latencies in ms.
Quantiles timed(size_t threads, size_t samples, const std::function<void(size_t, size_t)>& run) {
  // A shared counter hands out the samples, so a thread that draws slow queries takes fewer of
  // them. Each thread stops at the first number past the end.
  std::atomic<size_t> next{0};
  // Each thread appends only to its own list, so no lock is needed and none shows up in the
  // timings.
  std::vector<std::vector<double>> ms(threads);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    pool.emplace_back([&, t] {
      for (size_t i; (i = next.fetch_add(1)) < samples;) {
        const auto start = Clock::now();
        run(t, i);
        ms[t].push_back(ms_since(start));
      }
    });
  }
  // The lists may be read only after every thread has finished.
  for (std::thread& t : pool) t.join();
  std::vector<double> all;
  for (const auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  return {quantile(all, 0.5), quantile(all, 0.99)};
}

// The systems a latency belongs to; the floor runs in the top-20 mode only.
enum System { kEngineMerged, kEngineSegmented, kFloorMerged, kFloorSegmented, kXapian, kFts5, kSystems };

// Latencies by system, threads, class and mode.
class Table {
 public:
  explicit Table(size_t classes) : classes_(classes), q_(kSystems * kThreads.size() * classes * kModes.size()) {}
  // The reference stays valid for the table's lifetime, as the vector is sized once and never
  // grows. Cells that are never filled, such as the floor outside the top-20 mode, read as zero.
  Quantiles& at(System s, size_t threads_index, size_t cls, Mode mode) {
    // System varies slowest, then thread count, class and mode. With 6 classes, FTS5 (5) at 8
    // threads (1), class 2, count only (1) is ((5 * 2 + 1) * 6 + 2) * 3 + 1 = 205 of 216 cells.
    return q_[((s * kThreads.size() + threads_index) * classes_ + cls) * kModes.size() + static_cast<size_t>(mode)];
  }

 private:
  size_t classes_;
  std::vector<Quantiles> q_;
};

// Syncs every file under `dir` and drops its pages from the page cache;
// pages a live mapping holds stay, so the index is closed first.
void drop_cached(const std::string& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // The sync has to come before the advice, since DONTNEED does not drop dirty pages. A length
    // of 0 covers the file to its end, and a read-only descriptor is enough for both calls. A file
    // that cannot be opened is skipped.
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// One entry per cold run in each list: opening the reader or database, then the first query on it.
struct Cold {
  std::vector<double> open_ms, query_ms;
};

void print_cold(const char* name, const Cold& c) {
  std::printf("  %-34s open p50 %8.3f ms  p99 %8.3f ms   first top-20 p50 %8.3f ms  p99 %8.3f ms\n", name,
              quantile(c.open_ms, 0.5), quantile(c.open_ms, 0.99), quantile(c.query_ms, 0.5),
              quantile(c.query_ms, 0.99));
}

// 7 + 1 + 8 characters make the 16 that the report's columns are set to.
std::string ms_pair(const Quantiles& q) { return printed("%7.3f %8.3f", q.p50, q.p99); }

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 1'000'000;
  uint64_t seed = 7;
  size_t segments = 20;
  size_t per_class = 20;
  size_t samples = 200;
  size_t fts5_samples = 40;
  size_t cold_samples = 10;
  bool profile_or = false, profile_or3 = false, profile_and = false;
  Args args("skarvel-search-bench",
            "searches of the engine merged and in 20 segments beside Xapian, FTS5 and the exhaustive floor: "
            "p50/p99 by query class, mode and querying threads; block-WAND's scored documents; cold runs");
  args.integer("--docs", &docs, "notes indexed", 1000)
      .integer("--seed", &seed, "the notes' and queries' seed")
      .integer("--segments", &segments, "segments of the unmerged index", 2, 1000)
      .integer("--queries", &per_class, "distinct queries a class", 1, 10000)
      .integer("--samples", &samples, "timed runs a class, mode and thread count, over its queries", 1, 10000000)
      .integer("--fts5-samples", &fts5_samples, "timed FTS5 runs a class, mode and thread count (at most --samples)",
               1, 10000000)
      .integer("--cold-samples", &cold_samples, "cold top-20 runs a class and system", 1, 10000)
      .flag("--profile-or", &profile_or, "the engine's two-term OR top-20 alone, for profiling it")
      .flag("--profile-or3", &profile_or3, "the engine's three-term OR top-20 alone, for profiling it")
      .flag("--profile-and", &profile_and, "the engine's two-term AND top-20 alone, for profiling it");
  args.parse(argc, argv);
  // SQLite accepts this setting only before it is initialised, so it has to come before the first
  // connection is opened in build_fts5.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
    std::fprintf(stderr, "%s: cannot turn SQLite's memory statistics off\n", program_invocation_short_name);
    return 1;
  }

  std::fprintf(stderr, "generating %zu notes...\n", docs);
  std::vector<Note> notes = make_notes(docs, seed);
  // Needs the notes' texts, so it runs well before they are released below.
  const std::vector<QueryClass> classes = make_classes(notes, per_class, seed);
  std::fprintf(stderr, "indexing into %zu segments...\n", segments);
  EngineIndex segmented = build_segmented(notes, segments);
  std::fprintf(stderr, "merging a copy...\n");
  EngineIndex merged = build_merged(segmented);
  // Index 0 is the merged index and 1 the segmented one. Every later `l == 0` test and the first
  // two places of each cold array depend on this order.
  const std::array<EngineIndex*, 2> engines = {&merged, &segmented};

  // Each class's queries as each system takes them.
  std::vector<std::vector<std::unique_ptr<Query>>> engine_queries(classes.size());
  // Xapian's queries count their references without atomics: each querying
  // thread takes its own.
  std::vector<std::vector<std::vector<Xapian::Query>>> xapian_queries(
      kThreads.back(), std::vector<std::vector<Xapian::Query>>(classes.size()));
  std::vector<std::vector<std::string>> fts5_queries(classes.size());
  for (size_t c = 0; c < classes.size(); ++c) {
    for (const QuerySpec& q : classes[c].queries) {
      engine_queries[c].push_back(engine_query(q));
      // Each thread's query is built from the spec instead of copied, since a copy would share the
      // counted internals.
      for (auto& own : xapian_queries) own[c].push_back(xapian_query(q));
      fts5_queries[c].push_back(fts5_match(q));
    }
  }

  // The classes asked for alone, in the table's order: two-term AND, two-term
  // OR, three-term OR.
  std::vector<size_t> profiled;
  // These numbers are positions in the list make_classes returns and must change along with it.
  if (profile_and) profiled.push_back(2);
  if (profile_or) profiled.push_back(3);
  if (profile_or3) profiled.push_back(4);
  // Profiling ends here, before the Xapian and FTS5 indexes are built, so a profile holds only the
  // engine's work after indexing.
  if (!profiled.empty()) {
    for (const size_t c : profiled) {
      std::fprintf(stderr, "searching: %s top-20 alone\n", classes[c].name);
      for (EngineIndex* e : engines) {
        const auto searcher = e->reader->searcher();
        for (size_t i = 0; i < per_class; ++i) run_engine(*engine_queries[c][i], *searcher, Mode::Top);
        // The samples cycle through the queries: 200 samples over 20 queries time each one ten
        // times.
        const Quantiles q = timed(1, samples, [&](size_t, size_t i) {
          run_engine(*engine_queries[c][i % per_class], *searcher, Mode::Top);
        });
        std::printf("%s top-20, %zu segments: p50 %.3f ms  p99 %.3f ms\n", classes[c].name, e->segments, q.p50,
                    q.p99);
      }
    }
    return 0;
  }

  std::fprintf(stderr, "indexing into Xapian...\n");
  const std::string xapian_path = build_xapian(notes);
  std::fprintf(stderr, "indexing into FTS5...\n");
  const std::string fts5_path = build_fts5(notes);
  // Every index is built by now. clear() alone would keep the vector's own storage, so
  // shrink_to_fit follows to ask for that back before the timings.
  notes.clear();
  notes.shrink_to_fit();

  std::vector<std::unique_ptr<XapianSide>> xapian;
  std::vector<std::unique_ptr<Fts5Side>> fts5;
  try {
    // Opened for the largest thread count; runs with fewer threads use the first of them.
    for (size_t t = 0; t < kThreads.back(); ++t) xapian.push_back(std::make_unique<XapianSide>(xapian_path));
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "%s: xapian: %s\n", program_invocation_short_name, e.get_description().c_str());
    return 1;
  }
  // Outside the try block because Fts5Side reports its own failures and exits.
  for (size_t t = 0; t < kThreads.back(); ++t) fts5.push_back(std::make_unique<Fts5Side>(fts5_path));

  // Warm every system on every query, and hold the counts beside Xapian's
  // (the same tokens) and FTS5's (its own tokenizer), and the engine's
  // pages beside the floor's.
  size_t total = 0, xapian_same = 0, fts5_same = 0, floor_same = 0;
  for (size_t c = 0; c < classes.size(); ++c) {
    for (size_t i = 0; i < per_class; ++i) {
      const uint64_t x = xapian[0]->run(xapian_queries[0][c][i], Mode::Count);
      const uint64_t f = fts5[0]->run(fts5_queries[c][i], Mode::Count);
      for (EngineIndex* e : engines) {
        const auto searcher = e->reader->searcher();
        const uint64_t n = run_engine(*engine_queries[c][i], *searcher, Mode::Count);
        // Counts each query once per engine index, so 6 classes of 20 queries give 240
        // comparisons. That is the denominator of all three figures in the report.
        ++total;
        xapian_same += n == x;
        fts5_same += n == f;
        const auto weight = must(engine_queries[c][i]->weight(ScoringMode::enabled(*searcher)), "build the weight");
        const auto page = must(TopDocs(kTop).search(*weight, *searcher, Executor::single_thread()), "search");
        // Checks the collector's page against the exhaustive one. A difference is only counted and
        // reported; it does not stop the run.
        floor_same += same_scores(page, floor_page(*engine_queries[c][i], *searcher));
        for (Mode m : kModes) run_engine(*engine_queries[c][i], *searcher, m);
      }
      for (Mode m : kModes) {
        xapian[0]->run(xapian_queries[0][c][i], m);
        fts5[0]->run(fts5_queries[c][i], m);
      }
    }
  }

  Table table(classes.size());
  for (size_t ti = 0; ti < kThreads.size(); ++ti) {
    const size_t threads = kThreads[ti];
    for (size_t c = 0; c < classes.size(); ++c) {
      std::fprintf(stderr, "%zu thread(s), %s...\n", threads, classes[c].name);
      for (Mode m : kModes) {
        for (size_t l = 0; l < engines.size(); ++l) {
          const auto searcher = engines[l]->reader->searcher();
          // All querying threads share one searcher and the class's query objects, unlike Xapian
          // and FTS5 below, where thread t uses its own handle.
          table.at(l == 0 ? kEngineMerged : kEngineSegmented, ti, c, m) =
              timed(threads, samples, [&](size_t, size_t i) {
                run_engine(*engine_queries[c][i % per_class], *searcher, m);
              });
          if (m == Mode::Top) {
            // The floor always collects a page, so it is timed in the top-20 mode alone; the
            // report leaves its columns out of the other modes.
            table.at(l == 0 ? kFloorMerged : kFloorSegmented, ti, c, m) =
                timed(threads, samples, [&](size_t, size_t i) { floor_page(*engine_queries[c][i % per_class], *searcher); });
          }
        }
        table.at(kXapian, ti, c, m) =
            timed(threads, samples, [&](size_t t, size_t i) { xapian[t]->run(xapian_queries[t][c][i % per_class], m); });
        table.at(kFts5, ti, c, m) =
            timed(threads, std::min(samples, fts5_samples),
                  [&](size_t t, size_t i) { fts5[t]->run(fts5_queries[c][i % per_class], m); });
      }
    }
  }

  // Block-WAND's scored documents beside the floor's, on the OR classes.
  struct Scored {
    uint64_t wand = 0, floor = 0;
    double worst = 0;  // the smallest floor / wand of one query
  };
  std::vector<std::array<Scored, 2>> scored(classes.size());
  for (size_t c = 0; c < classes.size(); ++c) {
    if (!classes[c].wand) continue;
    for (size_t l = 0; l < engines.size(); ++l) {
      const auto searcher = engines[l]->reader->searcher();
      Scored& s = scored[c][l];
      // Starts at infinity so that the first query's ratio replaces it.
      s.worst = INFINITY;
      for (size_t i = 0; i < per_class; ++i) {
        const auto weight = must(engine_queries[c][i]->weight(ScoringMode::enabled(*searcher)), "build the weight");
        const uint64_t w = wand_scored(*engine_queries[c][i], *searcher);
        const uint64_t f = floor_top(*weight, *searcher).second;
        s.wand += w;
        s.floor += f;
        // The larger of the count and 1 is the divisor, so a query that scored nothing cannot
        // divide by zero.
        s.worst = std::min(s.worst, static_cast<double>(f) / static_cast<double>(std::max<uint64_t>(w, 1)));
      }
    }
  }

  // Cold top-20 runs, one thread.
  std::fprintf(stderr, "cold runs...\n");
  std::vector<std::array<Cold, 4>> cold(classes.size());  // merged, segmented, Xapian, FTS5
  // The warm handles are closed before any cold run, so none of them keeps files open or data
  // cached when the page cache is dropped.
  xapian.clear();
  fts5.clear();
  for (size_t c = 0; c < classes.size(); ++c) {
    for (size_t i = 0; i < cold_samples; ++i) {
      const size_t q = i % per_class;
      for (size_t l = 0; l < engines.size(); ++l) {
        EngineIndex& e = *engines[l];
        // Must come before drop_cached, because pages still mapped by a live reader are not
        // dropped.
        e.reader.reset();
        drop_cached(e.dir);
        auto start = Clock::now();
        e.open_reader();
        cold[c][l].open_ms.push_back(ms_since(start));
        start = Clock::now();
        // Taking the searcher is timed with the query; opening the reader was timed on its own
        // just above.
        run_engine(*engine_queries[c][q], *e.reader->searcher(), Mode::Top);
        cold[c][l].query_ms.push_back(ms_since(start));
      }
      drop_cached(xapian_path);
      auto start = Clock::now();
      // Lives until the end of this iteration, so it is closed before the next one drops the cache
      // again.
      XapianSide x(xapian_path);
      cold[c][2].open_ms.push_back(ms_since(start));
      start = Clock::now();
      x.run(xapian_queries[0][c][q], Mode::Top);
      cold[c][2].query_ms.push_back(ms_since(start));
      // The path names the database file, and drop_cached walks a directory, so its parent is
      // passed.
      drop_cached(std::filesystem::path(fts5_path).parent_path());
      start = Clock::now();
      Fts5Side f(fts5_path);
      cold[c][3].open_ms.push_back(ms_since(start));
      start = Clock::now();
      f.run(fts5_queries[c][q], Mode::Top);
      cold[c][3].query_ms.push_back(ms_since(start));
    }
  }

  // --- Report ---
  std::printf("%zu notes; the engine merged (%zu segment) and in %zu segments, Xapian glass, FTS5 detail=full "
              "optimized; %zu queries a class, %zu timed runs a class, mode and thread count (FTS5 %zu), warm; each "
              "query on its querying thread; indexes on %s\n",
              docs, merged.segments, segmented.segments, per_class, samples, std::min(samples, fts5_samples),
              file_system_of(merged.dir).c_str());
  std::printf("match counts equal to Xapian's %zu/%zu, to FTS5's %zu/%zu (its own tokenizer); top-20 pages equal "
              "to the floor's %zu/%zu\n",
              xapian_same, total, fts5_same, total, floor_same, total);
  for (size_t ti = 0; ti < kThreads.size(); ++ti) {
    for (Mode m : kModes) {
      std::printf("\n%zu querying thread%s, %s: p50 and p99 in ms\n", kThreads[ti], kThreads[ti] == 1 ? "" : "s",
                  mode_name(m));
      std::printf("  %-16s %16s %16s", "class", "engine merged", "engine segments");
      if (m == Mode::Top) std::printf(" %16s %16s", "floor merged", "floor segments");
      std::printf(" %16s %16s\n", "Xapian", "FTS5");
      for (size_t c = 0; c < classes.size(); ++c) {
        // The strings ms_pair returns live until the printf statement ends, so passing their
        // c_str() is valid.
        std::printf("  %-16s %16s %16s", classes[c].name, ms_pair(table.at(kEngineMerged, ti, c, m)).c_str(),
                    ms_pair(table.at(kEngineSegmented, ti, c, m)).c_str());
        if (m == Mode::Top)
          std::printf(" %16s %16s", ms_pair(table.at(kFloorMerged, ti, c, m)).c_str(),
                      ms_pair(table.at(kFloorSegmented, ti, c, m)).c_str());
        std::printf(" %16s %16s\n", ms_pair(table.at(kXapian, ti, c, m)).c_str(),
                    ms_pair(table.at(kFts5, ti, c, m)).c_str());
      }
    }
  }

  std::printf("\ntargets, top-20 p99, warm\n");
  for (size_t ti = 0; ti < kThreads.size(); ++ti) {
    for (size_t l = 0; l < engines.size(); ++l) {
      const System sys = l == 0 ? kEngineMerged : kEngineSegmented;
      for (size_t c = 0; c < classes.size(); ++c) {
        const QueryClass& k = classes[c];
        // 0 means no target, so a class with neither target gets no line here.
        if (k.p99_target_ms == 0 && k.reference_ratio == 0) continue;
        const double p99 = table.at(sys, ti, c, Mode::Top).p99;
        std::printf("  %zu thread%s, %-8s %-14s p99 %8.3f ms", kThreads[ti], kThreads[ti] == 1 ? " " : "s",
                    l == 0 ? "merged" : "segments", k.name, p99);
        if (k.p99_target_ms > 0)
          std::printf("  < %.0f ms: %s", k.p99_target_ms, verdict(p99 < k.p99_target_ms).c_str());
        if (k.reference_ratio > 0) {
          // The references are read at the same thread count, so the engine at 8 threads is held
          // against Xapian and FTS5 at 8. Both ratios must pass.
          const double x = table.at(kXapian, ti, c, Mode::Top).p99, f = table.at(kFts5, ti, c, Mode::Top).p99;
          std::printf("  %.2fx Xapian, %.2fx FTS5, <= %.1fx both: %s", p99 / x, p99 / f, k.reference_ratio,
                      verdict(p99 <= k.reference_ratio * x && p99 <= k.reference_ratio * f).c_str());
        }
        std::printf("\n");
      }
    }
  }

  std::printf("\ndocuments scored collecting the top 20 (block-WAND's statistics beside the floor's for_each)\n");
  for (size_t c = 0; c < classes.size(); ++c) {
    if (!classes[c].wand) continue;
    for (size_t l = 0; l < engines.size(); ++l) {
      const Scored& s = scored[c][l];
      // Taken from the sums over the class, so queries with many matches weigh most; s.worst is
      // the lowest ratio of any single query. 500,000 documents for the floor against 50,000
      // scored gives 10x, which meets the target of 5.
      const double ratio = static_cast<double>(s.floor) / static_cast<double>(std::max<uint64_t>(s.wand, 1));
      std::printf("  %-14s %-8s block-WAND %12llu  floor %12llu  %.1fx fewer (worst query %.1fx), target >= 5x: %s\n",
                  classes[c].name, l == 0 ? "merged" : "segments", (unsigned long long)s.wand,
                  (unsigned long long)s.floor, ratio, s.worst, verdict(ratio >= 5).c_str());
    }
  }

  std::printf("\ncold top-20 (files synced and dropped from the page cache before each run), 1 thread, %zu runs a "
              "class; no target\n",
              cold_samples);
  // In the same order as the four places of cold[c], since the loop below pairs them by index.
  const std::array<const char*, 4> cold_names = {"engine merged", "engine segments", "Xapian", "FTS5"};
  for (size_t c = 0; c < classes.size(); ++c) {
    std::printf(" %s\n", classes[c].name);
    for (size_t s = 0; s < cold_names.size(); ++s) print_cold(cold_names[s], cold[c][s]);
  }
  return 0;
}
