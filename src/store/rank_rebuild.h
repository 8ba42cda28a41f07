// The ranked sorts at open: recomputed when their parameters changed.
#pragma once

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// Opening, after rebuild_wot: when the ranking parameters differ from meta
// "rank_params", recomputes scores, applied and ranked from engagement and
// wot in batches of 10,000 entries, then records the parameters.
LmdbStatus rebuild_rank_scores(Store& store) REQUIRES(writer_thread);

}  // namespace kavro
