// The query for the documents whose value in one field lies between two
// bounds. Its weight picks a route when it is built: a fast field's column
// is filtered window by window; any other indexed field (and every facet
// field) has its term dictionary walked between the bounds into a bit set.
// Every match scores the scorer's boost.
#pragma once

#include <skarvel/query.h>
#include <skarvel/term.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace skarvel {

// The tags are the one-byte forms a bound is written as.
enum class BoundKind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

template <class T>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  T value{};  // meaningless when Unbounded

  static Bound included(T v) { return {BoundKind::Included, std::move(v)}; }
  static Bound excluded(T v) { return {BoundKind::Excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == BoundKind::Unbounded; }
  bool operator==(const Bound&) const = default;
};

// Both terms name one field and carry one value type.
struct BoundsRange {
  Bound<Term> lower_bound;
  Bound<Term> upper_bound;
};

class RangeQuery final : public Query {
 public:
  explicit RangeQuery(BoundsRange bounds) : bounds_(std::move(bounds)) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  std::string debug() const override;
  // The fast-field or the term-dictionary weight, whatever the scoring
  // mode. Stops the program when both bounds are unbounded ("At least one
  // bound must be set"). Errors: InvalidArgument "RangeQuery on JSON is
  // only supported for fast fields currently" for a JSON field that is not
  // fast.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // A range names no terms to look up.
  void query_terms(const TermVisitor&) const override {}

  const BoundsRange& bounds() const { return bounds_; }
  // The lower bound's field, or the upper's when the lower is unbounded.
  Field field() const;

 private:
  BoundsRange bounds_;
};

}  // namespace skarvel
