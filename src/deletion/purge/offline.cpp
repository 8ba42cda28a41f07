// The deletion worker run to its end on the command's thread: the deletion
// queued first, then turns back to back, each followed by what the writer's
// background turns and the search indexer would otherwise do for removed
// events.
#include "deletion/purge/offline.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/channel.h"
#include "deletion/purge/purge.h"
#include "store/expiry.h"
#include "store/pending_records.h"
#include "store/store.h"

namespace kavro {

namespace {
using namespace std::chrono_literals;
constexpr auto kOfflineProgressEvery = 1s;
}  // namespace

Status forget_in_search_index(SearchIndexCell* index, std::vector<uint64_t>&& seqs) {
  std::vector<uint64_t> taken = std::move(seqs);
  if (!index || taken.empty()) return {};
  return index->delete_seqs(std::move(taken));
}

Result<std::shared_ptr<const Spec>> queue_deletion_here(Store& store, SpecTarget target) {
  std::shared_ptr<const Spec> queued;
  {
    auto begun = store.begin_write();
    if (!begun) return begun.error().to_error().context("couldn't queue the deletion");
    WriteTxn wtxn = std::move(begun).value();
    auto next = read_next_seq(wtxn.txn(), store.tables, store.side_files().dir());
    if (!next) return next.error().to_error().context("couldn't queue the deletion");
    if (!*next) return std::move(*next).error().context("couldn't queue the deletion");
    auto q = Pending::queue(store, wtxn, std::move(target), **next);
    if (!q) {
      // Nothing of the transaction stays, so neither may its matcher.
      wtxn.abort();
      Pending::withdraw_uncommitted(store);
      return q.error().to_error().context("couldn't queue the deletion");
    }
    if (auto c = wtxn.commit(); !c) {
      Pending::withdraw_uncommitted(store);
      return c.error().to_error().context("couldn't queue the deletion");
    }
    queued = std::move(q).value();
  }
  Pending::clear_uncommitted(store);
  return queued;
}

Result<uint64_t> Purge::run_offline(Store& store, std::shared_ptr<Store> handle, SpecTarget target,
                                    SearchIndexCell* search, MonoClock::time_point& last_progress) {
  if (auto queued = queue_deletion_here(store, std::move(target)); !queued) return queued.error();
  auto made = Purge::create(store, std::move(handle), false);
  if (!made) return made.error();
  return (*made)->run_to_end(store, search, last_progress);
}

Result<uint64_t> Purge::run_to_end(Store& store, SearchIndexCell* search, MonoClock::time_point& last_progress) {
  // Removed seqs reach the index through the feed the relay's indexer reads,
  // taken out again after every turn.
  auto removed = std::make_shared<SearchChannel>();
  const SearchFeed feed(removed);
  const SearchFeed* indexer = search ? &feed : nullptr;
  for (;;) {
    const auto t = now();
    while (!withdrawals_.empty() && withdrawals_.front().first <= t) {
      withdraw_from_matcher(store, withdrawals_.front().second);
      withdrawals_.pop_front();
    }
    if (Status st = work_turn(store, indexer); !st) return st.error();
    while (std::optional<SearchWork> work = removed->try_recv()) {
      if (Status st = forget_in_search_index(search, std::move(work->removed)); !st) return st.error();
    }
    if (auto forgot = remove_records_turn(store); !forgot) return forgot.error().to_error();
    if (const auto at = MonoClock::now(); at - last_progress >= kOfflineProgressEvery) {
      fmt::print(stderr, "deleted {} events so far\n", removed_total_);
      std::fflush(stderr);
      last_progress = at;
    }
    // Only this process writes: with nothing held, nothing is left to do.
    if (jobs_.empty()) break;
  }
  while (!withdrawals_.empty()) {
    withdraw_from_matcher(store, withdrawals_.front().second);
    withdrawals_.pop_front();
  }
  if (auto forgot = remove_records_turn(store); !forgot) return forgot.error().to_error();
  if (search) {
    if (Status st = search->commit(); !st) return st.error();
  }
  return removed_total_;
}

}  // namespace kavro
