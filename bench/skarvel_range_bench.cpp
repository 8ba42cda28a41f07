// Range queries by both routes, by selectivity (0.1%, 10%, 90%) and by the
// column codec the writer chose, on 20 segments and merged into one, beside
// their floor measured in the same run: a plain std::vector<uint64_t> scan
// of the same values producing the same document list. Then a range of 100
// keys on an indexed bytes field beside the same 100 terms as a
// TermSetQuery, and the fast-field route's growing window against fixed
// windows of 128 and 4096 ids in an intersection with a sparse term.
// Every figure is p50 and p99 over the samples, in milliseconds for one
// query over the whole index.
//
//   skarvel-range-bench [--docs N] [--samples N] [--seed N]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <skarvel/boolean_query.h>
#include <skarvel/range_query.h>
#include <skarvel/term_query.h>
#include <skarvel/term_set_query.h>

#include "bench_args.h"
#include "bench_util.h"
#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/query/range_query/range_query_fastfield.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel_index_bench.h"

namespace {

using namespace skarvel;
using namespace kavro::bench;

// The value columns, each fast only with an indexed-only twin holding the
// same values as terms (the term-dictionary route).
struct ValueColumn {
  // The fast field takes this name as it stands and its indexed twin takes it with "_terms"
  // appended, so "random" pairs with "random_terms".
  const char* name;
  const char* shape;  // how its values run, which decides the codec
};
// Other code relies on the positions here: make_corpus fills values[0] to values[2] in this order,
// and bounds_for switches on the same index with the last column as its default. Adding or moving
// an entry means changing both.
constexpr ValueColumn kColumns[] = {
    {"created_at", "rising with the doc, jittered: a creation time"},
    {"random", "uniform in [0, 2^20): no line fits"},
    {"linear", "exactly 7 x doc"},
};
// Added to the created_at values and to both of their bounds in bounds_for. If the two used
// different bases, the ranges would no longer select the intended share.
constexpr uint64_t kCreatedAtBase = 1'600'000'000;
constexpr uint64_t kRandomSpan = uint64_t{1} << 20;
// bench_keys starts at kKeys / 2 and takes 100 keys, so this must stay at 200 or more for all of
// them to lie in the drawn span. With 1,000,000 documents a key is held by about 100 of them.
constexpr uint64_t kKeys = 10'000;          // distinct keys of the bytes field
constexpr uint64_t kSparseOneIn = 1000;     // documents holding the sparse term

// Filled by bench_schema. fast[c] and terms[c] are the two fields of kColumns[c], and build and
// bench_routes pair them by that index.
struct Fields {
  Field fast[std::size(kColumns)];
  Field terms[std::size(kColumns)];
  Field key;     // bytes, indexed
  Field sparse;  // u64, indexed: 1 on one document in kSparseOneIn
};

// Fills `f` as it goes, so it has to run before anything uses the handles: build adds values
// through them and the queries name their fields by them.
Schema bench_schema(Fields& f) {
  SchemaBuilder b;
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    f.fast[c] = b.add_field(FieldEntry(kColumns[c].name, FieldType::u64({.fast = true})));
    f.terms[c] = b.add_field(FieldEntry(std::string(kColumns[c].name) + "_terms", FieldType::u64({.indexed = true})));
  }
  f.key = b.add_field(FieldEntry("key", FieldType::bytes({.indexed = true})));
  f.sparse = b.add_field(FieldEntry("sparse", FieldType::u64({.indexed = true})));
  return std::move(b).build();
}

// The zero padding makes byte order agree with numeric order, which the key range depends on:
// "k000099" sorts before "k000100", while unpadded "k99" would sort after "k100". That holds for
// keys of up to six digits.
std::string key_bytes(uint64_t k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06llu", static_cast<unsigned long long>(k));
  return buf;
}

// Every document's value per column, in add order.
struct Corpus {
  // Indexed by column, then by document. All three members have one entry per document, and build
  // takes the document count from keys.
  std::vector<uint64_t> values[std::size(kColumns)];
  std::vector<uint64_t> keys;
  std::vector<bool> sparse;
};

// One generator serves all the columns, drawn from in a fixed order for each document, so the same
// seed and count give the same corpus. An added or reordered draw changes the values that follow
// it.
Corpus make_corpus(size_t docs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Corpus c;
  for (uint64_t d = 0; d < docs; ++d) {
    // The step is 2 and the jitter 0 to 4, so neighbours overlap: document 10 gets base + 20 to 24
    // and document 11 gets base + 22 to 26. The values rise overall but are not sorted, and
    // matches near a bound can have gaps between them.
    c.values[0].push_back(kCreatedAtBase + d * 2 + rng() % 5);
    c.values[1].push_back(rng() % kRandomSpan);
    c.values[2].push_back(d * 7);
    c.keys.push_back(rng() % kKeys);
    c.sparse.push_back(rng() % kSparseOneIn == 0);
  }
  return c;
}

struct BenchIndex {
  Index index;
  IndexReader reader;
  std::shared_ptr<const Searcher> searcher;
  // Per segment, per column, the values in doc-id order: the floor's input.
  std::vector<std::vector<std::vector<uint64_t>>> floor;
};

// Builds one index from the corpus. With segments == 1 it still commits 20 times, and the full
// merge policy brings the segments together; otherwise it makes one commit per segment wanted and
// a policy that merges nothing leaves them apart.
std::unique_ptr<BenchIndex> build(const Corpus& c, const Fields& f, const Schema& schema, size_t segments) {
  Index index = new_index(scratch_dir_removed_at_exit(), schema);
  const size_t docs = c.keys.size();
  {
    // The two branches make pointers to different policy classes, so the first is converted to the
    // base pointer by hand to give the conditional a common type.
    std::shared_ptr<const MergePolicy> policy = segments == 1 ? std::shared_ptr<const MergePolicy>(std::make_shared<FullMergePolicy>())
                                                              : std::make_shared<NoMergePolicy>();
    IndexWriter writer = must(IndexWriter::State::open(index, 1, size_t{1} << 30, {nullptr, policy}), "open a writer");
    const size_t commits = segments == 1 ? 20 : segments;
    for (size_t s = 0; s < commits; ++s) {
      // Each share ends where the next begins, so no document is lost or added twice when the
      // count does not divide evenly: 2001 documents in 20 commits give shares of 100 or 101.
      for (size_t d = docs * s / commits; d < docs * (s + 1) / commits; ++d) {
        IndexDocument doc;
        for (size_t col = 0; col < std::size(kColumns); ++col) {
          must(doc.add_u64(f.fast[col], c.values[col][d]), "add a value");
          must(doc.add_u64(f.terms[col], c.values[col][d]), "add a value");
        }
        const std::string key = key_bytes(c.keys[d]);
        must(doc.add_bytes(f.key, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())), "add a key");
        // The other documents get no value in this field at all, so the term 1 matches only the
        // sparse ones.
        if (c.sparse[d]) must(doc.add_u64(f.sparse, 1), "add the sparse term");
        must(writer.add_document(std::move(doc)), "add a document");
      }
      commit(writer);
    }
    // Merges run in the background, so the writer is used up here and waited for before the reader
    // opens. A reader opened earlier, with manual reload, could stay on the unmerged segments.
    must(std::move(writer).wait_merging_threads(), "wait for the merges");
  }
  IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "open a reader");
  auto out = std::make_unique<BenchIndex>(BenchIndex{std::move(index), std::move(reader), nullptr, {}});
  // Taken once the reader has been moved to its final place. Queries, floor and codec lookup share
  // this one searcher, so they see the same segments.
  out->searcher = out->reader.searcher();
  for (const SegmentReader& seg : segment_readers(*out->searcher)) {
    auto& cols = out->floor.emplace_back();
    for (size_t col = 0; col < std::size(kColumns); ++col) {
      auto column = must(seg.fast_fields().column_of_types(std::nullopt, kColumns[col].name), "open a column");
      // A missing column still adds an empty vector, which keeps cols[col] lined up with kColumns.
      // Every document has exactly one value per column, so a position in the vector is also the
      // document id that run_floor reports.
      cols.push_back(column ? column->first.values().iter_vals() : std::vector<uint64_t>{});
    }
  }
  return out;
}

// The codec the writer chose for a column of the first segment.
const char* codec_of(const BenchIndex& bi, const char* name) {
  // Needs at least one segment, since front() on an empty list is undefined. Only this segment is
  // looked at, though the writer chooses a codec for each column as it is written.
  const SegmentReader& seg = segment_readers(*bi.searcher).front();
  auto handle = must(seg.fast_fields().column_handle(name, columnar::ColumnType::U64), "column handle");
  if (!handle) return "none";
  const OwnedBytes bytes = must(handle->file_slice.read_bytes(), "column bytes");
  const columnar::ColumnParts parts = must(columnar::split_column(bytes, handle->format_version), "split the column");
  if (parts.values.len() == 0) return "none";
  // The first byte of the values part names the codec, which is why an empty part is turned away
  // first.
  switch (static_cast<columnar::U64Codec>(parts.values.data()[0])) {
    case columnar::U64Codec::Bitpacked: return "bitpacked";
    case columnar::U64Codec::Linear: return "linear";
    case columnar::U64Codec::BlockwiseLinear: return "blockwise linear";
  }
  return "unknown";
}

// Every segment's matching doc ids through the weight's scorers, as a
// collector takes them: in blocks of 64.
size_t run_weight(const Weight& weight, const Searcher& searcher, std::vector<DocId>& out) {
  size_t total = 0;
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buf;
  for (const SegmentReader& seg : segment_readers(searcher)) {
    // Document ids are local to a segment, so the list starts again for each one. Its capacity is
    // kept, so later segments and samples mostly avoid allocating. On return `out` holds only the
    // last segment's ids, while the total covers all of them.
    out.clear();
    // Made inside the timed call, so the cost of setting up each segment's scorer is part of the
    // figure. The weight is built once by the caller and is not.
    std::unique_ptr<Scorer> scorer = must(weight.scorer(seg, 1.0f), "make a scorer");
    while (size_t n = scorer->fill_buffer(DocBuffer(buf))) out.insert(out.end(), buf.begin(), buf.begin() + n);
    total += out.size();
  }
  return total;
}

// The floor: the same doc ids from a plain vector of each segment's values.
size_t run_floor(const BenchIndex& bi, size_t col, uint64_t lo, uint64_t hi, std::vector<DocId>& out) {
  // Clears and appends to the list as run_weight does, so both sides pay for producing the ids.
  // Both ends are inclusive, as in u64_range, which lets the match counts be compared exactly.
  size_t total = 0;
  for (const auto& cols : bi.floor) {
    out.clear();
    const std::vector<uint64_t>& v = cols[col];
    for (DocId d = 0; d < v.size(); ++d)
      if (v[d] >= lo && v[d] <= hi) out.push_back(d);
    total += out.size();
  }
  return total;
}

struct Timing {
  double p50 = 0, p99 = 0;
  // Taken from the last sample. The callers repeat one fixed query, so each run should give the
  // same count.
  size_t matches = 0;
};

// `once` runs the query over the whole index and returns its match count; the clock covers that
// call alone. There is no untimed run first, so the first sample counts as well.
template <typename F>
Timing timed(size_t samples, F&& once) {
  std::vector<double> ms;
  Timing t;
  for (size_t i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    t.matches = once();
    ms.push_back(ms_since(start));
  }
  t.p50 = quantile(ms, 0.5);
  t.p99 = quantile(ms, 0.99);
  return t;
}

void print_row(const std::string& name, const Timing& t, const std::string& tail = {}) {
  std::printf("%-58s p50 %9.3f ms  p99 %9.3f ms  %9zu docs%s%s\n", name.c_str(), t.p50, t.p99, t.matches,
              tail.empty() ? "" : "  ", tail.c_str());
}

// The same inclusive bounds serve both routes; only the field passed in differs, fast for one and
// indexed for the other.
RangeQuery u64_range(Field field, uint64_t lo, uint64_t hi) {
  return RangeQuery(BoundsRange{Bound<Term>::included(Term::from_u64(field, lo)),
                                Bound<Term>::included(Term::from_u64(field, hi))});
}

// The value bounds that select about `fraction` of the documents of a column.
std::pair<uint64_t, uint64_t> bounds_for(size_t col, size_t docs, double fraction) {
  // For the rising columns the range is centred, so a fraction of 0.1 runs from 0.45 to 0.55 of
  // the span. With 1,000,000 documents created_at spans 2,000,000 values, giving base + 900,000 to
  // base + 1,100,000, about 100,000 documents in one run of ids.
  const double mid = 0.5, half = fraction / 2;
  switch (col) {
    case 0: {
      const uint64_t span = docs * 2;
      return {kCreatedAtBase + static_cast<uint64_t>(span * (mid - half)),
              kCreatedAtBase + static_cast<uint64_t>(span * (mid + half))};
    }
    // Uniform values need no centring, so the range starts at 0: a fraction of 0.1 ends at 104,857
    // of 1,048,576. The matches are scattered over all the ids instead of forming a run.
    case 1: return {0, static_cast<uint64_t>(kRandomSpan * fraction)};
    default: {
      const uint64_t span = docs * 7;
      return {static_cast<uint64_t>(span * (mid - half)), static_cast<uint64_t>(span * (mid + half))};
    }
  }
}

void bench_routes(const char* shape, const BenchIndex& bi, const Fields& f, size_t docs, size_t samples) {
  // Only document ids are collected, so the weights are built with scoring disabled.
  const ScoringMode mode = ScoringMode::disabled(bi.searcher->schema(), bi.searcher.get());
  std::vector<DocId> out;
  for (size_t col = 0; col < std::size(kColumns); ++col) {
    std::printf("\n%s, column %s (%s), codec %s:\n", shape, kColumns[col].name, kColumns[col].shape,
                codec_of(bi, kColumns[col].name));
    for (double fraction : {0.001, 0.10, 0.90}) {
      const auto [lo, hi] = bounds_for(col, docs, fraction);
      const auto fast = must(u64_range(f.fast[col], lo, hi).weight(mode), "fast weight");
      const auto terms = must(u64_range(f.terms[col], lo, hi).weight(mode), "term weight");
      const Timing floor = timed(samples, [&] { return run_floor(bi, col, lo, hi, out); });
      const Timing by_fast = timed(samples, [&] { return run_weight(*fast, *bi.searcher, out); });
      const Timing by_terms = timed(samples, [&] { return run_weight(*terms, *bi.searcher, out); });
      const std::string sel = printed("%.1f%%", fraction * 100);
      print_row("  " + sel + " vector floor", floor);
      // The divisor has a small minimum, so a floor too quick for the clock to measure cannot
      // cause a division by zero.
      std::string tail = printed("%.2fx the floor", by_fast.p50 / std::max(floor.p50, 1e-6));
      if (col == 0) tail += ", target within 2x: " + verdict(by_fast.p50 <= 2 * floor.p50);
      // Compares match counts, not the ids themselves.
      if (by_fast.matches != floor.matches) tail += "  MISMATCH with the floor";
      print_row("  " + sel + " fast-field route", by_fast, tail);
      print_row("  " + sel + " term-dictionary route", by_terms,
                by_terms.matches != floor.matches ? "MISMATCH with the floor" : "");
    }
  }
}

void bench_keys(const char* shape, const BenchIndex& bi, const Fields& f, size_t samples) {
  const ScoringMode mode = ScoringMode::disabled(bi.searcher->schema(), bi.searcher.get());
  std::vector<DocId> out;
  // With 10,000 keys this is 5000: the range takes k005000 up to but not including k005100, and
  // the loop below lists the same keys 5000 to 5099. The two weights must therefore match the same
  // documents.
  const uint64_t first = kKeys / 2;
  const RangeQuery range(BoundsRange{Bound<Term>::included(Term::from_bytes(f.key, key_bytes(first))),
                                     Bound<Term>::excluded(Term::from_bytes(f.key, key_bytes(first + 100)))});
  std::vector<Term> terms;
  for (uint64_t k = first; k < first + 100; ++k) terms.push_back(Term::from_bytes(f.key, key_bytes(k)));
  const TermSetQuery set(std::move(terms));
  const auto range_w = must(range.weight(mode), "range weight");
  const auto set_w = must(set.weight(mode), "term set weight");
  const Timing by_set = timed(samples, [&] { return run_weight(*set_w, *bi.searcher, out); });
  const Timing by_range = timed(samples, [&] { return run_weight(*range_w, *bi.searcher, out); });
  std::printf("\n%s, 100 keys of an indexed bytes field:\n", shape);
  print_row("  TermSetQuery of the 100 terms", by_set);
  print_row("  range of the 100 keys", by_range,
            "target under 1 ms: " + verdict(by_range.p50 < 1.0) +
                ", no slower than the term set: " + verdict(by_range.p50 <= by_set.p50) +
                (by_range.matches != by_set.matches ? "  MISMATCH" : ""));
}

// The fast-field route's windows at one fixed size, over the same column
// primitives as RangeDocSet: the strategy the growing window is measured
// against (RangeDocSet has no fixed-size mode).
class FixedWindowDocSet final : public DocSet {
 public:
  // Loads the first window at once, so doc() is valid straight after construction, as leapfrog
  // expects.
  FixedWindowDocSet(uint64_t start, uint64_t end, const columnar::Column<uint64_t>& column, uint32_t window)
      : start_(start), end_(end), index_(column.index()), values_(column.values().raw()),
        num_docs_(column_num_docs(index_, values_->row_count())), window_(window) {
    // window_start_ begins as TERMINATED and is lowered to 0 only if the range is not empty and
    // overlaps the column's minimum and maximum. Otherwise fetch() finds no window to read and
    // doc() reports the end at once.
    if (start_ <= end_ && start_ <= values_->max_val() && end_ >= values_->min_val()) window_start_ = 0;
    fetch();
  }
  DocId advance() override {
    // The cursor never moves past the end of the loaded matches, so advancing an exhausted set
    // leaves it exhausted.
    if (cursor_ < loaded_.size()) ++cursor_;
    fetch();
    return doc();
  }
  DocId seek(DocId target) override {
    // Jumps over the windows in between without reading them. With a window of 128 and ids 0 to
    // 127 read, seek(1000) finds nothing left in loaded_, and the next fetch reads 1000 to 1127. A
    // target inside the loaded window leaves window_start_ alone.
    if (window_start_ < target) window_start_ = target;
    while (cursor_ < loaded_.size()) {
      // Searches from the cursor on, so a seek never goes backwards: a target at or before the
      // current document stays on it.
      cursor_ = static_cast<size_t>(std::lower_bound(loaded_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                                                     loaded_.end(), target) - loaded_.begin());
      if (cursor_ < loaded_.size()) break;
      fetch();
    }
    return doc();
  }
  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  // A flat tenth of the documents, whatever the range. leapfrog does not ask for it.
  uint32_t size_hint() const override { return num_docs_ / 10; }

 private:
  // Does nothing while unread matches remain. Otherwise it reads window after window until one
  // holds a match or the documents run out, so callers never see an empty window as the end.
  void fetch() {
    while (cursor_ >= loaded_.size() && window_start_ < num_docs_) {
      // Added in 64 bits so that a start near the top of the 32-bit range cannot wrap, then capped
      // at the document count.
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{window_start_} + window_, num_docs_));
      // Copied before clear() empties the vector; it is used below to skip an id equal to the last
      // one loaded.
      const std::optional<DocId> last = loaded_.empty() ? std::nullopt : std::optional<DocId>(loaded_.back());
      loaded_.clear();
      cursor_ = 0;
      const columnar::RowRange rows = index_.doc_range_to_rows(window_start_, end);
      // Appends matching row numbers, which the next call turns into document ids in place.
      // loaded_ holds ids only after both have run.
      values_->rows_in_value_range(start_, end_, rows.start, rows.end, loaded_);
      index_.rows_to_docs(window_start_, loaded_);
      while (last && cursor_ < loaded_.size() && loaded_[cursor_] == *last) ++cursor_;
      window_start_ = end;
    }
  }
  uint64_t start_, end_;
  columnar::ColumnIndex index_;
  std::shared_ptr<const columnar::ColumnValuesU64> values_;
  // Computed from index_ and values_ in the initialiser list. Members are initialised in
  // declaration order, so both must stay declared above this one.
  uint32_t num_docs_;
  uint32_t window_;
  std::vector<uint32_t> loaded_;
  size_t cursor_ = 0;
  // The first document not yet read. Everything in loaded_ lies before it.
  uint32_t window_start_ = TERMINATED;
};

// The documents both the sparse term and the range hold, leapfrogging from
// the term: what an intersection led by its rarest clause does.
size_t leapfrog(DocSet& term, DocSet& range) {
  size_t n = 0;
  for (DocId d = term.doc(); d != TERMINATED;) {
    // The target is never behind the range's own position. With term documents 5 and 900 and a
    // range whose next match after 5 is 7, the range lands on 7, the term then seeks to 900, and
    // the range is asked for 900.
    const DocId r = range.seek(std::max(d, range.doc() == TERMINATED ? d : range.doc()));
    // Once the range is exhausted no later term document can match, so the rest of the term's list
    // is left unread.
    if (r == TERMINATED) break;
    if (r == d) {
      ++n;
      d = term.advance();
    } else {
      d = term.seek(r);
    }
  }
  return n;
}

void bench_intersection(const char* shape, const BenchIndex& bi, const Fields& f, size_t docs, size_t samples) {
  const ScoringMode mode = ScoringMode::disabled(bi.searcher->schema(), bi.searcher.get());
  std::vector<DocId> out;
  std::printf("\n%s, created_at range AND a term on one document in %llu:\n", shape,
              static_cast<unsigned long long>(kSparseOneIn));
  for (double fraction : {0.10, 0.90}) {
    const auto [lo, hi] = bounds_for(0, docs, fraction);
    std::vector<QueryClause> clauses;
    clauses.emplace_back(Occur::Must, std::make_unique<TermQuery>(Term::from_u64(f.sparse, 1), RecordOption::Basic));
    clauses.emplace_back(Occur::Must, std::make_unique<RangeQuery>(u64_range(f.fast[0], lo, hi)));
    const BooleanQuery q(std::move(clauses));
    const auto w = must(q.weight(mode), "intersection weight");
    const std::string sel = printed("%.0f%%", fraction * 100);
    // This row goes through the query engine and collects ids with run_weight, while the leapfrog
    // rows only count. It is best read beside them, not as one of them.
    print_row("  " + sel + " boolean query, growing window", timed(samples, [&] { return run_weight(*w, *bi.searcher, out); }));
    // The same leapfrog for each window strategy, like for like.
    const auto term_w = must(TermQuery(Term::from_u64(f.sparse, 1), RecordOption::Basic).weight(mode), "term weight");
    // No value selects the engine's own scorer with its growing window; a number selects
    // FixedWindowDocSet. Both open the column and make the term scorer inside the timed call, so
    // the difference between rows comes from the range side.
    const auto by = [&](std::optional<uint32_t> window) {
      return timed(samples, [&] {
        size_t n = 0;
        for (const SegmentReader& seg : segment_readers(*bi.searcher)) {
          const auto column = must(seg.fast_fields().column_of_types(std::nullopt, kColumns[0].name), "column");
          std::unique_ptr<Scorer> term = must(term_w->scorer(seg, 1.0f), "term scorer");
          if (window) {
            FixedWindowDocSet range(lo, hi, column->first, *window);
            n += leapfrog(*term, range);
          } else {
            std::unique_ptr<Scorer> range = scorer_on_u64_column(column->first, 1.0f, Bound<uint64_t>::included(lo),
                                                                 Bound<uint64_t>::included(hi));
            n += leapfrog(*term, *range);
          }
        }
        return n;
      });
    };
    print_row("  " + sel + " leapfrog, growing window", by(std::nullopt));
    print_row("  " + sel + " leapfrog, fixed window of 128", by(128));
    print_row("  " + sel + " leapfrog, fixed window of 4096", by(4096));
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 1'000'000;
  size_t samples = 50;
  uint64_t seed = 61;
  kavro::bench::Args args("skarvel-range-bench",
                          "range queries by route, selectivity and codec beside a vector scan, a 100-key range "
                          "beside a term set, and the fast-field route's window in an intersection");
  args.integer("--docs", &docs, "documents indexed", 2000)
      .integer("--samples", &samples, "runs of each query; p50 and p99 are shown", 1, 100000)
      .integer("--seed", &seed, "the values' seed");
  args.parse(argc, argv);

  // Filled by bench_schema on the next line; the handles then serve both indexes, which share the
  // one schema.
  Fields f{};
  const Schema schema = bench_schema(f);
  const Corpus corpus = make_corpus(docs, seed);
  std::printf("%zu documents, %zu samples a figure\n", docs, samples);
  // Both indexes hold the same corpus, so the rows for 20 segments and for the merged index differ
  // only by layout.
  const auto segmented = build(corpus, f, schema, 20);
  const auto merged = build(corpus, f, schema, 1);
  std::printf("20 segments: %zu segments; merged: %zu segment\n", segment_readers(*segmented->searcher).size(),
              segment_readers(*merged->searcher).size());
  for (const auto& [shape, bi] : {std::pair{"20 segments", segmented.get()}, std::pair{"merged", merged.get()}}) {
    bench_routes(shape, *bi, f, docs, samples);
    bench_keys(shape, *bi, f, samples);
    bench_intersection(shape, *bi, f, docs, samples);
  }
  return 0;
}
