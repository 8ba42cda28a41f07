/*
 * Ties the handler functions to the slots dispatch_message looks up.
 */
#include "relay/protocol/handlers.h"

#include "relay/protocol/count.h"
#include "relay/protocol/event.h"
#include "relay/protocol/req.h"
#include "relay/protocol/sync.h"

namespace kavro {

const Handlers& relay_handlers() {
  // Initialised on the first call, which the language makes thread-safe; later calls return the
  // same object.
  static const Handlers table = [] {
    Handlers t;
    t.req = handle_req;
    t.count = handle_count;
    t.event = handle_event;
    t.neg_open = neg_open;
    t.neg_msg = neg_msg;
    t.neg_close = neg_close;
    return t;
  }();
  return table;
}

}  // namespace kavro
