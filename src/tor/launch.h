// Launching the onion service: the tor daemon started as the relay's child
// with the service under the relay's onion key, taken over through its
// control socket, and the three tasks that serve, bootstrap and watch it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "http/http.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "tor/onion_key.h"  // onion_relay_url too
#include "tor/tor.h"

namespace kavro::tor {

class ControlConnection;
class TorProcess;

// What the settings give a launch (the edge fills it in; this module can't
// read the settings itself).
struct LaunchOptions {
  std::string dir;       // tor.dir: everything of tor's lives below it
  std::string key_file;  // tor.key_file, for messages
  uint16_t port = 80;    // the service's virtual port
  ClientConfig client;
  ServiceConfig service;
  std::string tor_binary = "tor";  // looked up on PATH
  // A seam for tests, never a setting: tor stays off the network, since with
  // its default authorities it would dial public addresses.
  bool keep_network_disabled = false;
  std::shared_ptr<Clock> clock = system_clock();
};

// The running onion service. Dropping it aborts the tasks, closes the
// control connection (tor, owned by it, then ends), stops the daemon
// (SIGTERM, SIGKILL after 10 s), reaps it and removes the sockets.
class TorHandle {
 public:
  ~TorHandle();
  TorHandle(const TorHandle&) = delete;
  TorHandle& operator=(const TorHandle&) = delete;

  const std::string& onion_address() const { return address_; }
  const std::string& onion_url() const { return url_; }
  pid_t tor_pid() const;
  // Ends the three tasks (serve does so at shutdown, then drops the handle).
  void abort_tasks();

  struct Task;

 private:
  friend Awaitable<Result<std::unique_ptr<TorHandle>>> launch_tor(Runtime&, OnionKey, LaunchOptions,
                                                                  std::shared_ptr<const http::Router>, CancelToken);
  TorHandle() = default;
  std::string address_;
  std::string url_;
  std::vector<std::string> sockets_;  // removed once tor has gone
  std::unique_ptr<TorProcess> process_;
  std::shared_ptr<ControlConnection> control_;
  CancelToken stop_;  // the bootstrap and status tasks'
  // In order: bootstrap_tor, watch_onion_status, onion_serving_task.
  std::vector<std::shared_ptr<Task>> tasks_;
};

// Starts tor without joining the network, with the service under `key`,
// checks that tor serves the key's address, logs "serving on {} once Tor has
// published it" and starts the tasks. Returns once the service is launched.
Awaitable<Result<std::unique_ptr<TorHandle>>> launch_tor(Runtime& rt, OnionKey key, LaunchOptions options,
                                                        std::shared_ptr<const http::Router> onion_router,
                                                        CancelToken shutdown);

}  // namespace kavro::tor
