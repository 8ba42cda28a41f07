// What changes while the relay serves TLS: the certificate served to clients,
// the one answered to TLS-ALPN-01 validations, and the pending HTTP-01
// answers. Handshakes read the two slots without waiting for writers; the
// token map has a lock of its own, which no handshake takes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_slot.h"
#include "base/thread_annotations.h"
#include "tls/certificate.h"

namespace kavro::tls {

// The ALPN protocol name of a TLS-ALPN-01 validator.
inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";

class State {
 public:
  // Served to every client but a TLS-ALPN-01 validator; empty until the first
  // certificate is installed, then only ever replaced by a newer one.
  SharedSlot<const CertifiedKey> certificate{nullptr};
  // Held only while an attempt to obtain a certificate answers a TLS-ALPN-01
  // challenge.
  SharedSlot<const CertifiedKey> challenge_certificate{nullptr};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The certified key a hello offering `alpn` gets (the protocol names
  // offered, in order; null when the hello has no ALPN extension): the
  // challenge slot when any name is exactly "acme-tls/1", else the served
  // one. Null when that slot is empty, which fails the handshake.
  std::shared_ptr<const CertifiedKey> resolve(const std::vector<std::string_view>* alpn) const;

  void put_http01(std::string token, std::string key_authorization) EXCLUDES(mu_);
  // The key authorization of a pending token, copied.
  std::optional<std::string> http01(std::string_view token) const EXCLUDES(mu_);
  void clear_http01() EXCLUDES(mu_);

  // "State { certificate: true, .. }"; the multi-line form puts each field on
  // a line of its own. The challenge slot and the tokens are never shown.
  std::string debug_text(bool multi_line = false) const;

 private:
  mutable Mutex mu_;  // leaf lock, held for one lookup or change
  std::map<std::string, std::string, std::less<>> http01_tokens_ GUARDED_BY(mu_);
};

// Withdraws every challenge answer when an attempt to obtain a certificate
// ends, however it ends: empties the challenge slot and the token map.
class ChallengeCleanup {
 public:
  explicit ChallengeCleanup(std::shared_ptr<State> state);
  ~ChallengeCleanup();
  ChallengeCleanup(const ChallengeCleanup&) = delete;
  ChallengeCleanup& operator=(const ChallengeCleanup&) = delete;
  ChallengeCleanup(ChallengeCleanup&& other) noexcept = default;
  ChallengeCleanup& operator=(ChallengeCleanup&& other) noexcept;

 private:
  void release();
  std::shared_ptr<State> state_;  // null once moved from
};

// Reads a raw ALPN extension body (a ProtocolNameList: a 2-byte length, then
// names of 1 to 255 bytes, each after its length byte). None when malformed:
// lengths that disagree with the body, a name of zero bytes, an empty list.
// The views point into `ext`.
std::optional<std::vector<std::string_view>> parse_alpn_list(std::string_view ext);

}  // namespace kavro::tls
