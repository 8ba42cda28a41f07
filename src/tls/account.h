// The ACME account of one authority: account.json in its state directory,
// read back on every attempt, created at the authority the first time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "runtime/clock.h"
#include "tls/acme_client.h"

namespace kavro {
class Runtime;
}

namespace kavro::tls {

class State;

// The settings of the ACME upkeep task, shared by its steps.
struct AcmeSettings {
  std::string domain;     // the TLS domain, the stem of its file names
  std::string directory;  // the ACME directory URL
  std::string state_dir;  // acme_state_dir
  std::optional<std::string> email;
  std::shared_ptr<State> state;
  bool http01 = false;  // the plain-HTTP listener runs
  std::shared_ptr<Clock> clock = system_clock();
  // Where the HTTPS transfers run, and what stops them at shutdown.
  Runtime* runtime = nullptr;
  CancelToken cancel;
};

// account.json read and restored, or a new account created and written.
Awaitable<Result<std::shared_ptr<acme::Account>>> load_or_create_account(const AcmeSettings& settings);

}  // namespace kavro::tls
