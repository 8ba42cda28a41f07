/*
 * Loads the relay's key from its file, or makes a new one and stores it. Loading keeps three
 * outcomes apart: an empty optional for a missing file, an error for one that is unreadable or
 * malformed, and the key itself, so a caller can tell when making one is in order. Making returns
 * the key just when its file has been stored.
 */
#include "key/relay_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/file_sync.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/whole_file.h"
#include "log/log.h"

namespace kavro {

namespace {

Error write_error(const std::string& path, int err) {
  return Error(fmt::format("couldn't write a new secret key to {}", path), Error::from_errno(err));
}

// Draws the bytes here because Keypair::generate does not hand out the secret, which the file
// needs.
RelayKey new_key() {
  RelayKey key;
  while (true) {
    os_random(key.secret.data(), key.secret.size());
    if (auto kp = Keypair::from_secret(key.secret.data())) {
      key.keypair = *kp;
      return key;
    }
  }
}

}  // namespace

std::string RelayKey::pubkey_hex() const { return to_hex(keypair.pubkey()); }

Result<std::optional<RelayKey>> load_relay_key(const std::string& path) {
  const auto read_error = [&](Error cause) {
    return Error(fmt::format("couldn't read the secret key {}", path), std::move(cause));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<RelayKey>();
    return read_error(Error::from_errno(errno));
  }
  std::string text;
  const int err = read_to_end(fd, text);
  ::close(fd);
  if (err != 0) return read_error(Error::from_errno(err));
  if (!is_valid_utf8(text)) return read_error(Error("the file is not UTF-8 text"));

  // make_relay_key ends the file with a newline, so white space around the digits has to go before
  // decoding.
  const std::string_view digits = trim_unicode_white_space(text);
  RelayKey key;
  const bool valid = decode_hex(digits, key.secret, HexLetters::lower);
  std::optional<Keypair> kp;
  if (valid) kp = Keypair::from_secret(key.secret.data());
  // Wiped ahead of the check below, so that the error return passes through the wipe too.
  explicit_bzero(text.data(), text.size());
  if (!kp) return Error(fmt::format("{} must hold a secret key in 64 lowercase hex", path));
  key.keypair = *kp;
  return std::optional<RelayKey>(std::move(key));
}

Result<RelayKey> make_relay_key(const std::string& path) {
  RelayKey key = new_key();
  const std::string dir = parent_path(path);
  if (int err = make_private_directories(dir)) return write_error(path, err);

  std::string text = to_hex(key.secret) + "\n";
  const int err = create_secret_file(path, text.data(), text.size(), "relay_key");
  // Wiped before the result is looked at, for success and failure alike.
  explicit_bzero(text.data(), text.size());
  if (err != 0) return write_error(path, err);

  KLOG(Info, "kavro_relay::key", "made a new secret key in {}", path);
  return key;
}

}  // namespace kavro
