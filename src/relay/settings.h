// What the relay's connections read of the settings: the protocol's limits and
// switches, the relay's own URLs and key, and the connections' timings. Made
// once before the relay state and constant in it; the config's reading of its
// file is the one table of their defaults.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

class Keypair;

// A connection's timings: the protocol's values, scaled down by tests. They
// are no setting of the config file.
struct ConnectionTimings {
  std::chrono::milliseconds keep_alive{30000};   // the ping interval; its first tick one period in
  std::chrono::milliseconds silence{60000};      // longer without a complete message: dropped as silent
  std::chrono::milliseconds flush_limit{60000};  // a flush that takes longer: dropped as stalled
  std::chrono::milliseconds drain{10000};        // the shutdown drain as a whole
  // After its close frame, how long a connection keeps reading (and dropping)
  // what the client still sends, waiting for it to close its side.
  std::chrono::milliseconds close_linger{2000};
};

// The shared protected-kinds list from the setting's kinds as given: sorted
// and without duplicates, as every lookup in it requires.
std::shared_ptr<const std::vector<uint16_t>> auth_kinds_list(std::vector<uint16_t> kinds);

struct RelaySettings {
  ConnectionTimings timings;
  // The largest frame payload and reassembled message a client may send.
  uint64_t max_message_size = 0;
  // The most filters one REQ, COUNT or NEG-OPEN may carry, and the most
  // values one field of a filter may list.
  uint64_t max_filters = 0;
  uint64_t max_filter_values = 0;
  // The protected kinds (auth_kinds_list); empty: none is. Never null. Shared
  // with every Visibility taken from a connection.
  std::shared_ptr<const std::vector<uint16_t>> auth_kinds;
  // Subscription ids of 1 to this many bytes; at most this many open per connection.
  uint64_t max_subid_length = 0;
  uint64_t max_subscriptions = 0;
  // A filter's limit when it gives none, and the most it may ask for.
  uint64_t default_limit = 0;
  uint64_t max_limit = 0;
  // The most events one negentropy sync's set may hold.
  uint64_t negentropy_max_events = 0;
  // How far ahead of the clock an event's created_at may be.
  uint64_t max_future_seconds = 0;
  // The relay's own URLs: the configured url and, with the onion service on,
  // the onion URL. Requests to vanish and AUTH events must name one of them.
  std::vector<std::string> relay_urls;
  // NIP-85 assertions are served: REQs naming the relay's key go to a query task.
  bool nip85 = false;
  // NIP-77 syncs are served (the negentropy setting).
  bool negentropy = false;
  // The relay's x-only public key; none until the relay's key pair is loaded.
  std::optional<std::array<uint8_t, 32>> relay_pubkey;
  // The relay's key pair, shared with every REQ query task, which signs its
  // NIP-85 assertions with it; null until it is loaded.
  std::shared_ptr<const Keypair> relay_keypair;
};

}  // namespace kavro
