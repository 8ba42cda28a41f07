// The cheap refusals of an EVENT, before any store read, signature check or
// thread hop, and the relay-URL comparison AUTH uses as well.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "event/event.h"

namespace kavro {

struct ClientSession;

// Kinds never relayed: seals, zap requests, and authentication events meant
// for one receiver only (NIP-42's among them).
inline constexpr std::array<uint16_t, 7> kNeverRelayedKinds = {13, 9734, 20013, 20014, 22242, 24242, 27235};

// What the checks read besides the event.
struct EventCheckContext {
  const std::set<std::array<uint8_t, 32>>& authed;  // the connection's authenticated keys
  uint64_t max_future_seconds = 0;
  std::span<const std::string> relay_urls;  // the relay's own URLs
  uint64_t now = 0;                         // whole seconds since 1970, capped at 2^32-1
};

// The event unchanged, or the refusal (relay/reason.h) of the first failing
// check, its message the text the client gets: kind, pubkey form, protected event, time, request
// to vanish.
Result<Event> early_event_checks(const EventCheckContext& context, Event event);
// The same for a connection, at the wall clock's time.
Result<Event> early_event_checks(const ClientSession& s, Event event);

// Whether the two name the same relay: each trimmed of white space, stripped
// of its trailing "/" characters and ASCII lower-cased, then equal byte for byte.
bool relay_url_eq(std::string_view a, std::string_view b);
// Whether `url` names one of the relay's own URLs.
bool is_own_relay_url(std::span<const std::string> relay_urls, std::string_view url);

}  // namespace kavro
