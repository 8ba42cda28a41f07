// The writer's answer awaited by a task on the run time: send_to_writer's
// async form, on the one-shot of runtime/async_oneshot.h. Only async
// translation units include this.
#pragma once

#include <memory>
#include <utility>

#include "runtime/asio.h"
#include "runtime/async_oneshot.h"
#include "writer/handoff.h"
#include "writer/request.h"

namespace kavro {

// The writer's answer for `record`, begun at `start`: the read-ahead, when
// due, on the blocking pool (its failure ignored), then the write queued and
// its answer awaited. "writer thread dropped the request" when the writer
// released it unanswered, and then nothing is counted; otherwise the write
// pair and write_latency_seconds count it, errors included.
Awaitable<WriteResult> send_to_writer(Runtime& rt, Writer writer, SharedRecord record, MonoClock::time_point start);

}  // namespace kavro
