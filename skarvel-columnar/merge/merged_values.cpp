/*
 * Merges the inputs' row indexes into one, then serves their values in merge order without
 * gathering them in memory first. The cardinality is settled before anything else, since it
 * decides which of the doc and start lists are filled. The value side is a forward cursor:
 * next_run finds the next unbroken stretch of values in one input, and read copies from it,
 * passing ordinals through the per-input maps when there are any. The cursor moves inside const
 * methods, so one instance must not be read from two threads at once.
 */
#include "skarvel-columnar/merge/merged_values.h"

#include <algorithm>

namespace skarvel::columnar {
namespace {

Cardinality stored_cardinality(const ColumnIndex& index) {
  switch (index.kind()) {
    // Docs without values force Optional on the merged column. An input with no docs at all must
    // not, so it reports Full, the lowest rank.
    case ColumnIndex::Kind::Empty: return index.num_docs() > 0 ? Cardinality::Optional : Cardinality::Full;
    case ColumnIndex::Kind::Full: return Cardinality::Full;
    case ColumnIndex::Kind::Optional: return Cardinality::Optional;
    case ColumnIndex::Kind::Multivalued: return Cardinality::Multivalued;
  }
  return Cardinality::Multivalued;
}

// What the live docs of an input with deletes require, stopping once the
// input's own kind is reached.
Cardinality live_cardinality(const ColumnIndex& index, const ReadOnlyBitSet& alive) {
  // The comparisons here and in merged_cardinality rely on the enum order Full < Optional <
  // Multivalued.
  const Cardinality ceiling = stored_cardinality(index);
  if (index.kind() == ColumnIndex::Kind::Full || ceiling == Cardinality::Full) return Cardinality::Full;
  Cardinality seen = Cardinality::Full;
  ReadOnlyBitSetIter it = alive.iter();
  while (const std::optional<uint32_t> doc = it.next()) {
    const RowRange rows = index.value_rows(*doc);
    const uint32_t n = rows.empty() ? 0 : rows.end - rows.start;
    // Deletes can narrow the result: with value counts 1, 0, 2 and the last doc deleted, a
    // Multivalued input yields Optional.
    const Cardinality c = n == 0 ? Cardinality::Optional : n == 1 ? Cardinality::Full : Cardinality::Multivalued;
    seen = std::max(seen, c);
    if (seen >= ceiling) break;
  }
  return seen;
}

}  // namespace

Cardinality merged_cardinality(std::span<const ColumnIndex> indexes, const MergeOrder& order) {
  Cardinality out = Cardinality::Full;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const ReadOnlyBitSet* alive = order.kind() == MergeOrder::Kind::Shuffled ? order.alive_of(i) : nullptr;
    const Cardinality c = alive == nullptr ? stored_cardinality(indexes[i]) : live_cardinality(indexes[i], *alive);
    out = std::max(out, c);
    if (out == Cardinality::Multivalued) break;
  }
  return out;
}

ColumnIndexSource MergedIndex::source() const {
  switch (cardinality) {
    case Cardinality::Full: return ColumnIndexSource::full();
    case Cardinality::Optional: return ColumnIndexSource::optional(docs, num_docs);
    case Cardinality::Multivalued: return ColumnIndexSource::multivalued(docs, num_docs, starts);
  }
  invariant_failed("MergedIndex: an unknown cardinality");
}

uint32_t MergedIndex::num_values() const {
  switch (cardinality) {
    case Cardinality::Full: return num_docs;
    case Cardinality::Optional: return static_cast<uint32_t>(docs.size());
    case Cardinality::Multivalued: return starts.back();
  }
  invariant_failed("MergedIndex: an unknown cardinality");
}

MergedIndex merge_column_index(std::span<const ColumnIndex> indexes, const MergeOrder& order) {
  MergedIndex out;
  out.cardinality = merged_cardinality(indexes, order);
  out.num_docs = order.num_rows();
  // A Full index needs no lists, since num_docs is also its value count.
  if (out.cardinality == Cardinality::Full) return out;
  const bool multi = out.cardinality == Cardinality::Multivalued;
  uint32_t total = 0;
  // The leading 0 gives starts one entry more than docs, and keeps starts.back() valid in
  // num_values when no doc is listed.
  if (multi) out.starts.push_back(0);
  // Lists only docs that have values. A stacked input with value counts 1, 0, 2 followed by an
  // Empty one of 2 docs gives num_docs 5, docs {0, 2} and starts {0, 1, 3}.
  const auto add = [&](uint32_t doc, RowRange rows) {
    if (rows.empty()) return;
    out.docs.push_back(doc);
    total += rows.end - rows.start;
    if (multi) out.starts.push_back(total);
  };
  if (order.kind() == MergeOrder::Kind::Stacked) {
    SKARVEL_CHECK(order.row_ends().size() >= indexes.size(), "merge: a stacked order shorter than the inputs");
    uint32_t offset = 0;
    for (size_t i = 0; i < indexes.size(); ++i) {
      const uint32_t end = order.row_ends()[i];
      const ColumnIndex& index = indexes[i];
      if (index.kind() != ColumnIndex::Kind::Empty) {
        for (uint32_t r = 0; offset + r < end; ++r) add(offset + r, index.value_rows(r));
      }
      // Moves on for Empty inputs too, otherwise the docs of later inputs would be numbered too
      // low.
      offset = end;
    }
  } else {
    uint32_t doc = 0;
    for (const OldRow& old : order.old_rows()) {
      SKARVEL_CHECK(old.segment < indexes.size(), "merge: an old row names a segment beyond the inputs");
      // The new doc number advances even when the doc has no values, so it stays the position in
      // old_rows.
      add(doc++, indexes[old.segment].value_rows(old.row));
    }
  }
  return out;
}

MergedColumnValues::MergedColumnValues(const MergedIndex& merged, std::span<const ColumnIndex> indexes,
                                       std::span<const std::shared_ptr<const ColumnValuesU64>> values,
                                       const MergeOrder& order, std::span<const std::vector<uint64_t>> maps)
    : indexes_(indexes), values_(values), order_(order), maps_(maps), counts_(values.size()),
      num_vals_(merged.num_values()) {
  for (size_t i = 0; i < values.size(); ++i) counts_[i] = values[i] ? values[i]->row_count() : 0;
}

// Sets input_ and run_ to the next stretch that one get_run call can serve, and returns false when
// the inputs are used up. step_ counts inputs under Stacked and merged rows under Shuffled.
bool MergedColumnValues::next_run() const {
  if (order_.kind() == MergeOrder::Kind::Stacked) {
    for (; step_ < counts_.size(); ++step_) {
      if (counts_[step_] == 0) continue;
      input_ = step_++;
      run_ = RowRange{0, counts_[input_]};
      return true;
    }
    return false;
  }
  const std::span<const OldRow> old_rows = order_.old_rows();
  const size_t n = old_rows.size();
  while (step_ < n) {
    const OldRow old = old_rows[step_++];
    SKARVEL_CHECK(old.segment < indexes_.size(), "merge: an old row names a segment beyond the inputs");
    if (counts_[old.segment] == 0) continue;
    const ColumnIndex& index = indexes_[old.segment];
    input_ = old.segment;
    // Old rows 3, 4, 6 of one input give the run 3 to 5 (end excluded) and, on the next call, 6 to
    // 7.
    if (index.kind() == ColumnIndex::Kind::Full) {  // rows are docs: a run is a stretch of docs
      uint32_t end = old.row + 1;
      while (step_ < n && old_rows[step_].segment == old.segment && old_rows[step_].row == end) {
        ++end;
        ++step_;
      }
      run_ = RowRange{old.row, end};
      return true;
    }
    RowRange rows = index.value_rows(old.row);
    if (rows.empty()) continue;
    // Docs without values add nothing and are passed over.
    for (; step_ < n && old_rows[step_].segment == old.segment; ++step_) {
      const RowRange next = index.value_rows(old_rows[step_].row);
      if (next.empty()) continue;
      // A gap means that a deleted or reordered doc's values lie between. step_ stays on this doc,
      // so the next call starts with it.
      if (next.start != rows.end) break;
      rows.end = next.end;
    }
    run_ = rows;
    return true;
  }
  return false;
}

void MergedColumnValues::read(uint32_t first, std::span<uint64_t> out) const {
  // Reads that move forward carry on from the cursor. A step back walks again from the first
  // value, so callers should read in ascending order.
  if (first < pos_ || (first == 0 && pos_ != 0)) {  // a new pass
    pos_ = 0;
    step_ = 0;
    run_ = RowRange{};
  }
  while (pos_ < first) {  // skipped values are walked over, not read
    if (run_.empty() && !next_run()) invariant_failed("merged values: a read past the last value");
    const uint32_t k = std::min(run_.end - run_.start, first - pos_);
    run_.start += k;
    pos_ += k;
  }
  size_t filled = 0;
  while (filled < out.size()) {
    if (run_.empty() && !next_run()) invariant_failed("merged values: a read past the last value");
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(run_.end - run_.start, out.size() - filled));
    const std::span<uint64_t> part = out.subspan(filled, k);
    values_[input_]->get_run(run_.start, part);
    if (!maps_.empty()) {
      const std::vector<uint64_t>& map = maps_[input_];
      for (uint64_t& v : part) {
        const bool in_map = v < map.size();
        v = in_map ? map[v] : UINT64_MAX;
        // A missing ordinal does not stop the read: it comes out as UINT64_MAX and raises a flag
        // that a new pass does not clear. merge_dict_column turns it into an error after the
        // write.
        unmapped_ |= !in_map || v == UINT64_MAX;
      }
    }
    run_.start += k;
    pos_ += k;
    filled += k;
  }
  // Once the last expected value is out, no input may have another one. The extra next_run call
  // checks this, and when it finds nothing run_ stays empty.
  if (pos_ == num_vals_ && (!run_.empty() || next_run())) {
    invariant_failed("merged values: the inputs hold more values than the merged index");
  }
}

}  // namespace skarvel::columnar
