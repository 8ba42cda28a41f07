#include "relay/counts/share.h"

#include <memory>
#include <optional>
#include <utility>

#include "filter/filter.h"
#include "relay/counters.h"

namespace kavro {
namespace {

// Waits for the cell's verdict on this request, on the coroutine's own
// executor. The token's firing takes a waiter still queued out of the queue.
Awaitable<SharedCount::Turn> await_turn(std::shared_ptr<SharedCount> cell, const CancelToken& token) {
  auto waiter = std::make_shared<SharedCount::Waiter>();
  CancelCallback on_cancel;
  auto init = [&](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    waiter->wake = [h](SharedCount::Turn turn) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, turn]() mutable { std::move (*h)(turn); });
    };
    cell->wait(waiter);
    // Registered after queueing: a token that has fired already withdraws at once.
    on_cancel = token.on_cancel([cell, waiter] { cell->withdraw(waiter); });
  };
  const SharedCount::Turn turn =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SharedCount::Turn)>(init,
                                                                                            asio::use_awaitable);
  co_return turn;
}

// The right to fill a cell, given up when dropped unless the cell was filled:
// a filler whose coroutine ends early (cancelled, destroyed) passes it on.
class FillRight {
 public:
  explicit FillRight(std::shared_ptr<SharedCount> cell) : cell_(std::move(cell)) {}
  FillRight(const FillRight&) = delete;
  FillRight& operator=(const FillRight&) = delete;
  ~FillRight() {
    if (cell_) cell_->give_up();
  }
  void fill(CountResult value) {
    cell_->fill(std::move(value));
    cell_.reset();
  }

 private:
  std::shared_ptr<SharedCount> cell_;
};

void count_shared() { relay_counters().counts_shared.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Awaitable<Result<CountResult>> count_with_sharing(SharedCounts& table, std::span<const Filter> filters,
                                                  const CancelToken& token, CountRun count) {
  if (!count_may_share(filters)) co_return co_await count();
  const CountKey key = count_sharing_key(filters);
  std::shared_ptr<SharedCount> entry = table.entry_for(key);
  if (!entry) co_return co_await count();  // the table is full of live entries

  const SharedCount::Turn turn = co_await await_turn(entry, token);
  if (turn == SharedCount::Turn::cancelled) co_return Cancelled::into_error();
  if (turn == SharedCount::Turn::filled) {
    count_shared();
    co_return *entry->value();
  }
  // This request's turn to fill.
  FillRight right(entry);
  if (token.is_cancelled()) co_return Cancelled::into_error();
  const auto started = table.now();
  Result<CountResult> result = co_await count();
  if (result.ok()) {
    if (table.now() - started >= SharedCounts::kSlowCount) entry->keep_until_once(table.now() + SharedCounts::kKeptFor);
    right.fill(result.value());
  }
  // Cancelled: the entry stays, empty, for the next identical request (or the
  // sweep). An error or a quick count leaves nothing behind.
  const bool cancelled = !result.ok() && Cancelled::is(result.error());
  if (!cancelled && !entry->keep_until()) table.remove_if_same(key, entry.get());
  co_return result;
}

}  // namespace kavro
