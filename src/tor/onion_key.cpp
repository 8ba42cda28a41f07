#include "tor/onion_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kavro::tor {

namespace {

std::string base32_lower(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    buffer = buffer << 8 | data[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Error not_an_onion_key(const std::string& path) {
  return Error(fmt::format("{} is not an onion key: it must be C Tor's hs_ed25519_secret_key", path));
}

}  // namespace

OnionKey::~OnionKey() {
  sodium_memzero(secret_scalar.data(), secret_scalar.size());
  sodium_memzero(hash_prefix.data(), hash_prefix.size());
}

std::string onion_address(const std::array<uint8_t, 32>& public_key) {
  static constexpr std::string_view kChecksumText = ".onion checksum";
  constexpr uint8_t kVersion = 3;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool hashed = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr) == 1 &&
                      EVP_DigestUpdate(ctx, kChecksumText.data(), kChecksumText.size()) == 1 &&
                      EVP_DigestUpdate(ctx, public_key.data(), public_key.size()) == 1 &&
                      EVP_DigestUpdate(ctx, &kVersion, 1) == 1 && EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!hashed) invariant_failed("SHA3-256 is available");
  uint8_t address[35];
  std::memcpy(address, public_key.data(), 32);
  address[32] = digest[0];
  address[33] = digest[1];
  address[34] = kVersion;
  return base32_lower(address, sizeof address) + ".onion";
}

Result<std::optional<OnionKey>> read_onion_key_file(const std::string& path) {
  const auto read_error = [&](int err) {
    return Error(fmt::format("couldn't read the onion key {}", path), Error::from_errno(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OnionKey>();
    return read_error(errno);
  }
  // One read of one byte more than a key file, so a longer file shows.
  uint8_t bytes[kOnionKeyFileSize + 1];
  ssize_t n;
  do n = ::read(fd, bytes, sizeof bytes);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return read_error(err);

  const auto wipe = [&] { sodium_memzero(bytes, sizeof bytes); };
  uint8_t header[32] = {};
  std::memcpy(header, kOnionKeyHeader.data(), kOnionKeyHeader.size());
  if (static_cast<size_t>(n) != kOnionKeyFileSize || std::memcmp(bytes, header, sizeof header) != 0) {
    wipe();
    return not_an_onion_key(path);
  }
  if (sodium_init() < 0) invariant_failed("libsodium starts");
  OnionKey key;
  // C Tor stores the clamped scalar unreduced; reducing it names the same point.
  uint8_t wide[64] = {};
  std::memcpy(wide, bytes + 32, 32);
  crypto_core_ed25519_scalar_reduce(key.secret_scalar.data(), wide);
  sodium_memzero(wide, sizeof wide);
  std::memcpy(key.hash_prefix.data(), bytes + 64, 32);
  wipe();
  // A scalar of zero has no public key anyone could reach.
  if (crypto_scalarmult_ed25519_base_noclamp(key.public_key.data(), key.secret_scalar.data()) != 0)
    return not_an_onion_key(path);
  key.onion_address = onion_address(key.public_key);
  return std::optional<OnionKey>(std::move(key));
}

}  // namespace kavro::tor
