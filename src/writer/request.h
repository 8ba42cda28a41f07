// The writer's request protocol: what a sender puts on the writer's one
// unbounded FIFO channel (a Write, a deletion to queue or cancel, Stop), the
// answer each request gets (exactly one), the writer's own failures, and
// Writer, the sending end everyone who writes holds. Starting and running the
// thread is writer/writer.h; what a batch does with a Write is writer/batch.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "deletion/pending/pending_deletion.h"
#include "store/derived_prep.h"
#include "store/insert_outcome.h"
#include "writer/neighbours.h"
#include "writer/phases.h"

namespace kavro {

class Store;
struct WriterContext;
struct WriterJoin;

// The outcome of one Write: never InsertOutcome::error (failures are Errors).
using WriteResult = Result<InsertOutcome>;

inline constexpr const char* kWriterGone = "writer thread is gone";
inline constexpr const char* kWriterDropped = "writer thread dropped the request";
inline constexpr const char* kWriterStopped = "the writer stopped";
// The writer's own failures, each an Error of its kind with the text above as
// its message: what to do with one is decided by its kind, never its text.
inline Error writer_gone_error() { return Error(kWriterGone, ErrorKind::writer_gone); }
inline Error writer_dropped_error() { return Error(kWriterDropped, ErrorKind::writer_dropped); }
inline Error writer_stopped_error() { return Error(kWriterStopped, ErrorKind::writer_stopped); }

// The answer to one Write, called exactly once: a reply dropped uncalled (the
// writer failed partway) answers "writer thread dropped the request" itself.
class WriteReply {
 public:
  using Fn = std::function<void(WriteResult)>;
  WriteReply() = default;
  explicit WriteReply(Fn fn) : fn_(std::move(fn)) {}
  WriteReply(WriteReply&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  WriteReply& operator=(WriteReply&& o) noexcept;
  WriteReply(const WriteReply&) = delete;
  WriteReply& operator=(const WriteReply&) = delete;
  ~WriteReply();
  // A second call is a broken invariant.
  void operator()(WriteResult r);
  bool pending() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

using QueuedSpec = Result<std::shared_ptr<const Spec>>;

struct WriterRequest {
  struct Write {
    // The event's index entries computed before sending; absent when the
    // record didn't decode.
    std::optional<std::vector<IndexEntry>> prefetched;
    SharedRecord record;
    WriteReply reply;
    MonoClock::time_point queued_at{};
    // The ranking side's part worked out before sending; none without one.
    std::optional<DerivedPrep> prepared;
  };
  struct DeletionBox {
    Spec spec;
    OneShotSender<QueuedSpec> reply;
  };
  struct QueueDeletion {
    std::unique_ptr<DeletionBox> box;
  };
  struct CancelDeletion {
    uint64_t id = 0;
    OneShotSender<Status> reply;
  };
  struct Stop {};
  std::variant<Write, QueueDeletion, CancelDeletion, Stop> v;
};

using WriterChannel = Channel<WriterRequest>;

// Answers a request the writer won't process ("the writer stopped" and the like).
void refuse_request(WriterRequest& request, const Error& why);

// The sending side, held by everyone who writes. Copies share the channel;
// once every copy is gone the writer stops as on a Stop request.
class Writer {
 public:
  // A channel: this sending end, and the receiving end for the WriterContext.
  static std::pair<Writer, std::shared_ptr<WriterChannel>> channel(std::shared_ptr<Store> store);

  // Computes the index entries here, counts the write as waiting and sends
  // it; when the writer is gone the reply gets "writer thread is gone".
  void send_write(SharedRecord record, WriteReply reply) const;
  // send_write whose reply goes into the returned one-shot channel.
  OneShotReceiver<WriteResult> submit_and_wait(SharedRecord record) const;
  // Any request; it comes back when the writer is gone.
  std::optional<WriterRequest> send(WriterRequest r) const;

  const std::shared_ptr<Store>& store() const { return store_; }
  // Whether writes are read ahead before they are queued (handoff.h).
  const std::shared_ptr<PrefetchState>& prefetch_gate() const { return gate_; }

  // The thread (writer/writer.h). The thread's body; returns when the writer stops.
  static void run(WriterContext ctx);
  // Starts "lmdb-writer" running `run`, keeping its handle in `slot`.
  static Status start(WriterContext ctx, WriterJoin& slot);
  // Sends Stop and joins the thread; logs "the writer thread panicked" when it did.
  static void stop(const Writer& writer, WriterJoin& slot);

 private:
  Writer(std::shared_ptr<Store> store, ChannelSender<WriterRequest> tx)
      : store_(std::move(store)), tx_(std::move(tx)), gate_(std::make_shared<PrefetchState>()) {}
  std::shared_ptr<Store> store_;
  ChannelSender<WriterRequest> tx_;
  std::shared_ptr<PrefetchState> gate_;
};

// Waits for submit_and_wait's answer; "writer thread dropped the request"
// when the channel closed without one. Blocks its caller: tasks on the run
// time await the form in writer/handoff_async.h instead.
WriteResult send_to_writer(const Writer& writer, SharedRecord record);

}  // namespace kavro
