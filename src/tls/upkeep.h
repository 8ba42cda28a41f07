// Keeping the relay's TLS certificate: the TLS steps of start-up, which serve
// the certificate already on disk, and the task that obtains a new one when it
// is missing or due, installs it and retries with growing waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "runtime/clock.h"
#include "tls/account.h"
#include "tls/certificate.h"
#include "tls/state.h"

namespace kavro {
class Runtime;
}

namespace kavro::tls {

// The resolved [tls] settings start-up hands over.
struct TlsOptions {
  std::string domain;
  std::string dir;        // tls.dir
  std::string directory;  // the ACME directory URL
  std::optional<std::string> email;
  bool http01 = false;  // tls.http_bind is set
};

// What the TLS steps of start-up give serve.
struct TlsStart {
  std::shared_ptr<State> state;
  AcmeSettings acme;
  std::string domain;  // for the plain-HTTP listener
};

// Makes the shared State, installs a usable certificate found on disk (logged
// either way) and builds the upkeep task's settings. Fails only when the
// state directory can't be named.
Result<TlsStart> prepare_tls(const TlsOptions& tls);

// Makes OpenSSL's default provider available and starts the upkeep task on
// the run time; it ends when `token` is cancelled.
void spawn_certificate_upkeep(Runtime& rt, AcmeSettings settings, CancelToken token);

// Runs until `token` is cancelled.
Awaitable<void> run_certificate_upkeep(AcmeSettings settings, CancelToken token);

// What the task calls to get a certificate (obtain_certificate in the relay).
using ObtainFunction = std::function<Awaitable<Result<LoadedCertificate>>(const AcmeSettings&)>;

// The retry delays: the first, and the ceiling of its doubling.
inline constexpr std::chrono::seconds kFirstRetryDelay{60};
inline constexpr std::chrono::seconds kMaxRetryDelay{3600};
// The longest single wait for a renewal time: the file is read again after it.
inline constexpr std::chrono::seconds kMaxRenewalWait{43200};

// The renewal time of a certificate: a third of its lifetime before notAfter.
int64_t renewal_time(int64_t not_before, int64_t not_after);

Awaitable<void> run_certificate_upkeep(AcmeSettings settings, CancelToken token, ObtainFunction obtain);

}  // namespace kavro::tls
