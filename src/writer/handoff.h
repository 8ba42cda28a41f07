// The road from intake to the writer: whether a write is read ahead before it
// is queued, the timed reply of the ticket road, and the write metrics counted
// on the way. The async form of send_to_writer is in writer/handoff_async.h.
#pragma once

#include <utility>

#include "base/count_seconds.h"
#include "writer/phases.h"
#include "writer/request.h"

namespace kavro {

// kavro_relay_writes_total and kavro_relay_write_seconds_total: writes answered
// by the writer, timed from the moment intake began them.
CountAndSeconds& write_pair();
// kavro_relay_write_latency_seconds: the same times, as a histogram.
Histogram& write_latency_seconds();
// One answered write begun at `start`, in both.
void count_write(MonoClock::time_point start, MonoClock::time_point now = MonoClock::now());

// The writer released the reply without calling it: WriteReply's own answer.
bool reply_dropped(const WriteResult& r);

// The read-ahead decision at the gate's clock: every write while read-aheads
// reach the disk, else the first after that and one in 256.
bool read_ahead_due(PrefetchState& gate);

// The read-ahead on the calling thread when the gate says so, then its time
// since `start` into write_prefetch_seconds; whether it read ahead.
bool read_ahead(const Writer& writer, const SharedRecord& record, MonoClock::time_point start);

// The writer's reply on the ticket road: counts the write from `start`, then
// hands the result on. A reply the writer drops counts nothing and releases
// `wrapped` uncalled, which answers for itself (a ticket's answer does).
class TimedReply {
 public:
  TimedReply(WriteReply::Fn wrapped, MonoClock::time_point start) : wrapped_(std::move(wrapped)), start_(start) {}
  void operator()(WriteResult r);

 private:
  WriteReply::Fn wrapped_;
  MonoClock::time_point start_;
};

// The ticket road, on a preparing thread: read-ahead here when due, then the
// write queued with a TimedReply around `answer`. Never waits for the writer;
// when it is gone `answer` gets "writer thread is gone" at once.
void enqueue_timed(const Writer& writer, SharedRecord record, WriteReply::Fn answer);

}  // namespace kavro
