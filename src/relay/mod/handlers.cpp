/*
 * Fills the dispatch table once, on first call, with the REQ and NEG handlers; later calls share
 * it.
 */
#include "relay/mod/handlers.h"

#include "relay/mod/req.h"
#include "relay/mod/sync.h"

namespace kavro {

const DispatchSeams& relay_handlers() {
  static const DispatchSeams table = [] {
    DispatchSeams t;
    t.req = handle_req;
    t.neg_open = neg_open;
    t.neg_msg = neg_msg;
    t.neg_close = neg_close;
    return t;
  }();
  return table;
}

}  // namespace kavro
