// The control socket: control.sock in the database directory, beside the lock
// file, through which the commands reach a running relay. Binding it, the
// server that answers on it until the shutdown token fires, and removing the
// file at the orderly stop.
#pragma once

#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "control/import_sink.h"
#include "control/lock.h"
#include "query/search_port.h"
#include "runtime/asio.h"
#include "writer/request.h"

namespace kavro {

// A bound, listening Unix-domain stream socket, registered with the run time.
class ControlListener {
 public:
  struct Impl;
  explicit ControlListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& path() const;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Removes whatever is at `path` (a socket left by a relay that didn't stop
// cleanly), then binds a non-blocking, close-on-exec socket there that only
// its owner may use: the socket gets mode 0600 before the bind, so the file
// is never open to others, and the file is set to 0600 after it. Errors:
// "Could not listen on {path}" caused by the system error; a failure to set
// the mode names the file.
Result<ControlListener> bind_control_socket(Runtime& rt, const std::string& path);

// What the server hands each request to: the run time's blocking pool for
// reads of the store, imports and the repack, the relay's writer and its
// store, the importer (none: an import is refused), and the relay's search
// index, through which a deletion by a word search with a limit picks its
// events (none: search is off).
struct ControlServices {
  Runtime* rt = nullptr;
  Writer writer;
  std::shared_ptr<Store> store;
  StartImport start_import = nullptr;
  std::shared_ptr<const SearchPort> search;
};

// Serves the control socket until `stop` fires, then closes it (the file
// stays; remove_control_socket takes it away). Each peer is checked by its
// credentials: the relay's own user and root have their request carried out,
// anyone else is answered {"error":"permission denied"} and the connection
// closed (a WARN at most once a minute).
Awaitable<void> serve_control(ControlListener listener, ControlServices services, CancelToken stop);

// The one request of a connected stream socket (`fd`, owned from here on),
// with its data lines, answered and the connection closed; every failure is
// one "error" reply to the client.
Awaitable<void> handle_control_connection(int fd, ControlServices services);

// The orderly stop's removal of the socket file; a missing file is no error.
void remove_control_socket(const std::string& path);

}  // namespace kavro
