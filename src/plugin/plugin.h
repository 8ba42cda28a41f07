// The write-policy plugin: an operator's program, run through `sh -c`, that
// is asked about every event a client publishes. One JSON request line per
// event goes to its standard input; one JSON answer line per event comes back
// on its standard output, matched to its call by the event id, in any order.
// This header is the protocol's texts and the client side the relay holds;
// the process and its driver live in the module's async sources.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event/event.h"

namespace kavro {

class Runtime;

// What the plugin decided about one event.
struct PluginDecision {
  enum class Action : uint8_t { accept, reject, shadow_reject };
  Action action = Action::accept;
  std::string message;  // empty for accept
};

// Where the event came from, as the request line gives it.
struct PluginSource {
  enum class Kind : uint8_t { ip4, ip6, tor };
  Kind kind = Kind::tor;
  std::string info;  // the address text: dotted IPv4, RFC 5952 IPv6, "" over Tor
};

// The source of a connection from its client address text: empty means it
// came through the onion service; an IPv4-mapped IPv6 address is given as
// IPv4, any other IPv6 address in the RFC 5952 form (never dotted). None
// when the text is no IP address.
std::optional<PluginSource> plugin_source_of(std::string_view address);

// The request line for one event, with its final "\n": compact JSON, keys
// in the protocol's order, "authed" left out when there is none.
std::string plugin_request_line(const Event& event, uint32_t received_at, const PluginSource& source,
                                const std::optional<std::array<uint8_t, 32>>& authed);

// One answer line as read (without its "\n" and a "\r" before it).
struct PluginOutput {
  std::string id;
  std::string action;
  std::string message;  // an absent or null msg is empty
};
// An object with "id", "action" and an optional "msg" (string or null),
// other keys ignored and none given twice, or an array [id, action, msg];
// none when the line is anything else.
std::optional<PluginOutput> parse_plugin_output(std::string_view line);

// The file watched for changes: the command line itself when it holds no
// space; none otherwise.
std::optional<std::string> plugin_watched_path(std::string_view command_line);

// The command line as the start-up line shows it: only its first word, then
// " …" when anything was cut, since later words may be secrets.
std::string plugin_command_shown(std::string_view command_line);

// The relay's end of the plugin's call channel. Releasing the last reference
// closes the channel: the driver takes the calls still queued, then ends.
class PluginClient {
 public:
  struct Calls;
  explicit PluginClient(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  ~PluginClient();
  PluginClient(const PluginClient&) = delete;
  PluginClient& operator=(const PluginClient&) = delete;

  Calls& calls() { return *calls_; }

 private:
  std::shared_ptr<Calls> calls_;
};

// Starts the driver task on the run time for `command_line`, each call
// timing out `timeout_seconds` after the driver takes it (a time-out past
// the clock's range never passes). No process runs until the first call.
// Failures of the plugin count in `errors` (errors_total, source "plugin").
std::shared_ptr<PluginClient> start_plugin_driver(Runtime& rt, std::string command_line, uint64_t timeout_seconds,
                                                  std::atomic<uint64_t>& errors);

}  // namespace kavro
