// The rank kinds of the ranked sorts, which sort word ranks by which, and the
// order-preserving keys of their float scores.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "tables/score_record.h"

namespace kavro {

// RankKind is the score records' (tables/score_record.h): the kinds 0 to 5
// have entries of their own in `ranked`; rising is computed from the hot ones.

// Whether the sort is one of the ranked ones (top, hot, controversial, rising, zaps).
constexpr bool is_ranked_sort(Sort s) { return s != Sort::Relevance && s != Sort::New; }

// A filter whose kinds are exactly [0].
bool is_profile_search(const Filter& filter);

// The rank kind a sort ranks a filter by. A profile search ranks top and hot
// by trust while the web of trust is on, and zaps by the profiles' own zap
// totals; relevance and new rank as top.
RankKind rank_kind_of(Sort sort, const Filter& filter, bool wot_on);

// A profile search ranked by controversial or rising, which no walk of
// `ranked` answers: its profiles rank by their authors' best events.
bool ranks_profiles_by_authors(const Filter& filter, RankKind kind);

// An f64 as a u64 whose unsigned order is the floats' order: a value with the
// sign bit clear gets it set, a negative value has every bit inverted.
uint64_t score_key(double score);
// The float a key stands for.
double score_of_key(uint64_t key);

// The hot score: created_at / half_life + log2(count / 1000).
double hot_score(uint32_t created_at, uint32_t half_life, double count);

}  // namespace kavro
