// The onion service's identity: one Ed25519 key in C Tor's
// hs_ed25519_secret_key file layout, and the onion address it gives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::tor {

// The file's first 32 bytes: this text padded with NUL bytes.
inline constexpr std::string_view kOnionKeyHeader = "== ed25519v1-secret: type0 ==";
inline constexpr size_t kOnionKeyFileSize = 96;

// The expanded Ed25519 secret key (no seed), wiped when released.
struct OnionKey {
  std::string onion_address;  // 56 base32 characters and ".onion"
  std::array<uint8_t, 32> secret_scalar{};  // reduced modulo the group order
  std::array<uint8_t, 32> hash_prefix{};
  std::array<uint8_t, 32> public_key{};

  OnionKey() = default;
  OnionKey(const OnionKey&) = default;
  OnionKey& operator=(const OnionKey&) = default;
  ~OnionKey();
};

// base32(public key || checksum || 3) + ".onion", the checksum being the
// first two bytes of SHA3-256(".onion checksum" || public key || 3).
std::string onion_address(const std::array<uint8_t, 32>& public_key);

// The relay's URL on the onion service: "ws://{}/" for port 80,
// "ws://{}:{}/" otherwise.
std::string onion_relay_url(std::string_view onion_address, uint16_t port);

// The key in the file; none when the file doesn't exist. Reads the file and
// makes nothing.
Result<std::optional<OnionKey>> read_onion_key_file(const std::string& path);

// The key in the file, or a new one written there when none exists: made
// exclusively (an existing file is never replaced), 0600, its missing parent
// directories 0700. A key file other users may read is used, with a warning.
Result<OnionKey> load_or_create_onion_key(const std::string& path);

// The file's 96 bytes for `key`: the header, the scalar, the hash prefix.
// The caller wipes them.
std::array<uint8_t, kOnionKeyFileSize> onion_key_file_bytes(const OnionKey& key);

}  // namespace kavro::tor
