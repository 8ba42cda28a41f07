// The range query of <skarvel/range_query.h>, its term-dictionary route,
// and the mapping of byte-string bounds onto a dictionary column's term
// ordinals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <skarvel/range_query.h>

#include "skarvel-common/error.h"
#include "skarvel-sstable/dictionary.h"
#include "skarvel/src/query/query.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

// The term-dictionary route: the postings of every term of the field
// between the bounds, collected into one bit set of max_doc bits per
// segment; every match scores the boost.
class InvertedIndexRangeWeight final : public Weight {
 public:
  // The bounds are dictionary keys: the terms' value bytes without their
  // type code.
  InvertedIndexRangeWeight(Field field, Bound<std::string> lower, Bound<std::string> upper)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override;
  // "RangeQuery" with 1.0.
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;

 private:
  Field field_;
  Bound<std::string> lower_;
  Bound<std::string> upper_;
};

// Byte-string bounds as bounds on the ordinals of `dictionary`'s keys: a
// key between two keys stands for the next one (an upper bound excludes
// it), a key above every key for 2^64 - 1. The dictionary's errors are
// returned.
Result<std::pair<Bound<uint64_t>, Bound<uint64_t>>> bounds_to_ordinals(const sstable::Dictionary& dictionary,
                                                                       const Bound<std::string>& lower,
                                                                       const Bound<std::string>& upper);

}  // namespace skarvel
