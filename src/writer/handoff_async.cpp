/*
 * Awaits the writer's answer in a coroutine: a due read-ahead runs through run_blocking, then the
 * queued write's reply feeds a one-shot that resumes the task.
 */
#include "writer/handoff_async.h"

#include "runtime/async.h"
#include "writer/prefetch.h"

namespace kavro {

Awaitable<WriteResult> send_to_writer(Runtime& rt, Writer writer, SharedRecord record, MonoClock::time_point start) {
  // The record is dereferenced below, so null becomes an empty string.
  if (!record) record = std::make_shared<const std::string>();
  if (read_ahead_due(*writer.prefetch_gate())) {
    auto read = [store = writer.store(), gate = writer.prefetch_gate(), record] {
      (void)prefetch_insert(*store, *gate, *record);
      return true;
    };
    (void)co_await run_blocking(rt, std::move(read));
  }
  observe_prefetch(*record, start);

  auto [tx, rx] = AsyncOneShot<WriteResult>::make();
  auto sender = std::make_shared<AsyncOneShot<WriteResult>::Sender>(std::move(tx));
  auto reply = [sender](WriteResult r) {
    if (reply_dropped(r)) {
      // Closed without a value, the wait below yields none, which becomes writer_dropped_error
      // before count_write is reached.
      sender->close();
      return;
    }
    sender->send(std::move(r));
  };
  writer.send_write(std::move(record), WriteReply(std::move(reply)));
  std::optional<WriteResult> got = co_await rx.wait();
  if (!got) co_return WriteResult(writer_dropped_error());
  count_write(start);
  co_return std::move(*got);
}

}  // namespace kavro
