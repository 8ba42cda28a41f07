// Weights are part of the engine's public API; engine code keeps including
// them from here, with the loops behind their defaults.
#pragma once

#include <skarvel/weight.h>

#include <functional>
#include <memory>
#include <span>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/docset/explanation.h"
#include "skarvel/src/query/segment_view.h"

namespace skarvel {

// The answer for a document a weight's scorer does not reach.
SkarvelError document_does_not_match(DocId doc);
// Whether a fresh scorer reaches doc, for an explanation: seeks it there,
// never backwards (a scorer already past doc does not hold it).
bool seek_to_explain(Scorer& scorer, DocId doc);

// The loops behind the defaults, over a scorer a weight has made.
void for_each_scorer(Scorer& scorer, const Weight::ScoredCallback& callback);
void for_each_no_score_scorer(DocSet& docset, const Weight::BlockCallback& callback);
void for_each_pruning_scorer(Score threshold, Scorer& scorer, const Weight::PruningCallback& callback);

}  // namespace skarvel
