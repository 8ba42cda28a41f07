/*
 * Chooses, from the schema entry and the bound term's type, whether a range is answered from a
 * column or from the term dictionary, and carries out the dictionary way here. RangeQuery::weight
 * makes that choice once for the query; the weight it returns then builds a scorer per segment.
 * The dictionary scorer walks the terms between the bounds and gathers their docs in a bit set
 * before the first doc is handed out. bounds_to_ordinals serves the column way, turning
 * byte-string bounds into bounds on term ordinals.
 */
#include "skarvel/src/query/range_query/range_query.h"

#include <fmt/format.h>

#include "skarvel-common/bitset.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/query/bitset_docset.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/range_query/range_query_fastfield.h"
#include "skarvel/src/query/segment_view.h"
#include "skarvel/src/query/term_set.h"

namespace skarvel {
namespace {

std::string bound_debug(const Bound<Term>& b) {
  switch (b.kind) {
    case BoundKind::Included: return fmt::format("Included({})", b.value.debug());
    case BoundKind::Excluded: return fmt::format("Excluded({})", b.value.debug());
    case BoundKind::Unbounded: break;
  }
  return "Unbounded";
}

// The dictionary key of a bound term: its value bytes.
Bound<std::string> key_bound(const Bound<Term>& b) {
  if (b.is_unbounded()) return Bound<std::string>::unbounded();
  return {b.kind, std::string(b.value.value_bytes())};
}

fst::FstBound fst_bound(const Bound<std::string>& b) {
  switch (b.kind) {
    case BoundKind::Included: return fst::FstBound::included(b.value);
    case BoundKind::Excluded: return fst::FstBound::excluded(b.value);
    case BoundKind::Unbounded: break;
  }
  return fst::FstBound::unbounded();
}

}  // namespace

std::string RangeQuery::debug() const {
  return fmt::format("RangeQuery {{ bounds: BoundsRange {{ lower_bound: {}, upper_bound: {} }} }}",
                     bound_debug(bounds_.lower_bound), bound_debug(bounds_.upper_bound));
}

Field RangeQuery::field() const {
  // At least one bound must be set: with both unbounded this would read the field of a term that
  // was not given, which is why weight() checks the bounds before it calls here.
  return bounds_.lower_bound.is_unbounded() ? bounds_.upper_bound.value.field() : bounds_.lower_bound.value.field();
}

Result<std::unique_ptr<Weight>> RangeQuery::weight(const ScoringMode& mode) const {
  SKARVEL_CHECK(!bounds_.lower_bound.is_unbounded() || !bounds_.upper_bound.is_unbounded(),
                "At least one bound must be set");
  const FieldEntry& entry = mode.schema().get_field_entry(field());
  if (entry.is_fast()) {
    const Term& named = bounds_.lower_bound.is_unbounded() ? bounds_.upper_bound.value : bounds_.lower_bound.value;
    // The type code decides the route just below, and a term with no bytes has none to read.
    SKARVEL_CHECK(!named.serialized().empty(), "The term has an invalid type code");
    // A facet field is never fast; a facet term on another fast field
    // still reads the dictionary.
    if (named.type_code() != TermType::Facet) {
      return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
    }
  }
  // Comes after the fast-field branch on purpose: a fast JSON field has normally returned by now,
  // so what arrives here is a JSON field that would need its dictionary.
  if (entry.field_type().tag() == FieldType::Tag::JsonObject) {
    return SkarvelError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently");
  }
  return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
      field(), key_bound(bounds_.lower_bound), key_bound(bounds_.upper_bound)));
}

Result<std::unique_ptr<Scorer>> InvertedIndexRangeWeight::scorer(const SegmentView& reader, Score boost) const {
  const uint32_t max_doc = reader.max_doc();
  BitSet docs = BitSet::with_max_value(max_doc);
  SKARVEL_ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> index,
                           segment_source(reader).inverted_index(field_));
  SKARVEL_ASSIGN_OR_RETURN(fst::FstStream stream, index->terms().range(fst_bound(lower_), fst_bound(upper_)));
  while (true) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, stream.next());
    if (!more) break;
    // A doc that holds several terms of the range sets the same bit again, so it still comes out
    // once. The cost grows with the number of terms between the bounds.
    SKARVEL_TRY(insert_term_postings(*index, stream.value(), docs));
  }
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
}

Result<Explanation> InvertedIndexRangeWeight::explain(const SegmentView& reader, DocId doc) const {
  // Builds the whole segment's bit set to look at one doc, so the price is that of a full search
  // of the segment.
  SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  if (!seek_to_explain(*s, doc)) return document_does_not_match(doc);
  return Explanation("RangeQuery", 1.0f);
}

// With the keys b, d, f at ordinals 0, 1, 2, the range Included(c) to Included(e) finds d (1, not
// exact) and f (2, not exact). It becomes Included(1) to Excluded(2), which leaves d alone. Had
// the lower bound been Excluded(b), the match would be exact and the result Excluded(0), which
// also starts at d.
Result<std::pair<Bound<uint64_t>, Bound<uint64_t>>> bounds_to_ordinals(const sstable::Dictionary& dictionary,
                                                                       const Bound<std::string>& lower,
                                                                       const Bound<std::string>& upper) {
  Bound<uint64_t> low = Bound<uint64_t>::unbounded();
  if (!lower.is_unbounded()) {
    SKARVEL_ASSIGN_OR_RETURN(const sstable::Dictionary::OrdinalOrNext at, dictionary.ordinal_or_next(lower.value));
    // A key between two keys is excluded or not alike: the next key is in.
    const bool excluded = lower.kind == BoundKind::Excluded && at.exact;
    low = excluded ? Bound<uint64_t>::excluded(at.ordinal) : Bound<uint64_t>::included(at.ordinal);
  }
  Bound<uint64_t> high = Bound<uint64_t>::unbounded();
  if (!upper.is_unbounded()) {
    SKARVEL_ASSIGN_OR_RETURN(const sstable::Dictionary::OrdinalOrNext at, dictionary.ordinal_or_next(upper.value));
    // The next key lies above the bound.
    const bool included = upper.kind == BoundKind::Included && at.exact;
    high = included ? Bound<uint64_t>::included(at.ordinal) : Bound<uint64_t>::excluded(at.ordinal);
  }
  return std::make_pair(low, high);
}

}  // namespace skarvel
