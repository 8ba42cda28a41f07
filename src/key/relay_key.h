// The relay's own key pair, kept as a secret key file of 64 lowercase hex
// digits and a newline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "key/key.h"

namespace kavro {

struct RelayKey {
  std::array<uint8_t, 32> secret{};
  Keypair keypair;

  // The x-only public key as 64 lowercase hex digits: the relay's pubkey.
  std::string pubkey_hex() const;
};

// None when the file does not exist; an error when it can't be read or holds
// no valid secret key.
Result<std::optional<RelayKey>> load_relay_key(const std::string& path);

// Makes a new key and stores it at `path`, which must not exist yet. The file
// appears whole or not at all: it is written and synced under a temporary name
// first, then linked to `path`, which fails when another process got there first.
Result<RelayKey> make_relay_key(const std::string& path);

}  // namespace kavro
