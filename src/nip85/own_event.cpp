/*
 * Fills an event and derives its hex id, which signing parses back to bytes without recomputing
 * it, so fields must not change in between.
 */
#include "nip85/own_event.h"

#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace kavro {

Event own_event(const Keypair& key, uint16_t kind, uint32_t created_at, TagList tags) {
  Event event;
  event.pubkey = to_hex(key.pubkey());
  event.created_at = created_at;
  event.kind = kind;
  event.tags = std::move(tags);
  event.sig.assign(128, '0');
  // Comes after the other fields because the id is computed from the pubkey, time, kind and tags.
  event.id = to_hex(event.compute_id());
  return event;
}

std::array<uint8_t, 32> own_event_id(const Event& event) {
  auto id = parse_hex32(event.id);
  if (!id) invariant_failed("an own event's id is 64 hex digits");
  return *id;
}

void sign_own_event(const Keypair& key, Event& event) {
  const std::array<uint8_t, 32> id = own_event_id(event);
  event.sig = to_hex(key.sign_own(id.data()));
}

}  // namespace kavro
