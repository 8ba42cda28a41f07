// The senders' side of the writer's request channel: the reply that answers
// for itself, refusing a request, and sending writes.
#include "writer/request.h"

#include <string>
#include <type_traits>

#include "base/error.h"
#include "record/record.h"
#include "store/hooks.h"
#include "store/index_entries.h"
#include "store/store.h"

namespace kavro {

// ---- replies and requests ----

WriteReply& WriteReply::operator=(WriteReply&& o) noexcept {
  if (this != &o) {
    if (fn_) std::exchange(fn_, nullptr)(WriteResult(writer_dropped_error()));
    fn_ = std::exchange(o.fn_, nullptr);
  }
  return *this;
}

WriteReply::~WriteReply() {
  if (fn_) std::exchange(fn_, nullptr)(WriteResult(writer_dropped_error()));
}

void WriteReply::operator()(WriteResult r) {
  if (!fn_) invariant_failed("a write reply was answered twice");
  std::exchange(fn_, nullptr)(std::move(r));
}

void refuse_request(WriterRequest& request, const Error& why) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, WriterRequest::Write>) {
          write_queue().fetch_sub(1, std::memory_order_relaxed);
          if (r.reply.pending()) r.reply(WriteResult(why));
        } else if constexpr (std::is_same_v<R, WriterRequest::QueueDeletion>) {
          if (r.box) (void)r.box->reply.send(QueuedSpec(why));
        } else if constexpr (std::is_same_v<R, WriterRequest::CancelDeletion>) {
          (void)r.reply.send(Status(why));
        }
      },
      request.v);
}

// ---- senders ----

std::pair<Writer, std::shared_ptr<WriterChannel>> Writer::channel(std::shared_ptr<Store> store) {
  auto ch = std::make_shared<WriterChannel>();
  return {Writer(std::move(store), ChannelSender<WriterRequest>(ch)), ch};
}

// The queue length a copy beside the relay watches: raised before the send,
// so the writer never takes a request it doesn't count.
std::optional<WriterRequest> Writer::send(WriterRequest r) const {
  writer_phases().add_queued(1);
  auto back = tx_.send(std::move(r));
  if (back) writer_phases().add_queued(-1);
  return back;
}

void Writer::send_write(SharedRecord record, WriteReply reply) const {
  if (!record) record = std::make_shared<const std::string>();
  std::optional<std::vector<IndexEntry>> prefetched;
  std::optional<DerivedPrep> prepared;
  if (auto view = Record::decode_header(*record)) {
    prefetched = index_entries(*store_, *view);
    // The costly checks of the ranking side (a zap request's signature) here, not on the writer.
    if (const DerivedData* derived = store_->derived()) prepared = derived->prepare(*view);
  }
  write_queue().fetch_add(1, std::memory_order_relaxed);
  WriterRequest r{WriterRequest::Write{std::move(prefetched), std::move(record), std::move(reply), MonoClock::now(),
                                       std::move(prepared)}};
  if (auto back = send(std::move(r))) {
    write_queue().fetch_sub(1, std::memory_order_relaxed);
    std::get<WriterRequest::Write>(back->v).reply(WriteResult(writer_gone_error()));
  }
}

OneShotReceiver<WriteResult> Writer::submit_and_wait(SharedRecord record) const {
  auto [tx, rx] = one_shot<WriteResult>();
  auto sender = std::make_shared<OneShotSender<WriteResult>>(std::move(tx));
  send_write(std::move(record), WriteReply([sender](WriteResult r) { (void)sender->send(std::move(r)); }));
  return std::move(rx);
}

WriteResult send_to_writer(const Writer& writer, SharedRecord record) {
  auto rx = writer.submit_and_wait(std::move(record));
  auto got = rx.wait();
  if (!got) return writer_dropped_error();
  return std::move(*got);
}

}  // namespace kavro
