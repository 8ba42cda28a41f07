#include "tls/upkeep.h"

#include <algorithm>
#include <exception>

#include <openssl/provider.h>

#include "log/log.h"
#include "runtime/asio.h"
#include "tls/obtain.h"

namespace kavro::tls {

namespace {

constexpr const char* kTlsTarget = "kavro_relay::tls";
constexpr const char* kAcmeTarget = "kavro_relay::tls::acme";

// An attempt that throws (the run time stopping under it) counts as a failed
// one, so the task never ends but by its token.
Awaitable<Result<LoadedCertificate>> attempt(const ObtainFunction& obtain, const AcmeSettings& settings) {
  try {
    auto op = obtain(settings);
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

}  // namespace

int64_t renewal_time(int64_t not_before, int64_t not_after) {
  const int64_t lifetime = std::max<int64_t>(not_after - not_before, 0);
  return not_after - lifetime / 3;
}

Result<TlsStart> prepare_tls(const TlsOptions& tls) {
  auto state_dir = acme_state_dir(tls.dir, tls.directory);
  if (!state_dir) return std::move(state_dir).error();
  auto state = std::make_shared<State>();
  auto loaded = load_certificate(*state_dir, tls.domain);
  if (!loaded) {
    KLOG(Warn, kTlsTarget, "{}", loaded.error().one_line());
  } else if (*loaded) {
    const LoadedCertificate& cert = **loaded;
    KLOG(Info, kTlsTarget, "loaded the TLS certificate for {}, which expires in {} days", tls.domain,
         days_left(cert.not_after));
    // Served even when it has expired: better than no certificate until a new one comes.
    state->certificate.store(cert.certified_key);
  } else {
    KLOG(Info, kTlsTarget, "no TLS certificate for {} yet; asking {} for one", tls.domain, tls.directory);
  }

  TlsStart start;
  start.state = state;
  start.domain = tls.domain;
  start.acme.domain = tls.domain;
  start.acme.directory = tls.directory;
  start.acme.state_dir = std::move(state_dir).value();
  start.acme.email = tls.email;
  start.acme.state = std::move(state);
  start.acme.http01 = tls.http01;
  return start;
}

void spawn_certificate_upkeep(Runtime& rt, AcmeSettings settings, CancelToken token) {
  // The provider stays loaded for the life of the process.
  if (OSSL_PROVIDER_available(nullptr, "default") != 1) (void)OSSL_PROVIDER_load(nullptr, "default");
  settings.runtime = &rt;
  auto task = run_certificate_upkeep(std::move(settings), std::move(token));
  asio::co_spawn(make_strand(rt), std::move(task), asio::detached);
}

Awaitable<void> run_certificate_upkeep(AcmeSettings settings, CancelToken token) {
  ObtainFunction obtain = [](const AcmeSettings& s) { return obtain_certificate(s); };
  co_await run_certificate_upkeep(std::move(settings), std::move(token), std::move(obtain));
}

Awaitable<void> run_certificate_upkeep(AcmeSettings settings, CancelToken token, ObtainFunction obtain) {
  // An attempt's transfers and waits stop with the task.
  settings.cancel = token;
  const std::shared_ptr<Clock> clock = settings.clock;
  std::chrono::seconds delay = kFirstRetryDelay;
  const auto next_delay = [&] {
    const std::chrono::seconds wait = delay;
    delay = std::min(delay * 2, kMaxRetryDelay);
    return wait;
  };
  // A certificate that is due as soon as it is got (a skewed clock, a short
  // or backdated validity, a file that reads unusable) would otherwise be
  // ordered again at once, over and over, into the authority's rate limits.
  bool just_obtained = false;

  while (!token.is_cancelled()) {
    std::optional<int64_t> renew_at;
    auto loaded = load_certificate(settings.state_dir, settings.domain);
    if (!loaded) {
      KLOG(Warn, kAcmeTarget, "{}; getting a new one", loaded.error().one_line());
    } else if (*loaded) {
      const LoadedCertificate& cert = **loaded;
      renew_at = renewal_time(cert.not_before, cert.not_after);
      // A certificate put on disk by someone else is served from now on,
      // not only after a restart, which could let the served one expire.
      const std::shared_ptr<const CertifiedKey> served = settings.state->certificate.load();
      if (served == nullptr || served->chain != cert.certified_key->chain) {
        KLOG(Info, kAcmeTarget, "serving the TLS certificate for {} found on disk, which expires in {} days",
             settings.domain, days_left(cert.not_after, clock->now_seconds()));
        settings.state->certificate.store(cert.certified_key);
      }
    }

    const int64_t now = clock->now_seconds();
    if (renew_at && *renew_at > now) {
      delay = kFirstRetryDelay;
      just_obtained = false;
      const std::chrono::seconds wait(std::min<int64_t>(*renew_at - now, kMaxRenewalWait.count()));
      const bool waited = co_await clock->sleep(wait, token);
      if (!waited) co_return;
      continue;
    }

    if (just_obtained) {
      just_obtained = false;
      const std::chrono::seconds wait = next_delay();
      KLOG(Warn, kAcmeTarget, "the new TLS certificate for {} is already due for renewal; ordering another in {}s",
           settings.domain, wait.count());
      const bool waited = co_await clock->sleep(wait, token);
      if (!waited) co_return;
      continue;
    }

    auto got = co_await attempt(obtain, settings);
    if (token.is_cancelled()) co_return;
    if (got) {
      KLOG(Info, kAcmeTarget, "got a TLS certificate for {}, which expires in {} days", settings.domain,
           days_left(got->not_after, clock->now_seconds()));
      settings.state->certificate.store(got->certified_key);
      just_obtained = true;
      continue;
    }
    const std::chrono::seconds wait = next_delay();
    KLOG(Error, kAcmeTarget, "couldn't get a TLS certificate for {}, trying again in {}s: {}", settings.domain,
         wait.count(), got.error().one_line());
    const bool waited = co_await clock->sleep(wait, token);
    if (!waited) co_return;
  }
}

}  // namespace kavro::tls
