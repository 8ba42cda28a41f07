#include "skarvel/src/query/block_wand.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "skarvel/src/query/term_scorer.h"

namespace skarvel {

namespace block_wand_detail {

struct TermEntry {
  TermScorer* scorer;
  // Every score of the term is below it: tf / (norm + tf) < 1, so the BM25
  // weight (boost included) bounds the whole list.
  Score max_score;
  // The scorer's place in the input: a document's terms are summed in this
  // order, as the buffered union sums them, so that its score does not
  // depend on the threshold's path through the walk.
  size_t ord;
  // The scorer's current document, set after each move: the pivot search
  // and the sorts read it on every step.
  DocId doc;
  // The block the skip data stands on: its last document and its bound.
  // The skip data moves only to a target past block_last, so a pivot at or
  // before it leaves both as they are. A tail read before it was decoded is
  // bounded by the term's maximum; `loose` asks again once it is decoded.
  DocId block_last;
  Score block_max;
  bool loose;

  // The skip data moved to the block that may hold target.
  void shallow_seek(DocId target) {
    scorer->shallow_seek(target);
    block_last = scorer->last_doc_in_block();
    block_max = scorer->block_max_score();
    loose = block_last == TERMINATED && !scorer->postings().block_postings().block_loaded();
  }
  void seek(DocId target) { doc = scorer->seek(target); }
  void advance() { doc = scorer->advance(); }
};

using Entries = std::vector<TermEntry>;

// Stable, and cheap on the nearly sorted lists the walk leaves.
void sort_by_doc(Entries& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && entries[j].doc < entries[j - 1].doc; --j) std::swap(entries[j], entries[j - 1]);
  }
}

// Moves the entry at pos towards the end while its successor stands on a
// smaller document.
void restore_order(Entries& entries, size_t pos) {
  for (; pos + 1 < entries.size() && entries[pos + 1].doc < entries[pos].doc; ++pos) {
    std::swap(entries[pos], entries[pos + 1]);
  }
}

// The first error of a member that ended on damage.
class Damage {
 public:
  void note(const TermScorer& scorer) {
    if (error_.ok()) error_ = scorer.status();
  }
  Result<void> result() const { return error_; }

 private:
  Result<void> error_;
};

void remove_entry(Entries& entries, size_t pos, Damage& damage) {
  damage.note(*entries[pos].scorer);
  entries[pos] = entries.back();
  entries.pop_back();
}

// The pivot document's score: the terms of the pivot range, which all
// stand on it, summed in input order.
Score pivot_score(const Entries& entries, size_t len, std::vector<std::pair<size_t, Score>>& scratch) {
  // -0.0 is the sum's identity: one or two terms need no scratch.
  if (len == 1) return entries[0].scorer->score();
  if (len == 2) {
    const Score a = entries[0].scorer->score();
    const Score b = entries[1].scorer->score();
    return entries[0].ord < entries[1].ord ? a + b : b + a;
  }
  scratch.clear();
  for (size_t i = 0; i < len; ++i) scratch.emplace_back(entries[i].ord, entries[i].scorer->score());
  for (size_t i = 1; i < scratch.size(); ++i) {
    for (size_t j = i; j > 0 && scratch[j].first < scratch[j - 1].first; --j) std::swap(scratch[j], scratch[j - 1]);
  }
  Score score = -0.0f;
  for (const auto& [ord, s] : scratch) score += s;
  return score;
}

struct Pivot {
  size_t pos;  // the first position where the summed maxima beat the threshold
  size_t len;  // the entries up to it and those on its document after it
  DocId doc;
};

std::optional<Pivot> find_pivot(const Entries& entries, Score threshold) {
  Score sum = 0.0f;
  for (size_t i = 0; i < entries.size(); ++i) {
    sum += entries[i].max_score;
    if (sum > threshold) {
      const DocId doc = entries[i].doc;
      if (doc == TERMINATED) return std::nullopt;
      size_t len = i + 1;
      while (len < entries.size() && entries[len].doc == doc) ++len;
      return Pivot{i, len, doc};
    }
  }
  return std::nullopt;
}

// No document up to the nearest block end of the pivot range can beat the
// threshold: moves the pivot range's scorer of the highest maximum past it,
// or to the next document of a later entry when that comes first.
void skip_blocks(Entries& entries, const Pivot& pivot) {
  size_t candidate = pivot.len - 1;
  Score best = entries[candidate].max_score;
  DocId target = entries[candidate].block_last;
  for (size_t i = candidate; i-- > 0;) {
    target = std::min(target, entries[i].block_last);
    if (entries[i].max_score > best) {
      candidate = i;
      best = entries[i].max_score;
    }
  }
  if (target != TERMINATED) ++target;
  for (size_t i = pivot.len; i < entries.size(); ++i) target = std::min(target, entries[i].doc);
  entries[candidate].seek(target);
  restore_order(entries, candidate);
}

// Seeks the entries before the pivot position to the pivot document, from
// the nearest down; false when one lands elsewhere (the order is restored
// and a finished scorer removed).
bool align(Entries& entries, const Pivot& pivot, Damage& damage) {
  for (size_t i = pivot.pos; i-- > 0;) {
    if (entries[i].doc >= pivot.doc) continue;
    entries[i].seek(pivot.doc);
    const DocId d = entries[i].doc;
    if (d == pivot.doc) continue;
    if (d == TERMINATED) remove_entry(entries, i, damage);
    restore_order(entries, i);
    return false;
  }
  return true;
}

}  // namespace block_wand_detail

Result<void> block_wand(std::vector<std::unique_ptr<Scorer>> term_scorers, Score threshold,
                        const Weight::PruningCallback& callback, BlockWandStats* stats) {
  using namespace block_wand_detail;
  Damage damage;
  Entries entries;
  entries.reserve(term_scorers.size());
  for (auto& boxed : term_scorers) {
    auto* scorer = dynamic_cast<TermScorer*>(boxed.get());
    SKARVEL_CHECK(scorer != nullptr, "block-WAND takes term scorers only");
    if (scorer->doc() == TERMINATED) {
      damage.note(*scorer);
      continue;
    }
    TermEntry e{scorer, scorer->bm25().weight(), entries.size(), scorer->doc(), 0, 0.0f, false};
    e.shallow_seek(e.doc);  // moves nothing: reads the bound of the block holding doc
    entries.push_back(e);
  }
  sort_by_doc(entries);
  std::vector<std::pair<size_t, Score>> scratch;
  scratch.reserve(entries.size());
  while (!entries.empty()) {
    const std::optional<Pivot> pivot = find_pivot(entries, threshold);
    if (!pivot) break;
    Score block_bound = -0.0f;
    for (size_t i = 0; i < pivot->len; ++i) {
      TermEntry& e = entries[i];
      if (pivot->doc > e.block_last || e.loose) e.shallow_seek(pivot->doc);
      block_bound += e.block_max;
    }
    if (!(block_bound > threshold)) {
      skip_blocks(entries, *pivot);
      continue;
    }
    if (!align(entries, *pivot, damage)) continue;
    const Score score = pivot_score(entries, pivot->len, scratch);
    if (stats != nullptr) ++stats->scored;
    if (score > threshold) threshold = callback(pivot->doc, score);
    for (size_t i = 0; i < pivot->len; ++i) entries[i].advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i].doc == TERMINATED) {
        remove_entry(entries, i, damage);
      } else {
        ++i;
      }
    }
    if (entries.size() >= 2) sort_by_doc(entries);
  }
  // A walk cut short by the threshold leaves scorers that may not have
  // reached their damage; those that did report it too.
  for (const TermEntry& e : entries) damage.note(*e.scorer);
  return damage.result();
}

}  // namespace skarvel
