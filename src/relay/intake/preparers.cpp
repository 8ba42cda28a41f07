/*
 * Moves requests from a locked queue to the preparing threads and answers them there. submit
 * appends a request and may wake a thread; run_thread sleeps until may_take allows a batch, takes
 * it, and works on it in prepare_batch without the lock. The counts of busy and sleeping threads
 * and the pending-wake flag decide who wakes whom, so they change only under the mutex. To stop,
 * close must come before joining, since a thread returns only when the queue is both closed and
 * empty.
 */
#include "relay/intake/preparers.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "analysis/analysis.h"
#include "key/key.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/log_target.h"

namespace kavro {

namespace {


// `e` must hold an exception. The text belongs to that exception, so it is good only while
// something keeps it alive.
const char* what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Bytes encode_with_analysis(const Event& event) { return analyze_record(event); }

// A batch of at least one, and room for it under the most.
PrepareRules sound(PrepareRules rules) {
  // A batch of 0 would make submit divide by zero when gathering, and a most below batch would
  // break std::clamp's precondition in take_size. Rules of 0 and 0 become 1 and 1.
  rules.batch = std::max<size_t>(rules.batch, 1);
  rules.most = std::max(rules.most, rules.batch);
  return rules;
}

}  // namespace

Prepared Prepared::refused(Reason reason, std::string text) {
  Prepared p;
  p.kind = Kind::refused;
  p.refusal = std::move(text);
  p.reason = reason;
  return p;
}

Prepared Prepared::failed(ErrorKind kind) {
  Prepared p = refused(Reason::error, std::string(failure_text(kind)));
  p.failure = kind;
  return p;
}

OkAnswer refused_answer(std::string id, Prepared refused) {
  // A failure of the relay's own is rebuilt from its kind, so the refusal text carried along is
  // not used.
  if (refused.failure != ErrorKind::other) return OkAnswer::failed(std::move(id), refused.failure);
  return OkAnswer::refuse(std::move(id), refused.reason, std::move(refused.refusal));
}

SignatureCounters& signature_counters() {
  static SignatureCounters counters;
  return counters;
}

bool verify_alone(const CheckedEvent& item) {
  return verify_schnorr(item.sig.data(), item.id.data(), item.id.size(), item.parsed_pubkey);
}

// Stops at the first bad signature, so 0 says nothing about the items after it; prepare_batch then
// checks each one alone.
int schnorr_verify_batch(std::span<const CheckedEvent> items) {
  for (const CheckedEvent& item : items)
    if (!verify_alone(item)) return 0;
  return 1;
}

Preparers::Preparers(Seams seams, PrepareRules rules) : seams_(seams), rules_(sound(rules)) {
  if (!seams_.encode) seams_.encode = encode_with_analysis;
  if (!seams_.verify_batch) seams_.verify_batch = schnorr_verify_batch;
}

Preparers::~Preparers() {
  // Released outside the lock: a ticket answers on its release.
  std::deque<PrepareRequest> left;
  {
    MutexLock lock(mu_);
    left.swap(queue_);
  }
}

bool Preparers::may_take() const {
  if (queue_.empty()) return false;
  // Requests left waiting are not stranded: a busy thread asks again when it comes back. With a
  // batch of 16, 5 requests wait while one thread is busy and are taken at once when none is.
  return busy_ == 0 || closed_ || queue_.size() >= rules_.batch;
}

size_t Preparers::take_size() const {
  if (!rules_.spread) return std::min(queue_.size(), rules_.most);
  // With 4 threads and the limits 16 and 256, 400 requests give a share of 100, 40 give 10 raised
  // to 16, and 5000 give 1250 cut to 256. The outer minimum covers a queue shorter than the batch:
  // 3 requests give 3.
  const size_t share = queue_.size() / std::max<size_t>(threads_, 1);
  return std::min(queue_.size(), std::clamp(share, rules_.batch, rules_.most));
}

bool Preparers::wake_one_more() {
  // Closing wakes them all; a sleeper that wakes clears `waking_`.
  if (!rules_.spread || closed_ || sleeping_ == 0 || waking_) return false;
  // The busy threads are taken to account for one batch each: with 2 busy and a batch of 16, 32
  // waiting wake nobody and 33 wake one more.
  if (queue_.size() <= rules_.batch * busy_) return false;
  waking_ = true;
  return true;
}

std::optional<PrepareRequest> Preparers::submit(PrepareRequest request) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    // Checked under the lock that guards the push, so nothing is queued after closing and a thread
    // that finds the queue closed and empty can leave for good.
    if (closed_) return std::optional<PrepareRequest>(std::move(request));
    queue_.push_back(std::move(request));
    const size_t n = queue_.size();
    wake = rules_.spread ? wake_one_more() : (n == 1 || n % rules_.batch == 0);
  }
  if (wake) wake_.notify_one();
  return std::nullopt;
}

void Preparers::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
}

void Preparers::add_threads(size_t count) {
  MutexLock lock(mu_);
  threads_ += count;
}

size_t Preparers::pending() const {
  MutexLock lock(mu_);
  return queue_.size();
}

uint64_t Preparers::busy() const {
  MutexLock lock(mu_);
  return busy_;
}

void Preparers::run_thread() {
  std::vector<PrepareRequest> batch;
  UniqueMutexLock lock(mu_);
  for (;;) {
    while (!may_take()) {
      // A closed queue with requests left doesn't get here, because may_take lets them be taken
      // first.
      if (queue_.empty() && closed_) return;
      ++sleeping_;
      wake_.wait(mu_);
      --sleeping_;
      // Cleared after a spurious wake-up too; at worst this allows one notify more than needed,
      // and the loop tests the queue again.
      waking_ = false;
    }
    // Raised before wake_one_more, which must count this thread. With 4 threads and 40 queued, it
    // takes 16 and leaves 24, more than the 16 allowed for one busy thread, so another is woken.
    ++busy_;
    const size_t take = take_size();
    batch.clear();
    batch.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // What is left may be another thread's share: the wake goes from here,
    // not from the submits that keep coming.
    const bool wake = wake_one_more();
    lock.unlock();
    if (wake) wake_.notify_one();
    prepare_batch(batch);
    batch.clear();  // what is left of the requests goes before the lock is taken again
    lock.lock();
    --busy_;
  }
}

// Works in two passes: the checks and signatures of the whole batch, then encoding and replying
// one request at a time, in order. Exceptions from a check, an encoding or a reply are caught
// here, so they don't end the thread or cost the other requests their answers.
void Preparers::prepare_batch(std::vector<PrepareRequest>& batch) {
  // A request's refusal, when it has one; set at most once.
  std::vector<std::optional<Prepared>> refusals(batch.size());

  std::vector<CheckedEvent> items;
  std::vector<size_t> item_of;  // the request of each item
  try {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].verify) continue;
      Result<CheckedEvent> checked = batch[i].event.check();
      if (!checked) {
        // Every failure of the event's own checks is "invalid: ...".
        refusals[i] = Prepared::refused(Reason::invalid, checked.error().message());
        continue;
      }
      items.push_back(*checked);
      // Keeps the way back from an item to its request. If request 1 of 0, 1 and 2 fails its own
      // check, item_of is {0, 2}, and a bad items[1] refuses request 2.
      item_of.push_back(i);
    }
    if (!items.empty()) {
      SignatureCounters& counters = signature_counters();
      counters.batches.fetch_add(1, std::memory_order_relaxed);
      counters.batched.fetch_add(items.size(), std::memory_order_relaxed);
      // One signature is checked alone; a batch that fails doesn't say which.
      const bool all_pass = items.size() >= 2 && seams_.verify_batch(items) == 1;
      if (!all_pass) {
        for (size_t k = 0; k < items.size(); ++k)
          if (!verify_alone(items[k])) refusals[item_of[k]] = Prepared::refused(kBadSignature);
      }
    }
  } catch (...) {
    KLOG(Error, kRelayLog, "checking {} signatures panicked", items.size());
    relay_counters().error(ErrorSource::panic).fetch_add(1, std::memory_order_relaxed);
    // It isn't known how far the checks got, so each request that asked for verification and has
    // no refusal yet is refused; none goes on as verified. Requests with verify off carry on.
    for (size_t i = 0; i < batch.size(); ++i)
      if (batch[i].verify && !refusals[i]) refusals[i] = Prepared::refused(kCheckFailed);
  }

  for (size_t i = 0; i < batch.size(); ++i) {
    PrepareRequest& r = batch[i];
    Prepared answer;
    if (refusals[i]) {
      answer = std::move(*refusals[i]);
    } else if (!r.encode) {
      answer.kind = Prepared::Kind::verified;
      answer.event = std::move(r.event);
    } else {
      try {
        answer.record = std::make_shared<const std::string>(seams_.encode(r.event));
        answer.kind = Prepared::Kind::encoded;
      } catch (...) {
        KLOG(Error, kRelayLog, "encoding event {} panicked", r.event.id);
        relay_counters().error(ErrorSource::panic).fetch_add(1, std::memory_order_relaxed);
        // The event was not at fault, so this counts as a failure of the relay's own and not as an
        // invalid event.
        answer = Prepared::failed(ErrorKind::store_failed);
      }
    }
    if (!r.reply) continue;
    // The reply runs here (a ticket may send to the live threads or the
    // writer). One that throws is released, and answers for itself then.
    PrepareReply reply = std::move(r.reply);
    try {
      reply->on_prepared(std::move(answer));
    } catch (...) {
      KLOG(Error, kRelayLog, "answering a prepared event panicked: {}", what_of(std::current_exception()));
      relay_counters().error(ErrorSource::panic).fetch_add(1, std::memory_order_relaxed);
    }
  }
}

Result<std::vector<std::thread>> start_preparers(const std::shared_ptr<Preparers>& preparers, size_t count) {
  std::vector<std::thread> threads;
  count = std::max<size_t>(count, 1);
  // All are counted before the first one starts, so an early thread doesn't take too large a
  // share: with 400 queued and 4 threads it takes 100, not the 256 it would take if counted alone.
  preparers->add_threads(count);
  for (size_t i = 0; i < count; ++i) {
    try {
      // Each thread holds its own reference, so the Preparers outlives it. Dropping the other
      // references therefore doesn't stop the threads; only close does.
      threads.emplace_back([preparers, i] {
        const std::string name = "prepare-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        preparers->run_thread();
      });
    } catch (const std::system_error&) {
      // Closing first lets the started threads end, else join would wait forever. They must be
      // joined, since destroying a joinable std::thread terminates the process.
      preparers->close();
      for (std::thread& t : threads) t.join();
      return Error("failed to spawn a preparing thread");
    }
  }
  return threads;
}

}  // namespace kavro
