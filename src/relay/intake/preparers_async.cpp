/*
 * Bridges the preparers' callback interface to coroutines: the submitted request carries a
 * callback owning the sending half of a one-shot, and the coroutine awaits the receiving half. A
 * request that is handed back and a wait that ends without a value both become a shutting_down
 * failure. The check and encode forms wrap the same call with their own flags and stop on an
 * answer kind those flags rule out.
 */
#include "relay/intake/preparers_async.h"

#include <optional>
#include <utility>

#include "runtime/async_oneshot.h"

namespace kavro {

namespace {

class OneShotReply final : public PrepareCallback {
 public:
  explicit OneShotReply(AsyncOneShot<Prepared>::Sender tx) : tx_(std::move(tx)) {}
  void on_prepared(Prepared answer) override { tx_.send(std::move(answer)); }

 private:
  AsyncOneShot<Prepared>::Sender tx_;
};

}  // namespace

Awaitable<Prepared> prepare_event(std::shared_ptr<Preparers> preparers, Event event, bool verify, bool encode) {
  auto [tx, rx] = AsyncOneShot<Prepared>::make();
  std::optional<PrepareRequest> back = preparers->submit(
      PrepareRequest{std::move(event), std::make_unique<OneShotReply>(std::move(tx)), verify, encode});
  // A request handed back still owns the sender, inside `back`, so awaiting rx here would wait for
  // a reply that nobody is left to send.
  if (back) co_return Prepared::failed(ErrorKind::shutting_down);
  std::optional<Prepared> got = co_await rx.wait();
  if (!got) co_return Prepared::failed(ErrorKind::shutting_down);
  co_return std::move(*got);
}

Awaitable<Prepared> check_event(std::shared_ptr<Preparers> preparers, Event event) {
  Prepared p = co_await prepare_event(std::move(preparers), std::move(event), true, false);
  if (p.kind == Prepared::Kind::encoded) invariant_failed("a check was answered with a record");
  co_return p;
}

Awaitable<Prepared> encode_event(std::shared_ptr<Preparers> preparers, Event event, bool verify) {
  Prepared p = co_await prepare_event(std::move(preparers), std::move(event), verify, true);
  if (p.kind == Prepared::Kind::verified) invariant_failed("an encoding was answered without a record");
  co_return p;
}

}  // namespace kavro
