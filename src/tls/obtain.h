// Obtaining a certificate for the relay's TLS domain from its ACME authority:
// the challenge types tried in the order the last success left in the note
// file, the answers published through the shared State while an attempt
// runs, and the issued bundle written only once it parses and matches.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "runtime/clock.h"
#include "tls/account.h"
#include "tls/acme_client.h"
#include "tls/certificate.h"

namespace kavro::tls {

// Orders a certificate, writes "{domain}.pem" in the state directory and
// returns it as loaded from the bundle written. Abandoning it at a wait (or
// cancelling `settings.cancel`) leaves no challenge answer published.
Awaitable<Result<LoadedCertificate>> obtain_certificate(const AcmeSettings& settings);

// One attempt with one challenge type: the chain and the new private key,
// both as PEM text.
Awaitable<Result<std::pair<std::string, std::string>>> order_certificate(const AcmeSettings& settings,
                                                                        acme::Account& account,
                                                                        acme::ChallengeType type);

// The TLS-ALPN-01 answer for `domain`: a self-signed certificate with a new
// P-256 key, `domain` as its one dNSName, and the critical acmeIdentifier
// extension holding `digest` (the SHA-256 of the key authorization).
Result<std::shared_ptr<const CertifiedKey>> make_validation_certificate(std::string_view domain,
                                                                        const std::array<unsigned char, 32>& digest);

// "{domain}.http-01" in the state directory: present when the last
// certificate came through HTTP-01.
std::string http01_note_path(const AcmeSettings& settings);

}  // namespace kavro::tls
