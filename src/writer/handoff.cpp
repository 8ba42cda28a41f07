/*
 * Times each write from intake to the writer's answer. enqueue_timed reads ahead on the calling
 * thread, then queues the record with a TimedReply carrying the start time; when the writer
 * answers, that reply counts the write and passes the result on.
 */
#include "writer/handoff.h"

#include <chrono>

#include "writer/prefetch.h"

namespace kavro {

CountAndSeconds& write_pair() {
  alignas(64) static CountAndSeconds pair;
  return pair;
}

Histogram& write_latency_seconds() {
  alignas(64) static Histogram h;
  return h;
}

void count_write(MonoClock::time_point start, MonoClock::time_point now) {
  const auto took = now > start ? now - start : MonoClock::duration::zero();
  write_pair().add(took);
  write_latency_seconds().observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
}

bool reply_dropped(const WriteResult& r) {
  // A writer_dropped error with anything more in its chain counts as a real answer.
  return !r && r.error().chain().size() == 1 && r.error().kind() == ErrorKind::writer_dropped;
}

bool read_ahead_due(PrefetchState& gate) { return gate.should_prefetch(gate.clock()); }

bool read_ahead(const Writer& writer, const SharedRecord& record, MonoClock::time_point start) {
  PrefetchState& gate = *writer.prefetch_gate();
  // A null record never consults the gate, and is neither read ahead nor observed.
  const bool due = record && read_ahead_due(gate);
  if (due) (void)prefetch_insert(*writer.store(), gate, *record);
  if (record) observe_prefetch(*record, start);
  return due;
}

void TimedReply::operator()(WriteResult r) {
  // Released uncalled below: whatever it holds answers on its release.
  WriteReply::Fn wrapped = std::move(wrapped_);
  wrapped_ = nullptr;
  if (reply_dropped(r)) return;
  count_write(start_);
  if (wrapped) wrapped(std::move(r));
}

void enqueue_timed(const Writer& writer, SharedRecord record, WriteReply::Fn answer) {
  // Taken before the read-ahead, so the counted latency includes it.
  const MonoClock::time_point start = MonoClock::now();
  (void)read_ahead(writer, record, start);
  writer.send_write(std::move(record), WriteReply(TimedReply(std::move(answer), start)));
}

}  // namespace kavro
