/*
 * Wraps libsecp256k1 for making keys, signing and verifying, copying the library's structs to and
 * from plain byte arrays so that the header needs none of its types. Secret bytes become a Keypair
 * in from_secret, which generate calls in a loop on random bytes. The two signing methods differ
 * in where their auxiliary randomness comes from and in what happens without it; both end in
 * sign_with. The calls share one context, built on first use.
 */
#include "key/key.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"
#include "base/error.h"
#include "base/fail_point.h"

namespace kavro {

// The structs are copied with memcpy into arrays of fixed size, so a library with other sizes has
// to stop the build here.
static_assert(sizeof(secp256k1_xonly_pubkey) == sizeof(XOnlyPubkey{}.data));
static_assert(sizeof(secp256k1_keypair) == 96);

namespace {

// One context for the process, randomized once against side channels in signing.
// The library allows concurrent use of a context for everything but randomizing it.
const secp256k1_context* context() {
  // A local static is initialized once even when several threads arrive together, so the
  // randomizing is over before the context can be shared.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    random_bytes(seed, sizeof seed);
    if (!secp256k1_context_randomize(c, seed)) invariant_failed("secp256k1_context_randomize failed");
    // Unlike a plain memset of a dying buffer, this wipe may not be optimized away.
    explicit_bzero(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

secp256k1_xonly_pubkey to_lib(const XOnlyPubkey& key) {
  secp256k1_xonly_pubkey pk;
  std::memcpy(pk.data, key.data.data(), sizeof pk.data);
  return pk;
}

}  // namespace

void random_bytes(uint8_t* out, size_t len) { os_random(out, len); }

std::optional<XOnlyPubkey> parse_xonly_pubkey(const uint8_t* key32) {
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_xonly_pubkey_parse(context(), &pk, key32)) return std::nullopt;
  XOnlyPubkey out;
  // These 64 bytes are the library's internal form, not the x coordinate, and are of use just to
  // to_lib.
  std::memcpy(out.data.data(), pk.data, sizeof pk.data);
  return out;
}

bool verify_schnorr(const uint8_t* sig64, const uint8_t* msg, size_t msg_len, const XOnlyPubkey& key) {
  const secp256k1_xonly_pubkey pk = to_lib(key);
  return secp256k1_schnorrsig_verify(context(), sig64, msg, msg_len, &pk) == 1;
}

std::optional<Keypair> Keypair::from_secret(const uint8_t* secret32) {
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(context(), &kp, secret32)) return std::nullopt;
  secp256k1_xonly_pubkey xpk;
  // The null argument drops the parity of y, which an x-only key does not carry; the signing call
  // works it out from the keypair.
  if (!secp256k1_keypair_xonly_pub(context(), &xpk, nullptr, &kp)) return std::nullopt;
  Keypair out;
  secp256k1_xonly_pubkey_serialize(context(), out.pubkey_.data(), &xpk);
  std::memcpy(out.keypair_.data(), kp.data, sizeof kp.data);
  explicit_bzero(kp.data, sizeof kp.data);
  return out;
}

Keypair Keypair::generate() {
  unsigned char secret[32];
  for (;;) {
    random_bytes(secret, sizeof secret);
    // Zero or a value at or above the group order: astronomically rare, draw again.
    if (auto kp = from_secret(secret)) {
      explicit_bzero(secret, sizeof secret);
      return *kp;
    }
  }
}

namespace {

// aux32 null: no auxiliary randomness.
std::array<uint8_t, 64> sign_with(const std::array<unsigned char, 96>& keypair, const uint8_t* msg32,
                                  const unsigned char* aux32) {
  secp256k1_keypair kp;
  std::memcpy(kp.data, keypair.data(), sizeof kp.data);
  std::array<uint8_t, 64> sig{};
  // Cannot fail for a keypair the library made.
  if (!secp256k1_schnorrsig_sign32(context(), sig.data(), msg32, &kp, aux32)) {
    invariant_failed("secp256k1_schnorrsig_sign32 failed");
  }
  explicit_bzero(kp.data, sizeof kp.data);
  return sig;
}

// 32 bytes of getrandom in one call; false when the kernel gave fewer.
bool aux_from_kernel(unsigned char* aux32) {
  if (fail_point("key.aux_random") != 0) return false;
  for (;;) {
    const ssize_t n = ::getrandom(aux32, 32, 0);
    // A signal may interrupt the wait, which is no failure of the source, so the call is made
    // again.
    if (n < 0 && errno == EINTR) continue;
    return n == 32;
  }
}

}  // namespace

std::array<uint8_t, 64> Keypair::sign(const uint8_t* msg32, const uint8_t* aux32) const {
  unsigned char aux[32];
  if (aux32 != nullptr) {
    std::memcpy(aux, aux32, sizeof aux);
  } else {
    random_bytes(aux, sizeof aux);
  }
  return sign_with(keypair_, msg32, aux);
}

std::array<uint8_t, 64> Keypair::sign_own(const uint8_t* msg32) const {
  unsigned char aux[32];
  // Null is valid here: the nonce is still derived from the secret key and the message.
  return sign_with(keypair_, msg32, aux_from_kernel(aux) ? aux : nullptr);
}

}  // namespace kavro
