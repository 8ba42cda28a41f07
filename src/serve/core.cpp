#include "serve/core.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "auth/auth.h"
#include "base/error.h"
#include "config/relay_settings.h"
#include "deletion/filter/filter.h"
#include "deletion/purge/purge.h"
#include "landing/pages.h"
#include "landing/stats.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "plugin/plugin.h"
#include "rank/weight_walk.h"
#include "reads/reads.h"
#include "relay/counters.h"
#include "relay/intake/preparers.h"
#include "relay/intake/ticket.h"
#include "relay/live/broadcast.h"
#include "relay/live/monitors.h"
#include "relay/log_target.h"
#include "relay/protocol/handlers.h"
#include "relay/state.h"
#include "runtime/async.h"
#include "runtime/runtime.h"
#include "serve/page_settings.h"
#include "store/deletion_filter_thread.h"
#include "store/store.h"

namespace kavro {

namespace {

using namespace std::chrono_literals;

// How long the stop waits for the connection tasks before it goes on.
constexpr auto kConnectionDrain = 10s;

// A thread the relay can't do without could not be started: the program stops.
[[noreturn]] void stop_program(const Error& error) {
  const std::string line = error.one_line();
  invariant_failed(line.c_str());
}

// The handlers of every client message, AUTH among them (the auth module sits
// beside the client protocol, which can't name it).
const Handlers& serve_handlers() {
  static const Handlers table = [] {
    Handlers t = relay_handlers();
    t.auth = handle_auth;
    return t;
  }();
  return table;
}

// The threads' end, in the order that loses nothing: the preparers first (what
// they still hold goes on to the writer), then the writer (its last batches
// reach the live threads), then the live threads. Blocks.
void stop_threads(RelayCore& core) {
  if (core.preparers) core.preparers->close();
  for (std::thread& t : core.prepare_threads) t.join();
  core.prepare_threads.clear();
  if (core.writer_join) Writer::stop(core.writer, *core.writer_join);
  if (core.relay) core.relay->monitors.stop_threads();
}

}  // namespace

RelayCore::~RelayCore() { stop_threads(*this); }

std::string onion_http_form(const std::string& onion_url) {
  std::string form = onion_url;
  if (const size_t at = form.find("ws"); at != std::string::npos) form.replace(at, 2, "http");
  return form;
}

std::optional<std::string> onion_location_for(const Config& settings, const std::optional<std::string>& onion_url) {
  if (!settings.tor || !settings.tor->onion_location || !onion_url) return std::nullopt;
  if (settings.public_url.size() < 8 || settings.public_url.compare(0, 8, "https://") != 0) return std::nullopt;
  std::string form = onion_http_form(*onion_url);
  for (const unsigned char b : form) {
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return form;
}

std::shared_ptr<RelayCore> start_relay(Runtime& rt, Config settings, RelayKey key, std::shared_ptr<Store> store,
                                       std::optional<std::string> onion_url, std::optional<size_t> parallelism,
                                       std::optional<SearchPair> search) {
  // The processors this process may use, read afresh at each use (a test fixes it).
  auto read_p = [&] { return std::max<size_t>(1, parallelism ? *parallelism : available_parallelism()); };

  auto [writer, requests] = Writer::channel(store);
  auto core = std::make_shared<RelayCore>(writer);
  core->relay_key = std::move(key);
  core->store = store;
  core->stats_cache = std::make_shared<StatsCache>();
  core->stats_cache->mark_start();

  const PageSettings pages = page_settings(settings);
  core->pages = std::make_shared<const RelayPages>(
      render_pages(pages, core->relay_key, settings.url, settings.public_url));
  if (onion_url) {
    core->onion_pages = std::make_shared<const RelayPages>(
        render_pages(pages, core->relay_key, *onion_url, onion_http_form(*onion_url)));
  }
  core->onion_location = onion_location_for(settings, onion_url);

  RelaySettings protocol = relay_settings(settings);
  if (onion_url) protocol.relay_urls.push_back(*onion_url);
  protocol.relay_pubkey = core->relay_key.keypair.pubkey();
  protocol.relay_keypair = std::make_shared<const Keypair>(core->relay_key.keypair);

  // Without a write-policy plugin, events take the ticket path and no plugin task runs.
  std::shared_ptr<PluginClient> plugin;
  if (settings.write_policy_plugin) {
    plugin = start_plugin_driver(rt, *settings.write_policy_plugin, settings.write_policy_timeout_seconds,
                                 relay_counters().error(ErrorSource::plugin));
  }

  // Live shards: half the processors, from 1 to 8. The query permits are read
  // here too, as the relay state holds them from its making.
  const size_t shards = Monitors::default_shard_count(static_cast<unsigned>(std::min<size_t>(read_p(), 1u << 20)));
  // The writer's hand-over to the live threads, which intake's ephemeral
  // events take too. It keeps no share of the relay state: the core stops the
  // writer before it lets the relay state go, so the monitors outlive every
  // batch it sends.
  std::shared_ptr<MonitorsBroadcast> live;
  core->preparers = std::make_shared<Preparers>();
  auto intake = [&](Monitors& monitors) {
    live = std::make_shared<MonitorsBroadcast>(nullptr, monitors);
    return std::make_shared<const Intake>(Intake{core->writer, live, core->preparers, std::move(plugin)});
  };
  auto relay = std::make_shared<RelayState>(std::move(protocol), rt, *store, serve_handlers(), shards, intake, read_p(),
                                            search ? search->index : nullptr);
  if (Status started = relay->monitors.start_threads(); !started) stop_program(started.error());

  if (store->deletions().filter() && !store->deletions().filter()->ready()) {
    if (Status started = start_deletion_filter_thread(store); !started) stop_program(started.error());
  }

  init_metrics();
  start_reader_watchdog(store->envs);

  WriterContext ctx;
  // The deletion worker adopts what `pending` holds before the writer starts.
  auto purge = Purge::create(*store, store, true);
  if (!purge) stop_program(Error("couldn't read the pending deletions", purge.error()));
  ctx.purge = std::move(purge).value();
  ctx.requests = std::move(requests);
  ctx.store = store;
  ctx.shards = live;
  ctx.ranking = std::make_shared<WeightWalkTurn>();
  if (search) ctx.search = std::move(search->feed);
  core->writer_join = std::make_shared<WriterJoin>();
  if (Status started = Writer::start(std::move(ctx), *core->writer_join); !started) stop_program(started.error());

  core->settings = std::make_shared<const Config>(std::move(settings));

  auto threads = start_preparers(core->preparers, read_p());
  if (!threads) stop_program(threads.error());
  core->prepare_threads = std::move(threads).value();

  // Connection numbers start at 1.
  relay->next_conn_id.store(1, std::memory_order_relaxed);
  core->relay = std::move(relay);
  return core;
}

Awaitable<void> shutdown_relay(RelayCore& core) {
  RelayState& relay = *core.relay;
  relay.shutdown.cancel();
  // Each awaitable is made before it is awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice. Joining threads never blocks a
  // worker of the run time.
  auto waiting = run_blocking(relay.runtime, [&relay] { return relay.connections.wait_idle(kConnectionDrain); });
  const std::optional<bool> drained = co_await std::move(waiting);
  if (!drained.value_or(false))
    KLOG(Warn, kRelayLog, "{} connections didn't close in time", relay.connections.active());
  auto stopping = run_blocking(relay.runtime, [&core] {
    stop_threads(core);
    return true;
  });
  (void)co_await std::move(stopping);
}

}  // namespace kavro
