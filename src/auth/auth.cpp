/*
 * Decides whether a client's AUTH event proves its key, and records the result on the session.
 * handle_auth gathers the challenge, the relay's URLs and the clock; check_auth_event stops at the
 * first test that fails. Success yields the public key, failure the text sent back in the OK.
 */
#include "auth/auth.h"

#include <utility>

#include "base/unix_now.h"
#include "event/event.h"
#include "key/key.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/event_checks.h"
#include "relay/protocol/event_parse.h"
#include "relay/session/send.h"
#include "relay/state.h"

namespace kavro {

namespace {

// The first tag of at least two texts named `name`: its second text.
const std::string* first_value(const TagList& tags, std::string_view name) {
  // The result points into `tags`, so it is good only while the event lives; null means no such
  // tag, which the caller refuses like a wrong value.
  for (const auto& tag : tags) {
    if (tag.size() >= 2 && tag[0] == name) return &tag[1];
  }
  return nullptr;
}

}  // namespace

Result<std::array<uint8_t, 32>> check_auth_event(const AuthContext& context, const json::Value& element) {
  auto read = event_from_element(element);
  if (!read) return Error("invalid: " + read.error().message());
  const Event& event = *read;
  if (!context.challenge) return Error("invalid: no challenge has been issued");
  if (event.kind != kAuthKind) return Error("invalid: AUTH event must be kind " + std::to_string(kAuthKind));
  auto checked = event.check();
  if (!checked) return Error(checked.error().message());
  if (!verify_schnorr(checked->sig.data(), checked->id.data(), checked->id.size(), checked->parsed_pubkey)) {
    return Error("invalid: bad signature");
  }
  const uint64_t t = event.created_at;
  // Both times are unsigned, so the smaller is taken from the larger to avoid wrapping: 600
  // seconds apart passes, 601 does not.
  const uint64_t apart = t > context.now ? t - context.now : context.now - t;
  if (apart > kAuthWindowSeconds) return Error("invalid: created_at is too far from now");
  const std::string* challenge = first_value(event.tags, "challenge");
  if (challenge == nullptr || *challenge != *context.challenge) return Error("invalid: wrong challenge");
  const std::string* relay = first_value(event.tags, "relay");
  if (relay == nullptr || !is_own_relay_url(context.relay_urls, *relay)) return Error("invalid: wrong relay");
  return checked->pubkey;
}

Awaitable<Outcome> handle_auth(ClientSession& s, ConnectionTasks&, Route& route) {
  const json::Value& element = route.message.as_array().at(1);
  const std::string id = event_id_text(element);
  const AuthContext context{s.challenge, s.relay->settings.relay_urls, unix_now()};
  Result<std::array<uint8_t, 32>> key = check_auth_event(context, element);
  if (!key) {
    const std::string refusal = key.error().message();
    co_return co_await write_ok(s, id, false, refusal);
  }
  // Added before the OK is sent, so the key already counts when the client reads the answer.
  s.authed.insert(*key);
  co_return co_await write_ok(s, id, true, "");
}

}  // namespace kavro
