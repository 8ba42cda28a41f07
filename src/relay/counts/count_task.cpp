/*
 * Carries a COUNT from the connection to the blocking pool and back. count_task awaits run_count,
 * which hands count_blocking to count_with_sharing as a callable, so the store is read only if
 * this request has to do the counting. The outcome returns as a QueryAnswer that runs against the
 * session later. Cancellation travels as an ordinary error until count_task turns it into an empty
 * answer.
 */
#include "relay/counts/count_task.h"

#include <functional>

#include "query/count_closure.h"
#include "relay/counters.h"
#include "relay/counts/share.h"
#include "relay/session/query_task.h"
#include "relay/state.h"
#include "runtime/semaphore.h"

namespace kavro {

Awaitable<Result<CountResult>> count_blocking(RelayState& relay, std::shared_ptr<const std::vector<Filter>> filters,
                                              std::optional<Visibility> visibility, const CancelToken& token) {
  if (token.is_cancelled()) co_return Cancelled::into_error();
  // The job may outlive this coroutine (cancelled while it runs), so it owns
  // what it reads; the store outlives every connection.
  const std::shared_ptr<const Store> store(std::shared_ptr<const Store>(), &relay.store);
  std::shared_ptr<const SearchPort> search = relay.search_index;
  // The job writes its outcome here, and both sides own the slot, so a job that finishes after the
  // coroutine has gone still writes to live memory.
  auto result = std::make_shared<std::optional<Result<CountResult>>>();
  std::function<void(SemaphorePermit)> job = [store, search = std::move(search), filters,
                                              visibility = std::move(visibility), token,
                                              result](SemaphorePermit permit) {
    result->emplace(count_closure(store, search.get(), *filters, token, visibility));
    // The permit goes back as the closure ends.
    permit.release();
  };
  Status ran = co_await run_query_job(relay, token, std::move(job));
  // On an error the slot may still be empty, so this must return before the double dereference
  // below, which goes through the optional to the Result.
  if (!ran) co_return std::move(ran).error();
  co_return std::move(**result);
}

Awaitable<std::pair<std::string, Result<CountResult>>> run_count(std::string query_id, std::vector<Filter> filters,
                                                                 std::chrono::steady_clock::time_point start,
                                                                 std::shared_ptr<RelayState> relay, CancelToken token,
                                                                 std::optional<Visibility> visibility) {
  // Counted whatever the outcome, also when the task is dropped mid-way.
  struct Counted {
    // Time spent waiting for another request's count or for a permit is included, as the clock
    // runs from start until this frame is destroyed.
    std::chrono::steady_clock::time_point start;
    ~Counted() { relay_counters().counts.add_since(start); }
  } counted{start};
  auto owned = std::make_shared<const std::vector<Filter>>(std::move(filters));
  std::optional<Result<CountResult>> result;
  if (token.is_cancelled()) {
    result.emplace(Cancelled::into_error());
  } else {
    RelayState& r = *relay;
    // count_blocking takes the relay and the token by reference. The relay is held by this frame,
    // and the token is the callable's own copy, so the callable must live until its count has been
    // awaited.
    CountRun count = [&r, owned, visibility, token]() { return count_blocking(r, owned, visibility, token); };
    result.emplace(co_await count_with_sharing(*relay->shared_counts, *owned, token, std::move(count)));
  }
  co_return std::pair<std::string, Result<CountResult>>(std::move(query_id), std::move(*result));
}

Awaitable<QueryAnswer> count_task(std::string query_id, std::vector<Filter> filters,
                                  std::chrono::steady_clock::time_point start, std::shared_ptr<RelayState> relay,
                                  CancelToken token, std::optional<Visibility> visibility) {
  std::pair<std::string, Result<CountResult>> end = co_await run_count(
      std::move(query_id), std::move(filters), start, std::move(relay), std::move(token), std::move(visibility));
  // Cancelled: the connection or the relay is ending; nobody is owed an answer.
  if (!end.second.ok() && Cancelled::is(end.second.error())) co_return QueryAnswer();
  // Copies of the lambda share this one result and the first call moves it out, so the answer can
  // be applied only once.
  auto answer = std::make_shared<Result<CountResult>>(std::move(end.second));
  co_return QueryAnswer([id = std::move(end.first), answer](ClientSession& s) {
    return answer_count(s, id, std::move(*answer));
  });
}

}  // namespace kavro
