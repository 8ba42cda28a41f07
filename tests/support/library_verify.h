// libsecp256k1's own verdict on an event's signature, for tests that check
// the relay's signatures against the library itself rather than its wrapper.
#pragma once

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "event/event.h"

namespace kavro::test {

// Whether the event's sig is a valid BIP-340 signature of its id by `pubkey`,
// by secp256k1_schnorrsig_verify; false for an id or sig that isn't hex.
inline bool library_verifies(const Event& e, const std::array<uint8_t, 32>& pubkey) {
  const auto id = parse_hex32(e.id);
  const std::string sig = parse_hex(e.sig).value_or("");
  if (!id || sig.size() != 64) return false;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_xonly_pubkey pk;
  const bool ok = secp256k1_xonly_pubkey_parse(ctx, &pk, pubkey.data()) == 1 &&
                  secp256k1_schnorrsig_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), id->data(),
                                              32, &pk) == 1;
  secp256k1_context_destroy(ctx);
  return ok;
}

}  // namespace kavro::test
