// NIP-42 authentication: the checks of a client's AUTH event against the
// challenge it was given, and the AUTH handler that adds its key to the
// connection's authenticated set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "runtime/asio.h"

namespace kavro {

struct ClientSession;
struct ConnectionTasks;
struct Route;
enum class Outcome : uint8_t;

inline constexpr uint16_t kAuthKind = 22242;
// How far an AUTH event's created_at may be from the clock, either way.
inline constexpr uint64_t kAuthWindowSeconds = 600;

// What an AUTH event is checked against.
struct AuthContext {
  const std::optional<std::string>& challenge;  // the one issued on the connection, if any
  std::span<const std::string> relay_urls;      // the relay's own URLs
  uint64_t now = 0;                             // whole seconds since 1970, capped at 2^32-1
};

// The key the element authenticates, or an error whose message is the
// refusal text. The cheap checks (challenge issued, kind) come before the id
// hash and the signature; the signature is verified here, on the caller's thread.
Result<std::array<uint8_t, 32>> check_auth_event(const AuthContext& context, const json::Value& element);

// The handler of ["AUTH", <event>]: one OK written straight out (true with an
// empty message, or false with the refusal), counted nowhere; on success the
// key joins the connection's authenticated set.
Awaitable<Outcome> handle_auth(ClientSession& s, ConnectionTasks& tasks, Route& route);

}  // namespace kavro
