/*
 * Makes, loads and encodes the Ed25519 key of an onion service and derives its address. Loading
 * tries the file first and generates a key only when none exists. Both routes reduce the secret
 * scalar and then derive the public key and address from it, so a key read back names the same
 * service as when it was made. Buffers that held secret bytes are wiped once used.
 */
#include "tor/onion_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/file_sync.h"
#include "base/paths.h"
#include "base/random.h"
#include "log/log.h"
#include "tor/log_target.h"

namespace kavro::tor {

namespace {


// Collects bytes in `buffer` and emits five bits at a time from the top. At most 12 bits are ever
// pending, so older bits may fall off the 32-bit buffer unharmed.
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
  // Leftover bits are filled with zeros on the right and no "=" is added: the single byte 0xff
  // gives "74". The 35 bytes of an address are 280 bits, exactly 56 characters, and leave nothing
  // over.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Error not_an_onion_key(const std::string& path) {
  return Error(fmt::format("{} is not an onion key: it must be C Tor's hs_ed25519_secret_key", path));
}

// Repeated calls are fine: sodium_init returns 1 when the library is already initialised, and only
// a negative result is a failure.
void start_sodium() {
  if (sodium_init() < 0) invariant_failed("libsodium starts");
}

// The scalar reduced modulo the group order. C Tor stores the clamped value
// unreduced; reducing it names the same point.
void reduce_scalar(const uint8_t in[32], std::array<uint8_t, 32>& out) {
  // libsodium reduces a 64-byte little-endian number, so the scalar goes in the low half and the
  // zeros above it leave its value unchanged.
  uint8_t wide[64] = {};
  std::memcpy(wide, in, 32);
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  OPENSSL_cleanse(wide, sizeof wide);
}

// The public key and address from the scalar; false for a scalar of zero,
// which has no public key anyone could reach.
bool derive_public(OnionKey& key) {
  // The noclamp variant is needed because a reduced scalar no longer has the clamped bit pattern,
  // and clamping it again would give another public key.
  if (crypto_scalarmult_ed25519_base_noclamp(key.public_key.data(), key.secret_scalar.data()) != 0) return false;
  key.onion_address = onion_address(key.public_key);
  return true;
}

// The key at `path`, and the file's mode bits beside it.
Result<std::optional<OnionKey>> read_key(const std::string& path, mode_t* mode) {
  const auto read_error = [&](int err) {
    return Error(fmt::format("couldn't read the onion key {}", path), Error::from_errno(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty result rather than an error, which is what lets
    // load_or_create_onion_key make a key.
    if (errno == ENOENT) return std::optional<OnionKey>();
    return read_error(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return read_error(err);
  }
  if (mode) *mode = st.st_mode;
  // One read of one byte more than a key file, so a longer file shows.
  uint8_t bytes[kOnionKeyFileSize + 1];
  ssize_t n;
  do n = ::read(fd, bytes, sizeof bytes);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return read_error(err);

  const auto wipe = [&] { OPENSSL_cleanse(bytes, sizeof bytes); };
  uint8_t header[32] = {};
  std::memcpy(header, kOnionKeyHeader.data(), kOnionKeyHeader.size());
  // The size is tested first, so a short read never compares bytes that weren't filled. Whatever
  // the header text leaves of its 32 bytes must be zero.
  if (static_cast<size_t>(n) != kOnionKeyFileSize || std::memcmp(bytes, header, sizeof header) != 0) {
    wipe();
    return not_an_onion_key(path);
  }
  start_sodium();
  OnionKey key;
  reduce_scalar(bytes + 32, key.secret_scalar);
  std::memcpy(key.hash_prefix.data(), bytes + 64, 32);
  wipe();
  if (!derive_public(key)) return not_an_onion_key(path);
  return std::optional<OnionKey>(std::move(key));
}

// RFC 8032's expansion of 32 random bytes: the clamped first half of their
// SHA-512 as the scalar, the second half as the hash prefix.
OnionKey new_key() {
  start_sodium();
  uint8_t seed[32];
  uint8_t digest[64];
  OnionKey key;
  do {
    os_random(seed, sizeof seed);
    if (EVP_Digest(seed, sizeof seed, digest, nullptr, EVP_sha512(), nullptr) != 1)
      invariant_failed("SHA-512 is available");
    // Clamping clears the low three bits and the top bit and sets the one below it: a last byte of
    // 0xff becomes 0x7f, and 0x00 becomes 0x40. It has to precede the reduction, which changes
    // these bits.
    digest[0] &= 248;
    digest[31] &= 127;
    digest[31] |= 64;
    reduce_scalar(digest, key.secret_scalar);
    std::memcpy(key.hash_prefix.data(), digest + 32, 32);
  } while (!derive_public(key));
  OPENSSL_cleanse(seed, sizeof seed);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

Error write_error(const std::string& path, int err) {
  return Error(fmt::format("couldn't write a new onion key to {}", path), Error::from_errno(err));
}

Result<OnionKey> create_key_file(const std::string& path) {
  OnionKey key = new_key();
  if (int err = make_private_directories(parent_path(path))) return write_error(path, err);
  // Never a partial file at the path, which every later start would refuse.
  auto bytes = onion_key_file_bytes(key);
  const int err = create_secret_file(path, bytes.data(), bytes.size(), "onion_key");
  // Wiped before the result is checked, so a failed write leaves no copy here either.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (err != 0) return write_error(path, err);
  KLOG(Info, kTorLog, "made a new onion key in {}", path);
  return key;
}

}  // namespace

// Moving an array of bytes copies them, so a moved-from key still holds its secret until this
// runs.
OnionKey::~OnionKey() {
  OPENSSL_cleanse(secret_scalar.data(), secret_scalar.size());
  OPENSSL_cleanse(hash_prefix.data(), hash_prefix.size());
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
  // Public key, two checksum bytes, version. As the version fills the last five bits with 3, each
  // address ends in "d" before ".onion".
  uint8_t address[35];
  std::memcpy(address, public_key.data(), 32);
  address[32] = digest[0];
  address[33] = digest[1];
  address[34] = kVersion;
  return base32_lower(address, sizeof address) + ".onion";
}

std::string onion_relay_url(std::string_view onion_address, uint16_t port) {
  return port == 80 ? fmt::format("ws://{}/", onion_address) : fmt::format("ws://{}:{}/", onion_address, port);
}

// The layout read_key expects, zero padding after the header included. The result holds the
// secret, so the caller has to wipe it.
std::array<uint8_t, kOnionKeyFileSize> onion_key_file_bytes(const OnionKey& key) {
  std::array<uint8_t, kOnionKeyFileSize> bytes{};
  std::memcpy(bytes.data(), kOnionKeyHeader.data(), kOnionKeyHeader.size());
  std::memcpy(bytes.data() + 32, key.secret_scalar.data(), 32);
  std::memcpy(bytes.data() + 64, key.hash_prefix.data(), 32);
  return bytes;
}

Result<std::optional<OnionKey>> read_onion_key_file(const std::string& path) { return read_key(path, nullptr); }

Result<OnionKey> load_or_create_onion_key(const std::string& path) {
  mode_t mode = 0;
  auto read = read_key(path, &mode);
  // An unreadable or malformed file stops here and is never replaced, since a new key would change
  // the service's address.
  if (!read) return std::move(read).error();
  if (!*read) return create_key_file(path);
  // Tests the read bits of group and others: 0640 warns, 0600 doesn't. The key is used either way.
  if ((mode & 044) != 0)
    KLOG(Warn, kTorLog, "the onion key {} may be read by other users (mode {:04o}); only the relay's should", path,
         mode & 07777);
  return std::move(**read);
}

}  // namespace kavro::tor
