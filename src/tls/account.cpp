/*
 * Gives the caller a usable ACME account, either rebuilt from account.json in the state directory
 * or newly registered at the authority. An existing file settles the path: when it can't be read,
 * parsed or restored, the call ends with an error and registers nothing in its place. Both paths
 * build their own HTTPS client from the settings' run time and cancel token.
 */
#include "tls/account.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "log/log.h"
#include "tls/certificate.h"
#include "tls/files.h"

namespace kavro::tls {

Awaitable<Result<std::shared_ptr<acme::Account>>> load_or_create_account(const AcmeSettings& settings) {
  if (settings.runtime == nullptr) invariant_failed("the ACME settings name the run time");
  const std::string path = path_join(settings.state_dir, "account.json");
  // Read and parsed before any request is made.
  auto text = read_file_if_exists(path);
  // Two layers: the outer result is a failed read, the optional inside it an absent file.
  if (!text) co_return std::move(text).error();
  if (*text) {
    auto stored = acme::parse_stored_account(**text);
    if (!stored) co_return Error(fmt::format("{} is not an ACME account", path), std::move(stored).error());
    auto https = acme::make_https_client(*settings.runtime, settings.cancel);
    if (!https) co_return std::move(https).error();
    auto account = co_await acme::Account::restore(*stored, std::move(*https), settings.clock);
    if (!account) co_return Error("couldn't reach the ACME CA", std::move(account).error());
    co_return std::move(*account);
  }
  std::vector<std::string> contact;
  if (settings.email) contact.push_back("mailto:" + *settings.email);
  auto https = acme::make_https_client(*settings.runtime, settings.cancel);
  if (!https) co_return std::move(https).error();
  auto created = co_await acme::Account::create(settings.directory, std::move(contact), std::move(*https), settings.clock);
  if (!created) co_return Error("couldn't create an ACME account", std::move(created).error());
  const std::string json = acme::stored_account_json(created->second);
  // The key exists only in memory until this write, so a failed write is an error even though the
  // authority already knows the account.
  if (auto written = write_file_atomically(path, json); !written)
    co_return Error(fmt::format("couldn't write {}", path), std::move(written).error());
  KLOG(Info, "kavro_relay::tls::acme", "created an ACME account with {}", settings.directory);
  co_return std::move(created->first);
}

}  // namespace kavro::tls
