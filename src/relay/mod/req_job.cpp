#include "relay/mod/req_job.h"

namespace kavro {

// Placeholders until the readers land: every REQ declines inline and fails
// in its task.
QueryOutcome req_query_job(SemaphorePermit, const RelayState&, const std::vector<Filter>&,
                           const std::optional<Visibility>&, const CancelToken&) {
  return Error("stored queries are not built yet");
}

std::optional<QueryOutcome> answer_inline(const RelayState&, const std::vector<Filter>&,
                                          const std::optional<Visibility>&) {
  return std::nullopt;
}

}  // namespace kavro
