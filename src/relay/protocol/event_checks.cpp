/*
 * Judges an event by its own fields, the connection's authenticated keys and the relay's settings.
 * The session overload gathers those inputs and the clock into an EventCheckContext; the other
 * overload runs the checks in order and returns the first refusal, or hands the event back. URLs
 * are compared on normalised copies.
 */
#include "relay/protocol/event_checks.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/unix_now.h"
#include "relay/reason.h"
#include "relay/session/session.h"
#include "relay/state.h"

namespace kavro {

namespace {

// The first tag with an element, when that element is "-": only it counts.
bool is_protected(const TagList& tags) {
  for (const auto& tag : tags) {
    // The marker counts in whichever tag it stands first, and further elements are ignored:
    // [["e","x"],["-"]] is protected.
    if (!tag.empty() && tag[0] == "-") return true;
  }
  return false;
}

bool vanish_names_this_relay(const TagList& tags, std::span<const std::string> relay_urls) {
  for (const auto& tag : tags) {
    if (tag.size() < 2 || tag[0] != "relay") continue;
    // One matching tag is enough, even among tags that name other relays.
    if (tag[1] == "ALL_RELAYS" || is_own_relay_url(relay_urls, tag[1])) return true;
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// White space goes first, then slashes, so " Host/Path// " becomes "host/path"; the path is
// lower-cased along with the host.
std::string normalized_url(std::string_view url) {
  while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Event> early_event_checks(const EventCheckContext& context, Event event) {
  if (std::find(kNeverRelayedKinds.begin(), kNeverRelayedKinds.end(), event.kind) != kNeverRelayedKinds.end()) {
    return refusal(Reason::blocked, "kind " + std::to_string(event.kind) + " is not relayed");
  }
  // Needed in binary form, since the authenticated keys are stored as 32-byte arrays.
  const std::optional<std::array<uint8_t, 32>> pubkey = parse_hex32(event.pubkey);
  if (!pubkey) return refusal(Reason::invalid, "pubkey must be 64 lowercase hex chars");
  if (is_protected(event.tags) && !context.authed.contains(*pubkey)) {
    return refusal(Reason::auth_required, "this event may only be published by its author");
  }
  // Compared as a difference: now + max_future_seconds may not fit in 64 bits.
  if (event.created_at > context.now && event.created_at - context.now > context.max_future_seconds) {
    // With now at 1000 and a limit of 60, 1060 passes and 1061 is refused. Testing for a later
    // time first keeps the unsigned difference from wrapping on past events.
    return refusal(Reason::invalid, "created_at is too far in the future");
  }
  if (event.kind == 62 && !vanish_names_this_relay(event.tags, context.relay_urls)) {
    return refusal(Reason::invalid, "this request to vanish is for other relays");
  }
  return event;
}

Result<Event> early_event_checks(const ClientSession& s, Event event) {
  const RelaySettings& settings = s.relay->settings;
  // The context only refers to the session's keys and the settings' URLs, so it must not outlive
  // this call.
  const EventCheckContext context{s.authed, settings.max_future_seconds, settings.relay_urls, unix_now()};
  return early_event_checks(context, std::move(event));
}

bool relay_url_eq(std::string_view a, std::string_view b) { return normalized_url(a) == normalized_url(b); }

bool is_own_relay_url(std::span<const std::string> relay_urls, std::string_view url) {
  // With no URLs configured this is false for any input.
  return std::any_of(relay_urls.begin(), relay_urls.end(), [&](const std::string& own) { return relay_url_eq(own, url); });
}

}  // namespace kavro
