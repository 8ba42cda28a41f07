/*
 * Runs the rounds of trends as a coroutine on its own strand and lets the owner stop it and wait
 * for its end. spawn_trends checks the task, starts run_and_tell and returns a handle with the
 * stop token and the receiver of a one-shot. run_trends keeps the schedule and awaits each round,
 * so rounds never overlap. A round has find_trends work on the blocking pool, then encodes and
 * sends the events one by one. Failures a round reports are logged and leave the loop running
 * until the token is cancelled.
 */
#include "trends/task.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "base/error.h"
#include "base/text.h"
#include "log/log.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "writer/handoff_async.h"

namespace kavro {

namespace {

// A time before 1970 becomes 0 and one past 32 bits the maximum, where a bare cast would wrap.
uint32_t unix_seconds(const Clock& clock) {
  return static_cast<uint32_t>(std::clamp<int64_t>(clock.now_seconds(), 0, std::numeric_limits<uint32_t>::max()));
}

// One round: the labels computed on the blocking pool, then published in
// order, each encoded on the blocking pool and awaited at the writer.
Awaitable<void> trends_round(const TrendsTask& task) {
  const auto start = task.clock->steady_now();
  const uint32_t now = unix_seconds(*task.clock);
  // The lambda holds copies, the shared pointer to the store among them, so the work on the pool
  // doesn't refer to this coroutine's frame.
  auto computing = run_blocking(*task.rt, [store = task.store, url = task.url, key = task.key,
                                           expiration = task.expiration_seconds, now, ranked = task.ranked,
                                           stop = task.stop] {
    return find_trends(*store, url, key, expiration, now, ranked, stop);
  });
  std::optional<Result<std::vector<Event>>> found = co_await std::move(computing);
  // An empty optional means the computation threw; an error that find_trends returned is in the
  // inner Result.
  if (!found) {
    KLOG(Error, kTrendsLog, "finding trends panicked: {}", "the computation threw");
    co_return;
  }
  if (!*found) {
    // Stopped for shutdown: nothing to report.
    if (Cancelled::is(found->error())) co_return;
    KLOG(Error, kTrendsLog, "finding trends failed: {}", found->error().one_line());
    co_return;
  }
  for (Event& event : **found) {
    if (task.stop.is_cancelled()) co_return;
    auto encoding = run_blocking(*task.rt, [event = std::move(event)] { return analyze_record(event); });
    std::optional<Bytes> record = co_await std::move(encoding);
    if (!record) {
      KLOG(Error, kTrendsLog, "publishing a trend label failed: {}", "encoding the label event threw");
      // One label's failure doesn't keep the next from being tried.
      continue;
    }
    auto sending = send_to_writer(*task.rt, *task.writer, std::make_shared<const std::string>(std::move(*record)),
                                  MonoClock::now());
    const WriteResult written = co_await std::move(sending);
    if (!written) KLOG(Error, kTrendsLog, "publishing a trend label failed: {}", written.error().one_line());
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(task.clock->steady_now() - start);
  // A negative duration would turn into a huge number in the unsigned cast, so it is shown as 0.
  KLOG(Debug, kTrendsLog, "labeled trends in {}",
       duration_text(static_cast<uint64_t>(std::max<int64_t>(0, took.count()))));
}

// Sends after run_trends has returned, so a waiting TrendsHandle::stop() resumes once the last
// round is over. The task is taken by value because the coroutine outlives the call that spawned
// it.
Awaitable<void> run_and_tell(TrendsTask task, AsyncOneShot<bool>::Sender ended) {
  auto running = run_trends(std::move(task));
  co_await std::move(running);
  ended.send(true);
}

}  // namespace

std::chrono::milliseconds trends_period(uint64_t seconds) {
  // Half the steady clock's range in nanoseconds (some 146 years), so that
  // an instant plus a period never overflows.
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::steady_clock::rep>::max() / 1'000'000'000 / 2);
  // The cap comes before the multiplication, which therefore can't overflow either.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, kMaxSeconds)) * 1000);
}

Awaitable<void> run_trends(TrendsTask task) {
  const std::chrono::milliseconds period = trends_period(task.interval_seconds);
  // The first tick is due at once.
  auto due = task.clock->steady_now();
  for (;;) {
    // With a period of 60 s, a round begun at 0 that takes 75 s finds its next tick, 60, already
    // past: it runs at once and the one after is due at 135.
    const auto now = task.clock->steady_now();
    if (now < due) {
      // Rounded up so that the wait doesn't end before the tick: 1.2 ms is slept as 2 ms.
      auto sleeping = task.clock->sleep(std::chrono::ceil<std::chrono::milliseconds>(due - now), task.stop);
      if (!co_await std::move(sleeping)) co_return;
    }
    // A late tick skips the sleep, so the token needs this look of its own.
    if (task.stop.is_cancelled()) co_return;
    // A late tick lays the following ones out from itself, not catching up.
    due = std::max(due, task.clock->steady_now()) + period;
    auto round = trends_round(task);
    co_await std::move(round);
  }
}

Awaitable<void> TrendsHandle::stop() {
  // Cancelled before waiting, as the loop would otherwise go on and the wait would not end.
  stop_.cancel();
  auto waiting = ended_.wait();
  co_await std::move(waiting);
}

std::optional<TrendsHandle> spawn_trends(TrendsTask task) {
  // An interval of 0 returns before the check below, so a task that is switched off may be
  // incomplete.
  if (task.interval_seconds == 0) return std::nullopt;
  if (!task.rt || !task.store || !task.writer || !task.clock || !task.ranked)
    invariant_failed("the trends task has its run time, store, writer, clock and ranked search");
  auto [sender, receiver] = AsyncOneShot<bool>::make();
  // The token and the runtime are taken out first, because the task is moved into the coroutine
  // below.
  CancelToken stop = task.stop;
  Runtime& rt = *task.rt;
  asio::co_spawn(make_strand(rt), run_and_tell(std::move(task), std::move(sender)), asio::detached);
  return TrendsHandle(std::move(stop), std::move(receiver));
}

}  // namespace kavro
