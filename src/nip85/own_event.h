// The events the relay signs with its own key (its NIP-85 assertions and its
// trend labels): built with their id first, so that a caller can decide on
// the id before it pays for a signature.
#pragma once

#include <array>
#include <cstdint>

#include "event/event.h"
#include "key/key.h"

namespace kavro {

// The unsigned event by the relay's key: empty content, `id` computed, `sig`
// 128 zeros until sign_own_event.
Event own_event(const Keypair& key, uint16_t kind, uint32_t created_at, TagList tags);

// Signs the event's id (own_event's) with 32 bytes of the kernel's random
// source as auxiliary randomness, none when the source fails.
void sign_own_event(const Keypair& key, Event& event);

// The event's id as bytes (own_event wrote it as lowercase hex).
std::array<uint8_t, 32> own_event_id(const Event& event);

}  // namespace kavro
