#include "search_index/search_run.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "base/threads.h"
#include "base/unix_now.h"
#include "filter/filter.h"
#include "query/plan.h"
#include "query/query.h"
#include "rank/order.h"
#include "rank/sorts.h"
#include "record/record.h"
#include "search_index/collectors.h"
#include "search_index/search_index.h"
#include "store/record_reads.h"
#include "store/snapshot_threads.h"
#include "store/store.h"
#include "tables/tables.h"
#include <skarvel/term.h>

namespace kavro {

namespace {

using Pubkey = std::array<uint8_t, 32>;
using AuthorSet = absl::flat_hash_set<Pubkey>;

// Kinds holding at least this share of the documents are tested per hit:
// a clause that selects nearly everything costs more than it saves.
constexpr double kKindFilterShare = 0.5;

// The first page of relevance and "new": twice the limit, at least 32, never
// past the ceiling.
uint64_t first_page_size(uint64_t limit) {
  return std::min(std::max<uint64_t>(32, 2 * std::min(limit, kMaxSearchDocs)), kMaxSearchDocs);
}

// Records whose search words one thread of the tail tests at least: a test
// tokenizes a text (a few microseconds), a thread takes tens to start.
constexpr size_t kTailTextsPerThread = 512;

// The tail as of `now`. It ends below meta "next_seq": a record at or above
// it belongs to no commit the snapshot sees. The search words, the costly
// test, are tested on threads: records are read only here, and the views
// point into this transaction's pages, which don't change under it.
Result<std::vector<SearchHit>> scan_tail_at(const Store& store, Txn& txn, const Filter& filter,
                                            uint64_t indexed_up_to, uint32_t now) {
  auto next = read_next_seq(txn, store.tables, store.side_files().dir());
  if (!next) return next.error().to_error();
  if (!*next) return std::move(*next).error();
  const uint64_t end = **next;
  const uint64_t start = std::max(indexed_up_to, end > kTailDepth ? end - kTailDepth : 0);
  std::vector<SearchHit> hits;
  if (start >= end) return hits;
  std::vector<SearchHit> headed;
  auto cursor = txn.open_cursor(store.tables.events);
  if (!cursor) return cursor.error().to_error();
  const auto from = native_key(start);
  for (auto entry = cursor->get(MDB_SET_RANGE, key_view(from));; entry = cursor->next()) {
    if (!entry) return entry.error().to_error();
    if (!*entry) break;
    const std::optional<uint64_t> seq = read_native_key((*entry)->key);
    if (!seq)
      return Error(fmt::format("an events key of {} bytes, where a sequence number takes 8", (*entry)->key.size()));
    if (*seq >= end) break;
    const std::optional<RecordView> view = Record::decode_header((*entry)->value);
    if (!view) continue;
    if (view->has_expiration && view->expiration <= now) continue;
    if (!filter.matches_record(*view)) continue;
    headed.push_back(SearchHit{*seq, *view});
  }
  const size_t threads = std::clamp<size_t>(headed.size() / kTailTextsPerThread, 1, kMaxSnapshotThreads);
  auto matching = map_in_shares<uint8_t>(headed.size(), threads, [&](size_t, size_t i) -> Result<uint8_t> {
    return uint8_t{filter.matches_words(headed[i].record)};
  });
  if (!matching) return std::move(matching).error();
  for (size_t i = 0; i < headed.size(); ++i) {
    if (!(*matching)[i]) continue;
    const uint64_t seq = headed[i].seq;
    auto current = is_current_version(store.tables, txn, seq, headed[i].record);
    if (!current) return current.error().to_error();
    if (!*current) continue;
    auto live = store.live_record_at(txn, seq, now);
    if (!live) return live.error().to_error();
    if (!*live) continue;
    hits.push_back(SearchHit{seq, **live});
  }
  return hits;
}

// One page entry, whichever order collected it.
struct PageEntry {
  uint32_t segment_ord = 0;
  skarvel::DocId doc = 0;
  float score = 0;
  // created_at from its column ("new" and the ranked fallback): none for a
  // document without one, which ranks after all others.
  std::optional<uint64_t> created_at;
};

// The state of one run; released with it.
class SearchRun {
 public:
  SearchRun(const SearchIndex& index, const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
            uint32_t now, SearchRunStats& stats, const RankedBounds& bounds)
      : index_(index),
        store_(store),
        txn_(txn),
        filter_(filter),
        search_(*filter.search),
        limit_(limit),
        now_(now),
        stats_(stats),
        bounds_(bounds),
        indexed_up_to_(index.indexed_up_to()),
        searcher_(index.reader.searcher()),
        seq_column_(index.column_cache, *searcher_, std::string(kSeqField)),
        kind_column_(index.column_cache, *searcher_, std::string(kKindField)) {}

  Result<std::vector<SearchHit>> run() {
    for (size_t i = 0; i < searcher_->num_segments(); ++i) total_ += searcher_->segment(i).num_docs();

    if (search_.sort != Sort::Relevance) {
      auto answered = store_shortcut();
      if (!answered) return std::move(answered).error();
      if (*answered) {
        stats_.shortcut = true;
        return std::move(**answered);
      }
    }

    auto tail = scan_tail_at(store_, txn_, filter_, indexed_up_to_, now_);
    if (!tail) return std::move(tail).error();
    tail_ = std::move(tail).value();
    sort_hits_by_time(tail_);
    for (const SearchHit& h : tail_) seen_.insert(h.seq);

    if (Status st = choose_kind_route(); !st) return std::move(st).error();
    stats_.kinds_per_hit = kind_filter_;
    built_ = build_query(QueryScope::of(index_), filter_, search_, !kind_filter_);

    if (ranked()) {
      auto answered = rank_candidates_of_index();
      if (!answered) return std::move(answered).error();
      if (*answered) return finish(std::move(**answered));
      stats_.ranked = RankedRoute::newest;
    }
    if (Status st = collect_pages(); !st) return std::move(st).error();
    return assemble();
  }

 private:
  bool ranked() const { return search_.sort != Sort::Relevance && search_.sort != Sort::New; }

  // The answer of the store, when the words are so common that walking the
  // newest events (or the rank table) fills the limit sooner; none to go on
  // with the index.
  Result<std::optional<std::vector<SearchHit>>> store_shortcut() {
    using Answer = std::optional<std::vector<SearchHit>>;
    const skarvel::Field field = search_.autocomplete ? index_.fields.names : index_.fields.text;
    uint64_t min_df = UINT64_MAX;
    for (const std::string& word : search_.terms) {
      const std::string_view text = search_.autocomplete ? autocomplete_prefix(word) : std::string_view(word);
      auto df = searcher_->doc_freq(skarvel::Term::from_text(field, text));
      if (!df.ok()) return from_engine(df.error());
      min_df = std::min(min_df, *df);
    }
    uint64_t est = 0;
    // An estimate past 64 bits is no small walk.
    if (__builtin_mul_overflow(limit_, total_ / std::max<uint64_t>(min_df, 1), &est)) return Answer();
    if (est > kShortcutWalk || est * kShortcutFactor > min_df) return Answer();

    if (search_.sort == Sort::New) {
      auto plan = run_filter_plan(store_, txn_, filter_);
      if (!plan) return plan.error().to_error();
      std::vector<StoredMatch> found;
      auto examined = merge_scans(store_, txn_, filter_, *plan, limit_, kShortcutWalk, CancelToken(), found);
      if (!examined) return examined.error().to_error();
      if (*examined > kShortcutWalk) return Answer();
      sort_and_truncate_candidates(found, limit_);
      std::vector<SearchHit> hits;
      hits.reserve(found.size());
      for (const StoredMatch& m : found) hits.push_back(SearchHit{m.seq, m.record});
      return Answer(std::move(hits));
    }
    auto walked = ranked_search(store_, txn_, filter_, limit_);
    if (!walked) return walked.error().to_error();
    return std::move(walked).value();
  }

  // A ranked sort over every index match and tail hit: a walk of `ranked`
  // kept to them when that is expected to be short, else each scored. None
  // when there are too many of them for either (bounds_): the caller ranks
  // the newest index matches instead. What it reads at most: the seq of
  // max_matches index documents, then 100000 records on the walk, or
  // max_candidates records and score records scored and the best of them
  // read again in score order until the limit is held.
  Result<std::optional<std::vector<SearchHit>>> rank_candidates_of_index() {
    using Answer = std::optional<std::vector<SearchHit>>;
    auto n = count_matches(index_, *searcher_, *built_.query, built_.window);
    if (!n) return std::move(n).error();
    stats_.matches = *n;
    if (*n > bounds_.max_matches) return Answer();
    auto candidates = candidate_seqs();
    if (!candidates) return std::move(candidates).error();
    stats_.candidates = candidates->size();
    // The index and the tail hold only events with the words; the names
    // of profiles only as prefixes.
    const bool candidates_match = !search_.autocomplete;
    auto walked = ranked_search_over_candidates(store_, txn_, filter_, *candidates, candidates_match,
                                                std::min<uint64_t>(candidates->size(), kMaxSearchDocs), limit_);
    if (!walked) return walked.error().to_error();
    if (*walked) {
      stats_.ranked = RankedRoute::walk;
      return std::move(walked).value();
    }
    if (candidates->size() > bounds_.max_candidates) return Answer();
    auto scored = rank_candidates_on_threads(store_, txn_, filter_, *candidates, candidates_match, limit_);
    if (!scored) return std::move(scored).error();
    stats_.ranked = RankedRoute::scored;
    return Answer(std::move(scored).value());
  }

  // The seqs of the index's matches (within the window, of the kind filter's
  // kinds when there is one) and of the tail, ascending and distinct.
  Result<std::vector<uint64_t>> candidate_seqs() {
    std::shared_ptr<const std::vector<uint64_t>> kinds;
    if (kind_filter_) kinds = std::make_shared<const std::vector<uint64_t>>(filter_.kinds->begin(), filter_.kinds->end());
    auto found = collect_candidate_seqs(index_, *searcher_, *built_.query, built_.window, std::move(kinds));
    if (!found) return std::move(found).error();
    std::vector<uint64_t> seqs = std::move(found).value();
    for (const SearchHit& h : tail_) seqs.push_back(h.seq);
    sort_seqs(seqs);
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    return seqs;
  }

  // Kinds go into the query unless they cover half the documents or more
  // (or an autocomplete asks for profiles): then the kind column is tested
  // per hit.
  Status choose_kind_route() {
    if (!filter_.kinds) return {};
    const std::vector<uint16_t>& kinds = *filter_.kinds;
    if (search_.autocomplete && std::binary_search(kinds.begin(), kinds.end(), uint16_t{0})) {
      kind_filter_ = true;
      return {};
    }
    uint64_t docs = 0;
    for (uint16_t kind : kinds) {
      auto df = searcher_->doc_freq(skarvel::Term::from_u64(index_.fields.kind, kind));
      if (!df.ok()) return from_engine(df.error());
      docs += *df;
    }
    const double share = static_cast<double>(docs) / static_cast<double>(std::max<uint64_t>(total_, 1));
    kind_filter_ = share >= kKindFilterShare;
    return {};
  }

  // Pages of the index order until the limit is held, the index has no
  // more, or the ceiling is reached.
  Status collect_pages() {
    const bool by_score = search_.sort == Sort::Relevance;
    const skarvel::ScoringMode mode = by_score
                                          ? skarvel::ScoringMode::enabled(*searcher_)
                                          : skarvel::ScoringMode::disabled(searcher_->schema(), searcher_.get());
    auto weight = built_.query->weight(mode);
    if (!weight.ok()) return from_engine(weight.error());
    uint64_t offset = 0;
    uint64_t k = ranked() ? kMaxSearchDocs : first_page_size(limit_);
    for (;;) {
      auto page = by_score ? page_by_score(**weight, k, offset) : page_by_time(**weight, k, offset);
      if (!page) return std::move(page).error();
      ++stats_.pages;
      stats_.documents += page->size();
      if (Status st = take_page(*page); !st) return st;
      // Without a value the entry ranks after all: as old as can be.
      if (!by_score && !page->empty())
        page_last_ = static_cast<uint32_t>(std::min<uint64_t>(page->back().created_at.value_or(0), UINT32_MAX));
      offset += page->size();
      if (page->size() < k) return {};
      if (!ranked() && kept() >= limit_) return {};
      if (offset >= kMaxSearchDocs) return {};
      k = std::min(2 * k, kMaxSearchDocs - offset);
    }
  }

  Result<std::vector<PageEntry>> page_by_score(const skarvel::Weight& weight, uint64_t k, uint64_t offset) {
    ColumnCache& columns = index_.column_cache;
    const std::optional<TimeWindow>& window = built_.window;
    auto segments = run_on_segments<std::vector<RelevanceHit>>(
        index_.index.search_executor(), *searcher_,
        [&](uint32_t ord, const skarvel::SegmentView& segment) {
          return collect_relevance_segment(weight, ord, segment, k + offset, columns, window);
        });
    if (!segments.ok()) return from_engine(segments.error());
    std::vector<PageEntry> page;
    for (const RelevanceHit& h : combine_relevance(*segments, k, offset))
      page.push_back(PageEntry{h.segment_ord, h.doc, h.score, std::nullopt});
    return page;
  }

  Result<std::vector<PageEntry>> page_by_time(const skarvel::Weight& weight, uint64_t k, uint64_t offset) {
    const FieldOrderCollector collector{std::string(kCreatedAtField), true, offset, k + offset,
                                        &index_.column_cache, built_.window};
    auto segments = run_on_segments<std::vector<FieldOrderHit>>(
        index_.index.search_executor(), *searcher_,
        [&](uint32_t ord, const skarvel::SegmentView& segment) {
          return collector.search_segment(weight, ord, segment);
        });
    if (!segments.ok()) return from_engine(segments.error());
    std::vector<PageEntry> page;
    for (const FieldOrderHit& h : combine_field_order(*segments, k, offset, true))
      page.push_back(PageEntry{h.segment_ord, h.doc, 0, h.key});
    return page;
  }

  // Every entry of the page through the per-hit tests, in page order: the
  // kind, the seq and the seen set here, then the records' tests spread
  // over threads of this very snapshot, the hits taken in page order.
  Status take_page(const std::vector<PageEntry>& page) {
    std::vector<uint64_t> seqs;
    std::vector<float> scores;
    seqs.reserve(page.size());
    scores.reserve(page.size());
    for (const PageEntry& e : page) {
      if (kind_filter_) {
        auto kind = kind_column_.get_or_open(e.segment_ord, e.doc);
        if (!kind) return std::move(kind).error();
        if (!*kind || **kind > UINT16_MAX) continue;
        const std::vector<uint16_t>& kinds = *filter_.kinds;
        if (!std::binary_search(kinds.begin(), kinds.end(), static_cast<uint16_t>(**kind))) continue;
      }
      auto seq = seq_column_.get_or_open(e.segment_ord, e.doc);
      if (!seq) return std::move(seq).error();
      if (!*seq || !seen_.insert(**seq).second) continue;
      seqs.push_back(**seq);
      scores.push_back(e.score);
    }
    // The window only narrows (a segment without a created_at column is
    // collected without it) and names are indexed as prefixes: the record
    // decides. Plain words the index matched as the text test would.
    auto made = HitTest::make(store_, txn_, filter_, !search_.autocomplete, now_);
    if (!made) return made.error().to_error();
    const HitTest& test_hit = *made;
    auto hits = map_in_snapshot<std::optional<RecordView>>(
        store_, txn_, seqs, [&](Txn& t, uint64_t seq) -> Result<std::optional<RecordView>> {
          auto hit = test_hit(t, seq);
          if (!hit) return hit.error().to_error();
          return std::move(hit).value();
        });
    if (!hits) return std::move(hits).error();
    for (size_t i = 0; i < seqs.size(); ++i) {
      const std::optional<RecordView>& view = (*hits)[i];
      if (!view) continue;
      if (search_.distinct_author) index_authors_.insert(author_of(*view));
      results_.push_back(ScoredHit{SearchHit{seqs[i], *view}, scores[i]});
    }
    return {};
  }

  // The hits held that the final answer is sure to keep ahead of whatever
  // later pages bring (their authors, with distinct authors). Under
  // relevance the tail comes first, so all of it counts; under "new" only
  // the tail hits not older than the page's last entry do: an older one
  // (an old event stored late) may yet be displaced by the next pages.
  uint64_t kept() const {
    size_t counted = tail_.size();
    if (search_.sort != Sort::Relevance)
      counted = std::find_if(tail_.begin(), tail_.end(),
                             [&](const SearchHit& h) { return h.record.created_at() < page_last_; }) -
                tail_.begin();
    if (!search_.distinct_author) return results_.size() + counted;
    AuthorSet authors = index_authors_;
    for (size_t i = 0; i < counted; ++i) authors.insert(author_of(tail_[i].record));
    return authors.size();
  }

  Result<std::vector<SearchHit>> assemble() {
    std::vector<SearchHit> out = std::move(tail_);
    if (search_.sort == Sort::Relevance) {
      std::vector<SearchHit> scored = sort_hits_by_relevance(std::move(results_));
      out.insert(out.end(), scored.begin(), scored.end());
    } else {
      for (const ScoredHit& h : results_) out.push_back(h.hit);
      if (search_.sort == Sort::New) {
        sort_hits_by_time(out);
      } else if (auto st = rank_candidates(store_, txn_, filter_, search_.sort, out); !st) {
        return std::move(st).error();
      }
    }
    return finish(std::move(out));
  }

  // The first hit of each author with distinct authors, cut to the limit.
  std::vector<SearchHit> finish(std::vector<SearchHit> out) const {
    if (search_.distinct_author) {
      AuthorSet fresh;
      retain_distinct_authors(out, fresh);
    }
    if (out.size() > limit_) out.resize(limit_);
    return out;
  }

  // ---- the inputs, constant for the run ----
  const SearchIndex& index_;
  const Store& store_;
  Txn& txn_;
  const Filter& filter_;
  const Search& search_;
  const uint64_t limit_;
  const uint32_t now_;
  SearchRunStats& stats_;
  const RankedBounds bounds_;

  // ---- the one searcher of the run and its column reads ----
  // The indexed seq is read before the searcher is taken: a commit published
  // in between makes the tail repeat what the searcher holds (the seen set
  // drops it), never miss what it lacks.
  const uint64_t indexed_up_to_;
  const std::shared_ptr<const skarvel::Searcher> searcher_;
  FastFieldCache seq_column_;
  FastFieldCache kind_column_;
  uint64_t total_ = 0;  // live documents

  // ---- built as the run goes ----
  bool kind_filter_ = false;
  BuiltQuery built_;
  std::vector<SearchHit> tail_;  // newest first
  absl::flat_hash_set<uint64_t> seen_;
  AuthorSet index_authors_;  // of the accepted index hits, with distinct authors
  std::vector<ScoredHit> results_;
  // Ordered by created_at: the created_at of the last page's last entry.
  uint32_t page_last_ = 0;
};

}  // namespace

Result<std::vector<SearchHit>> SearchIndex::search(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                                   uint32_t now) const {
  return run_search(*this, store, txn, filter, limit, now);
}

Result<std::vector<SearchHit>> scan_unindexed_tail(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t indexed_up_to) {
  return scan_tail_at(store, txn, filter, indexed_up_to, unix_now());
}

Result<uint64_t> count_matches(const SearchIndex& index, const skarvel::Searcher& searcher,
                               const skarvel::Query& query, const std::optional<TimeWindow>& window) {
  auto weight = query.weight(skarvel::ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight.ok()) return from_engine(weight.error());
  const CountCollector collector{&index.column_cache, window};
  auto counts = run_on_segments<uint64_t>(index.index.search_executor(), searcher,
                                          [&](uint32_t ord, const skarvel::SegmentView& segment) {
                                            return collector.search_segment(**weight, ord, segment);
                                          });
  if (!counts.ok()) return from_engine(counts.error());
  uint64_t n = 0;
  for (uint64_t c : *counts) n += c;
  return n;
}

Result<std::vector<uint64_t>> collect_candidate_seqs(const SearchIndex& index, const skarvel::Searcher& searcher,
                                                     const skarvel::Query& query,
                                                     const std::optional<TimeWindow>& window,
                                                     std::shared_ptr<const std::vector<uint64_t>> kinds) {
  auto weight = query.weight(skarvel::ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight.ok()) return from_engine(weight.error());
  const SeqCollector collector{&index.column_cache, window, std::move(kinds)};
  auto segments = run_on_segments<std::vector<uint64_t>>(index.index.search_executor(), searcher,
                                                         [&](uint32_t ord, const skarvel::SegmentView& segment) {
                                                           return collector.search_segment(**weight, ord, segment);
                                                         });
  if (!segments.ok()) return from_engine(segments.error());
  std::vector<uint64_t> seqs;
  for (const std::vector<uint64_t>& segment : *segments) seqs.insert(seqs.end(), segment.begin(), segment.end());
  sort_seqs(seqs);
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return seqs;
}

Result<std::vector<SearchHit>> run_search(const SearchIndex& index, const Store& store, Txn& txn,
                                          const Filter& filter, uint64_t limit, uint32_t now) {
  SearchRunStats stats;
  return run_search(index, store, txn, filter, limit, now, stats);
}

Result<std::vector<SearchHit>> run_search(const SearchIndex& index, const Store& store, Txn& txn,
                                          const Filter& filter, uint64_t limit, uint32_t now, SearchRunStats& stats,
                                          const RankedBounds& bounds) {
  if (!filter.search || filter.search->terms.empty() || filter.ids) invariant_failed("a word search without ids");
  if (limit == 0) return std::vector<SearchHit>();
  return SearchRun(index, store, txn, filter, limit, now, stats, bounds).run();
}

}  // namespace kavro
