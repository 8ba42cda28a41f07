/*
 * Picks the certificate for a handshake, keeps pending HTTP-01 answers behind a mutex, and
 * withdraws challenge answers when their owner goes away. parse_alpn_list turns raw extension
 * bytes into the kind of name list that resolve searches for the validator's protocol.
 * Certificates sit in slots read with load(), while tokens pass through mu_ on every access.
 * ChallengeCleanup calls release from its destructor and before a move assignment, and a null
 * state_ makes a further release do nothing.
 */
#include "tls/state.h"

#include <algorithm>

namespace kavro::tls {

std::shared_ptr<const CertifiedKey> State::resolve(const std::vector<std::string_view>* alpn) const {
  // A validator is never given the served certificate, whatever else it offers.
  if (alpn != nullptr && std::find(alpn->begin(), alpn->end(), kAcmeTlsAlpn) != alpn->end())
    return challenge_certificate.load();
  return certificate.load();
}

void State::put_http01(std::string token, std::string key_authorization) {
  MutexLock lock(mu_);
  http01_tokens_.insert_or_assign(std::move(token), std::move(key_authorization));
}

std::optional<std::string> State::http01(std::string_view token) const {
  MutexLock lock(mu_);
  auto it = http01_tokens_.find(token);
  if (it == http01_tokens_.end()) return std::nullopt;
  return it->second;
}

void State::clear_http01() {
  // Declared outside the locked block, so the old strings are freed after mu_ is released.
  std::map<std::string, std::string, std::less<>> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(http01_tokens_);
  }
}

std::string State::debug_text(bool multi_line) const {
  const char* installed = certificate.load() != nullptr ? "true" : "false";
  if (multi_line) return std::string("State {\n    certificate: ") + installed + ",\n    ..\n}";
  return std::string("State { certificate: ") + installed + ", .. }";
}

ChallengeCleanup::ChallengeCleanup(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChallengeCleanup::~ChallengeCleanup() { release(); }

ChallengeCleanup& ChallengeCleanup::operator=(ChallengeCleanup&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ChallengeCleanup::release() {
  if (state_ == nullptr) return;
  state_->challenge_certificate.store(nullptr);
  state_->clear_http01();
  state_.reset();
}

std::optional<std::vector<std::string_view>> parse_alpn_list(std::string_view ext) {
  if (ext.size() < 2) return std::nullopt;
  const size_t list_len = static_cast<unsigned char>(ext[0]) << 8 | static_cast<unsigned char>(ext[1]);
  if (list_len != ext.size() - 2 || list_len == 0) return std::nullopt;
  std::vector<std::string_view> names;
  size_t at = 2;
  while (at < ext.size()) {
    const size_t name_len = static_cast<unsigned char>(ext[at]);
    ++at;
    // For the bytes 00 03 02 68 32, list_len is 3 and name_len is 2, giving "h2"; a name_len of 3
    // would pass the end and is refused.
    if (name_len == 0 || name_len > ext.size() - at) return std::nullopt;
    names.push_back(ext.substr(at, name_len));
    at += name_len;
  }
  return names;
}

}  // namespace kavro::tls
