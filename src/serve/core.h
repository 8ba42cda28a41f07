// The relay core of a running `serve`: everything the routes, the connection
// tasks, intake and the stop sequence share, built once by start_relay with
// its threads running. The client protocol's own share of it is the
// RelayState that every connection holds (relay/state.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "key/relay_key.h"
#include "runtime/asio.h"
#include "writer/search_feed.h"
#include "writer/writer.h"

namespace kavro {

class Preparers;
class Runtime;
class SearchPort;
class Store;
class StatsCache;
struct RelayPages;
struct RelayState;

struct RelayCore {
  explicit RelayCore(Writer w) : writer(std::move(w)) {}
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;
  // Stops whatever shutdown_relay hasn't: the writer, the preparers, the live threads.
  ~RelayCore();

  std::shared_ptr<const Config> settings;
  RelayKey relay_key;
  std::shared_ptr<Store> store;
  // The writer's sending end and its join slot (stopped by shutdown_relay).
  Writer writer;
  std::shared_ptr<WriterJoin> writer_join;
  // The protocol's share: limits, the auth kinds, the relay URLs, the shutdown
  // token, the connection tracker, the live monitors, intake, the query permits.
  std::shared_ptr<RelayState> relay;
  // The pages of the client listener, and the onion service's when one is given.
  std::shared_ptr<const RelayPages> pages;
  std::shared_ptr<const RelayPages> onion_pages;
  // The onion-location header value the landing page carries, when it does.
  std::optional<std::string> onion_location;
  std::shared_ptr<StatsCache> stats_cache;
  // The prepare queue and its threads, joined once the queue has drained, so
  // that none runs after the relay has stopped.
  std::shared_ptr<Preparers> preparers;
  std::vector<std::thread> prepare_threads;
};

// With search on: the index as the protocol reads it, and the writer's feed
// to the indexer thread that keeps it.
struct SearchPair {
  std::shared_ptr<const SearchPort> index;
  SearchFeed feed;
};

// Builds the core and starts its threads: live, deletion filter, writer,
// preparers, and the write-policy plugin when one is set. Stops the program
// when a thread can't be started. `parallelism` stands in for the machine's
// processor count in tests. Without `search` the relay has no search index
// and the writer feeds no indexer.
std::shared_ptr<RelayCore> start_relay(Runtime& rt, Config settings, RelayKey key, std::shared_ptr<Store> store,
                                       std::optional<std::string> onion_url,
                                       std::optional<size_t> parallelism = std::nullopt,
                                       std::optional<SearchPair> search = std::nullopt);

// The core's stop: cancels the shutdown token, waits at most 10 s for the
// connection tasks (a WARN line with the count of those left), then stops and
// joins the writer on the blocking pool; then lets the prepare and live
// threads drain and joins them, so that nothing of the core runs afterwards.
Awaitable<void> shutdown_relay(RelayCore& core);

// The onion service's address for its pages: the onion URL with its first
// "ws" made "http" ("ws://host:9735/" -> "http://host:9735/").
std::string onion_http_form(const std::string& onion_url);

// The onion-location header value, when the landing page carries one: Tor on
// with onion_location, a public URL beginning "https://", an onion URL, and
// a value of visible ASCII and tabs only.
std::optional<std::string> onion_location_for(const Config& settings, const std::optional<std::string>& onion_url);

}  // namespace kavro
