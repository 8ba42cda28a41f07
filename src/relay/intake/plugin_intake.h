// An EVENT through the write-policy plugin: a task of its own per
// event, spawned by the connection. Only async translation units include this.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "event/event.h"
#include "relay/intake/ok_answer.h"
#include "runtime/asio.h"

namespace kavro {

struct Intake;
struct RelayState;

// In order: the duplicate check, the signature check on the preparers, the
// plugin's decision, the encoding, the expiry, then an ephemeral event to
// the live threads (awaiting room) or any other to the writer. Every wait is
// awaited; every failure is an answer. `id` is the text the answer carries;
// `address` the client's address text (empty: over the onion service);
// `authed` the connection's authenticated pubkeys. `intake` holds the plugin.
Awaitable<OkAnswer> accept_with_plugin(std::shared_ptr<RelayState> relay, std::shared_ptr<const Intake> intake,
                                       std::string id, Event event, std::set<std::array<uint8_t, 32>> authed,
                                       std::string address);

}  // namespace kavro
