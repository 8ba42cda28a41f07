// BIP-340 Schnorr keys and signatures on secp256k1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro {

// Fills `out` with bytes from the kernel's random source (stops the program if the
// kernel cannot give any).
void random_bytes(uint8_t* out, size_t len);

// A parsed x-only public key, opaque (the signature library's 64-byte form).
struct XOnlyPubkey {
  std::array<unsigned char, 64> data{};
};

// The x coordinate of a point on the curve, parsed; none when it is not one.
std::optional<XOnlyPubkey> parse_xonly_pubkey(const uint8_t* key32);

// Verifies a BIP-340 signature over a message of any length.
bool verify_schnorr(const uint8_t* sig64, const uint8_t* msg, size_t msg_len, const XOnlyPubkey& key);

// A secret key with its x-only public key.
class Keypair {
 public:
  // None when the 32 bytes are not a valid secret key.
  static std::optional<Keypair> from_secret(const uint8_t* secret32);
  // A new key from the kernel's random source.
  static Keypair generate();
  const std::array<uint8_t, 32>& pubkey() const { return pubkey_; }
  // Signs a 32-byte message with fresh auxiliary randomness (or `aux32` when given).
  std::array<uint8_t, 64> sign(const uint8_t* msg32, const uint8_t* aux32 = nullptr) const;
  // Signs with 32 bytes of the kernel's random source as auxiliary
  // randomness, or none when the source fails: for the relay's own events,
  // which must not stop the program for want of randomness.
  std::array<uint8_t, 64> sign_own(const uint8_t* msg32) const;

 private:
  std::array<unsigned char, 96> keypair_{};  // the library's opaque keypair
  std::array<uint8_t, 32> pubkey_{};
};

}  // namespace kavro
