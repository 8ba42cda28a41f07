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
#include "query/ranked.h"
#include "relay/state.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "serve/core.h"
#include "serve/routes.h"
#include "serve/signals.h"
#include "tls/listener.h"
#include "tls/plain_http.h"
#include "tls/upkeep.h"
#include "tor/launch.h"
#include "base/writer_thread.h"
#include "trends/task.h"
#include "writer/search_feed.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay";

// What the stop sequence ends beside the relay core, each present from the
// step that made it.
struct ServeState {
  // Stopped (and joined) after the writer, which feeds it; by its destructor
  // when serve ends before the relay core is built.
  std::unique_ptr<IndexerThread> indexer;
  std::shared_ptr<RelayCore> core;
  std::optional<CancelOnDrop> metrics_stop;
  std::optional<CancelOnDrop> control_stop;
  std::optional<std::string> control_path;
  std::unique_ptr<tor::TorHandle> tor;
  std::optional<TrendsHandle> trends;
};

// The stop: the trends task; then, from the relay core's part on: connections, writer, preparers
// and live threads; then the search indexer; then the control server and its
// file; then the metrics server.
Awaitable<void> stop_serving(Runtime& rt, ServeState& state) {
  // A round in progress ends at its next step, before the writer stops.
  if (state.trends) {
    auto stopping = state.trends->stop();
    co_await std::move(stopping);
    state.trends.reset();
  }
  if (state.core) {
    auto stopping = shutdown_relay(*state.core);
    co_await std::move(stopping);
  }
  // The writer has sent its last work; the indexer's join waits for its
  // current step (a commit, a record of its catch-up), so it runs on the
  // blocking pool.
  if (state.indexer) {
    auto joining = run_blocking(rt, [&state] {
      state.indexer->stop();
      return true;
    });
    (void)co_await std::move(joining);
    state.indexer.reset();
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

// With search on: the index opened (created or rebuilt as it needs) in the
// search directory, and its indexer thread started on the writer's channel.
// Serve acts as the writer until the relay core starts the writer thread.
Result<SearchPair> start_search(const Config& settings, const std::shared_ptr<Store>& store, ServeState& state) {
  ActingWriter writer;
  auto opened = SearchIndex::open(settings.search_dir, settings.search_excluded_kinds, *store);
  if (!opened) return std::move(opened).error();
  KLOG(Info, kTarget, "opened the search index at {}", settings.search_dir);
  auto channel = std::make_shared<SearchChannel>();
  SearchIndexer indexer;
  indexer.work = channel;
  indexer.state = std::move(opened->state);
  indexer.commit_ms = settings.search_commit_ms;
  indexer.store = store;
  state.indexer = IndexerThread::start(std::move(indexer));
  return SearchPair{std::move(opened->index), SearchFeed(std::move(channel))};
}

tls::TlsOptions tls_options(const TlsSettings& tls) {
  tls::TlsOptions options;
  options.domain = tls.domain;
  options.dir = tls.dir;
  options.directory = tls.directory;
  options.email = tls.email;
  options.http01 = tls.http_bind.has_value();
  return options;
}

// The plain-HTTP listener with TLS on: HTTP-01 answers and the redirect to
// HTTPS, until `stop` fires. It owns the acceptor, so it closes it at the end.
Awaitable<void> serve_redirect(asio::ip::tcp::acceptor listener, std::shared_ptr<const http::Router> router,
                               CancelToken stop) {
  http::ServeOptions options;
  options.graceful = stop;
  auto serving = http::serve(listener, std::move(router), std::move(options));
  Status served = co_await std::move(serving);
  if (!served) KLOG(Error, kTarget, "serving the redirect to HTTPS failed: {}", served.error().one_line());
}

}  // namespace

Awaitable<Status> run_serve(Runtime& rt, Config settings, std::shared_ptr<Store> store) {
  ServeState state;
  std::optional<SearchPair> search;
  if (settings.search) {
    auto started = start_search(settings, store, state);
    if (!started) co_return std::move(started).error();
    search.emplace(std::move(started).value());
  }

  // Each awaitable is made before it is awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  auto binding = http::bind_listener(rt, settings.bind);
  auto client = co_await std::move(binding);
  if (!client) co_return std::move(client).error();
  auto client_address = local_address(*client);
  if (!client_address) co_return std::move(client_address).error();
  KLOG(Info, kTarget, "listening on {}://{}", settings.tls ? "wss" : "ws", *client_address);

  // With TLS on: the certificate on disk is served from the first handshake
  // on, and the plain-HTTP listener is bound now so that a taken port stops
  // start-up before the relay core is built.
  std::optional<tls::TlsStart> tls_start;
  std::optional<asio::ip::tcp::acceptor> redirect;
  if (settings.tls) {
    auto prepared = tls::prepare_tls(tls_options(*settings.tls));
    if (!prepared) co_return std::move(prepared).error();
    tls_start.emplace(std::move(prepared).value());
    if (settings.tls->http_bind) {
      auto redirect_binding = http::bind_listener(rt, *settings.tls->http_bind);
      auto redirect_listener = co_await std::move(redirect_binding);
      if (!redirect_listener) co_return std::move(redirect_listener).error();
      auto redirect_address = local_address(*redirect_listener);
      if (!redirect_address) co_return std::move(redirect_address).error();
      KLOG(Info, kTarget, "redirecting http://{} to HTTPS", *redirect_address);
      redirect.emplace(std::move(redirect_listener).value());
    }
  }

  if (settings.metrics_bind) {
    auto metrics_binding = http::bind_listener(rt, *settings.metrics_bind);
    auto metrics_listener = co_await std::move(metrics_binding);
    if (!metrics_listener) co_return std::move(metrics_listener).error();
    auto metrics_address = local_address(*metrics_listener);
    if (!metrics_address) co_return std::move(metrics_address).error();
    KLOG(Info, kTarget, "serving metrics on http://{}/metrics", *metrics_address);
    CancelToken metrics_token;
    state.metrics_stop.emplace(metrics_token);
    auto router = metrics_router(rt, store, search ? search->index : nullptr);
    spawn_detached(rt, serve_metrics(std::move(*metrics_listener), std::move(router), metrics_token));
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
  TrendsTask trends;
  trends.rt = &rt;
  trends.url = settings.url;
  trends.interval_seconds = settings.trends_interval;
  trends.expiration_seconds = settings.trends_expiration;
  trends.clock = system_clock();

  state.core =
      start_relay(rt, std::move(settings), std::move(*key), std::move(store), onion_url, std::nullopt, std::move(search));
  const CancelToken shutdown = state.core->relay->shutdown;

  // From here on every return runs the stop sequence first: the writer
  // thread must be joined, the last checkpoint made and the socket removed.
  const std::string control_path = control_socket_path(db_dir);
  auto control = bind_control_socket(rt, control_path);
  if (!control) {
    auto stopping = stop_serving(rt, state);
    co_await std::move(stopping);
    co_return std::move(control).error();
  }
  state.control_path = control_path;
  const CancelToken control_token = shutdown.child();
  state.control_stop.emplace(control_token);
  ControlServices services{&rt, state.core->writer, state.core->store, &start_relay_import,
                           state.core->relay->search_index};
  spawn_detached(rt, serve_control(std::move(*control), std::move(services), control_token));

  if (onion_key) {
    auto launching = tor::launch_tor(rt, std::move(*onion_key), std::move(*tor_options), onion_router(state.core),
                                     shutdown);
    auto launched = co_await std::move(launching);
    if (!launched) {
      auto stopping = stop_serving(rt, state);
      co_await std::move(stopping);
      co_return std::move(launched).error();
    }
    state.tor = std::move(launched).value();
  }

  trends.store = state.core->store;
  trends.writer = state.core->writer;
  trends.key = state.core->relay_key.keypair;
  trends.ranked = &run_ranked_filter;
  trends.stop = shutdown.child();
  state.trends = spawn_trends(std::move(trends));
  spawn_detached(rt, shutdown_signal(shutdown));

  http::ServeOptions options;
  options.nodelay = true;
  options.graceful = shutdown;
  Status served;
  if (tls_start) {
    if (redirect) {
      auto redirect_router = tls::plain_http_router(tls_start->domain, tls_start->state);
      spawn_detached(rt, serve_redirect(std::move(*redirect), std::move(redirect_router), shutdown));
    }
    auto starting = tls::start_tls_listener(rt, std::move(*client), tls_start->state);
    auto tls_listener = co_await std::move(starting);
    if (!tls_listener) {
      auto stopping = stop_serving(rt, state);
      co_await std::move(stopping);
      co_return std::move(tls_listener).error();
    }
    tls::spawn_certificate_upkeep(rt, std::move(tls_start->acme), shutdown);
    // The listener sets TCP_NODELAY on the TCP side of each connection itself.
    options.nodelay = false;
    auto serving = http::serve(**tls_listener, client_router(state.core), std::move(options));
    served = co_await std::move(serving);
    // Dropping the listener ends its accept task and closes the socket.
    tls_listener->reset();
  } else {
    auto serving = http::serve(*client, client_router(state.core), std::move(options));
    served = co_await std::move(serving);
  }
  auto stopping = stop_serving(rt, state);
  co_await std::move(stopping);
  if (!served) co_return served;
  KLOG(Info, kTarget, "shut down");
  co_return Status();
}

}  // namespace kavro
