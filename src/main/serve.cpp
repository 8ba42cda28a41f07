#include "main/serve.h"

#include <optional>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "control/socket.h"
#include "http/http.h"
#include "import/import.h"
#include "key/relay_key.h"
#include "log/log.h"
#include "metrics/server.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "serve/core.h"
#include "serve/routes.h"
#include "serve/signals.h"
#include "store/store.h"
#include "tor/launch.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay";

// What the stop sequence ends beside the relay core, each present from the
// step that made it.
struct ServeState {
  std::shared_ptr<RelayCore> core;
  std::optional<CancelOnDrop> metrics_stop;
  std::optional<CancelOnDrop> control_stop;
  std::optional<std::string> control_path;
  std::unique_ptr<tor::TorHandle> tor;
};

// The stop, from the relay core's part on: connections, writer, preparers
// and live threads; then the control server and its file; then the metrics
// server.
Awaitable<void> stop_serving(ServeState& state) {
  if (state.core) {
    auto stopping = shutdown_relay(*state.core);
    co_await std::move(stopping);
  }
  state.control_stop.reset();
  if (state.control_path) remove_control_socket(*state.control_path);
  if (state.tor) {
    state.tor->abort_tasks();
    state.tor.reset();  // stops the onion service and the daemon
  }
  state.metrics_stop.reset();
}

// Runs `task` on a strand of its own; what it returns is not awaited.
void spawn_detached(Runtime& rt, Awaitable<void> task) {
  asio::co_spawn(make_strand(rt), std::move(task), asio::detached);
}

Result<std::string> local_address(const asio::ip::tcp::acceptor& listener) {
  boost::system::error_code ec;
  auto endpoint = listener.local_endpoint(ec);
  if (ec) return Error("couldn't read the listener's address", Error::from_errno(ec.value()));
  return http::socket_address_text(endpoint);
}

}  // namespace

Awaitable<Status> run_serve(Runtime& rt, Config settings, std::shared_ptr<Store> store) {
  // Search and TLS come with later subsystems. Serving in the clear what was
  // configured for TLS would be unsafe, so that ends here, before anything is
  // bound.
  if (settings.search) {
    KLOG(Warn, kTarget, "search is not available in this build");
    settings.search = false;
  }
  if (settings.tls) co_return Error("TLS is not available in this build");

  // Each awaitable is made before it is awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  auto binding = http::bind_listener(rt, settings.bind);
  auto client = co_await std::move(binding);
  if (!client) co_return std::move(client).error();
  auto client_address = local_address(*client);
  if (!client_address) co_return std::move(client_address).error();
  KLOG(Info, kTarget, "listening on ws://{}", *client_address);

  ServeState state;
  if (settings.metrics_bind) {
    auto metrics_binding = http::bind_listener(rt, *settings.metrics_bind);
    auto metrics_listener = co_await std::move(metrics_binding);
    if (!metrics_listener) co_return std::move(metrics_listener).error();
    auto metrics_address = local_address(*metrics_listener);
    if (!metrics_address) co_return std::move(metrics_address).error();
    KLOG(Info, kTarget, "serving metrics on http://{}/metrics", *metrics_address);
    CancelToken metrics_token;
    state.metrics_stop.emplace(metrics_token);
    spawn_detached(rt, serve_metrics(std::move(*metrics_listener), metrics_router(rt, store), metrics_token));
  }

  auto loaded = load_relay_key(settings.secret_key_file);
  if (!loaded) co_return std::move(loaded).error();
  std::optional<RelayKey> key = std::move(loaded).value();
  if (!key) {
    auto made = make_relay_key(settings.secret_key_file);
    if (!made) co_return std::move(made).error();
    key = std::move(made).value();
  }
  KLOG(Info, kTarget, "the relay's pubkey is {}", key->pubkey_hex());

  // The onion address is known from here on, before tor runs.
  std::optional<tor::OnionKey> onion_key;
  std::optional<std::string> onion_url;
  std::optional<tor::LaunchOptions> tor_options;
  if (settings.tor) {
    auto made = tor::load_or_create_onion_key(settings.tor->key_file);
    if (!made) co_return std::move(made).error();
    onion_url = tor::onion_relay_url(made->onion_address, settings.tor->port);
    onion_key = std::move(made).value();
    tor_options.emplace();
    tor_options->dir = settings.tor->dir;
    tor_options->key_file = settings.tor->key_file;
    tor_options->port = settings.tor->port;
    tor_options->client = settings.tor->client_config;
    tor_options->service = settings.tor->service_config;
  }

  const std::string db_dir = settings.db_dir;
  const bool trends = settings.trends_interval != 0;

  state.core = start_relay(rt, std::move(settings), std::move(*key), std::move(store), onion_url);
  const CancelToken shutdown = state.core->relay->shutdown;

  // From here on every return runs the stop sequence first: the writer
  // thread must be joined, the last checkpoint made and the socket removed.
  const std::string control_path = control_socket_path(db_dir);
  auto control = bind_control_socket(rt, control_path);
  if (!control) {
    auto stopping = stop_serving(state);
    co_await std::move(stopping);
    co_return std::move(control).error();
  }
  state.control_path = control_path;
  const CancelToken control_token = shutdown.child();
  state.control_stop.emplace(control_token);
  ControlServices services{&rt, state.core->writer, state.core->store, &start_relay_import};
  spawn_detached(rt, serve_control(std::move(*control), std::move(services), control_token));

  if (onion_key) {
    auto launching = tor::launch_tor(rt, std::move(*onion_key), std::move(*tor_options), onion_router(state.core),
                                     shutdown);
    auto launched = co_await std::move(launching);
    if (!launched) {
      auto stopping = stop_serving(state);
      co_await std::move(stopping);
      co_return std::move(launched).error();
    }
    state.tor = std::move(launched).value();
  }

  if (trends) KLOG(Info, kTarget, "trends are not available in this build");
  spawn_detached(rt, shutdown_signal(shutdown));

  http::ServeOptions options;
  options.nodelay = true;
  options.graceful = shutdown;
  auto serving = http::serve(*client, client_router(state.core), std::move(options));
  Status served = co_await std::move(serving);
  auto stopping = stop_serving(state);
  co_await std::move(stopping);
  if (!served) co_return served;
  KLOG(Info, kTarget, "shut down");
  co_return Status();
}

}  // namespace kavro
