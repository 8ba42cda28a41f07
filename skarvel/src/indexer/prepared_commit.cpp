/*
 * Hands a prepared commit to the updater and blocks until it is done; a failed one sets the writer
 * state's unfit flag.
 */
#include <skarvel/index_writer.h>

#include "skarvel-common/log.h"
#include "skarvel/src/indexer/index_writer.h"

namespace skarvel {

Result<Opstamp> PreparedCommit::commit() && {
  IndexWriter::State& s = *writer_->state_;
  SKARVEL_TRY(s.refuse_when_unfit());
  SKARVEL_LOG(Info, "skarvel::indexer::prepared_commit", "committing {}", opstamp_);
  Result<Opstamp> done = s.updater->schedule_commit(opstamp_, std::move(payload_)).wait();
  if (!done.ok()) s.unfit.store(true);
  return done;
}

}  // namespace skarvel
