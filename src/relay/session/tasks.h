// The connection's two task sets, into which handlers spawn their work, and
// what a finished query task hands back.
#pragma once

#include <functional>

#include "relay/intake/ok_answer.h"
#include "relay/session/session.h"
#include "runtime/async.h"

namespace kavro {

// A finished query task's answer, applied on the connection's task.
using QueryAnswer = std::function<Awaitable<Outcome>(ClientSession&)>;

struct ConnectionTasks {
  TaskSet<QueryAnswer> queries;
  TaskSet<OkAnswer> events;
};

}  // namespace kavro
