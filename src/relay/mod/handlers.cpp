#include "relay/mod/handlers.h"

#include "relay/mod/req.h"

namespace kavro {

const DispatchSeams& relay_handlers() {
  static const DispatchSeams table = [] {
    DispatchSeams t;
    t.req = handle_req;
    return t;
  }();
  return table;
}

}  // namespace kavro
