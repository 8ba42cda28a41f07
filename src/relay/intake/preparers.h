// The prepare queue and its "prepare-{}" threads: accepted events are checked,
// their signatures verified a batch at a time and their records encoded off
// the connections' tasks; each request is answered through its reply, on the
// thread that took it, in the order of its batch. Batches taken by different
// threads are answered in no order between them.
//
// When and how much a thread takes depends on what the batch check costs
// (PrepareRules):
// - a true batch verifier makes each signature of a batch cheaper, so
//   requests gather: a submit that makes the queue 1 long, or a multiple of
//   128, wakes one thread; a thread takes a batch (up to 256, oldest first)
//   when the queue holds more than 127, or no thread is busy, or the queue is
//   closed; otherwise it leaves the requests for the busy thread to come back
//   for.
// - a serial one (one check per signature, as here) gains nothing from a
//   large batch, so requests spread over the idle threads: a thread takes
//   when no thread is busy, or at least a small batch (16) waits, or the
//   queue is closed; it takes its share, about the queue over the threads,
//   at least 16 and at most 256 (all of them when fewer wait). A submit, or a
//   thread that has just taken, wakes one more thread while more than 16 per
//   busy thread wait, a thread sleeps and no wake is already on its way, so a
//   burst of submits costs one wake-up, not one each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "event/event.h"
#include "record/record.h"
#include "relay/intake/ok_answer.h"

namespace kavro {

inline constexpr ReplyText kBadSignature{Reason::invalid, "invalid: bad signature"};
inline constexpr ReplyText kCheckFailed{Reason::error, "error: failed to check event"};

// The answer for one request.
struct Prepared {
  enum class Kind : uint8_t {
    verified,  // verify passed (or was off), encode off: `event`
    encoded,   // encode on and done: `record`
    refused,   // the check, the signature or the encoding failed: `refusal`
  };
  Kind kind = Kind::refused;
  Event event;
  std::shared_ptr<const std::string> record;
  std::string refusal;
  Reason reason = Reason::other;  // what `refusal` says
  // A refusal for a failure of the relay's own (shutting_down, store_failed)
  // rather than of the event; `other` for the event's.
  ErrorKind failure = ErrorKind::other;

  static Prepared refused(Reason reason, std::string text);
  static Prepared refused(ReplyText text) { return refused(text.reason, std::string(text.text)); }
  // Refused for a failure of the relay's own, with failure_text's text.
  static Prepared failed(ErrorKind kind);
};

// The OK answer of a refused preparation: the relay's own failure by its
// kind, else the event's refusal.
OkAnswer refused_answer(std::string id, Prepared refused);

// Where one request's answer goes; called at most once, on a preparing
// thread. Released without being called (the request was dropped), it answers
// for itself if it has to: an event ticket does.
class PrepareCallback {
 public:
  virtual ~PrepareCallback() = default;
  virtual void on_prepared(Prepared answer) = 0;
};
using PrepareReply = std::unique_ptr<PrepareCallback>;

struct PrepareRequest {
  Event event;
  PrepareReply reply;
  bool verify = true;  // Event::check and the signature
  bool encode = true;  // the record with its analysis word
};

// kavro_relay_signature_batches_total and kavro_relay_signatures_batched_total,
// counted before any verification; each on a cache line of its own.
struct SignatureCounters {
  alignas(64) std::atomic<uint64_t> batches{0};
  alignas(64) std::atomic<uint64_t> batched{0};
};
SignatureCounters& signature_counters();

// The batch check: 1 when every signature of `items` passes (also for none),
// anything else when at least one fails. The signature library has no batch
// verification, so this checks each one alone; a true batch verifier can take
// its place behind the same call.
int schnorr_verify_batch(std::span<const CheckedEvent> items);
// One signature alone: the event id as the 32-byte message.
bool verify_alone(const CheckedEvent& item);
// What schnorr_verify_batch is: one check per signature (true), or a batch
// equation that makes each signature of a batch cheaper (false). It chooses
// the preparers' default rules.
inline constexpr bool kSerialBatchVerifier = true;

// When a preparing thread is woken and how much it takes.
struct PrepareRules {
  // Spread the queue over idle threads (for a serial verifier), or gather it
  // into large batches (for a batch verifier).
  bool spread = true;
  // Spread: the small batch a thread takes at least, and wakes another for
  // per busy thread. Gather: a wake at each multiple, a take once this many
  // wait.
  size_t batch = 16;
  // The most one thread takes at once.
  size_t most = 256;

  static constexpr PrepareRules gather() { return {false, 128, 256}; }
  static constexpr PrepareRules spreading() { return {true, 16, 256}; }
};
inline constexpr PrepareRules kDefaultPrepareRules =
    kSerialBatchVerifier ? PrepareRules::spreading() : PrepareRules::gather();

// What the preparing threads call out to; tests replace them.
struct PrepareSeams {
  Bytes (*encode)(const Event&) = nullptr;  // null: analyze_record
  int (*verify_batch)(std::span<const CheckedEvent>) = schnorr_verify_batch;
};

class Preparers {
 public:
  using Seams = PrepareSeams;
  explicit Preparers(Seams seams = {}, PrepareRules rules = kDefaultPrepareRules);
  // Requests still queued are released with their replies.
  ~Preparers();
  Preparers(const Preparers&) = delete;
  Preparers& operator=(const Preparers&) = delete;

  // Queues the request; once closed it is handed back untouched, for the
  // caller to answer as shutting_down ("error: shutting down"). Never waits
  // beyond the lock.
  std::optional<PrepareRequest> submit(PrepareRequest request) EXCLUDES(mu_);
  // Refuses later submits and wakes every thread; they drain the queue
  // regardless of busy, then end.
  void close() EXCLUDES(mu_);
  // A thread's body; returns once the queue is closed and empty.
  void run_thread() EXCLUDES(mu_);

  // The threads that run run_thread; start_preparers adds those it starts.
  // The share a spreading thread takes is the queue over this many.
  void add_threads(size_t count) EXCLUDES(mu_);

  size_t pending() const EXCLUDES(mu_);
  uint64_t busy() const EXCLUDES(mu_);

 private:
  bool may_take() const REQUIRES(mu_);
  size_t take_size() const REQUIRES(mu_);
  // Under the lock: whether the caller is to wake one more thread (after
  // unlocking); marks the wake as on its way.
  bool wake_one_more() REQUIRES(mu_);
  void prepare_batch(std::vector<PrepareRequest>& batch) EXCLUDES(mu_);

  // Constant after construction.
  Seams seams_;
  const PrepareRules rules_;
  // Guarded by mu_.
  mutable Mutex mu_;
  CondVar wake_;
  std::deque<PrepareRequest> queue_ GUARDED_BY(mu_);
  uint64_t busy_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t sleeping_ GUARDED_BY(mu_) = 0;  // threads waiting on wake_
  bool waking_ GUARDED_BY(mu_) = false;  // a notify went out and no sleeper has woken since
  bool closed_ GUARDED_BY(mu_) = false;
};

// Starts `count` (at least one) threads "prepare-0", "prepare-1", ... running
// run_thread. When the system refuses one: the error "failed to spawn a
// preparing thread", after closing the queue and joining those started.
Result<std::vector<std::thread>> start_preparers(const std::shared_ptr<Preparers>& preparers, size_t count);

}  // namespace kavro
